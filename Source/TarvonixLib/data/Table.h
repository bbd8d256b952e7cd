// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix
{
  /// A table of named columns of doubles, filled value by value: `add(name, value)` appends to the column of that
  /// name and creates it, after all existing columns, on its first use. Columns may differ in length.
  ///
  /// Written as text (`write`): with `transposed` false, a header line of the column names, then one line per
  /// index 0 .. longest column − 1 with the column's value at that index, or an empty cell where the column is
  /// shorter; with `transposed` true, one line per column: its name, then its values. Cells are separated by the
  /// given character; doubles are written at full precision (shortest text that reads back bit for bit, "nan" and
  /// "inf" as such), so a table read back holds the very values written.
  class TARVONIX_LIB_EXPORT Table
  {
  public:
    /// `indexColumn`: `write` puts a first column "Index" (0, 1, ...) before the named columns. `nanForMissing`:
    /// `write` fills the cells where a column is shorter with "nan" instead of leaving them empty.
    explicit Table(bool indexColumn = false, bool nanForMissing = false);

    /// Appends one value to the column `name`, creating the column when it does not exist yet.
    void add(std::string const& name, double value);

    int cols() const { return static_cast<int>(m_columns.size()); }
    /// The name of column i; empty for an index out of range.
    std::string colName(int i) const;
    /// The values of a column; empty for an unknown name.
    std::vector<double> numData(std::string const& name) const;
    /// The length of the longest column.
    int rows() const;

    /// Writes the table as text (see the class comment); an error text naming the file on failure, empty on
    /// success. The file is created or replaced; its folder must exist.
    std::string write(std::filesystem::path const& file, bool transposed, char separator) const;
    /// The text that `write` puts into the file.
    std::string text(bool transposed, char separator) const;

  private:
    struct Column
    {
      std::string name;
      std::vector<double> values;
    };

    Column const* find(std::string const& name) const;

    bool m_indexColumn;
    bool m_nanForMissing;
    std::vector<Column> m_columns;
  };
} // namespace Tarvonix
