// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/surfaces/DeformableIcpUtils.h"

#include "TarvonixCore/Configurable.h"
#include "TarvonixCore/NotCopyable.h"
#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Timer.h"

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace Tarvonix
{
  class NearestNeighborSearch;

  /// Non-rigid iterative closest points between two 3-D point sets: moves the moving points onto the fixed points
  /// in up to four stages, each built on nearest-neighbour correspondences recomputed per iteration:
  /// 1. a translation that makes the centroids coincide ("firstAlignCentroids");
  /// 2. iterated rigid fits, then 3. iterated rigid-and-scaling fits (weighted Umeyama, or RANSAC while the block
  ///    "preAlignmentRansac" exists), as "preAlignment" asks;
  /// 4. iterated deformation steps (unless "onlyPreAlignment"): each minimises over the displacement D since the
  ///    stage began  λ · ‖L D‖² + Σ_sides (1 / n_side) Σ w ‖S (X₀ + D) − target‖²  (L the regularisation matrix,
  ///    S the selection of the corresponding points), while λ falls geometrically from 10^"initLogLambda" by
  ///    "lambdaReductionFactor" per step to 10^"stoppingLogLambda" (and, with "advanced/relaxationLogLambda",
  ///    grows back to that value by the inverse factor).
  /// A stage ends at the first iteration whose stop test fires: λ limit, relative RMSE ("advanced/stoppingRelRmse",
  /// percent of `scale`, the RMS distance of the fixed points from their centroid), its change between iterations
  /// ("advanced/stoppingRelRmseDiff", pre-alignment stages only), "advanced/maxIter", or the iteration callback.
  ///
  /// Correspondences pair every fixed point with its nearest (evaluated) moving point, every moving point with its
  /// nearest fixed point, or both (each direction weighted one half), globally by "correspondenceMode" and per region
  /// when region labels are given. Point matrices have one point per row, in one common frame (millimetres for host
  /// data). Not an algorithm of its own: an owner configures it, hands it inputs through the setters and calls
  /// `compute`.
  class TARVONIX_REG_EXPORT DeformableIcp : public Configurable, private Utils::NotCopyable
  {
  public:
    using MatX3 = DeformableIcpUtils::MatX3;
    using SparseMatrix = Eigen::SparseMatrix<double>;

    enum PreAlignment : int
    {
      None = 0,
      Rigid = 1,
      RigidThenRigidAndScaling = 2,
    };

    enum CorrespondenceMode : int
    {
      NearestOfFixedInMoving = 0,
      NearestOfMovingInFixed = 1,
      NearestBidirectional = 2,
    };

    /// The record of one iteration.
    struct IterationInfo
    {
      /// 0 none yet, 1 centroid alignment, 2 rigid, 3 rigid and scaling, 4 deformation.
      int phase = 0;
      /// Within the stage, from 0; −1 during the centroid alignment and before the first stage.
      int iteration = -1;
      /// λ of the last deformation step; only in the deformation stage.
      std::optional<double> lambda;
      double rmse = std::numeric_limits<double>::infinity();
      double relRmse = std::numeric_limits<double>::infinity(); ///< rmse / scale
      double relRmseDiff = std::numeric_limits<double>::infinity();
      /// 0 none, 1 λ limit, 2 relative RMSE small enough, 3 its change small enough, 4 iteration limit, 5 callback.
      int stopReason = 0;
    };

    /// Block "advanced".
    class TARVONIX_REG_EXPORT AdvancedProperties : public Configurable
    {
    public:
      AdvancedProperties();

      /// Unset: λ only falls. Set: once λ reached the stopping value it grows back to 10^this.
      Parameter<std::optional<double>> p_relaxationLogLambda = {"relaxationLogLambda", std::nullopt, this,
                                                                "Relaxation log(lambda)"};
      Parameter<double> p_stoppingRelRmse = {"stoppingRelRmse", 0.0, this, "Stopping rRMSE"}; ///< percent
      Parameter<double> p_stoppingRelRmseDiff = {"stoppingRelRmseDiff", 0.001, this,
                                                 "Stopping rRMSE difference"}; ///< percent
      Parameter<int> p_maxIter = {"maxIter", 200, this, "Maximum iterations"};
      Parameter<double> p_conjGradTolerance = {"conjGradTolerance", 0.001, this};
      Parameter<int> p_conjGradMaxIterations = {"conjGradMaxIterations", 4, this};
    };

    /// Block "preAlignmentRansac"; its presence selects RANSAC for the rigid fits.
    class TARVONIX_REG_EXPORT RansacProperties : public Configurable
    {
    public:
      Parameter<int> p_subsetSize = {"subsetSize", 32, this};
      Parameter<double> p_inlierThreshold = {"inlierThreshold", 20.0, this}; ///< distance in point units
      Parameter<int> p_maxIterations = {"maxIterations", 1000, this};
    };

    using IterationCallback = std::function<bool(IterationInfo const&)>;
    using CustomMatrixPart = std::function<SparseMatrix const&(IterationInfo const&, MatX3 const&)>;
    using CustomRhsPart = std::function<MatX3 const&(IterationInfo const&, MatX3 const&)>;
    /// (record, fixed points, moving points, moving indices or null) → one target row per fixed-point row.
    using FixedPointsProcessing =
        std::function<MatX3(IterationInfo const&, MatX3 const&, MatX3 const&, Eigen::VectorXi const*)>;

    DeformableIcp();
    ~DeformableIcp() override;

    /// Besides the parameters, reads "correspondenceModePerRegion" (pairs of region and mode) and "weightPerRegion"
    /// (pairs of region and non-negative weight). A "lambdaReductionFactor" outside (0, 1) is refused with an error.
    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    // Inputs, not owned; they must stay valid for every later `compute` until replaced (null switches them off).
    void setNormals(MatX3 const* fixedNormals) { m_fixedNormals = fixedNormals; }
    /// One column per moving point; required by the deformation stage.
    void setRegularizationMatrix(SparseMatrix const* matrix) { m_regularization = matrix; }
    /// One weight per row of the regularisation matrix.
    void setRegularizationWeights(Eigen::VectorXd const* weights) { m_regularizationWeights = weights; }
    /// m x n: correspondences and errors then use the m points E · moving instead of the moving points.
    void setExtractionMatrix(SparseMatrix const* matrix) { m_extraction = matrix; }
    /// One label per fixed point and one per evaluated moving point; both or none.
    void setRegions(Eigen::VectorXi const* fixedRegions, Eigen::VectorXi const* movingRegions);
    void setProgressTask(Progress::Task* task) { m_ownerTask = task; }

    void setCorrespondenceModePerRegion(std::map<int, CorrespondenceMode> const& modes);
    void setWeightPerRegion(std::map<int, double> const& weights);
    std::map<int, CorrespondenceMode> const& correspondenceModePerRegion() const { return m_modePerRegion; }
    std::map<int, double> const& weightPerRegion() const { return m_weightPerRegion; }

    /// Called once per computed iteration after the stop tests; false stops the current stage (reason 5).
    void setIterationCallback(IterationCallback callback) { m_callback = std::move(callback); }
    /// Added to the system matrix and the right-hand side of every deformation step (for the displacement D).
    void setCustomTerm(CustomMatrixPart matrixPart, CustomRhsPart rhsPart);
    /// Replaces the targets of the correspondences; fixed normals are then not used.
    void setPreIterationFixedPointsProcessing(FixedPointsProcessing processing)
    {
      m_processing = std::move(processing);
    }

    IterationInfo lastIterationInfo() const { return m_info; }

    /// Registers the moving points onto the fixed points in place. Returns 0 success (whatever stop reason ended
    /// the stages), 1 error (a search or the linear solver failed), 2 invalid input, 8 cancelled.
    int compute(MatX3 const& fixedPoints, MatX3& movingPoints);

    /// Time of the correspondence search, of the rigid fits, of assembling and of solving the deformation systems,
    /// accumulated over the last `compute`.
    Timer const& nnsTimer() const { return m_nnsTimer; }
    Timer const& umeyamaTimer() const { return m_umeyamaTimer; }
    Timer const& assemblyTimer() const { return m_assemblyTimer; }
    Timer const& solveTimer() const { return m_solveTimer; }
    /// Linear solves of the last deformation stage answered by CG and by factorisation.
    int cgSolveCount() const { return m_cgSolves; }
    int factorizationCount() const { return m_factorizations; }

    Parameter<bool> p_firstAlignCentroids = {"firstAlignCentroids", true, this, "First align centroids"};
    Parameter<PreAlignment> p_preAlignment = {"preAlignment", RigidThenRigidAndScaling, this, "Pre-alignment"};
    Parameter<bool> p_onlyPreAlignment = {"onlyPreAlignment", false, this, "Only pre-alignment"};
    Parameter<double> p_initLogLambda = {"initLogLambda", 2.0, this, "Initial log(lambda)"};
    /// In (0, 1): λ is multiplied by it per deformation step.
    Parameter<double> p_lambdaReductionFactor = {"lambdaReductionFactor", 0.8, this, "Lambda reduction factor"};
    Parameter<double> p_stoppingLogLambda = {"stoppingLogLambda", -4.0, this, "Stopping log(lambda)"};
    Parameter<CorrespondenceMode> p_correspondenceMode = {"correspondenceMode", NearestBidirectional, this,
                                                          "Correspondence mode"};
    Parameter<bool> p_updateWhileIterating = {"updateWhileIterating", false, this};
    Parameter<bool> p_verbose = {"verbose", false, this};
    SubProperty<AdvancedProperties> p_advanced = {"advanced", this};
    SubProperty<std::optional<RansacProperties>> p_preAlignmentRansac = {"preAlignmentRansac", this};

  private:
    void prepareRegions(MatX3 const& fixedPoints, MatX3 const& evaluatedMovingPoints);
    bool prepareNnsFixed(MatX3 const& fixedPoints);
    CorrespondenceMode correspondenceModeForRegion(int region) const;
    double weightForRegion(int region) const;
    int prepareIteration(MatX3 const& fixedPoints, MatX3 const& evaluatedMovingPoints);
    /// Fixed-side targets of the fixed points `fixedRows` matched to the evaluated moving points `matches`.
    MatX3 fixedSideTargets(MatX3 const& fixedPoints, Eigen::VectorXi const* fixedRows, MatX3 const& P,
                           Eigen::VectorXi const& matches);
    /// Moving-side targets of the evaluated moving points `movingRows` (null: all) matched to the fixed points
    /// `matches`.
    MatX3 movingSideTargets(MatX3 const& fixedPoints, MatX3 const& P, Eigen::VectorXi const* movingRows,
                            Eigen::VectorXi const& matches);
    bool checkSearch(Eigen::VectorXi const& matches, Eigen::Index expected, char const* what);

    int checkInputs(MatX3 const& fixedPoints, MatX3 const& movingPoints);
    int alignCentroids(MatX3 const& F, MatX3& X, MatX3 const& P);
    int alignIteratively(MatX3 const& F, MatX3& X, MatX3 const& P, bool withScaling);
    int deformIteratively(MatX3 const& F, MatX3& X, MatX3 const& P);
    void updateExtracted(MatX3 const& X);
    void setTaskStage(std::string const& description);
    /// Adds the data term of one side: (1 / count) Σ w ‖(S (X₀ + D))_k − target_k‖² for the evaluated moving
    /// points `rows`.
    void addDataTerm(Eigen::VectorXi const& rows, Eigen::VectorXd const* weights, MatX3 const& targets, double count,
                     MatX3 const& X0, Eigen::VectorXd& diagonal, SparseMatrix& A, MatX3& B) const;

    Progress::Task* task() const { return m_task; }

    // Inputs
    MatX3 const* m_fixedNormals = nullptr;
    SparseMatrix const* m_regularization = nullptr;
    Eigen::VectorXd const* m_regularizationWeights = nullptr;
    SparseMatrix const* m_extraction = nullptr;
    Eigen::VectorXi const* m_fixedRegions = nullptr;
    Eigen::VectorXi const* m_movingRegions = nullptr;
    std::map<int, CorrespondenceMode> m_modePerRegion;
    std::map<int, double> m_weightPerRegion;

    // Hooks
    IterationCallback m_callback;
    Progress::Task* m_ownerTask = nullptr;
    Progress::Task* m_task = nullptr; ///< the owner's task or the run's own
    CustomMatrixPart m_customMatrix;
    CustomRhsPart m_customRhs;
    FixedPointsProcessing m_processing;

    Timer m_nnsTimer{true};
    Timer m_umeyamaTimer{true};
    Timer m_assemblyTimer{true};
    Timer m_solveTimer{true};
    double m_lambdaFactor = 1.0;
    MatX3 m_extractedMovingPoints;
    int m_fixedCorrespondenceCount = 0;
    int m_movingCorrespondenceCount = 0;
    double m_scale = 0.0;
    IterationInfo m_info;
    int m_cgSolves = 0;
    int m_factorizations = 0;

    // Regions of the current run
    std::vector<int> m_regionIds;
    Eigen::VectorXi m_fixedRegionIndices;
    Eigen::VectorXi m_movingRegionIndices;
    std::vector<int> m_fixedRegionOffsets;
    std::vector<int> m_movingRegionOffsets;
    Eigen::VectorXd m_fixedCorrespondenceWeights;
    Eigen::VectorXd m_movingCorrespondenceWeights;
    Eigen::VectorXi m_movingCorrespondenceIndices;
    bool m_regionsActive = false;

    // Correspondences of the current iteration
    std::vector<std::unique_ptr<NearestNeighborSearch>> m_fixedIndexSearches;
    Eigen::VectorXi m_fixedMatches;
    MatX3 m_fixedTargets;
    MatX3 m_movingTargets;
    MatX3 const* m_fixedTargetSource = nullptr;
  };
} // namespace Tarvonix
