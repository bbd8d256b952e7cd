// SPDX-License-Identifier: Apache-2.0
#include "App/output/OutputFileNames.h"

#include <gtest/gtest.h>

using Tarvonix::App::OutputFileNames;

// Pins the names that OutputFileNames hands out when several files ask for the same one. The
// object remembers what it gave, so the order of claims decides the results.
TEST(OutputFileNames, ANameTakenBeforeGetsTheFirstFreeNumberBeforeItsExtension)
{
  OutputFileNames names;
  // The second moving.nii.gz becomes moving_2.nii.gz, so a later claim of that very name is pushed
  // on to moving_2_2.nii.gz. The ending .nii.gz moves as one piece, while scan.tar.tvf is split
  // before .tvf.
  std::vector<std::pair<std::string, std::string>> const claims = {
      {"moving.nii.gz", "moving.nii.gz"},   {"moving.nii.gz", "moving_2.nii.gz"}, {"moving.nii.gz", "moving_3.nii.gz"},
      {"moving_2.nii.gz", "moving_2_2.nii.gz"}, {"moving.nii", "moving.nii"},     {"moving.nii", "moving_2.nii"},
      {"scan.tar.tvf", "scan.tar.tvf"},     {"scan.tar.tvf", "scan.tar_2.tvf"},   {"README", "README"},
      {"README", "README_2"},               {".hidden", ".hidden"},               {".hidden", ".hidden_2"},
  };
  for (auto const& [claimed, expected] : claims)
    EXPECT_EQ(names.claim(claimed), expected) << claimed;
}

TEST(OutputFileNames, InputsAreNamedInTheirOrderAsTheirFilesAreWritten)
{
  OutputFileNames names;
  // Folders are dropped, so a/img.nii.gz and b/img.nii.gz compete for one name.
  EXPECT_EQ(names.claimFileNames({"a/img.nii.gz", "b/img.nii.gz", "c/img_2.nii.gz", "fixed.tvf"}),
            (std::vector<std::string>{"img.nii.gz", "img_2.nii.gz", "img_2_2.nii.gz", "fixed.tvf"}));
  EXPECT_EQ(names.claim("fixed.tvf"), "fixed_2.tvf") << "taken from then on";
}
