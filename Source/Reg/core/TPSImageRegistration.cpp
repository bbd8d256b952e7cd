// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/TPSImageRegistration.h"

#include "Reg/core/ControlPointLimit.h"
#include "Reg/core/FreeFormLevelSchedule.h"
#include "Reg/core/ThinPlateSplineCoarseToFine.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

namespace Tarvonix
{
  // The qualified call fixes which override runs. The count of 0 is only a placeholder, since no
  // deformation has been looked at yet.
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

  std::shared_ptr<GlTPSDeformation> TPSImageRegistration::spline() const
  {
    // The cast also gives null when the moving set carries another parametric deformation, which
    // initializeTransformationModel deliberately keeps, so callers must test the result even after
    // a successful initialisation.
    return image2() ? std::dynamic_pointer_cast<GlTPSDeformation>(image2()->sharedDeformation(-1)) : nullptr;
  }

  void TPSImageRegistration::configure(Properties const* properties)
  {
    if (!properties)
      return;
    // An absent key leaves the current count alone. A present one goes through setLevels, so
    // negative values from a configuration are corrected as well.
    if (int levels = m_levels; properties->param(FreeFormLevelSchedule::levelsKey, levels))
      setLevels(levels);
    ParametricDeformableRegistration::configure(properties);
  }

  void TPSImageRegistration::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    properties->setParam(FreeFormLevelSchedule::levelsKey, m_levels, FreeFormLevelSchedule::automatic);
    FreeFormLevelSchedule::describeLevels(*properties, FreeFormLevelSchedule::levelsKey);
    ParametricDeformableRegistration::configuration(properties);
    FreeFormLevelSchedule::describeLimitsPerLevel(*properties, optimizerBlock);
  }

  std::string TPSImageRegistration::deformationTooLarge(Properties const& block) const
  {
    std::vector<Eigen::Vector3d> points;
    if (!block.param("controlPoints", points))
      return {}; // the spline keeps its points
    // An empty string means the points are accepted. Only the number of points in the block counts
    // here, not their positions.
    return ControlPointLimit().refuseSpline(static_cast<double>(points.size()));
  }

  void TPSImageRegistration::setLevels(int levels)
  {
    if (levels < 0)
    {
      Log::write(Log::Warning, "", "{} thin-plate-spline levels make no sense: registering at full resolution only",
                 levels);
      // The fallback is 1 and not 0, because 0 selects the automatic choice and could still run
      // coarse levels: setLevels(-3) stores 1.
      levels = 1;
    }
    m_levels = levels;
  }

  void TPSImageRegistration::compute()
  {
    // A count of 1 answers directly without building the coarse-to-fine helper. Both 0 and counts
    // from 2 up are handed to it.
    computeCoarseToFine([this] { return m_levels == 1 ? 1 : ThinPlateSplineCoarseToFine(*this).runCoarseLevels(m_levels); });
  }

  void TPSImageRegistration::initializeTransformationModel()
  {
    // Refusing first leaves the moving set untouched.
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
    // This test must precede the general parametric one below, whose early return would leave a
    // spline without control points.
    if (auto* spline = dynamic_cast<GlTPSDeformation*>(current))
    {
      // Existing points keep their displacements, so calling this again does not discard an
      // earlier result.
      if (!spline->hasControlPoints())
        spline->setDefaultControlPoints(*movingImage, true);
      return;
    }
    if (deformation())
    {
      Log::write(Log::Debug, "", "Keeping parametric deformation of moving image");
      return;
    }
    // Only a deformation that is not parametric gets this far.
    if (current)
      Log::write(Log::Debug, "", "Replacing existing deformation of moving image");
    auto spline = std::make_shared<GlTPSDeformation>();
    // The lattice is set before the hand-over, because the move empties the local pointer.
    spline->setDefaultControlPoints(*movingImage, true);
    moving->setDeformation(std::move(spline), -1);
  }
} // namespace Tarvonix
