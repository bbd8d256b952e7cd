// SPDX-License-Identifier: Apache-2.0
#include "App/output/OutputFileNames.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace Tarvonix::App
{
  // Gives each claimed name a form not yet in `m_taken`: `claim` tries the name itself, then
  // numbered variants built from the parts that `splitExtension` returns, and `claimFileNames`
  // applies it to the last component of each path.
  std::pair<std::string, std::string> OutputFileNames::splitExtension(std::string const& fileName)
  {
    constexpr std::string_view kCompressedNifti = ".nii.gz";
    if (fileName.size() > kCompressedNifti.size() && fileName.ends_with(kCompressedNifti))
      return {fileName.substr(0, fileName.size() - kCompressedNifti.size()), std::string(kCompressedNifti)};
    // A file called just ".nii.gz" gets here too, and splits into ".nii" and ".gz".
    std::size_t const dot = fileName.rfind('.');
    if (dot == std::string::npos || dot == 0)
      return {fileName, ""};
    return {fileName.substr(0, dot), fileName.substr(dot)};
  }

  std::string OutputFileNames::claim(std::string const& fileName)
  {
    std::string name = fileName;
    if (m_taken.contains(name))
    {
      auto const [stem, extension] = splitExtension(fileName);
      // After claims of "a.nii" and "a_2.nii", a second "a.nii" skips 2 and becomes "a_3.nii".
      for (int number = 2; m_taken.contains(name); ++number)
        name = fmt::format("{}_{}{}", stem, number, extension);
    }
    m_taken.insert(name);
    return name;
  }

  std::vector<std::string> OutputFileNames::claimFileNames(std::vector<std::filesystem::path> const& files)
  {
    std::vector<std::string> names;
    for (std::filesystem::path const& file : files)
      names.push_back(claim(file.filename().string()));
    return names;
  }
} // namespace Tarvonix::App
