// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace Tarvonix
{
  class Data;
  class Mesh;
  class PointCloud;
  class SharedImageSet;

  /// A list of data objects that someone else owns, as algorithms are handed their input.
  class TARVONIX_LIB_EXPORT DataList
  {
  public:
    DataList() = default;
    DataList(std::initializer_list<Data*> items);
    explicit DataList(std::vector<Data*> items);

    /// Appends an item; null is ignored.
    void add(Data* item);
    void clear() { m_items.clear(); }
    int size() const { return static_cast<int>(m_items.size()); }
    bool empty() const { return m_items.empty(); }
    Data* operator[](int i) const { return m_items[static_cast<std::size_t>(i)]; }
    /// Item i, null for an index out of range.
    Data* getItem(int i) const;
    std::vector<Data*> const& getAll() const { return m_items; }
    bool contains(Data const* item) const;

    /// The image sets of a kind (Data::Kind; 0 any) and a modality (Data::Modality; 0 any), in list order.
    /// A query for a 3-D kind falls back to the corresponding 2-D kind when the list holds no set of the first
    /// kind and the modality: kind 2 then gives the sets of kind 1, kind 4 those of kind 3.
    std::vector<SharedImageSet*> getImages(int kind = 0, int modality = 0) const;
    /// The first of `getImages(kind, modality)`, or null.
    SharedImageSet* getImage(int kind = 0, int modality = 0) const;
    /// The list's only item when it is a non-empty image set, else null.
    SharedImageSet* singleImageSet() const;
    std::vector<Mesh*> getMeshes() const;
    /// The same as getMeshes: meshes are surfaces.
    std::vector<Mesh*> getSurfaces() const { return getMeshes(); }
    std::vector<PointCloud*> getPointClouds() const;

    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

  private:
    std::vector<SharedImageSet*> imagesOfKind(int kind, int modality) const;

    std::vector<Data*> m_items;
  };
} // namespace Tarvonix
