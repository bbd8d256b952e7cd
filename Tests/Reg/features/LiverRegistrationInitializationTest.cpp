// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/LiverRegistrationInitialization.h"

#include "InitializationTestSupport.h"
#include "Support/SampledVolume.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Tarvonix::Testing::LiverRegistrationInitializationTestFile
{
  namespace
  {
    // Two synthetic liver-like volumes with a known misalignment go through
    // LiverRegistrationInitialization, and the resulting pose, masks and status codes are checked.
    // sample() draws an image and its label map from one labelling function, so the two agree
    // voxel by voxel; the fixed pair uses the identity and the moving pair kTruth, which fixes the
    // expected answer in advance. Each test builds its pairs first, because the algorithm receives
    // raw pointers into them, then runs compute() and reads the results from the moving image's
    // matrix and from the masks attached to the images.
    constexpr int kSize = 48;
    constexpr double kSpacing = 3.0;

    /// A label map (modality 8) and an image (CT) on the same grid, sampled with `imageToWorld`, while their own
    /// pose stays the identity: the pose that registers them is the inverse of `imageToWorld`.
    struct SampledPair
    {
      std::unique_ptr<SharedImageSet> image, labels;
    };
    // A negative `keepOnly` keeps every label; otherwise the other labels become background in the
    // image as well as in the label map. With keepOnly = 2, a voxel of label 1 gets label 0 and
    // intensity 40 instead of 100.
    SampledPair sample(Eigen::Matrix4d const& imageToWorld, int keepOnly = -1)
    {
      auto const label = [&](Eigen::Vector3d const& w, int)
      {
        int const value = liverLikeLabel(w);
        return keepOnly < 0 || value == keepOnly ? value : 0;
      };
      // Intensity follows the label linearly: 40 for background, 100 for label 1 and 160 for label
      // 2, all within the range of an unsigned char.
      return {sampledVolume<unsigned char>(
                  kSize, kSpacing, imageToWorld,
                  [&](Eigen::Vector3d const& w, int c) { return 40.0 + 60.0 * label(w, c); }, Data::CT),
              sampledVolume<unsigned char>(kSize, kSpacing, imageToWorld, label, Data::LabelMap)};
    }

    // The trace of a rotation is 1 + 2 cos(angle), so a trace of 3 gives 0 degrees and a trace of
    // 1 gives 90. Rounding can push the cosine just past 1, where acos would return NaN; the clamp
    // prevents that.
    double rotationDegrees(Eigen::Matrix3d const& r)
    {
      return std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / std::numbers::pi;
    }

    /// The label-1 region dilated by a box of 11 voxels, as the expected mask.
    bool dilatedLiverAt(TypedImage<unsigned char> const& labels, int x, int y, int z)
    {
      for (int dz = -5; dz <= 5; ++dz)
        for (int dy = -5; dy <= 5; ++dy)
          for (int dx = -5; dx <= 5; ++dx)
          {
            // Neighbours outside the grid are skipped, not clamped to the edge: for x = 2, u runs
            // from -3 to 7 and only 0 to 7 are read.
            int const u = x + dx, v = y + dy, w = z + dz;
            if (u >= 0 && v >= 0 && w >= 0 && u < kSize && v < kSize && w < kSize && labels.value(u, v, w) == 1)
              return true;
          }
      return false;
    }

    Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(12, -9, 0), Eigen::Vector3d(0, 0, 10));
  } // namespace

  class LiverRegistrationInitializationTest : public RegistrationGLTest
  {
  };

  TEST_F(LiverRegistrationInitializationTest, LabelMapsBringTheMovingImageWithinAVoxelAndMaskBothImages)
  {
    SampledPair fixed = sample(Eigen::Matrix4d::Identity());
    SampledPair moving = sample(kTruth);
    // The copies must be taken before compute(), since they are what the label maps are compared
    // with afterwards.
    auto const fixedLabelsBefore = fixed.labels->clone();
    auto const movingLabelsBefore = moving.labels->clone();

    DataList const data{fixed.image.get(), fixed.labels.get(), moving.image.get(), moving.labels.get()};
    Algorithm* created = nullptr;
    ASSERT_TRUE(LiverRegistrationInitialization::createCompatible(data, &created));
    // createCompatible() hands back a raw pointer; the unique_ptr takes it over so that the
    // algorithm is deleted even when a later ASSERT leaves the test.
    std::unique_ptr<Algorithm> init(created);
    init->compute();
    ASSERT_EQ(init->status(), Algorithm::Success);

    Eigen::Matrix4d const found = moving.image->matrix();
    Eigen::Matrix4d const error = found * kTruth; // the identity when the moving image is registered
    EXPECT_LT(rotationDegrees(error.topLeftCorner<3, 3>()), 1.5) << found;
    // What remains in the translation column is the leftover shift. The limit of 1.5 is half the
    // voxel spacing of 3.
    EXPECT_LT((error.block<3, 1>(0, 3).norm()), 1.5) << found;
    EXPECT_EQ(moving.labels->matrix(), Eigen::Matrix4d::Identity()) << "the label maps are not moved";

    // The label maps given are unchanged, label 2 included.
    for (auto [now, before] : {std::pair{fixed.labels.get(), fixedLabelsBefore.get()},
                               std::pair{moving.labels.get(), movingLabelsBefore.get()}})
    {
      auto const* a = dynamic_cast<TypedImage<unsigned char> const*>(now->mem());
      auto const* b = dynamic_cast<TypedImage<unsigned char> const*>(before->mem());
      ASSERT_TRUE(a && b);
      // The length comes from `a` alone, which is enough because `b` is a clone with the same
      // number of elements.
      EXPECT_TRUE(std::equal(a->pointer(), a->pointer() + a->descriptor().numberOfElements(), b->pointer()));
    }

    // Each image's mask is its own liver region dilated by 5 voxels; label 2 leaves no trace.
    for (SampledPair const* pair : {&fixed, &moving})
    {
      Mask const* mask = pair->image->get()->mask();
      ASSERT_TRUE(mask);
      auto const* labels = dynamic_cast<TypedImage<unsigned char> const*>(pair->labels->mem());
      // Counts disagreements in both directions, a masked voxel that should be free as well as the
      // reverse. One check on the total replaces up to 110592 (48 cubed) separate failure
      // messages.
      int wrong = 0;
      for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y)
          for (int x = 0; x < kSize; ++x)
            wrong += (mask->maskValue({x, y, z}, 0.0f) != 0.0f) != dilatedLiverAt(*labels, x, y, z);
      EXPECT_EQ(wrong, 0);
    }
  }

  TEST_F(LiverRegistrationInitializationTest, NestedFailureRestoresThePoseAndSetsNoMask)
  {
    SampledPair fixed = sample(Eigen::Matrix4d::Identity());
    SampledPair moving = sample(kTruth, 2); // no liver: its centre of mass cannot be found
    // The starting pose differs from the identity, so putting it back can be told apart from
    // resetting it.
    Eigen::Matrix4d const pose = Pose::eulerToMat(Eigen::Vector3d(3, 2, 1), Eigen::Vector3d(0, 5, 0));
    moving.image->setMatrix(pose);
    LiverRegistrationInitialization init(fixed.image.get(), moving.image.get(), fixed.labels.get(),
                                         moving.labels.get());
    Log::ScopedCapture capture;
    init.compute();
    EXPECT_EQ(init.status(), Algorithm::Error);
    EXPECT_TRUE(capture.sink().containsText("Liver initialization: the alignment of the label centres failed"));
    EXPECT_TRUE(moving.image->matrix().isApprox(pose));
    EXPECT_FALSE(fixed.image->get()->mask());
    EXPECT_FALSE(moving.image->get()->mask());
  }

  TEST_F(LiverRegistrationInitializationTest, InputsThatCannotServeAreRefused)
  {
    SampledPair fixed = sample(Eigen::Matrix4d::Identity());
    SampledPair moving = sample(kTruth);
    Eigen::Matrix4d const pose = Pose::translation(Eigen::Vector3d(1, 2, 3));
    moving.image->setMatrix(pose);

    // 16-bit label map: refused with the message, nothing moved.
    auto words = std::make_unique<SharedImageSet>(
        std::shared_ptr<SharedImage>(makeImage<unsigned short>(8, 8, 8, [](int, int, int) { return 1.0; })));
    // With the label map modality set, the pixel type is what the expected message refers to.
    words->setModality(Data::LabelMap);
    LiverRegistrationInitialization wide(fixed.image.get(), moving.image.get(), fixed.labels.get(), words.get());
    Log::ScopedCapture capture;
    wide.compute();
    EXPECT_EQ(wide.status(), Algorithm::InvalidInput);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Only unsigned 8-bit label maps are supported"));
    EXPECT_EQ(moving.image->matrix(), pose);

    LiverRegistrationInitialization missing(fixed.image.get(), nullptr, fixed.labels.get(), moving.labels.get());
    missing.compute();
    EXPECT_EQ(missing.status(), Algorithm::IncompleteInput);

    // Three label maps among four items.
    moving.image->setModality(Data::LabelMap);
    // The image's modality was overwritten just above, so this check has to stay last: `moving` is
    // no longer an image and label pair.
    EXPECT_FALSE(LiverRegistrationInitialization::createCompatible(
        DataList{fixed.image.get(), fixed.labels.get(), moving.image.get(), moving.labels.get()}, nullptr));
  }
} // namespace Tarvonix::Testing::LiverRegistrationInitializationTestFile
