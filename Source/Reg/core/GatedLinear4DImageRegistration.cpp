// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/GatedLinear4DImageRegistration.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"

#include <cmath>

namespace Tarvonix
{
  namespace
  {
    /// Phase offset per unit of the phase parameter: the optimiser's unit step moves the phase by 1/20 cycle.
    constexpr double kPhasePerParameter = 0.05;

    GatingMetadata* gatingOf(SharedImageSet* set)
    {
      return set ? set->components().get<GatingMetadata>() : nullptr;
    }

    /// A frame index of a cycle of `frames` frames: below 0 wraps to the last frame, beyond the last to the first.
    int wrapFrame(int index, int frames)
    {
      if (index < 0)
        return frames - 1;
      return index >= frames ? 0 : index;
    }

    /// The rigid parameter count of the linear part plus the phase.
    int parameterCount(SharedImageSet const* fixed)
    {
      return (fixed && fixed->kind() == Data::Image2D ? 3 : 6) + 1;
    }
  } // namespace

  GatedLinear4DImageRegistration::GatedLinear4DImageRegistration(SharedImageSet* fixed, SharedImageSet* moving)
    : ParametricImageRegistration(fixed, moving, parameterCount(fixed))
  {
    // Before any run, `reset` gives back the pose of construction.
    setInitialMatrix(constructionMatrix());
  }

  GatedLinear4DImageRegistration::~GatedLinear4DImageRegistration() = default;

