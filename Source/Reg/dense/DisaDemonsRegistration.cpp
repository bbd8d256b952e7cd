// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/DisaDemonsRegistration.h"

#include "Reg/core/ParametricDeformableRegistration.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/features/DescriptorsRegistrationAlgorithm.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  // Registers two image sets through their DISA descriptors and leaves the result as a dense
  // deformation on the moving set. A run in compute asks extractDisaFeatures for descriptor
  // copies, gives the copies to a nested demons registration and moves its displacement over to
  // the input. The copies are kept between runs, so a repeated run with unchanged inputs goes
  // straight to the demons step. A new spacing drops them at once, while a changed set or pose is
  // noticed only when the next run compares its inputs with the recorded ones.
  DisaDemonsRegistration::DisaDemonsRegistration(SharedImageSet* fixed, SharedImageSet* moving)
    : AbstractImageRegistration(fixed, moving)
  {
    p_spacing.setLabel("Spacing");
    p_spacing.setRange(0.1, 10.0);
    p_spacing.setAttribute("step", "0.1");
    p_spacing.setAttribute("suffix", "mm");
    p_spacing.setAttribute("decimals", "1");
    // The demons registration that these two are handed to refuses smaller values before it starts.
    p_halfKernelSize.setAttribute("min", "1");
    p_alpha.setAttribute("min", "0");
    if (fixed && moving)
      p_spacing = DescriptorsRegistrationAlgorithm::recommendedSpacing(*fixed, *moving);
    // Descriptors of another spacing are other descriptors.
    p_spacing.signalChanged.connect(this, [this] { dropCopies(); });
  }

  DisaDemonsRegistration::~DisaDemonsRegistration() = default;

  bool DisaDemonsRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return ParametricDeformableRegistration::createCompatible<GlDenseDeformation, DisaDemonsRegistration>(data,
                                                                                                          algorithm);
  }

  void DisaDemonsRegistration::configure(Properties const* properties)
  {
    if (properties)
      Configurable::configure(properties);
  }

  void DisaDemonsRegistration::configuration(Properties* properties) const
  {
    if (properties)
      Configurable::configuration(properties);
  }

  void DisaDemonsRegistration::initializeTransformationModel()
  {
    complainAboutDeformationOnFixedImage();
  }

  void DisaDemonsRegistration::reset()
  {
    if (std::shared_ptr<GlDenseDeformation> dense = deformation())
      dense->setIdentity();
  }

  std::shared_ptr<GlDenseDeformation> DisaDemonsRegistration::deformation() const
  {
    // The cast gives null for a deformation of another type, just as for a missing or empty moving
    // set, which is why reset has nothing to do in those cases.
    SharedImageSet* moving = image2();
    return moving && !moving->empty() ? std::dynamic_pointer_cast<GlDenseDeformation>(moving->sharedDeformation(-1))
                                      : nullptr;
  }

  bool DisaDemonsRegistration::copiesAreValid() const
  {
    // The order of the tests matters: the descriptors exist only after a full extraction, which
    // also recorded two non-null sets, so matching pointers prove that matrix() is not called on
    // null. Poses are compared exactly, so the slightest move causes a new extraction. The
    // deformation is not compared, so the result that compute attaches does not invalidate the
    // copies.
    return m_fixedDescriptors && m_movingDescriptors && image1() == m_extractedFixed && image2() == m_extractedMoving &&
           image1()->matrix() == m_extractedFixedPose && image2()->matrix() == m_extractedMovingPose;
  }

  void DisaDemonsRegistration::dropCopies()
  {
    m_fixedDescriptors.reset();
    m_movingDescriptors.reset();
  }

  bool DisaDemonsRegistration::extractDisaFeatures()
  {
    if (copiesAreValid())
      return true;
    // Dropping the old copies first means that a failed extraction leaves none behind, and the
    // next call tries again.
    dropCopies();
    if (!image1() || !image2())
      return false;
    DescriptorsRegistrationAlgorithm descriptors(*image1(), *image2());
    descriptors.p_descriptorType = DescriptorsRegistrationAlgorithm::DISA;
    descriptors.p_weightType = DescriptorsRegistrationAlgorithm::None;
    descriptors.p_spacing = p_spacing.value();
    descriptors.compute();
    if (descriptors.status() != Success || !descriptors.fixedDescriptors() || !descriptors.movingDescriptors())
      return false;
    // The algorithm object ends with this method, while the clones belong to this registration and
    // serve later runs.
    m_fixedDescriptors = descriptors.fixedDescriptors()->clone();
    m_movingDescriptors = descriptors.movingDescriptors()->clone();
    // The sets and poses are recorded only once both clones exist, so the record describes the
    // copies held.
    m_extractedFixed = image1();
    m_extractedMoving = image2();
    m_extractedFixedPose = image1()->matrix();
    m_extractedMovingPose = image2()->matrix();
    return true;
  }

  void DisaDemonsRegistration::compute()
  {
    // The status starts as Error, so every early return below reports a failure; only the last
    // line turns it into Success.
    setStatus(Error);
    if (!image1() || !image2() || image1()->empty() || image2()->empty())
    {
      Log::write(Log::Error, kCategory, "Two images are needed");
      return;
    }
    // A deformation on the fixed set would be ignored by the descriptors and the demons alike.
    if (image1()->deformation(-1))
    {
      complainAboutDeformationOnFixedImage();
      return;
    }
    if (!extractDisaFeatures())
    {
      Log::write(Log::Error, kCategory, "Error in extracting DISA features");
      return;
    }

    DemonsImageRegistration demons(m_fixedDescriptors.get(), m_movingDescriptors.get(), false);
    // Every run starts from a zero displacement on the moving descriptor grid.
    m_movingDescriptors->setDeformation(
        std::shared_ptr<GlDenseDeformation>(GlDenseDeformation::onGridOf(*m_movingDescriptors->get(-1))), -1);
    // Kernel size and alpha are passed on afresh in each run and play no part in the extraction,
    // so changing them keeps the descriptors.
    demons.p_halfKernelSize = p_halfKernelSize.value();
    demons.p_alpha = p_alpha.value();
    demons.setProgress(m_progress);
    demons.compute();
    if (demons.status() != Success)
    {
      Log::write(Log::Error, kCategory, "Demons registration failed");
      return;
    }
    // This is the first change to the moving set in the run, so all the failures above leave its
    // deformation as it was.
    image2()->setDeformation(demons.deformation(), -1);
    setStatus(Success);
  }
} // namespace Tarvonix
