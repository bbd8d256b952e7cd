// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ImageSequenceRegistration.h"

#include "Reg/core/ImageRegistration.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/processing/BakeDeformationAlgorithm.h"
#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Walks through the selected frames of one sequence and registers them in turn with a single
    // pair registration, which looks at two one-frame sets that are refilled for the next pair. A
    // pass saves the selection, puts the frames in order and hands them to the per-frame step,
    // which picks the reference, bakes its deformation if it has one, chooses a start pose and
    // runs the registration. Results land on the sequence itself, while similarities, failures and
    // start corrections are gathered by frame index. The per-frame step reads its skip from the
    // current selection, so that has to be set first.
    constexpr char const* kReferenceMode = "referenceMode";
    constexpr char const* kReferenceFrame = "referenceFrame";
    constexpr char const* kBackwards = "backwards";
    constexpr char const* kSequenceVerbose = "verbose";
    constexpr char const* kRegistration = "ImageRegistration";
    constexpr char const* kFixedFrame = "FixedFrame";
    constexpr char const* kPreviousFrame = "PreviousFrame";

    /// A one-frame set showing `frame` (shared, not copied) with the sequence's modality.
    void hold(SharedImageSet& holder, std::shared_ptr<SharedImage> frame, Data::Modality modality)
    {
      // The set object stays and just its content changes, because the registration was built on a
      // pointer to it and would not see a replacement.
      holder.clear();
      holder.setModality(modality);
      holder.add(std::move(frame));
    }

    /// Restores the sequence's selection when a pass ends, however it ends.
    class SelectionRestorer
    {
    public:
      explicit SelectionRestorer(SharedImageSet& set)
        : m_set(set)
        , m_saved(set.selection())
      {
      }
      ~SelectionRestorer() { m_set.setSelection(m_saved); }
      SelectionRestorer(SelectionRestorer const&) = delete;
      SelectionRestorer& operator=(SelectionRestorer const&) = delete;

      Selection const& saved() const { return m_saved; }

    private:
      SharedImageSet& m_set;
      Selection m_saved;
    };

    /// The last error that a pair's registration logged, which says why it failed ("Reason: " left out); its status
    /// in words without one.
    std::string failureReason(Log::CapturingSink const& log, int status)
    {
      std::vector<Log::Record> const records = log.records();
      // Searched from the newest record back, and with >= so that a level above Error counts too.
      // A message "Reason: no overlap" comes back as "no overlap", with the 8 characters of the
      // prefix cut off.
      auto const error = std::find_if(records.rbegin(), records.rend(),
                                      [](Log::Record const& record) { return record.level >= Log::Error; });
      if (error == records.rend())
        return fmt::format("its registration ended with status {}", status);
      std::string_view constexpr prefix = "Reason: ";
      return error->message.starts_with(prefix) ? error->message.substr(prefix.size()) : error->message;
    }

    /// "frames #1, #2: REASON; frame #4: OTHER REASON", the frames of one reason together, in frame order.
    std::string failuresText(std::map<int, std::string> const& failures)
    {
      // A vector searched from the front, not a map keyed by reason, so that the groups appear in
      // the order of their first failed frame. The input map is sorted by frame, so the numbers
      // ascend within a group even after a backwards pass.
      std::vector<std::pair<std::string, std::vector<int>>> byReason;
      for (auto const& [frame, reason] : failures)
      {
        auto const same =
            std::find_if(byReason.begin(), byReason.end(), [&](auto const& entry) { return entry.first == reason; });
        if (same == byReason.end())
          byReason.push_back({reason, {frame}});
        else
          same->second.push_back(frame);
      }
      std::string text;
      for (auto const& [reason, frames] : byReason)
      {
        text += text.empty() ? "" : "; ";
        text += frames.size() == 1 ? "frame " : "frames ";
        for (std::size_t i = 0; i < frames.size(); ++i)
          text += fmt::format("{}#{}", i == 0 ? "" : ", ", frames[i]);
        text += ": " + reason;
      }
      return text;
    }

    /// Selects every frame when at most one is selected.
    void selectAllWhenSingle(SharedImageSet& set)
    {
      // EmptyIfNone makes an empty selection count as 0 frames, so both it and a lone frame lead
      // to the full set: with 5 frames and just frame 3 selected, all 5 end up selected.
      if (set.selectedIndices(Selection::EmptyIfNone).size() <= 1)
      {
        Selection all = set.selection();
        all.setAll(set.size());
        set.setSelection(all);
      }
    }
  } // namespace

  // Needs at least two frames, since frames 0 and 1 fill the holders; createCompatible() tests for
  // this. The image is kept as a plain pointer and must outlive this object.
  ImageSequenceRegistration::ImageSequenceRegistration(SharedImageSet* image)
    : m_image(image)
    , m_fixedHolder(std::make_unique<SharedImageSet>())
    , m_movingHolder(std::make_unique<SharedImageSet>())
  {
    if (m_verbose)
      Log::write(Log::Warning, "", "This algorithm is still work in progress!");
    hold(*m_fixedHolder, m_image->getShared(0), m_image->modality());
    hold(*m_movingHolder, m_image->getShared(1), m_image->modality());
    m_registration =
        std::make_unique<ImageRegistration>(m_fixedHolder.get(), m_movingHolder.get(), ImageRegistration::Linear, true);
    for (int i = 0; i < m_image->size(); ++i)
    {
      m_initialMatrices.push_back(m_image->matrix(i));
      Deformation const* deformation = m_image->deformation(i);
      // Cloned because a registration may change the frame's own deformation object; a null entry
      // records that the frame had none.
      m_initialDeformations.push_back(deformation ? deformation->clone() : nullptr);
    }
  }

  ImageSequenceRegistration::~ImageSequenceRegistration()
  {
    // The registration holds the holders; it goes first.
    m_registration.reset();
  }

  bool ImageSequenceRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() != 1)
      return false;
    std::vector<SharedImageSet*> const sets = data.getImages(Data::ImageSet3D);
    if (sets.size() != 1 || sets[0]->size() < 2)
      return false;
    if (algorithm)
      *algorithm = new ImageSequenceRegistration(sets[0]);
    return true;
  }

  std::string ImageSequenceRegistration::inputDescription()
  {
    return "one image sequence: a set of two or more volumes (or of 2-D images)";
  }

  void ImageSequenceRegistration::configure(Properties const* properties)
  {
    if (!properties)
      return;
    std::string mode;
    properties->param(kReferenceMode, mode);
    // The mode is compared as exact text, so a misspelling or another letter case selects
    // PreviousFrame without a message.
    m_referenceMode = mode == kFixedFrame ? FixedFrame : PreviousFrame;
    properties->param(kReferenceFrame, m_referenceFrame);
    properties->param(kBackwards, m_backwards);
    properties->param(kSequenceVerbose, m_verbose);
    if (Properties const* block = properties->subProperties(kRegistration))
      m_registration->configure(block);
  }

  void ImageSequenceRegistration::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    properties->setParam(kReferenceMode, std::string(m_referenceMode == FixedFrame ? kFixedFrame : kPreviousFrame));
    properties->setParamAttribute(kReferenceMode, "values", fmt::format("{}, {}", kPreviousFrame, kFixedFrame));
    properties->setParam(kReferenceFrame, m_referenceFrame);
    properties->setParam(kBackwards, m_backwards);
    properties->setParam(kSequenceVerbose, m_verbose);
    m_registration->configuration(properties->addSubProperties(kRegistration));
  }

  // The order of the steps matters: find a model deformation, clone it to the selected frames that
  // lack one, and clear the reference frame last. The model may sit on the reference frame itself,
  // so clearing that first could destroy the only one.
  bool ImageSequenceRegistration::prepareDeformations()
  {
    selectAllWhenSingle(*m_image);
    std::vector<int> const selected = m_image->selectedIndices(Selection::AllIfNone);
    auto const withDeformation =
        std::find_if(selected.begin(), selected.end(), [this](int i) { return m_image->deformation(i) != nullptr; });
    if (withDeformation == selected.end())
    {
      Log::write(Log::Error, "", "The sequence does not contain an image with a deformation.");
      return false;
    }
    Deformation const* model = m_image->deformation(*withDeformation);
    // A clone for each frame, because one shared object would let the registration of one frame
    // change the others.
    for (int i : selected)
      if (i != m_referenceFrame && !m_image->deformation(i))
        m_image->setDeformation(std::shared_ptr<Deformation>(model->clone()), i);

    // The reference is the fixed side of the pairs in this mode. An identity deformation on it is
    // dropped silently, an active one with a logged error, and the run goes on in both cases.
    if (m_referenceMode == FixedFrame && m_referenceFrame >= 0 && m_referenceFrame < m_image->size())
      if (Deformation const* onReference = m_image->deformation(m_referenceFrame))
      {
        if (!onReference->isIdentity())
          Log::write(Log::Error, "",
                     "The reference frame can not have an active deformation. Exisiting deformation is removed.");
        m_image->setDeformation(nullptr, m_referenceFrame);
      }
    return true;
  }

  void ImageSequenceRegistration::compute()
  {
    if (!m_registration)
      return;
    m_failures.clear();
    m_pairsRegistered = 0;
    if (m_referenceMode == FixedFrame && (m_referenceFrame < 0 || m_referenceFrame >= m_image->size()))
    {
      Log::write(Log::Error, "", "The reference frame {} is not a frame of the sequence.", m_referenceFrame);
      setStatus(InvalidInput);
      return;
    }

    if (m_registration->isDeformable())
    {
      // A sequence without any deformation keeps the selection of everything (nothing to restore it for).
      Selection const saved = m_image->selection();
      if (!prepareDeformations())
      {
        setStatus(IncompleteInput);
        return;
      }
      m_image->setSelection(saved);
    }

    m_finalSimilarities.assign(static_cast<std::size_t>(m_image->size()), std::numeric_limits<double>::quiet_NaN());
    // Must be created before the selection is widened, or it would save the widened one.
    // compute(int) has its own restorer, which returns to this pass's selection after a pair.
    SelectionRestorer const restorer(*m_image);
    selectAllWhenSingle(*m_image);
    std::vector<int> frames = m_image->selectedIndices(Selection::EmptyIfNone);
    std::unique_ptr<Progress::Task> task;
    if (m_progress)
      task = m_progress->addTask(static_cast<int>(frames.size()) - 1, "Registering...");
    if (m_backwards)
      std::reverse(frames.begin(), frames.end());
    // A new pass drops the corrections of an earlier one. The vector is indexed by frame number
    // and not by position in the selection, so it needs the size of the sequence.
    m_pass.emplace().corrections.resize(static_cast<std::size_t>(m_image->size()));
    for (int frame : frames)
    {
      compute(frame);
      // Set after the reference frame and after failed frames as well; these have no stored
      // correction, so the next frame then starts from its own pose.
      m_pass->previousFrame = frame;
      if (task)
      {
        task->incrementStep();
        if (task->wasCanceled())
          break;
      }
    }
    m_pass.reset();
    // A frame whose registration failed keeps its own pose; the run as a whole failed.
    if (!m_failures.empty())
    {
      // The second number counts the pairs tried, failures included, without the reference frame:
      // 5 selected frames with one of them as fixed reference and 1 failure read "1 of 4".
      Log::write(Log::Error, "", "The registration of {} of {} frames failed: {}", m_failures.size(), m_pairsRegistered,
                 failuresText(m_failures));
      setStatus(Error);
      return;
    }
    setStatus(Success);
  }

  std::optional<Eigen::Matrix4d> ImageSequenceRegistration::startCorrection(int frame) const
  {
    if (!m_pass || m_referenceMode != FixedFrame || frame < 0 || frame >= m_image->size())
      return std::nullopt;
    int const previous = m_pass->previousFrame;
    if (previous < 0 || previous >= static_cast<int>(m_pass->corrections.size()))
      return std::nullopt;
    // Only a frame between this one and the reference moved less and so was within reach; one farther out (the
    // first frames of a pass that walks towards the reference) may have been lost and would pass its error on.
    bool const between = (previous - m_referenceFrame) * (frame - m_referenceFrame) > 0 &&
                         std::abs(previous - m_referenceFrame) < std::abs(frame - m_referenceFrame);
    // With reference 3, previous 4 and frame 5 the product is 1 * 2 > 0 and 1 < 2 holds, so the
    // correction is used. Previous 1 and frame 2 also give a positive product, but 2 < 1 fails.
    // The reference itself as previous gives 0.
    if (!between)
      return std::nullopt;
    return m_pass->corrections[static_cast<std::size_t>(previous)];
  }

  void ImageSequenceRegistration::compute(int frame)
  {
    if (!m_registration || frame < 0 || frame >= m_image->size())
      return;
    m_finalSimilarities.resize(static_cast<std::size_t>(m_image->size()), std::numeric_limits<double>::quiet_NaN());
    m_finalSimilarities[static_cast<std::size_t>(frame)] = std::numeric_limits<double>::quiet_NaN();
    SelectionRestorer const restorer(*m_image);
    Selection const& saved = restorer.saved();
    int const step = m_backwards ? -1 : 1;

    int reference = 0;
    Selection pair;
    pair.setFocus(frame);
    if (m_referenceMode == PreviousFrame)
    {
      // One grid step back in processing order: with a skip of 1, frame 4 is registered to frame 2
      // going forward and to frame 6 going backwards. An index out of range means that there is no
      // predecessor, and the frame stays as it is.
      reference = frame - step * (saved.skip() + 1);
      if (reference < 0 || reference >= m_image->size())
        return;
      int last = reference;
      if (!saved.isEmpty())
        last = m_backwards ? std::min(reference, saved.range() - 1) : std::max(reference, saved.firstSelected());
      pair.setFirstLastSkip(frame, last, saved.skip());
    }
    else
    {
      reference = m_referenceFrame;
      if (frame == reference || reference < 0 || reference >= m_image->size())
        return;
      // Both frames lie on the first/last/skip grid.
      int const distance = std::abs(reference - frame);
      // Reference 2 and frame 5 give a distance of 3 and a skip of 2, so the grid from 2 to 5
      // holds these two frames and none between.
      pair.setFirstLastSkip(std::min(reference, frame), std::max(reference, frame), distance - 1);
    }
    m_image->setSelection(pair);

    m_bakedReference.reset();
    std::shared_ptr<SharedImage> referenceImage = m_image->getShared(reference);
    hold(*m_fixedHolder, referenceImage, m_image->modality());
    if (referenceImage->deformation())
    {
      Log::write(Log::Debug, "", "Pre-applying deformation of fixed image");
      BakeDeformationAlgorithm bake(m_fixedHolder.get());
      bake.setAdjustSize(false);
      bake.setNearestInterpolation(false);
      bake.compute();
      OwningDataList output = bake.takeOutput();
      m_bakedReference = output.extractFirstImage();
      // Nothing has been written to the moving frame yet, so returning here leaves its pose and
      // deformation as they were.
      if (!m_bakedReference || m_bakedReference->empty())
      {
        Log::write(Log::Error, "", "Could not apply the deformation of frame #{}; frame #{} is not registered.",
                   reference, frame);
        m_bakedReference.reset();
        return;
      }
      hold(*m_fixedHolder, m_bakedReference->getShared(0), m_image->modality());
    }

    hold(*m_movingHolder, m_image->getShared(frame), m_image->modality());
    // Read before the lines below overwrite it, because the stored correction and the return to
    // the old pose both build on it.
    Eigen::Matrix4d const ownPose = m_image->matrix(frame);
    if (m_referenceMode == PreviousFrame)
      m_image->setMatrix(m_image->matrix(reference), frame, false);
    // A sequence's motion grows from frame to frame: the correction of the frame before is the nearer start. The
    // poses map world to image, so a correction of the world (a patient who moved) multiplies from the right.
    std::optional<Eigen::Matrix4d> const correction = startCorrection(frame);
    if (correction)
    {
      Log::write(Log::Debug, "", "Starting frame #{} from the correction found for frame #{}", frame,
                 m_pass->previousFrame);
      m_image->setMatrix(ownPose * *correction, frame, false);
    }
    // The direct neighbour by index, which need not be the reference or even a selected frame:
    // frame 5 starts from the deformation of frame 4, or of frame 6 in a backwards pass. It
    // replaces the frame's own one, and the clone keeps the two frames independent.
    int const neighbour = frame - step;
    if (neighbour >= 0 && neighbour < m_image->size())
      if (Deformation const* previous = m_image->deformation(neighbour))
        m_image->setDeformation(std::shared_ptr<Deformation>(previous->clone()), frame);

    Log::write(Log::Debug, "", "Registering frame #{} to #{}", frame, reference);
    Properties settings;
    settings.setParam(kSequenceVerbose, m_verbose);
    m_registration->configure(&settings);
    {
      Log::ScopedCapture const pairLog(false); // the lines still reach the user; the last error names the failure
      m_registration->compute();
      ++m_pairsRegistered;
      if (m_registration->status() != Success)
        m_failures[frame] = failureReason(pairLog.sink(), m_registration->status());
    }
    m_finalSimilarities[static_cast<std::size_t>(frame)] = m_registration->status() == Success
                                                               ? m_registration->bestSimilarityValue()
                                                               : std::numeric_limits<double>::quiet_NaN();
    // Solves result = ownPose * C for C, the form that startCorrection() hands on. A direct
    // compute(int) call has no pass and stores nothing.
    if (m_pass && m_registration->status() == Success)
      m_pass->corrections[static_cast<std::size_t>(frame)] = ownPose.inverse() * m_image->matrix(frame);
    else if (correction)
      m_image->setMatrix(ownPose, frame, false); // a failed registration leaves the frame where it was
  }

  ResultValues ImageSequenceRegistration::resultValues() const
  {
    ResultValues result;
    if (!m_finalSimilarities.empty())
      result.frameColumns.push_back({"final similarity", m_finalSimilarities});
    return result;
  }

  void ImageSequenceRegistration::reset()
  {
    // The set may have changed its size since construction; frames beyond the shortest of the
    // three stay untouched.
    std::size_t const count =
        std::min({static_cast<std::size_t>(m_image->size()), m_initialMatrices.size(), m_initialDeformations.size()});
    for (std::size_t k = 0; k < count; ++k)
    {
      int const i = static_cast<int>(k);
      m_image->setMatrix(m_initialMatrices[k], i, false);
      // Restored from a new clone, so that the saved one survives for another reset. A frame that
      // had none keeps an identity deformation under a deformable model, because
      // prepareDeformations() needs at least one to clone from; under other models it loses it.
      if (m_initialDeformations[k])
        m_image->setDeformation(std::shared_ptr<Deformation>(m_initialDeformations[k]->clone()), i);
      else if (m_registration && m_registration->isDeformable() && m_image->deformation(i))
        m_image->deformation(i)->setIdentity();
      else
        m_image->setDeformation(nullptr, i);
    }
  }
} // namespace Tarvonix
