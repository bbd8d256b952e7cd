// SPDX-License-Identifier: Apache-2.0
// Under which names a run writes its changed inputs into its output folder.
#include "App/run/InputOutputNames.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using App::outputNamesOfInputs;

namespace InputOutputNamesTestFile
{
  TEST(InputOutputNames, EachInputIsNamedAsTheWriterClaimsItsName)
  {
    using Paths = std::vector<std::filesystem::path>;
    using Names = std::vector<std::string>;
    struct Case
    {
      char const* name;
      Paths inputs;
      Names names;
    };
    // Names are expected in input order. A clash puts a number before the whole extension, so the
    // second moving.nii.gz becomes moving_2.nii.gz. It is judged on the output name: d/shape.obj
    // claims shape.ply first, which leaves shape_2.ply to the input that was a .ply from the
    // start.
    Case const cases[] = {
        {"two images", {"a/fixed.nii.gz", "a/moving.nii.gz"}, {"fixed.nii.gz", "moving.nii.gz"}},
        {"namesakes in two folders", {"a/moving.nii.gz", "b/moving.nii.gz"}, {"moving.nii.gz", "moving_2.nii.gz"}},
        {"a mesh of a read-only format", {"c/shape.obj"}, {"shape.ply"}},
        {"a mesh written as .ply beside a .ply input", {"d/shape.obj", "d/shape.ply"}, {"shape.ply", "shape_2.ply"}},
    };
    for (Case const& c : cases)
      EXPECT_EQ(outputNamesOfInputs(c.inputs), c.names) << c.name;
  }
} // namespace InputOutputNamesTestFile
