// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/ResetLinkedPose.h"

#include "TarvonixLib/data/SharedImageSet.h"

namespace Tarvonix
{
  // Moves a group of image sets so that the first lands on the identity pose and the others keep
  // their pose relative to it. createCompatible establishes what compute relies on: a non-empty
  // list made up of 3-D image sets.
  ResetLinkedPose::ResetLinkedPose(std::vector<SharedImageSet*> sets)
    : m_sets(std::move(sets))
  {
  }

  ResetLinkedPose::~ResetLinkedPose() = default;

  bool ResetLinkedPose::createCompatible(DataList const& data, Algorithm** out)
  {
    if (data.size() < 2)
      return false;
    std::vector<SharedImageSet*> sets = data.getImages(Data::Image3D);
    if (static_cast<int>(sets.size()) != data.size())
      return false;
    if (sets.front()->matrix().isIdentity(1e-12))
      return false;
    if (out)
      *out = new ResetLinkedPose(std::move(sets));
    return true;
  }

  void ResetLinkedPose::compute()
  {
    // Must be taken before the first matrix is overwritten; afterwards the inverse would be the
    // identity and the other sets would stay put.
    Eigen::Matrix4d const base = m_sets.front()->matrix().inverse();
    m_sets.front()->setMatrix(Eigen::Matrix4d::Identity());
    for (std::size_t i = 1; i < m_sets.size(); ++i)
      m_sets[i]->setMatrix(m_sets[i]->matrix() * base);
  }
} // namespace Tarvonix
