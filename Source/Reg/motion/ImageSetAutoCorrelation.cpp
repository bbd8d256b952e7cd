// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/ImageSetAutoCorrelation.h"

#include "Reg/measures/SimilarityMeasureWrapper.h"
#include "Reg/motion/FrameSizes.h"
#include "Reg/motion/SimilarityBandAnalysis.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <span>

namespace Tarvonix
{
  namespace
  {
    /// The float image of a set's focused frame, or null.
    TypedImage<float> const* focusedFloatImage(SharedImageSet const* set)
    {
      // A null set passes through as null here, and the cast gives null for an image of another
      // pixel type, so callers can treat a missing image and a non-float one alike with a single
      // check.
      MemImage const* image = set ? set->mem(-1) : nullptr;
      return dynamic_cast<TypedImage<float> const*>(image);
    }

    constexpr int kAutoCorrelationNccMode = 2;
  } // namespace

  // Both sets are borrowed and must outlive the algorithm. The sequence is not only read: the
  // analyses write its selection, its focus and its "peaks" property.
  ImageSetAutoCorrelation::ImageSetAutoCorrelation(SharedImageSet& sequence, SharedImageSet* similarity)
    : m_sequence(sequence)
    , m_similarity(similarity)
  {
  }

  // Defined here rather than in the header, because the header only forward declares
  // SharedImageSet and destroying the unique_ptr member needs the complete type.
  ImageSetAutoCorrelation::~ImageSetAutoCorrelation() = default;

  // Checks the data and, when out is given, creates the algorithm there with a plain new that the
  // caller takes over. With a null out it is a pure compatibility test.
  bool ImageSetAutoCorrelation::createCompatible(DataList const& data, Algorithm** out)
  {
    if (data.size() < 1 || data.size() > 2)
      return false;
    SharedImageSet* sequence = data.getImage(Data::ImageSet2D, 0);
    if (!sequence || !sequence->get(-1) || sequence->get(-1)->descriptor().channels != 1)
      return false;
    SharedImageSet* similarity = nullptr;
    if (data.size() == 2)
    {
      similarity = data.getImage(Data::Image2D, 0);
      if (!similarity || !similarity->get(-1))
        return false;
      ImageDescriptor const& d = similarity->get(-1)->descriptor();
      // Column i of a similarity image belongs to frame i, so the width must equal the frame
      // count. The height is left open here: compute() reads from it whether the image is a full
      // matrix or a band.
      if (d.pixelType != PixelType::Float || d.width != sequence->size())
        return false;
    }
    if (out)
      *out = new ImageSetAutoCorrelation(*sequence, similarity);
    return true;
  }

  std::string ImageSetAutoCorrelation::inputDescription()
  {
    return "a sequence of one-channel 2-D images, optionally with a float 2-D similarity image as wide as the "
           "sequence is long";
  }

  // The keys must stay the same as those written by configuration(), or a stored setup would not
  // come back as it was saved.
  void ImageSetAutoCorrelation::configure(Properties const* p)
  {
    if (!p)
      return;
    p->param("kernelImageFile", m_kernelImageFile);
    p->param("kernelcorrPercentThreshold", m_kernelcorrPercentThreshold);
    p->param("bandSize", m_bandSize);
    p->param("minLength", m_minLength);
    p->param("setResult", m_setResult);
  }

  void ImageSetAutoCorrelation::configuration(Properties* p) const
  {
    if (!p)
      return;
    p->setParam("kernelImageFile", m_kernelImageFile);
    p->setParam("kernelcorrPercentThreshold", m_kernelcorrPercentThreshold);
    p->setParam("bandSize", m_bandSize);
    p->setParam("minLength", m_minLength);
    p->setParam("setResult", m_setResult);
  }

  // Ownership moves to the returned list, so a second call without a new run in between gives an
  // empty list.
  OwningDataList ImageSetAutoCorrelation::takeOutput()
  {
    OwningDataList list;
    if (m_output)
      list.add(std::move(m_output));
    return list;
  }

  ResultValues ImageSetAutoCorrelation::resultValues() const
  {
    return m_resultValues;
  }

  // analyze() fills the summary before it knows whether a stretch will be found, so the status
  // check keeps a failed run from showing one.
  std::string ImageSetAutoCorrelation::resultSummary() const
  {
    return status() == Success ? m_summary : std::string();
  }

