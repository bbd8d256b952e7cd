// SPDX-License-Identifier: Apache-2.0
// Registers two volume files with the plugin that `tarvonix` loads by default, as a user runs it.
#include "Support/BrainSlicePair.h"
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::shownLines;
using Testing::tarvonix;

namespace LinearRegistrationCommandTestFile
{
  namespace
  {
    /// The pose under which the moving file was sampled; the file itself carries the identity.
    Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(-2.0, 3.0, 1.5), Eigen::Vector3d(-3.0, 2.0, 4.0));

    // One run of the command. The extensions in the file names pick the format that is written and
    // read back, and both names have to differ because the files share a folder.
    struct Case
    {
      // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits
      // and underscores.
      char const* name;
      // Goes into the command line unquoted, so one string can carry several `--set` options.
      std::string settings;
      char const* fixedName;
      char const* movingName;
      bool needsGl;
    };

    /// Names the case in test listings instead of dumping its bytes.
    void PrintTo(Case const& c, std::ostream* out)
    {
      *out << c.name;
    }

    // GoogleTest builds a new fixture for every case, so each case has a folder of its own and
    // cannot read an `out` left by another.
    class LinearRegistrationCommand : public ::testing::TestWithParam<Case>
    {
    protected:
      void SetUp() override
      {
        // Checked before anything is sampled or written, so a case that cannot run costs nothing.
        if (GetParam().needsGl && !GL::ContextManager::get().isAvailable())
          return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
        // A fatal failure in SetUp keeps the test body from running, so the body can rely on the
        // folder and both files.
        ASSERT_TRUE(m_folder.isValid());
        Eigen::Vector3i const size(32, 32, 32);
        Eigen::Vector3d const spacing(2.5, 2.5, 2.5);
        // The phantom is as large as the grid: 32 voxels of 2.5 mm make 80 mm along each axis.
        Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
        SharedImageSet const fixed(std::shared_ptr<SharedImage>(
            phantom.sample<unsigned char>(size, spacing, Eigen::Matrix4d::Identity(), 200)));
        // Same grid and same phantom as the fixed image; only the sampling pose differs, so kTruth
        // is the one thing the registration has to recover.
        SharedImageSet const moving(
            std::shared_ptr<SharedImage>(phantom.sample<unsigned char>(size, spacing, kTruth, 200)));
        // `write` returns the text of its error; an empty string means the file was written.
        ASSERT_EQ(ImageFiles::write(fixed, path(GetParam().fixedName)), "");
        ASSERT_EQ(ImageFiles::write(moving, path(GetParam().movingName)), "");
      }

