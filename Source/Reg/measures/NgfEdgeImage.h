// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/UnitIntensityRange.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>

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
  /// other whole, holds the run. On a noisy image NGF therefore reads a copy smoothed by a Gaussian, and its edge
  /// parameter ε lies at three times the deviation of the smoothed noise's gradient: the noise then adds about
  /// (1/2)(1/10)² per pixel, where real edges add up to 1.
  class TARVONIX_REG_EXPORT NgfEdgeImage
  {
  public:
    /// ε of an image read as it is, in intensities on 0 … 1 (its range) per millimetre. It lies above the gradient of a
    /// single rounding step of an 8-bit image (1/255 over a central difference of 5 mm: about 8e-4), so that the
    /// steps that rounding leaves in flat regions weigh little against real edges; with a far smaller ε they count
    /// as fully as edges and pull the maximum off the true pose.
    static constexpr double kCleanEpsilon = 2e-3;
    /// The noise below which an image is read as it is, as a share of its range: a little above the noise of a clean
    /// scan (about 2e-3 of the range on slices of the T1 template) and the rounding of 8-bit values (1 / 255 / √12,
    /// about 1.1e-3 of theirs).
    static constexpr double kNoiseToSmooth = 5e-3;
    /// The Gaussian that smooths a noisy image, in voxels.
    static constexpr double kSmoothingVoxels = 1.0;
    /// ε of a smoothed image, in deviations of its noise's gradient.
    static constexpr double kEpsilonInNoiseGradients = 3.0;

    /// The image NGF reads for `image` (called `name` in the log line that says it is smoothed): `image` itself, or
    /// its smoothed copy.
    SharedImage& of(SharedImage& image, char const* name);
    /// The range, noise and smoothing of the image last given to `of`.
    UnitIntensityRange const& range() const { return m_range; }
    double noise() const { return m_noise; }
    double smoothingVoxels() const { return m_copy ? kSmoothingVoxels : 0.0; }
    /// The deviation, per millimetre, of the gradient NGF takes (central differences along `axes` axes of spacing
    /// `spacing`) of the image's noise after its smoothing, as a share of its range: 0 where the range is 0.
    double noiseGradient(Eigen::Vector3d const& spacing, int axes) const;
    /// ε of the image last given to `of`, in intensities on 0 … 1 per millimetre: `kCleanEpsilon`, or on a smoothed
    /// image `kEpsilonInNoiseGradients` times `noiseGradient` where that is more.
    double epsilon(Eigen::Vector3d const& spacing, int axes) const;
    /// Keeps nothing: an image set anew may sit at the address of the one before, at its revision.
    void forget();

  private:
    SharedImage const* m_image = nullptr;
    std::uint64_t m_revision = 0;
    UnitIntensityRange m_range;
    double m_noise = 0.0;
    std::unique_ptr<SharedImage> m_copy;
  };
} // namespace Tarvonix
