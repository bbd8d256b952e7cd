// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <variant>
#include <vector>

namespace Tarvonix
{
  /// Which frames of an image set are selected, and which frame has the focus.
  ///
  /// A selection is either empty, an explicit set of indices, or a first/last/skip form: `first` is selected,
  /// then every (skip + 1)-th index from it towards `last` (`last` itself only when it lands on that grid);
  /// `first` may lie above `last`, which walks downwards. The focus is independent of the selected indices:
  /// only `setSingle` and `setFocus` change it.
  ///
  /// What an empty selection means is the caller's choice, stated by a NonePolicy on every query.
  class TARVONIX_LIB_EXPORT Selection
  {
  public:
    /// How queries treat an empty selection (a non-empty selection is always taken as it is).
    enum NonePolicy : int
    {
      EmptyIfNone = 0, ///< nothing is selected
      FocusIfNone = 1, ///< the focused frame alone is selected
      AllIfNone = 2,   ///< every frame is selected: a set whose selection was never set is processed as a whole
    };

    /// An empty selection with the focus on frame 0.
    Selection() = default;
    static Selection fromFirstLastSkip(int first, int last, int skip);

    /// Selects frames 0 .. count - 1; a count below 1 empties the selection.
    void setAll(int count);
    /// Selects frame `index` alone and gives it the focus.
    void setSingle(int index);
    /// First/last/skip form; the focus is kept. Negative values are reported and empty the selection.
    void setFirstLastSkip(int first, int last, int skip);
    /// Explicit indices (order and duplicates do not matter); negative ones are reported and dropped.
    void setIndices(std::vector<int> indices);
    void clear();

    bool isEmpty() const;
    /// Frames skipped between two selected ones: that of the first/last/skip form, 0 otherwise.
    int skip() const;
    /// One past the highest index covered: max(first, last) + 1 in the first/last/skip form, the highest
    /// selected index + 1 for explicit indices, 0 when empty.
    int range() const;
    /// Lowest selected index, -1 when empty.
    int firstSelected() const;

    bool isSelected(int index, NonePolicy policy) const;
    /// Selected indices below `count`, ascending.
    std::vector<int> selectedIndices(int count, NonePolicy policy) const;

    int focus() const { return m_focus; }
    void setFocus(int index);

    /// Equal when both select the same indices and have the same focus, whatever their form.
    bool operator==(Selection const& other) const;

  private:
    struct FirstLastSkip
    {
      int first = 0;
      int last = 0;
      int skip = 0;
    };
    using Explicit = std::vector<int>; // sorted, unique, non-negative

    bool contains(int index) const;
    std::vector<int> allSelected() const;

    std::variant<std::monostate, Explicit, FirstLastSkip> m_value;
    int m_focus = 0;
  };
} // namespace Tarvonix
