// SPDX-License-Identifier: Apache-2.0
// Whole demons registrations of the smooth phantom against its copy sampled through a known smooth warp T, one row
// per variant (not their cross product), each a few seconds on the software GPU. Volumes of 48³ voxels of 2 mm under a
// warp of 2.7 mm per component (3.2 mm, 1.6 voxels, on average; 4.7 mm at most), planar pairs of 64² voxels of 2 mm.
//
// The field d found must bring the moving image back: |T(p + d(p)) − p| averaged over the body. At the structures'
// edges the demons recover the normal component of the warp to about 0.07 voxel; what remains is the component along
// the edges and inside the flat interior of the body, which only the smoothing of the field fills in (the aperture
// problem). With the default parameters the runs stop, by their similarity, at 0.6 to 0.7 voxel without Adam, and at
// 0.4 voxel with Adam, whose smoothed moments carry the update further; a run to the equilibrium (300 iterations)
// reaches 0.48 voxel but takes 15 s. The bounds below are those, with a margin of 0.05 voxel; the mean NCC of the last
// level must exceed 0.98.
#include "DemonsTestSupport.h"

#include "Reg/dense/DemonsImageRegistration.h"

#include "TarvonixLib/deformations/GlDenseDeformation.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  struct EndToEndCase
  {
    char const* name;
    DemonsImageRegistration::Adjustment adjustment;
    DemonsImageRegistration::GradientType gradient;
    bool adam;
    bool planar;
    double poseDegrees;
    double maxErrorVoxels;
  };

  void PrintTo(EndToEndCase const& c, std::ostream* out)
  {
    *out << c.name;
  }

  using R = DemonsImageRegistration;
  EndToEndCase const kCases[] = {
      {"DiffeomorphicSymmetric", R::Diffeomorphic, R::Symmetric, false, false, 0.0, 0.7},
      {"Additive", R::Additive, R::Symmetric, false, false, 0.0, 0.7},
      {"Adam", R::Diffeomorphic, R::Symmetric, true, false, 0.0, 0.45},
      {"ReferenceGradient", R::Diffeomorphic, R::Reference, false, false, 0.0, 0.7},
      {"MovingGradient", R::Diffeomorphic, R::Moving, false, false, 0.0, 0.7},
      {"PlanarPair", R::Diffeomorphic, R::Symmetric, false, true, 0.0, 0.7},
      {"PoseRotated30DegreesAboutZ", R::Diffeomorphic, R::Symmetric, false, false, 30.0, 0.7},
  };

  class DemonsEndToEnd : public RegGLTest, public ::testing::WithParamInterface<EndToEndCase>
  {
  };
} // namespace

TEST_P(DemonsEndToEnd, TheFieldUndoesTheWarp)
{
  EndToEndCase const& c = GetParam();
  DemonsPair const pair = c.planar ? DemonsPair(64, 2.0, 3.5, true, poseMatrix(c.poseDegrees, {3.0, -2.0, 0.0}))
                                   : DemonsPair(48, 2.0, 2.7, false, poseMatrix(c.poseDegrees, {3.0, -2.0, 1.0}));
  double const voxelMm = pair.spacing.x();
  double const before = pair.meanErrorMm(nullptr);
  ASSERT_GT(before, 1.2 * voxelMm) << "the start is within the tolerance";

  DemonsImageRegistration registration(pair.fixed.get(), pair.moving.get(), false);
  registration.initializeTransformationModel();
  registration.p_adjustment = c.adjustment;
  registration.p_gradientType = c.gradient;
  registration.p_useAdamOptimizer = c.adam;
  registration.p_verbose = false;
  std::shared_ptr<GlDenseDeformation> const deformation = registration.deformation();
  ASSERT_NE(deformation, nullptr);
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  EXPECT_EQ(pair.moving->sharedDeformation(-1), deformation) << "the same object carries the result";

  double const after = pair.meanErrorMm(deformation.get());
  EXPECT_LT(after, c.maxErrorVoxels * voxelMm) << "from " << before;
  EXPECT_GT(registration.bestSimilarityValue(), 0.98);
}

INSTANTIATE_TEST_SUITE_P(Variants, DemonsEndToEnd, ::testing::ValuesIn(kCases),
                         [](auto const& info) { return std::string(info.param.name); });
