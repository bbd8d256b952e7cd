// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/ImageBasedGatingAlgorithm.h"

#include "Reg/measures/SimilarityMeasureLNCC_GL.h"
#include "Reg/measures/SimilarityMeasureWrapper.h"
#include "Reg/motion/FrameSizes.h"
#include "Reg/motion/GatingCycleStarts.h"
#include "Reg/motion/GatingSignals.h"
#include "Reg/motion/ImageSetAutoCorrelation.h"
#include "Reg/motion/PeriodProfile.h"
#include "Reg/motion/SimilarityBand.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/Tensor.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/CpuFFT.h"
#include "TarvonixLib/processing/ImageProcessing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <map>

namespace Tarvonix
{
  namespace
  {
    /// Retries of the band computation when the band covers too little of a cycle.
    constexpr int kMaxBandRetries = 2;
    /// The similarity measure of the band (normalised cross-correlation), for frame pairs beyond it.
    constexpr int kBandMeasureMode = 2;

    TypedImage<float>* floatImage(SharedImageSet const* set)
    {
      return set ? dynamic_cast<TypedImage<float>*>(set->mem(-1)) : nullptr;
    }
  } // namespace

  ImageBasedGatingAlgorithm::ImageBasedGatingAlgorithm(SharedImageSet* input)
    : m_input(input)
  {
  }

  ImageBasedGatingAlgorithm::~ImageBasedGatingAlgorithm() = default;

  SharedImageSet* ImageBasedGatingAlgorithm::singleSequence(DataList const& data)
  {
    return data.size() == 1 ? data.getImage(Data::ImageSet2D, 0) : nullptr;
  }

  bool ImageBasedGatingAlgorithm::createCompatible(DataList const& data, Algorithm** out)
  {
    SharedImageSet* set = singleSequence(data);
    if (!set)
      return false;
    if (out)
      *out = new ImageBasedGatingAlgorithm(set);
    return true;
  }

  std::string ImageBasedGatingAlgorithm::inputDescription()
  {
    return "one sequence of 2-D images (with timestamps for the band width estimate)";
  }

  void ImageBasedGatingAlgorithm::configure(Properties const* p)
  {
    if (!p)
      return;
    p->param("correctSmoothingShift", m_correctSmoothingShift);
    p->param("skipNeighbourFrames", m_skipNeighbourFrames);
    p->param("optimizeCandidateGrid", m_optimizeCandidateGrid);
    p->param("createDebugData", m_createDebugData);
    p->param("simBandWidth", m_simBandWidth);
    p->param("minimaMatchingDistance", m_minimaMatchingDistance);
    p->param("minimalPhases", m_minimalPhases);
    p->param("cyclesPerMinRange", m_cyclesPerMinRange);
    p->param("useForwardImage", m_useForwardImage);
  }

  ResultValues ImageBasedGatingAlgorithm::resultValues() const
  {
    ResultValues result;
    GatingMetadata const* metadata = m_input ? m_input->components().get<GatingMetadata>() : nullptr;
    if (status() != Success || !metadata || !metadata->hasPhase(m_input->size()))
      return result;
    result.values.push_back({"period (frames)", metadata->period});
    ResultValues::List starts{"cycle starts (frames)", {}};
    for (std::size_t i = 0; i < metadata->cycleStarts.size(); ++i)
      if (metadata->cycleStarts[i] == 1.0)
        starts.values.push_back(static_cast<double>(i));
    result.lists.push_back(std::move(starts));
    ResultValues::List phases{"phase", {}};
    for (int i = 0; i < m_input->size(); ++i)
    {
      double const phase = metadata->phase(i);
      phases.values.push_back(phase < 0.0 ? std::numeric_limits<double>::quiet_NaN() : phase);
    }
    result.frameColumns.push_back(std::move(phases));
    return result;
  }

  std::string ImageBasedGatingAlgorithm::resultSummary() const
  {
    if (status() != Success)
      return {};
    return "phase 0 = start of a cycle: a frame at a minimum of the similarity to its neighbouring frames (the cycle "
           "starts above); the phase rises linearly to 1 at the next cycle start, which is the next frame that matches "
           "the start frame";
  }

