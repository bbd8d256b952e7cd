// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/DataModel.h"

#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/TransformationStashDataComponent.h"

#include <algorithm>

namespace Tarvonix
{
  // Owns the data items and the pose links between them, and announces arrivals and departures by
  // signals. Items leave through remove, which the destructor uses too, so listeners hear of each
  // one while it still exists. Links with fewer than two members are dissolved whenever poses are
  // unlinked.
  DataModel::DataModel(QObject* parent)
    : QObject(parent)
  {
    // Lets Qt carry the pointer type in queued signal arguments.
    qRegisterMetaType<Data*>();
  }

  DataModel::~DataModel()
  {
    // Links first: they listen to the data.
    m_poseLinks.clear();
    while (!m_data.empty())
      remove(m_data.back().get());
  }

  Data* DataModel::add(std::unique_ptr<Data> data, std::string const& name, int /*group*/)
  {
    if (!data)
      return nullptr;
    if (!name.empty())
      data->setName(name);
    // Image sets shown here keep a history of the poses that step-wise tools give them.
    if (dynamic_cast<SharedImageSet*>(data.get()) && !data->components().get<TransformationStashDataComponent>())
      data->components().add(std::make_unique<TransformationStashDataComponent>(data->matrix()));
    Data* added = data.get();
    m_data.push_back(std::move(data));
    // Emitted after the item is stored, so receivers already find it in the model.
    emit dataAdded(added);
    return added;
  }

  DataList DataModel::add(OwningDataList data, std::string const& name, int group)
  {
    DataList added;
    // A non-empty name is given to each item, so they all end up with the same one.
    while (!data.empty())
      added.add(add(data.extractItem(0), name, group));
    return added;
  }

  bool DataModel::remove(Data const* data)
  {
    auto const it = std::find_if(m_data.begin(), m_data.end(), [data](auto const& d) { return d.get() == data; });
    if (it == m_data.end())
      return false;
    Data* item = it->get();
    // Both signals go out while the item is alive and still listed, so receivers can read it and
    // drop their pointers.
    emit dataAboutToBeRemoved(item);
    emit dataDeleting(item);
    unlinkPoses(DataList{item}, {});
    // Ownership moves to a local, so the item is destroyed only on return, when the list no longer
    // holds it.
    std::unique_ptr<Data> owned = std::move(*it);
    // The emptied slot is found by its null pointer; add refuses null items, so no other slot
    // matches.
    m_data.erase(std::find(m_data.begin(), m_data.end(), nullptr));
    return true;
  }

  DataList DataModel::getAll() const
  {
    DataList all;
    for (auto const& d : m_data)
      all.add(d.get());
    return all;
  }

  bool DataModel::contains(Data const* data) const
  {
    return std::any_of(m_data.begin(), m_data.end(), [data](auto const& d) { return d.get() == data; });
  }

  std::vector<LinkPose*> DataModel::poseLinks() const
  {
    std::vector<LinkPose*> links;
    for (auto const& link : m_poseLinks)
      links.push_back(link.get());
    return links;
  }

  void DataModel::linkPoses(DataList const& items)
  {
    if (items.size() < 2)
      return;
    // The first link that holds one of the items takes them all. With link {A, B}, linking B and C
    // gives {A, B, C} instead of a second link.
    for (auto const& link : m_poseLinks)
      if (std::any_of(items.begin(), items.end(), [&](Data* d) { return link->contains(d); }))
      {
        for (Data* d : items)
          link->add(d);
        return;
      }
    m_poseLinks.push_back(std::make_unique<LinkPose>(items));
  }

  void DataModel::unlinkPoses(DataList const& items, std::function<bool(LinkPose const&)> const& predicate)
  {
    for (auto const& link : m_poseLinks)
    {
      // An empty predicate selects each link, which remove relies on.
      if (predicate && !predicate(*link))
        continue;
      for (Data* d : items)
        link->remove(d);
    }
    // Done after the loop, since erasing inside it would invalidate the iteration. Taking A out of
    // {A, B, C} keeps the link; taking it out of {A, B} dissolves it.
    std::erase_if(m_poseLinks, [](auto const& link) { return link->members().size() < 2; });
  }

  bool DataModel::hasPoseLink(DataList const& items) const
  {
    // The items must share one link; being spread over two does not count. An empty list gives
    // true as soon as a link exists.
    return std::any_of(m_poseLinks.begin(), m_poseLinks.end(),
                       [&](auto const& link)
                       { return std::all_of(items.begin(), items.end(), [&](Data* d) { return link->contains(d); }); });
  }
} // namespace Tarvonix
