// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/MemImage.h"

#include <vector>

namespace Tarvonix
{
  /// A CPU image with elements of type T, stored interleaved (see ImageDescriptor).
  template <typename T>
  class TARVONIX_LIB_EXPORT TypedImage final : public MemImage
  {
  public:
    using ValueType = T;

    /// Zero-filled image of the descriptor's size; the descriptor's pixel type is replaced by T's.
    explicit TypedImage(ImageDescriptor const& descriptor);
    TypedImage(int width, int height, int slices = 1, int channels = 1);

    static std::unique_ptr<TypedImage> create(int width, int height, int slices = 1, int channels = 1);
    static std::unique_ptr<TypedImage> zeros(Eigen::Vector3i const& size, int channels = 1);

    T* pointer() { return m_elements.data(); }
    T const* pointer() const { return m_elements.data(); }
    void* data() override { return m_elements.data(); }
    void const* data() const override { return m_elements.data(); }

    T value(int x, int y, int z = 0, int channel = 0) const { return m_elements[elementIndex(x, y, z, channel)]; }
    void setValue(T value, int x, int y, int z = 0, int channel = 0)
    {
      m_elements[elementIndex(x, y, z, channel)] = value;
    }
    void fill(T value);

    double valueDouble(int x, int y, int z, int channel = 0) const override;
    void setValueDouble(double value, int x, int y, int z, int channel = 0) override;
    double valueDouble(std::size_t index) const override;
    std::pair<double, double> minMax(int channel = -1) const override;
    std::unique_ptr<MemImage> clone() const override;

  private:
    std::vector<T> m_elements;
  };

  extern template class TypedImage<char>;
  extern template class TypedImage<unsigned char>;
  extern template class TypedImage<short>;
  extern template class TypedImage<unsigned short>;
  extern template class TypedImage<int>;
  extern template class TypedImage<unsigned int>;
  extern template class TypedImage<float>;
  extern template class TypedImage<double>;
  // Eigen's types are not exported, which would hide this instance (and its type information) inside the
  // library; the explicit attribute exports it like the others.
  extern template class TARVONIX_LIB_EXPORT TypedImage<Eigen::half>;
} // namespace Tarvonix
