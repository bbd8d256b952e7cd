// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"

#include <vector>

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// CPU face of channel combinations: the channels of every operand, one operand after the other.
  class TARVONIX_LIB_EXPORT CombineChannelsBase : public ExprInterface
  {
  public:
    ~CombineChannelsBase() override;

    /// The operands' GPU faces, in operand order.
    virtual std::vector<GlExprInterface*> operands() = 0;
    virtual std::vector<GlExprInterface const*> operands() const = 0;
    /// Channels of the combination: the sum of the operands' channel counts.
    virtual int totalChannels() const = 0;

  protected:
    CombineChannelsBase() = default;
    CombineChannelsBase(CombineChannelsBase const&) = default;
  };
} // namespace Tarvonix::ImageMath::internal
