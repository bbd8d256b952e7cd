// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/optimization/CostFunction.h"

#include <Eigen/Core>

#include <vector>

namespace Tarvonix
{
  /// The cost of a rigid transform that brings points of a moving image onto a structure of a reference image: the
  /// mean, over the points, of the reference's distance map at the transformed points (millimetres; 0 on the
  /// structure).
  ///
  /// Points are in moving image coordinates (millimetres, origin at the image centre); the transform maps them into
  /// reference image coordinates, where the distance map is read. Parameters, by their count n:
  /// - 16: the coefficients of the 4 × 4 transform itself, column by column;
  /// - otherwise up to 6 rigid parameters in the `Pose` convention (translation in mm, Euler angles in degrees;
  ///   missing ones count as 0), applied in moving coordinates about the rotation centre after the initial transform:
  ///   M = initial · T(centre) · E(x) · T(−centre).
  ///
  /// A point mapped outside the map's box costs the map's largest value plus its distance to the box plus the
  /// smallest voxel spacing: more than any point inside, and more the farther it is, so leaving the map never pays.
  /// Without points the cost is 0. The sum runs over fixed blocks of points combined in order, so the value is the
  /// same bits for any number of threads. No gradient is written.
  class TARVONIX_LIB_EXPORT PointDistanceReg : public CostFunction
  {
  public:
    /// The distance map is not copied: it must outlive this object. `rotationCentreMm` is in moving coordinates.
    explicit PointDistanceReg(TypedImage<float> const& distanceMap,
                              Eigen::Vector3d const& rotationCentreMm = Eigen::Vector3d::Zero());
    ~PointDistanceReg() override;

    /// An element of `evaluate` is a point moved and looked up in the map, about a third of a light element
    /// (`ImageSampling::loopThreads`).
    static constexpr double kWorkPerPoint = 0.3;

    /// Trilinear lookup of the map (true) or the nearest voxel (false, the default).
    void setLinearInterpolation(bool linear) { m_linear = linear; }
    bool linearInterpolation() const { return m_linear; }

    std::vector<Eigen::Vector3d>& points() { return m_points; }
    std::vector<Eigen::Vector3d> const& points() const { return m_points; }

    /// The transform at zero rigid parameters; the identity by default.
    void setInitialTransform(Eigen::Matrix4d const& transform) { m_initial = transform; }
    Eigen::Matrix4d const& initialTransform() const { return m_initial; }

    /// The transform of n parameters (see the class comment).
    Eigen::Matrix4d transformOf(int n, double const* x) const;
    /// The cost at the transform of n parameters x, which becomes `transform()`; x null counts as zeros.
    double evaluate(int n, double const* x, double* gradient) override;
    /// The transform of the last evaluation (the initial transform before any).
    Eigen::Matrix4d const& transform() const { return m_transform; }

  private:
    /// The map's value at a (continuous) pixel position, or the cost of leaving the map.
    double distanceAt(Eigen::Vector3d const& pixel) const;

    TypedImage<float> const& m_map;
    Eigen::Vector3d m_centre;
    Eigen::Matrix4d m_imageToPixel;
    // The map's geometry in pixels, for the lookups.
    Eigen::Vector3d m_pixelCentre, m_halfSizePixels, m_lastPixel, m_spacing;
    Eigen::Vector3i m_lowerLimit, m_step;
    std::size_t m_rowStride = 0, m_sliceStride = 0;
    double m_outsideBase = 0.0;
    bool m_linear = false;
    std::vector<Eigen::Vector3d> m_points;
    Eigen::Matrix4d m_initial = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d m_transform = Eigen::Matrix4d::Identity();
  };
} // namespace Tarvonix
