// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/NotCopyable.h"
#include "TarvonixCore/Signal.h"

#include <Eigen/Core>

#include <initializer_list>
#include <vector>

namespace Tarvonix
{
  class Data;
  class DataList;

  /// Keeps the relative poses of a group of data objects: while the link exists, a matrix set on one member is
  /// applied to the others, other_new = other_old · changed_old⁻¹ · changed_new. Every change carries its
  /// identity (Data::PoseChange) along, and no data is moved twice for one change: there is no recursion, and
  /// links may be chained, repeated or overlap in cycles.
  ///
  /// Members should outlive the link or be removed from it first. A member destroyed while linked is noticed
  /// (its signal cuts the connection) and skipped from then on, but it is not reported.
  class TARVONIX_LIB_EXPORT LinkPose : public SignalReceiver, private Utils::NotCopyable
  {
  public:
    explicit LinkPose(std::vector<Data*> const& members);
    explicit LinkPose(DataList const& members);
    LinkPose(std::initializer_list<Data*> members);
    ~LinkPose() override;

    /// Adds a member (null and members already present are ignored).
    void add(Data* member);
    /// Removes a member; false when it is not one.
    bool remove(Data const* member);
    /// Stops the link: no pose is passed on any more and the link has no members.
    void unlink();

    bool contains(Data const* member) const;
    /// The live members in the order they were added.
    std::vector<Data*> members() const;

  private:
    struct Member
    {
      Data* data;
      SignalConnection connection; // disconnected once the member is destroyed
    };

    void onMatrixChanged(Data const* changed, Eigen::Matrix4d const& oldMatrix);

    std::vector<Member> m_members;
    bool m_propagating = false;
  };
} // namespace Tarvonix
