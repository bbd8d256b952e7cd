// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/FixedGridWalk.h"
#include "Reg/measures/IntensityUnits.h"
#include "Reg/measures/MaskLookup.h"
#include "Reg/measures/PixelTypeSet.h"

#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <string>

namespace Tarvonix
{
  namespace
  {
    /// Pixels per block of the sum: the blocks are summed in parallel and combined in order.
    constexpr std::int64_t g_blockSize = 4096;

    /// The seven accumulators of one block.
    struct Sums
    {
      // Sum of |f − m| for SAD or of (f − m)² for SSD; it stays 0 for NCC, which fills the five
      // moments below instead.
      double term = 0.0;
      double f = 0.0;
      double m = 0.0;
      double ff = 0.0;
      double mm = 0.0;
      double fm = 0.0;
      // Counts only the pairs that reached `accumulate`, so it is both the divisor of the means
      // and the reported overlap.
      std::uint64_t count = 0;

      Sums& operator+=(Sums const& o)
      {
        term += o.term;
        f += o.f;
        m += o.m;
        ff += o.ff;
        mm += o.mm;
        fm += o.fm;
        count += o.count;
        return *this;
      }
    };

    /// What one pixel pair adds to the sums of a measure kind (SAD, SSD or NCC).
    template <int Mode>
    void accumulate(Sums& sums, double f, double m)
    {
      // Mode is a template argument, so the choice is made at compile time and the pixel loop
      // carries no test for it.
      if constexpr (Mode == SimilarityMeasureImplPixelWise::SAD)
        sums.term += std::abs(f - m);
      else if constexpr (Mode == SimilarityMeasureImplPixelWise::SSD)
        sums.term += (f - m) * (f - m);
      else
      {
        // Raw moments let one pass suffice, since neither mean has to be known beforehand. The
        // pairs (1, 2) and (3, 6) give f = 4, m = 8, ff = 10, mm = 40, fm = 20.
        sums.f += f;
        sums.m += m;
        sums.ff += f * f;
        sums.mm += m * m;
        sums.fm += f * m;
      }
      ++sums.count;
    }

    /// Splits the pixels begin … end − 1 of a width × height × … grid into pieces of rows and calls
    /// `piece(y, z, x0, x1, rowStart)` for each, in pixel order; rowStart is the index of pixel (0, y, z).
    template <class Piece>
    void forEachRowPiece(std::int64_t begin, std::int64_t end, int width, int height, Piece&& piece)
    {
      std::int64_t i = begin;
      while (i < end)
      {
        // Rows are numbered through all slices. With width 100 and height 50, i = 5230 gives row
        // 52 and x0 = 30, hence y = 2, z = 1 and rowStart 5200.
        std::int64_t const row = i / width;
        auto const x0 = static_cast<int>(i - row * width);
        // The piece stops at the row's end or at `end`, whichever comes first: for x0 = 30 and
        // width 100, 20 remaining pixels give x1 = 50 and 500 give x1 = 100. The minimum is taken
        // in 64 bits, before narrowing to int.
        auto const x1 = static_cast<int>(std::min<std::int64_t>(width, x0 + (end - i)));
        piece(static_cast<int>(row % height), static_cast<int>(row / height), x0, x1, row * width);
        // x1 exceeds x0 while i < end, so each turn advances; a piece after the first starts at
        // column 0.
        i += x1 - x0;
      }
    }

    /// The pixel pairs of one evaluation: both images, the walk of the fixed grid (null: both images on one grid,
    /// pixel i meets pixel i), the masks in use (asked with stored values) and the maps of both images' stored
    /// values to their units, in which the pairs are summed.
    template <class F, class M>
    struct PixelPairs
    {
      // The images and the walk are held by reference and pointer, so they must outlive this
      // struct and the parallel loop that reads it.
      TypedImage<F> const& fixed;
      TypedImage<M> const& moving;
      FixedGridWalk const* walk;
      MaskLookup fixedMask;
      MaskLookup movingMask;
      IntensityUnits fixedUnits;
      IntensityUnits movingUnits;
    };

