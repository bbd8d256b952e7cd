// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace Tarvonix
{
  /// The numbers that an algorithm's last run found, for front ends to show and save beside its output in a form a
  /// user reads without tools. Names carry their unit ("period (frames)"); frames count from 0.
  struct ResultValues
  {
    /// One number ("final similarity").
    struct Value
    {
      std::string name;
      double value = 0.0;
    };
    /// Several numbers of one kind ("cycle starts (frames)").
    struct List
    {
      std::string name;
      std::vector<double> values;
    };

    std::vector<Value> values;
    std::vector<List> lists;
    /// One value per frame of the algorithm's image sequence (the first input with more than one frame), NaN for a
    /// frame without one ("phase", "final similarity"); a front end shows them as the columns of a table of frames.
    std::vector<List> frameColumns;

    bool empty() const { return values.empty() && lists.empty() && frameColumns.empty(); }
  };
} // namespace Tarvonix