  void ImageBasedGatingAlgorithm::configuration(Properties* p) const
  {
    if (!p)
      return;
    p->setParam("correctSmoothingShift", m_correctSmoothingShift);
    p->setParam("skipNeighbourFrames", m_skipNeighbourFrames);
    p->setParam("optimizeCandidateGrid", m_optimizeCandidateGrid);
    p->setParam("createDebugData", m_createDebugData);
    p->setParam("simBandWidth", m_simBandWidth);
    p->setParam("minimaMatchingDistance", m_minimaMatchingDistance);
    p->setParam("minimalPhases", m_minimalPhases);
    p->setParam("cyclesPerMinRange", m_cyclesPerMinRange);
    p->setParam("useForwardImage", m_useForwardImage);
  }

  OwningDataList ImageBasedGatingAlgorithm::takeOutput()
  {
    return std::move(m_debugData);
  }

  void ImageBasedGatingAlgorithm::addDebugSet(std::shared_ptr<Image> image, std::string const& name)
  {
    auto set = std::make_unique<SharedImageSet>(std::move(image));
    set->setName(name);
    m_debugData.add(std::move(set));
  }

  bool ImageBasedGatingAlgorithm::acceptPeriod(double meanPeriod)
  {
    if (meanPeriod >= 1.0)
      return true;
    // Below one frame the mean holds no period, only the matching's markers for "no match" (0 or −1): not shown.
    Log::write(Log::Error, "",
               "No motion period found: no frame matches a later frame one motion cycle on, so the frames show no "
               "repeating motion, or too few cycles of it; the gating is not possible");
    return false;
  }

  bool ImageBasedGatingAlgorithm::acceptRate(double meanPeriod) const
  {
    int const n = m_input->size();
    if (!m_input->hasTimestamps() || n < 2)
      return true;
    double const seconds = meanPeriod * (m_input->timestamp(n - 1) - m_input->timestamp(0)) / (n - 1);
    double const perMinute = 60.0 / seconds;
    double const low = m_cyclesPerMinRange.x(), high = m_cyclesPerMinRange.y();
    if (!(seconds > 0.0) || (perMinute >= low && perMinute <= high))
      return true;
    // A rate the range rules out is more often a part or a multiple of the motion's period than the motion's own:
    // reported with success it would pair frames of other phases. The range is printed as it was given, the rate
    // and period with the digits that tell the rate from the bound it passed.
    int const digits = String::digitsApart(perMinute, perMinute < low ? low : high);
    Log::write(Log::Error, "",
               "The motion period found, {:.{}g} frames ({:.{}g} cycles per minute), lies outside cyclesPerMinRange "
               "({} - {}): the period found is a part or a multiple of the motion's own, or the motion is not "
               "what the range expects (then set cyclesPerMinRange to the rates it may have); the gating is not "
               "possible",
               meanPeriod, digits, perMinute, digits, low, high);
    return false;
  }

  std::string ImageBasedGatingAlgorithm::inputRefusal() const
  {
    int const n = m_input ? m_input->size() : 0;
    if (n < kLeastFrames)
      return fmt::format("the sequence has {} frame{}; the image-based gating needs at least {} (in practice three "
                         "motion cycles)",
                         n, n == 1 ? "" : "s", kLeastFrames);
    if (std::string const sizes = FrameSizes::mismatch(*m_input); !sizes.empty())
      return sizes;
    // Times that stand still or run back tell of frames out of order or stamped wrongly: the frame times, the
    // band width estimate and the period in seconds would all be read from them.
    if (m_input->hasTimestamps())
      for (int i = 0; i + 1 < n; ++i)
        if (double const from = m_input->timestamp(i), to = m_input->timestamp(i + 1); !(to > from))
          return fmt::format("the timestamps do not increase from frame to frame: frame {} is at {} s, {} frame {} "
                             "at {} s; the frames must be in the order they were taken, each with its own time",
                             i + 1, to, to == from ? "the same time as" : "before", i, from);
    // The rates a period may have: a range that holds none would fail every run only after it has run.
    if (double const low = m_cyclesPerMinRange.x(), high = m_cyclesPerMinRange.y(); !(low > 0.0 && high > low))
      return fmt::format("cyclesPerMinRange is {} - {}: it must hold the motion rates a minute the period may have, "
                         "a lowest above 0 and a highest above it (the default is 20 - 120)",
                         low, high);
    // A negative smoothing distance smooths nothing into a signal with no dips, and the run would blame the frames.
    if (m_minimaMatchingDistance < 0)
      return fmt::format("minimaMatchingDistance is {}: the cycle starts are found on signals smoothed over that many "
                         "frames either way, which must be 0 or more (the default is 5)",
                         m_minimaMatchingDistance);
    // The estimate takes the band width from the motion rate per minute, which needs the frames' times.
    if (m_simBandWidth < 1 && !m_input->hasTimestamps())
      return "the sequence has no timestamps on every frame, from which the similarity band width is estimated; "
             "set simBandWidth to the frames of about one motion cycle";
    return {};
  }

