// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixLib/data/SharedImageSet.h"

#include <algorithm>

namespace Tarvonix
{
  // Holds data objects in insertion order and hands them out again one by one, transferring
  // ownership to the caller. Image searches run on a non-owning DataList view, and the pointers
  // found there are then looked up in the owning vector by address, so a view must not outlive the
  // items it shows.
  OwningDataList::OwningDataList() = default;
  OwningDataList::OwningDataList(OwningDataList&&) noexcept = default;
  OwningDataList& OwningDataList::operator=(OwningDataList&&) noexcept = default;
  OwningDataList::~OwningDataList() = default;

  void OwningDataList::add(std::unique_ptr<Data> item)
  {
    if (item)
      m_items.push_back(std::move(item));
  }

  void OwningDataList::clear()
  {
    m_items.clear();
  }

  Data* OwningDataList::getItem(int i) const
  {
    if (i < 0 || i >= size())
      return nullptr;
    return m_items[static_cast<std::size_t>(i)].get();
  }

  DataList OwningDataList::dataListView() const
  {
    DataList view;
    for (auto const& item : m_items)
      view.add(item.get());
    return view;
  }

  std::unique_ptr<SharedImageSet> OwningDataList::extract(SharedImageSet const* set)
  {
    auto const it = std::find_if(m_items.begin(), m_items.end(), [set](auto const& item) { return item.get() == set; });
    if (it == m_items.end())
      return nullptr;
    // The cast holds because the item has the address of the given set. Releasing before the erase
    // leaves an empty slot, so erasing destroys nothing.
    auto* released = static_cast<SharedImageSet*>(it->release());
    m_items.erase(it);
    return std::unique_ptr<SharedImageSet>(released);
  }

  std::unique_ptr<SharedImageSet> OwningDataList::extractFirstImage(int kind, int modality)
  {
    SharedImageSet* first = dataListView().getImage(kind, modality);
    return first ? extract(first) : nullptr;
  }

  std::vector<std::unique_ptr<SharedImageSet>> OwningDataList::extractAllImages(int kind, int modality)
  {
    std::vector<std::unique_ptr<SharedImageSet>> result;
    // Extraction moves ownership without destroying the set, so pointers still to be visited stay
    // valid.
    for (SharedImageSet* set : dataListView().getImages(kind, modality))
      result.push_back(extract(set));
    return result;
  }

  std::unique_ptr<Data> OwningDataList::extractItem(int i)
  {
    if (i < 0 || i >= size())
      return nullptr;
    // The item is moved out first, since erasing the slot would otherwise delete it.
    std::unique_ptr<Data> item = std::move(m_items[static_cast<std::size_t>(i)]);
    m_items.erase(m_items.begin() + i);
    return item;
  }
} // namespace Tarvonix
