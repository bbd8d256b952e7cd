// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/deformations/ParametricDeformation.h"

#include <Eigen/Core>
#include <Eigen/QR>

#include <memory>
#include <vector>

namespace Tarvonix
{
  class GlImage;

  /// A thin-plate-spline deformation: control points c_i in world coordinates, each with a world displacement v_i,
  /// and the smooth displacement that takes exactly v_i at c_i.
  ///
  /// d(x) = Σ w_i |x − c_i| + a + A (x − m), with m the centroid of the control points, the 3-D thin-plate kernel
  /// U(r) = r, and the weights w_i (3-vectors) and affine part (a, A) solved from
  /// [K P; Pᵀ 0] [W; (a A)ᵀ] = [V; 0], K_ij = |c_i − c_j|, rows of P = (1, c_i − m). The system is solved by a
  /// complete orthogonal decomposition, so that degenerate point sets (fewer than four points, all in one plane)
  /// still give the least-norm spline through the points. Without control points the displacement is zero.
  ///
  /// Parameters: the displacements v_i (x, y, z per point). Configuration: "controlPoints", "fittedTo" (text) and
  /// "displacements" (vec3dList each, but "fittedTo").
  ///
  /// Points laid by `setDefaultControlPoints` remember the image they were laid over (`fittedTo`, a
  /// `GeometryFingerprint`, "fittedTo" in the configuration) while they stay where they were laid: points that
  /// a configuration gives keep the fingerprint it names only when they are the default points of that image,
  /// and none otherwise; `setControlPoints` drops it. Displacements keep it.
  ///
  /// GLSL: points (relative to m) and weights travel as a float texture of n × 2 texels, refreshed when they
  /// changed. Uniforms under prefix p: pSpline (sampler2D), pPointCount (int), pCentroid (vec3), pTranslation
  /// (vec3), pLinear (mat3).
  class TARVONIX_LIB_EXPORT GlTPSDeformation final : public ParametricDeformation
  {
  public:
    /// Control points per axis of `setDefaultControlPoints`.
    static constexpr int defaultPointsPerAxis = 3;

    /// A deformation without control points (the identity).
    GlTPSDeformation();
    ~GlTPSDeformation() override;

    std::unique_ptr<Deformation> clone() const override;
    std::string id() const override { return "GlTPSDeformation"; }
    bool isIdentity() const override;
    void setIdentity() override;
    Eigen::Vector3d displacement(Eigen::Vector3d const& world) const override;

    int numberOfParameters() const override { return 3 * numberOfControlPoints(); }
    void setParameters(std::vector<double> const& parameters) override;
    void parameters(std::vector<double>& parameters) const override;
    using ParametricDeformation::parameters;
    int numberOfControlPoints() const override { return static_cast<int>(m_points.size()); }
    std::vector<Eigen::Vector3f> controlPoints() const override;
    std::vector<Eigen::Vector3f> displacements() const override;

    bool hasControlPoints() const { return !m_points.empty(); }
    /// World position of control point i.
    Eigen::Vector3d const& controlPoint(int i) const { return m_points[static_cast<std::size_t>(i)]; }
    /// Replaces the control points (event type 0). With `resetDisplacements` they start at zero displacement;
    /// otherwise each takes the displacement the spline gave at its position before.
    void setControlPoints(std::vector<Eigen::Vector3d> points, bool resetDisplacements = true);
    /// Control points on a regular lattice over `image`: `defaultPointsPerAxis` per axis at the centres of equal
    /// parts of its box (texture coordinates 1/6, 1/2, 5/6), one layer for images of one slice; see
    /// `setControlPoints` for the flag. An image without pixels is reported and changes nothing.
    void setDefaultControlPoints(SharedImage const& image, bool resetDisplacements = true);
    /// The points `setDefaultControlPoints` lays over an image placed as `image`.
    static std::vector<Eigen::Vector3d> defaultControlPoints(ImageDescriptorWorld const& image);

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    BlockPlacement placementOf(Properties const& block, ImageDescriptorWorld const& image) const override;
    std::optional<GeometryFingerprint> fittedTo() const override { return m_fittedTo; }
    Properties withoutPlacement(Properties const& block) const override;

    std::optional<std::string> source() const override;
    int setIncludeArguments(GL::Program& program, SharedImage const* image, std::string const& prefix) const override;

  private:
    GlTPSDeformation(GlTPSDeformation const& other);

    /// Factorises the system matrix of the current points.
    void factorise();
    /// Solves for weights and affine part from the current displacements.
    void solve();
    /// Whether `points` are this spline's (within 1e-6 mm).
    bool hasPoints(std::vector<Eigen::Vector3d> const& points) const;
    /// The fingerprint that `block` names when `points` are the default points of that image.
    static std::optional<GeometryFingerprint> fittedToOf(Properties const& block,
                                                         std::vector<Eigen::Vector3d> const& points);

    std::vector<Eigen::Vector3d> m_points;
    std::vector<Eigen::Vector3d> m_displacements;
    std::optional<GeometryFingerprint> m_fittedTo;

    Eigen::Vector3d m_centroid = Eigen::Vector3d::Zero();
    Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> m_system;
    Eigen::MatrixXd m_weights; ///< n × 3
    Eigen::Vector3d m_translation = Eigen::Vector3d::Zero();
    Eigen::Matrix3d m_linear = Eigen::Matrix3d::Zero();

    mutable std::unique_ptr<GlImage> m_texture;
    mutable bool m_textureStale = true;
  };
} // namespace Tarvonix
