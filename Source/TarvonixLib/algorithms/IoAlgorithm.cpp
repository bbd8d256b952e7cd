// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/IoAlgorithm.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/String.h"

namespace Tarvonix
{
  // Gives IO algorithms their default behaviour and matches file names against the extensions that
  // a subclass reports.
  IoAlgorithm::IoAlgorithm() = default;
  IoAlgorithm::~IoAlgorithm() = default;
  void IoAlgorithm::configureFromGlobalSettings() {}

  bool IoAlgorithm::supportsFile(std::string const& path) const
  {
    std::string const name = String::toLower(Filesystem::Path(path).filename());
    for (std::string const& extension : supportedFileExtensions())
    {
      std::string const suffix = "." + String::toLower(extension);
      // The strict size comparison demands something before the suffix: for "nii", "a.NII" matches
      // but ".nii" does not.
      if (name.size() > suffix.size() && name.ends_with(suffix))
        return true;
    }
    return false;
  }
} // namespace Tarvonix
