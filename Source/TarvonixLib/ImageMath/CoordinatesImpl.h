// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"

#include <Eigen/Core>

#include <cmath>
#include <vector>

namespace Tarvonix::ImageMath
{
  /// The frame in which a coordinate operand gives voxel positions.
  enum class CoordinateType : int
  {
    World = 0,        ///< world millimetres
    ImageCentred = 1, ///< millimetres with the origin at the image centre
    Texture = 2,      ///< voxel centres scaled to [0, 1] over the image
    PixelIndex = 3,   ///< voxel indices
  };

  namespace internal
  {
    /// Data and CPU value of coordinate operands: the position of every voxel of an image grid, channel k being
    /// axis k. Lists hold one entry per image; the CPU value uses entry 0 of each.
    ///
    /// Derived at construction: the texture factors (1 / size per axis of descriptor 0) and, per image, the row of
    /// the linear form: `vector` applied to the world position of a voxel index, that is vector^T * matrix i *
    /// pixel-to-image matrix of descriptor i. The second matrix list is kept and passed on, never read.
    class TARVONIX_LIB_EXPORT CoordinatesImpl
    {
    public:
      CoordinatesImpl(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> matrices,
                      std::vector<Eigen::Matrix4d> secondMatrices, Eigen::Vector4d const& vector, bool linearForm,
                      CoordinateType type);
      CoordinatesImpl(CoordinatesImpl const&) = default;
      CoordinatesImpl& operator=(CoordinatesImpl const&) = delete;
      virtual ~CoordinatesImpl();

      std::vector<ImageDescriptor> const& descriptors() const { return m_descriptors; }
      CoordinateType type() const { return m_type; }
      /// Per image: centred image millimetres to world millimetres.
      std::vector<Eigen::Matrix4d> const& matrices() const { return m_matrices; }
      std::vector<Eigen::Matrix4d> const& secondMatrices() const { return m_secondMatrices; }
      Eigen::Vector3d const& textureFactors() const { return m_factors; }
      std::vector<Eigen::Vector4d> const& linearFormRows() const { return m_rows; }
      Eigen::Vector4d const& vector() const { return m_vector; }
      bool linearForm() const { return m_linearForm; }

      /// Channel `k` at voxel (x, y, z) of descriptor 0, rounded step by step as written below: the linear form
      /// when it is set (the same for every channel); else 1 for channels above 2; else the voxel's coordinate in
      /// the frame of the type (any type other than 1, 2 and 3 gives world millimetres).
      double value(int k, int x, int y, int z) const
      {
        double const p[3] = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
        if (m_linearForm)
        {
          Eigen::Vector4d const& r = m_rows.front();
          return (p[0] * r[0] + p[2] * r[2]) + (p[1] * r[1] + r[3]);
        }
        if (k > 2)
          return 1.0;
        switch (m_type)
        {
        case CoordinateType::PixelIndex:
          return p[k];
        case CoordinateType::Texture:
          // One rounding: the product f * p is not rounded before the half factor is added.
          return std::fma(m_factors[k], p[k], 0.5 * m_factors[k]);
        case CoordinateType::ImageCentred:
          return centred(k, p[k]);
        default:
          break;
        }
        double const m[3] = {centred(0, p[0]), centred(1, p[1]), centred(2, p[2])};
        Eigen::Matrix4d const& M = m_matrices.front();
        return std::fma(M(k, 2), m[2], std::fma(M(k, 1), m[1], M(k, 0) * m[0])) + M(k, 3);
      }

      /// Channels 0 to `channels` - 1 of the `count` voxels from (x, y, z) along the row, each the bits `value`
      /// gives, into `out` one channel after another: channel k of voxel x + v at out[k * count + v]. Values that
      /// depend only on the row are formed once per call.
      void rowValues(int x, int y, int z, int count, int channels, double* out) const;

    private:
      // ((p - n / 2) + 0.5) * spacing; n / 2 is exact.
      double centred(int k, double p) const { return ((p - m_size[k] * 0.5) + 0.5) * m_spacing[k]; }

      std::vector<ImageDescriptor> m_descriptors;
      CoordinateType m_type;
      std::vector<Eigen::Matrix4d> m_matrices;
      std::vector<Eigen::Matrix4d> m_secondMatrices;
      Eigen::Vector3d m_factors = Eigen::Vector3d::Ones();
      std::vector<Eigen::Vector4d> m_rows;
      Eigen::Vector4d m_vector;
      bool m_linearForm;
      // Of descriptor 0, kept at hand for the per-voxel value.
      Eigen::Vector3d m_size = Eigen::Vector3d::Zero();
      Eigen::Vector3d m_spacing = Eigen::Vector3d::Ones();
    };
  } // namespace internal
} // namespace Tarvonix::ImageMath
