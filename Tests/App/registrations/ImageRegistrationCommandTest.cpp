// SPDX-License-Identifier: Apache-2.0
// Registers image files through the plugin's front ends, as a user runs them: two volumes through
// Reg.ImageRegistration and every frame of a sequence through Reg.ImageSequenceRegistration.
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "../TarvonixRun.h"
#include "App/run/MeasureDevicePolicy.h"

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace ImageRegistrationCommandTestFile
{
  namespace
  {
    // 40 voxels of 2 mm along each axis, so the phantom and every frame sampled from it span 80 mm
    // a side.
    Eigen::Vector3i const kSize(40, 40, 40);
    Eigen::Vector3d const kSpacing(2.0, 2.0, 2.0);

    // Each test gets its own fixture object, hence its own phantom and its own temporary folder;
    // files of the same name in two tests never meet.
    class FrontEndCommand : public ::testing::Test
    {
    protected:
      // A fatal failure here makes GoogleTest skip the test body, so no test writes into a folder
      // that could not be made.
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

      // An empty name gives the folder itself with a trailing slash, which the example sequence
      // test passes to the generator.
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      /// The phantom as seen under `pose`; the image itself keeps the identity.
      std::shared_ptr<SharedImage> frame(Eigen::Matrix4d const& pose) const
      {
        // The sampled image is handed straight to a shared pointer, so the set built from it keeps
        // it alive without a copy here.
        return std::shared_ptr<SharedImage>(m_phantom.sample<float>(kSize, kSpacing, pose, 100.0));
      }

    private:
      // The extent is the voxel count times the spacing, component by component: 40 * 2.0 = 80 on
      // each axis. Changing either constant moves phantom and sampling grid together.
      Testing::RegistrationPhantom const m_phantom{kSize.cast<double>().cwiseProduct(kSpacing)};
      Filesystem::TemporaryDirectory m_folder{"tarvonix-front-end"};
    };
  } // namespace

  // The moving file holds the phantom as seen under a known pose but carries the identity as its
  // own matrix, so the registration can learn the pose from the voxels alone. The matrix of the
  // moved file is then compared with that pose.
  TEST_F(FrontEndCommand, ImageRegistrationRegistersTwoVolumesWithItsDefaultPreprocessing)
  {
    // Without a context the test ends here, before any file is written, and reports the reason the
    // context manager gives.
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    // The translation alone is sqrt(4 + 9 + 2.25), about 3.9 mm long, and the largest single
    // rotation is 4 degrees. A moving image left at its starting pose therefore cannot meet the
    // half-unit bounds below.
    Eigen::Matrix4d const truth = Pose::eulerToMat(Eigen::Vector3d(2.0, -3.0, 1.5), Eigen::Vector3d(3.0, -2.0, 4.0));
    // The writer returns its error text, so an empty string means success and a failure shows its
    // reason in the test log.
    ASSERT_EQ(ImageFiles::write(SharedImageSet(frame(Eigen::Matrix4d::Identity())), path("fixed.nii.gz")), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(frame(truth)), path("moving.nii.gz")), "");

    // Fixed comes first and moving second; the order decides which of the two gets a new pose.
    CommandRun const run = tarvonix("run Reg.ImageRegistration " + quoted(path("fixed.nii.gz")) + " " +
                                    quoted(path("moving.nii.gz")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Reg.ImageRegistration finished with status 0"), std::string::npos) << run.output;

    // The result keeps the file name of the moving input inside the output folder. The reader
    // leaves its data null on failure, so that is asserted before the matrix is used.
    ImageFiles::ReadResult moved = ImageFiles::read(path("out/moving.nii.gz"));
    ASSERT_TRUE(moved.data) << moved.error;
    double millimetres = 0.0, degrees = 0.0;
    Pose::distance(moved.data->matrix(), truth, millimetres, degrees);
    EXPECT_LT(degrees, 0.5) << moved.data->matrix();
    EXPECT_LT(millimetres, 0.5) << moved.data->matrix();
  }

  TEST_F(FrontEndCommand, TheExamplePairsRunPrintsTheMotionItsMovingImageWasSampledUnderHoweverItsFileIsStored)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    // The truth is the motion the moving image was sampled under (Examples/README.md): translation (4.5, -3, 2.5) mm,
    // then rotations of 4, -3 and 6 degrees about x, y and z. Both images are given the pose of a scanner's header
    // (an origin far from the image centre, as in a brain MRI, and a tilt), which the printed pose carries and the
    // change not. The moving image is stored as given, with its second voxel axis reversed and with its axes in
    // another order, each with the pose that keeps every voxel in its world place.
    Eigen::Matrix4d const truth = Testing::examplePairTruth();
    // An all-zero matrix is no pose, since a pose has a 1 in its last corner. Stopping here keeps
    // it from being used as the truth.
    ASSERT_FALSE(truth.isZero());
    Eigen::Matrix4d const header = Pose::eulerToMat(Eigen::Vector3d(-114.9, -97.4, -80.9), Eigen::Vector3d(0, 8, 0));
    ImageFiles::ReadResult fixed = ImageFiles::read(Testing::g_examples + "/fixed.nii.gz");
    ImageFiles::ReadResult moving = ImageFiles::read(Testing::g_examples + "/moving.nii.gz");
    ASSERT_TRUE(fixed.data && moving.data) << fixed.error << moving.error;
    // Only the fixed image gets the header as it is. The moving one gets it inside the loop,
    // combined with the axis change of its storage.
    fixed.data->setMatrix(header);
    ASSERT_EQ(ImageFiles::write(*fixed.data, path("fixed.nii.gz")), "");

    // In world axes the motion is the truth seen through the header's tilt, about the image's centre.
    Eigen::Vector3d const centre = header.inverse().block<3, 1>(0, 3);
    // Read from right to left: a point relative to the centre goes to world, into image axes,
    // through the truth, back to world and back to the centre. The centre is the world point the
    // header maps to the image origin, so the header's large offset cancels. With R as the
    // header's rotation, what remains is R^T * truth * R, whose translation keeps its length of
    // sqrt(4.5^2 + 3^2 + 2.5^2), about 5.96 mm.
    Eigen::Affine3d const inWorld = Eigen::Translation3d(-centre) * Eigen::Affine3d(header.inverse() * truth * header) *
                                    Eigen::Translation3d(centre);
    // Six components are read from this below, in the order of the printed change.
    std::vector<double> const motion = Pose::matToEuler(inWorld.matrix());

    struct Storage
    {
      char const* name;
      std::array<int, 3> from;      ///< the given axis each stored axis runs along
      std::array<bool, 3> reversed; ///< whether it runs the other way
    };
    // The first entry must stay the unchanged storage, because later changes are compared with the
    // first one. Reversing one axis makes the axis matrix a reflection (determinant -1), while the
    // cyclic order {2, 0, 1} is still a rotation (determinant +1), so the two cases differ in
    // handedness.
    Storage const storages[] = {
        {"as given", {0, 1, 2}, {false, false, false}},
        {"the second axis reversed", {0, 1, 2}, {false, true, false}},
        {"the axes in another order", {2, 0, 1}, {false, false, false}},
    };
    // This refers into the set that was read, which therefore has to live until the loop is done.
    MemImage const& given = *moving.data->get(0)->mem();
    Eigen::Vector3i const size = given.descriptor().size();
    std::vector<Eigen::Matrix<double, 6, 1>> changes;
    for (Storage const& storage : storages)
    {
      // Names the storage in every failure message of this round, including those of the
      // assertions that do not print it themselves.
      SCOPED_TRACE(storage.name);
      Eigen::Vector3i storedSize;
      Eigen::Vector3d storedSpacing;
      // Row a picks the given axis that stored axis a runs along, with a minus sign if it is
      // reversed. A sign is enough, without an offset, because image coordinates are centred: on
      // an axis of 40 voxels, indices 0 and 39 lie at -19.5 and +19.5 voxels.
      Eigen::Matrix4d axes = Eigen::Matrix4d::Zero();
      axes(3, 3) = 1.0;
      for (int a = 0; a < 3; ++a)
      {
        // Size and spacing follow the same axis choice as the matrix. For {2, 0, 1} the stored
        // size is the given z, x and y sizes in that order; if one of the three disagreed, voxels
        // would leave their world place.
        storedSize[a] = size[storage.from[a]];
        storedSpacing[a] = given.spacing()[storage.from[a]];
        axes(a, storage.from[a]) = storage.reversed[a] ? -1.0 : 1.0;
      }
      auto stored = std::make_unique<TypedImage<float>>(storedSize.x(), storedSize.y(), storedSize.z());
      stored->setSpacing(storedSpacing, true);
      for (int z = 0; z < storedSize.z(); ++z)
        for (int y = 0; y < storedSize.y(); ++y)
          for (int x = 0; x < storedSize.x(); ++x)
          {
            // The loop walks the stored voxels and looks up where each comes from, so every stored
            // voxel is filled exactly once. For {2, 0, 1}, stored (x, y, z) reads given (y, z, x);
            // on a reversed axis of 40 voxels, index 0 reads 39.
            Eigen::Vector3i const at(x, y, z);
            Eigen::Vector3i source;
            for (int a = 0; a < 3; ++a)
              source[storage.from[a]] = storage.reversed[a] ? storedSize[a] - 1 - at[a] : at[a];
            stored->setValue(static_cast<float>(given.valueDouble(source.x(), source.y(), source.z())), x, y, z);
          }
      // The set takes over the image, so the stored pointer is empty from here on.
      SharedImageSet file(std::move(stored));
      // World points go through the header into the given image's axes and then into the stored
      // axes. This order matters, as the axis matrix acts on image coordinates and not on world
      // ones.
      file.setMatrix(axes * header);
      // Each round overwrites the moving file, while the fixed file written before the loop serves
      // all three.
      ASSERT_EQ(ImageFiles::write(file, path("moving.nii.gz")), "");

      // No output folder is given, as this test reads its result from the printed text.
      CommandRun const run =
          tarvonix("run Reg.ImageRegistration " + quoted(path("fixed.nii.gz")) + " " + quoted(path("moving.nii.gz")));
      ASSERT_EQ(run.exitCode, 0) << run.output;

      // The world-to-image matrix and its pose are printed as before; the registration's error is measured on them.
      Eigen::Matrix4d const found = Testing::printedMatrix(run.output);
      EXPECT_NE(run.output.find("moving.nii.gz pose: translation (mm) "), std::string::npos) << run.output;
      double millimetres = 0.0;
      double degrees = 0.0;
      // The start pose is axes * header, and a correct result has the truth between the two. The
      // truth belongs to the given axes, so it has to act before the change to the stored ones.
      Pose::distance(found, axes * truth * header, millimetres, degrees);
      EXPECT_LT(millimetres, 0.5) << run.output;
      EXPECT_LT(degrees, 0.5) << run.output;

      // The change is the motion in world axes, within that error, and the same for every storage.
      changes.push_back(Testing::printedChange(run.output));
      // Two bounds apply to each component: 0.5 against the true motion, and 0.05 against the
      // first storage. The second is ten times tighter because the registration's own error should
      // hardly depend on how the voxels are stored. In the first round front and back are the same
      // element, so that check starts to count in the second.
      for (int i = 0; i < 6; ++i)
      {
        EXPECT_NEAR(changes.back()[i], motion[static_cast<std::size_t>(i)], 0.5) << "component " << i << "\n"
                                                                                 << run.output;
        EXPECT_NEAR(changes.back()[i], changes.front()[i], 0.05) << "component " << i << "\n" << run.output;
      }
    }
  }

  TEST_F(FrontEndCommand, ImageSequenceRegistrationRegistersEveryFrameToTheFirst)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    // The first pose is the identity because frame 0 is the reference. The others can then be
    // compared with their truths directly, without taking out a pose of the reference.
    std::vector<Eigen::Matrix4d> const truths = {
        Eigen::Matrix4d::Identity(),
        Pose::eulerToMat(Eigen::Vector3d(1.5, -2.0, 1.0), Eigen::Vector3d(2.0, 0.0, -3.0)),
        Pose::eulerToMat(Eigen::Vector3d(-2.5, 1.0, 2.0), Eigen::Vector3d(-2.0, 3.0, 1.0)),
    };
    // The frames are added in the order of the truths, and index i ties the two together in the
    // checks below.
    SharedImageSet sequence;
    for (Eigen::Matrix4d const& truth : truths)
      sequence.add(frame(truth));
    ASSERT_EQ(ImageFiles::write(sequence, path("sequence.tvf")), "");

    // The mode is set explicitly, so the test does not depend on the default one.
    CommandRun const run = tarvonix("run Reg.ImageSequenceRegistration --set referenceMode=FixedFrame " +
                                    quoted(path("sequence.tvf")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    ImageFiles::ReadResult moved = ImageFiles::read(path("out/sequence.tvf"));
    ASSERT_TRUE(moved.data) << moved.error;
    SharedImageSet const* frames = moved.data.get();
    ASSERT_NE(frames, nullptr);
    // Asserted rather than expected, since the loop indexes the frames up to 2.
    ASSERT_EQ(frames->size(), 3);
    for (int i = 0; i < 3; ++i)
    {
      double millimetres = 0.0, degrees = 0.0;
      // Frame 0 is checked as well: the reference has to stay within the bounds of the identity.
      Pose::distance(frames->matrix(i), truths[i], millimetres, degrees);
      EXPECT_LT(degrees, 0.5) << "frame " << i << "\n" << frames->matrix(i);
      EXPECT_LT(millimetres, 0.5) << "frame " << i << "\n" << frames->matrix(i);
    }
  }

  // The README's sequence job as printed, in its default FixedFrame mode: the frames move 2 mm apart along x, so
  // the last lies 10 mm from the reference, beyond the measure's reach of a start from its own pose; each frame
  // starts from the correction found for the frame before it.
  TEST_F(FrontEndCommand, TheExampleSequenceRegistersEveryFrameInTheDefaultMode)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    // The generator receives the test's folder as its argument, and the file it leaves there is
    // the input of the next command.
    CommandRun const make = Testing::runExecutable(TARVONIX_MAKE_EXAMPLE_SEQUENCE, quoted(path("")));
    ASSERT_EQ(make.exitCode, 0) << make.output;
    // No mode is set here, which is what makes this a test of the default.
    CommandRun const run = tarvonix("run Reg.ImageSequenceRegistration " + quoted(path("translating.tvf")) +
                                    " --output " + quoted(path("seq")));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    ImageFiles::ReadResult moved = ImageFiles::read(path("seq/translating.tvf"));
    ASSERT_TRUE(moved.data) << moved.error;
    ASSERT_EQ(moved.data->size(), 6);
    for (int k = 0; k < 6; ++k)
    {
      double millimetres = 0.0, degrees = 0.0;
      // Frame k is expected 2k mm along x, from 0 for the first to 10 mm for the last. Only the
      // shift is held to a bound.
      Pose::distance(moved.data->matrix(k), Pose::translation(Eigen::Vector3d(2.0 * k, 0.0, 0.0)), millimetres,
                     degrees);
      EXPECT_LT(millimetres, 0.5) << "frame " << k << "\n" << run.output;
    }
  }

  TEST_F(FrontEndCommand, ARunEndedByItsOptimisersLimitWritesItsResultAndSaysSoOnItsLastLine)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    // The limits end each search early, so this pose is not compared with any result; it only
    // gives the optimiser something to move towards.
    Eigen::Matrix4d const truth = Pose::eulerToMat(Eigen::Vector3d(2.0, -3.0, 1.5), Eigen::Vector3d(3.0, -2.0, 4.0));
    ASSERT_EQ(ImageFiles::write(SharedImageSet(frame(Eigen::Matrix4d::Identity())), path("fixed.nii.gz")), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(frame(truth)), path("moving.nii.gz")), "");
    struct Case
    {
      // Also part of the case's output folder name, so it has to be unique among the cases.
      char const* name;
      char const* settings;
      // The exact text after the status on the last line. For the estimated gradient the numbers
      // follow from the 6 parameters of a pose: one evaluation is spent, and central differences
      // take 2 * 6 = 12 more. That makes 13, over the limit of 5, so the run stops after 1.
      char const* limit;
      bool moves;                  ///< whether the best candidate evaluated is a move (else nothing is written)
      char const* deformationFile; ///< written besides the moved input, or null
    };
    // Far below what the searches need: BOBYQA spends 2n + 1 evaluations on its first model, L-BFGS 1 + 2n on each
    // gradient it estimates, and each level of a free-form run has the limit to itself.
    Case const cases[] = {
        {"evaluation limit", "--set Linear/Optimizer/maxEvaluations=5", "stopped at the limit of 5 evaluations", true,
         nullptr},
        {"iteration limit", "--set Linear/Optimizer/maxIterations=4", "stopped at the limit of 4 iterations", true,
         nullptr},
        {"an estimated gradient beyond the evaluation limit",
         "--set Linear/Optimizer/type=L-BFGS --set Linear/SimilarityMeasureFactory/device=CPU "
         "--set Linear/Optimizer/maxEvaluations=5",
         "stopped after 1 of its limit of 5 evaluations: estimating the gradient by central differences takes 12 more",
         false, nullptr},
        {"free-form evaluation limit",
         "--set Mode=FFD --set 'FFD/Deformation/subdivisions=1 1 1' --set FFD/Optimizer/maxEvaluations=12",
         "stopped at the limit of 12 evaluations", true, "moving.tvf"},
        {"free-form evaluation limit per level",
         "--set Mode=FFD --set 'FFD/Deformation/subdivisions=1 1 1' --set FFD/levels=2 "
         "--set FFD/Optimizer/maxEvaluations=12",
         "levels 1 and 2 of 2 stopped at the limit of 12 evaluations (a limit per level)", true, "moving.tvf"},
    };
    for (Case const& c : cases)
    {
      // A folder for each case keeps a file written by an earlier one from satisfying, or
      // spoiling, the existence checks. The names contain spaces, hence the quoting below.
      std::string const out = path(std::string("out-") + c.name);
      CommandRun const run =
          tarvonix("run Reg.ImageRegistration " + std::string(c.settings) + " " + quoted(path("fixed.nii.gz")) + " " +
                   quoted(path("moving.nii.gz")) + " --output " + quoted(out));
      // Reaching a limit still counts as a finished run, so the exit code stays 0.
      ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.output;
      std::vector<std::string> const lines = Testing::shownLines(run.output);
      // Taking the last line of an empty list would be undefined, so this has to stop the test.
      ASSERT_FALSE(lines.empty());
      // The whole line is compared, so neither extra words nor a later line would pass.
      EXPECT_EQ(lines.back(), std::string("Reg.ImageRegistration finished with status 0: ") + c.limit)
          << c.name << ": " << run.output;
      // Only a moved input is written.
      if (!c.moves)
      {
        EXPECT_FALSE(std::filesystem::exists(out + "/moving.nii.gz")) << c.name << ": " << run.output;
        continue;
      }
      // Being readable is all that is asked of the moved image, as a search cut short promises no
      // accuracy.
      ImageFiles::ReadResult moved = ImageFiles::read(out + "/moving.nii.gz");
      ASSERT_TRUE(moved.data) << c.name << ": " << moved.error << "\n" << run.output;
      if (c.deformationFile)
      {
        EXPECT_TRUE(std::filesystem::exists(out + "/" + c.deformationFile)) << c.name << ": " << run.output;
      }
    }
  }

  TEST_F(FrontEndCommand, OnASoftwareRendererTheMeasureRunsOnTheCpuUnlessTheUserSetsItsDevice)
  {
    GL::ContextManager const& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());
    std::string const renderer = contexts.renderer();
    // On any other renderer the lines expected below would not apply, so the test is skipped and
    // not failed.
    if (!App::MeasureDevicePolicy::isSoftwareRenderer(renderer))
      GTEST_SKIP() << "the OpenGL renderer " << renderer << " is no software renderer";
    // Both files hold the same phantom at the same pose, since only the choice of device is
    // examined.
    ASSERT_EQ(ImageFiles::write(SharedImageSet(frame(Eigen::Matrix4d::Identity())), path("fixed.nii")), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(frame(Eigen::Matrix4d::Identity())), path("moving.nii")), "");
    /// The verbose line of a measure that the software renderer moved to the CPU.
    auto const onTheCpu = [&renderer](std::string const& mode, std::string const& block)
    {
      return "[info] tarvonix: similarity measure " + mode + " (" + block + ") on the CPU: the OpenGL renderer is " +
             renderer + ", a software renderer; set " + block + "/device=GL to override";
    };
    struct Case
    {
      char const* name;
      char const* settings;
      // A string of its own rather than a literal, because the expected line contains the
      // renderer's name, known only at run time.
      std::string line;
      // The value expected in the printed configuration: 0 in the cases reported on the CPU, 1 in
      // the one on the GPU.
      int device;
    };
    Case const cases[] = {
        {"the default model", "", onTheCpu("NCC", "Linear/SimilarityMeasureFactory"), 0},
        {"a deformable model", "--set Mode=FFD", onTheCpu("NCC", "FFD/SimilarityMeasureFactory"), 0},
        {"the GPU set by the user", "--set Linear/SimilarityMeasureFactory/device=GL",
         "[info] tarvonix: similarity measure NCC (Linear/SimilarityMeasureFactory) on the GPU: set by the user", 1},
        {"another measure set by the user", "--set Linear/SimilarityMeasureFactory/mode=SSD",
         onTheCpu("SSD", "Linear/SimilarityMeasureFactory"), 0},
    };
    for (Case const& c : cases)
    {
      // The verbose flag brings the line that explains the choice, and the printed configuration
      // shows the value the run really used; the two are checked against each other.
      CommandRun const run = tarvonix("run Reg.ImageRegistration --verbose --print-config " + std::string(c.settings) +
                                      " " + quoted(path("fixed.nii")) + " " + quoted(path("moving.nii")));
      ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.output;
      std::vector<std::string> const lines = Testing::shownLines(run.output);
      // Looks for a complete line, so the block name and the override hint must match as well.
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name << ": " << run.output;
      // The pattern ends right after the value, so attributes that may follow it in the element do
      // not matter.
      std::string const device = fmt::format(R"(<param name="device" type="int" value="{}")", c.device);
      EXPECT_NE(run.output.find(device), std::string::npos) << c.name << ": the run's tree\n" << run.output;
    }

    // Without --verbose the choice is silent.
    CommandRun const quiet = tarvonix("run Reg.ImageRegistration --print-config " + quoted(path("fixed.nii")) + " " +
                                      quoted(path("moving.nii")));
    // The default measure is NCC, as the first case shows, so this text would appear in the line
    // if it were printed.
    EXPECT_EQ(quiet.output.find("similarity measure NCC"), std::string::npos) << quiet.output;
  }

  TEST_F(FrontEndCommand, SettingsAndInputsTheFrontEndsRefuseAreNamedWithWhatTheyTake)
  {
    ASSERT_EQ(ImageFiles::write(SharedImageSet(frame(Eigen::Matrix4d::Identity())), path("fixed.nii")), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(frame(Eigen::Matrix4d::Identity())), path("moving.nii")), "");
    // One voxel in every direction, so it is no volume to the front end, which names it by its
    // size in the refusal.
    ASSERT_EQ(ImageFiles::write(SharedImageSet(std::make_unique<TypedImage<float>>(1, 1, 1)), path("voxel.nii")), "");
    std::string const pair = quoted(path("fixed.nii")) + " " + quoted(path("moving.nii"));
    struct Case
    {
      char const* name;
      std::string arguments;
      // In this table 2 goes with a refused setting and with one or six volumes for the pair, 3
      // with the voxel beside a volume and with a pair given to the sequence registration, and 0
      // with the case that runs.
      int exitCode;
      // Searched as a part of the output, so text around it is free to change. In the last case
      // the value 17 is 1 + 16, which is why its meaning lists restrict memory and caching.
      char const* message;
    };
    Case const cases[] = {
        {"a single voxel beside a volume",
         "Reg.ImageRegistration " + quoted(path("voxel.nii")) + " " + quoted(path("moving.nii")), 3,
         "cannot run on the given inputs (voxel.nii (an image of 1 x 1 x 1 voxels), moving.nii (a volume))"},
        {"an unknown model", "Reg.ImageRegistration --set Mode=Nonsense " + pair, 2,
         "'Nonsense' is not a valid value for Mode of Reg.ImageRegistration; valid values: Linear"},
        {"the model's own block", "Reg.ImageRegistration --set Linear/SimilarityMeasureFactory/mode=XYZ " + pair, 2,
         "valid values: SAD, SSD, NCC"},
        {"a pair for a sequence registration", "Reg.ImageSequenceRegistration " + pair, 3,
         "Reg.ImageSequenceRegistration (Registration;Image Sequence Registration) cannot run on the given inputs "
         "(fixed.nii (a volume), moving.nii (a volume)); it takes one image sequence"},
        {"one volume for a pair", "Reg.ImageRegistration " + quoted(path("fixed.nii")), 2,
         "cannot run on the given inputs (fixed.nii (a volume)); it takes two single images of one kind"},
        {"six volumes for a pair with a weight image each", "Reg.ImageRegistration " + pair + " " + pair + " " + pair,
         2,
         "it takes two single images of one kind (volumes, or 2-D images when none is a volume): fixed, then "
         "moving, optionally followed by a weight image for each"},
        {"the options in words", "Reg.ImageRegistration --print-config " + pair, 0,
         R"(<param name="preprocessingOptions" type="int" value="17" attributes="meaning: 'restrict memory (1), caching (16)', flags: 'restrict memory=1, adjust spacing=2, no LC2 filter=4, caching=16, normalization=32'" />)"},
    };
    for (Case const& c : cases)
    {
      // The checks in this loop do not stop the test, so one run reports every case that differs.
      CommandRun const run = tarvonix("run " + c.arguments);
      EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.output;
      EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
    }

    // Two equal frames make a valid sequence, which leaves the mode as the only thing to refuse.
    SharedImageSet sequence;
    sequence.add(frame(Eigen::Matrix4d::Identity()));
    sequence.add(frame(Eigen::Matrix4d::Identity()));
    ASSERT_EQ(ImageFiles::write(sequence, path("sequence.tvf")), "");
    CommandRun const run =
        tarvonix("run Reg.ImageSequenceRegistration --set referenceMode=Sideways " + quoted(path("sequence.tvf")));
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("valid values: PreviousFrame, FixedFrame"), std::string::npos) << run.output;
  }
} // namespace ImageRegistrationCommandTestFile
