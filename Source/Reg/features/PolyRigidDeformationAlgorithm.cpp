// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/PolyRigidDeformationAlgorithm.h"

#include "Reg/core/LinearImageRegistration.h"
#include "Reg/features/RegistrationInitAlgorithm.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/processing/CropLabelMapAlgorithm.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  namespace
  {
    /// One mask per label of a single-frame label map (label values kept), each cropped with its own pose.
    std::unique_ptr<SharedImageSet> cropPerLabel(SharedImageSet& labelMap, std::optional<int> label)
    {
      // Without a `label` the algorithm's own default for `p_label` stays in force. Only the first
      // extracted set is returned and any others are discarded; null means that the crop produced
      // nothing, and `compute` then works on the uncropped map.
      CropLabelMapAlgorithm crop(&labelMap);
      crop.p_oneFramePerLabel = true;
      if (label)
        crop.p_label = *label;
      crop.compute();
      std::vector<std::unique_ptr<SharedImageSet>> sets = crop.takeOutput().extractAllImages(0, 0);
      return sets.empty() ? nullptr : std::move(sets.front());
    }
  } // namespace

  PolyRigidDeformationAlgorithm::PolyRigidDeformationAlgorithm(SharedImageSet& image, SharedImageSet& labels,
                                                               SharedImageSet* secondLabels)
    : m_imageSet(image)
    , m_labelMap(labels)
    , m_secondLabelMap(secondLabels)
  {
    p_mode.setAttribute("values", "Backwards, Forwards, Only Rigid");
  }

  PolyRigidDeformationAlgorithm::~PolyRigidDeformationAlgorithm() = default;

  // Sorts the sets by modality, so their order matters only among sets of the same kind: the last
  // one that is not a label map becomes the image, the first usable label map the segments. With a
  // null `algorithm` it only answers whether the data fit; otherwise the caller receives a newly
  // allocated object.
  bool PolyRigidDeformationAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    std::vector<SharedImageSet*> const sets = data.getImages(Data::AnyKind);
    if (sets.size() < 2 || sets.size() > 3)
      return false;
    SharedImageSet* image = nullptr;
    SharedImageSet* labels = nullptr;
    SharedImageSet* secondLabels = nullptr;
    for (SharedImageSet* set : sets)
    {
      if (!set)
        continue;
      if (set->modality() != Data::LabelMap)
      {
        image = set;
        continue;
      }
      // Label maps whose focused image is absent or not of unsigned bytes are passed over rather
      // than refused, so the data still fit if another label map qualifies.
      SharedImage const* focused = set->get(-1);
      if (!focused || focused->descriptor().pixelType != PixelType::UnsignedByte)
        continue;
      // A second label map counts only with as many frames as the first, since segments are paired
      // by index. With 1 and 3 frames the second is ignored and the algorithm is created without
      // it.
      if (!labels)
        labels = set;
      else if (set->size() == labels->size())
        secondLabels = set;
    }
    if (!image || !labels)
      return false;
    if (algorithm)
      *algorithm = new PolyRigidDeformationAlgorithm(*image, *labels, secondLabels);
    return true;
  }

  // Applies the properties first, so that a pending computation started here already uses them.
  void PolyRigidDeformationAlgorithm::configure(Properties const* properties)
  {
    Algorithm::configure(properties);
    if (m_needsCompute)
      compute();
  }

  // Does its work once: `m_needsCompute` is cleared only at the very end, so a run that stops at
  // the size check can be repeated, while calls after a success return at once.
  void PolyRigidDeformationAlgorithm::compute()
  {
    if (!m_needsCompute)
      return;

    // Every label of the first map; the second map's crop keeps its own settings.
    if (m_labelMap.size() == 1)
    {
      m_croppedLabels = cropPerLabel(m_labelMap, 0);
      if (m_secondLabelMap)
        m_croppedSecondLabels = cropPerLabel(*m_secondLabelMap, std::nullopt);
    }
    // Falls back to the maps as given when they were not cropped, either because the first already
    // has several frames or because the crop yielded nothing.
    SharedImageSet* const first = m_croppedLabels ? m_croppedLabels.get() : &m_labelMap;
    SharedImageSet* const second = m_croppedSecondLabels ? m_croppedSecondLabels.get() : m_secondLabelMap;
    // Checked after the crop because the frame counts now stand for labels: two single-frame maps
    // with 3 and 2 labels fit before the crop but not here. `registerSegments` relies on equal
    // sizes.
    if (second && second->size() != first->size())
    {
      Log::write(Log::Error, "", "Invalid size of second label map provided");
      return;
    }

    // Has to be taken before `registerSegments`, which moves the frames of `first`. Read
    // afterwards, the initial and current poses would be equal and the registered motion would be
    // lost. Without a second map the two lists do start out equal.
    m_initialMatrices.clear();
    for (int i = 0; i < first->size(); ++i)
      m_initialMatrices.push_back(first->matrixToWorld(i));
    if (second)
      registerSegments(*first, *second);
    m_currentMatrices.clear();
    for (int i = 0; i < first->size(); ++i)
      m_currentMatrices.push_back(first->matrixToWorld(i));

    // The masks are one per frame already: the deformation must not split them again (a single segment would be).
    auto polyRigid = std::make_shared<GlPolyRigidDeformation>(first, m_imageSet);
    polyRigid->setInitialSegmentMatrices(m_initialMatrices);
    polyRigid->currentSegmentMatrices = m_currentMatrices;
    polyRigid->setSphereMode(p_sphereMode);
    polyRigid->setMode(p_mode);

    // The handlers look the deformation up at each change instead of keeping `polyRigid`, so they
    // do nothing once the image set carries another kind of deformation or none.
    p_sphereMode.signalValueChanged.connect(this,
                                            [this](bool const& sphereMode)
                                            {
                                              if (GlPolyRigidDeformation* current = deformation())
                                                current->setSphereMode(sphereMode);
                                            });
    p_mode.signalValueChanged.connect(this,
                                      [this](GlPolyRigidDeformation::Mode const& mode)
                                      {
                                        if (GlPolyRigidDeformation* current = deformation())
                                          current->setMode(mode);
                                      });
    m_imageSet.setDeformation(std::move(polyRigid), -1);
    // Connected after the registration, so the pose changes made there do not call
    // `transformationChanged` before the deformation is in place.
    first->signalTransformationChanged.connect(this, &PolyRigidDeformationAlgorithm::transformationChanged);
    m_segmentLabels = first;
    setStatus(Success);
    m_needsCompute = false;
  }

  // Registers frame i of `first` onto frame i of `second`, each pair on its own, and leaves the
  // result in the poses of `first`. `second` needs at least as many frames as `first`.
  void PolyRigidDeformationAlgorithm::registerSegments(SharedImageSet& first, SharedImageSet& second)
  {
    for (int i = 0; i < first.size(); ++i)
    {
      SharedImageSet moving(first.getShared(i));
      SharedImageSet fixed(second.getShared(i));
      // Gives the pair a starting pose; it has to run before the transformation model is
      // initialised, so that the rigid registration begins from there.
      RegistrationInitAlgorithm centres(fixed, moving);
      centres.compute();
      LinearImageRegistration rigid(&fixed, &moving);
      rigid.initializeTransformationModel();
      // The qualified name calls the base class version directly and bypasses any override in
      // `LinearImageRegistration`.
      rigid.ParametricImageRegistration::compute();
      // The frame is shared, so the registered pose is already that of frame i; set it for the record.
      first.setMatrixToWorld(moving.matrixToWorld(0), i, false);
    }
  }

  // Hands the cropped masks over once; a second call, or a run on a map that was not cropped,
  // gives an empty list. The set keeps its address when ownership moves, so `m_segmentLabels`
  // still points to it, and its lifetime is from then on up to the receiver.
  OwningDataList PolyRigidDeformationAlgorithm::takeOutput()
  {
    OwningDataList output;
    if (m_croppedLabels)
      output.add(std::move(m_croppedLabels));
    return output;
  }

  // Null when the image set has no deformation or one of another type, so callers have to test the
  // result.
  GlPolyRigidDeformation* PolyRigidDeformationAlgorithm::deformation() const
  {
    return dynamic_cast<GlPolyRigidDeformation*>(m_imageSet.deformation(-1));
  }

  // Carries a moved segment over to the deformation. The masks' poses are copied to the distance
  // volumes and the current matrices are rebuilt from them, while `m_initialMatrices` stays as
  // `compute` recorded it: motion is measured from that state, not from the previous change.
  void PolyRigidDeformationAlgorithm::transformationChanged(Data const* data)
  {
    auto const* labels = dynamic_cast<SharedImageSet const*>(data);
    GlPolyRigidDeformation* const polyRigid = deformation();
    if (!labels || !polyRigid)
      return;
    // Each distance volume moves with its segment's frame; that marks the deformation's caches dirty.
    if (SharedImageSet* volumes = polyRigid->distanceVolumes())
      for (int i = 0; i < std::min(volumes->size(), labels->size()); ++i)
        volumes->setMatrix(labels->matrix(i), i, false);
    m_currentMatrices.clear();
    for (int i = 0; i < labels->size(); ++i)
      m_currentMatrices.push_back(labels->matrixToWorld(i));
    polyRigid->currentSegmentMatrices = m_currentMatrices;
    polyRigid->setInitialSegmentMatrices(m_initialMatrices);
    polyRigid->inversionSteps = p_inversionSteps;
  }
} // namespace Tarvonix
