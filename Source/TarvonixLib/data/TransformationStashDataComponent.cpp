// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/TransformationStashDataComponent.h"

namespace Tarvonix
{
  // Keeps names and poses in two parallel vectors: entry i of one belongs to entry i of the other,
  // so both must grow and shrink together.
  void TransformationStashDataComponent::append(Eigen::Matrix4d const& matrix, std::string name)
  {
    m_names.push_back(std::move(name));
    m_transformations.push_back(matrix);
  }

  bool TransformationStashDataComponent::erase(int index)
  {
    if (index < 0 || index >= numStored())
      return false;
    m_names.erase(m_names.begin() + index);
    m_transformations.erase(m_transformations.begin() + index);
    return true;
  }
} // namespace Tarvonix
