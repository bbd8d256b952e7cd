// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Parameter.h"
#include "TarvonixLib/algorithms/Algorithm.h"

#include <string>
#include <vector>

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

    /// Whether `compute` reads its location into data or writes its input data there.
    enum IoMode : int
    {
      Read = 0,
      Write = 1,
    };
    virtual int ioMode() const { return Read; }
    /// File extensions the algorithm handles, lower case, without the leading dot ("nii.gz" for a double
    /// extension); empty when it does not say.
    virtual std::vector<std::string> supportedFileExtensions() const { return {}; }
    /// Whether the file name ends with one of `supportedFileExtensions()` (case-insensitive).
    bool supportsFile(std::string const& path) const;

    std::string const& location() const { return p_location.value(); }
    void setLocation(std::string location) { p_location = std::move(location); }

  protected:
    Parameter<std::string> p_location = {"location", "", this};
  };
} // namespace Tarvonix