  std::string ImageSetAutoCorrelation::inputRefusal() const
  {
    // Frames are compared only when no similarity image is given.
    return focusedFloatImage(m_similarity) ? std::string() : FrameSizes::mismatch(m_sequence);
  }

  // Also right for a given similarity image, because compute() first sets m_bandSize from that
  // image's height. The views built in the analyses rely on this.
  int ImageSetAutoCorrelation::similarityHeight() const
  {
    return m_bandSize <= 0 ? m_sequence.size() : m_bandSize;
  }

  // The checks go from cheap to costly: file kind, reading, pixel type, then the values. Each
  // failure leaves its own reason in why, which compute() later puts into the failure text.
  std::unique_ptr<SharedImageSet> ImageSetAutoCorrelation::readKernel(std::string& why) const
  {
    // The file name comes from stored parameter trees: read nothing but a regular data file of our own kind.
    std::filesystem::path const file = m_kernelImageFile;
    // The overload with an error code reports a file system problem as false instead of throwing.
    std::error_code error;
    if (!TarvonixFile::handlesFile(file) || !std::filesystem::is_regular_file(file, error))
    {
      why = fmt::format("the kernel image file {} is not a readable .tvf file", m_kernelImageFile);
      return nullptr;
    }
    TarvonixFile::ReadResult read = TarvonixFile::read(file);
    if (!read.ok() || read.sets.empty())
    {
      why = fmt::format("cannot read the kernel image {}: {}", m_kernelImageFile,
                        read.ok() ? "it holds no image" : read.error);
      return nullptr;
    }
    // Further images in the file are ignored.
    std::unique_ptr<SharedImageSet> kernel = std::move(read.sets.front());
    if (!focusedFloatImage(kernel.get()))
    {
      why = fmt::format("the kernel image in {} is not a float image", m_kernelImageFile);
      return nullptr;
    }
    // The kernel is correlated with the band: a value that is not finite spoils every correlation, and a kernel of
    // zeros holds no cycle.
    TypedImage<float> const& values = *focusedFloatImage(kernel.get());
    // The factors are widened before they are multiplied, so that a large image does not overflow
    // int.
    std::span<float const> const all(values.pointer(), static_cast<std::size_t>(values.width()) *
                                                           static_cast<std::size_t>(values.height()));
    // Counted rather than merely detected, so that the message can tell one stray value from an
    // image that is spoilt throughout.
    if (auto const bad = std::count_if(all.begin(), all.end(), [](float v) { return !std::isfinite(v); }); bad > 0)
    {
      why = fmt::format("the kernel image in {} has {} of its {} values not finite (NaN or infinite)", m_kernelImageFile,
                        bad, all.size());
      return nullptr;
    }
    if (std::all_of(all.begin(), all.end(), [](float v) { return v == 0.0f; }))
    {
      why = fmt::format("the kernel image in {} is 0 everywhere, no motion cycle to look for", m_kernelImageFile);
      return nullptr;
    }
    return kernel;
  }

