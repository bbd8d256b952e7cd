// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/CoordinatesImpl.h"

namespace Tarvonix::ImageMath::internal
{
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
} // namespace Tarvonix::ImageMath::internal