  void ImageBasedGatingAlgorithm::compute()
  {
    setStatus(InvalidInput);
    if (std::string const refusal = inputRefusal(); !refusal.empty())
    {
      Log::write(Log::Error, "", "Image-based gating: {}", refusal);
      return;
    }
    int const n = m_input->size();

    std::vector<double> frameTimes;
    double largest = 0.0, sum = 0.0;
    for (int i = 0; i + 1 < n; ++i)
    {
      frameTimes.push_back(m_input->timestamp(i + 1) - m_input->timestamp(i));
      largest = std::max(largest, frameTimes.back());
      sum += frameTimes.back();
    }
    double const mean = sum / (n - 1);
    if (largest > 2.0 * mean)
      Log::write(Log::Warning, "",
                 "Ultrasound sweep has strongly varying frame times (max {}, avg {}), gating result may be poor",
                 largest, mean);
    if (m_createDebugData)
      m_debugData.add(toTensor(frameTimes, "frame times"));

    if (m_simBandWidth < 1)
      estimateSimilarityBandWidth();
    resetPhasesPerCycle();

    BandPass pass;
    if (!matchOnWideEnoughBand(pass, m_useForwardImage))
      return;
    MatchedPeriods const periods = matchedPeriods(pass.matches);
    double const p = periods.mean;
    if (!acceptPeriod(p))
      return;
    std::string line = fmt::format("Average period {:.3g} frames", p);
    if (m_input->hasTimestamps())
    {
      double const seconds = p * (m_input->timestamp(n - 1) - m_input->timestamp(0)) / (n - 1);
      line += fmt::format(" ({:.3g} seconds, {:.3g} per minute)", seconds, 60.0 / seconds);
    }
    line += fmt::format(", range {} - {}", periods.smallest, periods.largest);
    Log::write(Log::Info, "", "{}", line);
    if (!acceptRate(p))
      return;
    Log::write(Log::Info, "", "{} minima per cycle", m_phasesPerCycle);

    // The result is built on a copy, so that a run that fails halfway leaves the set's metadata as it was.
    GatingMetadata const* existing = m_input->components().get<GatingMetadata>();
    GatingMetadata metadata = existing ? *existing : GatingMetadata();
    metadata.period = p;
    if (!pass.forward)
      pass.forward = computeInverseSimilarityBand(pass.backward);
    if (!findJointSimilarityMinima(*pass.backward, *pass.forward, metadata))
      return;
    int const start = static_cast<int>(std::round(p * metadata.phaseOffset));
    if (start < 0 || start >= n)
    {
      Log::write(Log::Error, "",
                 "The first cycle start (frame {}) lies outside the sequence; the gating is not possible", start);
      return;
    }
    // Phases rise from 0 at each cycle start along the chain of matching frames; the cycle starts are where they
    // restart, so that both tell one story (the minima found above may lie a frame off the chain). The stored phases
    // carry `phaseOffset`, which `GatingMetadata::phase` takes off again.
    std::vector<double> const sinceStart = computePhaseValues(pass.matches, n, start);
    metadata.phases.assign(sinceStart.size(), std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < sinceStart.size(); ++i)
    {
      metadata.cycleStarts[i] = sinceStart[i] == 0.0 ? 1.0 : 0.0;
      if (std::isfinite(sinceStart[i]))
        metadata.phases[i] = sinceStart[i] + metadata.phaseOffset - std::floor(sinceStart[i] + metadata.phaseOffset);
    }
    metadata.bandWidth = m_simBandWidth;
    metadata.shiftCorrected = m_correctSmoothingShift;
    m_input->components().getOrCreate<GatingMetadata>() = metadata;
    setStatus(Success);
  }

