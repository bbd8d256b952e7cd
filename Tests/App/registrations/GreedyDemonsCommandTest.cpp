// SPDX-License-Identifier: Apache-2.0
// Greedy demons through the image-registration front end, as a user runs them: "Mode=Greedy Demons" on the command
// line, the fixed image first. Two pairs, each moving image sampled through a known smooth warp T (7.1 mm, 1.4 voxels,
// on average):
// - the textured phantom against its warped copy (NIfTI files, no modality): the local similarity is LNCC, and the
//   written displacement field must bring the moving image back, |T(p + d(p)) − p| over the body below one voxel and
//   below half of what it was;
// - a CT-like volume against a warped ultrasound-like rendering of the same phantom, as host data files that carry
//   their modalities: the front end switches the local similarity to LC2 and gives the CT its gradient channel.
// The run's own line "Similarity measure before demons X, after Y" (shown with --verbose) must report a rise.
// Under a CPU mask, the run's work spreads over the CPUs the mask leaves it.
#include "Support/RegistrationPhantom.h"
#include "Support/SmoothWarp.h"
#include "Support/UltrasoundLikeImage.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "../GlCommandTest.h"
#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <sched.h>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace
{
  constexpr char const* kGreedyRun =
      "run Reg.ImageRegistration --verbose --set 'Mode=Greedy Demons' --set 'Greedy Demons/maxIterations=20'";
  constexpr char const* kBeforeAndAfter = "Similarity measure before demons ";
  /// 20³ voxels of 5 mm under a warp of 6 mm per component (7.1 mm on average), registered on two levels of 20
  /// iterations each: a few seconds on the software GPU.
  constexpr Testing::WarpedPairGeometry kGeometry{20, 5.0, 6.0};

  struct BeforeAndAfter
  {
    double before = std::numeric_limits<double>::quiet_NaN();
    double after = std::numeric_limits<double>::quiet_NaN();
  };

  /// The numbers of the greedy demons' closing line in the output of a run; NaN when it is missing.
  BeforeAndAfter similarityBeforeAndAfter(std::string const& output)
  {
    BeforeAndAfter result;
    std::size_t const at = output.rfind(kBeforeAndAfter);
    if (at == std::string::npos)
      return result;
    std::string const rest = output.substr(at + std::string(kBeforeAndAfter).size());
    char* end = nullptr;
    result.before = std::strtod(rest.c_str(), &end);
    std::size_t const after = rest.find(", after ");
    if (after != std::string::npos)
      result.after = std::strtod(rest.c_str() + after + 8, nullptr);
    return result;
  }

  /// The textured phantom (100 at most) on the geometry's grid and its copy sampled through the smooth warp.
  struct TexturedWarpedPair
  {
    Testing::WarpedPairGeometry geometry = kGeometry;
    Testing::RegistrationPhantom phantom = Testing::RegistrationPhantom::textured(geometry.fieldOfViewMm());
    Testing::SmoothWarp warp{geometry.fieldOfViewMm(), geometry.warpMm};
    SharedImageSet fixed{std::shared_ptr<SharedImage>(
        phantom.sample<float>(geometry.size(), geometry.spacing(), Eigen::Matrix4d::Identity(), 100.0))};
    SharedImageSet moving{
        std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(geometry.size(), geometry.spacing(), warp, 100.0))};
  };

  class GreedyDemonsCommand : public Testing::GlCommandTest<>
  {
  protected:
    GreedyDemonsCommand()
      : GlCommandTest("tarvonix-greedy")
    {
    }

    /// What a run printed, the numbers of its closing line and the displacement field it wrote.
    struct GreedyRun
    {
      std::string output;
      BeforeAndAfter similarity;
      std::shared_ptr<SharedImage> field;
    };

    /// Writes the pair as "fixed" and "moving" files of `extension`, runs greedy demons on them and reads the written
    /// displacement field back.
    GreedyRun registerPair(SharedImageSet const& fixed, SharedImageSet const& moving, std::string const& extension)
    {
      std::string const fixedFile = path("fixed" + extension);
      std::string const movingFile = path("moving" + extension);
      EXPECT_EQ(ImageFiles::write(fixed, fixedFile), "");
      EXPECT_EQ(ImageFiles::write(moving, movingFile), "");
      CommandRun const run = tarvonix(
          fmt::format("{} {} {} --output {}", kGreedyRun, quoted(fixedFile), quoted(movingFile), quoted(path("out"))));
      EXPECT_EQ(run.exitCode, 0) << run.output;
      GreedyRun result{run.output, similarityBeforeAndAfter(run.output), nullptr};
      EXPECT_FALSE(std::isnan(result.similarity.after)) << run.output;
      ImageFiles::ReadResult const field = ImageFiles::read(path("out/moving_displacement.nii.gz"));
      EXPECT_TRUE(field.data) << field.error << "\n" << run.output;
      if (field.data)
        result.field = field.data->getShared(-1);
      return result;
    }
  };
} // namespace

