// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/DeformationDivergenceAlgorithm.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImageSet.h"

namespace Tarvonix
{
  DeformationDivergenceAlgorithm::DeformationDivergenceAlgorithm(SharedImageSet const& image)
    : m_image(image)
  {
    p_threshold.setAttribute("min", "0");
    p_threshold.setAttribute("max", "1");
    p_threshold.setAttribute("step", "0.01");
  }

  DeformationDivergenceAlgorithm::~DeformationDivergenceAlgorithm() = default;

  bool DeformationDivergenceAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    std::vector<SharedImageSet*> const sets = data.getImages();
    if (sets.size() != 1 || !sets[0])
      return false;
    // The poly-rigid deformation class is named by its id, so that this test needs no link to it.
    Deformation const* deformation = sets[0]->deformation();
    if (!deformation || deformation->id() != "GlPolyRigidDeformation")
      return false;
    if (algorithm)
      *algorithm = new DeformationDivergenceAlgorithm(*sets[0]);
    return true;
  }

  void DeformationDivergenceAlgorithm::compute()
  {
    setStatus(Success);
  }
} // namespace Tarvonix
