// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/RegistrationAssistantAlgorithm.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/features/RegistrationInitAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/TransformationStashDataComponent.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Invalid input: the status of a staged run until it gets through.
    constexpr int kInvalidInput = 2;
    /// Parameter 2 of a linear registration is the z translation.
    constexpr int kZTranslation = 2;

    // Tolerates null, so `createCompatible` can pass a failed cast straight in; a set without an
    // image counts as no volume too.
    bool showsVolume(SharedImageSet const* set)
    {
      SharedImage const* image = set ? set->get(-1) : nullptr;
      return image && image->descriptor().dimension() == 3;
    }

    std::uint64_t elementCount(SharedImageSet const& set)
    {
      SharedImage const* image = set.get(-1);
      return image ? static_cast<std::uint64_t>(image->descriptor().numberOfElements()) : 0;
    }

    double zExtent(SharedImageSet const& set)
    {
      return set.worldBoundingBox().extent.z();
    }

    // {0, 1, 2} gives true for the first three of six parameters and false for the rest. Indices
    // must lie in 0 to 5, as the vector access is unchecked.
    std::vector<bool> linearMask(std::initializer_list<int> selected)
    {
      std::vector<bool> mask(6, false);
      for (int i : selected)
        mask[static_cast<std::size_t>(i)] = true;
      return mask;
    }
  } // namespace

  RegistrationAssistantAlgorithm::RegistrationAssistantAlgorithm(SharedImageSet* reference)
  {
    setReferenceImage(reference);
  }

  RegistrationAssistantAlgorithm::~RegistrationAssistantAlgorithm() = default;

  // An empty list is accepted and leaves the reference null until `setReferenceImage` supplies
  // one. With a null `algorithm` the call merely tests compatibility; otherwise the caller
  // receives an object made with new.
  bool RegistrationAssistantAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() > 1)
      return false;
    SharedImageSet* reference = nullptr;
    if (data.size() == 1)
    {
      reference = dynamic_cast<SharedImageSet*>(data[0]);
      if (!showsVolume(reference))
        return false;
    }
    if (algorithm)
      *algorithm = new RegistrationAssistantAlgorithm(reference);
    return true;
  }

  void RegistrationAssistantAlgorithm::setReferenceImage(SharedImageSet* reference)
  {
    m_reference = reference;
    // Edits a copy of the factory info so that its other fields survive; a null reference gives an
    // empty input list, not a list holding null.
    FactoryInfo info = factoryInfo();
    info.data = reference ? DataList{reference} : DataList{};
    setFactoryInfo(std::move(info));
  }

  TransformationStashDataComponent* RegistrationAssistantAlgorithm::stash() const
  {
    return m_moving ? m_moving->components().get<TransformationStashDataComponent>() : nullptr;
  }

  void RegistrationAssistantAlgorithm::stashPose(char const* name) const
  {
    if (TransformationStashDataComponent* s = stash())
      s->append(m_moving->matrix(), name);
  }

  // Only the last entry counts, so a pose stashed under a foreign name on top of "RA2" brings the
  // state back to 0. "RA3" gives 3, while "RA" (too short) and "RA7" (out of range) give 0.
  int RegistrationAssistantAlgorithm::currentState() const
  {
    TransformationStashDataComponent const* s = stash();
    if (!s || s->numStored() == 0)
      return 0;
    std::string const& last = s->names().back();
    if (last.size() < 3 || last.compare(0, 2, "RA") != 0)
      return 0;
    char const digit = last[2];
    return digit >= '0' && digit <= '4' ? digit - '0' : 0;
  }

  // State 1 still proposes `Shift`, because the centres of mass were aligned but the translation
  // step has not got through. `Deform` is never proposed and has to be chosen explicitly.
  RegistrationAssistantAlgorithm::Mode RegistrationAssistantAlgorithm::proposedMode(int state)
  {
    return state >= 2 ? Rigid : Shift;
  }

  void RegistrationAssistantAlgorithm::compute()
  {
    compute(proposedMode(currentState()));
  }

  // A `Shift` run stashes twice, "RA1" and then "RA2", so undoing it completely takes two calls of
  // `undo`. If its second step fails, "RA1" stays on top and the state remains 1.
  void RegistrationAssistantAlgorithm::compute(Mode mode)
  {
    setStatus(kInvalidInput);
    if (!m_reference || !m_moving)
      return;

    // A stage's tag is stashed only when the stage succeeded, so that the state never claims a failed stage.
    if (mode == Shift)
    {
      RegistrationInitAlgorithm initialisation(*m_reference, *m_moving);
      initialisation.mode = 1;
      initialisation.compute();
      setStatus(initialisation.status());
      if (status() != Success)
        return;
      stashPose("RA1");
    }

    std::unique_ptr<ImageRegistration> registration;
    // `createRegistration` belongs inside the try: its search along z already runs a registration,
    // and an exception from there must end in the Error status too.
    try
    {
      registration = createRegistration(mode);
      registration->compute();
      setStatus(registration->status());
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Error, "", "Registration failed: {}", e.what());
      setStatus(Error);
    }
    if (status() == Success)
      stashPose(mode == Shift ? "RA2" : "RA3");
  }

  std::unique_ptr<ImageRegistration> RegistrationAssistantAlgorithm::createRegistration(Mode mode)
  {
    if (!m_reference || !m_moving)
      return nullptr;
    auto registration = std::make_unique<ImageRegistration>(
        m_reference, m_moving, mode == Deform ? ImageRegistration::GreedyDemons : ImageRegistration::Linear, true);
    registration->setFactoryInfo({"ImageRegistration", "Image Registration", DataList{m_reference, m_moving}});

    if (ParametricImageRegistration* parametric = registration->parametric())
    {
      // The measure is evaluated on the grid of the smaller image.
      if (elementCount(*m_moving) < elementCount(*m_reference))
        parametric->setReference(m_moving);

      std::shared_ptr<Optimizer> const optimizer = registration->optimizer();
      if (mode == Shift && optimizer)
      {
        double const referenceZ = zExtent(*m_reference);
        double const movingZ = zExtent(*m_moving);
        // With z extents of 500 and 100 mm the search covers 200 mm each way in 41 samples.
        if (int const samples = zSearchSamples(referenceZ, movingZ); samples > 0)
          searchAlongZ(*registration, std::abs(movingZ - referenceZ) / 2.0, samples);
        // Has to follow the search, which leaves z alone selected; without it the stage would not
        // optimise x and y.
        optimizer->setSelection(linearMask({0, 1, 2}));
      }
    }
    registration->setProgress(progress());
    return registration;
  }

  // The comparison is strict: 150 against 100 mm gives 0. For 160 against 100 mm, k is 3 and the 7
  // samples are raised to 21; for 500 against 100 mm, k is 20 and the result is 41. A nonzero
  // count is odd, which gives `searchAlongZ` a true middle sample.
  int RegistrationAssistantAlgorithm::zSearchSamples(double referenceZMm, double movingZMm)
  {
    if (!(movingZMm > 1.5 * referenceZMm || referenceZMm > 1.5 * movingZMm))
      return 0;
    int const k = static_cast<int>(std::abs(movingZMm - referenceZMm) / 2.0 / 10.0);
    return std::max(21, 2 * k + 1);
  }

  // Runs the registration once in sampling mode and judges its records, where entry 0 is the z
  // offset and entry 2 the similarity, higher being better. The optimizer must exist, which
  // `createRegistration` checks beforehand.
  void RegistrationAssistantAlgorithm::searchAlongZ(ImageRegistration& registration, double rangeMm, int samples)
  {
    std::shared_ptr<Optimizer> const optimizer = registration.optimizer();
    ParametricImageRegistration const* parametric = registration.parametric();
    optimizer->setSelection(linearMask({kZTranslation}));
    optimizer->setMode(Optimizer::Sample, rangeMm, samples, false);
    registration.compute();

    std::vector<Optimizer::SampleRecord> const& records = optimizer->sampleRecords();
    // With fewer records than requested the image stays where it is, and the indexing below cannot
    // run past the end.
    if (static_cast<int>(records.size()) >= samples)
    {
      auto const similarity = [&](int i) { return records[static_cast<std::size_t>(i)][2]; };
      int best = 0;
      for (int i = 1; i < samples; ++i)
        if (similarity(i) > similarity(best))
          best = i;
      // Index 10 of 21 samples. The best one must beat this middle value by more than half:
      // against 0.2, a similarity of 0.35 moves the image and 0.28 does not.
      double const centre = similarity((samples - 1) / 2);
      if (similarity(best) > 1.5 * centre)
      {
        // Puts the image where the best sample had it, composing the z parameter as the registration does: in the
        // image's own coordinates (left of the world-to-image pose, i.e. added to its z translation) by default,
        // in world coordinates (right of it) when the registration works relative to the world.
        double const dz = records[static_cast<std::size_t>(best)][0];
        Eigen::Matrix4d const shift = Pose::translation({0.0, 0.0, dz});
        Eigen::Matrix4d const pose = m_moving->matrix();
        bool const inWorld = parametric && parametric->isRelativeToWorld();
        m_moving->setMatrix(inWorld ? Eigen::Matrix4d(pose * shift) : Eigen::Matrix4d(shift * pose));
      }
    }
    // Leaves sampling mode, as the caller goes on to use the same registration for the actual
    // optimisation.
    optimizer->setMode(Optimizer::Optimize, 1.0, 1, false);
  }

  void RegistrationAssistantAlgorithm::setValidated()
  {
    if (!m_reference || !m_moving || isValidated())
      return;
    m_validated.add(DataList{m_reference, m_moving}, "", false, Properties());
  }

  // The pair is looked up in the order `setValidated` stores it, reference first.
  bool RegistrationAssistantAlgorithm::isValidated() const
  {
    return m_reference && m_moving && m_validated.findResult(DataList{m_reference, m_moving}) >= 0;
  }

  bool RegistrationAssistantAlgorithm::undo()
  {
    TransformationStashDataComponent* s = stash();
    if (!s || s->numStored() == 0)
      return false;
    int const n = s->numStored();
    s->erase(n - 1);
    // `n` is the count before the erase. With "RA1", "RA2" and "RA3" stored, n is 3 and index 1,
    // the pose of "RA2", is restored; with a single entry the stash's original pose is used, which
    // may be absent.
    std::optional<Eigen::Matrix4d> const previous =
        n < 2 ? s->original() : std::optional<Eigen::Matrix4d>(s->transformations()[static_cast<std::size_t>(n - 2)]);
    if (!previous)
      return false;
    m_moving->setMatrix(*previous);
    return true;
  }
} // namespace Tarvonix
