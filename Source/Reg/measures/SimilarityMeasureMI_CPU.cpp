// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureMI_CPU.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/ClampedTrilinearSampler.h"
#include "Reg/measures/FiniteVoxels.h"
#include "Reg/measures/FixedGridWalk.h"
#include "Reg/measures/HistogramBinning.h"
#include "Reg/measures/MaskLookup.h"
#include "Reg/measures/ParzenWindow.h"

#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace Tarvonix
{
  namespace
  {
    /// A double as T, clamped to T's range and rounded to the nearest value; not-a-number gives 0.
    template <class T>
    T castAndClamp(double value)
    {
      // The negated comparison is also true for not-a-number, which would otherwise reach the
      // integer cast below, where the result is undefined.
      if (!(value > 0.0))
        return T(0);
      constexpr double top = static_cast<double>(std::numeric_limits<T>::max());
      // Clamping comes before the rounding, so that adding 0.5 cannot push the value past the
      // type's maximum.
      if (value >= top)
        return std::numeric_limits<T>::max();
      // The value is positive here, so adding 0.5 and truncating rounds to the nearest integer:
      // 12.4 gives 12 and 12.5 gives 13.
      return static_cast<T>(value + 0.5);
    }

    /// The range the general pass bins an image over: the smallest and largest value it holds, whatever its pixel
    /// type. A type's whole range would put the values of an image that uses a small part of it (a 16-bit image of 0
    /// to 180) into one or two bins, where nothing is left to compare. Non-finite voxels are left out of the
    /// measure, so they do not stretch its bins either.
    SimilarityMeasureMI::Range binningRange(MemImage const& image)
    {
      FiniteVoxels const voxels = FiniteVoxels::of(image);
      return {voxels.minimum(), voxels.maximum()};
    }

    /// (scale, offset) that rescale a cached range to 0 … R; an empty range maps everything to 0.
    std::pair<double, double> rescaling(SimilarityMeasureMI::Range const& range, double r)
    {
      double const width = range.second - range.first;
      // A constant image would divide by zero. With scale and offset 0, every value lands on 0 and
      // thus in one bin.
      if (!(width > 0.0))
        return {0.0, 0.0};
      double const scale = r / width;
      // The offset is applied after the scale. A range of 100 to 300 with r = 65535 gives scale
      // 327.675 and offset -32767.5, so 100 maps to 0 and 300 to 65535.
      return {scale, -range.first * scale};
    }

    /// Whether `image` is the `TypedImage` of its reported element type, which the typed loops read directly.
    bool isTypedImage(MemImage const& image)
    {
      // The reported pixel type alone does not prove the class of the object. `readRow` and the
      // general pass cast statically, and that is valid only after this check has succeeded.
      return visitPixelType(image.type(),
                            [&image](auto tag)
                            {
                              using T = typename decltype(tag)::type;
                              return dynamic_cast<TypedImage<T> const*>(&image) != nullptr;
                            });
    }

    /// Channel 0 of row (y, z) of an image (checked with `isTypedImage`) as doubles, into `out` (width values).
    void readRow(MemImage const& image, int y, int z, double* out)
    {
      visitPixelType(image.type(),
                     [&](auto tag)
                     {
                       using T = typename decltype(tag)::type;
                       T const* const row =
                           static_cast<TypedImage<T> const&>(image).pointer() + image.elementIndex(0, y, z, 0);
                       // The channels of a pixel lie next to each other, so channel 0 of pixel x
                       // is found x times the channel count into the row.
                       std::ptrdiff_t const channels = image.channels();
                       for (int x = 0; x < image.width(); ++x)
                         out[x] = static_cast<double>(row[x * channels]);
                     });
    }

    /// Counts the rows of a grid of `height` × `slices` rows into the tables of the threads that visit them: one
    /// loop over the rows of all slices, on at most as many threads as there are tables (fewer on a small grid, a
    /// pixel costing `pixelWork` light elements, see `ImageSampling::loopThreads`). `countRow(thread, y, z)` counts
    /// one row into table `thread`.
    template <class CountRow>
    void countRowsInThreadTables(std::size_t threads, int width, int height, int slices, double pixelWork,
                                 CountRow const& countRow)
    {
      int const rows = slices * height;
      // The thread number is used as table index, so the team must not be larger than the number
      // of tables. Each thread increments only its own table, which needs no locking, and since
      // the counts are integers the merged sum does not depend on which thread took which row.
      int const team = std::min(static_cast<int>(threads),
                                ImageSampling::loopThreads(static_cast<long long>(rows) * width, pixelWork));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
      for (int row = 0; row < rows; ++row)
        countRow(static_cast<std::size_t>(omp_get_thread_num()), row % height, row / height);
    }

    /// The inputs of the general pass's loop.
    struct GeneralPass
    {
      MemImage const& fixed;
      // Points into an object owned by the caller, which must outlive the pass.
      FixedGridWalk const* walk; ///< null: both images on one grid
      MaskLookup mask1;
      MaskLookup mask2;
      // Used for hard bins only; the smooth histogram places its values with the minima and
      // inverse widths below.
      HistogramBinning bin1;
      HistogramBinning bin2;
      int bins1;
      int bins2;
      /// The smooth histogram: each image's minimum and bins / (max − min), and the integer unit of a pair (0: hard
      /// bins).
      double min1 = 0.0;
      // Stays 0 for a constant image, so that no division by its zero width takes place.
      double inverseWidth1 = 0.0;
      double min2 = 0.0;
      double inverseWidth2 = 0.0;
      int unit = 0;
    };

    /// Adds one pair to a thread's table: into its two bins, or spread over both Parzen windows.
    [[gnu::always_inline]] inline void countPair(GeneralPass const& pass, std::uint32_t* table, double s1, double s2)
    {
      if (pass.unit == 0)
      {
        // The tables keep the moving bins of one fixed bin side by side: with 256 moving bins, the
        // pair (3, 10) is cell 3 · 256 + 10 = 778. The joint image is laid out the other way
        // round, and `mergeTables` converts between the two.
        ++table[static_cast<std::size_t>(pass.bin1(s1)) * pass.bins2 + pass.bin2(s2)];
        return;
      }
      ParzenWindow const w1 = parzenWindowOf(s1, pass.min1, pass.inverseWidth1, pass.bins1);
      ParzenWindow const w2 = parzenWindowOf(s2, pass.min2, pass.inverseWidth2, pass.bins2);
      // The moving counts are the same for all four fixed bins, so they are rounded once and
      // reused in each row.
      std::uint32_t counts2[4];
      for (int k = 0; k < 4; ++k)
        counts2[k] = parzenCount(w2.weights[k], pass.unit);
      for (int j = 0; j < 4; ++j)
      {
        std::uint32_t const count1 = parzenCount(w1.weights[j], pass.unit);
        if (count1 == 0)
          continue;
        // Each cell receives the product of the two rounded counts. Weights of 1/6, 2/3, 1/6 and 0
        // with a unit of 60 give 10, 40, 10 and 0; two such windows add 1600 to their middle cell
        // and 3600 in total. The total varies slightly with the rounding, which does no harm
        // because `computeEntropy` divides by the sum it finds.
        std::uint32_t* const row = table + static_cast<std::size_t>(w1.bin(j, pass.bins1)) * pass.bins2;
        for (int k = 0; k < 4; ++k)
          row[w2.bin(k, pass.bins2)] += count1 * counts2[k];
      }
    }

    /// The general pass's counting with a typed moving image (masks asked only with `Masked`).
    template <bool Masked, class M>
    void countGeneral(GeneralPass const& pass, TypedImage<M> const& moving,
                      std::vector<std::vector<std::uint32_t>>& tables)
    {
      int const width = pass.fixed.width();
      // One buffer per table, hence per thread, so that rows converted at the same time do not
      // overwrite each other.
      std::vector<std::vector<double>> fixedRows(tables.size(), std::vector<double>(static_cast<std::size_t>(width)));
      ClampedTrilinearSampler<M> const sampler(moving);
      std::ptrdiff_t const movingChannels = moving.channels();
      countRowsInThreadTables(
          tables.size(), width, pass.fixed.height(), pass.fixed.slices(),
          pass.unit == 0 ? SimilarityMeasureMI_CPU::kHardCountWork : SimilarityMeasureMI_CPU::kSmoothCountWork,
          [&](std::size_t thread, int y, int z)
          {
            double* const fixedRow = fixedRows[thread].data();
            // The fixed row is converted to doubles first, so this function has to be compiled
            // only per moving type and not for every pair of types.
            readRow(pass.fixed, y, z, fixedRow);
            std::uint32_t* const table = tables[thread].data();
            auto const count = [&](int, double s1, double s2) __attribute__((always_inline))
            {
              countPair(pass, table, s1, s2);
            };
            // With a transformer, the walk finds the moving position of each fixed pixel, samples
            // there, asks the masks and hands over the pairs that remain. The loop further down is
            // for two images on one grid only.
            if (pass.walk)
            {
              pass.walk->pairs<Masked>(
                  y, z, 0, width, sampler, pass.mask1, pass.mask2, [fixedRow](int x) { return fixedRow[x]; }, count);
              return;
            }
            // The fixed image's y and z address the moving image directly, which stays within its
            // pixels only because `computeHistograms` has refused images of different sizes.
            M const* const movingRow = moving.pointer() + moving.elementIndex(0, y, z, 0);
            for (int x = 0; x < width; ++x)
            {
              double const s1 = fixedRow[x];
              double const s2 = static_cast<double>(movingRow[x * movingChannels]);
              // Non-finite voxels are outside the image, as in the sampler.
              if (!std::isfinite(s1) || !std::isfinite(s2))
                continue;
              // The masks are asked with the stored values, before any binning. Without masks, the
              // compiler drops this test from the loop.
              if constexpr (Masked)
                if (!pass.mask1.inside(x, y, z, static_cast<float>(s1)) ||
                    !pass.mask2.inside(x, y, z, static_cast<float>(s2)))
                  continue;
              count(x, s1, s2);
            }
          });
    }
  } // namespace

  SimilarityMeasureMI_CPU::SimilarityMeasureMI_CPU(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureMI(image1, image2)
  {
    // The size matches the default bin counts of the base class. The histogram has to exist from
    // the start, since `updateHistogramSize` dereferences it; the thread tables are made later, on
    // first use.
    m_histogramJoint = std::make_unique<SharedImage>(TypedImage<unsigned int>::create(256, 256, 1, 1));
  }

  SimilarityMeasureMI_CPU::~SimilarityMeasureMI_CPU() = default;

  void SimilarityMeasureMI_CPU::updateHistogramSize()
  {
    // New pixels are assigned into the existing `SharedImage`, so a pointer obtained from
    // `histogramJoint()` stays valid when the bin counts change.
    if (m_histogramJoint->descriptor().width != m_image1Bins || m_histogramJoint->descriptor().height != m_image2Bins)
      m_histogramJoint->assign(TypedImage<unsigned int>::create(m_image1Bins, m_image2Bins, 1, 1));
    // Called even when the histogram kept its size, because the number of threads may have changed
    // since the last call.
    prepareTables(m_image1Bins, m_image2Bins);
  }

  void SimilarityMeasureMI_CPU::prepareTables(int bins1, int bins2) const
  {
    auto const threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
    // Tables of the right shape are reused without clearing. They are zero already, because
    // `mergeTables` resets each cell it has read; counting relies on that.
    if (m_threadHistograms.size() == threads && m_tableBins1 == bins1 && m_tableBins2 == bins2)
      return;
    // One table for each thread OpenMP may start; `assign` also zeroes those that existed before.
    m_threadHistograms.assign(threads, Table(static_cast<std::size_t>(bins1) * static_cast<std::size_t>(bins2), 0));
    m_tableBins1 = bins1;
    m_tableBins2 = bins2;
  }

  void SimilarityMeasureMI_CPU::mergeTables(TypedImage<unsigned int>& joint, int bins1, int bins2) const
  {
    // Counts are added to what the histogram holds, so the caller clears it first, as `compute`
    // does.
    unsigned int* const counts = joint.pointer();
    // Each iteration owns one fixed bin, a column of the joint histogram, and gathers it from every table; one
    // region for all tables keeps the number of thread start-ups per evaluation small.
    long long const work = static_cast<long long>(bins1) * bins2 * static_cast<long long>(m_threadHistograms.size());
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(work, kMergeWorkPerCell))
    for (int b1 = 0; b1 < bins1; ++b1)
    {
      for (Table& table : m_threadHistograms)
      {
        std::uint32_t* const row = table.data() + static_cast<std::size_t>(b1) * static_cast<std::size_t>(bins2);
        for (int b2 = 0; b2 < bins2; ++b2)
        {
          // Here the layout is turned: the fixed bin runs along the width. With 256 bins each,
          // table cell 778, the pair (3, 10), goes to 3 + 256 · 10 = 2563.
          counts[static_cast<std::size_t>(b1) + static_cast<std::size_t>(bins1) * static_cast<std::size_t>(b2)] +=
              row[b2];
          // Leaves the table empty for the next evaluation, which does not clear it again.
          row[b2] = 0;
        }
      }
    }
  }

  void SimilarityMeasureMI_CPU::forgetKeptImageData()
  {
    // An empty entry has no image pointer, so the next `generalRange` call for an image finds no
    // match and scans its pixels again.
    m_keptRange1 = {};
    m_keptRange2 = {};
    SimilarityMeasureMI::forgetKeptImageData();
  }

  SimilarityMeasureMI::Range SimilarityMeasureMI_CPU::generalRange(MemImage const& pixels, SharedImage* image,
                                                                   KeptRange& kept) const
  {
    // Only the image's own, current CPU copy may use the kept range. Pixels that a caller passes
    // in from elsewhere are scanned each time and leave the kept entry untouched.
    bool const ownPixels = image && image->isMemCurrent() && image->mem() == &pixels;
    if (!ownPixels)
      return binningRange(pixels);
    std::uint64_t const revision = image->revision();
    // All three must match: the image object, the address of its pixels and the revision. A change
    // in any one of them means that the range could belong to other values.
    if (kept.image != image || kept.pixels != &pixels || kept.revision != revision)
      kept = {image, &pixels, revision, binningRange(pixels)};
    return kept.range;
  }

  std::optional<IntensityDerivative> SimilarityMeasureMI_CPU::intensityDerivative() const
  {
    MemImage const* const fixed = image1() ? image1()->mem() : nullptr;
    MemImage const* const moving = image2() ? image2()->mem() : nullptr;
    // Both images must be held on the CPU in the class their pixel type names; otherwise there is
    // no derivative to offer.
    if (!fixed || !moving || !isTypedImage(*fixed) || !isTypedImage(*moving))
      return std::nullopt;
    // The ranges are found as in the general pass, so that the derivative refers to the same bin
    // borders as the value computed there.
    Range const range1 = binningRange(*fixed);
    Range const range2 = binningRange(*moving);
    return MutualInformationIntensityDerivative(m_image1Bins, range1.first, range1.second, m_image2Bins, range2.first,
                                                range2.second, m_smoothHistogram);
  }

  SimilarityMeasureMI::Range SimilarityMeasureMI_CPU::computeMinMax(SharedImage* image) const
  {
    MemImage const* const memory = image ? image->mem() : nullptr;
    return memory ? binningRange(*memory) : Range{0.0, 0.0};
  }

  int SimilarityMeasureMI_CPU::binValue(double value, double min, double max, int bins) const
  {
    // A constant image (or a value that is not a number) falls into the first bin rather than into 0/0.
    double const width = max - min;
    if (!(width > 0.0) || std::isnan(value))
      return 0;
    // With a range of 0 to 180 and 256 bins, a bin is 0.703125 wide: 90 falls into bin 128, while
    // 180 gives 256 and is moved to the last bin, 255, below.
    double const bin = std::floor((value - min) / (width / bins));
    // Values below the minimum count in the first bin.
    if (!(bin > 0.0))
      return 0;
    return bin >= bins - 1 ? bins - 1 : static_cast<int>(bin);
  }

  bool SimilarityMeasureMI_CPU::isInside(MemImage const& image, Eigen::Vector3d const& p) const
  {
    // The lower border belongs to the image, the upper one does not: at width 4, x = 3.9 is inside
    // and 4.0 is outside. An image of one slice accepts any z.
    return p.x() >= 0.0 && p.x() < image.width() && p.y() >= 0.0 && p.y() < image.height() &&
           (image.slices() == 1 || (p.z() >= 0.0 && p.z() < image.slices()));
  }

  double SimilarityMeasureMI_CPU::compute(ImageTransformer const* transformer, unsigned long* /*overlapCount*/)
  {
    // A missing image gives 0 without a message; an image whose pixels cannot be had on the CPU is
    // a failure.
    if (!image1() || !image2())
      return 0.0;
    MemImage const* const fixed = image1()->mem();
    MemImage const* const moving = image2()->mem();
    if (!fixed || !moving)
      return fail("Failed to download images");
    // Fills the kept ranges that the typed passes rescale with; the general pass finds its own
    // through `generalRange`.
    updateRanges();
    updateHistogramSize();
    // Fetched only after `updateHistogramSize`, which may have replaced the pixels this pointer
    // refers to.
    auto* const joint = dynamic_cast<TypedImage<unsigned int>*>(m_histogramJoint->mem());
    if (!joint)
      return 0.0;
    // Cleared before the size check, so a refused comparison leaves an empty histogram and not the
    // counts of the previous evaluation.
    joint->fill(0);

    if (!transformer && fixed->descriptor().size() != moving->descriptor().size())
    {
      // Pixel i meets pixel i only on one grid; anything else would read past the smaller image.
      m_histogramJoint->setDirtyMem();
      return fail("Images of different sizes need a transformer to be compared");
    }

    bool typedDone = false;
    // The typed passes count hard bins only.
    if (!transformer && !m_smoothHistogram && fixed->type() == moving->type())
    {
      Mask const* const mask1 = image1()->mask();
      Mask const* const mask2 = image2()->mask();
      // A typed pass has a single bin count N for both images. Unequal counts, such as 256 and
      // 1024, become 0 here, match no branch and go to the general pass.
      int const bins = m_image1Bins == m_image2Bins ? m_image1Bins : 0;
      if (fixed->type() == PixelType::UnsignedShort)
      {
        auto const& f = static_cast<TypedImage<unsigned short> const&>(*fixed);
        auto const& m = static_cast<TypedImage<unsigned short> const&>(*moving);
        // Set in advance and taken back in the last branch, so that a bin count without a typed
        // pass, such as 128, still gets counted by the general one.
        typedDone = true;
        if (bins == 4096)
          computeHistograms<unsigned short, 4096>(f, m, mask1, mask2, *joint);
        else if (bins == 1024)
          computeHistograms<unsigned short, 1024>(f, m, mask1, mask2, *joint);
        else if (bins == 256)
          computeHistograms<unsigned short, 256>(f, m, mask1, mask2, *joint);
        else
          typedDone = false;
      }
      else if (fixed->type() == PixelType::UnsignedByte && bins == 256)
      {
        computeHistograms<unsigned char, 256>(static_cast<TypedImage<unsigned char> const&>(*fixed),
                                              static_cast<TypedImage<unsigned char> const&>(*moving), mask1, mask2,
                                              *joint);
        typedDone = true;
      }
    }
    if (!typedDone)
      computeHistograms(*fixed, *moving, transformer, *joint);

    // The value is stored before returning so that the histogram is marked as changed in either
    // case, also when nothing was counted and `computeEntropy` reports a failure.
    double const value = computeEntropy(*joint);
    m_histogramJoint->setDirtyMem();
    return value;
  }

  void SimilarityMeasureMI_CPU::computeHistograms(MemImage const& fixed, MemImage const& moving,
                                                  ImageTransformer const* transformer,
                                                  TypedImage<unsigned int>& joint) const
  {
    int const bins1 = m_image1Bins;
    int const bins2 = m_image2Bins;
    // `mergeTables` addresses the histogram by the bin counts and not by its own size, so a
    // smaller one would be written past its end.
    if (joint.width() != bins1 || joint.height() != bins2)
    {
      Log::write(Log::Error, "", "Mutual information: the joint histogram does not match the bin counts");
      return;
    }
    if (!transformer && fixed.descriptor().size() != moving.descriptor().size())
    {
      Log::write(Log::Error, "", "Images of different sizes need a transformer to be compared");
      return;
    }
    // Does nothing when `compute` has just prepared the tables; it matters for a direct call of
    // this function.
    prepareTables(bins1, bins2);

    // Must come before the counting, where both images are cast to their typed class without a
    // further check.
    if (!isTypedImage(fixed) || !isTypedImage(moving))
    {
      fail("Mutual information: an image is not stored as its pixel type says");
      return;
    }

    // These ranges follow the current pixels of the images, unlike the kept ranges of the typed
    // passes, which are filled once.
    Range const range1 = generalRange(fixed, image1(), m_keptRange1);
    Range const range2 = generalRange(moving, image2(), m_keptRange2);
    // Declared before the pass and alive until the end of the function, because the pass keeps
    // only a pointer to it.
    std::optional<FixedGridWalk> walk;
    if (transformer)
      walk.emplace(transformer);
    // The initialisers follow the order of the struct's fields. The smooth fields are left at
    // their defaults, and the unit of 0 is what selects hard bins in `countPair`.
    GeneralPass pass{
        fixed,
        walk ? &*walk : nullptr,
        MaskLookup(image1MaskEnabled() && image1() ? image1()->mask() : nullptr, fixed.descriptor().size()),
        MaskLookup(image2MaskEnabled() && image2() ? image2()->mask() : nullptr, moving.descriptor().size()),
        HistogramBinning(range1.first, range1.second, bins1),
        HistogramBinning(range2.first, range2.second, bins2),
        bins1,
        bins2};
    if (m_smoothHistogram)
    {
      pass.min1 = range1.first;
      // Bins per unit of value: 256 bins over a range of 0 to 128 give 2, so the value 10 lies 20
      // bins above the minimum. A constant image gets 0 in place of a division by zero.
      pass.inverseWidth1 = range1.second > range1.first ? bins1 / (range1.second - range1.first) : 0.0;
      pass.min2 = range2.first;
      pass.inverseWidth2 = range2.second > range2.first ? bins2 / (range2.second - range2.first) : 0.0;
      pass.unit = histogramUnit(fixed.descriptor());
    }
    // One mask is enough to need the masked loop; the choice is made once here and not again at
    // each pixel.
    bool const masked = pass.mask1.isSet() || pass.mask2.isSet();
    visitPixelType(moving.type(),
                   [&](auto tag)
                   {
                     using M = typename decltype(tag)::type;
                     auto const& typed = static_cast<TypedImage<M> const&>(moving);
                     if (masked)
                       countGeneral<true>(pass, typed, m_threadHistograms);
                     else
                       countGeneral<false>(pass, typed, m_threadHistograms);
                   });
    mergeTables(joint, bins1, bins2);
  }

  template <class T, int N>
  void SimilarityMeasureMI_CPU::computeHistograms(TypedImage<T> const& fixed, TypedImage<T> const& moving,
                                                  Mask const* mask1, Mask const* mask2,
                                                  TypedImage<unsigned int>& joint) const
  {
    // The values are rescaled to 0 up to the type's maximum, which covers the whole type only if
    // it has no negative values.
    static_assert(std::is_unsigned_v<T>, "the typed passes serve unsigned element types");
    // N is fixed at compile time and both images are read with the same x, y and z, so the
    // histogram and the grids have to fit exactly.
    if (joint.width() != N || joint.height() != N || fixed.descriptor().size() != moving.descriptor().size())
    {
      Log::write(Log::Error, "", "Mutual information: the typed pass needs one grid and an N × N histogram");
      return;
    }
    prepareTables(N, N);
    updateRanges();
    constexpr double r = static_cast<double>(std::numeric_limits<T>::max());
    // Without a kept range, the type's full range stands in, which gives scale 1 and offset 0 and
    // leaves the values unchanged.
    auto const [scale1, offset1] = rescaling(m_fixedRange.value_or(Range{0.0, r}), r);
    auto const [scale2, offset2] = rescaling(m_movingRange.value_or(Range{0.0, r}), r);
    MaskLookup const used1(image1MaskEnabled() ? mask1 : nullptr, fixed.descriptor().size());
    MaskLookup const used2(image2MaskEnabled() ? mask2 : nullptr, moving.descriptor().size());

    std::ptrdiff_t const fixedChannels = fixed.channels();
    std::ptrdiff_t const movingChannels = moving.channels();
    // The loop with and without mask lookups (`masked` is std::true_type or std::false_type).
    auto const count = [&](auto masked)
    {
      countRowsInThreadTables(
          m_threadHistograms.size(), fixed.width(), fixed.height(), fixed.slices(), kTypedCountWork,
          [&](std::size_t thread, int y, int z)
          {
            T const* const fixedRow = fixed.pointer() + fixed.elementIndex(0, y, z, 0);
            T const* const movingRow = moving.pointer() + moving.elementIndex(0, y, z, 0);
            std::uint32_t* const table = m_threadHistograms[thread].data();
            for (int x = 0; x < fixed.width(); ++x)
            {
              T const s1 = fixedRow[x * fixedChannels];
              T const s2 = movingRow[x * movingChannels];
              // Masks see the stored values; a mask that is not set answers inside.
              if constexpr (decltype(masked)::value)
                if (!used1.inside(x, y, z, static_cast<float>(s1)) || !used2.inside(x, y, z, static_cast<float>(s2)))
                  continue;
              // Stretches the image's range over the whole type before binning, so that few used
              // values still spread over many bins: in a 16-bit image of 0 to 180, the value 60
              // becomes 21845.
              T const t1 = castAndClamp<T>(static_cast<double>(s1) * scale1 + offset1);
              T const t2 = castAndClamp<T>(static_cast<double>(s2) * scale2 + offset2);
              // The same table layout as in `countPair`, one row of N moving bins for each fixed
              // bin, as `mergeTables` expects.
              ++table[static_cast<std::size_t>(binValue<T, N>(t1)) * N + static_cast<std::size_t>(binValue<T, N>(t2))];
            }
          });
    };
    // The tag's type decides at compile time whether the loop contains the mask lookups.
    if (used1.isSet() || used2.isSet())
      count(std::true_type{});
    else
      count(std::false_type{});
    mergeTables(joint, N, N);
  }

  // The template is defined in this source file, so other translation units can link only to the
  // combinations listed here. They match the branches in `compute`; a further bin count needs both
  // a branch and an instantiation.
  template void SimilarityMeasureMI_CPU::computeHistograms<unsigned char, 256>(TypedImage<unsigned char> const&,
                                                                               TypedImage<unsigned char> const&,
                                                                               Mask const*, Mask const*,
                                                                               TypedImage<unsigned int>&) const;
  template void SimilarityMeasureMI_CPU::computeHistograms<unsigned short, 256>(TypedImage<unsigned short> const&,
                                                                                TypedImage<unsigned short> const&,
                                                                                Mask const*, Mask const*,
                                                                                TypedImage<unsigned int>&) const;
  template void SimilarityMeasureMI_CPU::computeHistograms<unsigned short, 1024>(TypedImage<unsigned short> const&,
                                                                                 TypedImage<unsigned short> const&,
                                                                                 Mask const*, Mask const*,
                                                                                 TypedImage<unsigned int>&) const;
  template void SimilarityMeasureMI_CPU::computeHistograms<unsigned short, 4096>(TypedImage<unsigned short> const&,
                                                                                 TypedImage<unsigned short> const&,
                                                                                 Mask const*, Mask const*,
                                                                                 TypedImage<unsigned int>&) const;
} // namespace Tarvonix
