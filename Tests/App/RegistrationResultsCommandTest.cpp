// SPDX-License-Identifier: Apache-2.0
// Records registrations into a results file and applies them again from the command line, as a user runs it.
#include "Support/RegistrationPhantom.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixGL/ContextManager.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include "TarvonixRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace RegistrationResultsCommandTestFile
{
  namespace
  {
    // 40 voxels at a spacing of 2.0 span 80 on each axis, and that product is the extent handed to
    // the phantom below.
    Eigen::Vector3i const kSize(40, 40, 40);
    Eigen::Vector3d const kSpacing(2.0, 2.0, 2.0);

    // Every test gets a fresh fixture object and so works with its own folder and phantom. The
    // helpers take names relative to that folder, while the command is given full paths.
    class RegistrationResultsCommand : public ::testing::Test
    {
    protected:
      // A fatal failure here keeps the test body from running, so no test goes on to write files
      // without a valid folder.
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

      // The name may hold a subfolder, as in "copies/a.nii.gz", and an empty name yields the
      // folder itself with a trailing slash.
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      /// The phantom as seen under `pose`, stored with the image pose `imagePose`.
      void writePhantom(std::string const& name, Eigen::Matrix4d const& pose,
                        Eigen::Matrix4d const& imagePose = Eigen::Matrix4d::Identity()) const
      {
        // The pose changes the sampled voxels, whereas the image pose set below only goes into the
        // matrix stored with them. A test can therefore move the content, the stored pose or both
        // independently.
        std::shared_ptr<SharedImage> frame(m_phantom.sample<float>(kSize, kSpacing, pose, 100.0));
        SharedImageSet set(frame);
        set.setMatrix(imagePose);
        ASSERT_EQ(ImageFiles::write(set, path(name)), "");
      }

      // Counts the results in a file by reading its XML directly, without going through the
      // command. It returns -1 when the file does not load or lacks one of the two enclosing
      // blocks, which keeps a missing block apart from a block with 0 entries.
      int entries(std::string const& file) const
      {
        std::unique_ptr<Properties> tree = PropertiesIO::loadFromXML(path(file));
        if (!tree || !tree->subProperties("Algorithms"))
          return -1;
        Properties const* block = tree->subProperties("Algorithms")->subProperties("Reg.RegistrationResults");
        return block ? static_cast<int>(block->subPropertiesAll("Entry").size()) : -1;
      }

      /// The hash a result records for the image in `file`.
      std::string hashOf(std::string const& file) const
      {
        // The hash is taken from the image as read back from disk, since the command also starts
        // from the file. It is turned into decimal text because the tests search for it in the
        // printed output.
        ImageFiles::ReadResult read = ImageFiles::read(path(file));
        EXPECT_TRUE(read.data) << read.error;
        return read.data ? std::to_string(DataHashAlgorithm::compute(*read.data)) : "";
      }

      // Reads back the matrix that writePhantom sets through setMatrix. A file that cannot be read
      // is reported as a failure and gives a zero matrix; the check is an EXPECT because a fatal
      // assertion cannot be used in a function that returns a value.
      Eigen::Matrix4d writtenPose(std::string const& file) const
      {
        ImageFiles::ReadResult read = ImageFiles::read(path(file));
        EXPECT_TRUE(read.data) << read.error;
        return read.data ? read.data->matrix() : Eigen::Matrix4d::Zero();
      }

    private:
      Testing::RegistrationPhantom const m_phantom{kSize.cast<double>().cwiseProduct(kSpacing)};
      Filesystem::TemporaryDirectory m_folder{"tarvonix-results-command"};
    };
  } // namespace

  TEST_F(RegistrationResultsCommand, RecordsARegistrationAndAppliesItToTheSameImagesAnywhere)
  {
    // The skip leaves the test at once, before any phantom is written or any command is run.
    if (!GL::ContextManager::get().isAvailable())
      GTEST_SKIP() << GL::ContextManager::get().unavailableReason();
    // Only the voxels of the moving image carry this pose. Both files are stored with the identity
    // as image pose, so the registration has to recover it from the image content.
    Eigen::Matrix4d const truth = Pose::eulerToMat(Eigen::Vector3d(2.0, -3.0, 1.5), Eigen::Vector3d(3.0, -2.0, 4.0));
    writePhantom("fixed.nii.gz", Eigen::Matrix4d::Identity());
    writePhantom("moving.nii.gz", truth);
    std::string const inputs = quoted(path("fixed.nii.gz")) + " " + quoted(path("moving.nii.gz"));

    // The shared part of the command ends before the result name, so the first two runs can repeat
    // exactly the same request.
    std::string const record = "run Reg.ImageRegistration " + inputs + " --record-results " + quoted(path("r.vqr"));
    CommandRun run = tarvonix(record + " --result-name rigid");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(entries("r.vqr"), 1);
    // Repeating the request still succeeds, but it reports the result as present and the count
    // stays at 1.
    run = tarvonix(record + " --result-name rigid");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("because it is already present"), std::string::npos) << run.output;
    EXPECT_EQ(entries("r.vqr"), 1);

    // A second, different registration (of the moving image with itself as the fixed one) appends a result.
    run = tarvonix("run Reg.ImageRegistration " + quoted(path("moving.nii.gz")) + " " + quoted(path("fixed.nii.gz")) +
                   " --record-results " + quoted(path("r.vqr")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // This run had the two images in swapped order and no result name, so the count goes from 1 to
    // 2. The first result is expected to keep index 0, which the loop below selects.
    EXPECT_EQ(entries("r.vqr"), 2);

    // Renamed copies in another folder are found by their content.
    std::filesystem::create_directory(path("copies"));
    std::filesystem::copy_file(path("fixed.nii.gz"), path("copies/a.nii.gz"));
    std::filesystem::copy_file(path("moving.nii.gz"), path("copies/b.nii.gz"));
    // The first pass uses the original files and the second the copies. Both write into "applied",
    // where moving.nii.gz and b.nii.gz do not collide.
    for (std::string const& moving : {std::string("moving.nii.gz"), std::string("copies/b.nii.gz")})
    {
      std::string const fixed = moving == "moving.nii.gz" ? "fixed.nii.gz" : "copies/a.nii.gz";
      run = tarvonix("run Reg.ApplyRegistration " + quoted(path(fixed)) + " " + quoted(path(moving)) + " --config " +
                     quoted(path("r.vqr")) + " --set selected=0 --output " + quoted(path("applied")));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      // The output keeps the file name of its input but not its subfolder: copies/b.nii.gz is
      // looked up as applied/b.nii.gz.
      std::string const written = "applied/" + std::filesystem::path(moving).filename().string();
      Eigen::Matrix4d const pose = writtenPose(written);
      // Pose::distance returns its two measures through these variables. The result is compared
      // within 0.5 rather than exactly because the pose was estimated from sampled images.
      double millimetres = 0.0, degrees = 0.0;
      Pose::distance(pose, truth, millimetres, degrees);
      EXPECT_LT(degrees, 0.5) << pose;
      EXPECT_LT(millimetres, 0.5) << pose;
    }
  }

  TEST_F(RegistrationResultsCommand, ApplyingToImagesTheResultsDoNotHoldFailsNamingTheHashes)
  {
    writePhantom("a.nii.gz", Eigen::Matrix4d::Identity());
    writePhantom("b.nii.gz", Eigen::Matrix4d::Identity(), Pose::translation({1.0, 0.0, 0.0}));
    // The first two images share the same sampled content and differ in their stored pose. This
    // one is sampled under a shift of 5, so its voxels differ from both.
    writePhantom("other.nii.gz", Pose::translation({5.0, 0.0, 0.0}));
    CommandRun run = tarvonix("run Reg.ResetLinkedPose " + quoted(path("b.nii.gz")) + " " + quoted(path("a.nii.gz")) +
                              " --record-results " + quoted(path("r.vqr")));
    // The results file has to exist for every run below, so a failure here ends the test.
    ASSERT_EQ(run.exitCode, 0) << run.output;

    struct Case
    {
      std::string inputs;   ///< files given to the run, none of them recorded
      std::string selected; ///< "--set selected=K" or nothing (the result with the most inputs)
    };
    // Both cases give the same unrecorded image, once leaving the choice of result to the command
    // and once naming index 0. The refusal must not depend on how the result was chosen.
    for (Case const& c : {Case{"other.nii.gz", ""}, Case{"other.nii.gz", " --set selected=0"}})
    {
      SCOPED_TRACE(c.inputs + c.selected);
      run = tarvonix("run Reg.ApplyRegistration " + quoted(path(c.inputs)) + " --config " + quoted(path("r.vqr")) +
                     c.selected + " --output " + quoted(path("applied")));
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find("No input matches an image of registration result"), std::string::npos) << run.output;
      // The message has to name both recorded hashes as well as the hash of the given file, so
      // that a user can compare them.
      for (std::string const& recorded : {hashOf("a.nii.gz"), hashOf("b.nii.gz"), hashOf(c.inputs)})
        EXPECT_NE(run.output.find(recorded), std::string::npos) << recorded << "\n" << run.output;
      // The refusal has to come before the output folder is created. The cases share that folder
      // name, so one left behind by the first would also fail the second.
      EXPECT_FALSE(std::filesystem::exists(path("applied")));
    }

    // A recorded image given with one the result does not hold: the other is named and nothing is applied.
    run = tarvonix("run Reg.ApplyRegistration " + quoted(path("b.nii.gz")) + " " + quoted(path("other.nii.gz")) +
                   " --config " + quoted(path("r.vqr")) + " --output " + quoted(path("applied")));
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("An input matches no image of registration result"), std::string::npos) << run.output;
    // The image is named by its file name without .nii.gz, next to its hash.
    EXPECT_NE(run.output.find("that input has the hash " + hashOf("other.nii.gz") + " (other)"), std::string::npos)
        << run.output;
    // Although b.nii.gz matches, one unknown input stops the whole run, so not even the matching
    // image is written.
    EXPECT_FALSE(std::filesystem::exists(path("applied")));

    // The recorded images alone still take it.
    run = tarvonix("run Reg.ApplyRegistration " + quoted(path("b.nii.gz")) + " --config " + quoted(path("r.vqr")) +
                   " --output " + quoted(path("applied")));
    // One of the two recorded images is enough, which shows that the refusal above came from the
    // extra input and not from an incomplete set.
    EXPECT_EQ(run.exitCode, 0) << run.output;
  }

  TEST_F(RegistrationResultsCommand, AFileThatIsNoResultsFileIsLeftUntouched)
  {
    writePhantom("a.nii.gz", Eigen::Matrix4d::Identity());
    writePhantom("b.nii.gz", Eigen::Matrix4d::Identity(), Pose::translation({1.0, 0.0, 0.0}));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // command starts.
    std::ofstream(path("other.vqr")) << "not a results file";
    CommandRun const run = tarvonix("run Reg.ResetLinkedPose " + quoted(path("b.nii.gz")) + " " +
                                    quoted(path("a.nii.gz")) + " --record-results " + quoted(path("other.vqr")));
    // This exit code differs from the 1 expected when no input matches a result.
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("is not a registration results file; it was left untouched"), std::string::npos)
        << run.output;
    std::ifstream in(path("other.vqr"));
    // The whole file is compared, so appended text would fail just as replaced text would.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a results file");
  }

  TEST_F(RegistrationResultsCommand, PrintingTheConfigurationOfAResultsFileWritesNoFile)
  {
    writePhantom("a.nii.gz", Eigen::Matrix4d::Identity());
    writePhantom("b.nii.gz", Eigen::Matrix4d::Identity(), Pose::translation({1.0, 0.0, 0.0}));
    CommandRun run = tarvonix("run Reg.ResetLinkedPose " + quoted(path("b.nii.gz")) + " " + quoted(path("a.nii.gz")) +
                              " --record-results " + quoted(path("r.vqr")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The count is taken after recording, so r.vqr is already part of it. It covers the top level
    // of the folder only.
    auto const before = std::distance(std::filesystem::directory_iterator(path("")), {});
    run = tarvonix("run Reg.ApplyRegistration " + quoted(path("a.nii.gz")) + " --config " + quoted(path("r.vqr")) +
                   " --print-config");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The recorded entries have to show up in the printed configuration, which proves that the
    // results file was read.
    EXPECT_NE(run.output.find("name=\"Entry\""), std::string::npos) << run.output;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("")), {}), before);
  }
} // namespace RegistrationResultsCommandTestFile
