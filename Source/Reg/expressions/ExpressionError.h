// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <stdexcept>

namespace Tarvonix::ImageMath
{
  /// An expression that cannot be evaluated: an image operand without a CPU copy of the element type it is read
  /// as, of another size than the destination, an image set without the image a position asks for, or a
  /// per-channel constant with fewer values than the destination has channels. Thrown before any element of the
  /// destination is written.
  class TARVONIX_REG_EXPORT ExpressionError : public std::runtime_error
  {
  public:
    using std::runtime_error::runtime_error;
    ~ExpressionError() override;
  };

  /// An image operand without a CPU copy of the element type it is read as. A sum, which has no destination to
  /// leave unwritten, reports it by an empty result instead.
  class TARVONIX_REG_EXPORT MissingCpuCopyError : public ExpressionError
  {
  public:
    using ExpressionError::ExpressionError;
    ~MissingCpuCopyError() override;
  };
} // namespace Tarvonix::ImageMath
