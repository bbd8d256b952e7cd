// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class ParametricDeformation;
  class SimilarityMeasureImpl;

  /// The similarity of a parametric registration and its analytic gradient with respect to the moving pose and
  /// the moving deformation's parameters, on the CPU: the measure's derivative with respect to the moved
  /// intensities (`SimilarityMeasureImpl::intensityDerivative`), chained through the derivative of the moving
  /// image's interpolant (`TrilinearGradientSampler`), the moving image's world → pixel matrix and the
  /// deformation's Jacobian (`DisplacementJacobian`).
  ///
  /// One evaluation walks the fixed pixels in OpenMP loops over the rows: a first pass samples the moving image
  /// and gathers the measure's sums (the value); when a gradient is asked for, it keeps each pixel's sample and the
  /// interpolant's derivative there (16 bytes per fixed pixel), and a second pass chains each pixel's ∂V/∂m
  /// through them into the parameters without sampling again (the measure's derivative needs the finished sums,
  /// so the chain cannot start before the first pass has ended). The
  /// pixel pairs are those of the CPU measures (fixed pixels inside the fixed mask whose moving position falls
  /// inside the moving image and its mask, each mask while the measure's switch for it is on, non-finite voxels
  /// left out as the measures leave them out), except that the
  /// moving image reaches one voxel beyond its last centre as it reaches one before its first (see
  /// `TrilinearGradientSampler`). The moving position of fixed pixel p is W (x + d(x)), with x its world position,
  /// d the deformation and W the moving world → pixel matrix.
  ///
  /// Both images are copied as float values when the pass is made (a run keeps its images' pixels), and all
  /// working storage is kept, so the voxel loops allocate nothing. The value is computed in double precision
  /// throughout, where the measures sample in single precision: it may differ from the measure's own value in the
  /// last digits, by the pixels of the margin, and for mutual information by its Parzen window (see
  /// `MutualInformationIntensityDerivative`).
  class TARVONIX_REG_EXPORT SimilarityGradientPass
  {
  public:
    class Impl;

    /// The pass for the measure's current images (image 1 fixed, image 2 moving) and the moving deformation; null
    /// when there is none, with the reason in words: a measure without derivative, images without CPU copy or of
    /// several channels, a deformation of another kind, or a projective image matrix.
    static std::unique_ptr<SimilarityGradientPass>
    create(SimilarityMeasureImpl const& measure, ParametricDeformation const& deformation, std::string& reason);
    ~SimilarityGradientPass();
    SimilarityGradientPass(SimilarityGradientPass const&) = delete;
    SimilarityGradientPass& operator=(SimilarityGradientPass const&) = delete;

    /// Number of deformation parameters the pass differentiates.
    int numberOfDeformationParameters() const;

    /// Fixed pixels per control point that a pass keeps at least when it compares a subset (see `rowStrideFor`).
    static constexpr std::int64_t samplesPerControlPoint = 8192;
    /// The row stride for `pixels` fixed pixels and a deformation of `controlPoints` control points: the largest s
    /// (at most 4) that leaves each control point `samplesPerControlPoint` pixels when one row in s² is compared,
    /// so 1 unless the control points lie far apart (a brain MRI of 1 mm voxels: 2 on a grid of 3 intervals per
    /// axis or under 5³ thin-plate points, 1 on a grid of 6 or more).
    static int rowStrideFor(std::int64_t pixels, int controlPoints);
    /// Compares only the fixed rows (y, z) with y and z multiples of `stride` (1, the default: every row): the cost
    /// and its gradient over a fixed lattice of rows, s² times cheaper, the same every evaluation. A control point
    /// that reaches hundreds of thousands of pixels gains nothing from the others but time.
    void setRowStride(int stride);
    int rowStride() const;

    /// The derivative of the moving world → pixel matrix with respect to one pose parameter (rows 0 to 2).
    using PoseDerivative = Eigen::Matrix<double, 3, 4>;

    /// The similarity for the moving world → pixel matrix `worldToMovingPixel` and the deformation parameters
    /// (`numberOfDeformationParameters()` values). With a gradient buffer it receives, in this order, ∂V/∂ of each
    /// pose parameter whose derivative `poseDerivatives` lists, then ∂V/∂ of each deformation parameter.
    double evaluate(Eigen::Matrix4d const& worldToMovingPixel, double const* deformationParameters,
                    std::vector<PoseDerivative> const& poseDerivatives, double* gradient);
    /// The pixel pairs that entered the last evaluation (0 before the first): none where the images do not
    /// overlap, whose value (0) is then no similarity.
    std::uint64_t pairCount() const;
    /// The light elements (see `ImageSampling::loopThreads`) that one compared pixel of an evaluation with a
    /// gradient costs: its sample, its derivative and the deformation's share. The passes take their threads by it.
    double workPerPixel() const;

  private:
    explicit SimilarityGradientPass(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
  };
} // namespace Tarvonix
