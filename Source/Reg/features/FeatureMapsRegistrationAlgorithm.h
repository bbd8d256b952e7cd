// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/features/FeatureVoxelList.h"

#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/Signal.h"
#include "TarvonixLib/algorithms/OptimizingAlgorithm.h"
#include "TarvonixLib/deformations/ClDeformation.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tarvonix
{
  class ClEnvironment;
  class ClImage;
  class ClKernel;
  class ClProgram;
  class ClQuantization;
  class DataList;
  class PointCorr;
  class SharedImageSet;

  /// Rigid or affine registration of a moving multi-channel feature image (a descriptor image) to a fixed one on
  /// OpenCL.
  ///
  /// The cost is the weighted mean, over a sparse list of moving voxels, of the dot product (maximised) or the
  /// squared distance (minimised) of the moving voxel's features and the fixed features at the position the
  /// candidate pose maps it to. One kernel run evaluates the cost and its gradient for a whole batch of parameter
  /// vectors; `compute` runs a local BFGS search from the current parameters and applies the result, and
  /// `globalSearch` explores the parameter box quasi-randomly and refines the best points in lock step.
  ///
  /// Parameters: 3 translations (mm), 3 rotations (degrees) about the rotation centre, for affine 3 scales and 3
  /// shears (percent), then those of an optional ClDeformation. They are relative to the reference pose M0 (the
  /// moving set's pose at construction, moved on by `acceptCurrentParameters`): the candidate pose is
  /// M0 · T(c) · Pose(x) · T(−c).
  ///
  /// OpenCL state (device copies of the features, their quantised copies, the voxel list, program and kernel) is
  /// built lazily by `prepare` and dropped by the changes that invalidate it. Without an OpenCL device every
  /// preparation fails with status 6 ("Failed creating OpenCL environment").
  ///
  /// The squared distance is the default similarity: trilinear interpolation shortens the feature vectors between
  /// grid points (descriptors of unit length most of all), so the dot product peaks, with a kink, wherever the
  /// moving voxels land on the fixed grid, and a local search with it stops there, a voxel or more off. The squared
  /// distance is smooth there. The dot product serves the global search, which compares candidates (on quantised
  /// copies) rather than following slopes.
  ///
  /// Keys: "similarity" (0 dot product, 1 squared distance), "transformation" (0 rigid, 1 affine), "quantize"
  /// (signed 8-bit copies, dot product only), "relativeWeight" (stored only), "rotationRange", "translationRange"
  /// (search bounds ±), "searchTrials" (global-search population), "blockSize" (work-group size, a power of two
  /// within the device's limit; hidden), "weightThreshold" (moving voxels lighter than it are left out).
  class TARVONIX_REG_EXPORT FeatureMapsRegistrationAlgorithm : public OptimizingAlgorithm, public SignalReceiver
  {
  public:
    enum Similarity : int
    {
      DotProduct = 0,
      SquaredDistance = 1,
    };
    enum Transformation : int
    {
      Rigid = 0,
      Affine = 1,
    };
    using OptimizationParameter = ClDeformation::Parameter;
    /// A parameter vector with its cost.
    using Optimum = std::pair<std::vector<double>, double>;

    /// How often each piece of OpenCL state has been built; for tests of the invalidation rules.
    struct BuildCounts
    {
      int fixedImage = 0, movingImage = 0, quantizedFixed = 0, quantizedMoving = 0, voxelList = 0, program = 0,
          kernel = 0, workingSet = 0;
    };

    /// Keeps the sets (not owned); a weight whose size differs from the moving image is ignored with a warning.
    FeatureMapsRegistrationAlgorithm(SharedImageSet& fixed, SharedImageSet& moving, SharedImageSet* weight);
    ~FeatureMapsRegistrationAlgorithm() override;

    /// Two or three image sets: fixed and moving features with the same channel count (at least 2), then
    /// optionally a one-channel weight of the moving image's size.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    static std::string inputDescription();

    /// The base's configuration, with the optimiser block hidden.
    void configuration(Properties* properties) const override;

    // Search (local and global).
    /// Local BFGS search from the current parameters, run again from its result (at most five runs) until a run
    /// stays within the optimiser's tolerance; applies the result when the optimiser succeeded. Status 6 without
    /// OpenCL, 1 when the optimiser fails, else 0.
    void compute() override;
    std::shared_ptr<Optimizer> createDefaultOptimizer() const override;
    std::shared_ptr<Optimizer> createBFGSOptimizer() const;
    /// The optimum from x and the optimiser's best value; none when preparation or the optimiser fails.
    std::optional<Optimum> localSearch(std::vector<double> x);
    std::optional<Optimum> localSearch();
    /// At most five distinct optima, best first; empty on failure.
    std::vector<Optimum> globalSearch(std::vector<double> const& lower, std::vector<double> const& upper,
                                      int population);
    std::vector<Optimum> globalSearch();

    // Evaluation.
    /// The host optimiser's cost function: the cost of x, its gradient written when `gradient` is not null.
    double evaluate(int n, double const* x, double* gradient) override;
    /// Cost then gradient; all NaN when the evaluation fails.
    std::vector<double> eval(std::vector<double> const& x);
    /// One result of 1 + n values per vector, or none on failure. Virtual so that tests can count batches.
    virtual std::vector<std::vector<double>> batchEval(std::vector<std::vector<double>> const& vectors);
    /// The same batch computed on the CPU in double precision (no deformation); none when the voxel list is empty.
    std::vector<std::vector<double>> referenceBatchEval(std::vector<std::vector<double>> const& vectors);
    /// NUM_MAT matrices per vector: W, F and the derivative matrices D_i.
    std::vector<Eigen::Matrix4d> prepareMatrices(std::vector<std::vector<double>> const& vectors) const;
    void addPointCorrPenalty(std::vector<double>& result, std::vector<double> const& x,
                             Eigen::Matrix4d const* matrices) const;
    /// Correspondences (not owned; null switches the penalty off), a margin in mm and a weight that always
    /// works against the optimiser's goal.
    void setPointCorrespondencesPenalty(PointCorr const* correspondences, double margin, double weight);
    /// Rotation centre as a world point; stored in moving image coordinates.
    void setRotationCenter(Eigen::Vector3d const& world);
    Eigen::Vector3d rotationCenter() const { return m_rotationCenter; }

    // Configuration and preparation.
    std::vector<OptimizationParameter> parameters() const;
    unsigned outputChannels() const { return static_cast<unsigned>(1 + parameters().size()); }
    /// Builds whatever OpenCL state is missing; true when the kernel is ready. Virtual so that tests can stub it.
    virtual bool prepare();
    bool computeVoxelPositions();
    bool createProgram();
    void setMovingFeatures(SharedImageSet& moving, SharedImageSet* weight);
    void setMovingWeight(SharedImageSet* weight);
    /// The defines the program is (or would next be) built with.
    std::string programDefines() const;
    double totalWeight() const { return m_totalWeight; }
    std::vector<FeatureVoxelList::Entry> const& voxelEntries() const { return m_voxelEntries; }
    BuildCounts const& buildCounts() const { return m_buildCounts; }
    int evaluationCount() const { return m_evaluationCount; }
    double bestValue() const { return m_bestValue; }

    // Result and pose.
    Eigen::Matrix4d registrationMatrix(std::vector<double> const& x) const;
    void applyRegistration(std::vector<double> const& x);
    void resetPose();
    void acceptCurrentParameters();
    void setDeformation(std::unique_ptr<ClDeformation> deformation);
    ClDeformation* deformation() const { return m_deformation.get(); }
    void adaptCurrentParameters();
    std::vector<double> const& currentParameters() const { return m_currentParameters; }
    Eigen::Matrix4d const& initialMovingPose() const { return m_initialMovingPose; }

    Parameter<Similarity> p_similarity = {"similarity", SquaredDistance, this, "Similarity"};
    Parameter<Transformation> p_transformation = {"transformation", Rigid, this, "Transformation"};
    Parameter<bool> p_quantize = {"quantize", false, this};
    Parameter<bool> p_relativeWeight = {"relativeWeight", false, this};
    Parameter<double> p_rotationRange = {"rotationRange", 40.0, this};
    Parameter<double> p_translationRange = {"translationRange", 80.0, this};
    Parameter<int> p_searchTrials = {"searchTrials", 256, this};
    Parameter<int> p_blockSize = {"blockSize", 128, this};
    Parameter<double> p_weightThreshold = {"weightThreshold", 0.001, this};

  private:
    struct WorkingSet;

    int poseCount() const { return p_transformation.value() == Affine ? 12 : 6; }
    Eigen::Matrix4d poseMatrix(std::vector<double> const& x) const;
    Eigen::Matrix4d poseDerivative(int i, std::vector<double> const& x) const;
    /// Whether the program reads the quantised copies: dot product with both copies present.
    bool usesQuantizedImages() const;
    bool checkBlockSize();
    bool createFeatureImages();
    void quantizeFeatures();
    bool runBatch(std::vector<std::vector<double>> const& vectors, std::vector<Eigen::Matrix4d> const& matrices);
    bool sortsBefore(double a, double b) const;
    void dropProgram();
    void dropQuantizedImages();

    std::unique_ptr<WorkingSet> m_workingSet;
    std::vector<double> m_currentParameters;
    Eigen::Matrix4d m_initialMovingPose;
    SharedImageSet* m_moving;
    SharedImageSet* m_fixed;
    SharedImageSet* m_weight;
    double m_totalWeight = 1.0;
    std::unique_ptr<ClImage> m_movingImage, m_quantizedMovingImage, m_fixedImage, m_quantizedFixedImage;
    float m_movingScale = 1.0f, m_fixedScale = 1.0f;
    std::unique_ptr<ClImage> m_voxelList;
    std::vector<FeatureVoxelList::Entry> m_voxelEntries;
    std::unique_ptr<ClProgram> m_program;
    std::unique_ptr<ClKernel> m_kernel;
    std::unique_ptr<ClQuantization> m_quantizer;
    std::unique_ptr<ClDeformation> m_deformation;
    Eigen::Vector3d m_rotationCenter = Eigen::Vector3d::Zero();
    PointCorr const* m_pointCorrespondences = nullptr;
    double m_margin = 0.0;
    double m_penaltyWeight = 0.0;
    ClEnvironment* m_environment = nullptr;
    int m_evaluationCount = 0;
    double m_bestValue = 0.0;
    BuildCounts m_buildCounts;
  };
} // namespace Tarvonix