TEST_F(GreedyDemonsCommand, UndoesASmoothWarpWithLNCC)
{
  TexturedWarpedPair const pair;
  auto const& [geometry, phantom, warp, fixed, moving] = pair;
  ImageDescriptor const& grid = fixed.get(-1)->descriptor();
  double const before = Testing::meanWarpErrorMm(phantom, warp, grid, nullptr);
  ASSERT_GT(before, 1.2 * geometry.voxelMm) << "the start is within the tolerance";

  GreedyRun const run = registerPair(fixed, moving, ".nii.gz");
  ASSERT_NE(run.field, nullptr);
  GlDenseDeformation const deformation(run.field);
  double const after = Testing::meanWarpErrorMm(phantom, warp, grid, &deformation);
  EXPECT_LT(after, geometry.voxelMm) << "from " << before;
  EXPECT_LT(after, 0.5 * before);
  EXPECT_GT(run.similarity.after, run.similarity.before) << "LNCC";
}

TEST_F(GreedyDemonsCommand, RegistersAnUltrasoundLikeImageToItsCTWithLC2)
{
  Testing::WarpedPairGeometry const geometry = kGeometry;
  Testing::RegistrationPhantom const phantom(geometry.fieldOfViewMm());
  Testing::SmoothWarp const warp{geometry.fieldOfViewMm(), geometry.warpMm};
  SharedImageSet ct(std::shared_ptr<SharedImage>(
      phantom.sample<float>(geometry.size(), geometry.spacing(), Eigen::Matrix4d::Identity(), 1000.0)));
  ct.setModality(Data::CT);
  SharedImageSet us(
      std::shared_ptr<SharedImage>(Testing::ultrasoundLike(phantom, geometry.size(), geometry.spacing(), warp)));
  us.setModality(Data::Ultrasound);
  ImageDescriptor const& grid = ct.get(-1)->descriptor();
  double const before = Testing::meanWarpErrorMm(phantom, warp, grid, nullptr);

  GreedyRun const run = registerPair(ct, us, ".tvf");
  ASSERT_NE(run.field, nullptr);
  EXPECT_NE(run.output.find("LC2 PreProcessing on fixed"), std::string::npos) << run.output;
  EXPECT_GT(run.similarity.after, run.similarity.before) << "LC2";
  GlDenseDeformation const deformation(run.field);
  EXPECT_LT(Testing::meanWarpErrorMm(phantom, warp, grid, &deformation), before);
}

// Run under `taskset`, the demons spread their work over the CPUs the mask leaves them, not over the machine's: more
// threads than CPUs only wait for one another.
TEST_F(GreedyDemonsCommand, SpreadTheirWorkOverTheCpusTheProcessMayRunOn)
{
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  std::vector<int> cpus; // the CPUs this test may use; a mask of its own is made of them
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &own))
      cpus.push_back(cpu);
  ASSERT_FALSE(cpus.empty());

  TexturedWarpedPair const pair;
  ASSERT_EQ(ImageFiles::write(pair.fixed, path("fixed.nii")), "");
  ASSERT_EQ(ImageFiles::write(pair.moving, path("moving.nii")), "");

  for (std::size_t const count : {std::size_t{1}, std::min<std::size_t>(2, cpus.size()), cpus.size()})
  {
    std::string mask;
    for (std::size_t i = 0; i < count; ++i)
      mask += (i == 0 ? "" : ",") + std::to_string(cpus[i]);
    SCOPED_TRACE("taskset -c " + mask);
    std::string const out = path(fmt::format("out{}", count));
    CommandRun const run = Testing::runShell(fmt::format(
        "env -u OMP_NUM_THREADS taskset -c {} {} {} --set 'Greedy Demons/maxIterations=2' {} {} --output {}", mask,
        quoted(TARVONIX_EXECUTABLE), kGreedyRun, quoted(path("fixed.nii")), quoted(path("moving.nii")), quoted(out)));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(fmt::format("CPU work runs on {} thread{}: the CPUs this process may run on", count,
                                          count == 1 ? "" : "s")),
              std::string::npos)
        << run.output;
  }
}

