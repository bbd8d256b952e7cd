// SPDX-License-Identifier: Apache-2.0
#include "../FieldTestSupport.h"
#include "../GlTestSupport.h"
#include "../ProcessingTestSupport.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/processing/VectorFieldFlowAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  using VectorFieldFlowAlgorithmTest = LibGLTest;

  /// Calls f(pixel, world) for every voxel of the field.
  template <typename F>
  void forEachVoxel(GlDenseDeformation const& field, F f)
  {
    // Positions come from the image's own pose and spacing, so callers can sample another field at
    // the same world point even if its grid differs.
    SharedImage const& image = field.displacementField();
    ImageDescriptor const& d = image.descriptor();
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
          f(Eigen::Vector3i(x, y, z), image.pixelToWorld(Eigen::Vector3d(x, y, z)));
  }

  // Writes as many components as the field has channels, so z is dropped for a two-channel field.
  // It doesn't mark the image as changed; callers do that once with `setDirtyMem()` after their
  // loop.
  void setVoxel(GlDenseDeformation& field, Eigen::Vector3i const& p, Eigen::Vector3d const& value)
  {
    MemImage& mem = *field.displacementField().mem();
    for (int c = 0; c < mem.channels(); ++c)
      mem.setValueDouble(value[c], p.x(), p.y(), p.z(), c);
  }

  Eigen::Vector3d voxel(GlDenseDeformation const& field, Eigen::Vector3i const& p)
  {
    MemImage const& mem = *field.displacementField().mem();
    // Starts at zero so that a two-channel field reads as a displacement without a z component. A
    // field may have at most three channels here.
    Eigen::Vector3d value = Eigen::Vector3d::Zero();
    for (int c = 0; c < mem.channels(); ++c)
      value[c] = mem.valueDouble(p.x(), p.y(), p.z(), c);
    return value;
  }

  std::unique_ptr<GlDenseDeformation> copyOf(GlDenseDeformation const& field)
  {
    // `clone()` returns a pointer to the base class; the cast recovers the concrete type and the
    // new owner takes over the released object.
    return std::unique_ptr<GlDenseDeformation>(dynamic_cast<GlDenseDeformation*>(field.clone().release()));
  }

  /// exp(u) by scaling and squaring n times, on the CPU through `Deformation::displacement`.
  std::unique_ptr<GlDenseDeformation> exponentialOnCpu(GlDenseDeformation const& u, int n)
  {
    auto v = copyOf(u);
    // Divides the field by 2^n, for example by 16 for n = 4. Working in place is fine here because
    // each voxel reads only itself.
    forEachVoxel(*v, [&](Eigen::Vector3i const& p, Eigen::Vector3d const&)
                 { setVoxel(*v, p, std::ldexp(1.0, -n) * voxel(*v, p)); });
    // The values were written through the CPU memory, so the image has to be told that this copy
    // is now the current one before the field is sampled.
    v->displacementField().setDirtyMem();
    for (int k = 0; k < n; ++k)
    {
      // Squaring needs a second field: `displacement()` interpolates between neighbours of `v`,
      // and writing in place would mix old values with new ones.
      auto next = copyOf(*v);
      forEachVoxel(*v,
                   [&](Eigen::Vector3i const& p, Eigen::Vector3d const& w)
                   {
                     Eigen::Vector3d const vp = voxel(*v, p);
                     // Composes v with itself: move by v(w), then by v at the place reached. For a
                     // constant field this doubles the value, so n rounds bring c / 2^n back to c.
                     setVoxel(*next, p, vp + v->displacement(w + vp));
                   });
      next->displacementField().setDirtyMem();
      v = std::move(next);
    }
    return v;
  }

  /// The documented count of squarings: the least n with |u|max / 2^n ≤ limit · smallest spacing.
  int squaringsOnCpu(GlDenseDeformation const& u, double limitVoxels, int maxSquarings, bool is3D)
  {
    // Maxima are taken per component, so their norm is an upper bound on the longest vector:
    // voxels (3, 0, 0) and (0, 4, 0) give 5, not 4.
    Eigen::Vector3d largest = Eigen::Vector3d::Zero();
    forEachVoxel(u, [&](Eigen::Vector3i const& p, Eigen::Vector3d const&)
                 { largest = largest.cwiseMax(voxel(u, p).cwiseAbs()); });
    Eigen::Vector3d const spacing = u.displacementField().descriptor().spacing;
    // For a 2-D field the slice spacing is left out, since nothing moves across the single slice.
    double const ratio = largest.norm() / (limitVoxels * (is3D ? spacing.minCoeff() : spacing.head<2>().minCoeff()));
    // A ratio up to 1 needs no squaring, and returning early keeps a zero field away from the
    // logarithm. With a bound of 1.2 mm, limit 0.1 and spacing 1.5 mm the ratio is 1.2 / 0.15 = 8,
    // so n = 3; a ratio of 9 gives 4.
    return ratio <= 1.0 ? 0 : std::min(maxSquarings, static_cast<int>(std::ceil(std::log2(ratio))));
  }
} // namespace

