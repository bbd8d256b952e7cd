// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Table.h"

#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

using namespace Tarvonix;

// Columns keep the order of their first add(), not the alphabetical one, and a repeated name
// extends its column.
TEST(Table, MakesColumnsOnFirstUseInThatOrder)
{
  Table table;
  table.add("b", 1.0);
  table.add("a", 2.0);
  table.add("b", 3.0);
  ASSERT_EQ(table.cols(), 2);
  EXPECT_EQ(table.colName(0), "b");
  EXPECT_EQ(table.colName(1), "a");
  // An index past the last column gives an empty name, and an unknown name below gives no values.
  EXPECT_EQ(table.colName(2), "");
  EXPECT_EQ(table.numData("b"), (std::vector<double>{1.0, 3.0}));
  EXPECT_TRUE(table.numData("missing").empty());
  // The longest column sets the number of rows: "b" has two values, "a" only one.
  EXPECT_EQ(table.rows(), 2);
}

TEST(Table, WritesAHeaderAndOneRowPerIndexWithEmptyCellsWhereAColumnIsShorter)
{
  Table table;
  table.add("Difference", 0.1);
  table.add("Difference", 1.0 / 3.0);
  table.add("Timestamp Diff", 100.0);
  // A stored NaN is a value and is written as nan, unlike the empty cells of a column that has
  // ended.
  table.add("Odd", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(table.text(false, ';'), "Difference;Timestamp Diff;Odd\n0.1;100;nan\n0.3333333333333333;;\n");
  // With true the table is turned: one line per column, led by its name.
  EXPECT_EQ(table.text(true, ','), "Difference,0.1,0.3333333333333333\nTimestamp Diff,100,\nOdd,nan,\n");

  // With both options set, rows are numbered from 0 in an Index column, and the missing second
  // value of "y" is written as nan.
  Table indexed(true, true);
  indexed.add("x", 1.5);
  indexed.add("x", 2.5);
  indexed.add("y", -1.0);
  EXPECT_EQ(indexed.text(false, ';'), "Index;x;y\n0;1.5;-1\n1;2.5;nan\n");
}

TEST(Table, WritesTheTextToAFileAndReportsAFolderThatDoesNotExist)
{
  Filesystem::TemporaryDirectory folder("tarvonix-table");
  Table table;
  table.add("v", 0.25);
  std::filesystem::path const file = folder.directory().stdPath() / "t.csv";
  // An empty string means success; otherwise write() returns the error text.
  ASSERT_EQ(table.write(file, false, ';'), "");
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "v\n0.25\n");

  // The folder "no" is not created, so the file cannot be opened, and the message must name the
  // path.
  std::string const error = table.write(folder.directory().stdPath() / "no" / "t.csv", false, ';');
  EXPECT_NE(error.find("no/t.csv"), std::string::npos) << error;
}