// Where the levels run is said once, before the run, as it will be: planar images leave the iteration on the GPU
// whatever the device, and a line per level would read as news each time. The closing line says when the finest level
// stopped at its iteration limit rather than by its own test, as plain demons say it.
TEST_F(GreedyDemonsCommand, SaysOnceWhereItsLevelsRunAndWhenTheFinestStoppedAtItsLimit)
{
  TexturedWarpedPair const pair;
  Eigen::Vector3i const slice(2 * pair.geometry.size().x(), 2 * pair.geometry.size().y(), 1);
  SharedImageSet const planarFixed(std::shared_ptr<SharedImage>(
      pair.phantom.sample<float>(slice, pair.geometry.spacing(), Eigen::Matrix4d::Identity(), 100.0)));
  SharedImageSet const planarMoving(std::shared_ptr<SharedImage>(
      pair.phantom.sampleThrough<float>(slice, pair.geometry.spacing(), pair.warp, 100.0)));
  ASSERT_EQ(ImageFiles::write(pair.fixed, path("fixed.nii")), "");
  ASSERT_EQ(ImageFiles::write(pair.moving, path("moving.nii")), "");
  ASSERT_EQ(ImageFiles::write(planarFixed, path("planar_fixed.nii")), "");
  ASSERT_EQ(ImageFiles::write(planarMoving, path("planar_moving.nii")), "");
  std::string const volumes = quoted(path("fixed.nii")) + " " + quoted(path("moving.nii"));
  std::string const planar = quoted(path("planar_fixed.nii")) + " " + quoted(path("planar_moving.nii"));
  std::string const probed = "the force of planar or multi-channel images is probed on the GPU";

  struct Row
  {
    char const* name;
    std::string arguments;
    std::string deviceLine; ///< the line before the run that says where the levels run; empty: not checked
    int levelLines;         ///< lines of the run that say levels run on the GPU although the device is the CPU
  };
  std::vector<Row> const rows = {
      {"volumes", volumes, "", 0},
      {"planar images", planar,
       "iteration (Greedy Demons) on the GPU: the CPU iteration cannot take the images: " + probed, 0},
      {"planar images, the CPU set by the user", "--set 'Greedy Demons/device=CPU' " + planar,
       "iteration (Greedy Demons) on the GPU: Greedy Demons/device=CPU is set by the user, but the CPU iteration "
       "cannot take the images: " +
           probed,
       1},
  };
  for (Row const& row : rows)
  {
    SCOPED_TRACE(row.name);
    CommandRun const run = tarvonix("run Reg.ImageRegistration --verbose --set 'Mode=Greedy Demons' --set 'Greedy "
                                    "Demons/maxIterations=2' " +
                                    row.arguments);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> const lines = Testing::shownLines(run.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Reg.ImageRegistration finished with status 0: the finest level stopped at the limit of 2 iterations")
        << run.output;
    if (!row.deviceLine.empty())
    {
      EXPECT_NE(run.output.find(row.deviceLine), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("iteration (Greedy Demons) on the CPU"), std::string::npos) << run.output;
    }
    int levelLines = 0;
    for (std::string const& line : lines)
      levelLines += line.find("run on the GPU: " + probed) != std::string::npos ||
                    line.find("runs on the GPU: " + probed) != std::string::npos;
    EXPECT_EQ(levelLines, row.levelLines) << run.output;
  }
}

// A device the user set that the run overrides is a warning, heard without --verbose; a limit of one iteration is
// said in the singular.
TEST_F(GreedyDemonsCommand, WarnsWithoutVerboseWhenTheCpuTheUserSetIsOverridden)
{
  TexturedWarpedPair const pair;
  Eigen::Vector3i const slice(2 * pair.geometry.size().x(), 2 * pair.geometry.size().y(), 1);
  SharedImageSet const planarFixed(std::shared_ptr<SharedImage>(
      pair.phantom.sample<float>(slice, pair.geometry.spacing(), Eigen::Matrix4d::Identity(), 100.0)));
  SharedImageSet const planarMoving(std::shared_ptr<SharedImage>(
      pair.phantom.sampleThrough<float>(slice, pair.geometry.spacing(), pair.warp, 100.0)));
  ASSERT_EQ(ImageFiles::write(planarFixed, path("planar_fixed.nii")), "");
  ASSERT_EQ(ImageFiles::write(planarMoving, path("planar_moving.nii")), "");
  CommandRun const run = tarvonix("run Reg.ImageRegistration --set 'Mode=Greedy Demons' --set 'Greedy "
                                  "Demons/maxIterations=1' --set 'Greedy Demons/device=CPU' " +
                                  quoted(path("planar_fixed.nii")) + " " + quoted(path("planar_moving.nii")));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("[warning] tarvonix: iteration (Greedy Demons) on the GPU: Greedy Demons/device=CPU is "
                            "set by the user, but the CPU iteration cannot take the images: "),
            std::string::npos)
      << run.output;
  std::vector<std::string> const lines = Testing::shownLines(run.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Reg.ImageRegistration finished with status 0: the finest level stopped at the limit of 1 iteration")
      << run.output;
}

// A slab of three slices leaves the local measure no voxel to compare: the run fails with its reason, as a
// registration whose measure cannot compare the images does, instead of finishing with a similarity of 0.
TEST_F(GreedyDemonsCommand, ARunWhoseMeasureCannotCompareTheImagesFails)
{
  TexturedWarpedPair const pair;
  Eigen::Vector3i const slab(pair.geometry.size().x(), pair.geometry.size().y(), 3);
  ASSERT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(pair.phantom.sample<float>(
                                  slab, pair.geometry.spacing(), Eigen::Matrix4d::Identity(), 100.0))),
                              path("slab_fixed.nii")),
            "");
  ASSERT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(
                                  pair.phantom.sampleThrough<float>(slab, pair.geometry.spacing(), pair.warp, 100.0))),
                              path("slab_moving.nii")),
            "");
  CommandRun const run =
      tarvonix(std::string(kGreedyRun) + " " + quoted(path("slab_fixed.nii")) + " " + quoted(path("slab_moving.nii")));
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("[error] the images overlap in too few voxels (0) to compare"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Reg.ImageRegistration failed with status 1 (error)"), std::string::npos) << run.output;
}
