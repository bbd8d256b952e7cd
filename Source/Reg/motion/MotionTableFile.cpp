// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/MotionTableFile.h"

#include "TarvonixLib/data/Table.h"

#include <algorithm>
#include <cctype>

namespace Tarvonix
{
  // Checks a file name before a motion table is written to it; write() asks refusal() first and
  // returns either its reason or the text from the table's own write.
  std::string MotionTableFile::refusal(std::filesystem::path const& file)
  {
    std::string extension = file.extension().string();
    // std::tolower is undefined for negative char values, hence the unsigned char; "A.CSV" passes
    // as ".csv".
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".csv" && extension != ".txt")
      return "the file name must end in .csv or .txt";
    std::error_code error;
    // Examines the name itself; status() would follow a link and report its target instead.
    std::filesystem::file_status const status = std::filesystem::symlink_status(file, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
      return "something other than a regular file has that name";
    // A bare "motion.csv" has an empty parent path, so the current folder is checked instead.
    std::filesystem::path const folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    if (!std::filesystem::is_directory(folder, error))
      return "its folder does not exist";
    return {};
  }

  std::string MotionTableFile::write(Table const& table, std::filesystem::path const& file)
  {
    if (std::string const reason = refusal(file); !reason.empty())
      return "Motion table not written to " + file.string() + ": " + reason;
    return table.write(file, false, ';');
  }
} // namespace Tarvonix