  bool GatedLinear4DImageRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() != 2)
      return false;
    std::vector<SharedImageSet*> const sets = data.getImages();
    if (sets.size() != 2 || !sets[0] || !sets[1])
      return false;
    if (sets[0]->size() == 1 && sets[1]->size() == 1)
      return false;
    if (!gatingOf(sets[0]) && !gatingOf(sets[1]))
      return false;
    if (algorithm)
      *algorithm = new GatedLinear4DImageRegistration(sets[0], sets[1]);
    return true;
  }

  std::string GatedLinear4DImageRegistration::inputDescription()
  {
    return "two image sets, not both of a single frame, one of them gated (with gating phases): fixed, then moving";
  }

  double GatedLinear4DImageRegistration::phaseOffsetFor(double x, double initialOffset)
  {
    double offset = x * kPhasePerParameter + initialOffset;
    // Whole cycles at once, with the result of stepping one cycle at a time: above 1 down to (0, 1], below 0 up
    // to [0, 1).
    if (offset > 1.0)
      offset -= std::ceil(offset - 1.0);
    if (offset < 0.0)
      offset += std::ceil(-offset);
    return offset;
  }

  std::vector<GatedLinear4DImageRegistration::FramePair> GatedLinear4DImageRegistration::framesAtPhase(double phase,
                                                                                                       int frames)
  {
    if (phase < 0.0 || frames < 1)
      return {};
    double const h = phase * frames;
    int const lo = wrapFrame(static_cast<int>(std::floor(h)), frames);
    int const hi = wrapFrame(static_cast<int>(std::ceil(h)), frames);
    if (lo == hi)
      return {{lo, 1.0}};
    double const fraction = h - std::floor(h);
    return {{lo, 1.0 - fraction}, {hi, fraction}};
  }

  void GatedLinear4DImageRegistration::compute()
  {
    m_gatingMetadata = nullptr;
    m_gatedSet = nullptr;
    m_otherSet = nullptr;
    // The moving set's metadata takes precedence over the fixed one's.
    for (auto [gated, other] : {std::pair{image1(), image2()}, std::pair{image2(), image1()}})
    {
      if (GatingMetadata* metadata = gatingOf(gated))
      {
        m_gatingMetadata = metadata;
        m_gatedSet = gated;
        m_otherSet = other;
      }
    }

    if (!m_gatingMetadata)
      Log::write(Log::Warning, "", "Cannot optimize phase offset without gating metadata!");
    else
    {
      m_initialPhaseOffset = m_gatingMetadata->phaseOffset;
      if (!m_gatingMetadata->hasPhase(m_gatedSet->size()))
      {
        Log::write(Log::Error, "", "Phase signal not consistent with focus image set.");
        m_gatingMetadata = nullptr;
      }
    }
    ParametricImageRegistration::compute();
  }

  void GatedLinear4DImageRegistration::reset()
  {
    if (image2())
      image2()->setMatrix(initialMatrix());
    if (m_gatingMetadata)
      m_gatingMetadata->phaseOffset = m_initialPhaseOffset;
  }

  void GatedLinear4DImageRegistration::restoreStartState()
  {
    ParametricImageRegistration::restoreStartState();
    if (m_gatingMetadata)
      m_gatingMetadata->phaseOffset = m_initialPhaseOffset;
  }

  double GatedLinear4DImageRegistration::evaluate(int n, double const* x, double* /*gradient*/)
  {
    bool const weighByPhase = m_gatingMetadata && !preApplyBuffer();
    if (weighByPhase && x && n >= 1)
    {
      double const offset = phaseOffsetFor(x[n - 1], m_initialPhaseOffset);
      m_gatingMetadata->phaseOffset = offset;
      Log::write(Log::Trace, "", "Updating phase offset: {}", offset);
    }
    if (image2())
      image2()->setMatrix(updateLinearTransform(n - 1, x), -1, true);

    if (!similarityMeasureImpl())
      return 0.0;
    return weighByPhase ? phaseWeightedSimilarity() : computeSimilarity();
  }

  double GatedLinear4DImageRegistration::phaseWeightedSimilarity()
  {
    SimilarityMeasureImpl& measure = *similarityMeasureImpl();
    ImageTransformer* const transformer = imageTransformer();
    SharedImageSet* const referenceSet = reference();
    SharedImageSet* const nonReferenceSet = referenceSet == image1() ? image2() : image1();
    SharedImage const* const focused1 = image1()->get(-1);
    double const pixels =
        focused1 ? static_cast<double>(focused1->descriptor().numberOfPixels()) * focused1->descriptor().channels : 0.0;

    double value = 0.0;
    double overlap = 0.0;
    double weights = 0.0;
    // A pair of frames without overlap (a frame of its own pose far away) scores 0 with its weight: the mean keeps
    // its meaning over the phases. Only when no pair has a value is the evaluation without one (see
    // `scoreEvaluation`).
    bool anyPairValued = false;
    std::string pairFailure;
    bool const tolerated = measure.poseFailuresTolerated();
    measure.setPoseFailuresTolerated(true);
    int const otherFrames = m_otherSet->size();
    for (int gated = 0; gated < m_gatedSet->size(); ++gated)
    {
      if (!m_gatedSet->selection().isSelected(gated, Selection::AllIfNone))
        continue;
      for (FramePair const& pair : framesAtPhase(m_gatingMetadata->phase(gated), otherFrames))
      {
        // The reference set's frame is always the measure's image 1, whichever set is gated.
        bool const otherIsReference = m_otherSet == referenceSet;
        SharedImage* const frame1 = referenceSet->get(otherIsReference ? pair.frame : gated);
        SharedImage* const frame2 = nonReferenceSet->get(otherIsReference ? gated : pair.frame);
        // A frame the measure refuses (another geometry) would leave it comparing the previous pair.
        if (!frame1 || !frame2 || !measure.setImage1(frame1) || !measure.setImage2(frame2))
          continue;
        // The transformer maps between the frames compared, which may have poses of their own.
        if (transformer)
        {
          transformer->setImage1(frame1);
          transformer->setImage2(frame2);
        }
        unsigned long count = 0;
        measure.clearPoseFailure();
        double const v = measure.compute(transformer, &count);
        if (measure.poseFailure().empty())
          anyPairValued = true;
        else
          pairFailure = measure.poseFailure();
        value += v * pair.weight;
        if (pixels > 0.0)
          overlap += static_cast<double>(count) * pair.weight / pixels;
        weights += pair.weight;
      }
    }

    // Back to the focused frames, which the rest of the run expects.
    SharedImage* const focusedReference = referenceSet->get(-1);
    SharedImage* const focusedOther = nonReferenceSet->get(-1);
    measure.setImage1(focusedReference);
    measure.setImage2(focusedOther);
    if (transformer)
    {
      transformer->setImage1(focusedReference);
      transformer->setImage2(focusedOther);
    }

    measure.setPoseFailuresTolerated(tolerated);
    measure.clearPoseFailure();

    // Dividing by the weights rather than the pairs keeps a frame between two others as heavy as one on a frame.
    if (weights <= 0.0)
    {
      m_lastOverlap = 0.0;
      return 0.0;
    }
    m_lastOverlap = overlap / weights;
    return scoreEvaluation(value / weights, anyPairValued ? std::string() : pairFailure);
  }
} // namespace Tarvonix
