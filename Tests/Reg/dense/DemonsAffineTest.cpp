// SPDX-License-Identifier: Apache-2.0
// The demons with the adjustment Affine: a moving phantom under a known affine map is registered by an affine field,
// and the update is made affine in every "affineSkip"-th iteration only (the field after each).
#include "DemonsTestSupport.h"

#include "Reg/dense/AffineFieldProjection.h"
#include "Reg/dense/DemonsImageRegistration.h"

#include "Support/ScopedLogLevel.h"

#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <string_view>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// The phantom and its copy under T(p) = L p + t: 3 % scaling, a small shear and a few millimetres of shift.
  struct AffinePair
  {
    static constexpr int kVoxels = 40;
    static constexpr double kVoxelMm = 2.0;

    AffinePair()
      : phantom(Eigen::Vector3d::Constant(kVoxels * kVoxelMm))
    {
      // clang-format off
      map << 1.03, 0.02, 0.0, 2.0,
             0.0, 0.98, 0.015, -1.5,
             0.0, 0.0, 1.02, 1.0,
             0.0, 0.0, 0.0, 1.0;
      // clang-format on
      Eigen::Vector3i const size = Eigen::Vector3i::Constant(kVoxels);
      Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(kVoxelMm);
      fixed = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(
          size, spacing, [](Eigen::Vector3d const& p) { return p; }, 100.0)));
      moving = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(
          size, spacing, [this](Eigen::Vector3d const& p) { return truth(p); }, 100.0)));
    }

    Eigen::Vector3d truth(Eigen::Vector3d const& p) const { return (map * p.homogeneous()).head<3>(); }

    /// |T(p + d(p)) − p| averaged over the fixed voxels inside the body.
    double meanErrorMm(Deformation const& deformation) const
    {
      Eigen::Matrix4d const pixelToWorld = fixed->get(-1)->pixelToWorldMatrix();
      double sum = 0.0;
      long count = 0;
      for (int z = 0; z < kVoxels; ++z)
        for (int y = 0; y < kVoxels; ++y)
          for (int x = 0; x < kVoxels; ++x)
          {
            Eigen::Vector3d const p = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
            if (!phantom.bodyContains(p))
              continue;
            sum += (truth(p + deformation.displacement(p)) - p).norm();
            ++count;
          }
      return sum / static_cast<double>(count);
    }

    RegistrationPhantom phantom;
    Eigen::Matrix4d map;
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;
  };

  /// Largest distance in millimetres between a field and its own affine refit, computed in double.
  double affineResidualMm(SharedImage const& field)
  {
    ImageDescriptor d = field.descriptor();
    d.pixelType = PixelType::Double;
    std::shared_ptr<MemImage> copy = MemImage::create(d);
    copy->setSpacing(field.descriptor().spacing, true);
    std::size_t const count = static_cast<std::size_t>(d.width) * d.height * d.slices * d.channels;
    auto* values = static_cast<double*>(copy->data());
    for (std::size_t i = 0; i < count; ++i)
      values[i] = field.mem()->valueDouble(i);
    SharedImage refit{std::shared_ptr<Image>(copy)};
    refit.setMatrix(field.matrix());
    if (!AffineFieldProjection(refit).makeAffine(refit))
      return INFINITY;
    double largest = 0.0;
    for (std::size_t i = 0; i < count; ++i)
      largest = std::max(largest, std::abs(refit.mem()->valueDouble(i) - field.mem()->valueDouble(i)));
    return largest;
  }

  class DemonsAffine : public RegGLTest
  {
  };
} // namespace

TEST_F(DemonsAffine, RecoversAKnownAffineMapWithAnAffineField)
{
  for (int skip : {1, 3})
  {
    AffinePair const pair;
    DemonsImageRegistration registration(pair.fixed.get(), pair.moving.get(), false);
    registration.initializeTransformationModel();
    registration.p_adjustment = DemonsImageRegistration::Affine;
    registration.p_affineSkip = skip;
    registration.p_verbose = false;
    std::shared_ptr<GlDenseDeformation> const deformation = registration.deformation();
    ASSERT_NE(deformation, nullptr);
    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success) << skip;

    EXPECT_LT(pair.meanErrorMm(*deformation), 0.5 * AffinePair::kVoxelMm) << "affineSkip " << skip;
    EXPECT_LT(affineResidualMm(deformation->displacementField()), 1e-3) << "affineSkip " << skip;
  }
}

TEST_F(DemonsAffine, AnAffineSkipOfThreeProjectsTheUpdateInIterationsZeroThreeAndSix)
{
  DemonsPair const pair(24, 2.0, 2.0, true);
  DemonsImageRegistration registration(pair.fixed.get(), pair.moving.get(), false);
  registration.initializeTransformationModel();
  registration.p_adjustment = DemonsImageRegistration::Affine;
  registration.p_affineSkip = 3;
  registration.p_maxLevel = 1;
  registration.p_maxIterations = 8;
  registration.p_tolAbs = 0.0; // every iteration runs
  ScopedLogLevel const level(Log::Debug);
  Log::ScopedCapture capture;
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);

  // The verbose lines of iteration t begin with "t: ": its similarity, and a line of its own when its update was made
  // affine.
  std::vector<int> projected;
  int iterations = 0;
  for (Log::Record const& record : capture.sink().records())
  {
    int t = -1;
    auto const [end, error] = std::from_chars(record.message.data(), record.message.data() + record.message.size(), t);
    if (record.category != DemonsImageRegistration::kCategory || error != std::errc() ||
        std::string_view(end).substr(0, 2) != ": ")
      continue;
    if (std::string_view(end + 2) == "the update is made affine")
      projected.push_back(t);
    else
      iterations = std::max(iterations, t + 1);
  }
  EXPECT_EQ(iterations, 8);
  EXPECT_EQ(projected, (std::vector<int>{0, 3, 6}));
}
