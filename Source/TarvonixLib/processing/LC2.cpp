// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/LC2.h"

#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/processing/ImageSampling.h"
#include "TarvonixLib/processing/PatchSpreadRule.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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

      constexpr int size() const { return 1 + k + 1 + k * (k + 1) / 2 + k + 1; }
      constexpr int m(int i) const { return 1 + i; }
      constexpr int u() const { return 1 + k; }
      constexpr int mm(int i, int j) const
      {
        if (i > j)
          std::swap(i, j);
        // Row i of the packed upper triangle starts after the rows above it.
        return 2 + k + i * k - i * (i - 1) / 2 + (j - i);
      }
      constexpr int mu(int i) const { return 2 + k + k * (k + 1) / 2 + i; }
      constexpr int uu() const { return 2 + k + k * (k + 1) / 2 + k; }
    };

    /// Reads which pixels of a row take part: all without a mask, else those whose mask channel 0 is non-zero.
    /// The usual mask types are read directly; others through the image's generic read.
    class MaskRows
    {
    public:
      explicit MaskRows(MemImage const* mask)
        : m_mask(mask)
      {
        if (!mask)
          return;
        m_channels = mask->channels();
        if (auto const* bytes = dynamic_cast<TypedImage<unsigned char> const*>(mask))
          m_bytes = bytes->pointer();
        else if (auto const* shorts = dynamic_cast<TypedImage<unsigned short> const*>(mask))
          m_shorts = shorts->pointer();
        else if (auto const* floats = dynamic_cast<TypedImage<float> const*>(mask))
          m_floats = floats->pointer();
      }

      /// `flags[x]` of row y of slice z becomes 1 where the pixel takes part, 0 elsewhere.
      void read(int y, int z, std::span<unsigned char> flags) const
      {
        auto const width = static_cast<int>(flags.size());
        if (!m_mask)
        {
          std::fill(flags.begin(), flags.end(), static_cast<unsigned char>(1));
          return;
        }
        std::int64_t const first = (static_cast<std::int64_t>(z) * m_mask->height() + y) * width;
        if (m_bytes)
          readTyped(m_bytes, first, flags);
        else if (m_shorts)
          readTyped(m_shorts, first, flags);
        else if (m_floats)
          readTyped(m_floats, first, flags);
        else
          for (int x = 0; x < width; ++x)
            flags[static_cast<std::size_t>(x)] = m_mask->valueDouble(x, y, z, 0) != 0.0 ? 1 : 0;
      }

    private:
      template <class T>
      void readTyped(T const* data, std::int64_t first, std::span<unsigned char> flags) const
      {
        T const* pixel = data + first * m_channels;
        for (std::size_t x = 0; x < flags.size(); ++x, pixel += m_channels)
          flags[x] = static_cast<double>(*pixel) != 0.0 ? 1 : 0;
      }

      MemImage const* m_mask = nullptr;
      int m_channels = 1;
      unsigned char const* m_bytes = nullptr;
      unsigned short const* m_shorts = nullptr;
      float const* m_floats = nullptr;
    };

    /// The statistic of one patch (see `LC2::patchValue`) with the caller's scratch: `l` (k·k) and `z` (k), and the
    /// ranges of the k regressors and the target by which a channel is constant over the patch (`PatchSpreadRule`).
    /// K is the number of regressors when known at compile time (the usual two), 0 to take `regressors`.
    template <int K>
    std::optional<LC2::PatchValue> patchStatistic(double n, int regressors, double const* sumM, double sumU,
                                                  double const* sumMM, double const* sumMU, double sumUU,
                                                  double const* ranges, double* l, double* z)
    {
      int const k = K > 0 ? K : regressors;
      if (!(n >= 1.0))
        return std::nullopt;
      double const suu = sumUU - sumU * sumU / n;
      if (!PatchSpreadRule::varies(suu, n, ranges[k]))
        return std::nullopt;
      // Regression with an intercept through an in-order Cholesky factorisation of the centred regressor sums:
      // column j keeps what earlier columns leave of it; a column that keeps (almost) nothing is left out (its
      // factor entries stay 0).
      std::fill(l, l + k * k, 0.0);
      std::fill(z, z + k, 0.0);
      auto const s = [&](int i, int j) { return sumMM[i * k + j] - sumM[i] * sumM[j] / n; };
      auto const at = [&](int i, int j) -> double& { return l[i * k + j]; };
      double explained = 0.0;
      for (int j = 0; j < k; ++j)
      {
        double const sjj = s(j, j);
        if (!PatchSpreadRule::varies(sjj, n, ranges[j]))
          continue;
        double residual = sjj;
        for (int c = 0; c < j; ++c)
          residual -= at(j, c) * at(j, c);
        if (!(residual > LC2::collinearThreshold * sjj))
          continue;
        double const ljj = std::sqrt(residual);
        at(j, j) = ljj;
        for (int i = j + 1; i < k; ++i)
        {
          double v = s(i, j);
          for (int c = 0; c < j; ++c)
            v -= at(i, c) * at(j, c);
          at(i, j) = v / ljj;
        }
        double zj = sumMU[j] - sumM[j] * sumU / n;
        for (int c = 0; c < j; ++c)
          zj -= at(j, c) * z[c];
        zj /= ljj;
        z[j] = zj;
        explained += zj * zj;
      }
      return LC2::PatchValue{std::clamp(explained / suu, 0.0, 1.0), std::sqrt(suu / n)};
    }

    /// Whether the first `count` channels of a pixel are finite.
    bool allFinite(float const* pixel, int count)
    {
      for (int c = 0; c < count; ++c)
        if (!std::isfinite(pixel[c]))
          return false;
      return true;
    }

    /// Slices filtered together between two meetings of the threads.
    constexpr int slicesPerBatch = 16;

    bool sameGrid(Image const& a, Image const& b)
    {
      return a.width() == b.width() && a.height() == b.height() && a.slices() == b.slices();
    }
    /// The smallest and the largest value of each channel over the pixels that take part (inside the mask, every
    /// channel finite); 0 for a channel without such a pixel. The patch sums are taken of the values less the
    /// smallest, so that sums of values far from zero (raw scanner data of 1e4 and more) keep their precision; the
    /// range is what a channel's spread over a patch is judged against when none is given (`PatchSpreadRule`).
    struct ChannelExtents
    {
      std::vector<double> minima;
      std::vector<double> ranges;
    };

    ChannelExtents channelExtents(TypedImage<float> const& image, MaskRows const& maskRows)
    {
      int const width = image.width();
      int const channels = image.channels();
      auto const count = static_cast<std::size_t>(channels);
      std::vector<double> minima(count, std::numeric_limits<double>::infinity());
      std::vector<double> maxima(count, -std::numeric_limits<double>::infinity());
      std::vector<unsigned char> flags(static_cast<std::size_t>(width));
      float const* pixel = image.pointer();
      for (int z = 0; z < image.slices(); ++z)
        for (int y = 0; y < image.height(); ++y)
        {
          maskRows.read(y, z, flags);
          for (int x = 0; x < width; ++x, pixel += channels)
            if (flags[static_cast<std::size_t>(x)] != 0 && allFinite(pixel, channels))
              for (std::size_t c = 0; c < count; ++c)
              {
                minima[c] = std::min(minima[c], double(pixel[c]));
                maxima[c] = std::max(maxima[c], double(pixel[c]));
              }
        }
      ChannelExtents extents{minima, std::vector<double>(count, 0.0)};
      for (std::size_t c = 0; c < count; ++c)
      {
        if (!std::isfinite(minima[c]))
        {
          extents.minima[c] = 0.0;
          continue;
        }
        extents.ranges[c] = maxima[c] - minima[c];
      }
      return extents;
    }

    /// What one pass of `LC2::compute` works on.
    struct Pass
    {
      int k;
      int width;
      int height;
      int slices;
      int channels;
      int p;
      bool filterX;
      bool filterY;
      bool filterZ;
      int batch;
      int ring;
      std::size_t sliceValues;
      double* batchSlices;
      double* prefixSlices;
      MaskRows const* maskRows;
      float const* data;
      float* local;
      int localChannels;
      double needed;
      double* rowWeighted;
      double* rowWeights;
      double const* reference;
      double const* ranges;
    };

    /// The patch sums and statistics of `LC2::compute` on OpenMP threads, with K regressors when known at compile
    /// time (0 to take `pass.k`).
    template <int K>
    void filterAndEvaluate(Pass const& pass)
    {
      int const k = K > 0 ? K : pass.k;
      SumLayout const layout{k};
      int const values = layout.size();
      int const width = pass.width;
      int const height = pass.height;
      int const slices = pass.slices;
      int const channels = pass.channels;
      int const p = pass.p;
      bool const filterX = pass.filterX;
      bool const filterY = pass.filterY;
      bool const filterZ = pass.filterZ;
      int const batch = pass.batch;
      std::size_t const sliceValues = pass.sliceValues;
      double* const batchSlices = pass.batchSlices;
      float const* const data = pass.data;
      float* const local = pass.local;
      int const localChannels = pass.localChannels;
      double const needed = pass.needed;
      auto const prefixSlice = [&](int index) {
        return pass.prefixSlices + static_cast<std::size_t>(index % pass.ring) * sliceValues;
      };

      // The team takes the window sums the pixels form, each `LC2::kWorkPerWindowSum` light elements.
      long long const work = static_cast<long long>(width) * height * slices * values;
#pragma omp parallel num_threads(ImageSampling::loopThreads(work, LC2::kWorkPerWindowSum))
      {
        std::vector<double> prefix(static_cast<std::size_t>(std::max(width, height) + 1) * values);
        std::vector<double> product(static_cast<std::size_t>(values));
        std::vector<double> sums(static_cast<std::size_t>(values));
        std::vector<unsigned char> flags(static_cast<std::size_t>(width));
        std::vector<double> mm(static_cast<std::size_t>(k * k));
        std::vector<double> m(static_cast<std::size_t>(k));
        std::vector<double> mu(static_cast<std::size_t>(k));
        std::vector<double> factor(static_cast<std::size_t>(k * k));
        std::vector<double> projection(static_cast<std::size_t>(k));

        // The products of one pixel, all 0 where it does not take part: outside the mask, or with a channel that
        // is not finite (which would spoil every window sum that reaches it).
        auto const products = [&](float const* pixel, bool takesPart) {
          std::fill(product.begin(), product.end(), 0.0);
          if (!takesPart || !allFinite(pixel, k + 1))
            return;
          double const u = pixel[k] - pass.reference[k];
          product[0] = 1.0;
          product[static_cast<std::size_t>(layout.u())] = u;
          product[static_cast<std::size_t>(layout.uu())] = u * u;
          for (int a = 0; a < k; ++a)
          {
            double const ma = pixel[a] - pass.reference[a];
            product[static_cast<std::size_t>(layout.m(a))] = ma;
            product[static_cast<std::size_t>(layout.mu(a))] = ma * u;
            for (int b = a; b < k; ++b)
              product[static_cast<std::size_t>(layout.mm(a, b))] = ma * (pixel[b] - pass.reference[b]);
          }
        };

        // The products of the batch's slices from `first` on, summed along x (within one row).
        auto const sumRows = [&](int first, int count) {
#pragma omp for schedule(static)
          for (int r = 0; r < count * height; ++r)
          {
            int const z = first + r / height;
            int const y = r % height;
            pass.maskRows->read(y, z, flags);
            float const* pixel = data + ((static_cast<std::size_t>(z) * height + y) * width) * channels;
            double* out = batchSlices + static_cast<std::size_t>(r) * width * values;
            if (!filterX)
            {
              for (int x = 0; x < width; ++x, pixel += channels, out += values)
              {
                products(pixel, flags[static_cast<std::size_t>(x)] != 0);
                std::copy(product.begin(), product.end(), out);
              }
              continue;
            }
            std::fill(prefix.begin(), prefix.begin() + values, 0.0);
            for (int x = 0; x < width; ++x, pixel += channels)
            {
              products(pixel, flags[static_cast<std::size_t>(x)] != 0);
              double const* before = &prefix[static_cast<std::size_t>(x) * values];
              double* after = &prefix[static_cast<std::size_t>(x + 1) * values];
              for (int s = 0; s < values; ++s)
                after[s] = before[s] + product[static_cast<std::size_t>(s)];
            }
            for (int x = 0; x < width; ++x, out += values)
            {
              double const* a = &prefix[static_cast<std::size_t>(std::max(0, x - p)) * values];
              double const* b = &prefix[static_cast<std::size_t>(std::min(width - 1, x + p) + 1) * values];
              for (int s = 0; s < values; ++s)
                out[s] = b[s] - a[s];
            }
          }
        };

        // One column of one batch slice summed along y, in place.
        auto const sumColumn = [&](double* column) {
          auto const stride = static_cast<std::size_t>(width) * values;
          std::fill(prefix.begin(), prefix.begin() + values, 0.0);
          for (int y = 0; y < height; ++y)
          {
            double const* value = column + y * stride;
            double const* before = &prefix[static_cast<std::size_t>(y) * values];
            double* after = &prefix[static_cast<std::size_t>(y + 1) * values];
            for (int s = 0; s < values; ++s)
              after[s] = before[s] + value[s];
          }
          for (int y = 0; y < height; ++y)
          {
            double const* a = &prefix[static_cast<std::size_t>(std::max(0, y - p)) * values];
            double const* b = &prefix[static_cast<std::size_t>(std::min(height - 1, y + p) + 1) * values];
            double* out = column + y * stride;
            for (int s = 0; s < values; ++s)
              out[s] = b[s] - a[s];
          }
        };

        // The batch's slices summed along y, column by column, and with filtering along z added to the prefix
        // along z: the prefix slice after slice z is the one before it plus slice z.
        auto const sumColumns = [&](int first, int count) {
          auto const stride = static_cast<std::size_t>(height) * width * values;
#pragma omp for schedule(static)
          for (int x = 0; x < width; ++x)
            for (int b = 0; b < count; ++b)
            {
              double* column = batchSlices + b * stride + static_cast<std::size_t>(x) * values;
              if (filterY)
                sumColumn(column);
              if (!filterZ)
                continue;
              int const z = first + b;
              double* after = prefixSlice(z + 1);
              double* before = prefixSlice(z);
              auto const rowStride = static_cast<std::size_t>(width) * values;
              for (int y = 0; y < height; ++y)
              {
                std::size_t const offset = y * rowStride + static_cast<std::size_t>(x) * values;
                for (int s = 0; s < values; ++s)
                {
                  if (z == 0)
                    before[offset + s] = 0.0;
                  after[offset + s] = before[offset + s] + column[y * rowStride + s];
                }
              }
            }
        };

        // The patches centred in the slices from `first` on: their sums are the batch slice itself, or the
        // difference of two prefix slices.
        auto const evaluate = [&](int first, int count, int batchFirst) {
#pragma omp for schedule(static) nowait
          for (int r = 0; r < count * height; ++r)
          {
            int const z = first + r / height;
            int const y = r % height;
            double const* a = filterZ ? prefixSlice(std::max(0, z - p)) : nullptr;
            double const* b = filterZ ? prefixSlice(std::min(slices - 1, z + p) + 1)
                                      : batchSlices + static_cast<std::size_t>(z - batchFirst) * sliceValues;
            pass.maskRows->read(y, z, flags);
            std::size_t const row = static_cast<std::size_t>(z) * height + y;
            double weighted = 0.0;
            double weights = 0.0;
            for (int x = 0; x < width; ++x)
            {
              std::size_t const offset = (static_cast<std::size_t>(y) * width + x) * values;
              double const* s = b + offset;
              if (a)
              {
                for (int v = 0; v < values; ++v)
                  sums[static_cast<std::size_t>(v)] = b[offset + v] - a[offset + v];
                s = sums.data();
              }
              std::optional<LC2::PatchValue> value;
              float const* const centre = data + ((static_cast<std::size_t>(z) * height + y) * width + x) * channels;
              if (flags[static_cast<std::size_t>(x)] != 0 && s[0] > needed && allFinite(centre, k + 1))
              {
                for (int i = 0; i < k; ++i)
                {
                  m[static_cast<std::size_t>(i)] = s[layout.m(i)];
                  mu[static_cast<std::size_t>(i)] = s[layout.mu(i)];
                  for (int j = 0; j < k; ++j)
                    mm[static_cast<std::size_t>(i * k + j)] = s[layout.mm(i, j)];
                }
                value = patchStatistic<K>(s[0], k, m.data(), s[layout.u()], mm.data(), mu.data(), s[layout.uu()],
                                          pass.ranges, factor.data(), projection.data());
              }
              if (value)
              {
                weighted += value->lc2 * value->weight;
                weights += value->weight;
              }
              if (local)
              {
                float* out = local + (row * width + x) * localChannels;
                out[0] = value ? static_cast<float>(value->lc2) : 0.0f;
                if (localChannels > 1)
                  out[1] = value ? static_cast<float>(value->weight) : 0.0f;
              }
            }
            pass.rowWeighted[row] = weighted;
            pass.rowWeights[row] = weights;
          }
        };

        // Every thread walks the batches in the same order and shares the work of each step. A slice's patches
        // are evaluated as soon as the prefix slices they need exist; the evaluation overlaps the next batch's row
        // sums, which touch other buffers (the barrier after them keeps the ring slots from being reused early).
        int next = 0;
        for (int first = 0; first < slices; first += batch)
        {
          int const count = std::min(batch, slices - first);
          sumRows(first, count);
          if (filterY || filterZ)
            sumColumns(first, count);
          if (!filterZ)
          {
            evaluate(first, count, first);
  #pragma omp barrier
            continue;
          }
          int const last = first + count - 1;
          int ready = next;
          while (ready < slices && std::min(slices - 1, ready + p) <= last)
            ++ready;
          evaluate(next, ready - next, first);
          next = ready;
        }
      }
    }

  } // namespace

  std::optional<LC2::PatchValue> LC2::patchValue(double n, std::span<double const> sumM, double sumU,
                                                 std::span<double const> sumMM, std::span<double const> sumMU,
                                                 double sumUU, std::span<double const> ranges)
  {
    auto const k = static_cast<int>(sumM.size());
    std::vector<double> l(static_cast<std::size_t>(k * k));
    std::vector<double> z(static_cast<std::size_t>(k));
    std::vector<double> channelRanges(static_cast<std::size_t>(k + 1), 0.0);
    if (ranges.size() == channelRanges.size())
      std::copy(ranges.begin(), ranges.end(), channelRanges.begin());
    return patchStatistic<0>(n, k, sumM.data(), sumU, sumMM.data(), sumMU.data(), sumUU, channelRanges.data(), l.data(),
                             z.data());
  }

  double LC2::compute(int patchSize, TypedImage<float> const* image, MemImage const* mask,
                      TypedImage<float>* localValues, Workspace* workspace, std::span<double const> channelRanges)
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
    int const k = layout.k;
    int const values = layout.size();

    // The patch sums are box filters along x, then y, then z, each the difference of two prefix sums along its
    // line. A batch of slices at a time is filtered in x and y; along z only the prefix slices that a patch still
    // needs are kept (a ring), so the working set is a few slices rather than the volume. Batches keep the
    // threads' meeting points few.
    bool const filterX = p > 0 && width > 1;
    bool const filterY = p > 0 && height > 1;
    bool const filterZ = p > 0 && slices > 1;
    int const batch = std::min(slices, slicesPerBatch);
    auto const sliceValues = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * values;
    // The patches still to evaluate after a batch reach back 2p slices; the next batch adds its own.
    int const ring = filterZ ? std::min(slices + 1, 2 * p + batch + 2) : 0;
    Workspace ownWorkspace;
    Workspace& work = workspace ? *workspace : ownWorkspace;
    work.m_slice.resize(sliceValues * static_cast<std::size_t>(batch));
    work.m_prefixSlices.resize(sliceValues * static_cast<std::size_t>(ring));
    // Sums per row, combined in order afterwards, so that the value does not depend on the threads.
    auto const rows = static_cast<std::size_t>(height) * static_cast<std::size_t>(slices);
    work.m_rowWeighted.assign(rows, 0.0);
    work.m_rowWeights.assign(rows, 0.0);

    MaskRows const maskRows(mask);
    float const* const data = image->pointer();
    float* const local = localValues ? localValues->pointer() : nullptr;
    int const localChannels = localValues ? localValues->channels() : 0;
    long long const side = 2LL * p + 1;
    long long const full = slices > 1 ? side * side * side : side * side;
    double const needed = static_cast<double>(full / 2);

    ChannelExtents extents = channelExtents(*image, maskRows);
    if (channelRanges.size() == static_cast<std::size_t>(channels))
      extents.ranges.assign(channelRanges.begin(), channelRanges.end());
    std::vector<double> const& reference = extents.minima;
    Pass const pass{k,       width,        height,           slices,        channels,
                    p,       filterX,      filterY,          filterZ,       batch,
                    ring,    sliceValues,  work.m_slice.data(), work.m_prefixSlices.data(), &maskRows,
                    data,    local,        localChannels,    needed,        work.m_rowWeighted.data(),
                    work.m_rowWeights.data(), reference.data(), extents.ranges.data()};
    switch (k)
    {
    case 1:
      filterAndEvaluate<1>(pass);
      break;
    case 2:
      filterAndEvaluate<2>(pass);
      break;
    default:
      filterAndEvaluate<0>(pass);
      break;
    }
    double weighted = 0.0;
    double weights = 0.0;
    for (std::size_t row = 0; row < rows; ++row)
    {
      weighted += work.m_rowWeighted[row];
      weights += work.m_rowWeights[row];
    }
    work.m_weightSum = weights;
    return weights > 0.0 ? weighted / weights : 0.0;
  }

  template <class T>
  std::unique_ptr<TypedImage<float>> LC2::createLC2Aux(TypedImage<float> const& first, TypedImage<T> const& second)
  {
    std::unique_ptr<TypedImage<float>> combined;
    return fillLC2Aux(first, second, combined) ? std::move(combined) : nullptr;
  }

  template <class T>
  bool LC2::fillLC2Aux(TypedImage<float> const& first, TypedImage<T> const& second,
                       std::unique_ptr<TypedImage<float>>& combined)
  {
    if (!sameGrid(first, second))
      return false;
    // The regressors come from the image with more than one channel, the first one when both have.
    bool const firstIsMulti = first.channels() >= 2;
    if (!firstIsMulti && second.channels() < 2)
    {
      Log::write(Log::Warning, "LC2", "LC2 needs one image with more than one channel");
      return false;
    }
    if (!combined || combined->channels() != 3 || !sameGrid(*combined, first))
      combined = TypedImage<float>::create(first.width(), first.height(), first.slices(), 3);
    combined->setSpacing(first.spacing(), first.isSpacingMetric());
    auto const pixels = static_cast<std::int64_t>(first.width()) * first.height() * first.slices();
    float const* const firstData = first.pointer();
    T const* const secondData = second.pointer();
    int const firstChannels = first.channels();
    int const secondChannels = second.channels();
    float* const out = combined->pointer();
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(3 * pixels, kCombineWorkPerValue))
    for (std::int64_t i = 0; i < pixels; ++i)
    {
      float const* a = firstData + i * firstChannels;
      T const* b = secondData + i * secondChannels;
      float* pixel = out + i * 3;
      if (firstIsMulti)
      {
        pixel[0] = a[0];
        pixel[1] = a[1];
        pixel[2] = static_cast<float>(b[0]);
      }
      else
      {
        pixel[0] = static_cast<float>(b[0]);
        pixel[1] = static_cast<float>(b[1]);
        pixel[2] = a[0];
      }
    }
    return true;
  }

  template std::unique_ptr<TypedImage<float>> LC2::createLC2Aux<unsigned char>(TypedImage<float> const&,
                                                                               TypedImage<unsigned char> const&);
  template std::unique_ptr<TypedImage<float>> LC2::createLC2Aux<unsigned short>(TypedImage<float> const&,
                                                                                TypedImage<unsigned short> const&);
  template std::unique_ptr<TypedImage<float>> LC2::createLC2Aux<short>(TypedImage<float> const&,
                                                                       TypedImage<short> const&);
  template std::unique_ptr<TypedImage<float>> LC2::createLC2Aux<float>(TypedImage<float> const&,
                                                                       TypedImage<float> const&);
  template bool LC2::fillLC2Aux<char>(TypedImage<float> const&, TypedImage<char> const&,
                                      std::unique_ptr<TypedImage<float>>&);
  template bool LC2::fillLC2Aux<unsigned char>(TypedImage<float> const&, TypedImage<unsigned char> const&,
                                               std::unique_ptr<TypedImage<float>>&);
  template bool LC2::fillLC2Aux<unsigned short>(TypedImage<float> const&, TypedImage<unsigned short> const&,
                                                std::unique_ptr<TypedImage<float>>&);
  template bool LC2::fillLC2Aux<short>(TypedImage<float> const&, TypedImage<short> const&,
                                       std::unique_ptr<TypedImage<float>>&);
  template bool LC2::fillLC2Aux<float>(TypedImage<float> const&, TypedImage<float> const&,
                                       std::unique_ptr<TypedImage<float>>&);
} // namespace Tarvonix
