// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

// Complete types for the signal arguments; moc itself need not (and cannot) parse them.
#ifndef Q_MOC_RUN
#include "TarvonixLib/data/Data.h"
#endif

#include "TarvonixLib/data/DataList.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Tarvonix
{
  class Data;
  class LinkPose;
  class OwningDataList;

  /// The data the main window shows: it owns its data objects and the pose links between data.
  class TARVONIX_LIB_EXPORT DataModel : public QObject
  {
    Q_OBJECT

  public:
    explicit DataModel(QObject* parent = nullptr);
    ~DataModel() override;

    /// Takes the data over; a non-empty name renames it. An image set without a transformation stash gets one
    /// that starts from its current pose. `group` is reserved for grouping (-1: none). Returns the
    /// data, null for null.
    Data* add(std::unique_ptr<Data> data, std::string const& name = {}, int group = -1);
    /// Takes every item of the list over.
    DataList add(OwningDataList data, std::string const& name = {}, int group = -1);
    /// Deletes an owned data object (after `dataAboutToBeRemoved` and `dataDeleting`); false when not owned here.
    bool remove(Data const* data);
    /// The owned data in the order it was added.
    DataList getAll() const;
    bool contains(Data const* data) const;

    /// Links the poses of the items: extends a link holding one of them, else creates a link. `L` is the link
    /// kind; pose links (`LinkPose`) are the only kind.
    template <class L>
    void linkData(DataList const& items);
    /// Removes the items from every link of kind L that holds one of them and that the predicate accepts (an
    /// empty predicate accepts every link); a link left with fewer than two members is dropped.
    template <class L>
    void unlinkData(DataList const& items, std::function<bool(L const&)> const& predicate = {});
    /// Whether a link of kind L holds every item of the list.
    template <class L>
    bool hasLink(DataList const& items) const;
    /// The pose links in the order they were made.
    std::vector<LinkPose*> poseLinks() const;

  signals:
    void dataAdded(Tarvonix::Data* data);
    /// Before `dataDeleting`, as item views hear of a removal.
    void dataAboutToBeRemoved(Tarvonix::Data* data);
    /// The data is about to be deleted; it is still valid during the signal.
    void dataDeleting(Tarvonix::Data* data);

  private:
    void linkPoses(DataList const& items);
    void unlinkPoses(DataList const& items, std::function<bool(LinkPose const&)> const& predicate);
    bool hasPoseLink(DataList const& items) const;

    std::vector<std::unique_ptr<LinkPose>> m_poseLinks; // before the data: links disconnect from living data
    std::vector<std::unique_ptr<Data>> m_data;
  };

  template <class L>
  void DataModel::linkData(DataList const& items)
  {
    static_assert(std::is_same_v<L, LinkPose>, "pose links are the only link kind");
    linkPoses(items);
  }

  template <class L>
  void DataModel::unlinkData(DataList const& items, std::function<bool(L const&)> const& predicate)
  {
    static_assert(std::is_same_v<L, LinkPose>, "pose links are the only link kind");
    unlinkPoses(items, predicate);
  }

  template <class L>
  bool DataModel::hasLink(DataList const& items) const
  {
    static_assert(std::is_same_v<L, LinkPose>, "pose links are the only link kind");
    return hasPoseLink(items);
  }
} // namespace Tarvonix

Q_DECLARE_METATYPE(Tarvonix::Data*)
