// SPDX-License-Identifier: Apache-2.0
#include "App/run/GeometryInput.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/io/GeometryFiles.h"

#include "TarvonixCore/String.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>

namespace Tarvonix::App
{
  // Wraps one loaded mesh or point cloud and reports how it differs from a snapshot of itself.
  // `remember` stores a `State` built by `current`, and the three comparison methods build a fresh
  // one and hold it against the stored one. Until `remember` is called the snapshot is an identity
  // pose without points or faces. The concrete type is found by `dynamic_cast` on each call.
  GeometryInput::GeometryInput(std::unique_ptr<Data> data, std::filesystem::path path)
    : m_data(std::move(data))
    , m_path(std::move(path))
  {
  }

  // Defined here, where `Data` is a complete type: the header only forward-declares it, and
  // `unique_ptr` needs the full type to delete it.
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
    // Ordinary `==` makes a NaN differ from itself, so an untouched input holding one would count
    // as changed.
    template <typename Values>
    bool sameOrBothNaN(Values const& a, Values const& b)
    {
      return ((a.array() == b.array()) || (a.array().isNaN() && b.array().isNaN())).all();
    }
  } // namespace

  bool GeometryInput::State::operator==(State const& other) const
  {
    // The comparison is exact, without tolerance. The four-iterator `std::equal` also returns
    // false for different lengths instead of reading past the shorter list.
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
    // With the remembered pose copied in, only points and faces can still differ.
    shape.matrix = m_remembered.matrix;
    return !(shape == m_remembered);
  }

  bool GeometryInput::pointsMovedRigidlySinceRemembered() const
  {
    State const now = current();
    // Points are paired by index, so the counts must match, and the fit and the maxima below need
    // at least one column.
    if (now.faces != m_remembered.faces || now.points.size() != m_remembered.points.size() || now.points.empty())
      return false;
    auto const n = static_cast<Eigen::Index>(now.points.size());
    Eigen::Matrix3Xd before(3, n);
    Eigen::Matrix3Xd after(3, n);
    for (Eigen::Index i = 0; i < n; ++i)
    {
      before.col(i) = m_remembered.points[static_cast<std::size_t>(i)];
      after.col(i) = now.points[static_cast<std::size_t>(i)];
    }
    if (!before.allFinite() || !after.allFinite())
      return false;
    // Least-squares rotation and translation without scaling; a scaled or mirrored shape therefore
    // leaves a residual.
    Eigen::Matrix4d const fit = Eigen::umeyama(before, after, false);
    double const extent = (before.colwise() - before.rowwise().mean()).cwiseAbs().maxCoeff();
    double const residual = ((fit.topLeftCorner<3, 3>() * before).colwise() + fit.topRightCorner<3, 1>() - after)
                                .colwise()
                                .norm()
                                .maxCoeff();
    // An extent of 200 allows 2e-4 and one of 0.5 allows 1e-6, since the extent counts as at least
    // 1.
    return residual <= 1e-6 * std::max(extent, 1.0);
  }

  std::string GeometryInput::outputFileNameOf(std::filesystem::path const& path)
  {
    if (GeometryFiles::isWritable(path))
      return path.filename().string();
    // Only the last extension is replaced: "a.b.ext" becomes "a.b.ply".
    return path.stem().string() + ".ply";
  }
} // namespace Tarvonix::App
