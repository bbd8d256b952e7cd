// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ArrayBase.h"
#include "TarvonixLib/ImageMath/BinaryOpBase.h"
#include "TarvonixLib/ImageMath/ChannelReductionBase.h"
#include "TarvonixLib/ImageMath/ChannelSwizzleViewBase.h"
#include "TarvonixLib/ImageMath/CombineChannelsBase.h"
#include "TarvonixLib/ImageMath/GlExprInterface.h"
#include "TarvonixLib/ImageMath/ResampleBase.h"
#include "TarvonixLib/ImageMath/UnaryOpBase.h"
#include "TarvonixLib/ImageMath/UnaryWrapperBase.h"

namespace Tarvonix::ImageMath::internal
{
  // Gives the CPU node bases their out-of-line destructors and derives image descriptors from
  // operands. A descriptor is worked out on each call by walking down the tree: a node asks its
  // operand through `exprInterface()`, then overwrites just the fields it changes. Nothing is
  // cached here, so what an operand reports now is what the node builds on.
  ArrayBase::~ArrayBase() = default;

  BinaryOpBase::~BinaryOpBase() = default;

  ImageDescriptor BinaryOpBase::imgDesc() const
  {
    ImageDescriptor result = combineImageDescriptors({lhs().exprInterface().imgDesc(), rhs().exprInterface().imgDesc()},
                                                     false, std::nullopt);
    // Whatever pixel type the combination settles on is replaced by the node's own.
    result.pixelType = m_resultPixelType;
    return result;
  }

  UnaryOpBase::~UnaryOpBase() = default;

  ImageDescriptor UnaryOpBase::imgDesc() const
  {
    ImageDescriptor result = operand().exprInterface().imgDesc();
    result.pixelType = m_resultPixelType;
    return result;
  }

  UnaryWrapperBase::~UnaryWrapperBase() = default;

  ImageDescriptor UnaryWrapperBase::imgDesc() const
  {
    return operand().exprInterface().imgDesc();
  }

  ChannelSwizzleViewBase::~ChannelSwizzleViewBase() = default;

  ImageDescriptor ChannelSwizzleViewBase::imgDesc() const
  {
    ImageDescriptor result = operand().exprInterface().imgDesc();
    // One output channel per index, whatever the operand's count: indices {2, 0} give 2 channels.
    result.channels = static_cast<int>(m_indices.size());
    return result;
  }

  CombineChannelsBase::~CombineChannelsBase() = default;

  ChannelReductionBase::~ChannelReductionBase() = default;

  ImageDescriptor ChannelReductionBase::imgDesc() const
  {
    ImageDescriptor result = operand().exprInterface().imgDesc();
    // Pixel type and channel count no longer depend on the operand; the other fields stay the
    // operand's.
    result.pixelType = PixelType::Double;
    result.channels = 1;
    return result;
  }

  ResampleBase::~ResampleBase() = default;
} // namespace Tarvonix::ImageMath::internal