TEST_F(VectorFieldFlowAlgorithmTest, OneCompositionEqualsTheCpuReferenceBuiltOnDisplacement)
{
  struct Case
  {
    char const* name;
    Eigen::Vector3i size;
    int channels;
    Eigen::Matrix4d currentPose; ///< the current field may lie on another grid
    double maxScaledDisplacement;
  };
  Eigen::Matrix4d const pose = obliquePose();
  Eigen::Matrix4d shifted = pose;
  // The offset is not a whole number of voxels on any axis, so reading the current field by voxel
  // index instead of by world position would give wrong values.
  shifted.block<3, 1>(0, 3) += Eigen::Vector3d(1.3, -0.7, 0.4);
  // A limit of 0 turns the adaptive count off, and the maximum of 4 squarings is then always used.
  std::vector<Case> const cases = {
      {"3-D, oblique pose, fixed squarings", {14, 12, 10}, 3, pose, 0.0},
      {"3-D, adaptive squarings", {14, 12, 10}, 3, pose, 0.1},
      {"3-D, current field on a shifted grid", {14, 12, 10}, 3, shifted, 0.1},
      {"2-D, two channels", {20, 16, 1}, 2, pose, 0.1},
      {"2-D, three channels", {20, 16, 1}, 3, pose, 0.0},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    bool const is3D = c.size.z() > 1;
    // Different spacing on each axis reveals a mix-up of axes or of millimetres and voxels.
    Eigen::Vector3d const spacing(1.5, 2.0, 2.5);
    auto const update =
        denseFieldOf(c.size, spacing, pose, smoothField(1.8, 20.0, Eigen::Vector3d::Zero(), !is3D), c.channels);
    auto const current = denseFieldOf(c.size, spacing, c.currentPose,
                                      smoothField(2.5, 30.0, Eigen::Vector3d(2, 1, 0), !is3D), c.channels);
    // Supplies the grid of the result; its copied values are overwritten by the call.
    auto output = copyOf(*update);

    VectorFieldFlowAlgorithm flow(is3D ? 3 : 2);
    flow.p_maxSquarings = 4;
    flow.p_maxScaledDisplacement = c.maxScaledDisplacement;
    // The third argument would receive the exponential; null means it is not wanted.
    ASSERT_TRUE(flow.computeForDeformations(*update, *output, nullptr, *current));
    EXPECT_EQ(flow.status(), Algorithm::Success);

    // Repeats the algorithm's choice of n, so that both sides run the same number of squarings and
    // differ by rounding and interpolation precision alone.
    int const n = c.maxScaledDisplacement > 0.0 ? squaringsOnCpu(*update, c.maxScaledDisplacement, 4, is3D) : 4;
    auto const v = exponentialOnCpu(*update, n);
    forEachVoxel(*output,
                 [&](Eigen::Vector3i const& p, Eigen::Vector3d const& w)
                 {
                   Eigen::Vector3d const vp = v->displacement(w);
                   // The exponential of the update acts first, and the current field is sampled at
                   // the point it leads to, not at w.
                   Eigen::Vector3d const expected = vp + current->displacement(w + vp);
                   Eigen::Vector3d const actual = voxel(*output, p);
                   // The tolerance is relative for displacements above 1 mm and absolute below,
                   // where a relative one would become too strict near zero.
                   ASSERT_LT((actual - expected).norm(), 2e-4 * std::max(1.0, expected.norm()))
                       << p.transpose() << ": " << actual.transpose() << " vs " << expected.transpose();
                 });
    // Guards the test itself: with n = 0 the squaring steps would go unchecked.
    EXPECT_GT(n, 0);
  }
}

