// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ParametricDeformableRegistration.h"

namespace Tarvonix
{
  /// Registers whatever parametric deformation the moving set already carries (transformation model "Parametric"):
  /// a free-form grid, a thin-plate spline or a kind this plugin does not know, read from a file for instance. It
  /// never creates a deformation; everything else is `ParametricDeformableRegistration`'s.
  class TARVONIX_REG_EXPORT OtherParametricDeformableRegistration : public ParametricDeformableRegistration
  {
  public:
    OtherParametricDeformableRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~OtherParametricDeformableRegistration() override;

    /// Two image sets as for the other deformable models, the moving one carrying a parametric deformation at its
    /// current frame; with an out-pointer the registration is created and its model initialised.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// Refuses a fixed set with a deformation (status 2); reports a moving set without a parametric deformation.
    void initializeTransformationModel() override;
  };
} // namespace Tarvonix
