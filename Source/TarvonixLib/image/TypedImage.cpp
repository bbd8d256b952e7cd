// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/image/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Keeps an image's elements in one vector, sized from the descriptor at construction and
    // addressed through elementIndex. The descriptor's pixel type is first forced to match T, so
    // that code choosing by type reads the memory correctly. Access as double converts the stored
    // value only; the descriptor's shift and scale are not applied.
    ImageDescriptor withType(ImageDescriptor d, PixelType type)
    {
      d.pixelType = type;
      return d;
    }
  } // namespace

  // The base is initialised before the vector, so m_descriptor is ready to give the element count.
  // An invalid descriptor counts zero elements and leaves the vector empty, where MemImage::create
  // returns null.
  template <typename T>
  TypedImage<T>::TypedImage(ImageDescriptor const& descriptor)
    : MemImage(withType(descriptor, Utils::pixelTypeId<T>()))
    , m_elements(m_descriptor.numberOfElements(), T(0))
  {
  }

  template <typename T>
  TypedImage<T>::TypedImage(int width, int height, int slices, int channels)
    : TypedImage(ImageDescriptor(Utils::pixelTypeId<T>(), width, height, slices, channels))
  {
  }

  template <typename T>
  std::unique_ptr<TypedImage<T>> TypedImage<T>::create(int width, int height, int slices, int channels)
  {
    return std::make_unique<TypedImage>(width, height, slices, channels);
  }

  template <typename T>
  std::unique_ptr<TypedImage<T>> TypedImage<T>::zeros(Eigen::Vector3i const& size, int channels)
  {
    return create(size[0], size[1], size[2], channels);
  }

  template <typename T>
  void TypedImage<T>::fill(T value)
  {
    std::fill(m_elements.begin(), m_elements.end(), value);
  }

  template <typename T>
  double TypedImage<T>::valueDouble(int x, int y, int z, int channel) const
  {
    return static_cast<double>(m_elements[elementIndex(x, y, z, channel)]);
  }

  template <typename T>
  void TypedImage<T>::setValueDouble(double value, int x, int y, int z, int channel)
  {
    // For integer types the cast drops the fraction, 2.7 becoming 2, and the value must fit T's
    // range. Indices are not checked.
    m_elements[elementIndex(x, y, z, channel)] = static_cast<T>(value);
  }

  template <typename T>
  double TypedImage<T>::valueDouble(std::size_t index) const
  {
    return static_cast<double>(m_elements[index]);
  }

  template <typename T>
  std::pair<double, double> TypedImage<T>::minMax(int channel) const
  {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    // One channel is walked by stepping over whole pixels: channel 1 of 3 visits elements 1, 4, 7.
    // A negative channel visits all elements.
    std::size_t const step = channel < 0 ? 1 : static_cast<std::size_t>(m_descriptor.channels);
    std::size_t const first = channel < 0 ? 0 : static_cast<std::size_t>(channel);
    for (std::size_t i = first; i < m_elements.size(); i += step)
    {
      double const v = static_cast<double>(m_elements[i]);
      if (std::isnan(v))
        continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // The bounds are still crossed, infinity above minus infinity, only if no element was counted:
    // the image is empty or holds nothing but NaN in the elements visited.
    if (lo > hi)
      return {0.0, 0.0};
    return {lo, hi};
  }

  template <typename T>
  std::unique_ptr<MemImage> TypedImage<T>::clone() const
  {
    // The copy constructor duplicates descriptor and vector, so the clone shares no memory with
    // its source.
    return std::make_unique<TypedImage>(*this);
  }

  // The member definitions live in this source file, so each element type that visitPixelType can
  // pick must be instantiated here, matching the extern declarations in the header.
  template class TypedImage<char>;
  template class TypedImage<unsigned char>;
  template class TypedImage<short>;
  template class TypedImage<unsigned short>;
  template class TypedImage<int>;
  template class TypedImage<unsigned int>;
  template class TypedImage<float>;
  template class TypedImage<double>;
  template class TypedImage<Eigen::half>;
} // namespace Tarvonix
