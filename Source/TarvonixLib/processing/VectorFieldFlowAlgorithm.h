// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixCore/Parameter.h"

#include <memory>

namespace Tarvonix
{
  class GlDenseDeformation;
  class SharedImage;
  class SharedImageSet;

  /// The flow of a stationary velocity field: its exponential exp(u), a displacement field, by scaling and squaring,
  /// and the composition of a dense deformation with such an exponential. Runs on the GPU.
  ///
  /// Fields are displacement (velocity) fields in world millimetres as `GlDenseDeformation` holds them.
  /// exp(u) is found by halving u n times, v0 = u / 2^n, and squaring n times, v_{k+1}(p) = v_k(p) + v_k(p + v_k(p))
  /// (v_k read between voxels by linear interpolation, clamped at the border as the deformation does).
  ///
  /// Parameters, in the order they are registered:
  /// - "maxSquarings" (int, 10): the largest n;
  /// - "maxScaledDisplacement" (double, 0.1): n is the smallest count for which the scaled field moves no voxel by
  ///   more than this many voxels of the field, max |u| / 2^n ≤ value · smallest spacing (max |u| is the largest
  ///   displacement of the update after masking, found by a GPU reduction), but at most "maxSquarings"; 0 or below
  ///   always takes "maxSquarings". Small steps keep the squarings accurate and the result invertible; each squaring
  ///   is one pass over the field.
  ///
  /// Mask set: `setSharedImageSetForMask` names an image (the focused one of the set) whose mask restricts the next
  /// composition: the update is set to 0 at field voxels whose world position falls outside the mask on that image's
  /// grid. The set is not owned and is dropped when `computeForDeformations` returns (whether it succeeded or not),
  /// since callers hand over sets of images that live only as long as one call. Without a mask set, or when its image
  /// has no mask, nothing is masked.
  ///
  /// As an algorithm (`compute`) it takes the velocity field of the input set's focused image (2 or 3 channels,
  /// millimetres) and hands over its exponential as a new one-image set on the same grid.
  ///
  /// Needs a current GL context. Not thread-safe.
  class TARVONIX_LIB_EXPORT VectorFieldFlowAlgorithm : public Algorithm
  {
  public:
    /// `dimension`: 2 or 3, of the fields the algorithm will see (2-D fields are integrated in their plane);
    /// `input`: a velocity field for `compute` (not owned; may be null when only `computeForDeformations` is used).
    explicit VectorFieldFlowAlgorithm(int dimension = 3, SharedImageSet* input = nullptr);
    ~VectorFieldFlowAlgorithm() override;

    int dimension() const { return m_dimension; }

    /// The set whose focused image's mask restricts the next `computeForDeformations` (not owned; null: none).
    void setSharedImageSetForMask(SharedImageSet const* set) { m_maskSet = set; }
    SharedImageSet const* sharedImageSetForMask() const { return m_maskSet; }

    /// output := current composed with exp(update): on the grid of `output`'s field, at each voxel p (world)
    ///   output(p) = v(p) + current(p + v(p)),  v = exp(update)
    /// in the `Deformation` convention (the result shows at p what the undeformed image shows at
    /// p + output(p)). `update` and `current` are read at world positions, so their grids need not be that of
    /// `output`; `output` may be the same object as either. When `exponential` is not null it receives v on the grid of
    /// `update` (its field must have that size and channel count). The fields written are marked changed on the
    /// GPU and their deformations told (`setChanged`). Drops the mask set. False (logged, status 1) without a GL
    /// context or on a failed pass; then `output` may hold a partial result.
    bool computeForDeformations(GlDenseDeformation const& update, GlDenseDeformation& output,
                                GlDenseDeformation* exponential, GlDenseDeformation const& current);

    /// v := exp(u) for two fields on the same grid (`u` and `v` may be one image); the number of squarings used
    /// is returned, -1 (logged) on failure. `mask` (may be null): 1 inside, 0 outside, on the field's grid.
    int computeExponential(SharedImage const& u, SharedImage& v, SharedImage const* mask = nullptr);

    /// The exponential of the input's focused image as a one-image set (see the class comment); status 0 or 1.
    void compute() override;
    OwningDataList takeOutput() override;

    Parameter<int> p_maxSquarings = {"maxSquarings", 10, this, "Maximum squarings"};
    Parameter<double> p_maxScaledDisplacement = {"maxScaledDisplacement", 0.1, this,
                                                 "Largest scaled displacement (voxels)"};

  private:
    struct Resources;

    int m_dimension = 3;
    SharedImageSet* m_input = nullptr;
    SharedImageSet const* m_maskSet = nullptr;
    std::unique_ptr<SharedImageSet> m_output;
    std::unique_ptr<Resources> m_resources;
  };
} // namespace Tarvonix
