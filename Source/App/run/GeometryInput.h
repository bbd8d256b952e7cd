// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class Data;
}

namespace Tarvonix::App
{
  /// A mesh or point cloud read from a command-line input, with what it held when the run started, so that only
  /// the ones the algorithm changed are written back.
  class GeometryInput
  {
  public:
    GeometryInput(std::unique_ptr<Data> data, std::filesystem::path path);
    ~GeometryInput();
    GeometryInput(GeometryInput&&) noexcept;
    GeometryInput& operator=(GeometryInput&&) noexcept;

    Data& data() const { return *m_data; }
    std::filesystem::path const& path() const { return m_path; }
    /// "a mesh of 1200 vertices" or "a point cloud of 300 points".
    std::string description() const;
    /// The number of vertices or points; an input without any is of no use to any algorithm.
    std::size_t pointCount() const;

    /// Takes the state to compare with later: pose, points and faces.
    void remember();
    bool changedSinceRemembered() const;
    /// Whether its points or faces changed (not only its pose): a deformation of the geometry itself.
    bool shapeChangedSinceRemembered() const;
    /// Whether the points moved since remembered all moved by one rigid motion (to within 1e-6 of the points'
    /// extent), the faces unchanged: a pose put into the points rather than a deformation.
    bool pointsMovedRigidlySinceRemembered() const;
    /// The name to write it under: its own file name, or the stem with ".ply" for a format that cannot be written.
    std::string outputFileName() const { return outputFileNameOf(m_path); }
    /// The name that an input read from `path` is written under.
    static std::string outputFileNameOf(std::filesystem::path const& path);

  private:
    struct State
    {
      Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
      std::vector<Eigen::Vector3d> points;
      std::vector<Eigen::Vector3i> faces;
      /// Equal values, a NaN equal to a NaN: an input that holds one is not changed by holding it still.
      bool operator==(State const& other) const;
    };
    State current() const;

    std::unique_ptr<Data> m_data;
    std::filesystem::path m_path;
    State m_remembered;
  };
} // namespace Tarvonix::App
