// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/ImageMath/ExprInterface.h"

#include <functional>
#include <memory>
#include <vector>

namespace Tarvonix
{
  class Deformation;
  class SharedImage;
} // namespace Tarvonix

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// CPU face of resampling nodes: the operand and, per operand image, the grid its voxels lie on, the grid
  /// the result is sampled on and an optional deformation with the image it belongs to.
  class TARVONIX_LIB_EXPORT ResampleBase : public ExprInterface
  {
  public:
    using Grids = std::vector<ImageDescriptorWorld>;
    using Deformations = std::vector<std::shared_ptr<Deformation>>;
    using DeformationImages = std::vector<std::reference_wrapper<SharedImage>>;

    ~ResampleBase() override;

    virtual GlExprInterface& operand() = 0;
    virtual GlExprInterface const& operand() const = 0;
    virtual Grids const& operandDesc() const = 0;
    virtual Grids const& resultDesc() const = 0;
    virtual Deformations const& deformations() const = 0;
    virtual DeformationImages const& sharedImagesForDeformation() const = 0;

  protected:
    ResampleBase() = default;
    ResampleBase(ResampleBase const&) = default;
  };
} // namespace Tarvonix::ImageMath::internal
