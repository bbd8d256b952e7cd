// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/LC2.h"

#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Layout of the per-pixel sums: count, regressors, target, packed upper triangle of regressor products,
    /// regressor-target products, target square.
    struct SumLayout
    {
      int k = 0;

      int size() const { return 1 + k + 1 + k * (k + 1) / 2 + k + 1; }
      int m(int i) const { return 1 + i; }
      int u() const { return 1 + k; }
      int mm(int i, int j) const
      {
        if (i > j)
          std::swap(i, j);
        // Row i of the packed upper triangle starts after the rows above it.
        return 2 + k + i * k - i * (i - 1) / 2 + (j - i);
      }
      int mu(int i) const { return 2 + k + k * (k + 1) / 2 + i; }
      int uu() const { return 2 + k + k * (k + 1) / 2 + k; }
    };

    /// Replaces the values along every line of one axis by their sums over the window of radius `radius`,
    /// clipped at the line's ends. `stride` is the distance of neighbours along the axis in pixels, `length`
    /// their number; lines start at the pixels listed by `starts`.
    void boxFilter(std::vector<double>& sums, int valuesPerPixel, std::vector<std::int64_t> const& starts,
                   std::int64_t stride, int length, int radius)
    {
      if (length < 2 || radius <= 0)
        return;
      auto const lines = static_cast<std::int64_t>(starts.size());
#pragma omp parallel
      {
        std::vector<double> prefix(static_cast<std::size_t>(length + 1) * valuesPerPixel);
#pragma omp for schedule(static)
        for (std::int64_t line = 0; line < lines; ++line)
        {
          std::int64_t const start = starts[static_cast<std::size_t>(line)];
          std::fill(prefix.begin(), prefix.begin() + valuesPerPixel, 0.0);
          for (int i = 0; i < length; ++i)
          {
            double const* value = &sums[static_cast<std::size_t>((start + i * stride) * valuesPerPixel)];
            double const* before = &prefix[static_cast<std::size_t>(i) * valuesPerPixel];
            double* after = &prefix[static_cast<std::size_t>(i + 1) * valuesPerPixel];
            for (int s = 0; s < valuesPerPixel; ++s)
              after[s] = before[s] + value[s];
          }
          for (int i = 0; i < length; ++i)
          {
            int const lo = std::max(0, i - radius);
            int const hi = std::min(length - 1, i + radius);
            double* out = &sums[static_cast<std::size_t>((start + i * stride) * valuesPerPixel)];
            double const* a = &prefix[static_cast<std::size_t>(lo) * valuesPerPixel];
            double const* b = &prefix[static_cast<std::size_t>(hi + 1) * valuesPerPixel];
            for (int s = 0; s < valuesPerPixel; ++s)
              out[s] = b[s] - a[s];
          }
        }
      }
    }

    bool sameGrid(Image const& a, Image const& b)
    {
      return a.width() == b.width() && a.height() == b.height() && a.slices() == b.slices();
    }
  } // namespace

  std::optional<LC2::PatchValue> LC2::patchValue(double n, std::span<double const> sumM, double sumU,
                                                 std::span<double const> sumMM, std::span<double const> sumMU,
                                                 double sumUU)
  {
    if (!(n >= 1.0))
      return std::nullopt;
    double const suu = sumUU - sumU * sumU / n;
    if (!(suu > constantThreshold * sumUU))
      return std::nullopt;
    auto const k = static_cast<int>(sumM.size());
    // Regression with an intercept through an in-order Cholesky factorisation of the centred regressor sums:
    // column j keeps what earlier columns leave of it; a column that keeps (almost) nothing is left out.
    std::vector<double> l(static_cast<std::size_t>(k * k), 0.0);
    std::vector<double> z(static_cast<std::size_t>(k), 0.0);
    std::vector<bool> kept(static_cast<std::size_t>(k), false);
    auto const s = [&](int i, int j) { return sumMM[static_cast<std::size_t>(i * k + j)] - sumM[i] * sumM[j] / n; };
    auto const at = [&](int i, int j) -> double& { return l[static_cast<std::size_t>(i * k + j)]; };
    double explained = 0.0;
    for (int j = 0; j < k; ++j)
    {
      double const sjj = s(j, j);
      if (!(sjj > constantThreshold * sumMM[static_cast<std::size_t>(j * k + j)]))
        continue;
      double residual = sjj;
      for (int c = 0; c < j; ++c)
        residual -= at(j, c) * at(j, c);
      if (!(residual > collinearThreshold * sjj))
        continue;
      double const ljj = std::sqrt(residual);
      at(j, j) = ljj;
      kept[static_cast<std::size_t>(j)] = true;
      for (int i = j + 1; i < k; ++i)
      {
        double v = s(i, j);
        for (int c = 0; c < j; ++c)
          v -= at(i, c) * at(j, c);
        at(i, j) = v / ljj;
      }
      double zj = sumMU[static_cast<std::size_t>(j)] - sumM[j] * sumU / n;
      for (int c = 0; c < j; ++c)
        zj -= at(j, c) * z[static_cast<std::size_t>(c)];
      zj /= ljj;
      z[static_cast<std::size_t>(j)] = zj;
      explained += zj * zj;
    }
    return PatchValue{std::clamp(explained / suu, 0.0, 1.0), std::sqrt(suu / n)};
  }

  double LC2::compute(int patchSize, TypedImage<float> const* image, MemImage const* mask,
                      TypedImage<float>* localValues)
  {
    if (!image || image->channels() < 2)
      return 0.0;
    if ((mask && !sameGrid(*mask, *image)) || (localValues && !sameGrid(*localValues, *image)))
    {
      Log::write(Log::Error, "LC2", "The mask and the local values need the image's size");
      return 0.0;
    }
    int const p = std::max(0, patchSize);
    int const width = image->width();
    int const height = image->height();
    int const slices = image->slices();
    int const channels = image->channels();
    SumLayout const layout{channels - 1};
    int const values = layout.size();
    auto const pixels = static_cast<std::int64_t>(width) * height * slices;
    std::vector<double> sums(static_cast<std::size_t>(pixels) * values, 0.0);

    // The products of every pixel that takes part.
    float const* data = image->pointer();
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < pixels; ++i)
    {
      auto const x = static_cast<int>(i % width);
      auto const y = static_cast<int>((i / width) % height);
      auto const z = static_cast<int>(i / (static_cast<std::int64_t>(width) * height));
      if (mask && mask->valueDouble(x, y, z, 0) == 0.0)
        continue;
      float const* pixel = data + i * channels;
      double const u = pixel[layout.k];
      if (!std::isfinite(u))
        continue;
      double* out = &sums[static_cast<std::size_t>(i * values)];
      out[0] = 1.0;
      out[layout.u()] = u;
      out[layout.uu()] = u * u;
      for (int a = 0; a < layout.k; ++a)
      {
        double const ma = pixel[a];
        out[layout.m(a)] = ma;
        out[layout.mu(a)] = ma * u;
        for (int b = a; b < layout.k; ++b)
          out[layout.mm(a, b)] = ma * static_cast<double>(pixel[b]);
      }
    }

    // Patch sums, one axis after the other.
    std::vector<std::int64_t> starts;
    starts.reserve(static_cast<std::size_t>(pixels));
    for (std::int64_t i = 0; i < pixels; i += width)
      starts.push_back(i);
    boxFilter(sums, values, starts, 1, width, p);
    starts.clear();
    for (int z = 0; z < slices; ++z)
      for (int x = 0; x < width; ++x)
        starts.push_back(static_cast<std::int64_t>(z) * width * height + x);
    boxFilter(sums, values, starts, width, height, p);
    starts.clear();
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(width) * height; ++i)
      starts.push_back(i);
    boxFilter(sums, values, starts, static_cast<std::int64_t>(width) * height, slices, p);

    long long const side = 2LL * p + 1;
    long long const full = slices > 1 ? side * side * side : side * side;
    double const needed = static_cast<double>(full / 2);
    // Sums per row, combined in order afterwards, so that the value does not depend on the threads.
    std::int64_t const rows = static_cast<std::int64_t>(height) * slices;
    std::vector<double> rowWeighted(static_cast<std::size_t>(rows), 0.0);
    std::vector<double> rowWeights(static_cast<std::size_t>(rows), 0.0);
    std::vector<double> mm(static_cast<std::size_t>(layout.k * layout.k));
    std::vector<double> m(static_cast<std::size_t>(layout.k));
    std::vector<double> mu(static_cast<std::size_t>(layout.k));
