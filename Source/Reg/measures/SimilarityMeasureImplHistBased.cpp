// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureImplHistBased.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Distance between patch centres along each axis, in pixels.
    constexpr int g_centreStep = 5;

    /// The centre coordinates along an axis of `size` pixels for patches of half-width `half`.
    std::vector<int> patchCentres(int size, int half)
    {
      // Centres run from `half` up to but not including `size - half`, so each patch lies wholly
      // inside the axis and the pixel loops in `compute` need no border checks. With size 100 and
      // half 20 they are 20, 25, ..., 75. Size 41 gives the single centre 20, and size 40 gives
      // none, which `compute` reports as images too small.
      std::vector<int> centres;
      // Counted in 64 bits so that neither the subtraction nor the last step past the end can
      // overflow an int.
      for (long long c = half; c < static_cast<long long>(size) - half; c += g_centreStep)
        centres.push_back(static_cast<int>(c));
      return centres;
    }
  } // namespace

  SimilarityMeasureImplHistBased::SimilarityMeasureImplHistBased(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureImpl(image1, image2)
  {
  }

  void SimilarityMeasureImplHistBased::configure(Properties const* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configure(properties);
    properties->param("numberOfBins", m_numberOfBins);
    properties->param("patchSize", m_patchSize);
  }

  void SimilarityMeasureImplHistBased::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configuration(properties);
    // The last argument repeats the member's initial value and the one in `defaultConfiguration`;
    // change all three together.
    properties->setParam("numberOfBins", m_numberOfBins, 64);
    properties->setParam("patchSize", m_patchSize, 20);
  }

  void SimilarityMeasureImplHistBased::defaultConfiguration(Properties* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::defaultConfiguration(properties);
    properties->setParam("numberOfBins", 64, 64);
    properties->setParam("patchSize", 20, 20);
  }

  double SimilarityMeasureImplHistBased::compute(ImageTransformer const* /*transformer*/,
                                                 unsigned long* /*overlapCount*/)
  {
    if (!image1() || !image2())
      return 0.0;
    MemImage const* fixed = image1()->mem();
    MemImage const* moving = image2()->mem();
    if (!fixed || !moving || fixed->type() != PixelType::UnsignedByte || fixed->channels() != 1 ||
        fixed->slices() != 1 || !Image::compatible(moving, fixed))
    {
      Log::write(Log::Error, "",
                 "The patch-histogram measure needs two compatible 2-D single-channel unsigned-byte images");
      return 0.0;
    }
    int const bins = m_numberOfBins;
    int const half = m_patchSize;
    // Fewer than one bin would divide by zero in the bin size below, and a negative half-width
    // would start the centres at negative coordinates.
    if (bins < 1 || half < 0)
    {
      Log::write(Log::Error, "", "The patch-histogram measure needs at least one bin and a patch size of at least 0");
      return 0.0;
    }
    int const width = fixed->width();
    std::vector<int> const rows = patchCentres(fixed->height(), half);
    std::vector<int> const columns = patchCentres(width, half);
    if (rows.empty() || columns.empty())
    {
      Log::write(Log::Warning, "", "The images are too small for the patch size of the patch-histogram measure");
      return 0.0;
    }
    // Rounded up so that the brightest value still falls into an existing bin: 64 bins give size 4
    // and 255 / 4 = 63. With 100 bins the size is 3 and 255 / 3 = 85, leaving bins 86 to 99 empty;
    // rounding down to 2 would index bin 127. Above 256 bins the size stays 1.
    int const binSize = 256 / bins + (256 % bins != 0 ? 1 : 0);
    auto const* f = static_cast<unsigned char const*>(fixed->data());
    auto const* m = static_cast<unsigned char const*>(moving->data());

    // One partial sum per row of centres, added in row order afterwards: the value does not depend on how the
    // rows were shared among the threads.
    long long const rowCount = static_cast<long long>(rows.size());
    std::vector<double> rowSums(rows.size(), 0.0);
    // Pixel positions visited over all patches, from which the thread count is chosen. The product
    // starts with a 64-bit factor, so the whole chain is computed in 64 bits.
    long long const work = rowCount * static_cast<long long>(columns.size()) * (2 * half + 1) * (2 * half + 1);
#pragma omp parallel num_threads(ImageSampling::loopThreads(work))
    {
      // Declared inside the parallel region so that each thread counts into its own pair, which is
      // cleared for each patch instead of being allocated again.
      std::vector<int> histogram1(static_cast<std::size_t>(bins));
      std::vector<int> histogram2(static_cast<std::size_t>(bins));
#pragma omp for schedule(dynamic)
      for (long long r = 0; r < rowCount; ++r)
      {
        int const y = rows[static_cast<std::size_t>(r)];
        double sum = 0.0;
        for (int const x : columns)
        {
          std::fill(histogram1.begin(), histogram1.end(), 0);
          std::fill(histogram2.begin(), histogram2.end(), 0);
          for (int v = y - half; v <= y + half; ++v)
          {
            std::size_t const row = static_cast<std::size_t>(v) * static_cast<std::size_t>(width);
            for (int u = x - half; u <= x + half; ++u)
            {
              // Both images are read at the same offset, so the two histograms of a patch have
              // equal totals, (2 × half + 1)² counts: 1681 for a half-width of 20.
              ++histogram1[f[row + static_cast<std::size_t>(u)] / binSize];
              ++histogram2[m[row + static_cast<std::size_t>(u)] / binSize];
            }
          }
          // Called from several threads at once: it only reads members and keeps its working data
          // local. It takes the histogram length from `m_numberOfBins`, the value `bins` was
          // copied from.
          sum += bhattacharyaDistance(histogram1.data(), histogram2.data());
        }
        rowSums[static_cast<std::size_t>(r)] = sum;
      }
    }
    double total = 0.0;
    for (double const s : rowSums)
      total += s;
    // Each patch has the same weight. One that lies in bin 0 in both images counts as distance 0
    // and so lowers the mean.
    return total / static_cast<double>(rows.size() * columns.size());
  }

  double SimilarityMeasureImplHistBased::bhattacharyaDistance(int const* histogram1, int const* histogram2) const
  {
    int const n = m_numberOfBins;
    // A single bin is bin 0, which takes no part, so nothing is left to compare.
    if (n <= 1)
      return 0.0;
    std::vector<int> equalized1;
    std::vector<int> equalized2;
    int const* e1 = histogram1;
    int const* e2 = histogram2;
    if (m_equalize)
    {
      // Bin 0 (background) is left out of the equalisation as of the coefficient.
      long long b = 0;
      long long a = 0;
      for (int i = 1; i < n; ++i)
      {
        b += histogram1[i];
        a += histogram2[i];
      }
      // These two exits keep the divisions by `a` and `b` below away from zero and give the same
      // results as the unequalised path: 0 for two empty histograms, 1 for one empty against one
      // filled.
      if (a == 0 && b == 0)
        return 0.0;
      if (a == 0 || b == 0)
        return 1.0;
      equalized1.assign(static_cast<std::size_t>(n), 0);
      equalized2.assign(static_cast<std::size_t>(n), 0);
      long long c1 = 0;
      long long c2 = 0;
      for (int i = 1; i < n; ++i)
      {
        c1 += histogram1[i];
        c2 += histogram2[i];
        // Each bin moves to its cumulative share of the counts, scaled to n - 1 and truncated.
        // With n = 4 and counts 2, 1, 1 in bins 1 to 3, the targets 1.5, 2.25 and 3 give bins 1, 2
        // and 3. The last filled bin reaches exactly n - 1, so the index stays in range; targets
        // below 1 land in bin 0, which the sums below skip.
        double const target1 = static_cast<double>(c1) * (n - 1) / static_cast<double>(b);
        double const target2 = static_cast<double>(c2) * (n - 1) / static_cast<double>(a);
        equalized1[static_cast<std::size_t>(target1)] += histogram1[i];
        equalized2[static_cast<std::size_t>(target2)] += histogram2[i];
      }
      e1 = equalized1.data();
      e2 = equalized2.data();
    }
    double sum1 = 0.0;
    double sum2 = 0.0;
    double coefficient = 0.0;
    for (int i = 1; i < n; ++i)
    {
      sum1 += e1[i];
      sum2 += e2[i];
      // Multiplied as doubles because the product of two counts can exceed an int: a half-width of
      // 108 gives up to 47089 counts per bin, whose square is above 2^31.
      coefficient += std::sqrt(static_cast<double>(e1[i]) * static_cast<double>(e2[i]));
    }
    if (sum1 == 0.0 && sum2 == 0.0)
      coefficient = 1.0;
    else if (sum1 * sum2 != 0.0)
      // One root of the exact integer product: identical histograms give a coefficient of exactly 1.
      coefficient /= std::sqrt(sum1 * sum2);
    else
      coefficient = 0.0;
    // Counts 4, 0 against 1, 3 give a root sum of 2 over √(4 · 4) = 4, hence a coefficient and a
    // distance of 0.5. Histograms with no filled bin in common are at distance 1.
    return 1.0 - coefficient;
  }
} // namespace Tarvonix
