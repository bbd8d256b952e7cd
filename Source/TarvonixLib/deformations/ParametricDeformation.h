// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/image/GeometryFingerprint.h"

#include "TarvonixCore/Properties.h"

#include <Eigen/Core>

#include <optional>
#include <string>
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
    /// What a configuration block says about where its control points lie, for kinds that lay them over an image
    /// by a rule of their own (free-form grids, thin-plate splines). A block saved on other images would otherwise
    /// move them away from the images of a run: see `ParametricDeformableRegistration::configure`.
    struct BlockPlacement
    {
      bool placesPoints = false;  ///< the block gives the control points' placement
      bool samePlacement = false; ///< the one the deformation has (within 1e-6)
      /// The image the block's points were laid for, when the block names one and its placement is the one this
      /// kind lays over that image; nothing for points placed by hand.
      std::optional<GeometryFingerprint> savedFor;
      bool displaced = false;        ///< the block holds non-zero displacements
      bool coversImage = false;      ///< the points serve the whole image the block was judged against
      std::string what;              ///< "free-form grid": what the points are, for messages
      std::string where;             ///< "covers 64 x 64 x 48 mm around (0, 0, 0) mm": where the block puts them
      std::string placementKeys;     ///< "regionToWorld and regionExtent": the keys that place them
    };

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

    /// The placement that `block` gives, judged against this deformation and `image`; `placesPoints` false for
    /// kinds without such a rule (the default) and for blocks that leave the placement as it is.
    virtual BlockPlacement placementOf(Properties const& block, ImageDescriptorWorld const& image) const;
    /// The image that the control points were laid for by the kind's own rule, as long as they lie as laid (a
    /// new grid box or new points set by hand drop it); nothing for kinds without such a rule.
    virtual std::optional<GeometryFingerprint> fittedTo() const;
    /// `block` less the keys that place control points, and less its displacements when they are all zero: the
    /// block that keeps this deformation's placement and takes the block's other settings.
    virtual Properties withoutPlacement(Properties const& block) const;

  protected:
    using Deformation::Deformation;
    ParametricDeformation(ParametricDeformation const&);

    /// Whether `parameters` has `numberOfParameters()` values; logs the mismatch under `category` otherwise.
    bool checkParameterCount(std::vector<double> const& parameters, std::string_view category) const;
    /// Whether `block` holds "displacements" of which one is not zero.
    static bool hasDisplacements(Properties const& block);
    /// The fingerprint of `block`'s "fittedTo": nothing for a missing or empty one, and for a text that is not
    /// one, which is reported as an error under `category`.
    static std::optional<GeometryFingerprint> readFittedTo(Properties const& block, std::string_view category);
    /// Writes "fittedTo" (empty without a fingerprint, so that every configuration has the key).
    static void writeFittedTo(Properties& block, std::optional<GeometryFingerprint> const& fingerprint);
  };
} // namespace Tarvonix
