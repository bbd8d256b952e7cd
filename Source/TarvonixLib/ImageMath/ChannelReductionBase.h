// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"
#include "TarvonixLib/ImageMath/ImgOpGl.h"

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// CPU face of per-voxel channel sums: one channel of pixel type double, the operand's channels combined by the
  /// operator.
  class TARVONIX_LIB_EXPORT ChannelReductionBase : public ExprInterface
  {
  public:
    ~ChannelReductionBase() override;

    /// The operand's descriptor, asked now, with pixel type double and one channel.
    ImageDescriptor imgDesc() const override;

    virtual GlExprInterface& operand() = 0;
    virtual GlExprInterface const& operand() const = 0;
    virtual ImgOps::BinaryImgOpGl const& op() const = 0;
    /// How many operand channels are combined: the operand's channel count when the node was made.
    virtual int reducedChannels() const = 0;

  protected:
    ChannelReductionBase() = default;
    ChannelReductionBase(ChannelReductionBase const&) = default;
  };
} // namespace Tarvonix::ImageMath::internal