  // Each unordered pair is evaluated once, with j before i. A full matrix stores the value on both
  // sides of the diagonal. A band stores it in column i, row i - j - 1, so row 0 is the frame
  // directly before. With a band of 3 and i = 5, j runs over 2, 3 and 4 and fills rows 2, 1 and 0.
  int ImageSetAutoCorrelation::computeSimilarity()
  {
    int const n = m_sequence.size();
    int const band = m_bandSize;
    auto image = TypedImage<float>::create(n, similarityHeight(), 1, 1);
    // Cells that no pair reaches keep this 0: in a band, the lower rows of the first columns,
    // whose earlier frame would lie before the start of the sequence. With a band of 3, column 1
    // has a value in row 0 alone.
    image->fill(0.0f);
    float* pixels = image->pointer();

    SimilarityMeasureWrapper measure(nullptr, nullptr, kAutoCorrelationNccMode);
    Timer timer;
    Progress::Task task(progress(), n, "Computing...");
    long evaluations = 0;
    long undefined = 0; // pairs without a similarity
    std::string firstUndefined;
    bool canceled = false;
    for (int i = 0; i < n && !canceled && m_failure.empty(); ++i)
    {
      measure.setImage1(m_sequence.get(i));
      // In a full matrix, or while fewer than band frames lie before frame i, the comparison
      // starts at frame 0. Otherwise it starts exactly band frames back.
      int const first = (band <= 0 || i < band) ? 0 : i - band;
      for (int j = first; j < i && m_failure.empty(); ++j)
      {
        measure.setImage2(m_sequence.get(j));
        // A pair without a value (a constant frame has no correlation) is counted here rather than logged pair by
        // pair; a failure of the measure itself ends the computation.
        SimilarityMeasureImpl* inner = measure.measure(true);
        if (inner)
        {
          // Set before compute() below, so that a pair without a value comes back as a pose
          // failure to be counted. The frame names are set for the same call.
          inner->setPoseFailuresTolerated(true);
          inner->setImageNames({fmt::format("frame {}", i), fmt::format("frame {}", j)});
        }
        auto const s = static_cast<float>(measure.compute(nullptr, nullptr));
        // Any of the first two cases fills m_failure, which ends both loops through their
        // conditions. A pose failure leaves it empty, so the remaining pairs are still evaluated
        // and counted.
        if (!inner)
          m_failure = fmt::format("no similarity measure compares frames {} and {}", i, j);
        else if (!inner->failure().empty())
          m_failure = fmt::format("the similarity of frames {} and {} cannot be computed: {}", i, j, inner->failure());
        else if (!inner->poseFailure().empty())
        {
          // The reason of the first such pair is kept as an example for the final message, which
          // gives the rest as a number.
          if (undefined++ == 0)
            firstUndefined = fmt::format("frames {} and {}: {}", i, j, inner->poseFailure());
          // Cleared so that the check for the next pair does not meet this pair's failure again.
          inner->clearPoseFailure();
        }
        if (band <= 0)
        {
          // The index is widened before the multiplication by the row length n, as for a long
          // sequence the product can exceed the range of int.
          pixels[static_cast<long>(j) * n + i] = s;
          pixels[static_cast<long>(i) * n + j] = s;
        }
        else
          pixels[static_cast<long>(i - j - 1) * n + i] = s;
        ++evaluations;
      }
      // A frame matches itself perfectly, so the diagonal is set without an evaluation. For 4
      // frames the full matrix therefore takes 6 evaluations, not 16.
      if (band <= 0)
        pixels[static_cast<long>(i) * n + i] = 1.0f;
      // Cancelling is looked at once per frame, after its inner loop, so the column of the current
      // frame is finished before the loop stops.
      task.setCurrentStep(i + 1);
      canceled = task.wasCanceled();
    }

    // A very short run can measure as 0 ms, and the rate would then be a division by zero.
    double const seconds = timer.getPassedMs() / 1000.0;
    if (seconds > 0.0)
      Log::write(Log::Info, "", "Auto-correlation: {} evaluations/s", evaluations / seconds);
    else
      Log::write(Log::Info, "", "Auto-correlation: n/a evaluations/s");
    m_evaluations = evaluations;
    // Undefined pairs become a failure only after the loop, and never replace the more serious
    // failure that ended it.
    if (undefined > 0 && m_failure.empty())
      m_failure = fmt::format("{} of {} frame pairs have no similarity ({})", undefined, evaluations, firstUndefined);
    // The output is set on every path, also after a failure or a cancel, because compute() takes
    // the pixel pointer from it straight after this call.
    m_output = std::make_unique<SharedImageSet>(std::move(image));
    m_output->setName("Similarity");
    return canceled ? CanceledStatus : Success;
  }

