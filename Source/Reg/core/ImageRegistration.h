// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/RegistrationConstruction.h"

#include "TarvonixCore/Signal.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/image/ImageDescriptor.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Tarvonix
{
  class AbstractImageRegistration;
  class LinkPose;
  class Optimizer;
  class ParametricImageRegistration;
  class Properties;
  class SharedImage;
  class SharedImageSet;

  /// The algorithm through which two image sets are registered. It is not a registration model itself: it owns
  /// one inner registration object built from a process-wide registry of transformation models, prepares the two
  /// inputs for it (zero masks on ultrasound, a video-memory budget, equal resolutions, the LC2 filter,
  /// normalisation), runs it on the prepared copies and brings the result back onto the inputs through pose links.
  ///
  /// Roles: image 1 and image 2 keep their order; `fixed()` is image 1 while "image2IsMoving" holds, else image 2.
  /// The inner object always gets the fixed set as its image 1. Modality rules and the LC2 filter speak of image 1
  /// and image 2, not of fixed and moving.
  ///
  /// Every model's settings survive while another model is active: a model switch (or a role swap) saves the
  /// inner object's configuration under the old model number and restores the stored one of the new model,
  /// which then wins over the modality defaults.
  ///
  /// Parameters: "image2IsMoving", "verbose", "Mode" (the registered model name) with a sub-block named after the
  /// model (the inner object's tree), "preprocessingOptions", "maxVRAM" (MB) and "targetRelSpacing".
  ///
  /// Status: set to 1 when `compute` starts; 1 when preprocessing fails, else the inner object's status.
  class TARVONIX_REG_EXPORT ImageRegistration : public Algorithm, public SignalReceiver
  {
  public:
    /// Model numbers; other modules may register further ones. -1 stands for no model yet.
    enum TransformationModel : int
    {
      NoModel = -1,
      Linear = 0,
      FFD = 1,
      TPS = 2,
      Demons = 3,
      GreedyDemons = 4,
      PolyRigid = 5,
      DisaDemons = 6,
      Gated4D = 7,
      Parametric = 8,
    };

    /// Bits of `preprocessingOptions` (8 has no meaning).
    enum PreprocessingOption : int
    {
      RestrictMemory = 1, ///< downsample to the "maxVRAM" budget
      AdjustSpacing = 2,  ///< resample the finer image by "targetRelSpacing"
      NoFiltering = 4,    ///< skip the LC2 gradient-magnitude filter
      Caching = 16,       ///< reuse the preprocessed copies when nothing changed
      Normalization = 32, ///< normalise the intensities of both images
    };
    using PreprocessingOptions = int;

    using Creator = std::function<AbstractImageRegistration*(SharedImageSet*, SharedImageSet*)>;
    using CompatibilityTest = std::function<bool(SharedImageSet*, SharedImageSet*)>;

    /// A registry record: display and configuration name, creator (the caller owns what it returns) and
    /// compatibility test of a model.
    struct Factory
    {
      std::string name;
      Creator creator;
      CompatibilityTest compatible;
    };

    // The model registry. It is filled once at plugin start-up and read without locking afterwards.

    /// Stores the record; false (logged) when the number is already registered, whose entry stays.
    static bool registerTransformationModel(TransformationModel model, std::string const& name, Creator creator,
                                            CompatibilityTest compatible);
    /// Registers class T: its creator constructs T(fixed, moving) (see `CompatibleRegistrationConstruction` for
    /// models that take more), its test asks `T::createCompatible` of the data list (fixed, moving) without an
    /// out-pointer.
    template <class T>
    static bool registerTransformationModel(TransformationModel model, std::string const& name);
    static bool unregisterTransformationModel(TransformationModel model);
    /// The registered numbers, ascending.
    static std::vector<TransformationModel> registeredTransformationModels();
    /// The registered name; empty when the number is not registered.
    static std::string transformationModelName(TransformationModel model);
    static bool isTransformationModelCompatible(TransformationModel model, SharedImageSet* fixed,
                                                SharedImageSet* moving);

    /// Builds the inner object of `model` (or of Linear when `model` is not registered; throws std::runtime_error
    /// when Linear is not registered either) and sets the video-memory budget from the GL device.
    ImageRegistration(SharedImageSet* image1, SharedImageSet* image2, TransformationModel model = Linear,
                      bool image2IsMoving = true);
    ~ImageRegistration() override;

    /// Two to four image sets of one kind (3-D, or else 2-D); the third and fourth are weight images of a
    /// parametric model.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription();

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    /// Preprocessing plus run of the inner object, reporting through the status.
    void compute() override;
    /// That of the model's registration: the limit that ended its last run, in words.
    std::string limitReached() const override;
    /// That of the model's registration: its final similarity.
    ResultValues resultValues() const override;
    /// That of the model's registration: what its last run found that the user must hear of.
    std::string resultSummary() const override;
    /// Prepares both inputs for the current model; true when the prepared images are ready (also from the cache).
    virtual bool computePreprocessing();
    /// Resets the inner object (pose and deformation of the moving set).
    virtual void reset();

    void setTransformationModel(TransformationModel model);
    TransformationModel transformationModel() const { return m_model; }
    AbstractImageRegistration* registrationObject() { return m_registration.get(); }
    AbstractImageRegistration const* registrationObject() const { return m_registration.get(); }
    /// The inner object when it is parametric, else null.
    ParametricImageRegistration* parametric();
    ParametricImageRegistration const* parametric() const;

    /// Hands the optimiser to a parametric inner object; nothing otherwise.
    void setOptimizer(std::shared_ptr<Optimizer> optimizer);
    std::shared_ptr<Optimizer> optimizer() const;

    SharedImageSet* image1() const { return m_image1; }
    SharedImageSet* image2() const { return m_image2; }
    SharedImageSet* fixed() const { return m_image2IsMoving ? m_image1 : m_image2; }
    SharedImageSet* moving() const { return m_image2IsMoving ? m_image2 : m_image1; }
    /// Makes one of the two inputs the moving set (rebuilding the inner object with its settings kept); another
    /// set is refused with an error line.
    void setMoving(SharedImageSet* set);
    void setFixed(SharedImageSet* set);
    bool image2IsMoving() const { return m_image2IsMoving; }

    bool isDeformable() const;
    /// The inner object's best value of its last run; NaN without an inner object.
    double bestSimilarityValue() const;
    /// Whether the inner model measures with LC2, or with LNCC (their images are budgeted by voxel count).
    bool usesLC2() const;
    bool usesLNCC() const;

    void setPreprocessingOptions(PreprocessingOptions options) { m_options = options; }
    PreprocessingOptions preprocessingOptions() const { return m_options; }
    static PreprocessingOptions defaultPreprocessingOptions() { return RestrictMemory | Caching; }
    /// Stores the budget in MB, raised to 64 when below 65.
    void setMaximumMemory(int megabytes);
    int maximumMemory() const { return m_maxMemoryMb; }
    void setTargetRelativeSpacing(double spacing) { m_targetRelSpacing = spacing; }
    double targetRelativeSpacing() const { return m_targetRelSpacing; }
    /// Enables the info lines of configuration and preprocessing.
    void setVerbose(bool verbose) { m_verbose = verbose; }
    bool verbose() const { return m_verbose; }

    /// The preprocessed copies of the last preprocessing; null when the input itself is used.
    SharedImageSet* image1Preprocessed() const { return m_image1Preprocessed.get(); }
    SharedImageSet* image2Preprocessed() const { return m_image2Preprocessed.get(); }

    /// Gives every frame of `set` one shared mask that excludes its zero-valued pixels, shrunk by `size` voxels.
    /// Silent when no mask can be made (no GL context, unsupported image).
    static void setErodedZeroMask(SharedImageSet* set, int size);

    /// Connected to the copies' deformation signal during a run: a deformation that the model attached to a copy
    /// is handed to the copy's input.
    void deformationChanged(SharedImage const* image);

    /// The budget in MB for a device with `videoGiB` of video and `systemGiB` of system memory.
    static int memoryBudgetForDevice(long long videoGiB, long long systemGiB);
    /// Dimensions that fit `maxVramMb` for an image of `dimensions` and `factor` bytes per voxel and 4 bytes per
    /// channel; the dimensions themselves when they fit already.
    static Eigen::Vector3i restrictedDimensions(Eigen::Vector3i const& dimensions, int maxVramMb, int factor);

  private:
    /// The descriptors of the images a parametric model's measure of `mode` will compare (reference, then the
    /// other), after the preprocessing that the current options and a measure of that mode call for (the LC2
    /// filter, normalisation).
    std::pair<ImageDescriptor, ImageDescriptor> measuredImagesForecast(int mode) const;
    /// What a completed preprocessing depended on; a run with the same values reuses its copies.
    struct CacheKey
    {
      int options = 0;
      Eigen::Vector3i dimensions1 = Eigen::Vector3i::Zero();
      Eigen::Vector3i dimensions2 = Eigen::Vector3i::Zero();
      int maxMemoryMb = 0;
      double targetRelSpacing = 0.0;
      bool image2IsMoving = false;
      int filter = 0;
      // Which pixels were preprocessed: the copies are stale once an input shows another frame or new pixels.
      std::weak_ptr<SharedImage> image1;
      std::weak_ptr<SharedImage> image2;
      std::uint64_t revision1 = 0;
      std::uint64_t revision2 = 0;
    };
    /// The image of one input while the pipeline runs: the input itself until a step makes a copy.
    struct WorkingImage;

    static std::map<TransformationModel, Factory>& factories();
    /// The data list (fixed, moving) that compatibility tests get.
    static DataList pairList(SharedImageSet* fixed, SharedImageSet* moving);

    void queryMaximumMemory();
    bool cacheHit() const;
    CacheKey currentCacheKey() const;
    bool restrictMemory(WorkingImage& working, int factor) const;
    bool resample(WorkingImage& working, Properties& parameters) const;
    bool adjustSpacing(WorkingImage& image1, WorkingImage& image2) const;
    bool applyLC2Filter(WorkingImage& working) const;
    void normalize(WorkingImage& working) const;
    void applyModalityDefaults();
    void applyModelOverrides();
    void connectCopies();

    TransformationModel m_model = NoModel;
    std::unique_ptr<AbstractImageRegistration> m_registration;
    std::map<TransformationModel, std::unique_ptr<Properties>> m_modelConfigurations;
    PreprocessingOptions m_options = RestrictMemory | Caching;
    int m_maxMemoryMb = 512;
    double m_targetRelSpacing = 0.5;
    bool m_verbose = true;
    SharedImageSet* m_image1;
    SharedImageSet* m_image2;
    std::unique_ptr<SharedImageSet> m_image1Preprocessed;
    std::unique_ptr<SharedImageSet> m_image2Preprocessed;
    bool m_image2IsMoving;
    std::unique_ptr<LinkPose> m_link1;
    std::unique_ptr<LinkPose> m_link2;
    CacheKey m_cacheKey;
    std::vector<SignalConnection> m_copyConnections;
  };

  template <class T>
  bool ImageRegistration::registerTransformationModel(TransformationModel model, std::string const& name)
  {
    return registerTransformationModel(
        model, name,
        [](SharedImageSet* fixed, SharedImageSet* moving) -> AbstractImageRegistration*
        {
          // The registry's callers take ownership.
          return CompatibleRegistrationConstruction<T>::create(fixed, moving).release();
        },
        [](SharedImageSet* fixed, SharedImageSet* moving)
        { return T::createCompatible(pairList(fixed, moving), nullptr); });
  }
} // namespace Tarvonix
