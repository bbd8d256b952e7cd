// SPDX-License-Identifier: Apache-2.0
// Which inputs a run writing into a folder could replace.
#include "ReplacedInputs.h"

#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Tarvonix;
using App::inputsReplacedByOutput;

namespace ReplacedInputsTestFile
{
  // Uses real files and a real link on disk, because the answer depends on what already lies in
  // the output folder and on where a link leads.
  TEST(ReplacedInputs, AnInputIsAtRiskWhenItsOutputNameLandsOnAnInputFile)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-replaced");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const base(root.directory().string());
    for (char const* file :
         {"a/moving.nii.gz", "a/fixed.nii.gz", "b/moving.nii.gz", "c/shape.obj", "d/shape.obj", "d/shape.ply"})
    {
      // Folder a comes up twice in the list; creating a folder that already exists is not an
      // error.
      std::filesystem::create_directories((base / file).parent_path());
      std::ofstream(base / file) << "data";
    }
    // Gives folder a a second path, for the case where the output folder and the inputs are
    // spelled differently.
    std::filesystem::create_symlink(base / "a", base / "link");
    using Paths = std::vector<std::filesystem::path>;
    struct Case
    {
      char const* name;
      std::filesystem::path folder;
      Paths inputs;
      // Compared as an ordered list, with the paths spelled as in the inputs: writing through link
      // still reports a/moving.nii.gz.
      Paths replaced;
    };
    // In folder d, shape.obj is written as shape.ply and lands on the second input, so only that
    // one is at risk. Folder c has no shape.ply among its inputs, so nothing is replaced there.
    Case const cases[] = {
        {"another folder", base / "out", {base / "a/fixed.nii.gz", base / "a/moving.nii.gz"}, {}},
        {"the inputs' folder",
         base / "a",
         {base / "a/fixed.nii.gz", base / "a/moving.nii.gz"},
         {base / "a/fixed.nii.gz", base / "a/moving.nii.gz"}},
        {"the folder through a link", base / "link", {base / "a/moving.nii.gz"}, {base / "a/moving.nii.gz"}},
        {"the folder of one input",
         base / "b",
         {base / "a/fixed.nii.gz", base / "b/moving.nii.gz"},
         {base / "b/moving.nii.gz"}},
        // The first "moving.nii.gz" claims the name, so the input from a is written over the one in b.
        {"a namesake's folder",
         base / "b",
         {base / "a/moving.nii.gz", base / "b/moving.nii.gz"},
         {base / "b/moving.nii.gz"}},
        {"a mesh written as .ply beside its .obj", base / "c", {base / "c/shape.obj"}, {}},
        {"a mesh written as .ply over a .ply input",
         base / "d",
         {base / "d/shape.obj", base / "d/shape.ply"},
         {base / "d/shape.ply"}},
    };
    // A failing case does not stop the others, and its name is printed with the failure.
    for (Case const& c : cases)
      EXPECT_EQ(inputsReplacedByOutput(c.folder, c.inputs), c.replaced) << c.name;
  }
} // namespace ReplacedInputsTestFile
