// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/LinkPose.h"

#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/data/DataList.h"

#include <Eigen/Dense>

#include <algorithm>

namespace Tarvonix
{
  // Moves a group of data objects together by listening to each member's matrix signal. add
  // connects a member, and a matrix set on one then runs onMatrixChanged, which computes the
  // relative motion and applies it to the others. A member counts only while its connection lasts,
  // so a destroyed one drops out of contains and members, and its entry is erased at the next
  // change.
  LinkPose::LinkPose(std::vector<Data*> const& members)
  {
    for (Data* member : members)
      add(member);
  }

  LinkPose::LinkPose(DataList const& members)
    : LinkPose(members.getAll())
  {
  }

  LinkPose::LinkPose(std::initializer_list<Data*> members)
    : LinkPose(std::vector<Data*>(members))
  {
  }

  LinkPose::~LinkPose()
  {
    unlink();
  }

  void LinkPose::add(Data* member)
  {
    if (!member || contains(member))
      return;
    SignalConnection connection = member->signalMatrixChanged.connect(
        this, [this](Data const* changed, Eigen::Matrix4d const& old) { onMatrixChanged(changed, old); });
    m_members.push_back({member, std::move(connection)});
  }

  bool LinkPose::remove(Data const* member)
  {
    auto const it =
        std::find_if(m_members.begin(), m_members.end(), [member](Member const& m) { return m.data == member; });
    if (it == m_members.end())
      return false;
    it->connection.disconnect();
    m_members.erase(it);
    return true;
  }

  void LinkPose::unlink()
  {
    for (Member& member : m_members)
      member.connection.disconnect();
    m_members.clear();
  }

  bool LinkPose::contains(Data const* member) const
  {
    return std::any_of(m_members.begin(), m_members.end(),
                       [member](Member const& m) { return m.data == member && m.connection.isConnected(); });
  }

  std::vector<Data*> LinkPose::members() const
  {
    std::vector<Data*> result;
    for (Member const& m : m_members)
      if (m.connection.isConnected())
        result.push_back(m.data);
    return result;
  }

  void LinkPose::onMatrixChanged(Data const* changed, Eigen::Matrix4d const& oldMatrix)
  {
    // Moving the other members raises their signals too; these nested calls must not start a
    // second round.
    if (m_propagating)
      return;
    // A destroyed member's signal has cut its connection; forget it before touching anyone.
    std::erase_if(m_members, [](Member const& m) { return !m.connection.isConnected(); });

    Data::PoseChange const change = changed->lastPoseChange();
    // The old matrix must be invertible. For pure translations, a move from x = 2 to x = 5 gives a
    // delta of 3, taking a member at 10 to 13.
    Eigen::Matrix4d const delta = oldMatrix.inverse() * changed->matrix();
    // Clearing the flag in a destructor also covers an exception from a slot; otherwise the link
    // would ignore later changes.
    struct Propagating
    {
      bool& flag;
      explicit Propagating(bool& f)
        : flag(f)
      {
        flag = true;
      }
      ~Propagating() { flag = false; }
    } const guard(m_propagating);
    // Copy: a slot reached through setMatrix may add or remove members.
    std::vector<Member> const members = m_members;
    // Members that already carry this change, for instance through another link, are skipped,
    // which ends cycles between links.
    for (Member const& member : members)
      if (member.data != changed && member.connection.isConnected() && member.data->lastPoseChange() != change)
        member.data->setMatrixForChange(member.data->matrix() * delta, change);
  }
} // namespace Tarvonix