    /// The sums of the pixels begin … end − 1, added in pixel order.
    template <int Mode, bool Masked, class F, class M>
    Sums blockSums(PixelPairs<F, M> const& pairs, std::int64_t begin, std::int64_t end)
    {
      Sums sums;
      F const* const fixedData = pairs.fixed.pointer();
      M const* const movingData = pairs.moving.pointer();
      FloatTrilinearSampler<M> const sampler(pairs.moving);
      forEachRowPiece(begin, end, pairs.fixed.width(), pairs.fixed.height(),
                      [&](int y, int z, int x0, int x1, std::int64_t rowStart)
                      {
                        F const* const fixedRow = fixedData + rowStart;
                        if (pairs.walk)
                        {
                          // The walk receives stored values for the fixed row and both mask
                          // lookups; conversion to units waits until the callback, just before the
                          // pair is summed.
                          pairs.walk->template pairs<Masked>(
                              y, z, x0, x1, sampler, pairs.fixedMask, pairs.movingMask,
                              [fixedRow](int x) { return fixedRow[x]; },
                              [&sums, &pairs](int, double f, double m) __attribute__((always_inline)) {
                                accumulate<Mode>(sums, pairs.fixedUnits(f), pairs.movingUnits(m));
                              });
                          // Leaves only the lambda for this row piece; `forEachRowPiece` goes on
                          // with the next one.
                          return;
                        }
                        // The fixed image's row offset is valid here because `computeTyped`
                        // refuses images of different sizes when there is no transformer.
                        M const* const movingRow = movingData + rowStart;
                        for (int x = x0; x < x1; ++x)
                        {
                          double const f = static_cast<double>(fixedRow[x]);
                          double const m = static_cast<double>(movingRow[x]);
                          // Non-finite voxels are outside the image, as in the samplers.
                          if constexpr (!std::is_integral_v<F>)
                            if (!std::isfinite(f))
                              continue;
                          // A NaN added to a sum would stay in it to the end, so the pair must be
                          // dropped before accumulation. Integer types cannot hold one, and for
                          // them the test is not compiled.
                          if constexpr (!std::is_integral_v<M>)
                            if (!std::isfinite(m))
                              continue;
                          if constexpr (Masked)
                            if (!pairs.fixedMask.inside(x, y, z, static_cast<float>(f)) ||
                                !pairs.movingMask.inside(x, y, z, static_cast<float>(m)))
                              continue;
                          accumulate<Mode>(sums, pairs.fixedUnits(f), pairs.movingUnits(m));
                        }
                      });
      return sums;
    }

    /// The sums of all pixels: blocks of `g_blockSize` pixels summed in parallel, combined in block order.
    template <int Mode, bool Masked, class F, class M>
    Sums totalSums(PixelPairs<F, M> const& pairs, std::int64_t n)
    {
      // Rounds up so that a partial block is kept: n = 10000 gives 14095 / 4096 = 3 blocks, the
      // last with 1808 pixels. n = 0 gives no block and a total with count 0.
      std::int64_t const blocks = (n + g_blockSize - 1) / g_blockSize;
      // One slot per block, so threads write to separate elements and need no lock, whichever
      // thread takes which block.
      std::vector<Sums> partial(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(dynamic) num_threads(ImageSampling::loopThreads(n))
      for (std::int64_t b = 0; b < blocks; ++b)
        partial[static_cast<std::size_t>(b)] =
            blockSums<Mode, Masked>(pairs, b * g_blockSize, std::min(n, (b + 1) * g_blockSize));
      Sums total;
      // Floating-point addition depends on its order. Adding the slots by index, after the
      // parallel loop, keeps the result independent of the order in which blocks finished.
      for (Sums const& sums : partial)
        total += sums;
      return total;
    }

    /// The sums of all pixels, with mask lookups in the loop only when a mask is set.
    template <int Mode, class F, class M>
    Sums totalSums(PixelPairs<F, M> const& pairs, std::int64_t n)
    {
      // Either mask alone selects the masked loop, which is then handed both lookups.
      if (pairs.fixedMask.isSet() || pairs.movingMask.isSet())
        return totalSums<Mode, true>(pairs, n);
      return totalSums<Mode, false>(pairs, n);
    }

    /// N of the value formulas: the range of an unsigned fixed type, 1 for the others (as on the GPU).
    template <class F>
    constexpr double normalisation()
    {
      if constexpr (std::is_same_v<F, unsigned char>)
        return 255.0;
      else if constexpr (std::is_same_v<F, unsigned short>)
        return 65535.0;
      else
        return 1.0;
    }

    /// N of the value formulas for the fixed image's pixel type.
    double normalisation(PixelType fixedType)
    {
      if (fixedType == PixelType::UnsignedByte)
        return normalisation<unsigned char>();
      if (fixedType == PixelType::UnsignedShort)
        return normalisation<unsigned short>();
      // Signed short and float end here; `valueNormalisation` takes this 1.0 as the cue to derive
      // N from the image contents.
      return 1.0;
    }
  } // namespace

