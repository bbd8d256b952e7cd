// SPDX-License-Identifier: Apache-2.0
#include "App/run/GeometryInput.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/io/GeometryFiles.h"

#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>

namespace Tarvonix::App
{
  GeometryInput::GeometryInput(std::unique_ptr<Data> data, std::filesystem::path path)
    : m_data(std::move(data))
    , m_path(std::move(path))
  {
  }

  GeometryInput::~GeometryInput() = default;
  GeometryInput::GeometryInput(GeometryInput&&) noexcept = default;
  GeometryInput& GeometryInput::operator=(GeometryInput&&) noexcept = default;

  std::string GeometryInput::description() const
  {
    if (auto const* mesh = dynamic_cast<Mesh const*>(m_data.get()))
      return fmt::format("a mesh of {} vertices", mesh->numberOfVertices());
    if (auto const* cloud = dynamic_cast<PointCloud const*>(m_data.get()))
      return "a point cloud of " + String::counted(static_cast<std::size_t>(cloud->size()), "point");
    return "geometry";
  }

  std::size_t GeometryInput::pointCount() const
  {
    if (auto const* mesh = dynamic_cast<Mesh const*>(m_data.get()))
      return static_cast<std::size_t>(mesh->numberOfVertices());
    if (auto const* cloud = dynamic_cast<PointCloud const*>(m_data.get()))
      return static_cast<std::size_t>(cloud->size());
    return 0;
  }

  namespace
  {
    template <typename Values>
    bool sameOrBothNaN(Values const& a, Values const& b)
    {
      return ((a.array() == b.array()) || (a.array().isNaN() && b.array().isNaN())).all();
    }
  } // namespace

  bool GeometryInput::State::operator==(State const& other) const
  {
    return sameOrBothNaN(matrix, other.matrix) && faces == other.faces &&
           std::equal(points.begin(), points.end(), other.points.begin(), other.points.end(),
                      [](Eigen::Vector3d const& a, Eigen::Vector3d const& b) { return sameOrBothNaN(a, b); });
  }

  GeometryInput::State GeometryInput::current() const
  {
    State state;
    state.matrix = m_data->matrix();
    if (auto const* mesh = dynamic_cast<Mesh const*>(m_data.get()))
    {
      state.points = mesh->vertices();
      state.faces = mesh->faces();
    }
    else if (auto const* cloud = dynamic_cast<PointCloud const*>(m_data.get()))
      state.points = cloud->points();
    return state;
  }

  void GeometryInput::remember()
  {
    m_remembered = current();
  }

  bool GeometryInput::changedSinceRemembered() const
  {
    return !(current() == m_remembered);
  }

  bool GeometryInput::shapeChangedSinceRemembered() const
  {
    State shape = current();
    shape.matrix = m_remembered.matrix;
    return !(shape == m_remembered);
  }

  std::string GeometryInput::outputFileNameOf(std::filesystem::path const& path)
  {
    if (GeometryFiles::isWritable(path))
      return path.filename().string();
    return path.stem().string() + ".ply";
  }
} // namespace Tarvonix::App
