// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Parameter.h"
#include "TarvonixLib/algorithms/Algorithm.h"

namespace Tarvonix
{
  /// An algorithm that reads data from or writes data to a file named by its "location" parameter.
  class TARVONIX_LIB_EXPORT IoAlgorithm : public Algorithm
  {
  public:
    IoAlgorithm();
    ~IoAlgorithm() override;

    /// Takes settings that all IO algorithms share (the host's global preferences); the factory calls it
    /// right after creating an IO algorithm. The base has none to take.
    virtual void configureFromGlobalSettings();

    std::string const& location() const { return p_location.value(); }
    void setLocation(std::string location) { p_location = std::move(location); }

  protected:
    Parameter<std::string> p_location = {"location", "", this};
  };
} // namespace Tarvonix
