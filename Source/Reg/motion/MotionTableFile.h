// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <filesystem>
#include <string>

namespace Tarvonix
{
  class Table;

  /// Writes a motion table as ";"-separated text to a file named by a parameter. Parameter trees travel in
  /// workspaces, so the name may come from anyone: only a name ending in ".csv" or ".txt" is written, never over
  /// anything but a regular file (a folder, link or device of that name is left alone), and never into a folder
  /// that does not exist yet.
  class TARVONIX_REG_EXPORT MotionTableFile
  {
  public:
    /// Why the file must not be written; empty when it may.
    static std::string refusal(std::filesystem::path const& file);
    /// Writes the table (header of column names, one row per index, see Table) when the name is allowed; an
    /// error text otherwise or when writing fails, empty on success.
    static std::string write(Table const& table, std::filesystem::path const& file);
  };
} // namespace Tarvonix
