// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/ElementwiseDataComponentList.h"

#include <algorithm>

namespace Tarvonix
{
  // Stores component lists in a vector indexed by frame: writing access grows the vector on
  // demand, while reading access, size and erase never add an entry.
  DataComponentList& ElementwiseDataComponentList::element(int i)
  {
    std::size_t const index = static_cast<std::size_t>(std::max(i, 0));
    // Growing may move the stored lists, so a reference from an earlier call must not be used
    // after asking for a new, higher frame.
    if (index >= m_elements.size())
      m_elements.resize(index + 1);
    return m_elements[index];
  }

  DataComponentList const& ElementwiseDataComponentList::element(int i) const
  {
    static DataComponentList const none;
    if (i < 0 || i >= size())
      return none;
    return m_elements[static_cast<std::size_t>(i)];
  }

  bool ElementwiseDataComponentList::empty() const
  {
    return std::all_of(m_elements.begin(), m_elements.end(), [](DataComponentList const& l) { return l.empty(); });
  }

  void ElementwiseDataComponentList::erase(int i)
  {
    if (i >= 0 && i < size())
      m_elements.erase(m_elements.begin() + i);
  }
} // namespace Tarvonix
