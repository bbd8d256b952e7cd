// SPDX-License-Identifier: Apache-2.0
#include "../features/DescriptorsTestSupport.h"
#include "../features/MindReference.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/dense/DisaDemonsRegistration.h"

#include "TarvonixLib/deformations/GlDenseDeformation.h"

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  // With 30 voxels along each axis this gives a field of view of 75 mm. The test also uses it as
  // its error bound: the displacement found may be off by less than one voxel.
  constexpr double g_spacingMm = 2.5;
  Eigen::Vector3i const g_size(30, 30, 30);

  /// A smooth bump: T(p) = p + 4 mm · exp(−|p − c|² / (2 · 12²)) along x, centred on the x edge of an inner
  /// structure of the phantom, where the displacement shows in the image.
  struct Bump
  {
    // World position in millimetres where the displacement peaks; bumpPair puts it at (18, 6,
    // -4.5).
    Eigen::Vector3d centre;
    // Displacement in millimetres: 4 at the centre, about 2.43 at 12 mm from it (4 · exp(−0.5)),
    // fading smoothly to nothing farther out.
    Eigen::Vector3d displacement(Eigen::Vector3d const& p) const
    {
      return 4.0 * std::exp(-(p - centre).squaredNorm() / (2.0 * 12.0 * 12.0)) * Eigen::Vector3d::UnitX();
    }
    Eigen::Vector3d operator()(Eigen::Vector3d const& p) const { return p + displacement(p); }
    /// The d with T(p + d) = p, by fixed-point iteration.
    Eigen::Vector3d inverseDisplacement(Eigen::Vector3d const& p) const
    {
      // The iteration converges because the displacement changes by at most about 0.2 mm per
      // millimetre (4 / 12 · exp(−0.5)), so each step shrinks the error at least fivefold and 50
      // steps reach rounding level. At the centre it runs −4, −3.78, −3.81 and settles near −3.80
      // mm. A much steeper bump would need another method.
      Eigen::Vector3d d = Eigen::Vector3d::Zero();
      for (int i = 0; i < 50; ++i)
        d = -displacement(p + d);
      return d;
    }
  };

  struct BumpPair
  {
    RegistrationPhantom phantom;
    Bump bump;
    std::unique_ptr<SharedImageSet> fixed, moving;
  };

  // The moving image at p shows the phantom at T(p), so the field that maps fixed points into the
  // moving image is the inverse of the bump: moving(p + d) = phantom(T(p + d)) = phantom(p) =
  // fixed(p). That is why the test compares with inverseDisplacement and not with displacement.
  BumpPair bumpPair()
  {
    Eigen::Vector3d const fieldOfView = g_size.cast<double>() * g_spacingMm;
    BumpPair pair{RegistrationPhantom::textured(fieldOfView, 0.2),
                  {Eigen::Vector3d(0.24 * fieldOfView.x(), 0.08 * fieldOfView.y(), -0.06 * fieldOfView.z())},
                  nullptr,
                  nullptr};
    Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(g_spacingMm);
    pair.fixed = std::make_unique<SharedImageSet>(
        std::shared_ptr<SharedImage>(pair.phantom.sample<float>(g_size, spacing, Eigen::Matrix4d::Identity(), 1.0)));
    pair.moving = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(pair.phantom.sampleThrough<float>(
        g_size, spacing, [&](Eigen::Vector3d const& p) { return pair.bump(p); }, 1.0)));
    return pair;
  }

  /// Normalised cross correlation of the fixed image with the moving one seen through `deformation` (none: as it
  /// is), over the fixed voxels inside the phantom's body.
  double ncc(BumpPair const& pair, Deformation const* deformation)
  {
    Volume const moving = volumeOf(*pair.moving->mem(-1));
    MemImage const& fixed = *pair.fixed->mem(-1);
    SharedImage const& movingImage = *pair.moving->get(-1);
    Eigen::Matrix4d const pixelToWorld = pair.fixed->get(-1)->pixelToWorldMatrix();
    double sf = 0, sm = 0, sff = 0, smm = 0, sfm = 0, n = 0;
    // Linear voxel index with x running fastest. It advances in the loop header, so voxels skipped
    // by the continue below still count and i stays in step with (x, y, z).
    std::size_t i = 0;
    for (int z = 0; z < g_size.z(); ++z)
      for (int y = 0; y < g_size.y(); ++y)
        for (int x = 0; x < g_size.x(); ++x, ++i)
        {
          Eigen::Vector3d const p = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
          if (!pair.phantom.bodyContains(p))
            continue;
          // The deformation is evaluated at the fixed world point and its displacement added
          // there, the same direction as inverseDisplacement; only then does the moving image's
          // own matrix turn the point into pixels.
          Eigen::Vector3d const q = deformation ? Eigen::Vector3d(p + deformation->displacement(p)) : p;
          double const f = fixed.valueDouble(i);
          double const m = moving.sample(movingImage.worldToPixel(q));
          sf += f, sm += m, sff += f * f, smm += m * m, sfm += f * m, n += 1;
        }
    // Read from left to right, sf / n * sm / n is the product of the two means, so this is
    // mean(f·m) − mean(f)·mean(m). The body must hold at least one voxel and both images must vary
    // in it, or the quotient below is 0/0.
    double const cov = sfm / n - sf / n * sm / n;
    return cov / std::sqrt((sff / n - sf / n * sf / n) * (smm / n - sm / n * sm / n));
  }

  using DisaDemons = DescriptorsTest;
} // namespace

