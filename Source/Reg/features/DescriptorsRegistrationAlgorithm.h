// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/features/PoseHistory.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/Signal.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace Tarvonix
{
  namespace GL
  {
    class ImageProgram;
  }
  class FeatureMapsRegistrationAlgorithm;
  class ImageRegistration;
  class LinkPose;
  class MINDDescriptorAlgorithm;
  class Properties;
  class SharedImage;
  class SharedImageSet;

  /// Registers a moving volume to a fixed one through dense descriptor images of both: learned DISA descriptors of
  /// the machine-learning plugin ("ML.DISAFeatures", reached by name) or MIND descriptors.
  ///
  /// `compute` only prepares. Both inputs are baked into world-aligned copies resampled to the isotropic "spacing"
  /// (the moving one with a mask), turned into descriptor images, the moving side weighted, and a
  /// `FeatureMapsRegistrationAlgorithm` built on the two descriptor images. The descriptors are a cache: a side is
  /// recomputed only when the configuration changed (the global-search block and the feature-map block aside) or
  /// its input turned by more than 1°; translations are followed through pose links. The registering is done by the
  /// actions (`initializePose`, `localRegistration`, `globalRegistration`), which record the moving poses in a
  /// `PoseHistory` for undo and redo.
  ///
  /// Keys: "spacing" (mm, `recommendedSpacing` of the inputs), "descriptorType" (DISA, MIND), "transformation"
  /// (Rigid, Affine), "weightType" (None, Image Variance, Feature Importance), "customWeightPremultiplied" (hidden:
  /// a caller's weight is not multiplied by the variance weight), "globalRegistration" (the search ranges and
  /// trials handed to the global search). Sub-blocks "Feature Maps Registration" (the registration's own settings,
  /// kept and applied to every new registration), "MIND" and "DISA" (the extractors' settings).
  ///
  /// Status of `compute`: 0 when descriptors and registration are ready, else 1 with an error line (category
  /// "DescriptorsRegistrationAlgorithm"). The actions never throw; they log what failed.
  ///
  /// Needs the caller's GL context (baking, MIND, the variance weight) and the default OpenCL environment (feature
  /// importance and the feature-map registration).
  class TARVONIX_REG_EXPORT DescriptorsRegistrationAlgorithm : public Algorithm, public SignalReceiver
  {
  public:
    enum DescriptorType : int
    {
      DISA = 0,
      MIND = 1,
    };
    enum Transformation : int
    {
      Rigid = 0,
      Affine = 1,
    };
    enum WeightType : int
    {
      None = 0,
      ImageVariance = 1,
      FeatureImportance = 2,
    };

    /// The settings the global search hands to the feature-map registration.
    class TARVONIX_REG_EXPORT GlobalRegistrationConfig : public Configurable
    {
    public:
      Parameter<double> p_rotationRange = {"rotationRange", 40.0, this};
      Parameter<double> p_translationRange = {"translationRange", 80.0, this};
      Parameter<int> p_searchTrials = {"searchTrials", 128, this};
    };

    static constexpr char const* kCategory = "DescriptorsRegistrationAlgorithm";
    /// Half size, in voxels of the preprocessed volume, of the neighbourhood of the variance weight.
    static constexpr int kVarianceRadius = 5;

    /// Neither set nor the optional custom moving weight is owned. Compiles the weight program: without a current
    /// GL context the object is still made, with status 1 and an error line.
    DescriptorsRegistrationAlgorithm(SharedImageSet& fixed, SharedImageSet& moving,
                                     SharedImageSet* customWeight = nullptr);
    ~DescriptorsRegistrationAlgorithm() override;

    /// Exactly two items, both 3-D image sets: fixed, then moving.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription() { return "two volumes: fixed, then moving"; }
    /// The smallest of the six spacings of the two focused images when they are all equal or all above 1 mm,
    /// else 1 mm.
    static double recommendedSpacing(SharedImageSet& fixed, SharedImageSet& moving);
    /// The machine-learning plugin's "ML.DISAFeatures" on the set, or none without that plugin.
    static std::unique_ptr<Algorithm> DISAAlgorithm(SharedImageSet* set);

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    /// Whether the configuration (without the global-search and feature-map blocks) differs from the one of the
    /// last call; the first call answers true. Stores the new configuration.
    bool configHasChanged();
    /// Model files handed to the DISA algorithm; an empty moving path means the fixed one.
    void setModelPaths(std::string fixedPath, std::string movingPath);
    std::string const& fixedModelPath() const { return m_fixedModelPath; }
    std::string const& movingModelPath() const { return m_movingModelPath; }

    // Descriptor cache and set-up.
    /// Recomputes what changed and builds the feature-map registration.
    void compute() override;
    bool computeMovingDescriptors();
    /// Replaces the moving input (a new pose history for another set) and recomputes its side.
    bool setMovingVolume(SharedImageSet& moving, SharedImageSet* customWeight);
    bool instantiateRegistrationAlgorithm();

    // Preprocessing and extraction.
    /// A world-aligned copy of the set's focused image at the "spacing", with a mask (its own, a thresholded
    /// ultrasound image, or everything the image covers) when asked; none on failure.
    std::unique_ptr<SharedImageSet> preprocessVolume(SharedImageSet& set, bool withMask) const;
    /// (descriptors, companion volume); both none on failure. MIND gives the volume back as its companion.
    std::pair<std::unique_ptr<SharedImageSet>, std::unique_ptr<SharedImageSet>>
    computeDescriptors(std::unique_ptr<SharedImageSet> volume, std::string const& modelPath);

    // Weights.
    /// The moving weight: the custom weight when given (resampled and masked), else by "weightType"; none for None
    /// and on failure.
    std::unique_ptr<SharedImageSet> computeWeight(SharedImageSet* customWeight) const;
    /// The local intensity variation of the preprocessed moving volume on the moving descriptors' grid, restricted
    /// to the mask when given, normalised to mean 1. None (with a warning) when it is 0 everywhere.
    std::unique_ptr<SharedImageSet> computeVarianceWeight(SharedImage* mask) const;

    // Actions.
    /// Moves the moving input onto the fixed input's position (translation only).
    void initializePose();
    void localRegistration();
    void globalRegistration();
    /// The similarity of the moving descriptor at a world point with every fixed descriptor, on the fixed grid; none
    /// for a point outside the moving descriptors or descriptors of unequal channel counts.
    std::unique_ptr<SharedImageSet> heatmap(Eigen::Vector3d const& worldPoint);
    /// Copies of the fixed and moving descriptors and of the moving weight (with display options).
    OwningDataList takeDescriptors();
    void setSimplifiedMode(bool simplified);
    bool simplifiedMode() const { return m_simplified; }
    /// A plain image registration of the DISA descriptor images, owned by the caller; none for MIND or without
    /// descriptors.
    std::unique_ptr<ImageRegistration> imageRegistration(bool movingDescriptorsMove);

    /// Wall time of the stages of the last `compute`, summed over both sides (0 for a stage it did not run).
    struct StageTimes
    {
      double preprocessingMs = 0.0;
      double extractionMs = 0.0;
      double weightMs = 0.0;
      double setupMs = 0.0;
    };
    StageTimes const& lastStageTimes() const { return m_stageTimes; }

    SharedImageSet& fixed() const { return *m_fixed; }
    SharedImageSet& moving() const { return *m_moving; }
    PoseHistory& poseHistory() { return *m_poseHistory; }
    SharedImageSet* fixedDescriptors() const { return m_fixedDescriptors.get(); }
    SharedImageSet* movingDescriptors() const { return m_movingDescriptors.get(); }
    SharedImageSet* preprocessedFixed() const { return m_preprocessedFixed.get(); }
    SharedImageSet* preprocessedMoving() const { return m_preprocessedMoving.get(); }
    SharedImageSet* movingWeight() const { return m_movingWeight.get(); }
    std::shared_ptr<FeatureMapsRegistrationAlgorithm> registration() const { return m_registration; }
    MINDDescriptorAlgorithm& mindExtractor() const { return *m_mind; }
    Algorithm* disaExtractor() const { return m_disa.get(); }

    Parameter<double> p_spacing = {"spacing", 1.0, this};
    Parameter<DescriptorType> p_descriptorType = {"descriptorType", DISA, this};
    Parameter<Transformation> p_transformation = {"transformation", Rigid, this};
    Parameter<WeightType> p_weightType = {"weightType", ImageVariance, this};
    Parameter<bool> p_customWeightPremultiplied = {"customWeightPremultiplied", true, this};
    SubProperty<GlobalRegistrationConfig> p_globalRegistration = {"globalRegistration", this};

  private:
    /// The configuration as `configHasChanged` compares it.
    std::unique_ptr<Properties> comparedConfiguration() const;
    /// Preprocesses and describes the fixed side; `advance` moves the progress task on by one step.
    bool computeFixedDescriptors(std::function<void()> const& advance);
    void dropDescriptors();
    /// Calls `addCurrentPose` when the moving pose differs from the history's current one.
    void recordIfMoved();
    std::unique_ptr<SharedImageSet> computeFeatureImportanceWeight(SharedImage* mask) const;
    /// The mask on the moving descriptors' dimensions.
    std::unique_ptr<SharedImage> resampledMask(SharedImage const& mask) const;

    SharedImageSet* m_fixed;
    SharedImageSet* m_moving;
    std::unique_ptr<PoseHistory> m_poseHistory;
    std::unique_ptr<SharedImageSet> m_preprocessedMoving;
    std::unique_ptr<SharedImageSet> m_preprocessedFixed;
    std::unique_ptr<SharedImageSet> m_movingDescriptors;
    std::unique_ptr<SharedImageSet> m_fixedDescriptors;
    mutable std::unique_ptr<GL::ImageProgram> m_weightProgram; // made when a GL context is first current
    SharedImageSet* m_customWeight;
    std::unique_ptr<SharedImageSet> m_movingWeight;
    std::unique_ptr<LinkPose> m_poseLink;
    std::unique_ptr<LinkPose> m_fixedPoseLink;
    Eigen::Matrix4d m_movingPoseSnapshot = Eigen::Matrix4d::Zero();
    Eigen::Matrix4d m_fixedPoseSnapshot = Eigen::Matrix4d::Zero();
    SignalConnection m_fixedDeformationConnection;
    std::unique_ptr<MINDDescriptorAlgorithm> m_mind;
    std::unique_ptr<Algorithm> m_disa;
    std::string m_fixedModelPath;
    std::string m_movingModelPath;
    std::shared_ptr<FeatureMapsRegistrationAlgorithm> m_registration;
    std::unique_ptr<Properties> m_savedFeatureMapsBlock;
    std::unique_ptr<Properties> m_configurationSnapshot;
    bool m_simplified = false;
    StageTimes m_stageTimes;
  };
} // namespace Tarvonix
