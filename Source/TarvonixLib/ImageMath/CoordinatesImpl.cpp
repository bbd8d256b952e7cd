// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/CoordinatesImpl.h"

#include "TarvonixLib/ImageMath/VectorClones.h"

#include <algorithm>
#include <cstddef>

namespace Tarvonix::ImageMath::internal
{
  namespace
  {
    // The fused steps of the coordinates are single roundings (std::fma). Built for the x86-64 baseline, each one
    // is a library call; the clones of the row kernels for processors with FMA do each in one instruction, four
    // columns at a time, with the same bits.

    /// The row of a matrix that forms one world axis from centred millimetres.
    struct WorldAxis
    {
      double fromX;
      double fromY;
      double fromZ;
      double offset;
    };

    /// Texture coordinate along x of the columns x to x + count - 1.
    TARVONIX_VECTOR_CLONES void textureRow(double factor, int x, int count, double* out)
    {
      double const half = 0.5 * factor;
#pragma omp simd
      for (int v = 0; v < count; ++v)
        out[v] = std::fma(factor, static_cast<double>(x + v), half);
    }

    /// Centred millimetres of the columns x to x + count - 1 on an axis of `halfSize` * 2 voxels, formed as
    /// `CoordinatesImpl::centred` forms them.
    TARVONIX_VECTOR_CLONES void centredRow(double halfSize, double spacing, int x, int count, double* out)
    {
#pragma omp simd
      for (int v = 0; v < count; ++v)
        out[v] = ((static_cast<double>(x + v) - halfSize) + 0.5) * spacing;
    }

    /// One world axis of the columns whose centred x millimetres are `mx`, in a row whose centred y and z
    /// millimetres are `my` and `mz`. `out` may be `mx`.
    TARVONIX_VECTOR_CLONES void worldRow(WorldAxis axis, double my, double mz, double const* mx, int count, double* out)
    {
#pragma omp simd
      for (int v = 0; v < count; ++v)
        out[v] = std::fma(axis.fromZ, mz, std::fma(axis.fromY, my, axis.fromX * mx[v])) + axis.offset;
    }
  } // namespace

  CoordinatesImpl::CoordinatesImpl(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> matrices,
                                   std::vector<Eigen::Matrix4d> secondMatrices, Eigen::Vector4d const& vector,
                                   bool linearForm, CoordinateType type)
    : m_descriptors(std::move(descriptors))
    , m_type(type)
    , m_matrices(std::move(matrices))
    , m_secondMatrices(std::move(secondMatrices))
    , m_vector(vector)
    , m_linearForm(linearForm)
  {
    // The per-voxel value reads entry 0 of each list: an empty list reads as one neutral entry.
    if (m_descriptors.empty())
      m_descriptors.emplace_back();
    if (m_matrices.empty())
      m_matrices.push_back(Eigen::Matrix4d::Identity());
    ImageDescriptor const& first = m_descriptors.front();
    m_size = Eigen::Vector3d(first.width, first.height, first.slices);
    m_spacing = first.spacing;
    m_factors = m_size.cwiseInverse();
    for (std::size_t i = 0; i < m_descriptors.size(); ++i)
    {
      Eigen::Matrix4d const& toWorld = m_matrices[std::min(i, m_matrices.size() - 1)];
      m_rows.push_back((m_vector.transpose() * toWorld * m_descriptors[i].pixelToImageMatrix()).transpose());
    }
  }

  CoordinatesImpl::~CoordinatesImpl() = default;

  void CoordinatesImpl::rowValues(int x, int y, int z, int count, int channels, double* out) const
  {
    if (count <= 0 || channels <= 0)
      return;
    auto const plane = [out, count](int k) { return out + static_cast<std::ptrdiff_t>(k) * count; };
    double const p[3] = {0.0, static_cast<double>(y), static_cast<double>(z)};
    if (m_linearForm)
    {
      // (x * r0 + z * r2) + (y * r1 + r3), as `value` groups it: only the first product changes along the row.
      Eigen::Vector4d const& r = m_rows.front();
      double const zTerm = p[2] * r[2];
      double const rowTerm = p[1] * r[1] + r[3];
      double* const first = plane(0);
      for (int v = 0; v < count; ++v)
        first[v] = (static_cast<double>(x + v) * r[0] + zTerm) + rowTerm;
      for (int k = 1; k < channels; ++k)
        std::copy_n(first, count, plane(k));
      return;
    }
    int const axes = std::min(channels, 3);
    for (int k = 3; k < channels; ++k)
      std::fill_n(plane(k), count, 1.0);
    switch (m_type)
    {
    case CoordinateType::PixelIndex:
      for (int v = 0; v < count; ++v)
        plane(0)[v] = static_cast<double>(x + v);
      for (int k = 1; k < axes; ++k)
        std::fill_n(plane(k), count, p[k]);
      return;
    case CoordinateType::Texture:
      textureRow(m_factors[0], x, count, plane(0));
      for (int k = 1; k < axes; ++k)
        std::fill_n(plane(k), count, std::fma(m_factors[k], p[k], 0.5 * m_factors[k]));
      return;
    case CoordinateType::ImageCentred:
      centredRow(m_size[0] * 0.5, m_spacing[0], x, count, plane(0));
      for (int k = 1; k < axes; ++k)
        std::fill_n(plane(k), count, centred(k, p[k]));
      return;
    default:
      break;
    }
    // The centred x of the columns, formed once in plane 0 and read by every axis; axis 0 replaces it last.
    Eigen::Matrix4d const& M = m_matrices.front();
    double const my = centred(1, p[1]);
    double const mz = centred(2, p[2]);
    double* const mx = plane(0);
    centredRow(m_size[0] * 0.5, m_spacing[0], x, count, mx);
    for (int k = axes - 1; k >= 0; --k)
      worldRow(WorldAxis{M(k, 0), M(k, 1), M(k, 2), M(k, 3)}, my, mz, mx, count, plane(k));
  }
} // namespace Tarvonix::ImageMath::internal