  // Clears the results of the last run, checks the input, settles the band size, obtains the
  // similarity image and runs one analysis on it. The band size must be final before the image is
  // computed or viewed, since it decides the image's height and layout.
  void ImageSetAutoCorrelation::compute()
  {
    int const n = m_sequence.size();
    m_kernelCorrelation.clear();
    m_resultValues = {};
    m_failure.clear();
    m_summary.clear();
    m_evaluations = 0;
    if (n == 0)
    {
      Log::write(Log::Error, "", "Auto-correlation needs a sequence with frames");
      setStatus(IncompleteInput);
      return;
    }
    if (std::string const refusal = inputRefusal(); !refusal.empty())
    {
      Log::write(Log::Error, "", "Auto-correlation: {}", refusal);
      setStatus(InvalidInput);
      return;
    }

    TypedImage<float> const* given = focusedFloatImage(m_similarity);
    // The given image overrides the configured band size. A square one counts as the full matrix:
    // with 100 frames, a height of 100 gives band size 0 and a height of 30 gives a band of 30.
    // The value stays in m_bandSize after the run.
    if (given)
      m_bandSize = given->height() == n ? 0 : given->height();

    // A kernel that was asked for but cannot be used leaves the analysis without one, and the run without a period.
    std::unique_ptr<SharedImageSet> kernelSet;
    std::string kernelProblem;
    if (!m_kernelImageFile.empty())
    {
      // A full matrix is indexed by frame pairs and a kernel by frame distance, so the two cannot
      // be correlated. The kernel file is not even read in this case.
      if (m_similarity && m_bandSize == 0)
      {
        Log::write(Log::Warning, "", "Kernel image mode requires similarity image as band, not triangular matrix");
        kernelProblem = "the kernel needs a similarity band, and the similarity image given is a full matrix";
      }
      else if ((kernelSet = readKernel(kernelProblem)))
      {
        int const kernelHeight = focusedFloatImage(kernelSet.get())->height();
        // The kernel has to fit into the band's height. A kernel of 40 rows raises a band size of
        // 0 or 25 to 40, which also turns a full matrix run into a band run. A given image has a
        // fixed height and is left alone.
        if (!m_similarity && m_bandSize < kernelHeight)
          m_bandSize = kernelHeight;
      }
    }

    int status = Success;
    float const* similarity = nullptr;
    if (given)
      similarity = given->pointer();
    else
    {
      status = computeSimilarity();
      similarity = focusedFloatImage(m_output.get())->pointer();
    }

    // A similarity image with holes would be read as frames that are not alike.
    std::string const computingFailure = m_failure;
    // The failure was copied beforehand because both analyses begin by clearing m_failure.
    if (computingFailure.empty())
    {
      if (kernelSet)
        analyzeKernel(similarity, *focusedFloatImage(kernelSet.get()));
      else
        analyze(similarity);
    }
    // The earliest cause wins: a failed computation comes before an unusable kernel, and that
    // before whatever the analysis itself reported.
    if (!computingFailure.empty())
      m_failure = computingFailure;
    else if (!kernelProblem.empty())
      m_failure = "no period is sought without the kernel: " + kernelProblem;
    // A cancelled run keeps its own status even when a failure text is present.
    if (status == Success && !m_failure.empty())
    {
      Log::write(Log::Error, "", "Auto-correlation: {}", m_failure);
      status = Error;
    }
    setStatus(status);
  }

  // Expects similarity to hold one column per frame and similarityHeight() rows. It can be called
  // without compute(), in which case m_bandSize must already describe that image.
  void ImageSetAutoCorrelation::analyze(float const* similarity)
  {
    int const n = m_sequence.size();
    m_failure.clear();
    if (!similarity || n == 0)
      return;
    SimilarityBandAnalysis::View const view{similarity, n, similarityHeight()};
    std::string const noPeriod = "no period is sought without a kernel image (kernelImageFile: one motion cycle of a "
                                 "similarity band, with bandSize at least its height)";
    if (m_bandSize <= 0)
    {
      std::vector<int> const order = SimilarityBandAnalysis::orderBySimilarity(view);
      m_summary =
          m_similarity
              ? fmt::format("the {} frames ordered by their total similarity with all frames; {}", n, noPeriod)
              : fmt::format("the similarity of every pair of the {} frames ({} × {} matrix); {}", n, n, n, noPeriod);
      // When the matrix was computed in this run it is itself the output and must not be replaced
      // by a reordered sequence.
      if (!m_similarity)
        return;
      // The new set gets cloned pixels, so the output shares no frame with the input sequence. A
      // frame without a CPU image is left out.
      auto reordered = m_sequence.clone(SharedImageSet::CloneWithoutFrames);
      for (int frame : order)
        if (MemImage const* pixels = m_sequence.mem(frame))
          reordered->add(std::shared_ptr<Image>(pixels->clone()));
      m_output = std::move(reordered);
      return;
    }

    m_summary = fmt::format("the similarity of each of the {} frames with the {} frames before it (band of {} rows); "
                            "{}",
                            n, m_bandSize, m_bandSize, noPeriod);
    // With no stretch asked for, the band itself is the result. A single frame has no earlier
    // frame to be similar to.
    if (m_setResult <= 0 || n < 2)
      return;
    std::vector<SimilarityBandAnalysis::Segment> segments = SimilarityBandAnalysis::findSegments(view, m_minLength);
    if (segments.empty())
    {
      m_failure = fmt::format("no stretch of at least {} frames (minLength) over which the similarity falls steadily "
                              "with the frame distance, so nothing to select",
                              m_minLength);
      return;
    }
    // The sort is stable, so stretches of equal length keep the order in which findSegments()
    // returned them and the numbering by setResult is repeatable.
    std::stable_sort(segments.begin(), segments.end(),
                     [](auto const& a, auto const& b) { return a.length > b.length; });
    Log::write(Log::Info, "", "Found {} segments", segments.size());
    int const count = static_cast<int>(segments.size());
    // setResult counts from 1 and is clamped to the stretches found: with 3 stretches, a setResult
    // of 5 picks the third, at index 2.
    SimilarityBandAnalysis::Segment const chosen =
        segments[static_cast<std::size_t>(std::max(1, std::min(m_setResult, count)) - 1)];
    // Row 0 holds the similarity of each frame with the one directly before it, so the logged
    // average describes neighbouring frames. It has no influence on the choice.
    double similaritySum = 0.0;
    for (int c = chosen.start; c < chosen.start + chosen.length; ++c)
      similaritySum += view.at(0, c);
    Log::write(Log::Info, "", "Chosen sequence starting at frame {}, length {}, avg. similarity {}", chosen.start,
               chosen.length, similaritySum / chosen.length);
    m_summary = fmt::format("frames {} to {} selected (stretch {} of {}, by length), over which the similarity falls "
                            "steadily with the frame distance; {}",
                            chosen.start, chosen.start + chosen.length - 1, std::max(1, std::min(m_setResult, count)),
                            count, noPeriod);
    // The last frame is included, hence the - 1, and a skip of 0 selects every frame of the
    // stretch.
    m_sequence.setSelection(Selection::fromFirstLastSkip(chosen.start, chosen.start + chosen.length - 1, 0));
    m_sequence.setFocus(chosen.start);
  }

