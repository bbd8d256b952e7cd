// SPDX-License-Identifier: Apache-2.0
// The leaves and constants that every user of the engine needs, instantiated once here (see the extern
// declarations at the end of ImageMath.h) so that their members, among them the image copy img := img for every
// element type, are compiled in one place.
#include "Reg/expressions/ImageMath.h"

namespace Tarvonix::ImageMath
{
  template class Array<SharedImage, void, false>;
  template class Array<SharedImage, void, true>;
  template class Array<SharedImage const, void, false>;
  template class Array<SharedImage, float, false>;
  template class Array<SharedImage, unsigned char, false>;
  template class Array<SharedImageSet, void, false>;
  template class Array<SharedImageSet, float, false>;
  template class Array<SharedImageSet, unsigned char, false>;

#define TARVONIX_TYPED_LEAVES(E)                                                                                       \
  template class Array<TypedImage<E>, E, false>;                                                                       \
  template class Array<TypedImage<E>, E, true>;                                                                        \
  template class Array<TypedImage<E> const, E, false>;
  TARVONIX_TYPED_LEAVES(char)
  TARVONIX_TYPED_LEAVES(unsigned char)
  TARVONIX_TYPED_LEAVES(short)
  TARVONIX_TYPED_LEAVES(unsigned short)
  TARVONIX_TYPED_LEAVES(int)
  TARVONIX_TYPED_LEAVES(unsigned int)
  TARVONIX_TYPED_LEAVES(float)
  TARVONIX_TYPED_LEAVES(double)
  TARVONIX_TYPED_LEAVES(Eigen::half)
#undef TARVONIX_TYPED_LEAVES

  template class Scalar<double>;
  template class Scalar<int>;
  template class ChannelWiseScalar<double, 3>;
  template class ChannelWiseScalar<double, 4>;
  template class ChannelWiseScalar<double, -1>;
} // namespace Tarvonix::ImageMath
