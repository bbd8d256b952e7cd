// SPDX-License-Identifier: Apache-2.0
// Simultaneous multi-image demons on two-frame host data files, as a user runs them: frame 0 of each set shows the
// textured phantom's left half, frame 1 its right half (the other half black), and both moving frames were sampled
// through one known smooth warp T (planar: no z component). Frame i of the fixed set is registered with frame i of
// the moving set, all pairs driving one common displacement field, which the written moving set must carry on both
// frames as one deformation. With equal weights each half is recovered by its own frame (|T(p + d(p)) − p| below one
// voxel over the body, away from the seam); with the weights {1, 0} the right half keeps most of its error.
#include "Support/RegistrationPhantom.h"
#include "Support/SmoothWarp.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "../GlCommandTest.h"
#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace MultiImageDemonsCommandTestFile
{
  namespace
  {
    constexpr int kVoxels = 40;
    constexpr double kVoxelMm = 2.0;
    constexpr double kWarpMm = 4.5;

    struct MultiImageCase
    {
      char const* name;
      char const* settings;
      int focus; ///< the frame both files show when opened
      bool rightHalfRecovered;
    };

    void PrintTo(MultiImageCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    MultiImageCase const kCases[] = {
        {"EqualWeightsFocusOnFrame1", "", 1, true},
        {"WeightsOneAndZero", "--set 'channelWeights=1 0'", 0, false},
    };

    class MultiImageDemonsCommand : public Testing::GlCommandTest<::testing::TestWithParam<MultiImageCase>>
    {
    protected:
      MultiImageDemonsCommand()
        : GlCommandTest("tarvonix-multi-image-demons")
      {
      }

      /// T(p) without its z component: the pair is planar.
      Eigen::Vector3d truth(Eigen::Vector3d const& p) const
      {
        Eigen::Vector3d moved = warp(p);
        moved.z() = p.z();
        return moved;
      }

      /// A two-frame set of the phantom seen through `map`: the left half in frame 0, the right half in frame 1.
      template <class Map>
      std::unique_ptr<SharedImageSet> halves(Map const& map, int focus) const
      {
        Eigen::Vector3i const size(kVoxels, kVoxels, 1);
        Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(kVoxelMm);
        auto set = std::make_unique<SharedImageSet>();
        for (int half : {0, 1})
        {
          std::unique_ptr<SharedImage> frame = phantom.sampleThrough<float>(size, spacing, map, 100.0);
          for (int y = 0; y < kVoxels; ++y)
            for (int x = 0; x < kVoxels; ++x)
              if ((x < kVoxels / 2) != (half == 0))
                frame->mem()->setValueDouble(0.0, x, y, 0);
          set->add(std::shared_ptr<SharedImage>(std::move(frame)));
        }
        set->setFocus(focus);
        return set;
      }

      /// Mean |T(p + d(p)) − p| and mean |T(p) − p| over the body voxels of each half of the fixed grid, four voxels
      /// away from the seam.
      std::array<std::pair<double, double>, 2> errorsOfHalves(Deformation const& deformation,
                                                              SharedImage const& fixed) const
      {
        std::array<std::pair<double, double>, 2> errors{};
        std::array<long, 2> counts{};
        Eigen::Matrix4d const pixelToWorld = fixed.pixelToWorldMatrix();
        for (int y = 0; y < kVoxels; ++y)
          for (int x = 0; x < kVoxels; ++x)
          {
            Eigen::Vector3d const p = (pixelToWorld * Eigen::Vector4d(x, y, 0, 1.0)).head<3>();
            if (std::abs(x - kVoxels / 2) < 4 || !phantom.bodyContains(p))
              continue;
            int const half = x < kVoxels / 2 ? 0 : 1;
            errors[half].first += (truth(p + deformation.displacement(p)) - p).norm();
            errors[half].second += (truth(p) - p).norm();
            ++counts[half];
          }
        for (int half : {0, 1})
          errors[half] = {errors[half].first / counts[half], errors[half].second / counts[half]};
        return errors;
      }

      Eigen::Vector3d const fieldOfViewMm = Eigen::Vector3d::Constant(kVoxels * kVoxelMm);
      Testing::RegistrationPhantom const phantom = Testing::RegistrationPhantom::textured(fieldOfViewMm);
      Testing::SmoothWarp const warp{fieldOfViewMm, kWarpMm};
    };
  } // namespace

  TEST_P(MultiImageDemonsCommand, OneSharedFieldRegistersTheHalvesItIsWeightedFor)
  {
    MultiImageCase const& c = GetParam();
    auto const fixed = halves([](Eigen::Vector3d const& p) { return p; }, c.focus);
    auto const moving = halves([this](Eigen::Vector3d const& p) { return truth(p); }, c.focus);
    ASSERT_EQ(ImageFiles::write(*fixed, path("fixed.tvf")), "");
    ASSERT_EQ(ImageFiles::write(*moving, path("moving.tvf")), "");

    CommandRun const run =
        tarvonix(fmt::format("run Reg.SimulatenousMultiImageDemonsImageRegistration {} {} {} --output {}", c.settings,
                             quoted(path("fixed.tvf")), quoted(path("moving.tvf")), quoted(path("out"))));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ImageFiles::ReadResult const written = ImageFiles::read(path("out/moving.tvf"));
    ASSERT_TRUE(written.data) << written.error << "\n" << run.output;
    ASSERT_EQ(written.data->size(), 2);
    auto const deformation = std::dynamic_pointer_cast<GlDenseDeformation>(written.data->sharedDeformation(0));
    ASSERT_NE(deformation, nullptr) << run.output;
    EXPECT_EQ(written.data->sharedDeformation(1), deformation) << "one deformation for both frames";

    auto const errors = errorsOfHalves(*deformation, *fixed->get(0));
    ASSERT_GT(errors[0].second, 1.5 * kVoxelMm) << "the start is within the tolerance";
    EXPECT_LT(errors[0].first, kVoxelMm) << "left half, from " << errors[0].second;
    if (c.rightHalfRecovered)
      EXPECT_LT(errors[1].first, kVoxelMm) << "right half, from " << errors[1].second;
    else
      EXPECT_GT(errors[1].first, 0.7 * errors[1].second) << "right half";
  }

  INSTANTIATE_TEST_SUITE_P(Runs, MultiImageDemonsCommand, ::testing::ValuesIn(kCases),
                           [](auto const& info) { return std::string(info.param.name); });
} // namespace MultiImageDemonsCommandTestFile
