// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/Data.h"

#include <Eigen/Geometry>

#include <memory>
#include <vector>

namespace Tarvonix
{
  /// A set of points in the cloud's own coordinates (millimetres; `matrix()` maps world to them), optionally with
  /// one normal, one colour and one integer label per point.
  class TARVONIX_LIB_EXPORT PointCloud : public Data
  {
  public:
    PointCloud();
    explicit PointCloud(std::vector<Eigen::Vector3d> points);
    PointCloud(PointCloud const&) = delete;
    ~PointCloud() override;
    /// Takes over points, normals, colours and labels of `other` (for undoing an edit); name, pose, components,
    /// identity and signal connections stay. Emits `signalChanged` once.
    PointCloud& operator=(PointCloud const& other);

    /// A copy of points, normals, colours, name, modality, pose and components.
    std::unique_ptr<PointCloud> clone() const;
    Kind kind() const override { return PointCloudKind; }

    std::vector<Eigen::Vector3d> const& points() const { return m_points; }
    int size() const { return static_cast<int>(m_points.size()); }
    bool empty() const { return m_points.empty(); }
    /// Replaces the points; normals, colours and labels are dropped when the number of points changes.
    void setPoints(std::vector<Eigen::Vector3d> points);

    bool hasNormals() const { return !m_normals.empty(); }
    std::vector<Eigen::Vector3d> const& normals() const { return m_normals; }
    /// One normal per point, or none (empty); another count is reported and refused.
    bool setNormals(std::vector<Eigen::Vector3d> normals);

    bool hasColors() const { return !m_colors.empty(); }
    /// RGBA in [0, 1].
    std::vector<Eigen::Vector4f> const& colors() const { return m_colors; }
    /// One colour per point, or none (empty); another count is reported and refused.
    bool setColors(std::vector<Eigen::Vector4f> colors);

    bool hasLabels() const { return !m_labels.empty(); }
    /// One integer label per point (for example the structure it belongs to), or none.
    std::vector<int> const& labels() const { return m_labels; }
    /// One label per point, or none (empty); another count is reported and refused.
    bool setLabels(std::vector<int> labels);

    /// Bounding box of the points in cloud coordinates; empty without points.
    Eigen::AlignedBox3d boundingBox() const;
    /// The centroid of the points in cloud coordinates; the origin without points.
    Eigen::Vector3d center() const;

  private:
    PointCloud(PointCloud const& other, int /*cloneTag*/);

    std::vector<Eigen::Vector3d> m_points;
    std::vector<Eigen::Vector3d> m_normals;
    std::vector<Eigen::Vector4f> m_colors;
    std::vector<int> m_labels;
  };
} // namespace Tarvonix
