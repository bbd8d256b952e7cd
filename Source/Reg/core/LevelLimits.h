// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <map>
#include <string>

namespace Tarvonix
{
  /// The limits that ended the levels of a coarse-to-fine registration, in words for its closing line.
  ///
  /// Each level of a free-form or thin-plate-spline run is a run of its own with the optimiser's limits (a limit per
  /// level, on which stored settings rely): a coarse level that stopped at its limit is as much a part of the result
  /// as the finest one, and the closing line names every such level ("levels 1 and 3 of 3 stopped at the limit of 50
  /// evaluations (a limit per level)").
  class TARVONIX_REG_EXPORT LevelLimits
  {
  public:
    /// Level `level` (1 the coarsest) ended as `limit` says (`ParametricImageRegistration::limitReached`: empty when
    /// it converged). A level recorded again replaces what it said before.
    void record(int level, std::string limit);
    /// Forgets every level, as a run that falls back to full resolution only does.
    void clear() { m_limits.clear(); }

    /// The limits of a run of `levels` levels in words: the finest level's own words when it ran alone, else the
    /// levels that stopped at each limit ("level 2 of 3 stopped at the limit of 50 evaluations (a limit per
    /// level)"; levels beyond `levels` are left out); empty when no level stopped at a limit.
    std::string describe(int levels) const;

  private:
    std::map<int, std::string> m_limits; ///< non-empty limits by level
  };
} // namespace Tarvonix
