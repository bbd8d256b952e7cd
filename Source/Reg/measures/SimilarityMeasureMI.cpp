// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureMI.h"

#include "Reg/measures/FiniteVoxels.h"
#include "Reg/measures/ParzenWindow.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* g_binsAttributes =
        "values: '32, 64, 128, 256, 1024, 4096', keys: '32, 64, 128, 256, 1024, 4096'";

    void writeBins(Properties& properties, char const* key, int value)
    {
      properties.setParam(key, value, 256);
      properties.setParamType(key, PropertiesDetail::Enum);
      properties.setParamAttributes(key, g_binsAttributes);
    }

    bool acceptBins(int bins, char const* which)
    {
      if (bins >= 1)
        return true;
      // No bin means no histogram to count into: keep the count the measure has.
      Log::write(Log::Error, "", "Mutual information: {} bin count {} refused, it must be at least 1", which, bins);
      return false;
    }
  } // namespace

  SimilarityMeasureMI::SimilarityMeasureMI(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureImpl(image1, image2)
  {
  }

  SimilarityMeasureMI::~SimilarityMeasureMI() = default;

  void SimilarityMeasureMI::configure(Properties const* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configure(properties);
    int bins = 0;
    if (properties->param("image1Bins", bins) && acceptBins(bins, "fixed"))
      m_image1Bins = bins;
    if (properties->param("image2Bins", bins) && acceptBins(bins, "moving"))
      m_image2Bins = bins;
    properties->param("smoothHistogram", m_smoothHistogram);
    updateHistogramSize();
  }

  void SimilarityMeasureMI::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configuration(properties);
    writeBins(*properties, "image1Bins", m_image1Bins);
    writeBins(*properties, "image2Bins", m_image2Bins);
    properties->setParam("smoothHistogram", m_smoothHistogram, true);
  }

  void SimilarityMeasureMI::defaultConfiguration(Properties* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::defaultConfiguration(properties);
    writeBins(*properties, "image1Bins", 256);
    writeBins(*properties, "image2Bins", 256);
    properties->setParam("smoothHistogram", true, true);
  }

  void SimilarityMeasureMI::setImage1Bins(int bins)
  {
    if (!acceptBins(bins, "fixed"))
      return;
    m_image1Bins = bins;
    updateHistogramSize();
  }

  void SimilarityMeasureMI::setImage2Bins(int bins)
  {
    if (!acceptBins(bins, "moving"))
      return;
    m_image2Bins = bins;
    updateHistogramSize();
  }

  int SimilarityMeasureMI::histogramUnit(ImageDescriptor const& fixed) const
  {
    if (!m_smoothHistogram)
      return 0;
    return parzenUnit(static_cast<std::uint64_t>(std::max(fixed.width, 0)) *
                      static_cast<std::uint64_t>(std::max(fixed.height, 0)) *
                      static_cast<std::uint64_t>(std::max(fixed.slices, 0)));
  }

  double SimilarityMeasureMI::computeEntropy(TypedImage<unsigned int> const& joint) const
  {
    int const w = joint.width();
    int const h = joint.height();
    if (w <= 0 || h <= 0)
      return 0.0;
    // An exact integer total: the same double as summing the counts one by one in double precision, for any
    // histogram of fewer than 2^53 counts.
    std::uint64_t count = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        count += joint.value(x, y, 0, 0);
    // Nothing counted (no pixel pair entered): no distribution to compare.
    if (count == 0)
      return failWithoutOverlap();
    auto const total = static_cast<double>(count);

    // Empty bins are skipped: their probability 0 would add +0 to the marginals and nothing to the sum, so the
    // value is the same bits as a walk over every bin, at the cost of the occupied ones (a registration evaluates
    // this once per cost evaluation, mostly on sparse histograms).
    std::vector<double> px(static_cast<std::size_t>(w), 0.0);
    double result = 0.0;
    for (int y = 0; y < h; ++y)
    {
      double rowSum = 0.0;
      for (int x = 0; x < w; ++x)
      {
        unsigned int const c = joint.value(x, y, 0, 0);
        if (c == 0)
          continue;
        double const p = static_cast<double>(c) / total;
        px[static_cast<std::size_t>(x)] += p;
        rowSum += p;
        result += p * std::log(p);
      }
      if (rowSum != 0.0)
        result -= rowSum * std::log(rowSum);
    }
    for (double const p : px)
      if (p != 0.0)
        result -= p * std::log(p);
    return result;
  }

  SimilarityMeasureMI::Range SimilarityMeasureMI::imageRange(SharedImage& image)
  {
    if (image.hasGl())
    {
      Range range{0.0, 0.0};
      bool reduced = false;
      GlUtils::withOpenGL(
          [&]
          {
            std::shared_ptr<GlImage const> const texture = image.sharedGl();
            GlMinReduction* const minimum = GlMinReduction::instance();
            GlMaxReduction* const maximum = GlMaxReduction::instance();
            if (!texture || !minimum || !maximum)
              return;
            std::vector<double> const low = minimum->reduce(*texture);
            std::vector<double> const high = maximum->reduce(*texture);
            // A reduction that gives nothing leaves 0 for its end.
            if (!low.empty())
              range.first = GlUtils::normalizedToStorage(*texture, low.front());
            if (!high.empty())
              range.second = GlUtils::normalizedToStorage(*texture, high.front());
            reduced = true;
          });
      // The GPU's minimum and maximum take in non-finite texels, which the measure leaves out: the CPU copy then
      // gives the range of the finite ones.
      if (reduced && (std::isfinite(range.first) && std::isfinite(range.second)))
        return range;
      if (reduced && !image.isMemCurrent())
        return range;
    }
    MemImage const* const memory = image.mem();
    if (!memory)
      return {0.0, 0.0};
    FiniteVoxels const voxels = FiniteVoxels::of(*memory);
    return {voxels.minimum(), voxels.maximum()};
  }

  void SimilarityMeasureMI::updateRanges() const
  {
    if (!m_fixedRange && image1())
      m_fixedRange = imageRange(*image1());
    if (!m_movingRange && image2())
      m_movingRange = imageRange(*image2());
  }
} // namespace Tarvonix
