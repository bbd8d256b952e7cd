// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/ImageMath/ImageMathTypes.h"

namespace Tarvonix::ImageMath::internal
{
  /// CPU face of every image expression node: what the node's result looks like and where it can be evaluated.
  /// Only these per-tree queries are virtual; the per-voxel evaluation is resolved at compile time.
  class TARVONIX_LIB_EXPORT ExprInterface
  {
  public:
    virtual ~ExprInterface();

    /// Descriptor of the node's result (grid, channels, pixel type).
    virtual ImageDescriptor imgDesc() const = 0;
    /// Number of images the expression produces: 0 for constants, the set size for image sets, otherwise the
    /// largest count among the children.
    virtual int numImgs() const = 0;
    virtual DeviceStrategy deviceStrategy() const = 0;

  protected:
    ExprInterface() = default;
    ExprInterface(ExprInterface const&) = default;
    // Nodes are values that are copied, never assigned: `=` on an image leaf evaluates.
    ExprInterface& operator=(ExprInterface const&) = delete;
  };
} // namespace Tarvonix::ImageMath::internal
