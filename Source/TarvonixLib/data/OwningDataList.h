// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataList.h"

#include <memory>
#include <vector>

namespace Tarvonix
{
  class Data;
  class SharedImageSet;

  /// A list that owns its data objects, as algorithms hand over their output. Move-only.
  class TARVONIX_LIB_EXPORT OwningDataList
  {
  public:
    OwningDataList();
    OwningDataList(OwningDataList&&) noexcept;
    OwningDataList& operator=(OwningDataList&&) noexcept;
    OwningDataList(OwningDataList const&) = delete;
    OwningDataList& operator=(OwningDataList const&) = delete;
    ~OwningDataList();

    /// Appends an item; null is ignored.
    void add(std::unique_ptr<Data> item);
    int size() const { return static_cast<int>(m_items.size()); }
    bool empty() const { return m_items.empty(); }
    void clear();
    /// Item i, null for an index out of range.
    Data* getItem(int i) const;

    /// The items, still owned by this list.
    DataList dataListView() const;

    /// Takes the first image set that `DataList::getImages(kind, modality)` finds out of the list; null when
    /// there is none.
    std::unique_ptr<SharedImageSet> extractFirstImage(int kind = 0, int modality = 0);
    /// Takes every image set that `DataList::getImages(kind, modality)` finds, in list order.
    std::vector<std::unique_ptr<SharedImageSet>> extractAllImages(int kind = 0, int modality = 0);
    /// Takes item i out of the list; null for an index out of range.
    std::unique_ptr<Data> extractItem(int i);

  private:
    std::unique_ptr<SharedImageSet> extract(SharedImageSet const* set);

    std::vector<std::unique_ptr<Data>> m_items;
  };
} // namespace Tarvonix
