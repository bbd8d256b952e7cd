// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/OptimizingAlgorithm.h"

#include "TarvonixCore/Parameter.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace Tarvonix
{
  class Data;
  class Mesh;
  class PointCloud;
  class SharedImage;
  class SharedImageSet;

  /// Fits an oriented box to the foreground of an image, to a point cloud or to a mesh.
  ///
  /// Outside mode (default) searches the rotation under which the enclosing axis-aligned box is smallest; inside mode
  /// searches the largest box that stays clear of the shape's border points. The result is the bounding transform,
  /// which maps the data's own coordinates (millimetres) into a box frame in which the box is axis-aligned and centred
  /// at the origin, and the box extent. Optionally the data is moved so that the box frame becomes the world frame,
  /// and an image is resampled onto a grid that fills the box (the output).
  ///
  /// Border points are collected once, at construction: for an image the non-zero voxels (of its mask when it has one)
  /// that lie on the image's own border or have a zero face neighbour; for point clouds and meshes all points.
  ///
  /// Keys: "outsideMode" (true), "applyOnData" (true), "resampleSpacing" (mm, 0 = no resampling), "penaltyAmp" (0.5:
  /// cost of a border point inside the box, in thousandths), "penaltyStd" (mm, 0.5: Gaussian fall-off of that cost
  /// outside the box; 0 counts only points inside or on it).
  ///
  /// Status: 0 after a fit; 2 with a log line for a point cloud or mesh `inputRefusal` refuses; 1 with a log line
  /// when there are no border points, when inside mode outgrows twice the image volume (the runaway guard) or when
  /// the resampling fails or would exceed `kMaxResampledVoxels`.
  class TARVONIX_REG_EXPORT FitBoundingBoxAlgorithm : public OptimizingAlgorithm
  {
  public:
    /// Largest grid `resampleVolume` allocates (256³ voxels): a tiny spacing must not allocate without bound.
    static constexpr std::int64_t kMaxResampledVoxels = std::int64_t{256} * 256 * 256;

    /// The image is not owned; the box centre starts at the image centre.
    explicit FitBoundingBoxAlgorithm(SharedImage* image);
    /// The cloud is not owned; the box centre starts at its centroid.
    explicit FitBoundingBoxAlgorithm(PointCloud* cloud);
    /// The mesh is not owned; the box centre starts at the centre of its bounding box.
    explicit FitBoundingBoxAlgorithm(Mesh* mesh);
    ~FitBoundingBoxAlgorithm() override;

    /// Exactly one item: a 3-D image set (its focused image), else a mesh, else a point cloud.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription() { return "one volume, one mesh or one point cloud"; }

    /// A point or vertex of the point cloud or mesh that is not finite or lies beyond
    /// `PointPositionCheck::kMaxCoordinateMm`, named with its index: no box holds it.
    std::string inputRefusal() const override;
    void compute() override;
    /// The resampled box volume, when the last run made one; the algorithm keeps nothing.
    OwningDataList takeOutput() override;

    /// BOBYQA over 6 parameters, minimising, parameter tolerance 0.01 of the step sizes (10° for the angles of
    /// outside mode, 5 mm for the centre and extent changes of inside mode).
    std::shared_ptr<Optimizer> createDefaultOptimizer() const override;
    /// Outside mode: x0..x2 are Euler angles (degrees) composed onto the bounding transform; the cost is the volume of
    /// the enclosing axis-aligned box in cm³. Inside mode: x0..x2 place the box centre, x3..x5 change the initial
    /// extent (mm); the cost is the mean penalty of the border points minus the box volume (cm³).
    double evaluate(int n, double const* x, double* gradient) override;

    void setOutsideMode(bool outside) { p_outsideMode = outside; }
    void setApply(bool apply) { p_applyOnData = apply; }
    void setResampling(double spacingMm) { p_resampleSpacing = spacingMm; }

    /// The bounding transform and the box extent of the last fit.
    void boundingTransform(Eigen::Matrix4d& transform, Eigen::Vector3d& extent) const;
    /// The tight axis-aligned box of the border points seen through the inverse of `pose`: `pose` becomes the
    /// translation by minus the box centre, `extent` the box extent. The bounding transform keeps the inverted pose.
    void computeOuterBoundingBox(Eigen::Matrix4d& pose, Eigen::Vector3d& extent);

    /// Voxels per axis of the grid that fills a box of this extent at this spacing: rounded up in outside mode (the
    /// grid covers the box), down in inside mode (the grid stays inside it).
    static Eigen::Vector3d resampledGridSize(Eigen::Vector3d const& extentMm, double spacingMm, bool outside);

    std::vector<Eigen::Vector3d> const& borderPoints() const { return m_borderPoints; }
    Eigen::Vector3d const& boxCentre() const { return m_boxCentre; }
    /// Border points inside or on the box at the last inside-mode evaluation.
    int insideCount() const { return m_insideCount; }

  private:
    FitBoundingBoxAlgorithm();
    void initFromVolume();
    void findInnerBox();
    double evaluateOutside(int n, double const* x);
    double evaluateInside(int n, double const* x);
    /// Resamples the image onto the box grid; false (logged) when it cannot.
    bool resampleVolume();

    SharedImage* m_image = nullptr;
    Data* m_geometry = nullptr; ///< the point cloud or mesh, when the points came from one
    std::unique_ptr<SharedImageSet> m_output;

    Parameter<bool> p_outsideMode = {"outsideMode", true, this};
    Parameter<bool> p_applyOnData = {"applyOnData", true, this};
    Parameter<double> p_resampleSpacing = {"resampleSpacing", 0.0, this};
    Parameter<double> p_penaltyAmp = {"penaltyAmp", 0.5, this};
    Parameter<double> p_penaltyStd = {"penaltyStd", 0.5, this};

    Eigen::Vector3d m_initialExtent = Eigen::Vector3d::Zero();
    std::vector<Eigen::Vector3d> m_borderPoints;
    Eigen::Vector3d m_boxCentre = Eigen::Vector3d::Zero();
    Eigen::Vector3d m_boxExtent = Eigen::Vector3d::Zero();
    Eigen::Matrix4d m_boundingTransform = Eigen::Matrix4d::Identity();
    int m_insideCount = 0;
  };
} // namespace Tarvonix