  // Slides the kernel along the band, looks for peaks in the resulting correlation and accepts
  // their median gap as the period after several checks. Each check that fails sets m_failure and
  // returns, and what was stored up to then, such as the correlation and the peaks, stays
  // available.
  void ImageSetAutoCorrelation::analyzeKernel(float const* similarity, TypedImage<float> const& kernel)
  {
    int const t = m_sequence.size();
    m_failure.clear();
    if (!similarity || t == 0)
      return;
    SimilarityBandAnalysis::View const band{similarity, t, similarityHeight()};
    SimilarityBandAnalysis::View const kernelView{kernel.pointer(), kernel.width(), kernel.height()};
    int const u = kernel.width();

    std::vector<double> series = SimilarityBandAnalysis::kernelCorrelation(band, kernelView, m_bandSize);
    // Start values far outside the range of a correlation, so that the first element replaces
    // both. They serve the log line and the message for missing peaks.
    double lowest = 100000.0, highest = -100000.0;
    for (double m : series)
    {
      lowest = std::min(lowest, m);
      highest = std::max(highest, m);
    }
    Log::write(Log::Info, "", "Signal correlation range {} .. {}", lowest, highest);
    std::vector<int> const peaks = SimilarityBandAnalysis::findPeaks(series, m_kernelcorrPercentThreshold, u);
    // The length is noted and the peaks are found before the next line moves the series away.
    std::size_t const positions = series.size();
    m_kernelCorrelation = SimilarityBandAnalysis::alignToFramePairs(std::move(series), u, t);
    // A local maximum needs a neighbour on either side, so fewer than three positions cannot hold
    // one. Tested before the missing peaks, so that a short sequence gets the more precise
    // message.
    if (positions < 3)
    {
      m_failure = fmt::format("the sequence of {} frames is too short for the kernel of {} frames: a peak needs at "
                              "least {} frames, a period two peaks",
                              t, u, u + 3);
      return;
    }
    if (peaks.empty())
    {
      m_failure = fmt::format("no period found: the correlation of the band with the kernel reaches {:.{}g} at most, "
                              "and a peak is a local maximum of at least {} and {} % of the highest",
                              highest, String::digitsApart(highest, SimilarityBandAnalysis::kLeastPeakCorrelation),
                              SimilarityBandAnalysis::kLeastPeakCorrelation, m_kernelcorrPercentThreshold);
      return;
    }

    // Frames from 0, as the summary's "peaks (frames)" and every other message number them.
    Log::write(Log::Info, "", "Signal peaks at frames: {}", fmt::join(peaks, " "));
    // Stored before the period is judged, so a run that ends without a period still shows where
    // its peaks lie.
    m_sequence.properties().setParam("peaks", peaks);
    m_resultValues.lists.push_back({"peaks (frames)", std::vector<double>(peaks.begin(), peaks.end())});
    // One peak gives no gap: nothing tells how many frames a cycle has.
    if (peaks.size() < 2)
    {
      m_failure = fmt::format("no period found: only one peak (frame {}), and a period needs two", peaks.front());
      return;
    }

    SimilarityBandAnalysis::Gaps const gaps = SimilarityBandAnalysis::gapsOf(peaks, t);
    // The median gap times the mean frame spacing. With 101 frames over 10 s and a median of 20,
    // that is 10 * 20 / 100 = 2 s. The test t > 1 keeps the divisor from being 0.
    double const seconds = m_sequence.hasTimestamps() && t > 1
                               ? (m_sequence.timestamp(t - 1) - m_sequence.timestamp(0)) * gaps.median / (t - 1)
                               : 0.0;
    Log::write(Log::Info, "", "Median gap {} ({} seconds), range {} - {}", gaps.median, seconds, gaps.smallest,
               gaps.largest);
    // The single gaps are collected for the messages below; the decisions use gaps and peaks.
    std::vector<int> all;
    for (std::size_t p = 1; p < peaks.size(); ++p)
      all.push_back(peaks[p] - peaks[p - 1]);
    // The median gap is a period of the data only when every gap spans whole cycles of it: peaks 35, 40 and 70
    // have none (their median, 30, is not 5).
    if (!SimilarityBandAnalysis::gapsOffPeriod(peaks, gaps.median).empty())
    {
      m_failure = fmt::format("no period found: the peaks at frames {} lie {} frames apart, gaps that are not all 1 "
                              "to {} times their median of {} frames (within a quarter of it plus a frame each)",
                              fmt::join(peaks, ", "), fmt::join(all, ", "), SimilarityBandAnalysis::kMostCyclesPerGap,
                              gaps.median);
      return;
    }
    // Gaps that differ, though each spans whole cycles of their median, leave open which of them is the period: peaks
    // 10 frames apart and 20 frames apart on a motion of 20 are half cycles and whole ones, and the median would
    // report half the period. The median then stands for a period only when it spans the one motion cycle the kernel
    // holds (u frames). One gap has nothing else to be measured against, and a median below 10 frames has no whole
    // frame as its tenth, so that even equal gaps of it must be the kernel's cycle.
    if ((peaks.size() == 2 || !gaps.regular()) && SimilarityBandAnalysis::cyclesIn(gaps.median, u) != 1)
    {
      if (peaks.size() == 2)
        m_failure = fmt::format("no period found: only two peaks, at frames {} and {}, whose gap of {} frames is not "
                                "the one motion cycle of the kernel ({} frames, within a quarter of it plus a frame)",
                                peaks[0], peaks[1], gaps.median, u);
      else
        m_failure = fmt::format("no period found: the peaks at frames {} lie {} frames apart, whose median of {} "
                                "frames is not the one motion cycle of the kernel ({} frames, within a quarter of it "
                                "plus a frame)",
                                fmt::join(peaks, ", "), fmt::join(all, ", "), gaps.median, u);
      return;
    }
    // Reached only when all checks have passed, so a period among the result values is an accepted
    // one.
    m_resultValues.values.push_back({"period (frames)", static_cast<double>(gaps.median)});
    // Without usable timestamps seconds is 0, and the period is given in frames alone.
    if (seconds > 0.0)
      m_resultValues.values.push_back({"period (s)", seconds});
    // An accepted period with irregular gaps is still reported but selects nothing, because a
    // fixed step from the first peak would drift away from the later ones.
    if (gaps.regular())
    {
      // The selection runs two frames past the last peak, as far as the sequence reaches.
      int const last = std::min(peaks.back() + 2, t - 1);
      // A skip of median - 1 steps by one period. Peaks at 12, 32 and 52 in 100 frames give a
      // median of 20, a skip of 19 and a last frame of 54, which selects frames 12, 32 and 52. The
      // margin of two frames lets the last step land slightly behind the last peak.
      m_sequence.setSelection(Selection::fromFirstLastSkip(peaks.front(), last, gaps.median - 1));
    }
  }
} // namespace Tarvonix
