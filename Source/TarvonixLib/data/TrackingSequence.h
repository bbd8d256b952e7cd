// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Dense>

#include <string>
#include <vector>

namespace Tarvonix
{
  /// A named series of poses, one world-to-image matrix per frame of the tracked sequence it belongs to: what a
  /// tracking device recorded, or what an algorithm estimated frame by frame.
  class TARVONIX_LIB_EXPORT TrackingSequence
  {
  public:
    explicit TrackingSequence(std::string name = {});

    std::string const& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }

    /// Appends the pose of the next frame.
    void add(Eigen::Matrix4d const& matrix);
    int size() const { return static_cast<int>(m_matrices.size()); }
    /// The pose of frame i; the identity for an index out of range.
    Eigen::Matrix4d matrix(int i) const;

  private:
    std::string m_name;
    std::vector<Eigen::Matrix4d> m_matrices;
  };
} // namespace Tarvonix
