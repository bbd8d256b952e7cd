// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/deformations/FreeFormDeformation.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixGL/Program.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace Tarvonix
{
  namespace
  {
    // Bends space with a grid of control points whose displacements are blended by cubic
    // B-splines. A region box, taken from an image or from properties, and a number of cells per
    // axis determine the grid; laying it sets the grid's size, its matrices and the displacement
    // list. The same blending exists twice, on the host for single points and as shader text for
    // rendering, and both must stay in step. Changes to the grid or its displacements mark the
    // control texture as stale, and it is uploaded only when the shader arguments are set.
    constexpr std::string_view g_freeFormCategory = "FreeFormDeformation";

    // Shader counterpart of displacementAtGrid; the prefix placeholder keeps the names of several
    // deformations apart. The layers of the grid are stacked along the height of a 2D texture,
    // hence the row p.y + GridSize.y * p.z. Control points outside the grid count as zero, and a
    // grid size of zero switches the deformation off. A z size of 1 means a planar grid, since
    // other grids have at least four layers.
    constexpr std::string_view g_text = R"(uniform sampler2D ${prefix}Control;
uniform mat4 ${prefix}WorldToGrid;
uniform ivec3 ${prefix}GridSize;
vec4 ${prefix}BSpline(float t)
{
  float s = 1.0 - t;
  float t2 = t * t;
  float t3 = t2 * t;
  return vec4(s * s * s, 3.0 * t3 - 6.0 * t2 + 4.0, -3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0, t3) / 6.0;
}
vec3 ${prefix}ControlAt(ivec3 p)
{
  if (any(lessThan(p, ivec3(0))) || any(greaterThanEqual(p, ${prefix}GridSize)))
    return vec3(0.0);
  return texelFetch(${prefix}Control, ivec2(p.x, p.y + ${prefix}GridSize.y * p.z), 0).xyz;
}
vec3 ${prefix}Displacement(vec3 worldPos)
{
  if (any(lessThanEqual(${prefix}GridSize, ivec3(0))))
    return vec3(0.0);
  vec4 h = ${prefix}WorldToGrid * vec4(worldPos, 1.0);
  vec3 g = h.xyz / h.w;
  vec3 base = floor(g);
  vec3 t = g - base;
  ivec3 first = ivec3(base) - ivec3(1);
  vec4 wx = ${prefix}BSpline(t.x);
  vec4 wy = ${prefix}BSpline(t.y);
  vec4 wz = ${prefix}BSpline(t.z);
  int layers = 4;
  if (${prefix}GridSize.z == 1)
  {
    wz = vec4(1.0, 0.0, 0.0, 0.0);
    first.z = 0;
    layers = 1;
  }
  vec3 sum = vec3(0.0);
  for (int n = 0; n < layers; ++n)
    for (int m = 0; m < 4; ++m)
      for (int l = 0; l < 4; ++l)
        sum += (wx[l] * wy[m] * wz[n]) * ${prefix}ControlAt(first + ivec3(l, m, n));
  return sum;
}
)";

    /// The four cubic B-spline weights at t in [0, 1).
    Eigen::Vector4d bSpline(double t)
    {
      // The weights sum to 1. At t = 0 they are 1/6, 4/6, 1/6 and 0, so the fourth control point
      // has no influence at the start of a cell.
      double const s = 1.0 - t;
      double const t2 = t * t;
      double const t3 = t2 * t;
      return Eigen::Vector4d(s * s * s, 3.0 * t3 - 6.0 * t2 + 4.0, -3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0, t3) / 6.0;
    }

    // Divides by the fourth coordinate, as the shader does, so both agree for matrices that are
    // not affine too.
    Eigen::Vector3d transformPoint(Eigen::Matrix4d const& m, Eigen::Vector3d const& p)
    {
      Eigen::Vector4d const h = m * p.homogeneous();
      return h.head<3>() / h[3];
    }
  } // namespace

  FreeFormDeformation::FreeFormDeformation()
    : ParametricDeformation("FreeFormDeformation")
  {
  }

  FreeFormDeformation::FreeFormDeformation(SharedImage const& image)
    : FreeFormDeformation()
  {
    fitGridToContent(image);
  }

  // Lists each copied field by hand, so a new field must be added here or the copies made by
  // clone, setSubdivisions and configure lose it. The control texture is left out and not shared
  // between copies.
  FreeFormDeformation::FreeFormDeformation(FreeFormDeformation const& other)
    : ParametricDeformation(other)
    , m_subdivisions(other.m_subdivisions)
    , m_regionToWorld(other.m_regionToWorld)
    , m_regionExtent(other.m_regionExtent)
    , m_planar(other.m_planar)
    , m_hasGrid(other.m_hasGrid)
    , m_fittedTo(other.m_fittedTo)
    , m_gridSize(other.m_gridSize)
    , m_gridToWorld(other.m_gridToWorld)
    , m_worldToGrid(other.m_worldToGrid)
    , m_displacements(other.m_displacements)
  {
  }

  FreeFormDeformation::~FreeFormDeformation() = default;

  std::unique_ptr<Deformation> FreeFormDeformation::clone() const
  {
    return std::unique_ptr<Deformation>(new FreeFormDeformation(*this));
  }

  bool FreeFormDeformation::isIdentity() const
  {
    // The precision of 0.0 makes the test exact: a displacement of 1e-9 already counts. A
    // deformation without control points is the identity.
    for (Eigen::Vector3d const& d : m_displacements)
      if (!d.isZero(0.0))
        return false;
    return true;
  }

  void FreeFormDeformation::setIdentity()
  {
    for (Eigen::Vector3d& d : m_displacements)
      d.setZero();
    m_textureStale = true;
    // In this class, 1 is passed when only displacements changed and 0 when the grid itself was
    // laid anew.
    notifyChanged(1);
  }

  int FreeFormDeformation::numberOfControlPoints() const
  {
    return static_cast<int>(m_displacements.size());
  }

  int FreeFormDeformation::linearIndex(Eigen::Vector3i const& index) const
  {
    for (int a = 0; a < 3; ++a)
      if (index[a] < 0 || index[a] >= m_gridSize[a])
        return -1;
    // x runs fastest, then y, then z: in a grid of 8 × 8 × 8 the index (1, 2, 3) becomes 1 + 8 *
    // (2 + 8 * 3) = 209. The parameters, the control point list and the texture upload rely on
    // this order.
    return index.x() + m_gridSize.x() * (index.y() + m_gridSize.y() * index.z());
  }

  Eigen::Vector3d FreeFormDeformation::displacementAtGrid(Eigen::Vector3d const& g) const
  {
    if (m_displacements.empty())
      return Eigen::Vector3d::Zero();
    // Per axis the four weights, the first of the four control points they weigh and the part of them that lies
    // inside the grid: the points outside count as zero, so the sum runs over the inside part only. Registrations
    // call this once per voxel and evaluation, hence the sum row by row instead of 64 checked terms.
    struct Span
    {
      Eigen::Vector4d weights;
      int first = 0;
      int begin = 0;
      int end = 0;
    };
    std::array<Span, 3> span;
    for (int a = 0; a < 3; ++a)
    {
      double const base = std::floor(g[a]);
      Span& s = span[static_cast<std::size_t>(a)];
      s.weights = bSpline(g[a] - base);
      // The four points start one before the cell. With 8 points, g = 0.25 gives first = -1 and
      // the range 1 to 4, so points 0, 1 and 2 count; g = 6.5 gives first = 5 and the range 0 to
      // 3, so points 5, 6 and 7 count.
      s.first = static_cast<int>(base) - 1;
      s.begin = std::clamp(-s.first, 0, 4);
      s.end = std::clamp(m_gridSize[a] - s.first, 0, 4);
    }
    // The single layer gets the full weight whatever z is, so a planar grid displaces all layers
    // alike.
    if (m_planar)
      span[2] = Span{Eigen::Vector4d(1.0, 0.0, 0.0, 0.0), 0, 0, 1};

    Span const& sx = span[0];
    Span const& sy = span[1];
    Span const& sz = span[2];
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int n = sz.begin; n < sz.end; ++n)
      for (int m = sy.begin; m < sy.end; ++m)
      {
        // Index of the term l = 0, which may lie before the grid: with sx.first = -1 the first row
        // starts at -1. Adding l from sx.begin = 1 onwards brings it back into range, so the sum
        // must not start at 0.
        int const row = sx.first + m_gridSize.x() * (sy.first + m + m_gridSize.y() * (sz.first + n));
        Eigen::Vector3d rowSum = Eigen::Vector3d::Zero();
        for (int l = sx.begin; l < sx.end; ++l)
          rowSum += sx.weights[l] * m_displacements[static_cast<std::size_t>(row + l)];
        // The y and z weights are the same for the whole row, so they are applied once to its sum
        // instead of to each term.
        sum += (sy.weights[m] * sz.weights[n]) * rowSum;
      }
    return sum;
  }

  Eigen::Vector3d FreeFormDeformation::displacement(Eigen::Vector3d const& world) const
  {
    // Far outside the grid every weight meets a missing control point; the floor below must stay in int range.
    Eigen::Vector3d const g = transformPoint(m_worldToGrid, world);
    // NaN fails every comparison, so the limit alone would let it through to the conversion to
    // int.
    if (!g.allFinite() || (g.array().abs() > 1e9).any())
      return Eigen::Vector3d::Zero();
    return displacementAtGrid(g);
  }

  void FreeFormDeformation::setParameters(std::vector<double> const& parameters)
  {
    if (!checkParameterCount(parameters, g_freeFormCategory))
      return;
    // Three values in a row belong to one control point: point 2 reads entries 6, 7 and 8. The
    // loop does not check the length itself and depends on the count check above.
    for (std::size_t i = 0; i < m_displacements.size(); ++i)
      m_displacements[i] = Eigen::Vector3d(parameters[3 * i], parameters[3 * i + 1], parameters[3 * i + 2]);
    m_textureStale = true;
    notifyChanged(1);
  }

  void FreeFormDeformation::parameters(std::vector<double>& parameters) const
  {
    parameters.clear();
    parameters.reserve(m_displacements.size() * 3);
    for (Eigen::Vector3d const& d : m_displacements)
      parameters.insert(parameters.end(), {d.x(), d.y(), d.z()});
  }

  std::vector<Eigen::Vector3f> FreeFormDeformation::controlPoints() const
  {
    std::vector<Eigen::Vector3f> points;
    points.reserve(m_displacements.size());
    // x is the innermost loop, so entry i here belongs to entry i of displacements(). The points
    // are the undisplaced grid positions.
    for (int k = 0; k < m_gridSize.z(); ++k)
      for (int j = 0; j < m_gridSize.y(); ++j)
        for (int i = 0; i < m_gridSize.x(); ++i)
          points.push_back(transformPoint(m_gridToWorld, Eigen::Vector3d(i, j, k)).cast<float>());
    return points;
  }

  std::vector<Eigen::Vector3f> FreeFormDeformation::displacements() const
  {
    std::vector<Eigen::Vector3f> result;
    result.reserve(m_displacements.size());
    for (Eigen::Vector3d const& d : m_displacements)
      result.push_back(d.cast<float>());
    return result;
  }

  void FreeFormDeformation::setSubdivisions(Eigen::Vector3i const& subdivisions, bool resetDisplacements)
  {
    Eigen::Vector3i checked = subdivisions;
    if ((checked.array() < 1).any())
    {
      Log::write(Log::Warning, g_freeFormCategory, "Subdivisions ({}, {}, {}) raised to at least 1", subdivisions.x(),
                 subdivisions.y(), subdivisions.z());
      // layGrid divides the region's extent by these numbers, so zero must not reach it.
      checked = checked.cwiseMax(1);
    }
    // Without a grid there is nothing to sample; the cell numbers are only kept for the grid laid
    // later.
    if (!m_hasGrid || resetDisplacements)
    {
      m_subdivisions = checked;
      layGrid({});
    }
    else
    {
      // Sample the old grid at the new control points before replacing it.
      FreeFormDeformation const old(*this);
      m_subdivisions = checked;
      layGrid({});
      // The sampled values become control points, which the spline blends with their neighbours,
      // so in general the new grid approximates the old deformation and does not reproduce it
      // exactly.
      sampleControlPointsFrom(old);
    }
    notifyChanged(0);
  }

  void FreeFormDeformation::fitGridToContent(SharedImage const& image)
  {
    ImageDescriptor const& d = image.descriptor();
    if (!d.isValid())
    {
      Log::write(Log::Error, g_freeFormCategory, "Cannot fit the grid to an image without pixels");
      return;
    }
    m_regionToWorld = image.matrixToWorld();
    m_regionExtent = d.extent();
    // A single slice has no depth to bend along, so its grid gets one layer.
    m_planar = d.slices == 1;
    m_hasGrid = true;
    m_fittedTo = GeometryFingerprint(image.descriptorWorld());
    // The empty list never matches the number of control points, so earlier displacements are
    // replaced by zeros.
    layGrid({});
    notifyChanged(0);
  }

  // The other deformation must be a separate object: sampling this one while overwriting it would
  // mix old and new displacements. Listeners are not notified here; that is left to the caller.
  void FreeFormDeformation::sampleControlPointsFrom(FreeFormDeformation const& other)
  {
    for (std::size_t i = 0; i < m_displacements.size(); ++i)
    {
      int const n = static_cast<int>(i);
      // Inverse of linearIndex: on a grid of 8 × 8 × 8, n = 209 gives 209 % 8 = 1, 26 % 8 = 2 and
      // 209 / 64 = 3.
      Eigen::Vector3d const index(n % m_gridSize.x(), (n / m_gridSize.x()) % m_gridSize.y(),
                                  n / (m_gridSize.x() * m_gridSize.y()));
      m_displacements[i] = other.displacement(transformPoint(m_gridToWorld, index));
    }
    m_textureStale = true;
  }

  void FreeFormDeformation::layGrid(std::vector<Eigen::Vector3d> displacements)
  {
    m_textureStale = true;
    if (!m_hasGrid)
    {
      // Size zero with identity matrices is the state without a grid; evaluation then returns zero
      // displacements.
      m_gridSize.setZero();
      m_gridToWorld.setIdentity();
      m_worldToGrid.setIdentity();
      m_displacements.clear();
      return;
    }
    Eigen::Vector3d spacing, origin;
    for (int a = 0; a < 3; ++a)
    {
      // A cubic spline needs one control point before the box and one behind it, besides the cells
      // + 1 on the cell borders; the third extra one lies beyond neither.
      m_gridSize[a] = m_subdivisions[a] + 3;
      spacing[a] = m_regionExtent[a] / m_subdivisions[a];
      origin[a] = -0.5 * m_regionExtent[a] - spacing[a];
    }
    if (m_planar)
    {
      // One layer in the middle plane of the region. The spacing of 1 replaces the extent in z, so
      // a flat region cannot make the grid matrix singular.
      m_gridSize.z() = 1;
      spacing.z() = 1.0;
      origin.z() = 0.0;
    }
    Eigen::Matrix4d gridToRegion = Eigen::Matrix4d::Identity();
    gridToRegion.diagonal().head<3>() = spacing;
    gridToRegion.topRightCorner<3, 1>() = origin;
    // Grid indices go to region coordinates, centred on the box, and from there to the world. The
    // inverse is kept because each evaluated point needs it.
    m_gridToWorld = m_regionToWorld * gridToRegion;
    m_worldToGrid = m_gridToWorld.inverse();
    std::size_t const count = static_cast<std::size_t>(m_gridSize.prod());
    // A list is taken only when it has one entry per control point; otherwise the grid starts
    // undisplaced. configure compares the counts afterwards to notice that case.
    if (displacements.size() == count)
      m_displacements = std::move(displacements);
    else
      m_displacements.assign(count, Eigen::Vector3d::Zero());
  }

  Eigen::Vector3i FreeFormDeformation::gridSize() const
  {
    return m_gridSize;
  }

  Eigen::Matrix4d FreeFormDeformation::gridToWorld() const
  {
    return m_gridToWorld;
  }

  Eigen::Vector3d FreeFormDeformation::controlPointDisplacement(Eigen::Vector3i const& index) const
  {
    int const i = linearIndex(index);
    return i < 0 ? Eigen::Vector3d::Zero() : m_displacements[static_cast<std::size_t>(i)];
  }

  bool FreeFormDeformation::setControlPointDisplacement(Eigen::Vector3i const& index,
                                                        Eigen::Vector3d const& displacement)
  {
    int const i = linearIndex(index);
    if (i < 0)
    {
      Log::write(Log::Error, g_freeFormCategory, "Control point ({}, {}, {}) is outside the grid", index.x(), index.y(),
                 index.z());
      return false;
    }
    // Only the stored value changes here; the stale flag makes the next binding upload the whole
    // list again.
    m_displacements[static_cast<std::size_t>(i)] = displacement;
    m_textureStale = true;
    notifyChanged(1);
    return true;
  }

  void FreeFormDeformation::configure(Properties const* properties)
  {
    if (!properties)
      return;
    // The copy constructor is private, so make_unique cannot reach it.
    std::unique_ptr<FreeFormDeformation> const previous(m_hasGrid ? new FreeFormDeformation(*this) : nullptr);
    readFittedTo(*properties, g_freeFormCategory); // reports a text that is no fingerprint
    properties->param("subdivisions", m_subdivisions);
    m_subdivisions = m_subdivisions.cwiseMax(1);
    bool const hasRegion = properties->hasParam("regionExtent");
    bool const placed = hasRegion || properties->hasParam("regionToWorld");
    properties->param("regionToWorld", m_regionToWorld);
    properties->param("regionExtent", m_regionExtent);
    properties->param("planar", m_planar);
    // An extent that is not positive means no grid, which is how configuration writes that state.
    // The z extent of a planar grid is not tested. Without this key the earlier state stays.
    if (hasRegion)
      m_hasGrid = (m_regionExtent.array() > 0.0).head(m_planar ? 2 : 3).all();
    // The record of the fitted image goes with the grid. If the region is the same as before it is
    // kept; if the region is new, it is taken from the properties, provided it describes that
    // region.
    if (!m_hasGrid)
      m_fittedTo.reset();
    else if (placed && !(previous && previous->hasRegion(m_regionToWorld, m_regionExtent)))
      m_fittedTo = fittedToOf(*properties, m_regionToWorld, m_regionExtent);
    std::vector<Eigen::Vector3d> displacements;
    bool const hasDisplacements = properties->param("displacements", displacements);
    std::size_t const given = displacements.size();
    // Passed as a copy, since the list is still needed below when its length does not fit the new
    // grid.
    layGrid(displacements);
    if (hasDisplacements && given != m_displacements.size())
    {
      // With 5 × 5 × 5 cells the old grid has 512 control points, with 7 × 7 × 7 the new one has
      // 1000. A list of 512 then belongs to the old grid and is resampled; a list of 600 fits
      // neither and leaves the zeros.
      if (previous && given == previous->m_displacements.size())
      {
        // The displacements of the grid before: the tree was read from this deformation and then given another
        // grid, as a parameter panel or a command line sends it back. The new grid approximates that deformation.
        previous->m_displacements = std::move(displacements);
        sampleControlPointsFrom(*previous);
      }
      else
        Log::write(Log::Error, g_freeFormCategory, "{} stored displacements do not fit a grid of {} control points",
                   given, m_displacements.size());
    }
    ParametricDeformation::configure(properties);
  }

  void FreeFormDeformation::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    ParametricDeformation::configuration(properties);
    properties->setParam("subdivisions", m_subdivisions);
    properties->setParamAttribute("subdivisions", "min", "1"); // configure raises fewer cells to 1, with a warning
    properties->setParam("regionToWorld", m_regionToWorld);
    // Zero marks the missing grid, so that configure does not build one from a leftover extent.
    properties->setParam("regionExtent", m_hasGrid ? m_regionExtent : Eigen::Vector3d::Zero());
    writeFittedTo(*properties, m_fittedTo);
    properties->setParam("planar", m_planar);
    properties->setParam("displacements", m_displacements);
  }

  bool FreeFormDeformation::hasRegion(Eigen::Matrix4d const& regionToWorld, Eigen::Vector3d const& regionExtent) const
  {
    // The tolerance is absolute and applies to each entry, so small rounding differences in a
    // stored region do not count as another placement.
    return m_hasGrid && (m_regionToWorld - regionToWorld).cwiseAbs().maxCoeff() <= 1e-6 &&
           (m_regionExtent - regionExtent).cwiseAbs().maxCoeff() <= 1e-6;
  }

  std::optional<GeometryFingerprint> FreeFormDeformation::fittedToOf(Properties const& block,
                                                                     Eigen::Matrix4d const& regionToWorld,
                                                                     Eigen::Vector3d const& regionExtent)
  {
    std::optional<GeometryFingerprint> fingerprint =
        GeometryFingerprint::parse(block.paramOr("fittedTo", std::string()));
    // Accepted only when it describes the same box: properties whose region was changed but that
    // still carry the earlier image's fingerprint yield none.
    if (!fingerprint || (fingerprint->imageToWorld() - regionToWorld).cwiseAbs().maxCoeff() > 1e-6 ||
        (fingerprint->extent() - regionExtent).cwiseAbs().maxCoeff() > 1e-6)
      return std::nullopt;
    return fingerprint;
  }

  ParametricDeformation::BlockPlacement FreeFormDeformation::placementOf(Properties const& block,
                                                                        ImageDescriptorWorld const& image) const
  {
    BlockPlacement placement;
    placement.what = "free-form grid";
    placement.placementKeys = "regionToWorld and regionExtent";
    placement.placesPoints = block.hasParam("regionToWorld") || block.hasParam("regionExtent");
    // Starts from the present grid and lets the block override it, as configure would, without
    // changing this deformation. A missing grid counts as an extent of zero.
    Eigen::Matrix4d regionToWorld = m_regionToWorld;
    Eigen::Vector3d extent = m_hasGrid ? m_regionExtent : Eigen::Vector3d::Zero();
    bool planar = m_planar;
    block.param("regionToWorld", regionToWorld);
    block.param("regionExtent", extent);
    block.param("planar", planar);
    placement.samePlacement = hasRegion(regionToWorld, extent);
    placement.savedFor = fittedToOf(block, regionToWorld, extent);
    placement.displaced = hasDisplacements(block);
    placement.where = "covers " + describeBox(extent, regionToWorld.topRightCorner<3, 1>());

    // The B-spline has all its control points over the box; the image's corners must lie in it (in x and y only
    // for a planar grid, which displaces every layer alike).
    int const axes = planar ? 2 : 3;
    bool covers = (extent.array() > 0.0).head(axes).all() && image.descriptor.isValid();
    // Image coordinates go through the world into the region's, where the box is centred and
    // aligned with the axes. Checking the eight corners suffices, because an affine map keeps the
    // image convex.
    Eigen::Matrix4d const imageToRegion = regionToWorld.inverse() * image.matrixToWorld();
    Eigen::Vector3d const half = 0.5 * image.descriptor.extent();
    for (int corner = 0; covers && corner < 8; ++corner)
    {
      // Each bit of the corner number picks a side: corner 5 is binary 101 and gives +x, -y, +z.
      Eigen::Vector3d const c((corner & 1) ? half.x() : -half.x(), (corner & 2) ? half.y() : -half.y(),
                              (corner & 4) ? half.z() : -half.z());
      Eigen::Vector3d const inRegion = (imageToRegion * c.homogeneous()).head<3>();
      for (int a = 0; a < axes; ++a)
        covers = covers && std::abs(inRegion[a]) <= 0.5 * extent[a] * (1.0 + 1e-3) + 1e-6;
    }
    placement.coversImage = covers;
    return placement;
  }

  Properties FreeFormDeformation::withoutPlacement(Properties const& block) const
  {
    Properties kept(block);
    kept.removeParam("regionToWorld");
    kept.removeParam("regionExtent");
    kept.removeParam("fittedTo");
    bool planar = false;
    std::optional<GeometryFingerprint> const saved =
        GeometryFingerprint::parse(block.paramOr("fittedTo", std::string()));
    // A planar flag that matches the slice count of the saved image says nothing beyond that image
    // and is dropped with it. One that differs from it is kept.
    if (saved && block.param("planar", planar) && planar == (saved->size().z() == 1))
      kept.removeParam("planar");
    // A list without displacements carries no shape, and its length could clash with the grid that
    // configure lays next.
    if (!hasDisplacements(block))
      kept.removeParam("displacements");
    return kept;
  }

  std::optional<std::string> FreeFormDeformation::source() const
  {
    return std::string(g_text);
  }

  int FreeFormDeformation::setIncludeArguments(GL::Program& program, SharedImage const* image,
                                               std::string const& prefix) const
  {
    int const count = Deformation::setIncludeArguments(program, image, prefix);
    Eigen::Vector3i size = m_gridSize;
    // The setters only mark the texture as stale; the upload waits until here, where the OpenGL
    // context has to be current, so several changes between two bindings cost one upload.
    if (!m_displacements.empty() && m_textureStale)
    {
      std::vector<float> values;
      values.reserve(m_displacements.size() * 3);
      for (Eigen::Vector3d const& d : m_displacements)
        values.insert(values.end(), {static_cast<float>(d.x()), static_cast<float>(d.y()), static_cast<float>(d.z())});
      int const width = m_gridSize.x();
      // Layers are stacked along the height: a grid of 8 × 8 × 8 becomes 8 × 64 texels, and point
      // (1, 2, 3) sits at (1, 26). This is the storage order, so the values need no rearranging.
      int const height = m_gridSize.y() * m_gridSize.z();
      // A texture of matching size is refilled; only a change of the grid's size needs a new one.
      if (m_texture && m_texture->width() == width && m_texture->height() == height)
        m_texture->texture().upload(values.data());
      else
        m_texture = std::make_unique<GlImage>(PixelType::Float, width, height, 1, 3, values.data());
      m_textureStale = false;
    }
    // A size of zero makes the shader return no displacement, so it does not read a control
    // texture that was not set.
    if (m_displacements.empty() || !m_texture || !m_texture->isValid())
      size.setZero();
    else
      program.setArgument(prefix + "Control", static_cast<GL::Texture const*>(&m_texture->texture()));
    program.setArgument(prefix + "WorldToGrid", m_worldToGrid);
    program.setArgument(prefix + "GridSize", size);
    return count + 3;
  }
} // namespace Tarvonix
