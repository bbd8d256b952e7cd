// SPDX-License-Identifier: Apache-2.0
#pragma once

// The image expression engine: include this header to build, assign and reduce expressions.

#include "Reg/expressions/Array.h"
#include "Reg/expressions/Assignment.h"
#include "Reg/expressions/BinaryOpTpl.h"
#include "Reg/expressions/BroadcastChannelsTpl.h"
#include "Reg/expressions/CastWrapperTpl.h"
#include "Reg/expressions/ChannelReductionTpl.h"
#include "Reg/expressions/ChannelSwizzleViewTpl.h"
#include "Reg/expressions/ChannelWiseScalar.h"
#include "Reg/expressions/CombineChannelsTpl.h"
#include "Reg/expressions/Coordinates.h"
#include "Reg/expressions/DeviceStrategyWrapperTpl.h"
#include "Reg/expressions/EmptyImage.h"
#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ExprBaseTplImpl.h"
#include "Reg/expressions/ExpressionError.h"
#include "Reg/expressions/ImgOps.h"
#include "Reg/expressions/KernelInstances.h"
#include "Reg/expressions/OperandMask.h"
#include "Reg/expressions/Operators.h"
#include "Reg/expressions/ReductionWrapperTpl.h"
#include "Reg/expressions/ResampleTpl.h"
#include "Reg/expressions/Scalar.h"
#include "Reg/expressions/UnaryOpTpl.h"

namespace Tarvonix::ImageMath
{
  // Instantiated once in ImageMathInstances.cpp.
  extern template class Array<SharedImage, void, false>;
  // Each extern line must have an identical explicit instantiation in ImageMathInstances.cpp. It
  // keeps including files from instantiating the non-inline members themselves, so removing only
  // the definition there leaves users with undefined symbols at link time.
  extern template class Array<SharedImage, void, true>;
  extern template class Array<SharedImage const, void, false>;
  // With void the element type is decided at evaluation, while float and unsigned char fix it in
  // the leaf's type. Each choice is a distinct class and needs its own line.
  extern template class Array<SharedImage, float, false>;
  extern template class Array<SharedImage, unsigned char, false>;
  extern template class Array<SharedImageSet, void, false>;
  extern template class Array<SharedImageSet, float, false>;
  extern template class Array<SharedImageSet, unsigned char, false>;
  extern template class Scalar<double>;
  // The constant's type is part of the expression type: dividing by Scalar<int> matches the
  // IntegerDivisorQuotient kernels, dividing by Scalar<double> does not.
  extern template class Scalar<int>;
  extern template class ChannelWiseScalar<double, 3>;
  extern template class ChannelWiseScalar<double, 4>;
  extern template class ChannelWiseScalar<double, -1>;
} // namespace Tarvonix::ImageMath
