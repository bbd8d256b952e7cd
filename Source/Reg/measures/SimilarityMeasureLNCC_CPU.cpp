// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"

#include "Reg/measures/PixelTypeSet.h"
#include "Reg/measures/PrewarpedCoverage.h"

#include "TarvonixLib/processing/PatchSpreadRule.h"

#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// The sums over a window of its pixels that take part, their values taken less the offsets of B and A: count,
    /// ΣB, ΣA, ΣB², ΣA², ΣBA.
    struct WindowSums
    {
      double n = 0.0;
      double b = 0.0;
      double a = 0.0;
      double bb = 0.0;
      double aa = 0.0;
      double ba = 0.0;

      void add(WindowSums const& in, WindowSums const& out)
      {
        n += in.n - out.n;
        b += in.b - out.b;
        a += in.a - out.a;
        bb += in.bb - out.bb;
        aa += in.aa - out.aa;
        ba += in.ba - out.ba;
      }
    };

    /// The weighted sum of the patches' correlations and the sum of their weights.
    struct Evaluation
    {
      double weighted = 0.0;
      double weights = 0.0;
    };

    /// How a patch's correlation and weight enter ("absCorr" and "weighting"); the ranges of B and A by which a
    /// patch is constant (`PatchSpreadRule`), and the offsets, the middles of those ranges, that the sums take the
    /// values less.
    struct PatchScoring
    {
      bool magnitude = false;
      bool spreadWeight = true;
      double rangeB = 0.0;
      double rangeA = 0.0;
      double offsetB = 0.0;
      double offsetA = 0.0;
    };

    /// The patches of the images; the patch fits into them (see `compute`).
    ///
    /// Running window sums in double precision: along each row over x − p … x + p, then down the columns over the
    /// 2p + 1 rows of a patch, all columns advanced together row by row (the row sums of the last 2p + 1 rows kept
    /// in a ring). The values are summed less their image's offset, so that they lie within about ± range / 2
    /// however far from 0 they are: the rounding the running sums of squares keep is then some 1e-16 · range² per
    /// value and step they ran, far below the spread that `PatchSpreadRule` asks of a patch ((1e-5 · range)² =
    /// 1e-10 · range² per value) for any image of fewer than many thousands of pixels a side, and a nearly
    /// constant patch (a background of resampling residue, values of 1e4 + v or times 1e6) is judged as the plain
    /// sums about its own means judge it. (Sums of the raw values, judged by a share of the patch's own sum of
    /// squares, kept the rounding of every bright pixel they had passed, which swamped that spread and gave such
    /// patches correlations far beyond 1.)
    template <class F, class M>
    Evaluation evaluate(TypedImage<F> const& m1, TypedImage<M> const* m2, int p, PatchScoring const& scoring,
                        TypedImage<float>* perPixel)
    {
      int const width = m1.width();
      int const height = m1.height();
      int const side = 2 * p + 1;
      auto const b = [&](int x, int y) { return static_cast<double>(m1.value(x, y, 0, 0)); };
      auto const a = [&](int x, int y)
      { return m2 ? static_cast<double>(m2->value(x, y, 0, 0)) : static_cast<double>(m1.value(x, y, 0, 3)); };

      // The terms of the pixels of one row: zero for a pixel with A = 0 (no data) or a value that is not finite,
      // which takes no part, as a pixel outside the images.
      std::vector<WindowSums> terms(static_cast<std::size_t>(width));
      // The row sums of rows y − 2p … y; row r in slot r mod (2p + 1). Zero at first, as rows above the image.
      std::vector<WindowSums> ring(static_cast<std::size_t>(side) * width);
      std::vector<WindowSums> columns(static_cast<std::size_t>(width));
      WindowSums const none;

      long long const patchPixels = static_cast<long long>(side) * side;
      double const needed = static_cast<double>(patchPixels / 2);
      int const channels = perPixel ? perPixel->channels() : 0;
      double weighted = 0.0;
      double weights = 0.0;
      for (int y = 0; y < height; ++y)
      {
        for (int x = 0; x < width; ++x)
        {
          double const bv = b(x, y);
          double const av = a(x, y);
          WindowSums& t = terms[static_cast<std::size_t>(x)];
          if (av == 0.0 || !std::isfinite(av) || !std::isfinite(bv))
          {
            t = none;
            continue;
          }
          double const db = bv - scoring.offsetB;
          double const da = av - scoring.offsetA;
          t = {1.0, db, da, db * db, da * da, db * da};
        }
        // The slot of row y held row y − 2p − 1, which leaves the columns' windows as row y enters.
        WindowSums* const rows = &ring[static_cast<std::size_t>(y % side) * width];
        WindowSums s;
        for (int x = 0; x < side; ++x)
          s.add(terms[static_cast<std::size_t>(x)], none);
        for (int x = p; x < width - p; ++x)
        {
          if (x > p)
            s.add(terms[static_cast<std::size_t>(x + p)], terms[static_cast<std::size_t>(x - p - 1)]);
          WindowSums& row = rows[x];
          columns[static_cast<std::size_t>(x)].add(s, row);
          row = s;
        }
        if (y < side - 1)
          continue;

        int const cy = y - p;
        for (int x = p; x < width - p; ++x)
        {
          if (double const centre = b(x, cy); centre == 0.0 || !std::isfinite(centre))
            continue;
          WindowSums const& patch = columns[static_cast<std::size_t>(x)];
          double const n = patch.n;
          if (!(n > needed))
            continue;
          double const bb = patch.bb - patch.b * patch.b / n;
          double const aa = patch.aa - patch.a * patch.a / n;
          if (!PatchSpreadRule::varies(bb, n, scoring.rangeB) || !PatchSpreadRule::varies(aa, n, scoring.rangeA))
            continue;
          double const ba = patch.ba - patch.b * patch.a / n;
          double const correlation = std::clamp(ba / std::sqrt(bb * aa), -1.0, 1.0);
          double const ncc = scoring.magnitude ? std::abs(correlation) : correlation;
          double const w = scoring.spreadWeight ? std::sqrt(aa) : 1.0;
          weights += w;
          weighted += ncc * w;
          if (perPixel)
          {
            perPixel->setValue(static_cast<float>(ncc), x, cy, 0, 0);
            if (channels >= 2)
              perPixel->setValue(static_cast<float>(w), x, cy, 0, 1);
            if (channels >= 3)
              perPixel->setValue(0.0f, x, cy, 0, 2);
          }
        }
      }
      return {weighted, weights};
    }
  } // namespace

  SimilarityMeasureLNCC_CPU::SimilarityMeasureLNCC_CPU(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureLNCC(image1, image2)
  {
  }

  SimilarityMeasureLNCC_CPU::~SimilarityMeasureLNCC_CPU() = default;

  std::string SimilarityMeasureLNCC_CPU::inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                                      MeasuredImageNames const& names)
  {
    if (image1.slices > 1 || image1.height <= 1)
      return "LNCC on the CPU takes only 2-D images";
    if (std::string refusal = PixelTypeSet::cpuMeasures().refusal("LNCC on the CPU", names.image1, image1.pixelType);
        !refusal.empty())
      return refusal;
    if (std::string refusal = PixelTypeSet::unsignedCpuMeasures().refusal("LNCC on the CPU", names.image2,
                                                                          image2.pixelType);
        !refusal.empty())
      // A registration hands this measure image 2 warped onto image 1's grid, with 0 where image 2 does not reach
      // and its edge blended towards 0: for signed images (CT numbers) 0 lies amid their values, and that band
      // pulls the registration back to its start. The GPU measure samples image 2 itself.
      return refusal;
    if (image2.channels < 1)
      return fmt::format("LNCC on the CPU needs a {} image with a channel", names.image2);
    return {};
  }

  double SimilarityMeasureLNCC_CPU::compute(ImageTransformer const*, unsigned long*)
  {
    if (!image1())
      return 0.0;
    MemImage const* m1 = kernelPixels(image1());
    if (!m1)
      return fail(failure().empty() ? std::string("LNCC on the CPU could not read the images") : failure());
    if (std::string refusal = inputRefusal(m1->descriptor(), image2() ? image2()->descriptor() : m1->descriptor(),
                                           imageNames());
        !refusal.empty())
      return fail(std::move(refusal));
    MemImage const* m2 = kernelPixels(image2());
    int const p = patchSize();
    if (p < 0)
      return fail("LNCC needs a patch size of at least 0");
    if (p >= m1->width() - p || p >= m1->height() - p)
      // No pixel's patch would lie inside the image: every evaluation would give the same 0.
      return fail(fmt::format("LNCC on the CPU needs images larger than its patch: a patch of {0} × {0} pixels does "
                              "not fit into {1} × {2} pixels",
                              2 * p + 1, m1->width(), m1->height()));
    if (image2() && !m2)
      return fail(failure().empty() ? std::string("LNCC on the CPU could not read the images") : failure());
    if (m2 && (m2->width() < m1->width() || m2->height() < m1->height()))
      // Image 2 is read at image 1's pixels; a smaller one would be read beyond its end.
      return fail("LNCC on the CPU needs an image 2 at least as large as image 1");
    if (!m2 && (m1->type() != PixelType::Float || m1->channels() < 4))
      return fail("LNCC on the CPU without image 2 needs a float image 1 of four channels");

    TypedImage<float>* perPixel = nullptr;
    if (m_computePerPixel)
    {
      if (m_perPixel && !m1->compatible(*m_perPixel->mem(), true, false, false))
        m_perPixel.reset();
      if (!m_perPixel)
      {
        ImageDescriptor descriptor = m1->descriptor();
        descriptor.pixelType = PixelType::Float;
        m_perPixel = std::make_unique<SharedImage>(std::shared_ptr<Image>(MemImage::create(descriptor)));
      }
      perPixel = dynamic_cast<TypedImage<float>*>(m_perPixel->mem());
      if (perPixel)
        perPixel->fill(0.0f);
    }

    // A patch is constant by the ranges of the images' values (`PatchSpreadRule`): image 2's from the image it
    // holds warped (a registration's moving image), whose range does not change with the pose.
    SharedImage const* const sourceA = m2 ? image2ValueSource() : image1();
    int const channelA = m2 ? 0 : 3;
    PatchScoring scoring{absCorr() != 0, weighting() != 0};
    scoring.rangeB = m_rangeB.of(*image1());
    scoring.offsetB = m_rangeB.middleOf(*image1());
    if (sourceA)
    {
      scoring.rangeA = m_rangeA.of(*sourceA, channelA);
      scoring.offsetA = m_rangeA.middleOf(*sourceA, channelA);
    }
    std::optional<Evaluation> evaluation;
    bool const evaluated = PixelTypeSet::visitCpuMeasureImage(
        *m1,
        [&]<class F>(TypedImage<F> const& fixed)
        {
          if (!m2)
          {
            if constexpr (std::is_same_v<F, float>)
              evaluation = evaluate<float, float>(fixed, nullptr, p, scoring, perPixel);
            return;
          }
          if (!PixelTypeSet::visitCpuMeasureImage(*m2, [&](auto const& moving)
                                                  { evaluation = evaluate(fixed, &moving, p, scoring, perPixel); }))
            fail("Incompatible Data type combination");
        });
    if (!evaluated)
      fail("Incompatible Data type combination");

    if (m_computePerPixel && m_perPixel)
      m_perPixel->setDirtyMem();
    if (!evaluation)
      return 0.0;
    if (evaluation->weights > 0.0)
      return evaluation->weighted / evaluation->weights;
    // No patch was evaluated: the value 0 would be a score of nothing.
    TypedImage<unsigned char> const* const coverage =
        image2() && image2MaskEnabled() ? PrewarpedCoverage::of(image2(), *m1) : nullptr;
    if (coverage && PrewarpedCoverage::isEmpty(*coverage))
      return failAtPose(PrewarpedCoverage::noOverlapReason(imageNames()));
    return failAtPose("LNCC found no patch to evaluate: where the images overlap, every patch is constant, holds too "
                      "few finite non-zero voxels or has a centre of 0");
  }
  void SimilarityMeasureLNCC_CPU::forgetKeptImageData()
  {
    // A's range may be image 1's too (where image 2 is no value source of its own): both go with either image.
    m_rangeB.forget();
    m_rangeA.forget();
    SimilarityMeasureLNCC::forgetKeptImageData();
  }
} // namespace Tarvonix
