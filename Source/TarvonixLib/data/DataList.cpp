// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/DataList.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <algorithm>

namespace Tarvonix
{
  // Keeps non-owning pointers to data objects in the order given and picks items out by dynamic
  // type. Both constructors go through add, so null never gets in, while duplicates are kept.
  // Image queries run from getImage through getImages to imagesOfKind, which does the filtering.
  DataList::DataList(std::initializer_list<Data*> items)
  {
    for (Data* item : items)
      add(item);
  }

  DataList::DataList(std::vector<Data*> items)
  {
    for (Data* item : items)
      add(item);
  }

  void DataList::add(Data* item)
  {
    if (item)
      m_items.push_back(item);
  }

  Data* DataList::getItem(int i) const
  {
    if (i < 0 || i >= size())
      return nullptr;
    return m_items[static_cast<std::size_t>(i)];
  }

  bool DataList::contains(Data const* item) const
  {
    return std::find(m_items.begin(), m_items.end(), item) != m_items.end();
  }

  std::vector<SharedImageSet*> DataList::imagesOfKind(int kind, int modality) const
  {
    std::vector<SharedImageSet*> result;
    // Modality 0 switches the test off, so it also returns sets that have a modality; sets with
    // NoModality can't be asked for alone.
    for (Data* item : m_items)
      if (auto* set = dynamic_cast<SharedImageSet*>(item))
        if ((kind == Data::AnyKind || set->kind() == kind) && (modality == 0 || set->modality() == modality))
          result.push_back(set);
    return result;
  }

  std::vector<SharedImageSet*> DataList::getImages(int kind, int modality) const
  {
    std::vector<SharedImageSet*> result = imagesOfKind(kind, modality);
    // Relies on the enum placing each 2-D kind one below its 3-D kind: 4 becomes 3, and 2 becomes
    // 1. The modality still applies, and a single match of the 3-D kind prevents the fallback.
    if (result.empty() && (kind == Data::Image3D || kind == Data::ImageSet3D))
      result = imagesOfKind(kind - 1, modality);
    return result;
  }

  SharedImageSet* DataList::getImage(int kind, int modality) const
  {
    std::vector<SharedImageSet*> const images = getImages(kind, modality);
    return images.empty() ? nullptr : images.front();
  }

  std::vector<Mesh*> DataList::getMeshes() const
  {
    std::vector<Mesh*> result;
    for (Data* item : m_items)
      if (auto* mesh = dynamic_cast<Mesh*>(item))
        result.push_back(mesh);
    return result;
  }

  std::vector<PointCloud*> DataList::getPointClouds() const
  {
    std::vector<PointCloud*> result;
    for (Data* item : m_items)
      if (auto* cloud = dynamic_cast<PointCloud*>(item))
        result.push_back(cloud);
    return result;
  }

  SharedImageSet* DataList::singleImageSet() const
  {
    // All items count here, not just image sets: one image set beside a mesh gives null.
    if (m_items.size() != 1)
      return nullptr;
    auto* set = dynamic_cast<SharedImageSet*>(m_items.front());
    return set && !set->empty() ? set : nullptr;
  }
} // namespace Tarvonix
