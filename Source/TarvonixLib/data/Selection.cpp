// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Selection.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cstdlib>

namespace Tarvonix
{
  // Holds a selection as a variant of three forms and answers queries about it. The setters check
  // and normalise their input, so that an explicit list is sorted, unique and not empty, and
  // "nothing selected" is std::monostate; the queries rely on this without checking again.
  // Membership is computed from the form directly, while listings and comparison expand it to
  // ascending indices first. The focus is stored apart and matters to the queries when the
  // selection is empty.
  Selection Selection::fromFirstLastSkip(int first, int last, int skip)
  {
    Selection s;
    s.setFirstLastSkip(first, last, skip);
    return s;
  }

  void Selection::setAll(int count)
  {
    if (count < 1)
      m_value = std::monostate{};
    else
      m_value = FirstLastSkip{0, count - 1, 0};
  }

  void Selection::setSingle(int index)
  {
    // A negative index leaves both selection and focus as they were, whereas `setFirstLastSkip`
    // empties the selection on bad input.
    if (index < 0)
    {
      Log::write(Log::Warning, "Selection", "Cannot select the negative index {}", index);
      return;
    }
    // The braces pick the initializer-list constructor: one element with the value `index`.
    // Parentheses would give `index` zeros.
    m_value = Explicit{index};
    m_focus = index;
  }

  void Selection::setFirstLastSkip(int first, int last, int skip)
  {
    if (first < 0 || last < 0 || skip < 0)
    {
      Log::write(Log::Warning, "Selection", "Invalid selection first {}, last {}, skip {}", first, last, skip);
      m_value = std::monostate{};
      return;
    }
    m_value = FirstLastSkip{first, last, skip};
  }

  void Selection::setIndices(std::vector<int> indices)
  {
    auto const negative = std::remove_if(indices.begin(), indices.end(), [](int i) { return i < 0; });
    if (negative != indices.end())
    {
      Log::write(Log::Warning, "Selection", "Dropped {} negative indices", std::distance(negative, indices.end()));
      indices.erase(negative, indices.end());
    }
    // Sorting must precede std::unique, which drops adjacent duplicates only; the binary search in
    // `contains` needs the order too. Example: {3, -1, 3, 0} ends as {0, 3}.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    // An empty vector is never stored, because `range` and `firstSelected` call back() and front()
    // unchecked.
    if (indices.empty())
      m_value = std::monostate{};
    else
      m_value = std::move(indices);
  }

  void Selection::clear()
  {
    m_value = std::monostate{};
  }

  bool Selection::isEmpty() const
  {
    return std::holds_alternative<std::monostate>(m_value);
  }

  int Selection::skip() const
  {
    if (auto const* f = std::get_if<FirstLastSkip>(&m_value))
      return f->skip;
    return 0;
  }

  int Selection::range() const
  {
    if (auto const* f = std::get_if<FirstLastSkip>(&m_value))
      return std::max(f->first, f->last) + 1;
    if (auto const* e = std::get_if<Explicit>(&m_value))
      return e->back() + 1;
    return 0;
  }

  int Selection::firstSelected() const
  {
    if (auto const* f = std::get_if<FirstLastSkip>(&m_value))
    {
      if (f->first <= f->last)
        return f->first;
      // Walking downwards: the lowest index reached before passing `last`.
      int const step = f->skip + 1;
      // Integer division counts the whole steps that fit. Example: first 10, last 3, skip 2 gives
      // step 3 and 7 / 3 = 2 steps, so the result is 10 - 6 = 4 (selected: 10, 7, 4).
      return f->first - (f->first - f->last) / step * step;
    }
    if (auto const* e = std::get_if<Explicit>(&m_value))
      return e->front();
    return -1;
  }

  bool Selection::contains(int index) const
  {
    if (index < 0)
      return false;
    if (auto const* f = std::get_if<FirstLastSkip>(&m_value))
    {
      if (index < std::min(f->first, f->last) || index > std::max(f->first, f->last))
        return false;
      // The grid is anchored at `first`, which may lie above `index`, hence the absolute value.
      // With 10, 3, 2: index 7 is 3 away and selected, index 3 is 7 away and not.
      return std::abs(index - f->first) % (f->skip + 1) == 0;
    }
    if (auto const* e = std::get_if<Explicit>(&m_value))
      return std::binary_search(e->begin(), e->end(), index);
    return false;
  }

  bool Selection::isSelected(int index, NonePolicy policy) const
  {
    if (index < 0)
      return false;
    if (!isEmpty())
      return contains(index);
    switch (policy)
    {
    case EmptyIfNone:
      return false;
    case FocusIfNone:
      return index == m_focus;
    case AllIfNone:
      return true;
    }
    return false;
  }

  std::vector<int> Selection::selectedIndices(int count, NonePolicy policy) const
  {
    std::vector<int> result;
    if (isEmpty())
    {
      // A focus at or beyond `count` gives an empty result, not a clamped index.
      if (policy == FocusIfNone && m_focus >= 0 && m_focus < count)
        result.push_back(m_focus);
      else if (policy == AllIfNone)
        for (int i = 0; i < count; ++i)
          result.push_back(i);
      return result;
    }
    for (int i : allSelected())
      if (i < count)
        result.push_back(i);
    return result;
  }

  std::vector<int> Selection::allSelected() const
  {
    std::vector<int> result;
    if (auto const* f = std::get_if<FirstLastSkip>(&m_value))
    {
      // Starting at the lowest index yields ascending order for downward walks as well: 4, 7, 10
      // for first 10, last 3, skip 2.
      for (int i = firstSelected(); i <= std::max(f->first, f->last); i += f->skip + 1)
        result.push_back(i);
    }
    else if (auto const* e = std::get_if<Explicit>(&m_value))
      result = *e;
    return result;
  }

  void Selection::setFocus(int index)
  {
    if (index < 0)
    {
      Log::write(Log::Warning, "Selection", "Cannot focus the negative index {}", index);
      return;
    }
    m_focus = index;
  }

  bool Selection::operator==(Selection const& other) const
  {
    // Comparing the expanded lists makes first 0, last 2, skip 0 equal to the explicit indices {0,
    // 1, 2}.
    return m_focus == other.m_focus && allSelected() == other.allSelected();
  }
} // namespace Tarvonix