  SimilarityMeasurePixelWise_CPU::SimilarityMeasurePixelWise_CPU(SharedImage* image1, SharedImage* image2, int mode)
    : SimilarityMeasureImplPixelWise(image1, image2, mode)
  {
  }

  SimilarityMeasurePixelWise_CPU::~SimilarityMeasurePixelWise_CPU() = default;

  void SimilarityMeasureNCC_CPU::defaultConfiguration(Properties* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::defaultConfiguration(properties);
    // With this on, an inverse relation scores as high as a direct one: a coefficient of −0.9 is
    // returned as 0.9.
    properties->setParam("absolute", true, true);
  }

  std::int64_t SimilarityMeasurePixelWise_CPU::pixelCount(ImageDescriptor const& descriptor)
  {
    std::int64_t plane = 0;
    std::int64_t n = 0;
    // Widening comes before multiplying, so 65536 × 65536 × 1 gives 2^32 instead of overflowing
    // int. The built-in returns true when the exact product does not fit; the last test catches a
    // negative product such as −2 × 3 × 4.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(descriptor.width), descriptor.height, &plane) ||
        __builtin_mul_overflow(plane, static_cast<std::int64_t>(descriptor.slices), &n) || n < 0)
      throw std::overflow_error("Number of pixel overflow");
    return n;
  }

  std::string SimilarityMeasurePixelWise_CPU::inputRefusal(int mode, ImageDescriptor const& image1,
                                                           ImageDescriptor const& image2,
                                                           MeasuredImageNames const& names)
  {
    std::string const measure = fmt::format("{} on the CPU", modeName(mode));
    // Channel counts are checked before pixel types, and image 1 before image 2, so the message
    // names the first obstacle in that order. Callers read an empty string as acceptance.
    for (auto const& [image, name] : {std::pair{&image1, &names.image1}, std::pair{&image2, &names.image2}})
      if (image->channels != 1)
        return fmt::format("{} cannot take a {} image of {} channels; it takes images of one channel", measure, *name,
                           image->channels);
    return PixelTypeSet::cpuMeasures().refusal(measure, image1, image2, names);
  }

  double SimilarityMeasurePixelWise_CPU::compute(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    if (!image1() || !image2())
      return 0.0;
    MemImage const* fixed = kernelPixels(image1());
    // Image 2 is asked for its pixels only once image 1 has delivered them.
    MemImage const* moving = fixed ? kernelPixels(image2()) : nullptr;
    // A reason already recorded in `failure()` takes precedence over the general message.
    if (!fixed || !moving)
      return fail(failure().empty() ? std::string("Failed to retrieve image") : failure());
    if (std::string refusal = inputRefusal(mode(), fixed->descriptor(), moving->descriptor(), imageNames());
        !refusal.empty())
      return fail(std::move(refusal));
    return callTyped(*this, *fixed, *moving, transformer, overlapCount);
  }

  std::optional<IntensityDerivative> SimilarityMeasurePixelWise_CPU::intensityDerivative() const
  {
    MemImage const* const fixed = kernelPixels(image1());
    MemImage const* const moving = kernelPixels(image2());
    if (!fixed || !moving || !inputRefusal(mode(), fixed->descriptor(), moving->descriptor(), imageNames()).empty())
      return std::nullopt;
    // Uses the same N as the value in `computeTyped`, so both refer to one scale.
    if (mode() == SSD)
      return SsdIntensityDerivative(valueNormalisation(fixed->type()));
    if (mode() == NCC)
      return NccIntensityDerivative(absolute());
    return std::nullopt;
  }