  bool ImageBasedGatingAlgorithm::matchOnWideEnoughBand(BandPass& pass, bool withForward)
  {
    m_measuredPairs.clear();
    int const n = m_input->size();
    for (int retry = 0;; ++retry)
    {
      if (!runBandPass(pass, withForward))
        return false;
      double const period = matchedPeriods(pass.matches).mean;
      int const needed = static_cast<int>(std::ceil(0.6 * period));
      int const width = widerBandWidth(period, m_simBandWidth, n);
      auto const told = [this]
      {
        for (std::string const& warning : m_periodWarnings)
          Log::write(Log::Warning, "", "{}", warning);
        return true;
      };
      if (width == 0 || retry == kMaxBandRetries)
        return told();
      if (Log::isEnabled(Log::Warning, ""))
      {
        Log::log(
            Log::Warning, "",
            fmt::format("Similarity band is too narrow, you should cover at least 60% of a cycle ({} frames)", needed));
        Log::log(Log::Warning, "", fmt::format("Trying again with {}", width));
      }
      if (width == m_simBandWidth)
        return told();
      m_simBandWidth = width;
    }
  }

  bool ImageBasedGatingAlgorithm::runBandPass(BandPass& pass, bool withForward)
  {
    m_periodWarnings.clear();
    pass.forward.reset();
    pass.bandSet = computeBackwardsSimilarity();
    pass.backward = floatImage(pass.bandSet.get());
    if (!pass.backward)
    {
      Log::write(Log::Error, "",
                 "Image-based gating: no similarity band, so no phases (the auto-correlation's error above says why)");
      return false;
    }
    if (m_createDebugData)
      m_debugData.add(pass.bandSet->clone());
    if (withForward)
      pass.forward = computeInverseSimilarityBand(pass.backward);
    pass.matches = findMatchingFrames(pass.backward, pass.forward.get());
    if (!matchFundamentalPeriod(pass.backward, pass.forward.get(), pass.matches))
      return false;

    if (m_createDebugData)
    {
      int const n = pass.backward->width();
      auto pairings = TypedImage<unsigned char>::create(n, n, 1, 1);
      pairings->fill(0);
      for (int j = 0; j < n; ++j)
      {
        pairings->setValue(1, j, j);
        for (int partner : pass.matches[static_cast<std::size_t>(j)])
          if (partner >= 0 && partner < n)
            pairings->setValue(2, partner, j);
      }
      addDebugSet(std::move(pairings), "matching frames");
    }
    return true;
  }

  bool ImageBasedGatingAlgorithm::matchFundamentalPeriod(TypedImage<float>* backward, TypedImage<float>* forward,
                                                         FrameMatches& matches)
  {
    int const n = backward->width();
    // Frame pairs the band holds are read from it; those further apart are measured as the band was, once each in
    // a run: a wider band's pass reads the pairs the narrower one measured.
    std::unique_ptr<SimilarityMeasureWrapper> measure;
    std::map<std::pair<int, int>, double>& measured = m_measuredPairs;
    auto const similarity = [&](int frame, int lag)
    {
      if (lag < 1 || frame - lag < 0 || frame >= n)
        return std::numeric_limits<double>::quiet_NaN();
      if (lag <= backward->height())
        return static_cast<double>(backward->value(frame, lag - 1));
      if (auto const found = measured.find({frame, lag}); found != measured.end())
        return found->second;
      if (!measure)
        measure = std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, kBandMeasureMode);
      measure->setImage1(m_input->get(frame));
      measure->setImage2(m_input->get(frame - lag));
      return measured[{frame, lag}] = measure->compute(nullptr, nullptr);
    };
    MatchedPeriod const settled = settleMatchedPeriod(backward, forward, matches, similarity, n);

