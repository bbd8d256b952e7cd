// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"

#include <cstddef>
#include <vector>

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// CPU face of channel views and broadcasts: output channel j shows operand channel `channelIndices()[j]`.
  class TARVONIX_LIB_EXPORT ChannelSwizzleViewBase : public ExprInterface
  {
  public:
    using ChannelIndices = std::vector<std::size_t>;

    ~ChannelSwizzleViewBase() override;

    /// The operand's descriptor, asked now, with one channel per index.
    ImageDescriptor imgDesc() const override;

    virtual GlExprInterface& operand() = 0;
    virtual GlExprInterface const& operand() const = 0;

    ChannelIndices const& channelIndices() const { return m_indices; }

  protected:
    explicit ChannelSwizzleViewBase(ChannelIndices indices)
      : m_indices(std::move(indices))
    {
    }
    ChannelSwizzleViewBase(ChannelSwizzleViewBase const&) = default;

  private:
    ChannelIndices m_indices;
  };
} // namespace Tarvonix::ImageMath::internal
