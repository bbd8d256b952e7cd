// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Tarvonix
{
  class Deformation;
  class SharedImageSet;
} // namespace Tarvonix

namespace Tarvonix::App
{
  /// What an algorithm may change on an input set, frame by frame: the pose, which deformation is attached and how
  /// often that deformation announced a change (`Deformation::changeCount`). Two snapshots of one set differ when
  /// the set was moved, got another deformation or had its deformation changed in place; a change that writes the
  /// same values again counts too, since the deformation announces it all the same.
  ///
  /// The address identifies a deformation only while it lives; the command keeps its inputs, and with them their
  /// deformations, from the first snapshot to the last.
  class InputSnapshot
  {
  public:
    /// The state of every frame of `set` now.
    static InputSnapshot of(SharedImageSet const& set);

    bool operator==(InputSnapshot const&) const = default;

  private:
    struct Frame
    {
      Eigen::Matrix4d matrix;
      Deformation const* deformation = nullptr;
      std::uint64_t deformationChanges = 0;

      bool operator==(Frame const&) const = default;
    };

    std::vector<Frame> m_frames;
  };
} // namespace Tarvonix::App
