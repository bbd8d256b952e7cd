// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/Deformation.h"

#include <Eigen/Core>

#include <vector>

namespace Tarvonix
{
  /// A deformation described by a vector of numbers that an optimiser can change: the parametric deformable
  /// registrations write candidate vectors with `setParameters` and read the start with `parameters`.
  ///
  /// Kinds built on control points (free-form grids, thin-plate splines) use one world displacement per control
  /// point, and their parameters are those displacements, x, y and z of point 0, then of point 1 and so on, in
  /// world millimetres. A zero vector is then the identity. Other kinds (rigid segments) have parameters of their
  /// own and no control points.
  class TARVONIX_LIB_EXPORT ParametricDeformation : public Deformation
  {
  public:
    ~ParametricDeformation() override;

    virtual int numberOfParameters() const = 0;
    /// Takes a vector of `numberOfParameters()` values and sends an event of type 1. A vector of another length is
    /// reported and changes nothing (no event).
    virtual void setParameters(std::vector<double> const& parameters) = 0;
    /// The current vector (cleared first).
    virtual void parameters(std::vector<double>& parameters) const = 0;
    std::vector<double> parameters() const;

    /// Number of control points; 0 for kinds without.
    virtual int numberOfControlPoints() const { return 0; }
    /// World positions of the control points, in the order of the parameters.
    virtual std::vector<Eigen::Vector3f> controlPoints() const { return {}; }
    /// World displacement of every control point, in the same order (single precision, as regularisation terms
    /// take them).
    virtual std::vector<Eigen::Vector3f> displacements() const { return {}; }
    /// Sets the displacement of every control point (as `setParameters` with the components one after the other).
    /// False, reported, when the count differs from `numberOfControlPoints()`.
    virtual bool setDisplacement(std::vector<Eigen::Vector3f> const& displacements);

  protected:
    using Deformation::Deformation;
    ParametricDeformation(ParametricDeformation const&);

    /// Whether `parameters` has `numberOfParameters()` values; logs the mismatch under `category` otherwise.
    bool checkParameterCount(std::vector<double> const& parameters, std::string_view category) const;
  };
} // namespace Tarvonix
