// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/Data.h"

#include <array>
#include <cstddef>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tarvonix
{
  /// An N-dimensional array of doubles handed between algorithms as a data item: model outputs such as a
  /// 1 × k row of scores (`Tensor<2>`) or a vector of values (`Tensor<1>`). Elements are stored in row-major
  /// order (the last index runs fastest).
  ///
  /// `deleteData()` releases the elements while the item stays alive (a consumer that took what it needed);
  /// every later element access throws `std::runtime_error` "Trying to access data on a deleted Tensor object".
  template <int N>
  class Tensor : public Data
  {
    static_assert(N >= 1, "a tensor has at least one dimension");

  public:
    using Shape = std::array<int, N>;

    /// A zero-filled tensor of the given shape; negative extents are taken as 0.
    explicit Tensor(Shape const& shape)
      : m_shape(shape)
    {
      for (int& extent : m_shape)
        extent = extent < 0 ? 0 : extent;
      m_values.assign(elementCount(), 0.0);
    }
    /// A tensor of the given shape holding `values` (row-major); missing values are 0, surplus ones dropped.
    Tensor(Shape const& shape, std::vector<double> values)
      : Tensor(shape)
    {
      values.resize(m_values.size(), 0.0);
      m_values = std::move(values);
    }
    Tensor(Tensor const&) = delete;

    Kind kind() const override { return TensorKind; }

    Shape const& shape() const { return m_shape; }
    int extent(int dimension) const { return m_shape.at(static_cast<std::size_t>(dimension)); }
    std::size_t elementCount() const
    {
      return std::accumulate(m_shape.begin(), m_shape.end(), std::size_t{1},
                             [](std::size_t a, int b) { return a * static_cast<std::size_t>(b); });
    }

    /// Element access by N indices; throws `std::out_of_range` outside the shape and `std::runtime_error` after
    /// `deleteData()`.
    template <class... Index>
    double& operator()(Index... index)
    {
      return m_values[offset(index...)];
    }
    template <class... Index>
    double operator()(Index... index) const
    {
      return m_values[offset(index...)];
    }

    /// The elements in row-major order; throws after `deleteData()`.
    std::vector<double> const& values() const
    {
      checkAlive();
      return m_values;
    }

    /// Releases the elements; the shape stays for inspection.
    void deleteData()
    {
      m_deleted = true;
      m_values = {};
    }
    bool isDeleted() const { return m_deleted; }

  private:
    void checkAlive() const
    {
      if (m_deleted)
        throw std::runtime_error("Trying to access data on a deleted Tensor object");
    }

    template <class... Index>
    std::size_t offset(Index... index) const
    {
      static_assert(sizeof...(Index) == N, "one index per dimension");
      checkAlive();
      std::array<int, N> const indices{static_cast<int>(index)...};
      std::size_t result = 0;
      for (std::size_t d = 0; d < static_cast<std::size_t>(N); ++d)
      {
        if (indices[d] < 0 || indices[d] >= m_shape[d])
          throw std::out_of_range("Tensor index " + std::to_string(indices[d]) + " outside extent " +
                                  std::to_string(m_shape[d]));
        result = result * static_cast<std::size_t>(m_shape[d]) + static_cast<std::size_t>(indices[d]);
      }
      return result;
    }

    Shape m_shape;
    std::vector<double> m_values;
    bool m_deleted = false;
  };
} // namespace Tarvonix