      // The path comes back unquoted: the file functions take it as it is, while command lines
      // have to pass it through `quoted`.
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-linear"};
    };
  } // namespace

  // Runs the command on the two files of SetUp, then reads the moved file back and compares the
  // matrix stored in it with kTruth, so the result is judged by what reached the disk and not only
  // by what was printed.
  TEST_P(LinearRegistrationCommand, RegistersTwoVolumeFilesAndWritesTheMovedOne)
  {
    Case const& c = GetParam();
    // The output goes to a subfolder because the moved image keeps its input's name; written
    // beside the inputs it would collide with the moving file.
    CommandRun const run = tarvonix("run Reg.LinearImageRegistration " + c.settings + " " + quoted(path(c.fixedName)) +
                                    " " + quoted(path(c.movingName)) + " --output " + quoted(path("out")));
    // Fatal, because after a failed run there is no moved file to read.
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Reg.LinearImageRegistration finished with status 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(std::string(c.movingName) + " world-to-image matrix:"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(path(std::string("out/") + c.fixedName))) << "the fixed image did not move";

    ImageFiles::ReadResult moved = ImageFiles::read(path(std::string("out/") + c.movingName));
    ASSERT_TRUE(moved.data) << moved.error;
    Eigen::Matrix4d const found = moved.data->matrix();
    // The rotation left between the found pose and the true one. The transpose serves as the
    // inverse because the rotation part of kTruth is orthonormal.
    Eigen::Matrix3d const relative = found.topLeftCorner<3, 3>() * kTruth.topLeftCorner<3, 3>().transpose();
    // A rotation by t has the trace 1 + 2 cos t, so 0.5° gives about 2.99992. Rounding can push
    // the trace of a near-perfect match just above 3, where acos would return NaN and the
    // comparison below would fail; the clamp turns that into 0°.
    double const degrees = std::acos(std::clamp(0.5 * (relative.trace() - 1.0), -1.0, 1.0)) * 180.0 / M_PI;
    // The translation column of an inverse is the point that the matrix maps to the origin.
    // Comparing these points measures how far apart the two poses place the image itself, without
    // the rotation error being magnified by its distance from the world origin.
    double const mm = (found.inverse().block<3, 1>(0, 3) - kTruth.inverse().block<3, 1>(0, 3)).norm();
    EXPECT_LT(degrees, 0.5) << found;
    EXPECT_LT(mm, 0.5) << found;
  }

  // The cases vary device, file format and linear model together instead of crossing them all. The
  // last two set no measure and so run with the default one. The lambda puts the case's name at
  // the end of the test's name, as in `.../SsdOnTheCpuWithNifti`.
  INSTANTIATE_TEST_SUITE_P(
      MeasuresAndFormats, LinearRegistrationCommand,
      ::testing::Values(Case{"SsdOnTheCpuWithNifti",
                             "--set SimilarityMeasureFactory/mode=SSD --set SimilarityMeasureFactory/device=0",
                             "fixed.nii.gz", "moving.nii.gz", false},
                        Case{"NccOnTheGpuWithMetaImage", "--set SimilarityMeasureFactory/device=GL", "fixed.mha",
                             "moving.mha", true},
                        Case{"RigidThenAffineNccOnTheCpu", "--set affine=2 --set SimilarityMeasureFactory/device=0",
                             "fixed.nii", "moving.nii", false}),
      [](auto const& info) { return std::string(info.param.name); });

  namespace
  {
    /// A phantom pair written once per test, run through Reg.LinearImageRegistration on the CPU unless a case says
    /// otherwise: how the command reports progress, outcomes, refusals and failures. `Base` is `::testing::Test` or a
    /// `::testing::TestWithParam`.
    template <class Base = ::testing::Test>
    class LinearRegistrationPair : public Base
    {
    protected:
      void SetUp() override
      {
        ASSERT_TRUE(m_folder.isValid());
        // 24 voxels of 3 mm span 72 mm with 13824 voxels, under half of the 32768 above, which
        // keeps these many runs short.
        Eigen::Vector3i const size(24, 24, 24);
        Eigen::Vector3d const spacing(3.0, 3.0, 3.0);
        Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
        ASSERT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(phantom.sample<unsigned char>(
                                        size, spacing, Eigen::Matrix4d::Identity(), 200))),
                                    path("fixed.nii")),
                  "");
        ASSERT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(
                                        phantom.sample<unsigned char>(size, spacing, kTruth, 200))),
                                    path("moving.nii")),
                  "");
      }

      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      // Passes no `--output`, so the tests built on it judge a run by its exit code and its
      // printed text. The settings are placed before the two files.
      CommandRun run(std::string const& settings) const
      {
        return tarvonix("run Reg.LinearImageRegistration " + settings + " " + quoted(path("fixed.nii")) + " " +
                        quoted(path("moving.nii")));
      }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-feedback"};
    };

    // Gives the template a plain name: TEST_F builds the suite's name from the class name, which
    // cannot contain angle brackets.
    class LinearRegistrationFeedback : public LinearRegistrationPair<>
    {
    };

    // Sets no optimiser, so runs with it use the default one, which the tests below expect to be
    // BOBYQA.
    std::string const kCpu = "--set SimilarityMeasureFactory/mode=SSD --set SimilarityMeasureFactory/device=0";
    // The lower bound lies above the upper one, so no value fits between them. The leading space
    // lets the string be appended directly to other settings.
    std::string const kEmptyBounds = " --set Optimizer/lowerBounds=1 --set Optimizer/upperBounds=0";

    /// A registration that fails, and the parts its reason contains.
    struct FailureCase
    {
      char const* name;
      std::string settings;
      bool needsGl;
      // Each part has to occur in the one line that gives the reason; their order is not checked.
      std::vector<char const*> reason;
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // FailureCase.
    void PrintTo(FailureCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    /// Cases that need the GL context are skipped, and reported so, without one.
    class LinearRegistrationFailure : public LinearRegistrationPair<::testing::TestWithParam<FailureCase>>
    {
    protected:
      void SetUp() override
      {
        if (GetParam().needsGl && !GL::ContextManager::get().isAvailable())
          return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
        // Overriding SetUp replaces the base's, so without this call the folder would hold no
        // volume files. It comes last: a fatal failure inside it returns only from the base's
        // function, and statements after it would still run.
        LinearRegistrationPair::SetUp();
      }
    };
  } // namespace

  // Takes the number of evaluations and the final value from the optimiser's log line and demands
  // the same figures in the progress bar, so the two reports cannot drift apart.
  TEST_F(LinearRegistrationFeedback, VerboseRunsShowTheOptimisersOutcomeTheWallTimeAndABarEndingAtHundredPercent)
  {
    CommandRun const result = run(kCpu + " --verbose");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::string> const lines = shownLines(result.output);

    auto const outcome = std::find_if(lines.begin(), lines.end(),
                                      [](std::string const& l) { return l.starts_with("[info] Optimizer: BOBYQA"); });
    // Fatal, because the iterator is dereferenced next.
    ASSERT_NE(outcome, lines.end()) << result.output;
    std::smatch parts;
    // Group 2 is the number of evaluations, group 3 the first value and group 4 the last: "after
    // 57 evaluations in 0.4 s, value -0.02 -> -0.001" yields 57, -0.02 and -0.001. The matches
    // point into the string held by `lines`, which therefore has to stay unchanged while `parts`
    // is in use.
    ASSERT_TRUE(std::regex_search(*outcome, parts,
                                  std::regex(R"(: (converged|.* tolerance reached: .*) \(code [1-4]\) after (\d+) )"
                                             R"(evaluations in [0-9.e-]+ s, value (-?[0-9.e-]+) -> (-?[0-9.e-]+)$)")))
        << *outcome;
    int const evaluations = std::stoi(parts[2]);
    // Rules out a run that reports success after hardly searching.
    EXPECT_GT(evaluations, 20);
    EXPECT_GT(std::stod(parts[4]), std::stod(parts[3])) << "SSD grows towards the match";

    // Thirty marks are the full bar. The final value is taken over as text, not as a number, so
    // the bar has to print it with the same digits as the log line.
    std::string const bar = "Registering... [" + std::string(30, '#') + "] 100%  " + std::to_string(evaluations) +
                            " evaluations, value " + std::string(parts[4]);
    // Only the start of the line is compared, so text after the value is allowed.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](std::string const& l) { return l.starts_with(bar); }),
              lines.end())
        << "expected " << bar << "\n"
        << result.output;
    // The time differs from run to run, so only its form is checked.
    EXPECT_TRUE(
        std::regex_search(result.output, std::regex(R"(Reg.LinearImageRegistration ran for [0-9.]+ s \(wall time\))")))
        << result.output;
    for (std::string const& line : lines)
    {
      // A log line printed before the progress bar has ended its own line would show its "[info]"
      // further in than column 0.
      std::size_t const at = line.find("[info]");
      EXPECT_TRUE(at == std::string::npos || at == 0) << "a log line glued to other output: " << line;
    }
  }

  // Cuts the reason out of the output as the line right after "Optimization Failed", then checks
  // its parts, the closing message and that the reason is not repeated.
  TEST_P(LinearRegistrationFailure, FollowsOptimizationFailedWithItsReason)
  {
    FailureCase const& c = GetParam();
    CommandRun const result = run(c.settings);
    // Not fatal, so that a wrong exit code still lets the checks of the text report what was
    // printed.
    EXPECT_EQ(result.exitCode, 1) << result.output;
    // The marker spans the line break and the next line's prefix, so it matches only when another
    // error line follows immediately.
    std::string const marker = "[error] Optimization Failed\n[error] ";
    std::size_t const failed = result.output.find(marker);
    ASSERT_NE(failed, std::string::npos) << result.output;
    std::size_t const start = failed + marker.size();
    // The second argument is a length, hence the subtraction. Without a closing line break `find`
    // returns npos, and `substr` cuts the huge length down to the rest of the output.
    std::string const reason = result.output.substr(start, result.output.find('\n', start) - start);
    for (char const* part : c.reason)
      EXPECT_NE(reason.find(part), std::string::npos) << part << " in: " << reason;
    // Ties the algorithm's status to the exit code: -1 inside the program becomes 1 for the
    // caller.
    std::string const closing = "failed with status -1 (not finished: the algorithm ended without a result), so "
                                "tarvonix exits with 1 (algorithm failed); the errors above say why\n";
    EXPECT_NE(result.output.find(closing), std::string::npos) << result.output;
    // The search begins behind the first occurrence, which it would otherwise find again. An empty
    // reason is found at once and fails here too.
    EXPECT_EQ(result.output.find(reason, start + reason.size()), std::string::npos) << "said once:\n" << result.output;
  }

  // Both cases fail on the same empty bounds. With `affine=2` the rigid stage runs first and
  // refuses them, so its name has to precede the optimiser's in the reason.
  INSTANTIATE_TEST_SUITE_P(
      Reasons, LinearRegistrationFailure,
      ::testing::Values(
          FailureCase{
              "AnOptimiserThatRefusesItsBounds",
              kCpu + kEmptyBounds,
              false,
              {"Reason: BOBYQA", "failed: invalid arguments", "(code -2): Parameter 0 has the empty bounds 1 .. 0"}},
          FailureCase{"ARigidStageThatRefusesItsBounds",
                      kCpu + " --set affine=2" + kEmptyBounds,
                      false,
                      {"Reason: the rigid stage: BOBYQA", "(code -2): Parameter 0 has the empty bounds 1 .. 0"}}),
      [](auto const& info) { return std::string(info.param.name); });

  /// An L-BFGS linear registration of `fixed` and `moving` on the CPU by `measure`, written to `output`.
  CommandRun lbfgsRegistration(std::string const& measure, std::string const& fixed, std::string const& moving,
                               std::string const& output)
  {
    // The parameters carry the prefix `Linear/` here, unlike in the runs of
    // Reg.LinearImageRegistration, which address the same blocks without it.
    return tarvonix("run Reg.ImageRegistration --set Linear/Optimizer/type=L-BFGS --set "
                    "Linear/SimilarityMeasureFactory/device=CPU --set Linear/SimilarityMeasureFactory/mode=" +
                    measure + " " + quoted(fixed) + " " + quoted(moving) + " --output " + quoted(output));
  }

  TEST(LinearRegistrationStall, AnLbfgsRunThatStallsOnTheExamplePairFailsSayingSo)
  {
    // L-BFGS estimates the gradient of these measures by finite differences, which on the example pair (the values of
    // SSD and SAD change by a thousandth over the whole search) lead its line searches nowhere: the run, gone on from
    // its best point after each failed line search, ends a few tolerances from its start where a whole step still
    // improves the similarity, and must not pass for a registration.
    for (char const* measure : {"SAD", "SSD"})
    {
      SCOPED_TRACE(measure);
      // Created inside the loop, so the check for a missing output file cannot be misled by the
      // run of the other measure.
      Filesystem::TemporaryDirectory const folder{"tarvonix-lbfgs"};
      ASSERT_TRUE(folder.isValid());
      CommandRun const result = lbfgsRegistration(measure, Testing::g_examples + "/fixed.nii.gz",
                                                  Testing::g_examples + "/moving.nii.gz", folder.directory().string());
      EXPECT_EQ(result.exitCode, 1) << result.output;
      std::string const marker = "[error] Optimization Failed\n[error] Reason: ";
      std::size_t const failed = result.output.find(marker);
      ASSERT_NE(failed, std::string::npos) << result.output;
      // The length is the line break's position minus the start of the text. The marker has 44
      // characters, so a marker at 100 and a line break at 200 give 200 - 100 - 44 = 56.
      std::string const reason = result.output.substr(failed + marker.size(), result.output.find('\n', failed + marker.size()) - failed - marker.size());
      EXPECT_TRUE(reason.starts_with("Limited-memory BFGS (L-BFGS)")) << reason;
      EXPECT_NE(reason.find("where the similarity still improves a step away"), std::string::npos) << reason;
      // The output folder is the temporary folder itself, so a moved image would lie directly in
      // it under its input's name.
      EXPECT_FALSE(std::filesystem::exists(folder.directory().string() + "/moving.nii.gz")) << "a failed run writes no pose";
    }
  }

  TEST(LinearRegistrationStall, ARunThatStartsAtItsOptimumStaysThereAndSaysSoWhateverTheOptimiser)
  {
    // An image against a copy of itself: the line search finds nothing better than the start (L-BFGS once failed
    // "without naming a reason" there), the population of XNES draws in around it, and every point a whole step away
    // is worse, so the start is the result and the summary says the image stayed.
    Filesystem::TemporaryDirectory const folder{"tarvonix-stay"};
    ASSERT_TRUE(folder.isValid());
    std::string const fixed = Testing::g_examples + "/fixed.nii.gz";
    std::string const copy = folder.directory().string() + "/copy.nii.gz";
    // This overload throws when copying fails, which GoogleTest reports as a failure of the test.
    std::filesystem::copy_file(fixed, copy);
    for (char const* type : {"L-BFGS", "XNES"})
    {
      SCOPED_TRACE(type);
      // The first literal is made a std::string because two C strings cannot be joined with `+`.
      // Each optimiser writes to a subfolder named after it.
      CommandRun const result =
          tarvonix(std::string("run Reg.ImageRegistration --set Linear/Optimizer/type=") + type +
                   " --set Linear/SimilarityMeasureFactory/device=CPU " + quoted(fixed) + " " + quoted(copy) +
                   " --output " + quoted(folder.directory().string() + "/" + type));
      EXPECT_EQ(result.exitCode, 0) << result.output;
      // The line break belongs to the search: without it a value such as 1.2 would match as well.
      EXPECT_NE(result.output.find("final similarity: 1\n"), std::string::npos) << result.output;
      EXPECT_NE(result.output.find("The moving image stayed at its start: the optimiser found no better pose"),
                std::string::npos)
          << result.output;
      // Staying at the start is a valid result here, so it must not be reported as a warning.
      EXPECT_EQ(result.output.find("[warning]"), std::string::npos) << result.output;
    }
  }

  TEST(LinearRegistrationGradient, LbfgsOnFiniteDifferencesFindsTheExamplePairWithNccAndMi)
  {
    // Central differences taken at a ten-thousandth of a step were mostly the measures' rounding (MI ended 6° off);
    // at a hundredth they lead L-BFGS to the pose.
    for (char const* measure : {"NCC", "MI"})
    {
      SCOPED_TRACE(measure);
      Filesystem::TemporaryDirectory const folder{"tarvonix-lbfgs"};
      ASSERT_TRUE(folder.isValid());
      CommandRun const result = lbfgsRegistration(measure, Testing::g_examples + "/fixed.nii.gz",
                                                  Testing::g_examples + "/moving.nii.gz", folder.directory().string());
      ASSERT_EQ(result.exitCode, 0) << result.output;
      double mm = 0.0, degrees = 0.0;
      // Compares the pose printed by the run with the known one of the example pair and fills `mm`
      // and `degrees`.
      Pose::distance(Testing::printedMatrix(result.output, "moving.nii.gz"), Testing::examplePairTruth(), mm, degrees);
      EXPECT_LT(mm, 0.1) << result.output;
      EXPECT_LT(degrees, 0.5) << result.output;
    }
  }

  TEST(LinearRegistrationGradient, LbfgsOnFiniteDifferencesReachesABrainSlicePoseWithMiAndNcc)
  {
    // MI on a brain slice pair 8 mm and 8° off: its central differences are so flat there that L-BFGS, whose first
    // trial step was the raw gradient (hundredths of a millimetre), stopped unmoved. With a first trial of a step size
    // it goes on to the pose, as it does with NCC. (A gradient run that still stops where a whole step improves the
    // similarity fails saying so: `LinearRegistrationStall`.)
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    // The reader and the pair builder both report problems as text in `error`, so each is checked
    // before its images are used.
    ASSERT_TRUE(volumes.error.empty()) << volumes.error;
    Testing::BrainPair const pair = Testing::brainSlicePair(volumes, {});
    ASSERT_TRUE(pair) << pair.error;
    Filesystem::TemporaryDirectory const folder{"tarvonix-lbfgs-brain"};
    ASSERT_TRUE(folder.isValid());
    std::string const fixed = folder.directory().string() + "/fixed.nii";
    std::string const moving = folder.directory().string() + "/moving.nii";
    // The pair is written once, before the loop, so both measures start from identical files.
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.fixed), fixed), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.moving), moving), "");
    for (char const* measure : {"MI", "NCC"})
    {
      SCOPED_TRACE(measure);
      // The folder is shared by both runs, so each gets its own output folder, `out-MI` and
      // `out-NCC`.
      CommandRun const result =
          lbfgsRegistration(measure, fixed, moving, folder.directory().string() + "/out-" + measure);
      ASSERT_EQ(result.exitCode, 0) << result.output;
      // One distance in millimetres, averaged over the mask, covers rotation and translation
      // together, so no separate limit for the angle is needed.
      EXPECT_LT(pair.meanMaskDistanceMm(Testing::printedMatrix(result.output, "moving.nii"), pair.truth), 0.5)
          << result.output;
    }
  }

  // Exit code 2 stands for a refused command line or parameter file, in contrast to the 1 of a
  // registration that ran and failed.
  TEST_F(LinearRegistrationFeedback, ValuesOutsideAParametersSetAreRefusedWithTheValidOnes)
  {
    // The same wrong device as in the `--set` case, but given in a file, to show that both ways
    // into the parameters are checked.
    std::string const file = path("device7.xml");
    {
      std::FILE* xml = std::fopen(file.c_str(), "w");
      ASSERT_NE(xml, nullptr);
      std::fputs(R"(<properties><block name="SimilarityMeasureFactory"><param name="device" type="int" value="7" />)"
                 R"(</block></properties>)",
                 xml);
      // The text may still sit in the stream's buffer; closing it puts it on disk before the
      // command opens the file.
      std::fclose(xml);
    }
    // Local to this test, where it hides the Case of the volume file tests.
    struct Case
    {
      char const* name;
      std::string settings;
      // A part of the expected message. Most cases give only the piece that matters, and the last
      // one stops at "(in ", leaving what follows unchecked.
      char const* message;
    };
    Case const cases[] = {
        {"unknown measure", "--set SimilarityMeasureFactory/mode=XYZ",
         "'XYZ' is not a valid value for SimilarityMeasureFactory/mode of Reg.LinearImageRegistration; valid values: "
         "SAD, "
         "SSD, NCC, LNCC, LC2, MI"},
        {"unknown device", "--set SimilarityMeasureFactory/device=7", "valid values: 0 (CPU), 1 (GL)"},
        {"unknown optimiser", "--set Optimizer/type=99", "'99' is not a valid value for Optimizer/type"},
        {"unknown linear model", "--set affine=5", "valid values: 0 (rigid), 1 (affine), 2 (rigid then affine)"},
        {"unknown device in a parameter file", "--config " + quoted(file),
         "'7' is not a valid value for SimilarityMeasureFactory/device; valid values: 0 (CPU), 1 (GL); GPU stands for GL (in "},
    };
    for (Case const& c : cases)
    {
      CommandRun const result = run(c.settings);
      EXPECT_EQ(result.exitCode, 2) << c.name << ": " << result.output;
      EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << ": " << result.output;
      // "Registering" opens the progress bar of a run, so its absence shows that the value was
      // refused before any optimisation.
      EXPECT_EQ(result.output.find("Registering"), std::string::npos) << c.name << ": nothing ran";
    }
  }

  // Prints the parameter tree, stores the output as a parameter file and prints again from that
  // file; equal texts show that the printed form loses nothing.
  TEST_F(LinearRegistrationFeedback, PrintConfigNamesTheCodesAndReadsBackToTheSameTree)
  {
    // Both values are given in lower case and have to come out in their stored form: `gl` as the
    // code 1, `ssd` as SSD.
    CommandRun const printed = run("--set SimilarityMeasureFactory/device=gl --set SimilarityMeasureFactory/mode=ssd "
                                   "--print-config");
    ASSERT_EQ(printed.exitCode, 0) << printed.output;
    // The optimiser type and the linear model are not set by this run, so their two lines show the
    // defaults, 34 for BOBYQA and 0 for rigid.
    for (
        char const* expected :
        {R"(<param name="type" type="int" value="34" attributes="min: 0, max: 45, meaning: 'BOBYQA bound-constrained)",
         R"(<param name="device" type="int" value="1" attributes="values: 'CPU, GL', aliases: GPU=GL, devicesOfMode: 'CPU, GL'" />)",
         R"(<param name="mode" type="choice" value="SSD")",
         R"(<param name="affine" type="int" value="0" default="0" attributes="values: 'rigid, affine, rigid then affine'" />)"})
      EXPECT_NE(printed.output.find(expected), std::string::npos) << expected << "\n" << printed.output;

    std::string const file = path("printed.xml");
    std::FILE* xml = std::fopen(file.c_str(), "w");
    ASSERT_NE(xml, nullptr);
    // The output is stored exactly as printed, so it has to be readable as a parameter file
    // without any trimming.
    std::fputs(printed.output.c_str(), xml);
    std::fclose(xml);
    // No `--set` this time: device and mode can only come from the file, so a value it failed to
    // carry would show up as a difference.
    CommandRun const again = run("--config " + quoted(file) + " --print-config");
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(again.output, printed.output) << "the meanings beside the codes change no key and no value";
  }
} // namespace LinearRegistrationCommandTestFile
