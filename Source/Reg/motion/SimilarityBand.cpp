// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/SimilarityBand.h"

#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    /// How a window slides over an image: `length` positions along the sliding direction, `across` lines across
    /// it; the element at (along a, across b) is at a · alongStride + b · acrossStride.
    struct Layout
    {
      float const* pixels;
      int length;
      int across;
      long alongStride;
      long acrossStride;
      float at(int along, int acrossLine) const { return pixels[along * alongStride + acrossLine * acrossStride]; }
    };

    /// The window correlation shared by `kernelLNCC` and `verticalKernelLNCC`.
    std::vector<double> slidingCorrelation(Layout const& image, Layout const& kernel, int rows, bool centered)
    {
      int const length = image.length;
      std::vector<double> result(static_cast<std::size_t>(std::max(length, 0)), 0.0);
      int const k = kernel.length;
      int const h = k / 2;
      int const e = centered ? h : k;
      // Only lines that both the kernel and the image have take part.
      int const lines = std::min({rows - 1, kernel.across, image.across});
      if (lines <= 0 || k <= 0)
        return result;

        // Every position writes only its own value, so the result does not depend on the thread count. A small
      // correlation runs on one thread: starting a thread team would cost more than it saves.
      long long const work = static_cast<long long>(length) * lines * k;
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(work))
      for (int t = -h; t < length - e; ++t)
      {
        double count = 0.0, sv = 0.0, su = 0.0, svv = 0.0, suu = 0.0, suv = 0.0;
        int const first = std::max(0, -t);
        int const last = std::min(k, length - t);
        for (int j = 0; j < lines; ++j)
          for (int i = first; i < last; ++i)
          {
            double const v = image.at(t + i, j);
            if (!(v > 0.0))
              continue;
            double const u = kernel.at(i, j);
            count += 1.0;
            sv += v, su += u, svv += v * v, suu += u * u, suv += u * v;
          }
        double value = 0.0;
        if (count > 0.0)
        {
          double const varV = svv - sv * sv / count;
          double const varU = suu - su * su / count;
          if (varV > 0.0 && varU > 0.0)
            value = (suv - su * sv / count) / std::sqrt(varU * varV);
        }
        result[static_cast<std::size_t>(t + e)] = value;
      }
      return result;
    }
  } // namespace

  std::unique_ptr<TypedImage<float>> computeInverseSimilarityBand(TypedImage<float> const* backward)
  {
    if (!backward)
      return nullptr;
    auto out = TypedImage<float>::create(backward->width(), backward->height(), 1, 1);
    out->fill(0.0f);
    int const n = backward->width(), w = backward->height();
    for (int y = 0; y < w; ++y)
      for (int x = 0; x + y + 1 < n; ++x)
        out->setValue(backward->value(x + y + 1, y), x, y);
    return out;
  }

  std::vector<double> integrateSimilarityBand(TypedImage<float> const* band, int maxRows, bool skipFirstRow)
  {
    int const n = band ? band->width() : 0;
    std::vector<double> result(static_cast<std::size_t>(n), std::numeric_limits<double>::quiet_NaN());
    if (!band)
      return result;
    int const r = std::min(band->height(), maxRows);
    int const s = skipFirstRow ? 1 : 0;
    if (s >= r)
      return result;
    for (int x = 0; x < n; ++x)
    {
      double sum = 0.0;
      int count = 0;
      for (int y = s; y < r; ++y)
        if (float const v = band->value(x, y); v > 0.0f)
          sum += v, ++count;
      if (count > 0)
        result[static_cast<std::size_t>(x)] = sum / count;
    }
    return result;
  }

  std::vector<double> kernelLNCC(TypedImage<float> const& image, TypedImage<float> const& kernel, int rows,
                                 bool centered)
  {
    Layout const imageLayout{image.pointer(), image.width(), image.height(), 1, image.width()};
    Layout const kernelLayout{kernel.pointer(), kernel.width(), kernel.height(), 1, kernel.width()};
    return slidingCorrelation(imageLayout, kernelLayout, rows, centered);
  }

  std::vector<double> verticalKernelLNCC(TypedImage<float> const& image, TypedImage<float> const& kernel, int rows,
                                         bool centered)
  {
    Layout const imageLayout{image.pointer(), image.height(), image.width(), image.width(), 1};
    Layout const kernelLayout{kernel.pointer(), kernel.height(), kernel.width(), kernel.width(), 1};
    return slidingCorrelation(imageLayout, kernelLayout, rows, centered);
  }
} // namespace Tarvonix