TEST_F(VectorFieldFlowAlgorithmTest, ZeroAndConstantUpdatesHaveTheirKnownExponentials)
{
  Eigen::Vector3i const size(12, 10, 8);
  Eigen::Vector3d const spacing(2, 2, 2);
  auto const current = denseFieldOf(size, spacing, obliquePose(), smoothField(2.0, 25.0, Eigen::Vector3d::Zero()));
  auto const zero =
      denseFieldOf(size, spacing, obliquePose(), [](Eigen::Vector3d const&) { return Eigen::Vector3d::Zero(); });
  Eigen::Vector3d const c(0.7, -1.9, 3.2);
  auto const constant = denseFieldOf(size, spacing, obliquePose(), [&](Eigen::Vector3d const&) { return c; });
  auto output = copyOf(*zero);
  // Passed as the third argument below, to receive the exponential separately from the composed
  // result.
  auto exponential = copyOf(*zero);
  VectorFieldFlowAlgorithm flow(3);

  // exp(0) = 0: the current field comes back.
  ASSERT_TRUE(flow.computeForDeformations(*zero, *output, exponential.get(), *current));
  forEachVoxel(*output, [&](Eigen::Vector3i const& p, Eigen::Vector3d const&)
               { ASSERT_LT((voxel(*output, p) - voxel(*current, p)).norm(), 1e-5) << p.transpose(); });
  // exp of a constant is that constant, and composed with nothing it is the result.
  ASSERT_TRUE(flow.computeForDeformations(*constant, *output, exponential.get(), *zero));
  // Border voxels are included. A squaring step samples beyond the grid there, so the field has to
  // continue with its edge value, or the result would fall short of c.
  forEachVoxel(*output,
               [&](Eigen::Vector3i const& p, Eigen::Vector3d const&)
               {
                 ASSERT_LT((voxel(*output, p) - c).norm(), 1e-5) << p.transpose();
                 ASSERT_LT((voxel(*exponential, p) - c).norm(), 1e-5) << p.transpose();
               });
}

TEST_F(VectorFieldFlowAlgorithmTest, AFieldComposedWithTheExponentialOfItsNegativeIsTheIdentityInside)
{
  Eigen::Vector3i const size(24, 24, 24);
  Eigen::Vector3d const spacing(2, 2, 2);
  auto const velocity = denseFieldOf(size, spacing, obliquePose(), smoothField(3.0, 40.0, Eigen::Vector3d::Zero()));
  // The lambda owns its copy of the smooth field. Wrapping `-f(w)` in a `Vector3d` evaluates it at
  // once; returning the bare Eigen expression could leave a reference to the temporary behind.
  auto const negative = denseFieldOf(size, spacing, obliquePose(),
                                     [f = smoothField(3.0, 40.0, Eigen::Vector3d::Zero())](Eigen::Vector3d const& w)
                                     { return Eigen::Vector3d(-f(w)); });
  auto const zero =
      denseFieldOf(size, spacing, obliquePose(), [](Eigen::Vector3d const&) { return Eigen::Vector3d::Zero(); });
  auto forward = copyOf(*zero);
  auto roundTrip = copyOf(*zero);
  VectorFieldFlowAlgorithm flow(3);
  // Composed with the zero field, this yields the plain exponential of the velocity.
  ASSERT_TRUE(flow.computeForDeformations(*velocity, *forward, nullptr, *zero));
  // Follows exp(-v) with exp(v); the two cancel, so what is left in `roundTrip` is the error of
  // the numerical method.
  ASSERT_TRUE(flow.computeForDeformations(*negative, *roundTrip, nullptr, *forward));
  double sum = 0.0;
  int count = 0;
  forEachVoxel(*roundTrip,
               [&](Eigen::Vector3i const& p, Eigen::Vector3d const&)
               {
                 // Skips a margin of 4 voxels, where paths can leave the grid and the two fields
                 // no longer cancel. Indices 4 to 19 remain on each axis, 16³ = 4096 voxels.
                 if ((p.array() < 4).any() || (p.array() >= size.array() - 4).any())
                   return;
                 sum += voxel(*roundTrip, p).norm();
                 ++count;
               });
  // Below a tenth of a voxel on average, for displacements of up to 1.5 voxels.
  EXPECT_LT(sum / count, 0.2);
}

