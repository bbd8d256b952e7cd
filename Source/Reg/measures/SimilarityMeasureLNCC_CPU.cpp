// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"

#include "Reg/measures/PixelTypeSet.h"
#include "Reg/measures/PrewarpedCoverage.h"

#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>

#include <array>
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
    /// ΣB, ΣA, ΣB², ΣA², ΣBA, N.
    using BoxSums = std::array<double, 6>;

    /// A patch's spread counts as none below this share of its sum of squares: what is left is rounding of the
    /// running sums.
    constexpr double g_constantShare = 1e-12;

    /// The weighted sum of the patches' correlations and the sum of their weights.
    struct Evaluation
    {
      double weighted = 0.0;
      double weights = 0.0;
    };

    /// How a patch's correlation and weight enter: "absCorr" and "weighting".
    struct PatchScoring
    {
      bool magnitude = false;
      bool spreadWeight = true;
    };

    /// The patches of the images; the patch fits into them (see `compute`).
    template <class F, class M>
    Evaluation evaluate(TypedImage<F> const& m1, TypedImage<M> const* m2, int p, PatchScoring scoring,
                        TypedImage<float>* perPixel)
    {
      int const width = m1.width();
      int const height = m1.height();
      auto const b = [&](int x, int y) { return static_cast<double>(m1.value(x, y, 0, 0)); };
      auto const a = [&](int x, int y)
      { return m2 ? static_cast<double>(m2->value(x, y, 0, 0)) : static_cast<double>(m1.value(x, y, 0, 3)); };
      auto const add = [&](BoxSums& s, int x, int y, double sign)
      {
        double const av = a(x, y);
        double const bv = b(x, y);
        // A non-finite value is left out of every window it reaches, as a pixel outside the images.
        if (av == 0.0 || !std::isfinite(av) || !std::isfinite(bv))
          return;
        s[0] += sign * bv;
        s[1] += sign * av;
        s[2] += sign * bv * bv;
        s[3] += sign * av * av;
        s[4] += sign * bv * av;
        s[5] += sign;
      };

      // Row sums over x - p ... x + p, kept as running windows.
      std::vector<BoxSums> rows(static_cast<std::size_t>(width) * height, BoxSums{});
      auto const row = [&](int x, int y) -> BoxSums& { return rows[static_cast<std::size_t>(y) * width + x]; };
      for (int y = 0; y < height; ++y)
      {
        BoxSums s{};
        for (int x = 0; x <= 2 * p; ++x)
          add(s, x, y, 1.0);
        row(p, y) = s;
        for (int x = p + 1; x < width - p; ++x)
        {
          add(s, x + p, y, 1.0);
          add(s, x - p - 1, y, -1.0);
          row(x, y) = s;
        }
      }

      auto const addRow = [](BoxSums& s, BoxSums const& r, double sign)
      {
        if (!(r[5] > 0.001))
          return;
        for (std::size_t i = 0; i < s.size(); ++i)
          s[i] += sign * r[i];
      };
      long long const side = 2LL * p + 1;
      double const needed = static_cast<double>((side * side) / 2);
      int const channels = perPixel ? perPixel->channels() : 0;
      double weighted = 0.0;
      double weights = 0.0;
      for (int x = p; x < width - p; ++x)
      {
        BoxSums s{};
        for (int y = 0; y <= 2 * p; ++y)
          addRow(s, row(x, y), 1.0);
        for (int y = p; y < height - p; ++y)
        {
          if (y > p)
          {
            addRow(s, row(x, y + p), 1.0);
            addRow(s, row(x, y - p - 1), -1.0);
          }
          double const n = s[5];
          if (double const centre = b(x, y); centre == 0.0 || !std::isfinite(centre) || !(n > needed))
            continue;
          double const vB = s[2] - s[0] * s[0] / n;
          double const vA = s[3] - s[1] * s[1] / n;
          if (!(vB > g_constantShare * s[2]) || !(vA > g_constantShare * s[3]))
            continue;
          double const correlation = (s[4] - s[0] * s[1] / n) / std::sqrt(vB * vA);
          double const ncc = scoring.magnitude ? std::abs(correlation) : correlation;
          double const w = scoring.spreadWeight ? std::sqrt(vA) : 1.0;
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

    PatchScoring const scoring{absCorr() != 0, weighting() != 0};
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
