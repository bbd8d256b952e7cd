// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>

namespace Tarvonix
{
  namespace
  {
    // Collects doubles into named columns and turns them into separated text, by rows or by
    // columns. Values arrive one at a time and columns grow independently, so the row count is the
    // longest column and shorter ones are padded only when the text is built. Writing to a file
    // builds that same text in memory first and reports failure through the returned string.
    std::string cellText(double value)
    {
      if (std::isnan(value))
        return "nan";
      // {} prints the shortest text that reads back as the same double.
      return fmt::format("{}", value);
    }
  } // namespace

  Table::Table(bool indexColumn, bool nanForMissing)
    : m_indexColumn(indexColumn)
    , m_nanForMissing(nanForMissing)
  {
  }

  void Table::add(std::string const& name, double value)
  {
    auto it = std::find_if(m_columns.begin(), m_columns.end(), [&](Column const& c) { return c.name == name; });
    if (it == m_columns.end())
    {
      // Appending may reallocate the vector and invalidate the iterator, so it is fetched again
      // before the value is pushed.
      m_columns.push_back({name, {}});
      it = std::prev(m_columns.end());
    }
    it->values.push_back(value);
  }

  std::string Table::colName(int i) const
  {
    if (i < 0 || i >= cols())
      return {};
    return m_columns[static_cast<std::size_t>(i)].name;
  }

  // The pointer leads into m_columns and holds only until a new column is added.
  Table::Column const* Table::find(std::string const& name) const
  {
    auto it = std::find_if(m_columns.begin(), m_columns.end(), [&](Column const& c) { return c.name == name; });
    return it == m_columns.end() ? nullptr : &*it;
  }

  std::vector<double> Table::numData(std::string const& name) const
  {
    Column const* column = find(name);
    return column ? column->values : std::vector<double>{};
  }

  int Table::rows() const
  {
    std::size_t longest = 0;
    for (Column const& c : m_columns)
      longest = std::max(longest, c.values.size());
    return static_cast<int>(longest);
  }

  // With columns a = 1, 2 and b = 3 and a comma, the plain layout gives the lines "a,b", "1,3" and
  // "2,", the transposed one "a,1,2" and "b,3,". With nanForMissing the empty last cell becomes
  // "nan".
  std::string Table::text(bool transposed, char separator) const
  {
    std::string const missing = m_nanForMissing ? "nan" : "";
    int const n = rows();
    std::string out;
    if (transposed)
    {
      if (m_indexColumn)
      {
        out += "Index";
        for (int r = 0; r < n; ++r)
          out += separator + std::to_string(r);
        out += '\n';
      }
      for (Column const& c : m_columns)
      {
        out += c.name;
        for (int r = 0; r < n; ++r)
          out += separator + (r < static_cast<int>(c.values.size()) ? cellText(c.values[r]) : missing);
        out += '\n';
      }
      return out;
    }

    auto const appendCell = [&](bool first, std::string const& cell)
    {
      if (!first)
        out += separator;
      out += cell;
    };
    bool first = true;
    // The exchange passes the old flag and clears it, so only the first cell of a line goes
    // without a separator, whether that is the index or a column.
    if (m_indexColumn)
      appendCell(std::exchange(first, false), "Index");
    for (Column const& c : m_columns)
      appendCell(std::exchange(first, false), c.name);
    out += '\n';
    for (int r = 0; r < n; ++r)
    {
      first = true;
      if (m_indexColumn)
        appendCell(std::exchange(first, false), std::to_string(r));
      for (Column const& c : m_columns)
        appendCell(std::exchange(first, false),
                   r < static_cast<int>(c.values.size()) ? cellText(c.values[static_cast<std::size_t>(r)]) : missing);
      out += '\n';
    }
    return out;
  }

  std::string Table::write(std::filesystem::path const& file, bool transposed, char separator) const
  {
    // Binary mode keeps each line end a single '\n' on every platform.
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    if (!stream)
      return file.string() + ": cannot open the file for writing";
    stream << text(transposed, separator);
    // Output is buffered, so a full disk may show up only when closing flushes it; the stream is
    // therefore checked after the close.
    stream.close();
    if (!stream)
      return file.string() + ": writing the table failed";
    return {};
  }
} // namespace Tarvonix
