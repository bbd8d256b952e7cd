// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/TransferFunction.h"

#include <algorithm>

namespace Tarvonix
{
  int TransferFunction::addTissue()
  {
    m_tissues.emplace_back();
    return static_cast<int>(m_tissues.size()) - 1;
  }

  void TransferFunction::addKeyPoint(int tissue, double position, Eigen::Vector4d const& colour, bool locked)
  {
    if (tissue < 0 || tissue >= static_cast<int>(m_tissues.size()))
      return;
    Tissue& points = m_tissues[static_cast<std::size_t>(tissue)];
    auto const at = std::upper_bound(points.begin(), points.end(), position,
                                     [](double p, KeyPoint const& k) { return p < k.position; });
    points.insert(at, KeyPoint{position, colour, locked});
  }
} // namespace Tarvonix
