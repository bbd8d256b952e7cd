// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/TransferFunction.h"

#include "TarvonixGL/GlColormap.h"

#include <algorithm>

namespace Tarvonix
{
  // Builds the tissues of a transfer function, each a list of key points sorted by position,
  // either point by point or from a whole colour map.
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
    // Finds the first point behind the position, so a point at an equal position goes after those
    // already there: 0.5 added to 0, 0.5, 1 lands at index 2.
    auto const at = std::upper_bound(points.begin(), points.end(), position,
                                     [](double p, KeyPoint const& k) { return p < k.position; });
    points.insert(at, KeyPoint{position, colour, locked});
  }

  void TransferFunction::deriveFrom(GlColormap const& colormap, int flags)
  {
    if (flags & ReplaceTissues)
      removeAllTissues();
    int const tissue = addTissue();
    int const entries = colormap.entries();
    bool const locked = (flags & LockKeyPoints) != 0;
    for (int i = 0; i < entries; ++i)
    {
      // Five entries give 0, 0.25, 0.5, 0.75 and 1; a single entry sits at 0, which avoids a
      // division by zero.
      double const position = entries > 1 ? static_cast<double>(i) / (entries - 1) : 0.0;
      addKeyPoint(tissue, position, colormap.colour(i).cast<double>(), locked);
    }
  }
} // namespace Tarvonix
