// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ParametricDeformableRegistration.h"

namespace Tarvonix
{
  /// Thin-plate-spline registration (transformation model "TPS"): optimises the control-point displacements (world
  /// millimetres) of a `GlTPSDeformation` on the moving set with everything of `ParametricDeformableRegistration`
  /// (linear part, "Deformation" block, reset, default optimiser).
  ///
  /// The spline: `initializeTransformationModel` keeps a thin-plate spline the moving set already has (giving it the
  /// default lattice of 3 control points per axis over the moving image when it has none yet), keeps any other
  /// parametric deformation and registers that one instead, and otherwise attaches a new spline with the default
  /// lattice (27 control points, 81 parameters for a volume).
  class TARVONIX_REG_EXPORT TPSImageRegistration : public ParametricDeformableRegistration
  {
  public:
    TPSImageRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~TPSImageRegistration() override;

    /// Two image sets whose moving one has no deformation or a thin-plate spline (see
    /// `ParametricDeformableRegistration::createCompatible`).
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// Keeps, completes or attaches the moving deformation (see the class comment); refuses a fixed set with a
    /// deformation (status 2, nothing created).
    void initializeTransformationModel() override;
  };
} // namespace Tarvonix