TEST_F(DisaDemons, RegistersTheBumpAndReusesItsDescriptors)
{
  BumpPair pair = bumpPair();
  DisaDemonsRegistration registration(pair.fixed.get(), pair.moving.get());
  // Without a setting, the descriptor spacing follows the images' own.
  EXPECT_DOUBLE_EQ(registration.p_spacing.value(), g_spacingMm);
  EXPECT_EQ(registration.bestSimilarityValue(), 0.0);
  registration.initializeTransformationModel();
  EXPECT_FALSE(pair.moving->deformation(-1)) << "the model attaches nothing itself";

  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  // One extraction for each of the two images; the later counts build on this total.
  EXPECT_EQ(CountingDisaFeatures::runs, 2);
  // Holding the pointer keeps the first deformation alive, so the second run cannot get the same
  // address and the comparison of the two pointers means something.
  std::shared_ptr<GlDenseDeformation> first = registration.deformation();
  ASSERT_TRUE(first);
  Eigen::Vector3d const found = first->displacement(pair.bump.centre);
  Eigen::Vector3d const truth = pair.bump.inverseDisplacement(pair.bump.centre);
  // The true displacement here is about 3.8 mm, more than the 2.5 mm allowed, so a run that moved
  // nothing would fail.
  EXPECT_LT((found - truth).norm(), g_spacingMm) << "found " << found.transpose() << ", truth " << truth.transpose();
  EXPECT_GT(ncc(pair, first.get()), ncc(pair, nullptr));
  // The similarity stays at 0 even after a successful run, so image agreement is judged by ncc
  // instead.
  EXPECT_EQ(registration.bestSimilarityValue(), 0.0);

  // A second run extracts nothing and starts again from zero: its deformation replaces the first.
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  EXPECT_EQ(CountingDisaFeatures::runs, 2);
  std::shared_ptr<GlDenseDeformation> second = registration.deformation();
  EXPECT_NE(second, first);
  EXPECT_LT((second->displacement(pair.bump.centre) - found).norm(), 1e-3);

  // Another spacing, or a moved input, needs new descriptors.
  registration.p_spacing = 3.0;
  // Changing the parameter alone drops the old descriptors, before anything is computed.
  EXPECT_FALSE(registration.fixedDescriptors());
  EXPECT_TRUE(registration.extractDisaFeatures());
  EXPECT_EQ(CountingDisaFeatures::runs, 4);
  EXPECT_DOUBLE_EQ(registration.fixedDescriptors()->get(-1)->descriptor().spacing.x(), 3.0);
  // Only the fixed set moves, yet both images are extracted again, which takes the count from 4 to
  // 6. The repeated call after it finds nothing changed and adds none.
  pair.fixed->setMatrix(Pose::translation({1.0, 0.0, 0.0}));
  EXPECT_TRUE(registration.extractDisaFeatures());
  EXPECT_EQ(CountingDisaFeatures::runs, 6);
  EXPECT_TRUE(registration.extractDisaFeatures());
  EXPECT_EQ(CountingDisaFeatures::runs, 6);

  // reset clears the dense deformation.
  registration.reset();
  EXPECT_TRUE(registration.deformation()->isIdentity());
}

TEST_F(DisaDemons, ReportsWhatItCannotRegister)
{
  BumpPair pair = bumpPair();
  {
    SCOPED_TRACE("a deformed fixed set");
    pair.fixed->setDeformation(std::make_shared<WavyDeformation>(), -1);
    DisaDemonsRegistration registration(pair.fixed.get(), pair.moving.get());
    Log::ScopedCapture capture;
    registration.initializeTransformationModel();
    EXPECT_EQ(registration.status(), Algorithm::InvalidInput);
    registration.compute();
    EXPECT_EQ(registration.status(), Algorithm::InvalidInput);
    // The input is turned down before any descriptor is extracted.
    EXPECT_EQ(CountingDisaFeatures::runs, 0);
    // Without this the next case would stop at the deformed fixed set and never reach the
    // extraction error.
    pair.fixed->setDeformation(nullptr, -1);
  }
  {
    SCOPED_TRACE("no machine-learning plugin");
    PluginManager::get().unloadAll();
    // A deformation that is not dense, attached by the caller: neither the failed run nor reset
    // may replace it.
    auto keep = std::make_shared<WavyDeformation>(0.0);
    pair.moving->setDeformation(keep, -1);
    // A copy taken before the run, so that the check below compares with the pose as it was.
    Eigen::Matrix4d const pose = pair.moving->matrix();
    DisaDemonsRegistration registration(pair.fixed.get(), pair.moving.get());
    Log::ScopedCapture capture;
    registration.compute();
    EXPECT_EQ(registration.status(), Algorithm::Error);
    EXPECT_TRUE(
        capture.sink().contains(Log::Error, DisaDemonsRegistration::kCategory, "Error in extracting DISA features"));
    EXPECT_EQ(pair.moving->sharedDeformation(-1), keep);
    EXPECT_EQ(pair.moving->matrix(), pose);
    // A deformation that is not dense is left alone by reset.
    registration.reset();
    EXPECT_EQ(pair.moving->sharedDeformation(-1), keep);
  }
}
