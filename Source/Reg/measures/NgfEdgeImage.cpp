// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/NgfEdgeImage.h"

#include "Reg/measures/ImageNoiseLevel.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// The Gaussian's weights, normalised to sum 1, reaching 3σ to either side.
    std::vector<float> gaussian(double sigmaVoxels)
    {
      // σ = 1.5 gives radius 5 and 11 weights; the odd length leaves one weight at the centre.
      int const radius = static_cast<int>(std::ceil(3.0 * sigmaVoxels));
      return GlSmoothingFilter::gaussianWeights(2 * radius + 1, sigmaVoxels);
    }

    /// Channel 0 of `image` as floats convolved with `weights` along every axis it extends along. Each sum takes the
    /// finite voxels inside the image alone, divided by their weight: non-finite voxels stay non-finite and leave
    /// their neighbours as the finite voxels around them make them, and no border is read as a value.
    std::unique_ptr<MemImage> smoothed(MemImage const& image, std::vector<float> const& weights)
    {
      ImageDescriptor descriptor = image.descriptor();
      descriptor.pixelType = PixelType::Float;
      descriptor.channels = 1;
      std::unique_ptr<MemImage> copy = MemImage::create(descriptor);
      float* const out = static_cast<TypedImage<float>*>(copy.get())->pointer();
      std::array<std::int64_t, 3> const size{image.width(), image.height(), image.slices()};
      // Index distance between neighbours along x, y and z: 1, 10 and 200 for a 10 x 20 x 5 image.
      std::array<std::int64_t, 3> const stride{1, size[0], size[0] * size[1]};
      auto const voxels = static_cast<std::size_t>(size[0] * size[1] * size[2]);
      // Values and weights of the finite voxels; a non-finite voxel has weight 0.
      std::vector<double> values(voxels);
      std::vector<double> mass(voxels);
      std::vector<bool> finite(voxels);
      for (std::size_t i = 0; i < voxels; ++i)
      {
        // Channels lie next to each other, so stepping by their number picks channel 0 of each
        // voxel.
        double const v = image.valueDouble(i * static_cast<std::size_t>(image.channels()));
        finite[i] = std::isfinite(v);
        values[i] = finite[i] ? v : 0.0;
        mass[i] = finite[i] ? 1.0 : 0.0;
      }
      auto const radius = static_cast<std::int64_t>(weights.size() / 2);
      // Each pass writes to separate buffers, because neighbours must still read the values from
      // before the pass.
      std::vector<double> nextValues(voxels);
      std::vector<double> nextMass(voxels);
      for (int axis = 0; axis < 3; ++axis)
      {
        std::int64_t const extent = size[axis];
        if (extent < 2)
          continue;
        std::int64_t const step = stride[axis];
        auto const count = static_cast<std::int64_t>(voxels);
        int const threads = ImageSampling::loopThreads(count * (2 * radius + 1));
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::int64_t index = 0; index < count; ++index)
        {
          auto const i = static_cast<std::size_t>(index);
          // In a 10 x 20 slice, index 37 lies at 37 % 10 = 7 along x and at (37 / 10) % 20 = 3
          // along y.
          std::int64_t const along = (static_cast<std::int64_t>(i) / step) % extent;
          double sum = 0.0;
          double weight = 0.0;
          for (std::int64_t k = -radius; k <= radius; ++k)
          {
            std::int64_t const at = along + k;
            // Without this check the index would run on into the next row or slice, or out of the
            // array.
            if (at < 0 || at >= extent)
              continue;
            std::size_t const j = static_cast<std::size_t>(static_cast<std::int64_t>(i) + k * step);
            double const w = weights[static_cast<std::size_t>(k + radius)];
            sum += w * values[j];
            // The weight is carried through all axes like the values, and the division comes once
            // at the end. With weights 0.25, 0.5, 0.25 and a row starting 4, 8, the first voxel
            // sums 4 over weight 0.75 and becomes 5.33, not darkened by the border.
            weight += w * mass[j];
          }
          nextValues[i] = sum;
          nextMass[i] = weight;
        }
        values.swap(nextValues);
        mass.swap(nextMass);
      }
      // A non-finite voxel may have gathered weight from its neighbours, so `finite` decides;
      // infinities come out as NaN too.
      for (std::size_t i = 0; i < voxels; ++i)
        out[i] = finite[i] && mass[i] > 0.0 ? static_cast<float>(values[i] / mass[i])
                                            : std::numeric_limits<float>::quiet_NaN();
      return copy;
    }
  } // namespace

  // Measures range and noise once per image and revision and returns the σ the image calls for, 0
  // when it needs no smoothing. A changed image also drops the smoothed copy, so `read` cannot
  // return an outdated one.
  double NgfEdgeImage::assess(SharedImage const& image)
  {
    if (m_image != &image || m_revision != image.revision())
    {
      MemImage const* const pixels = image.mem();
      m_range = pixels ? UnitIntensityRange::of(*pixels, true) : UnitIntensityRange();
      ImageNoiseLevel::Estimate const found = pixels ? ImageNoiseLevel::estimate(*pixels) : ImageNoiseLevel::Estimate{};
      m_noise = found.noise;
      double const width = m_range.maximum() - m_range.minimum();
      m_copy.reset();
      m_kernel.clear();
      m_sigma = 0.0;
      // These defaults stand for an image without pixels or with constant values.
      m_bulkShare = 1.0;
      m_wanted = 0.0;
      m_widest = kSmoothingVoxels;
      m_noiseShare = 0.0;
      if (pixels && width > 0.0)
      {
        // Noise is judged against the span of the bulk of the values, so a few outliers do not
        // hide it. Values from 0 to 1000 with a bulk from 0 to 200 give a share of 0.2, and noise
        // of 10 then counts as 10 / 200 = 0.05.
        if (found.bulkHigh > found.bulkLow)
          m_bulkShare = std::min(1.0, (found.bulkHigh - found.bulkLow) / width);
        m_noiseShare = m_noise / (m_bulkShare * width);
        // The cap never falls below `kSmoothingVoxels`, the least σ that `smoothingFor` returns.
        m_widest = std::max(kSmoothingVoxels, widestFor(*pixels));
        if (m_noiseShare > kNoiseToSmooth)
          m_wanted = std::min(smoothingFor(m_noiseShare, pixels->slices() > 1 ? 3 : 2), m_widest);
      }
      m_image = &image;
      m_revision = image.revision();
    }
    return m_wanted;
  }

  // Returns either `image` itself or the smoothed copy held here, which is replaced when another
  // σ, image or revision is read.
  SharedImage& NgfEdgeImage::read(SharedImage& image, double sigma, char const* name)
  {
    // Comes first because the tests below rely on the range, and on any copy, belonging to this
    // image and revision.
    assess(image);
    MemImage const* const pixels = image.mem();
    // Written as a negation so that a NaN σ also means no smoothing.
    if (!pixels || !(sigma > 0.0) || m_range.isConstant())
    {
      m_copy.reset();
      m_kernel.clear();
      m_sigma = 0.0;
      return image;
    }
    if (!m_copy || m_sigma != sigma)
    {
      m_sigma = sigma;
      m_kernel = gaussian(sigma);
      m_copy = std::make_unique<SharedImage>(std::shared_ptr<Image>(smoothed(*pixels, m_kernel)));
      Log::write(Log::Info, "",
                 "NGF reads the {} image smoothed by a Gaussian of {:.3g} voxels (its noise: {:.2g} % of the span of "
                 "its values)",
                 name, sigma, 100.0 * m_noiseShare);
    }
    return *m_copy;
  }

  SharedImage& NgfEdgeImage::of(SharedImage& image, char const* name)
  {
    return read(image, assess(image), name);
  }

  // The shortest axis of at least 3 voxels sets the limit; without such an axis there is none,
  // hence infinity.
  double NgfEdgeImage::widestFor(MemImage const& image)
  {
    double widest = std::numeric_limits<double>::infinity();
    for (int const extent : {image.width(), image.height(), image.slices()})
      if (extent >= 3)
        widest = std::min(widest, kImageExtentsPerSigma * extent);
    return widest;
  }

  // Solves noiseShare · (2 √π σ)^(−d/2) = kNoiseLeft for σ. Noise four times `kNoiseLeft` needs 4
  // / 3.545 = 1.13 voxels over two axes, but only 4^(2/3) / 3.545 = 0.71 over three, before the
  // lower bound applies.
  double NgfEdgeImage::smoothingFor(double noiseShare, int axes)
  {
    // White noise smoothed by a Gaussian of σ voxels along d axes keeps (2 √π σ)^(−d/2) of its deviation.
    double const toLeave = std::pow(noiseShare / kNoiseLeft, 2.0 / axes) / (2.0 * std::sqrt(std::numbers::pi));
    return std::max(kSmoothingVoxels, toLeave);
  }

  // Expected gradient magnitude due to noise alone, with values as fractions of the image's range
  // and lengths in the units of `spacing`. It uses the kernel of the current copy, so it describes
  // the image as last read.
  double NgfEdgeImage::noiseGradient(Eigen::Vector3d const& spacing, int axes) const
  {
    double const width = m_range.maximum() - m_range.minimum();
    if (!(width > 0.0))
      return 0.0;
    // For white noise of deviation 1 convolved with weights g along each axis, the central difference along one axis
    // has variance Σ (g[i+1] − g[i−1])² / 4 times Σ g² for each other axis.
    static std::vector<float> const kUnsmoothed{1.0f};
    std::vector<float> const& g = m_copy ? m_kernel : kUnsmoothed;
    double sumOfSquares = 0.0;
    double differenceSquares = 0.0;
    auto const at = [&g](std::ptrdiff_t i) -> double
    { return i >= 0 && i < static_cast<std::ptrdiff_t>(g.size()) ? g[static_cast<std::size_t>(i)] : 0.0; };
    // Runs one step past either end, where the difference is still non-zero. The single weight 1
    // gives 0.25 at −1 and at 1, so 0.5 in all.
    for (std::ptrdiff_t i = -1; i <= static_cast<std::ptrdiff_t>(g.size()); ++i)
    {
      sumOfSquares += at(i) * at(i);
      differenceSquares += (at(i + 1) - at(i - 1)) * (at(i + 1) - at(i - 1)) / 4.0;
    }
    double variance = 0.0;
    for (int axis = 0; axis < axes; ++axis)
      variance += differenceSquares * std::pow(sumOfSquares, axes - 1) / (spacing[axis] * spacing[axis]);
    return m_noise / width * std::sqrt(variance);
  }

  double NgfEdgeImage::epsilon(Eigen::Vector3d const& spacing, int axes) const
  {
    // Call after `read`: the noise term only enters while a smoothed copy exists.
    double const floor = m_bulkShare * kCleanEpsilon;
    return m_copy ? std::max(floor, kEpsilonInNoiseGradients * noiseGradient(spacing, axes)) : floor;
  }

  void NgfEdgeImage::forget()
  {
    // Clearing the address is enough to make the next `assess` measure again, even for a new image
    // at the same address and revision.
    m_image = nullptr;
    m_copy.reset();
    m_kernel.clear();
    m_sigma = 0.0;
  }
} // namespace Tarvonix
