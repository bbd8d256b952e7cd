// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/IoAlgorithm.h"

namespace Tarvonix
{
  /// Reader of registration-results files ("vqr"): loads the file at its location into a new results algorithm
  /// named "Registration Results" and hands that to the main window. Status 1 without a main window, 2 when the
  /// file cannot be read.
  class TARVONIX_REG_EXPORT RegistrationResultsIoAlgorithm : public IoAlgorithm
  {
  public:
    RegistrationResultsIoAlgorithm();
    ~RegistrationResultsIoAlgorithm() override;

    /// Compatible only with an empty data list.
    static bool createCompatible(DataList const& data, Algorithm** out);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription() { return "no inputs: it reads a registration results file"; }

    void compute() override;
    std::vector<std::string> supportedFileExtensions() const override { return {"vqr"}; }
  };
} // namespace Tarvonix