  double SimilarityMeasurePixelWise_CPU::valueNormalisation(PixelType fixedType) const
  {
    double const n = normalisation(fixedType);
    // `normalisation` returns literal constants, so the exact comparison reliably separates 255
    // and 65535 from the remaining types.
    if (n != 1.0)
      return n;
    // The larger magnitude of the two images decides, as either can dominate the difference. The
    // kept members are mutable because this const method fills them.
    return differenceRange(std::max(largestMagnitude(image1(), m_keptMagnitude1, false),
                                    largestMagnitude(image2(), m_keptMagnitude2, false)));
  }

  template <class F, class M>
  double SimilarityMeasurePixelWise_CPU::computeTyped(TypedImage<F> const& fixed, TypedImage<M> const& moving,
                                                      ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    // `compute` has already refused such images; this covers direct calls, as the method is
    // public.
    if (fixed.channels() != 1 || moving.channels() != 1)
      return fail("Invalid number of channels");
    std::int64_t const n = pixelCount(fixed.descriptor());
    if (!transformer && fixed.descriptor().size() != moving.descriptor().size())
    {
      // Pixel i meets pixel i only on one grid; anything else would read past the smaller image.
      return fail("Images of different sizes need a transformer to be compared");
    }

    Mask const* mask1 = image1MaskEnabled() && image1() ? image1()->mask() : nullptr;
    Mask const* mask2 = image2MaskEnabled() && image2() ? image2()->mask() : nullptr;
    // The optional lives in this frame, so the pointer taken from it below stays valid through the
    // summation. Left empty, it yields the null pointer that selects pixel-by-index pairing.
    std::optional<FixedGridWalk> walk;
    if (transformer)
      walk.emplace(transformer);
    PixelPairs<F, M> const pairs{fixed,
                                 moving,
                                 walk ? &*walk : nullptr,
                                 MaskLookup(mask1, fixed.descriptor().size()),
                                 MaskLookup(mask2, moving.descriptor().size()),
                                 IntensityUnits::of(fixed.descriptor()),
                                 IntensityUnits::of(moving.descriptor())};
    Sums total;
    // The `this->` is needed: the local variable is already in scope in its own initializer and
    // hides the method.
    int const mode = this->mode();
    if (mode == SAD)
      total = totalSums<SAD>(pairs, n);
    else if (mode == SSD)
      total = totalSums<SSD>(pairs, n);
    else if (mode == NCC)
      total = totalSums<NCC>(pairs, n);

    // Written before the checks below, so a caller also gets the count when the pose fails; the
    // refusals above return without touching it.
    if (overlapCount)
      *overlapCount = static_cast<unsigned long>(total.count);
    // Has to precede the divisions by c. A mode other than the three above also ends here, as its
    // total stays at zero.
    if (total.count == 0)
      return failWithoutOverlap();
    double const c = static_cast<double>(total.count);
    if (mode == SAD || mode == SSD)
    {
      double const N = valueNormalisation(fixed.type());
      // For an unsigned-byte fixed image, a mean absolute difference of 51 gives SAD 1 − 51 / 255
      // = 0.8, and a mean squared difference of 2601 gives SSD 1 − 2601 / 65025 = 0.96.
      return 1.0 - (total.term / c) / (mode == SAD ? N : N * N);
    }
    // This is c times the variance. The pairs (1, 2) and (3, 6) give vf = 10 − 16 / 2 = 2 and vm =
    // 40 − 64 / 2 = 8.
    double const vf = total.ff - total.f * total.f / c;
    double const vm = total.mm - total.m * total.m / c;
    // Rounding can take the variance of a constant image slightly below 0, hence `<=`; it also
    // keeps zero and negative values out of the root and the division. If both are constant, image
    // 1 is named.
    if (vf <= 0.0 || vm <= 0.0)
      return failAtPose(constantOverlapReason(vf <= 0.0 ? imageNames().image1 : imageNames().image2, total.count));
    // Numerator and root both carry the factor c, which cancels. The same two pairs give (20 − 32
    // / 2) / √16 = 1.
    double const ncc = (total.fm - total.f * total.m / c) / std::sqrt(vf * vm);
    return absolute() ? std::abs(ncc) : ncc;
  }

  void SimilarityMeasurePixelWise_CPU::forgetKeptImageData()
  {
    // The magnitudes derive from image contents, so they are dropped together with whatever the
    // base class keeps.
    m_keptMagnitude1 = {};
    m_keptMagnitude2 = {};
    SimilarityMeasureImplPixelWise::forgetKeptImageData();
  }
} // namespace Tarvonix
