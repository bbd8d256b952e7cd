// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace Tarvonix::Testing
{
  /// Small surfaces and curves with known correspondences for the point-set registration tests and examples.
  struct SurfacePhantom
  {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3i> faces; ///< empty for a curve

    /// A closed egg-shaped surface without symmetry (radii about 30, 20 and 14 mm, with uneven lobes), triangulated in
    /// `rings` x `segments` with a vertex at each pole; faces counter-clockwise from outside. The defaults give 3962
    /// vertices with edges of about 1.5 to 1.8 mm.
    static SurfacePhantom closedSurface(int rings = 45, int segments = 90)
    {
      SurfacePhantom s;
      auto const point = [](double theta, double phi)
      {
        Eigen::Vector3d const unit(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
        // An egg with lobes: curvature that varies around every axis leaves no direction to slide along.
        double const lobes =
            1.0 + 0.18 * unit.z() + 0.12 * std::sin(3.0 * phi) * std::sin(theta) + 0.08 * std::cos(2.0 * theta + phi);
        return Eigen::Vector3d(30.0 * unit.x() * lobes, 20.0 * unit.y() * lobes, 14.0 * unit.z() * lobes);
      };
      double const pi = std::numbers::pi;
      s.vertices.push_back(point(0.0, 0.0));
      for (int r = 1; r < rings; ++r)
        for (int k = 0; k < segments; ++k)
          s.vertices.push_back(point(pi * r / rings, 2.0 * pi * k / segments));
      s.vertices.push_back(point(pi, 0.0));
      int const south = static_cast<int>(s.vertices.size()) - 1;
      auto const at = [segments](int ring, int k) { return 1 + (ring - 1) * segments + (k % segments); };
      for (int k = 0; k < segments; ++k)
      {
        s.faces.emplace_back(0, at(1, k), at(1, k + 1));
        s.faces.emplace_back(south, at(rings - 1, k + 1), at(rings - 1, k));
      }
      for (int r = 1; r + 1 < rings; ++r)
        for (int k = 0; k < segments; ++k)
        {
          s.faces.emplace_back(at(r, k), at(r + 1, k), at(r + 1, k + 1));
          s.faces.emplace_back(at(r, k), at(r + 1, k + 1), at(r, k + 1));
        }
      return s;
    }

    /// An open, non-planar curve of `n` points about 1.2 mm apart (an open Lissajous figure: no screw or other
    /// symmetry along which it could slide onto itself).
    static SurfacePhantom openCurve(int n = 200)
    {
      SurfacePhantom s;
      for (int i = 0; i < n; ++i)
      {
        double const u = static_cast<double>(i) / (n - 1);
        double const t = 1.6 * std::numbers::pi * u;
        s.vertices.emplace_back(30.0 * std::sin(t), 20.0 * std::sin(2.0 * t + 0.5), 15.0 * std::sin(3.0 * t));
      }
      return s;
    }

    /// Mean distance between neighbouring points (curve) or along edges (surface).
    double meanEdgeLength() const
    {
      double sum = 0.0;
      int count = 0;
      if (faces.empty())
        for (std::size_t i = 0; i + 1 < vertices.size(); ++i, ++count)
          sum += (vertices[i + 1] - vertices[i]).norm();
      for (Eigen::Vector3i const& f : faces)
        for (int c = 0; c < 3; ++c, ++count)
          sum += (vertices[f[c]] - vertices[f[(c + 1) % 3]]).norm();
      return count > 0 ? sum / count : 0.0;
    }
  };

  /// x ↦ s · R · x + t with R a rotation by `angleDeg` about `axis`.
  inline Eigen::Vector3d similarityMap(Eigen::Vector3d const& x, double angleDeg, Eigen::Vector3d const& axis,
                                       double scale, Eigen::Vector3d const& translation)
  {
    Eigen::Matrix3d const R =
        Eigen::AngleAxisd(angleDeg * std::numbers::pi / 180.0, axis.normalized()).toRotationMatrix();
    return scale * (R * x) + translation;
  }

  /// A smooth Gaussian bump: `amplitude` mm along `direction` at `centre`, falling off with `sigma` mm.
  inline Eigen::Vector3d bump(Eigen::Vector3d const& x, Eigen::Vector3d const& centre, Eigen::Vector3d const& direction,
                              double amplitude, double sigma)
  {
    return amplitude * std::exp(-(x - centre).squaredNorm() / (2.0 * sigma * sigma)) * direction.normalized();
  }

  /// The moving copy of the registration tests and examples: `truth` bent by a smooth 4 mm bump (at `bumpCentre`
  /// along `bumpDirection`, width `bumpSigmaMm`), then moved by a similarity of 10°, about 5 mm and scale 1.05.
  /// Point i of the result belongs to point i of `truth`.
  inline std::vector<Eigen::Vector3d> movedAndBent(std::vector<Eigen::Vector3d> const& truth,
                                                   Eigen::Vector3d const& bumpCentre,
                                                   Eigen::Vector3d const& bumpDirection, double bumpSigmaMm)
  {
    std::vector<Eigen::Vector3d> moved;
    for (Eigen::Vector3d const& v : truth)
      moved.push_back(similarityMap(v + bump(v, bumpCentre, bumpDirection, 4.0, bumpSigmaMm), 10.0,
                                    Eigen::Vector3d(0.3, -0.5, 1.0), 1.05, Eigen::Vector3d(3.0, -2.5, 3.0)));
    return moved;
  }

  /// Mean and largest distance between corresponding points.
  struct PointErrors
  {
    double mean = 0.0;
    double max = 0.0;

    static PointErrors between(std::vector<Eigen::Vector3d> const& a, std::vector<Eigen::Vector3d> const& b)
    {
      PointErrors e;
      for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
      {
        double const d = (a[i] - b[i]).norm();
        e.mean += d / static_cast<double>(a.size());
        e.max = std::max(e.max, d);
      }
      return e;
    }
  };
} // namespace Tarvonix::Testing