TEST_F(VectorFieldFlowAlgorithmTest, TheMaskSetZeroesTheUpdateOutsideItsMaskForOneCallOnly)
{
  Eigen::Vector3i const size(16, 12, 6);
  // Its length is about 1.15 mm, far below the limit of 100 voxels of 1 mm set further down, so
  // the count of squarings is 0.
  Eigen::Vector3d const c(1.0, 0.5, -0.25);
  auto const update = denseFieldOf(size, Eigen::Vector3d::Ones(), Eigen::Matrix4d::Identity(),
                                   [&](Eigen::Vector3d const&) { return c; });
  auto const zero = denseFieldOf(size, Eigen::Vector3d::Ones(), Eigen::Matrix4d::Identity(),
                                 [](Eigen::Vector3d const&) { return Eigen::Vector3d::Zero(); });
  // A masked image on the same box whose mask holds its left half (x < 0 in world).
  auto maskPixels = std::make_unique<TypedImage<unsigned char>>(16, 12, 6, 1);
  maskPixels->fill(0);
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 8; ++x)
        maskPixels->setValue(1, x, y, z);
  // Serves as the carrier of the mask; its pixels are not filled, as the expected result depends
  // on the mask alone.
  auto masked = std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, 16, 12, 6, 1));
  masked->setMask(std::make_shared<ExplicitMask>(std::move(maskPixels)));
  auto const maskSet = std::make_unique<SharedImageSet>(masked);

  auto output = copyOf(*zero);
  VectorFieldFlowAlgorithm flow(3);
  // No squaring, so that the exponential is the masked update itself (squarings would carry values across the
  // mask's edge).
  flow.p_maxScaledDisplacement = 100.0;
  // The algorithm gets a raw pointer, so `maskSet` must stay alive until the next call has used
  // it.
  flow.setSharedImageSetForMask(maskSet.get());
  EXPECT_EQ(flow.sharedImageSetForMask(), maskSet.get());
  ASSERT_TRUE(flow.computeForDeformations(*update, *output, nullptr, *zero));
  // The call has dropped the mask, so a caller who wants it again has to set it before each call.
  EXPECT_EQ(flow.sharedImageSetForMask(), nullptr);
  forEachVoxel(
      *output, [&](Eigen::Vector3i const& p, Eigen::Vector3d const&)
      { ASSERT_LT((voxel(*output, p) - (p.x() < 8 ? c : Eigen::Vector3d::Zero())).norm(), 1e-5) << p.transpose(); });

  // Same object and same input as before, now without a mask: the right half must receive c as
  // well.
  ASSERT_TRUE(flow.computeForDeformations(*update, *output, nullptr, *zero));
  forEachVoxel(*output, [&](Eigen::Vector3i const& p, Eigen::Vector3d const&)
               { ASSERT_LT((voxel(*output, p) - c).norm(), 1e-5) << p.transpose(); });
}

TEST_F(VectorFieldFlowAlgorithmTest, WritesIntoTheCurrentFieldWhenItIsTheOutput)
{
  Eigen::Vector3i const size(10, 9, 8);
  auto const update =
      denseFieldOf(size, Eigen::Vector3d::Ones(), obliquePose(), smoothField(0.8, 12.0, Eigen::Vector3d::Zero()));
  auto current =
      denseFieldOf(size, Eigen::Vector3d::Ones(), obliquePose(), smoothField(1.2, 15.0, Eigen::Vector3d(1, 0, 0)));
  // Holds the reference result. It has to be computed first, because the second call overwrites
  // `current`.
  auto separate = copyOf(*current);
  VectorFieldFlowAlgorithm flow(3);
  ASSERT_TRUE(flow.computeForDeformations(*update, *separate, nullptr, *current));
  int changes = 0;
  // Connected after the reference run, so the count covers just the in-place call.
  current->signalDeformationChanged.connect([&](DeformationEvent const&) { ++changes; });
  // `current` is read and written here. The composition samples it at displaced points, so its old
  // values must remain readable until the result is complete.
  ASSERT_TRUE(flow.computeForDeformations(*update, *current, nullptr, *current));
  // Listeners hear of one change per call, not one for each intermediate step.
  EXPECT_EQ(changes, 1);
  forEachVoxel(*current, [&](Eigen::Vector3i const& p, Eigen::Vector3d const&)
               { ASSERT_LT((voxel(*current, p) - voxel(*separate, p)).norm(), 1e-6) << p.transpose(); });
}

TEST_F(VectorFieldFlowAlgorithmTest, ComputeHandsOverTheExponentialOfTheInputField)
{
  Eigen::Vector3d const c(0.5, 1.5, 0.0);
  auto const field = denseFieldOf(
      {9, 7, 1}, Eigen::Vector3d(1.5, 1.5, 1), obliquePose(), [&](Eigen::Vector3d const&) { return c; }, 2);
  // The set is built on the field's own displacement image, so `field` and `input` share it.
  SharedImageSet input(field->sharedDisplacementField());
  VectorFieldFlowAlgorithm flow(2, &input);
  // Takes the route through `compute()`, with an image set as input and no current field to
  // compose with.
  auto const output = computedSet(flow);
  ASSERT_TRUE(output);
  SharedImage const& result = *output->get();
  EXPECT_TRUE(result.matrix().isApprox(field->displacementField().matrix()));
  EXPECT_EQ(result.descriptor().size(), Eigen::Vector3i(9, 7, 1));
  std::vector<double> const values = valuesOf(*result.mem());
  // Values are interleaved by channel, so even entries hold the x component 0.5 and odd ones the y
  // component 1.5.
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_NEAR(values[i], c[static_cast<int>(i % 2)], 1e-6) << i;

  VectorFieldFlowAlgorithm empty(3);
  // Without an input set `compute()` reports an error rather than an empty result.
  empty.compute();
  EXPECT_EQ(empty.status(), Algorithm::Error);
}
