// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/image/ImageDescriptor.h"

#include "TarvonixCore/Parameter.h"

#include <memory>
#include <optional>

namespace Tarvonix
{
  class Deformation;
  class GlDenseDeformation;
  class SharedImageSet;

  /// The inverse of a deformation as a dense displacement field on a target grid: at every voxel centre q of the
  /// grid (world) a displacement v(q) with v(q) = −d(q + v(q)), so that q + v(q) is the point the deformation moves
  /// onto q (q + v(q) + d(q + v(q)) = q). Shown over the undeformed image, v draws where the deformation takes each
  /// point, which is what a deformed-grid display needs.
  ///
  /// Found per voxel by the fixed-point iteration v ← −d(q + v), from v = −d(q), until a step changes v by less than
  /// "tolerance" millimetres or "maxIterations" steps were made. It converges where d moves points by less than their
  /// distance (the deformation is invertible with a Jacobian of d below 1 in norm); elsewhere the last iterate stays.
  /// Works on the CPU through `Deformation::displacement`, so any kind of deformation can be inverted.
  ///
  /// Input: an image set whose focused image carries the deformation; the target grid is that image's grid (size,
  /// spacing, pose) unless `setTargetGrid` gave another. Output: the inverse as a `GlDenseDeformation` (`inverse()`)
  /// and, through `takeOutput`, its field as a one-image set. Status 0 on success, 1 (logged) without an input
  /// image or deformation.
  class TARVONIX_LIB_EXPORT InvertDeformationAlgorithm : public Algorithm
  {
  public:
    explicit InvertDeformationAlgorithm(SharedImageSet* input);
    ~InvertDeformationAlgorithm() override;

    /// One image set with a deformation on its focused image.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// The grid of the inverse field (none: the input image's grid).
    void setTargetGrid(std::optional<ImageDescriptorWorld> grid) { m_targetGrid = std::move(grid); }

    /// The inverse of `deformation` on `grid` (a float field of 3 channels, 2 for a 2-D grid), by the iteration above.
    static std::unique_ptr<GlDenseDeformation> invert(Deformation const& deformation, ImageDescriptorWorld grid,
                                                      int maxIterations, double toleranceMm);
    /// An element of the inversion's loop is a query of the deformation: about 3 light elements through a free-form
    /// grid (`ImageSampling::loopThreads`; 5 through a dense field on the CPU).
    static constexpr double kWorkPerQuery = 3.0;

    void compute() override;
    OwningDataList takeOutput() override;
    /// The last result; null before a successful `compute`.
    std::shared_ptr<GlDenseDeformation> inverse() const { return m_inverse; }

    Parameter<int> p_maxIterations = {"maxIterations", 50, this, "Maximum iterations"};
    Parameter<double> p_tolerance = {"tolerance", 1e-3, this, "Tolerance (mm)"};

  private:
    SharedImageSet* m_input = nullptr;
    std::optional<ImageDescriptorWorld> m_targetGrid;
    std::shared_ptr<GlDenseDeformation> m_inverse;
  };
} // namespace Tarvonix
