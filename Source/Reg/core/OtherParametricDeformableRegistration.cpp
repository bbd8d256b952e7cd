// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/OtherParametricDeformableRegistration.h"

#include "Reg/core/FFDImageRegistration.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/ParametricDeformation.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  // Runs the base class's registration on a deformation that must already be on the moving set.
  // createCompatible checks for it before building the object, and the optimiser is picked by
  // looking at the same deformation: gradient-based for a free-form grid, derivative-free
  // otherwise.
  OtherParametricDeformableRegistration::OtherParametricDeformableRegistration(SharedImageSet* fixed,
                                                                               SharedImageSet* moving)
    : ParametricDeformableRegistration(fixed, moving)
  {
    // The bases made their optimisers before this class existed.
    setOptimizer(OtherParametricDeformableRegistration::createDefaultOptimizer(0));
  }

  std::shared_ptr<Optimizer> OtherParametricDeformableRegistration::createDefaultOptimizer(int n) const
  {
    // The cast also yields null when the moving set has no parametric deformation, so that case
    // gets the derivative-free search too.
    if (!std::dynamic_pointer_cast<FreeFormDeformation>(deformation()))
      return createDerivativeFreeOptimizer(n);
    return createGradientOptimizer(n, FFDImageRegistration::defaultStepMm, FFDImageRegistration::gradientToleranceMm,
                                   FFDImageRegistration::gradientFunctionTolerance, defaultMaxEvaluations);
  }

  OtherParametricDeformableRegistration::~OtherParametricDeformableRegistration() = default;

  bool OtherParametricDeformableRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    std::vector<SharedImageSet*> const sets = imagePair(data);
    // An empty pair means the list did not fit, so it must be tested before sets[1] is read.
    if (sets.empty() || !dynamic_cast<ParametricDeformation*>(sets[1]->deformation(-1)))
      return false;
    if (algorithm)
    {
      // The unique_ptr owns the object while its model is initialised, so an exception there leaks
      // nothing; release() then passes ownership to the caller.
      auto registration = std::make_unique<OtherParametricDeformableRegistration>(sets[0], sets[1]);
      registration->initializeTransformationModel();
      *algorithm = registration.release();
    }
    return true;
  }

  void OtherParametricDeformableRegistration::initializeTransformationModel()
  {
    if (complainAboutDeformationOnFixedImage())
      return;
    if (!deformation())
      Log::write(Log::Error, "", "Moving image does not have a parametric deformation");
  }
} // namespace Tarvonix
