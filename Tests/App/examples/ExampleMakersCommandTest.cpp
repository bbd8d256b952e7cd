// SPDX-License-Identifier: Apache-2.0
// Runs the makers of the example data as a user does, into folders that do not exist yet.
#include "Support/BrainSlicePair.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::quoted;

namespace ExampleMakersCommandTestFile
{
  namespace
  {
    // One row of the parameter table. Both ExampleMaker tests run once for each row, so whatever a
    // row states must hold for the maker when it is given nothing but a folder.
    struct Maker
    {
      // Becomes the last part of the test name, so it must be unique in the table and use only
      // characters GoogleTest accepts there.
      char const* name;
      char const* executable;
      std::vector<char const*> files; ///< a few of the files it writes
    };

    // A new row is enough to put another maker through both tests. BrainPair runs here without
    // `--variant`; its variants have their own tests below.
    Maker const kMakers[] = {
        {"Pair", TARVONIX_MAKE_EXAMPLE_PAIR, {"fixed.nii.gz", "moving.nii.gz", "truth.txt"}},
        {"MeshPair", TARVONIX_MAKE_EXAMPLE_MESH_PAIR, {"mesh_fixed.ply", "curve_moving.xyz"}},
        {"Sequence", TARVONIX_MAKE_EXAMPLE_SEQUENCE, {"translating.tvf", "rigid.txt"}},
        {"Breathing", TARVONIX_MAKE_EXAMPLE_BREATHING, {"breathing.tvf", "breathing-truth.txt"}},
        {"BrainPair", TARVONIX_MAKE_EXAMPLE_BRAIN_PAIR, {"fixed.nii", "moving.nii", "mask.nii", "truth.txt"}},
    };

    // Passes the folder as the sole argument, quoted so that a path with spaces stays one
    // argument.
    Testing::CommandRun runMaker(char const* executable, std::filesystem::path const& folder)
    {
      return Testing::runExecutable(executable, quoted(folder.string()));
    }

    class ExampleMaker : public ::testing::TestWithParam<Maker>
    {
    protected:
      // GoogleTest builds a new fixture object for each test and parameter, so no maker sees the
      // files of another.
      Filesystem::TemporaryDirectory m_folder{"tarvonix-examples"};
    };
  } // namespace