#pragma omp parallel for schedule(static) firstprivate(mm, m, mu)
    for (std::int64_t row = 0; row < rows; ++row)
    {
      auto const y = static_cast<int>(row % height);
      auto const z = static_cast<int>(row / height);
      for (int x = 0; x < width; ++x)
      {
        std::int64_t const i = row * width + x;
        double const* s = &sums[static_cast<std::size_t>(i * values)];
        std::optional<PatchValue> value;
        bool const centreTakesPart = !mask || mask->valueDouble(x, y, z, 0) != 0.0;
        if (centreTakesPart && s[0] > needed)
        {
          for (int a = 0; a < layout.k; ++a)
          {
            m[static_cast<std::size_t>(a)] = s[layout.m(a)];
            mu[static_cast<std::size_t>(a)] = s[layout.mu(a)];
            for (int b = 0; b < layout.k; ++b)
              mm[static_cast<std::size_t>(a * layout.k + b)] = s[layout.mm(a, b)];
          }
          value = patchValue(s[0], m, s[layout.u()], mm, mu, s[layout.uu()]);
        }
        if (value)
        {
          rowWeighted[static_cast<std::size_t>(row)] += value->lc2 * value->weight;
          rowWeights[static_cast<std::size_t>(row)] += value->weight;
        }
        if (localValues)
        {
          localValues->setValue(value ? static_cast<float>(value->lc2) : 0.0f, x, y, z, 0);
          if (localValues->channels() > 1)
            localValues->setValue(value ? static_cast<float>(value->weight) : 0.0f, x, y, z, 1);
        }
      }
    }
    double weighted = 0.0;
    double weights = 0.0;
    for (std::int64_t row = 0; row < rows; ++row)
    {
      weighted += rowWeighted[static_cast<std::size_t>(row)];
      weights += rowWeights[static_cast<std::size_t>(row)];
    }
    return weights > 0.0 ? weighted / weights : 0.0;
  }

  template <class T>
  std::unique_ptr<TypedImage<float>> LC2::createLC2Aux(TypedImage<float> const& first, TypedImage<T> const& second)
  {
    if (!sameGrid(first, second))
      return nullptr;
    MemImage const* multi = nullptr;
    MemImage const* single = nullptr;
    if (first.channels() >= 2)
    {
      multi = &first;
      single = &second;
    }
    else if (second.channels() >= 2)
    {
      multi = &second;
      single = &first;
    }
    else
    {
      Log::write(Log::Warning, "LC2", "LC2 needs one image with more than one channel");
      return nullptr;
    }
    auto combined = TypedImage<float>::create(first.width(), first.height(), first.slices(), 3);
    combined->setSpacing(first.spacing(), first.isSpacingMetric());
    for (int z = 0; z < first.slices(); ++z)
      for (int y = 0; y < first.height(); ++y)
        for (int x = 0; x < first.width(); ++x)
        {
          combined->setValue(static_cast<float>(multi->valueDouble(x, y, z, 0)), x, y, z, 0);
          combined->setValue(static_cast<float>(multi->valueDouble(x, y, z, 1)), x, y, z, 1);
          combined->setValue(static_cast<float>(single->valueDouble(x, y, z, 0)), x, y, z, 2);
        }
    return combined;
  }

  template std::unique_ptr<TypedImage<float>> LC2::createLC2Aux<unsigned char>(TypedImage<float> const&,
                                                                               TypedImage<unsigned char> const&);
  template std::unique_ptr<TypedImage<float>> LC2::createLC2Aux<unsigned short>(TypedImage<float> const&,
                                                                                TypedImage<unsigned short> const&);
  template std::unique_ptr<TypedImage<float>> LC2::createLC2Aux<float>(TypedImage<float> const&,
                                                                       TypedImage<float> const&);
} // namespace Tarvonix
