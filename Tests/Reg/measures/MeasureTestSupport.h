// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../RegTestSupport.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/IntensityMask.h"

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Tarvonix::Testing
{
  /// Two images, their masks and poses, and whether the measure gets a transformer.
  struct ImagePair
  {
    std::unique_ptr<SharedImage> fixed;
    std::unique_ptr<SharedImage> moving;
    bool withTransformer = true;
    bool useMask1 = true;
    bool useMask2 = true;
  };

  /// A named way to build an image pair.
  struct PairCase
  {
    std::string name;
    std::function<ImagePair()> make;
  };

  /// Random stored values of type T in [lo, hi] (integers rounded).
  template <class T>
  std::unique_ptr<SharedImage> randomImage(Eigen::Vector3i const& size, unsigned seed, double lo, double hi,
                                           Eigen::Vector3d const& spacing = Eigen::Vector3d::Ones())
  {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    return makeImage<T>(
        size.x(), size.y(), size.z(),
        [&](int, int, int)
        {
          double const v = dist(random);
          return std::is_integral_v<T> ? std::round(v) : v;
        },
        spacing);
  }

  /// A smooth image of type T scaled to [0, range] with a little noise, so that interpolation matters.
  template <class T>
  std::unique_ptr<SharedImage> smoothImage(Eigen::Vector3i const& size, double range, unsigned seed = 1,
                                           Eigen::Vector3d const& spacing = Eigen::Vector3d::Ones())
  {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-0.03, 0.03);
    return makeImage<T>(
        size.x(), size.y(), size.z(),
        [&](int x, int y, int z)
        {
          double const v = std::clamp(smoothPattern(x, y, z) + noise(random), 0.0, 1.0) * range;
          return std::is_integral_v<T> ? std::round(v) : v;
        },
        spacing);
  }

  /// An explicit mask of the image's size, inside where `inside(x, y, z)`.
  inline std::shared_ptr<ExplicitMask> explicitMask(Eigen::Vector3i const& size,
                                                    std::function<bool(int, int, int)> const& inside)
  {
    auto pixels = TypedImage<unsigned char>::create(size.x(), size.y(), size.z(), 1);
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          pixels->setValue(inside(x, y, z) ? 1 : 0, x, y, z);
    return std::make_shared<ExplicitMask>(std::move(pixels));
  }

  /// The definition of the CPU measures evaluated plainly, pixel after pixel in one thread, through
  /// `getMovingCoord`, the measure's interpolation and the masks: what the parallel loop must reproduce.
  template <class F, class M>
  double serialReference(SharedImage& fixedImage, SharedImage& movingImage, ImageTransformer const* transformer,
                         int mode, bool absolute, unsigned long* count)
  {
    auto const& fixed = static_cast<TypedImage<F> const&>(*fixedImage.mem());
    auto const& moving = static_cast<TypedImage<M> const&>(*movingImage.mem());
    double s = 0, sf = 0, sm = 0, sff = 0, smm = 0, sfm = 0;
    unsigned long c = 0;
    for (int z = 0; z < fixed.slices(); ++z)
      for (int y = 0; y < fixed.height(); ++y)
        for (int x = 0; x < fixed.width(); ++x)
        {
          double const f = fixed.value(x, y, z);
          if (fixedImage.mask() && fixedImage.mask()->maskValue({x, y, z}, float(f)) == 0.0f)
            continue;
          double m = 0.0;
          Eigen::Vector3i voxel(x, y, z);
          if (transformer)
          {
            Eigen::Vector3f const p = transformer->getMovingCoord(Eigen::Vector3d(x, y, z)).cast<float>();
            if (!SimilarityMeasurePixelWise_CPU::interpolate(moving, p, m))
              continue;
            voxel = Eigen::Vector3i(int(p.x()), int(p.y()), moving.slices() == 1 ? 0 : int(p.z()));
          }
          else
            m = moving.value(x, y, z);
          // Masks see interpolated intensities in the stored scale: rounded for integer images.
          float const maskIntensity = std::is_integral_v<M> && transformer ? float(std::floor(m + 0.5)) : float(m);
          if (movingImage.mask() && movingImage.mask()->maskValue(voxel, maskIntensity) == 0.0f)
            continue;
          s += mode == 0 ? std::abs(f - m) : (f - m) * (f - m);
          sf += f;
          sm += m;
          sff += f * f;
          smm += m * m;
          sfm += f * m;
          ++c;
        }
    if (count)
      *count = c;
    if (c == 0)
      return 0.0;
    double const n = std::is_same_v<F, unsigned char> ? 255.0 : std::is_same_v<F, unsigned short> ? 65535.0 : 1.0;
    if (mode == 0)
      return 1.0 - (s / c) / n;
    if (mode == 1)
      return 1.0 - (s / c) / (n * n);
    double const vf = sff - sf * sf / c;
    double const vm = smm - sm * sm / c;
    if (vf <= 0 || vm <= 0)
      return 0.0;
    double const ncc = (sfm - sf * sm / c) / std::sqrt(vf * vm);
    return absolute ? std::abs(ncc) : ncc;
  }
} // namespace Tarvonix::Testing
