// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/TrackingSequence.h"

namespace Tarvonix
{
  // Collects poses in frame order: the index of a matrix is the number of matrices added before
  // it, and indices outside that range give the identity.
  TrackingSequence::TrackingSequence(std::string name)
    : m_name(std::move(name))
  {
  }

  void TrackingSequence::add(Eigen::Matrix4d const& matrix)
  {
    m_matrices.push_back(matrix);
  }

  Eigen::Matrix4d TrackingSequence::matrix(int i) const
  {
    if (i < 0 || i >= size())
      return Eigen::Matrix4d::Identity();
    return m_matrices[static_cast<std::size_t>(i)];
  }
} // namespace Tarvonix