  TEST_P(ExampleMaker, CreatesItsOutputFolderOrSaysWhyItCannot)
  {
    Maker const& maker = GetParam();
    ASSERT_TRUE(m_folder.isValid());
    std::filesystem::path const root = m_folder.directory().string();

    // Neither `new` nor `examples` exists, so the maker has to create the parent as well as the
    // folder itself.
    std::filesystem::path const folder = root / "new" / "examples";
    Testing::CommandRun const run = runMaker(maker.executable, folder);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (char const* file : maker.files)
      EXPECT_TRUE(std::filesystem::is_regular_file(folder / file)) << file << "\n" << run.output;

    // A file where the folder should be: refused with the reason, nothing written.
    std::ofstream(root / "occupied") << "a file";
    // The temporary stream above is closed at the end of its statement, so `occupied` is already a
    // regular file when the maker starts, and no folder can be created beneath it.
    Testing::CommandRun const refused = runMaker(maker.executable, root / "occupied" / "examples");
    // A folder that cannot be created gives 1, while the wrong arguments in the next test give 2.
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("cannot create the folder " + (root / "occupied" / "examples").string()),
              std::string::npos)
        << refused.output;
  }

  TEST_P(ExampleMaker, AnswersHelpAndRefusesOptionsWithoutCreatingAnything)
  {
    Maker const& maker = GetParam();
    ASSERT_TRUE(m_folder.isValid());
    std::filesystem::path const root = m_folder.directory().string();
    struct Case
    {
      // Appended to the command unquoted, so the shell splits it: `a b` arrives as two arguments
      // and the empty string as none.
      char const* arguments;
      int exitCode;
      // Requested help belongs on standard output, the usage shown after a mistake on standard
      // error.
      bool usageOnStandardOutput;
    };
    for (Case const& c : {Case{"--help", 0, true}, Case{"-h", 0, true}, Case{"--bogus", 2, false}, Case{"", 2, false},
                          Case{"a b", 2, false}})
    {
      SCOPED_TRACE(c.arguments);
      // Run inside the empty folder, where a folder named after the argument would show.
      std::string const command = "cd " + quoted(root.string()) + " && " + quoted(maker.executable) + " " + c.arguments;
      // Discards the stream that should not carry the usage, so finding the text below also proves
      // which stream it came from. The redirection applies to the maker alone, not to the `cd`
      // before it.
      Testing::CommandRun const run =
          Testing::runShell(command + (c.usageOnStandardOutput ? " 2>/dev/null" : " >/dev/null"));
      EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
      EXPECT_NE(run.output.find("Usage: "), std::string::npos) << run.output;
      EXPECT_NE(run.output.find(" FOLDER\n"), std::string::npos) << run.output;
      // All cases share this folder, so something left by one case makes the later ones fail too;
      // the first failure names the culprit.
      EXPECT_TRUE(std::filesystem::is_empty(root)) << "created something for: " << c.arguments;
    }
  }

  INSTANTIATE_TEST_SUITE_P(Makers, ExampleMaker, ::testing::ValuesIn(kMakers),
                           [](auto const& info) { return std::string(info.param.name); });

  namespace
  {
    /// Whether the image file holds `expected`: its pixel type, grid, pose and every value.
    ::testing::AssertionResult holdsImage(std::filesystem::path const& file, SharedImage const& expected)
    {
      ImageFiles::ReadResult const read = ImageFiles::read(file);
      // The data may be null or hold no image; both must be ruled out before the first image is
      // dereferenced.
      if (!read.data || read.data->empty())
        return ::testing::AssertionFailure() << read.error;
      SharedImage const& image = *read.data->get(0);
      ImageDescriptor const& d = image.descriptor();
      ImageDescriptor const& e = expected.descriptor();
      // Equal sizes must be settled before the pixel loop, which uses one index for both images.
      // The spacing tolerance is relative, whereas the pose below is held to an absolute 1e-6 per
      // matrix entry.
      if (d.pixelType != e.pixelType || d.size() != e.size() || !d.spacing.isApprox(e.spacing, 1e-6))
        return ::testing::AssertionFailure() << file << ": type, size or spacing differ";
      if ((image.matrix() - expected.matrix()).cwiseAbs().maxCoeff() > 1e-6)
        return ::testing::AssertionFailure() << file << ": the pose differs\n" << image.matrix();
      // Values must match exactly, without a tolerance. A NaN would count as a difference even if
      // both images held it.
      for (std::size_t i = 0; i < d.numberOfPixels(); ++i)
        if (image.mem()->valueDouble(i) != expected.mem()->valueDouble(i))
          return ::testing::AssertionFailure() << file << ": pixel " << i << " holds " << image.mem()->valueDouble(i)
                                               << " instead of " << expected.mem()->valueDouble(i);
      return ::testing::AssertionSuccess();
    }
  } // namespace

  TEST(BrainPairMaker, WritesEveryStorageAsTheTestsMakeIt)
  {
    // Read once and reused for the expected pair of each variant.
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    ASSERT_TRUE(volumes.error.empty()) << volumes.error;
    Filesystem::TemporaryDirectory const folder("tarvonix-brain-pair");
    ASSERT_TRUE(folder.isValid());
    // Every pixel type the variants store, and the variant of another spacing; the float variants differ only in
    // values, which the tests of the pair itself check.
    for (Testing::BrainVariant const kind :
         {Testing::BrainVariant::Unit, Testing::BrainVariant::CtLike, Testing::BrainVariant::UnsignedByte,
          Testing::BrainVariant::SignedByte, Testing::BrainVariant::TenthSpacing})
    {
      Testing::BrainVariantName const& variant = Testing::brainVariantName(kind);
      SCOPED_TRACE(variant.name);
      // Each variant gets its own subfolder, so files left by one cannot satisfy the checks of the
      // next.
      std::filesystem::path const out = std::filesystem::path(folder.directory().string()) / variant.name;
      Testing::CommandRun const run = Testing::runExecutable(
          TARVONIX_MAKE_EXAMPLE_BRAIN_PAIR, "--variant " + quoted(variant.name) + " " + quoted(out.string()));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      // The expected pair is built in this process from the same variant and then compared with
      // the files the executable wrote. A failed ASSERT in this loop ends the whole test, so the
      // remaining variants are not run.
      Testing::BrainPair const pair = Testing::brainSlicePair(volumes, variant.variant);
      ASSERT_TRUE(pair) << pair.error;
      EXPECT_TRUE(holdsImage(out / "fixed.nii", *pair.fixed));
      EXPECT_TRUE(holdsImage(out / "moving.nii", *pair.moving));
      EXPECT_TRUE(holdsImage(out / "mask.nii", *pair.mask));
      // Compares the largest absolute difference of any entry, so the text file must carry enough
      // digits to reproduce the truth to within 1e-9.
      EXPECT_LT((Testing::readTruthFile((out / "truth.txt").string()) - pair.truth).cwiseAbs().maxCoeff(), 1e-9);
    }
  }

  TEST(BrainPairMaker, NamesItsVariantsAndRefusesOthersWithoutCreatingAnything)
  {
    Filesystem::TemporaryDirectory const folder("tarvonix-brain-pair");
    ASSERT_TRUE(folder.isValid());
    // Only a path inside the temporary folder; the test never creates it, so its existence would
    // mean the maker did.
    std::string const out = folder.directory().string() + "/out";
    struct Case
    {
      std::string arguments;
      int exitCode;
      char const* says;
    };
    // In the last case the folder is already given when `--variant` turns out to lack its name, so
    // the maker must check all its arguments before it creates anything.
    for (Case const& c :
         {Case{"--help", 0, "Usage: "}, Case{"--variant bogus " + quoted(out), 2, "unknown variant bogus"},
          Case{quoted(out) + " --variant", 2, "--variant needs a name"}})
    {
      SCOPED_TRACE(c.arguments);
      Testing::CommandRun const run = Testing::runExecutable(TARVONIX_MAKE_EXAMPLE_BRAIN_PAIR, c.arguments);
      EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
      EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
      // Refusals must list the variants just as the help does. The spaces on both sides keep a
      // name from being found merely as part of a longer one.
      for (Testing::BrainVariantName const& variant : Testing::kBrainVariants)
        EXPECT_NE(run.output.find(std::string(" ") + variant.name + " "), std::string::npos) << variant.name;
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
} // namespace ExampleMakersCommandTestFile
