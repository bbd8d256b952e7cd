// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/surfaces/DeformableIcp.h"

#include "TarvonixCore/Parameter.h"
#include "TarvonixLib/algorithms/Algorithm.h"

#include <functional>
#include <memory>
#include <optional>

namespace Tarvonix
{
  class Data;
  class Mesh;
  class PointCloud;

  /// Deformable ICP of two point clouds, two meshes, or a mesh onto a point cloud: deforms the moving input onto
  /// the fixed one in place with the `DeformableIcp` engine (its settings in the block "Deformable ICP").
  ///
  /// The deformation is regularised by a Laplacian of the moving input: for a point cloud the second difference
  /// along the curve its points form in their stored order (closed or open, "pointCloudInterpretation"), for a
  /// mesh the mesh Laplacian of its vertex graph. Fixed normals make the fit point-to-plane ("pointToPlane");
  /// labels of points or vertices pair only equal labels ("useLabelsAsRegions"). All points are handled in world
  /// coordinates (millimetres) and written back into the moving input's own coordinates, only when the run
  /// succeeds. The action "resetPointCloud" / "resetMesh" restores the moving input as it was when the algorithm
  /// was made (or when the inputs last swapped).
  ///
  /// Status: the engine's result (0 success, 1 error, 2 invalid input), −1 when cancelled; 2 (logged) before the
  /// engine runs for inputs `inputRefusal` refuses, and when either side lacks three distinct points not all on one
  /// line (one point repeated, points on a line), where the alignment is undetermined and the moving points would
  /// collapse onto the fixed ones.
  class TARVONIX_REG_EXPORT DeformableIcpAlgorithm : public Algorithm
  {
  public:
    enum MovingInput : int
    {
      FirstMoves = 0,
      SecondMoves = 1,
    };

    enum PointCloudInterpretation : int
    {
      ClosedCurve = 0, ///< the last point joins the first
      OpenCurve = 1,
    };

    DeformableIcpAlgorithm(PointCloud& first, PointCloud& second);
    DeformableIcpAlgorithm(Mesh& first, Mesh& second);
    /// The mesh always moves.
    DeformableIcpAlgorithm(PointCloud& cloud, Mesh& mesh);
    ~DeformableIcpAlgorithm() override;

    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    static std::string inputDescription();

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    /// A point or vertex of either input that is not finite or lies beyond
    /// `PointPositionCheck::kMaxCoordinateMm`, named with its index and its input's role.
    std::string inputRefusal() const override;
    void compute() override;
    /// After a successful run: the points moved and the RMS distance to the fixed points at the first and the last
    /// iteration.
    ResultValues resultValues() const override;
    /// After a successful run: which input moved and why the last stage stopped.
    std::string resultSummary() const override;

    /// Restore the moving input from the saved copy; return 0.
    int resetPointCloud();
    int resetMesh();

    /// The engine, for settings beyond the parameter tree.
    DeformableIcp& deformableIcp() { return m_icp; }

    /// The n x n second-difference matrix of points along a curve: rows 1, −2, 1 around a closed curve; an open
    /// curve has free ends (end rows −1, 1 and 1, −1).
    static Eigen::SparseMatrix<double> curveLaplacian(int n, PointCloudInterpretation interpretation);

    Parameter<MovingInput> p_movingInput = {"movingInput", SecondMoves, this};
    Parameter<PointCloudInterpretation> p_pointCloudInterpretation = {"pointCloudInterpretation", ClosedCurve, this};
    Parameter<bool> p_pointToPlane = {"pointToPlane", false, this};
    Parameter<bool> p_useLabelsAsRegions = {"useLabelsAsRegions", false, this};
    Parameter<bool> p_updateWhileIterating = {"updateWhileIterating", false, this};
    Parameter<bool> p_verbose = {"verbose", false, this};

  private:
    using MatX3 = DeformableIcp::MatX3;

    /// What the last successful run of the engine reported.
    struct RunReport
    {
      int points = 0;
      double firstRmse = 0.0;
      DeformableIcp::IterationInfo last;
    };

    DeformableIcpAlgorithm();
    void setInputAttributes(Data const& first, Data const& second);
    void chooseMovingInput();
    void registerPointCloudToPointCloud();
    void registerMeshToMesh();
    void registerMeshToPointCloud();
    void registerMeshToPoints(MatX3 const& fixedPoints, MatX3 const* fixedNormals, Eigen::VectorXi const* fixedRegions);
    /// Hands the engine what every run sets and runs it; `writeBack` stores points into the moving input. Refuses
    /// point sets that span no plane first.
    int runEngine(MatX3 const& fixedPoints, MatX3& movingPoints, std::function<void(MatX3 const&)> const& writeBack);
    void warnIgnoredMovingInput() const;
    /// The inputs in their present roles (after a swap the moving one is the other).
    Data const* fixedData() const;
    Data const* movingData() const;
    /// Warns that the regions are ignored, naming the inputs without labels.
    void warnRegionsIgnored(bool fixedHasLabels, bool movingHasLabels) const;
    static void logIterationInfo(DeformableIcp::IterationInfo const& info);

    PointCloud* m_fixedCloud = nullptr;
    PointCloud* m_movingCloud = nullptr;
    std::unique_ptr<PointCloud> m_savedCloud;
    Mesh* m_fixedMesh = nullptr;
    Mesh* m_movingMesh = nullptr;
    std::unique_ptr<Mesh> m_savedMesh;
    std::function<void()> m_register;
    int m_assignedMovingInput = SecondMoves;
    DeformableIcp m_icp;
    std::optional<RunReport> m_report;
  };
} // namespace Tarvonix