    // The matching pairs each frame with the frames most like it, and on a motion whose way in looks like its way
    // out it can chain look-alikes of other phases. Frames one true period apart are alike at every phase: the
    // profile of the mean similarity at each lag over the whole sequence shows the period, and where the matching's
    // differs from it by more than a tenth, the frames are matched again one profile period apart.
    PeriodProfile const profile(similarity, n, n / 2 + 1);
    double const own = profile.period();
    double const matchedPeriod = settled.matched ? matchedPeriods(matches).mean : 0.0;
    // Said of the period this pass reports, the matches' mean, once they are final.
    auto const warnOfShorterSpacing = [&, shorter = profile.shorterAlikeSpacing()]
    {
      if (shorter > 0.0)
        m_periodWarnings.push_back(fmt::format(
            "Frames {:.3g} frames apart are alike too, though less than frames {:.3g} apart, the period found: "
            "where every other cycle of the motion differs from the ones between, the period is the "
            "motion's own; where the cycles changed length along the sequence, it is a common multiple of "
            "their lengths and the phases follow neither; where a sharp motion lasts no whole number of "
            "frames, frames of one phase a cycle apart look less alike than they are and the motion's own "
            "period is {:.3g} frames",
            shorter, matchedPeriods(matches).mean, shorter));
    };
    if (own > 0.0 && !(matchedPeriod >= 1.0 && std::abs(matchedPeriod - own) <= 0.1 * own))
    {
      Log::write(Log::Info, "",
                 "Frames {:.3g} frames apart are the most alike along the whole sequence, where the frame matching "
                 "{}: the frames are matched {:.3g} frames apart",
                 own,
                 matchedPeriod >= 1.0 ? fmt::format("paired frames {:.3g} apart", matchedPeriod) : "found no period",
                 own);
      matches = matchFramesAtPeriod(similarity, n, own);
      warnOfShorterSpacing();
      return true;
    }
    if (own <= 0.0 && matchedPeriod >= 1.0)
    {
      // Frames one period apart are alike at every phase, all along the sequence: without such a spacing, what the
      // matching chained is noise, a still scene or under two cycles of a motion.
      Log::write(Log::Error, "",
                 "No motion period found: the frame matching paired frames {:.3g} apart, but no spacing stands out "
                 "as one at which frames are alike all along the sequence (as frames one period apart are, at every "
                 "phase), so the frames show no repeating motion, fewer than two cycles of it, or one lost in noise; "
                 "the gating is not possible",
                 matchedPeriod);
      return false;
    }
    warnOfShorterSpacing();
    // A period the matching settled on is reported, so its doubt is a warning, told once after the last band pass;
    // the profile's word on a shorter spacing tells all the matching's would, and more. Only a failed matching's
    // message is an error.
    if (settled.matched)
    {
      if (!settled.message.empty() && m_periodWarnings.empty())
        m_periodWarnings.push_back(settled.message);
    }
    else if (!settled.message.empty())
      Log::write(Log::Error, "", "{}", settled.message);
    return settled.matched;
  }

  ImageBasedGatingAlgorithm::MatchedPeriod
  ImageBasedGatingAlgorithm::settleMatchedPeriod(TypedImage<float>* backward, TypedImage<float>* forward,
                                                 FrameMatches& matches,
                                                 std::function<double(int, int)> const& similarity, int n)
  {
    bool lessened = false;
    for (int rematch = 0;; ++rematch)
    {
      double const period = matchedPeriods(matches).mean;
      PeriodCheck const check = checkPeriod(period, similarity, n);
      if (check.verdict == PeriodCheck::Verdict::Fundamental)
        return {true, {}};
      // The maxima per cycle are counted on the mean similarity of each frame to the band, the matching steps over
      // the maxima of each frame's similarity pattern: where the way in differs from the way out, the first has two
      // maxima per cycle and the second one, and the matching skips a cycle. Frames half the period apart then
      // match as well as frames one period apart.
      if (check.verdict == PeriodCheck::Verdict::Multiplied)
      {
        if (m_phasesPerCycle < check.multiple || rematch >= 2)
          return {true, fmt::format("Frames {:.3g} frames apart are as alike as frames {:.3g} apart, but the frames "
                                    "were matched with {} similarity maxima per cycle: the period may be a multiple "
                                    "of the motion's own",
                                    check.candidate, period, m_phasesPerCycle)};
        Log::write(Log::Info, "",
                   "Frames {:.3g} frames apart are as alike as frames {:.3g} apart: {} similarity maxima per cycle "
                   "instead of {}",
                   check.candidate, period, m_phasesPerCycle / check.multiple, m_phasesPerCycle);
        m_phasesPerCycle /= check.multiple;
        lessened = true;
        matches = findMatchingFrames(backward, forward);
        continue;
      }
      // Back to more maxima would undo what the frames showed: the smaller period stays.
      if (lessened && check.verdict == PeriodCheck::Verdict::Multiple)
        return {true, {}};
      // Each rematch at least doubles the maxima per cycle; two suffice for the motions the gating follows.
      if (check.verdict == PeriodCheck::Verdict::Multiple && rematch < 2)
      {
        Log::write(Log::Info, "",
                   "Frames {:.3g} frames apart are more alike than frames {:.3g} apart: {} similarity maxima per cycle "
                   "instead of {}",
                   check.candidate, period, m_phasesPerCycle * check.multiple, m_phasesPerCycle);
        m_phasesPerCycle *= check.multiple;
        matches = findMatchingFrames(backward, forward);
        continue;
      }
      return {false, fmt::format("Image-based gating: the period of the sequence is ambiguous: the frames matched "
                                 "one cycle apart lie {:.3g} frames apart on average, but frames about {:.3g} frames "
                                 "apart are more alike, so {:.3g} frames is no period of the motion",
                                 period, check.candidate, period)};
    }
  }

  int ImageBasedGatingAlgorithm::widerBandWidth(double meanPeriod, int width, int frames)
  {
    int const needed = static_cast<int>(std::ceil(0.6 * meanPeriod));
    if (needed <= width)
      return 0;
    // At least the mean period: a width of its truncation alone may fall short of the 60 % again (a period of 1.8
    // frames would ask for 2 rows and get 1, pass after pass).
    return std::clamp(std::max(needed, static_cast<int>(std::floor(meanPeriod))), 1, std::max(frames - 1, 1));
  }

  std::unique_ptr<SharedImageSet> ImageBasedGatingAlgorithm::computeBackwardsSimilarity()
  {
    if (!m_input)
      return nullptr;
    Properties parameters;
    parameters.setParam("bandSize", m_simBandWidth);
    AlgorithmUtils::ExecutionResult result =
        AlgorithmUtils::execute<ImageSetAutoCorrelation>(DataList{m_input}, &parameters, progress());
    return result.output.extractFirstImage();
  }

  void ImageBasedGatingAlgorithm::estimateSimilarityBandWidth()
  {
    int const n = m_input ? m_input->size() : 0;
    if (n < 2)
      return;
    std::vector<double> similarity;
    {
      SimilarityMeasureLNCC_GL measure(m_input->get(0), m_input->get(0));
      for (int i = 1; i < n; ++i)
      {
        measure.setImage1(m_input->get(i - 1));
        measure.setImage2(m_input->get(i));
        similarity.push_back(measure.compute(nullptr, nullptr));
      }
    }

    std::vector<std::complex<double>> spectrum;
    std::vector<double> frequencies;
    double unused = 0.0;
    CpuFFT::toFrequencyDomain<double>(similarity, spectrum, &frequencies, &unused);
    double const minutes = (m_input->timestamp(n - 1) - m_input->timestamp(0)) / 60.0;
    std::vector<double> magnitudes(spectrum.size());
    for (std::size_t k = 0; k < spectrum.size(); ++k)
    {
      frequencies[k] /= minutes;
      magnitudes[k] = std::hypot(spectrum[k].real(), spectrum[k].imag());
    }
    if (m_createDebugData)
    {
      m_debugData.add(toTensor(similarity, "simSignal"));
      m_debugData.add(toTensor(magnitudes, "spectrum"));
      m_debugData.add(toTensor(frequencies, "f"));
    }

    BandWidthEstimate const estimate =
        bandWidthFromSpectrum(magnitudes, frequencies, m_cyclesPerMinRange.x(), m_cyclesPerMinRange.y(), n,
                              m_input->timestamp(n - 1) - m_input->timestamp(0));
    if (!estimate.found)
      Log::write(Log::Warning, "",
                 "Unable to automatically determine sim band size, going with expensive fallback value!");
    m_simBandWidth = estimate.width;
    Log::write(Log::Info, "", "Setting sim band size to {}", m_simBandWidth);
  }

  FrameMatches ImageBasedGatingAlgorithm::findMatchingFrames(TypedImage<float>* backward, TypedImage<float>* forward)
  {
    int const w = backward->height();
    int const n = backward->width();
    if (m_phasesPerCycle < 1)
      findNumberOfMinimalPhases(backward, w);
    // Without maxima to count, neighbouring maxima are taken for one cycle apart.
    m_phasesPerCycle = std::max(m_phasesPerCycle, 1);
    FrameVotes votes;
    findMatchingFrameCandidates(*backward, w, 3, votes, forward != nullptr, m_phasesPerCycle);
    if (forward)
      findMatchingFrameCandidates(*forward, w, 3, votes, true, m_phasesPerCycle);
    SharedImageSet* debugSet = nullptr;
    if (m_createDebugData)
    {
      addDebugSet(framePairingsToImage(votes, n), "frame pairings");
      debugSet = m_debugData.dataListView().getImages().back();
    }
    return cleanMatchingFrameCandidates(votes, n, debugSet);
  }

  void ImageBasedGatingAlgorithm::findMatchingFrameCandidates(TypedImage<float> const& band, int kernelSize, int radius,
                                                              FrameVotes& votes, bool centered,
                                                              int phasesPerCycle) const
  {
    int const n = band.width(), h = band.height();
    TypedImage<float> kernel(kernelSize, h, 1, 1);
    int const offset = centered ? kernelSize / 2 : kernelSize;
    for (int c = 0; c < n; ++c)
    {
      // Columns of the block outside the band stay 0.
      kernel.fill(0.0f);
      ImageProcessing::copyPixelData(band, Eigen::Vector3i(c - offset, 0, 0), kernel, Eigen::Vector3i::Zero(),
                                     Eigen::Vector3i(kernelSize, h, 1));
      std::vector<double> const similarity = kernelLNCC(band, kernel, h, centered);
      std::vector<int> const maxima = findMaxima(similarity, smooth(similarity, radius), radius);
      std::vector<int> const kept = keepStandoutMaxima(similarity, maxima);
      voteForNeighbours(votes, c, kept, std::max(phasesPerCycle, 1));
    }
  }

  void ImageBasedGatingAlgorithm::findNumberOfMinimalPhases(TypedImage<float>* band, int rows)
  {
    int const n = band->width();
    std::vector<double> sims(static_cast<std::size_t>(n), 0.0);
    for (int x = 0; x < n; ++x)
    {
      double sum = 0.0;
      int count = 0;
      for (int y = 0; y < std::min(rows, band->height()); ++y)
        if (float const v = band->value(x, y); v > 0.0f)
          sum += v, ++count;
      if (count > 0)
        sims[static_cast<std::size_t>(x)] = sum / count;
    }
    if (m_createDebugData)
      m_debugData.add(toTensor(sims, "simsum"));

    std::vector<int> const maxima = findMaxima(sims, smooth(sims, 1), 1);
    int const count = static_cast<int>(maxima.size());
    if (count == 0)
    {
      m_phasesPerCycle = 0;
      return;
    }
    std::map<int, std::map<int, double>> similarity;
    {
      SimilarityMeasureLNCC_GL measure(m_input->get(-1), m_input->get(-1));
      for (int a = 0; a < count; ++a)
        for (int b = a + 1; b < count; ++b)
        {
          measure.setImage1(m_input->get(maxima[static_cast<std::size_t>(a)]));
          measure.setImage2(m_input->get(maxima[static_cast<std::size_t>(b)]));
          similarity[maxima[static_cast<std::size_t>(a)]][maxima[static_cast<std::size_t>(b)]] =
              measure.compute(nullptr, nullptr);
        }
    }

    std::vector<double> means;
    for (int j = 1; j <= 3; ++j)
    {
      double sum = 0.0;
      for (int k = 0; k + j < count; ++k)
        sum += similarity[maxima[static_cast<std::size_t>(k)]][maxima[static_cast<std::size_t>(k + j)]];
      means.push_back(j >= count ? std::numeric_limits<double>::quiet_NaN() : sum / (count - j));
    }
    m_phasesPerCycle = mostSimilarStep(means);
  }

  bool ImageBasedGatingAlgorithm::findJointSimilarityMinima(TypedImage<float> const& backward,
                                                            TypedImage<float> const& forward, GatingMetadata& metadata)
  {
    double const p = metadata.period;
    int const whole = static_cast<int>(p);
    int const n = backward.width();
    int const r = m_minimaMatchingDistance;
    auto const debug = [&](std::vector<double> const& values, char const* name)
    {
      if (m_createDebugData)
        m_debugData.add(toTensor(values, name));
    };

    std::vector<double> const b = integrateSimilarityBand(&backward, whole / 2, m_skipNeighbourFrames);
    std::vector<double> const f = integrateSimilarityBand(&forward, whole / 2, m_skipNeighbourFrames);
    debug(b, "backwards raw");
    debug(f, "forwards raw");
    std::vector<double> const bs = smooth(b, r);
    std::vector<double> const fs = smooth(f, r);
    debug(bs, "backwards");
    debug(fs, "forwards");
    if (m_createDebugData)
    {
      double ratio = 0.0;
      std::vector<double> shifted;
      int const shift = sequenceShift(bs, fs, ratio, &shifted);
      Log::write(Log::Info, "", "Similarity offset is {}, ratio {}", shift, ratio);
      debug(shifted, "forwards shifted");
    }

    std::vector<int> const matched = GatingCycleStarts::matchMinima(findStrictMinima(bs), findStrictMinima(fs), r);
    if (m_createDebugData)
      m_debugData.add(indicesToDeltaPeaks(matched, "matching minima", n));

    // The frames least like their neighbourhoods on both sides: the higher of the two similarities, smoothed.
    std::vector<double> highest(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < highest.size(); ++i)
      highest[i] = std::isnan(b[i]) || std::isnan(f[i]) ? b[i] : std::max(b[i], f[i]);
    std::vector<double> similaritySignal = smooth(highest, r);

    // Candidates: the paired backward and forward minima and the minima of the joint signal. Both mark such frames
    // (the backward minimum follows one, the forward minimum precedes it, by a share of the cycle); the joint minima
    // stand in where the two lie too far apart to pair, and outnumber pairs made of the ragged ends of the bands.
    // Without any candidate a grid would start wherever the sequence happens to begin.
    std::vector<int> candidates = matched;
    for (int m : findStrictMinima(similaritySignal))
      candidates.push_back(m);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.empty())
    {
      Log::write(Log::Error, "",
                 "No cycle start found: no frame is less similar to its neighbouring frames than the frames around "
                 "it; the gating is not possible");
      return false;
    }

    std::vector<int> starts;
    double phaseOffset = 0.0;
    if (m_optimizeCandidateGrid)
    {
      if (p < 0.0)
        return false;
      int const cycles = static_cast<int>(std::floor(m_input->size() / p));
      double const offset = GatingCycleStarts::fitGridOffset(candidates, p, cycles);
      starts = GatingCycleStarts::snapGridToMinima(candidates, offset, p, cycles, n);
      phaseOffset = offset / p;
    }
    else
    {
      GatingCycleStarts::Placement const placement = GatingCycleStarts::histogramFit(candidates, p);
      starts = placement.starts;
      phaseOffset = placement.offset / p;
    }
    if (starts.empty())
    {
      Log::write(Log::Error, "", "No cycle start found; the gating is not possible");
      return false;
    }
    if (m_createDebugData)
      m_debugData.add(indicesToDeltaPeaks(starts, "cleaned minima", n));

    std::vector<double> cycleStarts(static_cast<std::size_t>(n), 0.0);
    for (int s : starts)
      cycleStarts[static_cast<std::size_t>(s)] = 1.0;

    std::vector<int> finite;
    for (int s : starts)
      if (std::isfinite(similaritySignal[static_cast<std::size_t>(s)]))
        finite.push_back(s);
    if (finite.empty())
    {
      Log::write(Log::Error, "", "The similarity is not finite at any cycle start; the gating is not possible");
      return false;
    }
    std::vector<double> normalizedSignal = detrendAndNormalize(similaritySignal, finite);
    debug(similaritySignal, "max similarity");
    debug(normalizedSignal, "max similarity de-trend");

    if (m_correctSmoothingShift)
    {
      // The smoothing moves the minima, and where a cycle is not much longer than the smoothing (2 r + 1 frames) it
      // wipes out the dip of a sharp turn, leaving candidates all along the cycle, among which the grid picks any.
      // The raw joint similarity has the turns where the frames are: the starts go to the phase at which it is
      // lowest, cycle after cycle. Neither band alone would do: at a long rest the forward similarity is lowest
      // where the motion sets off again, the backward one where it has come to rest.
      if (std::vector<int> const moved = GatingCycleStarts::startsAtLeastSimilarFrames(highest, p); !moved.empty())
      {
        std::fill(cycleStarts.begin(), cycleStarts.end(), 0.0);
        for (int s : moved)
          cycleStarts[static_cast<std::size_t>(s)] = 1.0;
        phaseOffset = moved.front() / p;
      }
      std::vector<double> difference(static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < difference.size(); ++i)
        difference[i] = f[i] - b[i];
      debug(difference, "sim diff avg");
    }

    metadata.phaseOffset = phaseOffset;
    metadata.similaritySignal = std::move(similaritySignal);
    metadata.normalizedSignal = std::move(normalizedSignal);
    metadata.cycleStarts = std::move(cycleStarts);
    return true;
  }
} // namespace Tarvonix
