// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/deformations/ParametricDeformation.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Tarvonix
{
  class GlImage;

  /// A free-form deformation: a regular grid of control points, each with a world displacement, blended by uniform
  /// cubic B-splines.
  ///
  /// Grid: `fitGridToContent(image)` lays the grid over the image's box (its extent, in its pose at that moment)
  /// with `subdivisions()` intervals per axis: control point k along an axis of s intervals lies at
  /// −e/2 + (k − 1)·e/s in the image's coordinates (e the extent), k = 0 … s + 2, so the grid has s + 3 points per
  /// axis and reaches one interval beyond the box on each side, where the B-spline needs support. For images of
  /// one slice the grid is planar: one layer of points (nz = 1) in the image's plane, and the blend runs over x and
  /// y only. `gridToWorld()` maps grid index coordinates (control point (i, j, k) at (i, j, k)) to world.
  ///
  /// Displacement at a world point with grid coordinates g: with i = floor(g) and t = g − i per axis,
  /// d = Σ B_l(t_x) B_m(t_y) B_n(t_z) φ(i_x − 1 + l, i_y − 1 + m, i_z − 1 + n) over l, m, n = 0 … 3, where
  /// B_0 = (1 − t)³/6, B_1 = (3t³ − 6t² + 4)/6, B_2 = (−3t³ + 3t² + 3t + 1)/6, B_3 = t³/6, and control points outside
  /// the grid count as zero. Far from the grid the displacement is zero.
  ///
  /// Parameters: the displacement of every control point (x, y, z), points in the order x + nx·(y + ny·z).
  /// Configuration: "subdivisions" (vec3i), "regionToWorld" (mat4d, the fitted image's image-to-world matrix),
  /// "regionExtent" (vec3d), "fittedTo" (text, see below), "planar" (bool) and "displacements" (vec3dList).
  /// Displacements that do not fit the grid the tree lays but fit the grid before are that grid's (a tree read back
  /// and given other subdivisions): every new control point takes the displacement the previous grid gave at its
  /// position, as `setSubdivisions(…, false)`. Other counts are reported, and the grid starts at zero.
  ///
  /// The grid remembers the image it was fitted to (`fittedTo`, a `GeometryFingerprint`, "fittedTo" in the
  /// configuration) while its box is the one fitted: a box that a configuration changes keeps the fingerprint
  /// the configuration names only when the box is what `fitGridToContent` lays over that image, and none
  /// otherwise (a box set by hand). Other subdivisions and displacements keep it.
  ///
  /// GLSL: the control displacements travel as a float texture of nx × (ny·nz) texels (point (i, j, k) at texel
  /// (i, j + ny·k)), refreshed when the parameters changed. Uniforms under prefix p: pControl (sampler2D),
  /// pWorldToGrid (mat4), pGridSize (ivec3).
  class TARVONIX_LIB_EXPORT FreeFormDeformation final : public ParametricDeformation
  {
  public:
    /// A deformation without grid (no control points): the identity until a grid is fitted.
    FreeFormDeformation();
    /// The grid fitted to `image` with 3 intervals per axis.
    explicit FreeFormDeformation(SharedImage const& image);
    ~FreeFormDeformation() override;

    std::unique_ptr<Deformation> clone() const override;
    std::string id() const override { return "FreeFormDeformation"; }
    bool isIdentity() const override;
    void setIdentity() override;
    Eigen::Vector3d displacement(Eigen::Vector3d const& world) const override;
    int dimension() const override { return m_planar ? 2 : 3; }

    int numberOfParameters() const override { return 3 * numberOfControlPoints(); }
    void setParameters(std::vector<double> const& parameters) override;
    void parameters(std::vector<double>& parameters) const override;
    using ParametricDeformation::parameters;
    int numberOfControlPoints() const override;
    std::vector<Eigen::Vector3f> controlPoints() const override;
    std::vector<Eigen::Vector3f> displacements() const override;

    /// Intervals of the grid per axis (the z value is kept but unused for planar grids).
    Eigen::Vector3i const& subdivisions() const { return m_subdivisions; }
    /// Changes the intervals over the same box (event type 0). With `resetDisplacements` every control point
    /// starts at zero; otherwise each takes the displacement the previous grid gave at its position (the new
    /// grid approximates the old deformation). Values below 1 are reported and raised to 1.
    void setSubdivisions(Eigen::Vector3i const& subdivisions, bool resetDisplacements = true);
    /// Lays the grid over `image` as described for the class, with zero displacements (event type 0). An image
    /// without pixels is reported and changes nothing.
    void fitGridToContent(SharedImage const& image);

    /// Number of control points per axis; zero before a grid is fitted.
    Eigen::Vector3i gridSize() const;
    Eigen::Matrix4d gridToWorld() const;
    /// Displacement of control point (i, j, k) (zero outside the grid).
    Eigen::Vector3d controlPointDisplacement(Eigen::Vector3i const& index) const;
    /// Sets one control point's displacement (event type 1); false for an index outside the grid.
    bool setControlPointDisplacement(Eigen::Vector3i const& index, Eigen::Vector3d const& displacement);

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    BlockPlacement placementOf(Properties const& block, ImageDescriptorWorld const& image) const override;
    std::optional<GeometryFingerprint> fittedTo() const override { return m_fittedTo; }
    /// Also less "planar" when it is what the block's fitted image gave (one slice or more).
    Properties withoutPlacement(Properties const& block) const override;

    std::optional<std::string> source() const override;
    int setIncludeArguments(GL::Program& program, SharedImage const* image, std::string const& prefix) const override;

  private:
    FreeFormDeformation(FreeFormDeformation const& other);

    /// Gives every control point the displacement `other` gives at its position.
    void sampleControlPointsFrom(FreeFormDeformation const& other);
    /// Recomputes the grid from the box and the subdivisions; displacements become `displacements`.
    void layGrid(std::vector<Eigen::Vector3d> displacements);
    int linearIndex(Eigen::Vector3i const& index) const;
    /// Displacement of the grid as it stands at grid coordinates g.
    Eigen::Vector3d displacementAtGrid(Eigen::Vector3d const& g) const;
    /// Whether a box is the one of this grid (within 1e-6).
    bool hasRegion(Eigen::Matrix4d const& regionToWorld, Eigen::Vector3d const& regionExtent) const;
    /// The fingerprint that `block` names when its box is the one `fitGridToContent` lays over that image.
    static std::optional<GeometryFingerprint> fittedToOf(Properties const& block, Eigen::Matrix4d const& regionToWorld,
                                                         Eigen::Vector3d const& regionExtent);

    Eigen::Vector3i m_subdivisions = Eigen::Vector3i::Constant(3);
    Eigen::Matrix4d m_regionToWorld = Eigen::Matrix4d::Identity();
    Eigen::Vector3d m_regionExtent = Eigen::Vector3d::Zero();
    bool m_planar = false;
    bool m_hasGrid = false;
    std::optional<GeometryFingerprint> m_fittedTo;

    // Derived from the above by layGrid.
    Eigen::Vector3i m_gridSize = Eigen::Vector3i::Zero();
    Eigen::Matrix4d m_gridToWorld = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d m_worldToGrid = Eigen::Matrix4d::Identity();
    std::vector<Eigen::Vector3d> m_displacements;

    // GPU copy of the displacements, made on the GL thread when a program needs it.
    mutable std::unique_ptr<GlImage> m_texture;
    mutable bool m_textureStale = true;
  };
} // namespace Tarvonix
