// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/UnitIntensityRange.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace Tarvonix
{
  class MemImage;
  class SharedImage;

  /// What NGF reads of one image: its intensity range, the deviation of its noise (`ImageNoiseLevel`) and, on a
  /// noisy image, a copy smoothed by a Gaussian, found once and kept while the image's pixels stay the same (by its
  /// revision).
  ///
  /// Noise gives every pixel a gradient of random direction. Where those gradients outweigh the edges, NGF's value
  /// is mostly noise, and it changes with how the moving grid's pixels fall between the fixed grid's (linear
  /// interpolation averages noise away between pixels, not at them): a run stops on the nearest pose that aligns the
  /// two grids, often the start; and, since a pixel the moving image does not cover adds 0, every pose that pushes a
  /// noisy background out of the overlap loses what its noise added, so the start, where the two images cover each
  /// other whole, holds the run. A scan's own fine texture, which the estimate counts as noise (about half a percent
  /// of the span of its values), already does this; so a noisy image is read smoothed, and its edge parameter ε lies
  /// at three times the deviation of the smoothed noise's gradient where that is more than its floor: the noise then
  /// adds about (1/2)(1/10)² per pixel, where real edges add up to 1.
  class TARVONIX_REG_EXPORT NgfEdgeImage
  {
  public:
    /// ε's floor, in intensities on 0 … 1 per millimetre, by the span of the bulk of an image's values (its 1st to
    /// 99th percentile), not by its range, which one hot voxel widens. It lies above the gradient of a single
    /// rounding step of an 8-bit image (1/255 over a central difference of 5 mm: about 8e-4), so that the steps that
    /// rounding leaves in flat regions weigh little against real edges.
    static constexpr double kCleanEpsilon = 2e-3;
    /// The noise below which an image is read as it is, as a share of the span of its values (1st to 99th
    /// percentile): above the rounding of 8-bit values (1 / 255 / √12, about 0.11 %) and a synthetic phantom's
    /// (about 0.24 %), below a scan's texture (0.4 to 0.6 % on slices of the T1 template). Smoothing an image with
    /// sharp edges and no texture widens its edges, and an affine run then shrinks the moving image to steepen them.
    static constexpr double kNoiseToSmooth = 3e-3;
    /// The least Gaussian that smooths a noisy image, in voxels. On 42 brain-slice pairs, each clean and with noise
    /// of 0.3, 1, 2 and 5 %, a Gaussian of 1.5 voxels on every image reached the truth in more runs than one of 1 or
    /// 2 (203, 190 and 202 of 210); this threshold with a wider Gaussian on the noisiest (`kNoiseLeft`) gives 204.
    static constexpr double kSmoothingVoxels = 1.5;
    /// The noise a smoothed image keeps at most, as a share of the span of its values, where that takes a Gaussian
    /// wider than `kSmoothingVoxels`: about a clean scan's texture.
    static constexpr double kNoiseLeft = 4e-3;
    /// The widest Gaussian that noise widens the smoothing to, as a share of an image's smallest extent.
    static constexpr double kImageExtentsPerSigma = 1.0 / 8.0;
    /// ε of a noisy image, in deviations of its smoothed noise's gradient.
    static constexpr double kEpsilonInNoiseGradients = 3.0;

    /// Finds the range and noise of `image` (kept while its pixels stay the same) and returns the Gaussian, in
    /// voxels, that its noise asks for: 0 where it is read as it is.
    double assess(SharedImage const& image);
    /// The image NGF reads for `image` smoothed by a Gaussian of `sigma` voxels (called `name` in the log line that
    /// says so): its smoothed copy, or `image` itself where `sigma` is 0. NGF reads both images of a pair alike, by
    /// the wider Gaussian either asks for: one image smoothed and the other not have edges of different widths, and
    /// the measure's optimum moves off the true pose.
    SharedImage& read(SharedImage& image, double sigma, char const* name);
    /// The widest Gaussian, in voxels, that the image last given to `assess` takes (`widestFor`, at least
    /// `kSmoothingVoxels`): a pair is read by the wider Gaussian either image asks for, but no wider than either takes.
    double widest() const { return m_widest; }
    /// `read` by the Gaussian that `image` alone asks for.
    SharedImage& of(SharedImage& image, char const* name);
    /// The range, noise and smoothing of the image last given to `read`.
    UnitIntensityRange const& range() const { return m_range; }
    double noise() const { return m_noise; }
    double smoothingVoxels() const { return m_copy ? m_sigma : 0.0; }
    /// The deviation, per millimetre, of the gradient NGF takes (central differences along `axes` axes of spacing
    /// `spacing`) of the image's noise after its smoothing, as a share of its range: 0 where the range is 0.
    double noiseGradient(Eigen::Vector3d const& spacing, int axes) const;
    /// ε of the image last given to `of`, in intensities on 0 … 1 per millimetre: its floor (`kCleanEpsilon` times
    /// the bulk's share of the range), or on a smoothed image `kEpsilonInNoiseGradients` times `noiseGradient` where
    /// that is more.
    double epsilon(Eigen::Vector3d const& spacing, int axes) const;
    /// The Gaussian, in voxels, that smooths an image along `axes` axes whose noise is `noiseShare` of the span of
    /// its values: `kSmoothingVoxels`, or wider where the noise it leaves would be more than `kNoiseLeft`.
    static double smoothingFor(double noiseShare, int axes);
    /// The widest Gaussian, in voxels, that noise widens the smoothing of `image` to (never below
    /// `kSmoothingVoxels`): `kImageExtentsPerSigma` of its smallest extent along the axes of 3 voxels or more, so that
    /// a small image keeps its shape.
    static double widestFor(MemImage const& image);
    /// Keeps nothing: an image set anew may sit at the address of the one before, at its revision.
    void forget();

  private:
    SharedImage const* m_image = nullptr;
    std::uint64_t m_revision = 0;
    UnitIntensityRange m_range;
    double m_noise = 0.0;
    std::unique_ptr<SharedImage> m_copy;
    /// The noise as a share of the span of the bulk of the values, and the Gaussian it asks for (0: none).
    double m_noiseShare = 0.0;
    double m_wanted = 0.0;
    double m_widest = kSmoothingVoxels;
    /// The share of the range that the bulk of the values spans (1st to 99th percentile of the voxels the noise
    /// estimate reads, `ImageNoiseLevel::Estimate`): the noise is judged against it and ε's floor belongs to it, so
    /// that neither a few hot voxels, which widen the range, nor a wide empty background, which would pull the
    /// percentiles of all voxels onto the background, move them.
    double m_bulkShare = 1.0;
    /// The smoothing Gaussian's deviation in voxels, and its weights normalised to sum 1.
    double m_sigma = 0.0;
    std::vector<float> m_kernel;
  };
} // namespace Tarvonix
