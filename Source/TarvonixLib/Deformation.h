// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Signal.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Tarvonix
{
  class Deformation;

  /// Sent on `Deformation::signalDeformationChanged`. The meaning of `type` belongs to the deformation class;
  /// the convention is 0 when the configuration (and with it possibly the number or meaning of the parameters)
  /// changed and 1 when only parameter values changed.
  struct DeformationEvent
  {
    Deformation* deformation = nullptr;
    int type = 0;
  };

  /// A non-linear displacement of an image, on top of its pose. A deformation belongs to the moving image and is
  /// shared (by `std::shared_ptr`) with the image's preprocessed copies, so that all of them deform together.
  ///
  /// `displacement` is a point's displacement in world coordinates (millimetres): the deformed image shows at
  /// world point p what the undeformed one shows at p + displacement(p).
  class TARVONIX_LIB_EXPORT Deformation
  {
  public:
    virtual ~Deformation();
    Deformation& operator=(Deformation const&) = delete;

    /// An independent copy of the same type (without the signal's connections).
    virtual std::unique_ptr<Deformation> clone() const = 0;
    /// Identifier of the deformation type, as a deformation factory knows it.
    virtual std::string id() const = 0;

    virtual bool isIdentity() const = 0;
    /// Resets the deformation to no displacement anywhere.
    virtual void setIdentity() = 0;
    virtual Eigen::Vector3d displacement(Eigen::Vector3d const& world) const;

    Signal<DeformationEvent const&> signalDeformationChanged;

  protected:
    Deformation() = default;
    Deformation(Deformation const&);

    /// Emits `signalDeformationChanged` for this deformation.
    void notifyChanged(int type);
  };
} // namespace Tarvonix
