// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Properties.h"
#include "TarvonixLib/data/Selection.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace Tarvonix
{
  class DataComponentList;
  class Deformation;
  class SharedImageSet;
} // namespace Tarvonix

namespace Tarvonix::App
{
  /// What an algorithm may change on an input set: per frame the pose, which deformation is attached and how often
  /// that deformation announced a change (`Deformation::changeCount`); for the set its selection, its properties
  /// and its components and those of its frames. Two snapshots of one set differ when the set was moved, got another
  /// deformation or had its deformation changed in place, or had its selection, properties or components changed; a
  /// change that writes the same values again counts for deformations, since the deformation announces it all the
  /// same.
  ///
  /// Components are compared by what a data file keeps of them (their description) when they describe themselves,
  /// otherwise by identity (type and address). Addresses identify deformations and components only while they live;
  /// the command keeps its inputs, and with them their deformations, from the first snapshot to the last.
  class InputSnapshot
  {
  public:
    /// The state of `set` now.
    static InputSnapshot of(SharedImageSet const& set);

    bool operator==(InputSnapshot const&) const = default;

  private:
    struct Frame
    {
      Eigen::Matrix4d matrix;
      Deformation const* deformation = nullptr;
      std::uint64_t deformationChanges = 0;
      std::vector<std::string> components;

      bool operator==(Frame const&) const = default;
    };

    /// One text per component: its description, or its type and address.
    static std::vector<std::string> componentTexts(DataComponentList const& components);

    std::vector<Frame> m_frames;
    Selection m_selection;
    Properties m_properties;
    std::vector<std::string> m_components;
  };
} // namespace Tarvonix::App
