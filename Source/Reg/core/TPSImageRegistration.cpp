// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/TPSImageRegistration.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  TPSImageRegistration::TPSImageRegistration(SharedImageSet* fixed, SharedImageSet* moving)
    : ParametricDeformableRegistration(fixed, moving)
  {
    // The bases made their optimisers before this class existed.
    setOptimizer(TPSImageRegistration::createDefaultOptimizer(0));
  }

  std::shared_ptr<Optimizer> TPSImageRegistration::createDefaultOptimizer(int n) const
  {
    return createGradientOptimizer(n, defaultStepMm, gradientToleranceMm, gradientFunctionTolerance,
                                   gradientMaxEvaluations);
  }

  TPSImageRegistration::~TPSImageRegistration() = default;

  bool TPSImageRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return ParametricDeformableRegistration::createCompatible<GlTPSDeformation, TPSImageRegistration>(data, algorithm);
  }

  void TPSImageRegistration::initializeTransformationModel()
  {
    if (complainAboutDeformationOnFixedImage())
      return;
    SharedImageSet* const moving = image2();
    SharedImage const* const movingImage = moving ? moving->get(-1) : nullptr;
    if (!movingImage)
    {
      Log::write(Log::Error, "", "A thin-plate spline needs a moving image");
      setStatus(InvalidInput);
      return;
    }

    Deformation* const current = moving->deformation(-1);
    if (auto* spline = dynamic_cast<GlTPSDeformation*>(current))
    {
      if (!spline->hasControlPoints())
        spline->setDefaultControlPoints(*movingImage, true);
      return;
    }
    if (deformation())
    {
      Log::write(Log::Debug, "", "Keeping parametric deformation of moving image");
      return;
    }
    if (current)
      Log::write(Log::Debug, "", "Replacing existing deformation of moving image");
    auto spline = std::make_shared<GlTPSDeformation>();
    spline->setDefaultControlPoints(*movingImage, true);
    moving->setDeformation(std::move(spline), -1);
  }
} // namespace Tarvonix
