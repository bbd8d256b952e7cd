// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/deformations/GlTPSDeformation.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixGL/Program.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Interpolates displacements given at control points into a smooth displacement of space, on
    // the CPU and in GLSL. The work falls into two stages: factorise() decomposes a matrix that
    // depends on the points alone, and solve() uses it to turn the current displacements into
    // weights and an affine part. New points therefore need factorise() and then solve(), new
    // displacements just solve(). Both mark the spline texture stale, and setIncludeArguments()
    // refills it when shader arguments are next set. Configuration blocks take the same route, and
    // a fingerprint records the image whose default lattice the points form.
    constexpr std::string_view g_tpsCategory = "GlTPSDeformation";

    // GLSL twin of displacement(): the same centred sum, with points relative to the centroid in
    // texture row 0 and their weights in row 1. The names after the prefix must match those in
    // setIncludeArguments(). A point count of 0 skips the loop and leaves just the affine part.
    constexpr std::string_view g_tpsText = R"(uniform sampler2D ${prefix}Spline;
uniform int ${prefix}PointCount;
uniform vec3 ${prefix}Centroid;
uniform vec3 ${prefix}Translation;
uniform mat3 ${prefix}Linear;
vec3 ${prefix}Displacement(vec3 worldPos)
{
  vec3 x = worldPos - ${prefix}Centroid;
  vec3 sum = ${prefix}Translation + ${prefix}Linear * x;
  for (int i = 0; i < ${prefix}PointCount; ++i)
  {
    vec3 c = texelFetch(${prefix}Spline, ivec2(i, 0), 0).xyz;
    vec3 w = texelFetch(${prefix}Spline, ivec2(i, 1), 0).xyz;
    sum += w * length(x - c);
  }
  return sum;
}
)";

    /// Whether two lists of points are the same within a micrometre, point by point.
    bool samePoints(std::vector<Eigen::Vector3d> const& a, std::vector<Eigen::Vector3d> const& b)
    {
      // Order counts too: the same points listed differently do not match, because displacements
      // belong to points by index.
      if (a.size() != b.size())
        return false;
      // The limit holds per coordinate, not for the distance: an offset of 9e-7 on all three axes
      // passes although its length is about 1.56e-6.
      for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] - b[i]).cwiseAbs().maxCoeff() > 1e-6)
          return false;
      return true;
    }
  } // namespace

  GlTPSDeformation::GlTPSDeformation()
    : ParametricDeformation("GlTPSDeformation")
  {
    factorise();
  }

  // Copies the decomposition and the solution, so a clone evaluates without solving again. The
  // texture is left out and m_textureStale starts true, so the copy uploads a texture of its own
  // on first use.
  GlTPSDeformation::GlTPSDeformation(GlTPSDeformation const& other)
    : ParametricDeformation(other)
    , m_points(other.m_points)
    , m_displacements(other.m_displacements)
    , m_fittedTo(other.m_fittedTo)
    , m_centroid(other.m_centroid)
    , m_system(other.m_system)
    , m_weights(other.m_weights)
    , m_translation(other.m_translation)
    , m_linear(other.m_linear)
  {
  }

  // Defined here because the header just forward-declares GlImage, and the unique_ptr member needs
  // the complete type to delete it.
  GlTPSDeformation::~GlTPSDeformation() = default;

  std::unique_ptr<Deformation> GlTPSDeformation::clone() const
  {
    // std::make_unique cannot reach the private copy constructor, hence the plain new.
    return std::unique_ptr<Deformation>(new GlTPSDeformation(*this));
  }

  bool GlTPSDeformation::isIdentity() const
  {
    // Tolerance 0.0 makes the test exact: a displacement of 1e-20 already counts as a deformation.
    // Without points the loop finds nothing and the result is true.
    for (Eigen::Vector3d const& d : m_displacements)
      if (!d.isZero(0.0))
        return false;
    return true;
  }

  void GlTPSDeformation::setIdentity()
  {
    for (Eigen::Vector3d& d : m_displacements)
      d.setZero();
    // The points have not moved, so the decomposition still holds; a zero right-hand side gives
    // zero weights and a zero affine part.
    solve();
    notifyChanged(1);
  }

  Eigen::Vector3d GlTPSDeformation::displacement(Eigen::Vector3d const& world) const
  {
    // Coordinates are centred because the affine part was solved for offsets from the centroid;
    // using world here would shift the result by m_linear * m_centroid.
    Eigen::Vector3d const x = world - m_centroid;
    Eigen::Vector3d sum = m_translation + m_linear * x;
    for (std::size_t i = 0; i < m_points.size(); ++i)
      sum += m_weights.row(static_cast<Eigen::Index>(i)).transpose() * (x - (m_points[i] - m_centroid)).norm();
    return sum;
  }

  void GlTPSDeformation::setParameters(std::vector<double> const& parameters)
  {
    if (!checkParameterCount(parameters, g_tpsCategory))
      return;
    // Point i owns entries 3i to 3i + 2, the layout that parameters() writes: point 2 reads
    // entries 6, 7 and 8.
    for (std::size_t i = 0; i < m_displacements.size(); ++i)
      m_displacements[i] = Eigen::Vector3d(parameters[3 * i], parameters[3 * i + 1], parameters[3 * i + 2]);
    // Reuses the decomposition of the unchanged points, so each new parameter vector costs a solve
    // but no factorisation.
    solve();
    notifyChanged(1);
  }

  void GlTPSDeformation::parameters(std::vector<double>& parameters) const
  {
    parameters.clear();
    parameters.reserve(m_displacements.size() * 3);
    for (Eigen::Vector3d const& d : m_displacements)
      parameters.insert(parameters.end(), {d.x(), d.y(), d.z()});
  }

  std::vector<Eigen::Vector3f> GlTPSDeformation::controlPoints() const
  {
    std::vector<Eigen::Vector3f> result;
    result.reserve(m_points.size());
    for (Eigen::Vector3d const& p : m_points)
      result.push_back(p.cast<float>());
    return result;
  }

  std::vector<Eigen::Vector3f> GlTPSDeformation::displacements() const
  {
    std::vector<Eigen::Vector3f> result;
    result.reserve(m_displacements.size());
    for (Eigen::Vector3d const& d : m_displacements)
      result.push_back(d.cast<float>());
    return result;
  }

  void GlTPSDeformation::setControlPoints(std::vector<Eigen::Vector3d> points, bool resetDisplacements)
  {
    std::vector<Eigen::Vector3d> displacements(points.size(), Eigen::Vector3d::Zero());
    // Must run before m_points is replaced: displacement() still evaluates the old spline here, at
    // the new positions.
    if (!resetDisplacements)
      for (std::size_t i = 0; i < points.size(); ++i)
        displacements[i] = displacement(points[i]);
    m_points = std::move(points);
    m_displacements = std::move(displacements);
    m_fittedTo.reset();
    // solve() needs the decomposition of the new points, so factorise() comes first.
    factorise();
    solve();
    notifyChanged(0);
  }

  void GlTPSDeformation::setDefaultControlPoints(SharedImage const& image, bool resetDisplacements)
  {
    if (!image.descriptor().isValid())
    {
      Log::write(Log::Error, g_tpsCategory, "Cannot place control points on an image without pixels");
      return;
    }
    setControlPoints(defaultControlPoints(image.descriptorWorld()), resetDisplacements);
    // Set after setControlPoints(), which clears the fingerprint.
    m_fittedTo = GeometryFingerprint(image.descriptorWorld());
  }

  std::vector<Eigen::Vector3d> GlTPSDeformation::defaultControlPoints(ImageDescriptorWorld const& image)
  {
    Eigen::Matrix4d const textureToWorld = image.textureToWorldMatrix();
    int const layers = image.descriptor.slices == 1 ? 1 : defaultPointsPerAxis;
    std::vector<Eigen::Vector3d> points;
    // Centre of part i of n in texture coordinates: for n = 3 this gives 1/6, 1/2 and 5/6, for a
    // single layer 0.5. A volume thus gets 27 points and a single slice 9, with i running fastest.
    auto const at = [](int i, int n) { return n == 1 ? 0.5 : (i + 0.5) / n; };
    for (int k = 0; k < layers; ++k)
      for (int j = 0; j < defaultPointsPerAxis; ++j)
        for (int i = 0; i < defaultPointsPerAxis; ++i)
        {
          Eigen::Vector4d const t(at(i, defaultPointsPerAxis), at(j, defaultPointsPerAxis), at(k, layers), 1.0);
          Eigen::Vector4d const w = textureToWorld * t;
          points.push_back(w.head<3>() / w[3]);
        }
    return points;
  }

  void GlTPSDeformation::factorise()
  {
    auto const n = static_cast<Eigen::Index>(m_points.size());
    m_centroid.setZero();
    for (Eigen::Vector3d const& p : m_points)
      m_centroid += p;
    // Without points the centroid stays zero; dividing would give NaN.
    if (n > 0)
      m_centroid /= static_cast<double>(n);
    // Points fill the first n rows and columns, the affine terms the last four. For points (0,0,0)
    // and (4,0,0) the centroid is (2,0,0), the matrix is 6 × 6, the kernel entry is 4 and the
    // affine rows are (1,-2,0,0) and (1,2,0,0). The kernel diagonal stays zero, as a point has no
    // distance to itself.
    Eigen::MatrixXd system = Eigen::MatrixXd::Zero(n + 4, n + 4);
    for (Eigen::Index i = 0; i < n; ++i)
    {
      Eigen::Vector3d const ci = m_points[static_cast<std::size_t>(i)];
      for (Eigen::Index j = 0; j < i; ++j)
        system(i, j) = system(j, i) = (ci - m_points[static_cast<std::size_t>(j)]).norm();
      system(i, n) = system(n, i) = 1.0;
      for (int a = 0; a < 3; ++a)
        system(i, n + 1 + a) = system(n + 1 + a, i) = ci[a] - m_centroid[a];
    }
    m_system.compute(system);
    m_textureStale = true;
  }

  void GlTPSDeformation::solve()
  {
    auto const n = static_cast<Eigen::Index>(m_points.size());
    m_textureStale = true;
    if (n == 0)
    {
      m_weights.resize(0, 3);
      m_translation.setZero();
      m_linear.setZero();
      return;
    }
    // The last four rows stay zero: they demand that the weights sum to zero and have no first
    // moment about the centroid. A single point with displacement v thus gets weight zero and
    // translation v, which moves the whole space by v.
    Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(n + 4, 3);
    for (Eigen::Index i = 0; i < n; ++i)
      rhs.row(i) = m_displacements[static_cast<std::size_t>(i)].transpose();
    Eigen::MatrixXd const solution = m_system.solve(rhs);
    // Rows 0 to n - 1 are weights, row n the translation and the last three the linear part,
    // stored transposed because each column of the solution is one world component.
    m_weights = solution.topRows(n);
    m_translation = solution.row(n).transpose();
    m_linear = solution.bottomRows(3).transpose();
  }

  void GlTPSDeformation::configure(Properties const* properties)
  {
    if (!properties)
      return;
    readFittedTo(*properties, g_tpsCategory); // reports a text that is no fingerprint
    // Starts from the current points, so a block without "controlPoints" keeps them.
    std::vector<Eigen::Vector3d> points = m_points;
    // Compared while m_points still holds the old points. A block that repeats them leaves the
    // present fingerprint alone; moved points take the block's one if it fits them, or none.
    if (properties->param("controlPoints", points) && !hasPoints(points))
      m_fittedTo = fittedToOf(*properties, points);
    std::vector<Eigen::Vector3d> displacements;
    bool const hasDisplacements = properties->param("displacements", displacements);
    if (hasDisplacements && displacements.size() != points.size())
    {
      if (points != m_points && displacements.size() == m_points.size())
      {
        // The tree was read from this spline and then given other control points, as a parameter panel or a
        // command line sends it back: the new points keep the displacement that the stored spline has there.
        m_displacements = std::move(displacements);
        // m_system and m_points still belong to the old spline here, which is what displacement()
        // must evaluate below. With 27 old points and displacements and 8 new points, 8
        // displacements come out.
        solve();
        displacements.clear();
        for (Eigen::Vector3d const& p : points)
          displacements.push_back(displacement(p));
      }
      else
      {
        Log::write(Log::Error, g_tpsCategory, "{} stored displacements do not fit {} control points",
                   displacements.size(), points.size());
        displacements.clear();
      }
    }
    // Covers a block without displacements and a rejected list: each point then starts at zero,
    // and both vectors have the same length, as solve() requires.
    if (displacements.size() != points.size())
      displacements.assign(points.size(), Eigen::Vector3d::Zero());
    m_points = std::move(points);
    m_displacements = std::move(displacements);
    factorise();
    solve();
    ParametricDeformation::configure(properties);
  }

  void GlTPSDeformation::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    ParametricDeformation::configuration(properties);
    properties->setParam("controlPoints", m_points);
    writeFittedTo(*properties, m_fittedTo);
    properties->setParam("displacements", m_displacements);
  }

  bool GlTPSDeformation::hasPoints(std::vector<Eigen::Vector3d> const& points) const
  {
    return samePoints(points, m_points);
  }

  std::optional<GeometryFingerprint> GlTPSDeformation::fittedToOf(Properties const& block,
                                                                  std::vector<Eigen::Vector3d> const& points)
  {
    std::optional<GeometryFingerprint> fingerprint =
        GeometryFingerprint::parse(block.paramOr("fittedTo", std::string()));
    if (!fingerprint)
      return std::nullopt;
    // A fingerprint is trusted just as far as the points bear it out: the lattice is laid again
    // over the named image and compared, so points moved by hand lose it.
    if (!samePoints(defaultControlPoints(fingerprint->descriptorWorld()), points))
      return std::nullopt;
    return fingerprint;
  }

  ParametricDeformation::BlockPlacement GlTPSDeformation::placementOf(Properties const& block,
                                                                     ImageDescriptorWorld const& image) const
  {
    BlockPlacement placement;
    placement.what = "thin-plate-spline control points";
    placement.placementKeys = "controlPoints";
    // A block without "controlPoints" is judged by the present points and so reports the same
    // placement.
    std::vector<Eigen::Vector3d> points = m_points;
    placement.placesPoints = block.param("controlPoints", points);
    placement.samePlacement = hasPoints(points);
    placement.savedFor = fittedToOf(block, points);
    placement.displaced = hasDisplacements(block);

    // Inverted infinite bounds let the first point set both corners; with no points they stay
    // infinite and the text below does not use them.
    Eigen::Vector3d lower = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d upper = -lower;
    for (Eigen::Vector3d const& p : points)
    {
      lower = lower.cwiseMin(p);
      upper = upper.cwiseMax(p);
    }
    placement.where = points.empty() ? std::string("are none")
                                     : "lie within " + describeBox(upper - lower, 0.5 * (lower + upper));
    // The spline is exact at its points and extrapolates beyond them: points for this image lie in it or about it,
    // within a quarter of its extent of its box (the default points of a moving image up to twice as large).
    bool covers = !points.empty() && image.descriptor.isValid();
    // Measured from the image centre: an extent of 100 allows 75 plus the small tolerance. Default
    // points lie up to 1/3 of their image's extent from its centre, so those of an image twice as
    // large reach 2/3, still within 3/4.
    Eigen::Vector3d const reach = 0.75 * image.descriptor.extent() * (1.0 + 1e-3);
    for (Eigen::Vector3d const& p : points)
    {
      Eigen::Vector4d const inImage = image.matrix * p.homogeneous();
      covers = covers && (inImage.head<3>().cwiseAbs().array() <= reach.array() + 1e-6).all();
    }
    placement.coversImage = covers;
    return placement;
  }

  Properties GlTPSDeformation::withoutPlacement(Properties const& block) const
  {
    Properties kept(block);
    kept.removeParam("controlPoints");
    kept.removeParam("fittedTo");
    // All-zero displacements carry no deformation, yet their count could clash with the kept
    // points and make configure() report an error. Non-zero ones stay.
    if (!hasDisplacements(block))
      kept.removeParam("displacements");
    return kept;
  }

  std::optional<std::string> GlTPSDeformation::source() const
  {
    return std::string(g_tpsText);
  }

  int GlTPSDeformation::setIncludeArguments(GL::Program& program, SharedImage const* image,
                                            std::string const& prefix) const
  {
    int const count = Deformation::setIncludeArguments(program, image, prefix);
    auto const n = static_cast<int>(m_points.size());
    // The flag is mutable so that this const method can upload once and reuse the texture until
    // factorise() or solve() runs again.
    if (n > 0 && m_textureStale)
    {
      std::vector<float> values(static_cast<std::size_t>(n) * 6);
      for (int i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a)
        {
          auto const at = static_cast<std::size_t>(3 * i + a);
          values[at] = static_cast<float>(m_points[static_cast<std::size_t>(i)][a] - m_centroid[a]);
          // The weights follow the n points as the second texture row: with n = 27, the y weight
          // of point 2 lands at 81 + 7 = 88.
          values[at + static_cast<std::size_t>(3 * n)] = static_cast<float>(m_weights(i, a));
        }
      // A texture of the same width is refilled in place; another point count needs a new one.
      if (m_texture && m_texture->width() == n)
        m_texture->texture().upload(values.data());
      else
        m_texture = std::make_unique<GlImage>(PixelType::Float, n, 2, 1, 3, values.data());
      m_textureStale = false;
    }
    bool const usable = n > 0 && m_texture && m_texture->isValid();
    if (usable)
      program.setArgument(prefix + "Spline", static_cast<GL::Texture const*>(&m_texture->texture()));
    // Without a usable texture, a zero count and a zero affine part make the shader return no
    // displacement instead of sampling an unset texture.
    program.setArgument(prefix + "PointCount", usable ? n : 0);
    program.setArgument(prefix + "Centroid", m_centroid);
    program.setArgument(prefix + "Translation", usable ? m_translation : Eigen::Vector3d(Eigen::Vector3d::Zero()));
    program.setArgument(prefix + "Linear", usable ? m_linear : Eigen::Matrix3d(Eigen::Matrix3d::Zero()));
    return count + 5;
  }
} // namespace Tarvonix
