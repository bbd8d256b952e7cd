// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <string>

namespace Tarvonix::ImageMath::ImgOps
{
  /// GPU face of a binary operator tag: the GLSL text of the operation on its operands' texts. Tags hold no data;
  /// their CPU rules are resolved at compile time by the nodes that hold them.
  class TARVONIX_LIB_EXPORT BinaryImgOpGl
  {
  public:
    virtual ~BinaryImgOpGl();
    virtual std::string evalString(std::string const& a, std::string const& b) const = 0;
    /// Whether the text is a GLSL relational function (its operands must be vectors, its value is a bool vector
    /// that the node turns into 1.0 and 0.0).
    virtual bool comparison() const { return false; }
  };

  /// GPU face of a unary operator tag.
  class TARVONIX_LIB_EXPORT UnaryImgOpGl
  {
  public:
    virtual ~UnaryImgOpGl();
    virtual std::string evalString(std::string const& a) const = 0;
  };
} // namespace Tarvonix::ImageMath::ImgOps
