// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/LiveImageBasedGating.h"

#include "Reg/measures/SimilarityMeasureWrapper.h"
#include "Reg/motion/GatingCycleStarts.h"
#include "Reg/motion/GatingSignals.h"
#include "Reg/motion/SimilarityBand.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/ImageProcessing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    constexpr int kGatingNccMode = 2;
    constexpr double kNoPhase = std::numeric_limits<double>::quiet_NaN();
  } // namespace

  LiveImageBasedGating::LiveImageBasedGating()
    : ImageBasedGatingAlgorithm(nullptr)
  {
  }

  LiveImageBasedGating::~LiveImageBasedGating() = default;

  std::unique_ptr<TypedImage<float>> LiveImageBasedGating::simBand() const
  {
    if (!m_band)
      return nullptr;
    return std::unique_ptr<TypedImage<float>>(static_cast<TypedImage<float>*>(m_band->clone().release()));
  }

  std::vector<double> LiveImageBasedGating::initialize(SharedImageSet const& sweep, GatingMetadata* metadata)
  {
    // The measure points at frames of the sweep copy that is about to go.
    if (m_measure)
    {
      m_measure->setImage1(nullptr);
      m_measure->setImage2(nullptr);
    }
    m_sweep = sweep.clone();
    setInput(m_sweep.get());
    if (m_sweep->size() == 0)
    {
      Log::write(Log::Error, "", "The live gating's initialisation sequence has no frames");
      return {};
    }
    if (!m_sweep->hasTimestamps())
    {
      Log::write(Log::Error, "", "Initialization sequence doesn't contain timestamps!");
      return {};
    }
    if (simBandWidth() == 0)
      estimateSimilarityBandWidth();

    // Every initialisation starts from the value set; the updates go on with the one that found the period.
    resetPhasesPerCycle();
    // The band is widened as the offline gating widens it: the updates find the frame one cycle back by the pattern
    // of the band's rows, which a band narrower than most of a cycle does not show.
    BandPass pass;
    if (!matchOnWideEnoughBand(pass, true))
      return {};
    TypedImage<float> const* backward = pass.backward;
    TypedImage<float> const* forward = pass.forward.get();
    FrameMatches const& pairs = pass.matches;

    int const n = backward->width();
    double const period = matchedPeriods(pairs).mean;
    if (!acceptPeriod(period) || !acceptRate(period))
      return {};
    m_rateEstimate = 60.0 / (period * (m_sweep->timestamp(n - 1) - m_sweep->timestamp(0)) / (n - 1));
    Log::write(Log::Info, "", "Initialising to a period of {}, {} minima per cycle", period, phasesPerCycle());

    // Built on a copy of the sweep copy's component, so that a failure leaves it as it was.
    GatingMetadata result = m_sweep->components().getOrCreate<GatingMetadata>();
    result.period = period;
    if (!findJointSimilarityMinima(*backward, *forward, result))
      return {};
    if (metadata && metadata->phaseOffset != 0.0)
      result.phaseOffset = metadata->phaseOffset;
    double const basePeriod = metadata && metadata->period != 0.0 ? metadata->period : period;
    int const start = static_cast<int>(std::round(basePeriod * result.phaseOffset));
    if (start < 0 || start >= n)
    {
      Log::write(Log::Error, "", "The first cycle start (frame {}) lies outside the sweep", start);
      return {};
    }
    result.phases = computePhaseValues(pairs, n, start);
    m_sweep->components().getOrCreate<GatingMetadata>() = result;
    m_phaseHistory = result.phases;
    m_phasedByEstimateAlone = 0;
    m_periodEstimate = basePeriod;
    if (metadata)
      *metadata = result;

    int const w = backward->height();
    m_band = TypedImage<float>::create(w, n, 1, 1);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < w; ++j)
        m_band->setValue(backward->value(i, j), j, i);
    return m_phaseHistory;
  }

  void LiveImageBasedGating::fillNewestRow()
  {
    int const w = m_band->width(), h = m_band->height();
    int const n = m_sweep->size();
    if (!m_measure)
      m_measure = std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, kGatingNccMode);
    m_measure->setImage1(m_sweep->get(n - 1));
    float* row = m_band->pointer() + static_cast<long>(h - 1) * w;
    for (int j = 0; j < w; ++j)
    {
      // A frame that was drawn on the GPU in another form than its CPU copy has the GPU copy as the current one.
      if (SharedImage* previous = m_measure->image2();
          previous && previous->hasMem() && previous->hasGl() && !previous->mem()->compatible(*previous->gl(), true))
        previous->setDirtyMem();
      int const earlier = n - 2 - j;
      if (earlier < 0)
      {
        row[j] = 0.0f;
        continue;
      }
      m_measure->setImage2(m_sweep->get(earlier));
      row[j] = static_cast<float>(m_measure->compute(nullptr, nullptr));
    }
  }

  double LiveImageBasedGating::update(std::shared_ptr<SharedImage const> frame, double timestamp)
  {
    if (!m_band || !m_sweep || !frame)
      return kNoPhase;
    m_sweep->add(std::shared_ptr<SharedImage>(frame->clone()));
    m_sweep->setTimestamp(timestamp, m_sweep->size() - 1);

    int const w = m_band->width(), h = m_band->height();
    float* pixels = m_band->pointer();
    std::memmove(pixels, pixels + w, sizeof(float) * static_cast<std::size_t>(w) * static_cast<std::size_t>(h - 1));
    fillNewestRow();

    TypedImage<float> kernel(w, w, 1, 1);
    kernel.fill(0.0f);
    ImageProcessing::copyPixelData(*m_band, Eigen::Vector3i(0, h - 1 - w, 0), kernel, Eigen::Vector3i::Zero(),
                                   Eigen::Vector3i(w, w, 1));
    std::vector<double> const similarity = verticalKernelLNCC(*m_band, kernel, w, false);
    std::vector<int> const maxima = findMaxima(similarity, smooth(similarity, 3), 3);
    std::vector<int> places = keepStandoutMaxima(similarity, maxima);
    places.push_back(h - 1);
    std::sort(places.begin(), places.end());
    int self = static_cast<int>(std::find(places.begin(), places.end(), h - 1) - places.begin());
    int const history = static_cast<int>(m_phaseHistory.size());
    int const p = phasesPerCycle();
    if (self < p || places[static_cast<std::size_t>(self - p)] > history - 1)
    {
      // The band's rows show no repeat of the newest ones a cycle back, as on a history of few cycles, where the
      // maxima near its ends do not count: the period estimate alone places the frame one cycle back, as it does
      // where the nearest maximum lies far from that place.
      places = {h - 1};
      self = 0;
      ++m_phasedByEstimateAlone;
    }

    PhaseChoice const choice = choosePhase(places, self, m_phaseHistory, m_periodEstimate);
    if (choice.index < 0)
    {
      Log::write(
          Log::Warning, "",
          "No phase for the frame at {:.3f} s: one period back ({:.3g} frames) lies outside the {} frames of the "
          "phase history",
          timestamp, m_periodEstimate, history);
      return kNoPhase;
    }
    // The frame read lies a whole number of frames back, a cycle e frames: the new frame is that many frames less
    // one cycle further on, so that a cycle of 7.5 frames is not followed as one of 7 or 8.
    double const back = static_cast<double>(history - choice.index);
    double phase =
        m_phaseHistory[static_cast<std::size_t>(choice.index)] + (back - m_periodEstimate) / m_periodEstimate;
    phase -= std::floor(phase);
    m_periodEstimate = choice.periodEstimate;
    m_phaseHistory.erase(m_phaseHistory.begin());
    m_phaseHistory.push_back(phase);
    // Only the newest frame and the band width of frames before it are needed: the sweep copy keeps its length
    // (never dropping a frame the measure still points at).
    if (m_sweep->size() > std::max(h, w + 2))
      m_sweep->remove(0);
    return phase;
  }

  LiveImageBasedGating::PhaseChoice LiveImageBasedGating::choosePhase(std::vector<int> const& places, int self,
                                                                      std::vector<double> const& history,
                                                                      double estimate)
  {
    int const count = static_cast<int>(history.size());
    int const rounded = static_cast<int>(std::round(estimate));
    int index = count - rounded;

    // The maximum nearest to that position; band rows and history positions are compared as they are.
    int nearest = -1;
    int distance = 0;
    for (int i = 0; i < static_cast<int>(places.size()); ++i)
    {
      if (i == self)
        continue;
      int const d = std::abs(places[static_cast<std::size_t>(i)] - index);
      if (nearest < 0 || d < distance)
        nearest = places[static_cast<std::size_t>(i)], distance = d;
    }
    if (rounded - estimate > 0.4 && index >= 0 && index < count &&
        history[static_cast<std::size_t>(index)] == history.back())
      ++index;
    int const observed = distance > 0.2 * estimate || nearest == -1 ? index : nearest;
    if (index < 0 || index >= count)
      return {};
    return {index, (count * estimate + (count - observed)) / (count + 1)};
  }
} // namespace Tarvonix
