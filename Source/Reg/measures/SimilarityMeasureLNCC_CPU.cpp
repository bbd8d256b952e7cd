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
    /// The pixels of a patch, or of a row segment of one, that take part: their number, the means of B and A, and
    /// the sums of squares and products of their deviations from those means.
    struct Moments
    {
      double n = 0.0;
      double meanB = 0.0;
      double meanA = 0.0;
      double bb = 0.0;
      double aa = 0.0;
      double ba = 0.0;
    };

    /// The weighted sum of the patches' correlations and the sum of their weights.
    struct Evaluation
    {
      double weighted = 0.0;
      double weights = 0.0;
    };

    /// How a patch's correlation and weight enter ("absCorr" and "weighting"), and the ranges of B and A by which
    /// a patch is constant (`PatchSpreadRule`).
    struct PatchScoring
    {
      bool magnitude = false;
      bool spreadWeight = true;
      double rangeB = 0.0;
      double rangeA = 0.0;
    };

    /// The patches of the images; the patch fits into them (see `compute`).
    ///
    /// Each patch is summed about its own means: first each row segment x − p … x + p about the segment's means,
    /// then the 2p + 1 segments of a patch joined by adding to their sums their counts times the squares (and
    /// products) of their means' offsets from the patch's means. No sum of large squares cancels: running sums of
    /// B², taken along a whole row, kept the rounding of every bright pixel they had passed, which swamped the
    /// spread of a nearly constant patch (a background of resampling residue) and gave it correlations far beyond 1.
    template <class F, class M>
    Evaluation evaluate(TypedImage<F> const& m1, TypedImage<M> const* m2, int p, PatchScoring const& scoring,
                        TypedImage<float>* perPixel)
    {
      int const width = m1.width();
      int const height = m1.height();
      auto const b = [&](int x, int y) { return static_cast<double>(m1.value(x, y, 0, 0)); };
      auto const a = [&](int x, int y)
      { return m2 ? static_cast<double>(m2->value(x, y, 0, 0)) : static_cast<double>(m1.value(x, y, 0, 3)); };
      // A pixel with A = 0 (no data) or a value that is not finite takes no part, as a pixel outside the images.
      auto const takesPart = [&](double bv, double av) { return av != 0.0 && std::isfinite(av) && std::isfinite(bv); };

      // The segments of row y centred at x = p … width − p − 1.
      std::vector<Moments> segments(static_cast<std::size_t>(width) * height);
      auto const segment = [&](int x, int y) -> Moments& { return segments[static_cast<std::size_t>(y) * width + x]; };
      for (int y = 0; y < height; ++y)
        for (int x = p; x < width - p; ++x)
        {
          Moments s;
          double sumB = 0.0;
          double sumA = 0.0;
          for (int q = x - p; q <= x + p; ++q)
            if (double const bv = b(q, y), av = a(q, y); takesPart(bv, av))
            {
              s.n += 1.0;
              sumB += bv;
              sumA += av;
            }
          if (s.n > 0.0)
          {
            s.meanB = sumB / s.n;
            s.meanA = sumA / s.n;
            for (int q = x - p; q <= x + p; ++q)
              if (double const bv = b(q, y), av = a(q, y); takesPart(bv, av))
              {
                double const db = bv - s.meanB;
                double const da = av - s.meanA;
                s.bb += db * db;
                s.aa += da * da;
                s.ba += db * da;
              }
          }
          segment(x, y) = s;
        }

      long long const side = 2LL * p + 1;
      double const needed = static_cast<double>((side * side) / 2);
      int const channels = perPixel ? perPixel->channels() : 0;
      double weighted = 0.0;
      double weights = 0.0;
      for (int y = p; y < height - p; ++y)
        for (int x = p; x < width - p; ++x)
        {
          if (double const centre = b(x, y); centre == 0.0 || !std::isfinite(centre))
            continue;
          Moments patch;
          double sumB = 0.0;
          double sumA = 0.0;
          for (int r = y - p; r <= y + p; ++r)
          {
            Moments const& s = segment(x, r);
            patch.n += s.n;
            sumB += s.n * s.meanB;
            sumA += s.n * s.meanA;
          }
          if (!(patch.n > needed))
            continue;
          patch.meanB = sumB / patch.n;
          patch.meanA = sumA / patch.n;
          for (int r = y - p; r <= y + p; ++r)
          {
            Moments const& s = segment(x, r);
            if (s.n == 0.0)
              continue;
            double const db = s.meanB - patch.meanB;
            double const da = s.meanA - patch.meanA;
            patch.bb += s.bb + s.n * db * db;
            patch.aa += s.aa + s.n * da * da;
            patch.ba += s.ba + s.n * db * da;
          }
          if (!PatchSpreadRule::varies(patch.bb, patch.n, scoring.rangeB) ||
              !PatchSpreadRule::varies(patch.aa, patch.n, scoring.rangeA))
            continue;
          double const correlation = std::clamp(patch.ba / std::sqrt(patch.bb * patch.aa), -1.0, 1.0);
          double const ncc = scoring.magnitude ? std::abs(correlation) : correlation;
          double const w = scoring.spreadWeight ? std::sqrt(patch.aa) : 1.0;
          weights += w;
          weighted += ncc * w;
          if (perPixel)
          {
            perPixel->setValue(static_cast<float>(ncc), x, y, 0, 0);
            if (channels >= 2)
              perPixel->setValue(static_cast<float>(w), x, y, 0, 1);
            if (channels >= 3)
              perPixel->setValue(0.0f, x, y, 0, 2);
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
    SharedImage const* const source = image2ValueSource();
    double const rangeB = m_rangeB.of(*image1());
    double const rangeA = m2 ? (source ? m_rangeA.of(*source) : 0.0) : m_rangeA.of(*image1(), 3);
    PatchScoring const scoring{absCorr() != 0, weighting() != 0, rangeB, rangeA};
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
} // namespace Tarvonix
