// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/AbstractImageRegistration.h"
#include "Reg/core/RegistrationConstruction.h"
#include "Reg/dense/DenseInputCheck.h"

#include "TarvonixLib/data/DataList.h"

#include "TarvonixLib/processing/VectorFieldFlowAlgorithm.h"

#include "TarvonixCore/Parameter.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  namespace GL
  {
    class ImageProgram;
  }
  class GlDenseDeformation;
  class SharedImage;

  /// Demons registration: registers a moving image set onto a fixed one with a dense displacement field, a
  /// `GlDenseDeformation` attached to the moving set. Pixels and poses of both sets stay as they are.
  ///
  /// The run goes coarse to fine over image pyramids (`ImagePyramid`, halving down to 8 voxels). Each level iterates
  /// demons steps on the GPU ("DemonsReg.frag", see `DemonsForce` for the force): one step per channel, the channel
  /// updates weighted and summed, optionally an Adam step, then combined with the current field by the adjustment
  /// (composition with the update's exponential, addition, or addition of the update's affine part), and the result
  /// smoothed with a Gaussian. A level ends when the mean normalised cross correlation of the channels changes by less
  /// than "tolAbs" (ten times that on coarser levels) or after "maxIterations"; its field is then propagated to the
  /// next finer level.
  ///
  /// Channels: the channels of the focused images (split into one image per channel), or, in multi-image mode, the
  /// images of the two sets, the i-th fixed with the i-th moving one.
  ///
  /// Values: before the pyramids `DenseInputCheck` refuses channel images with nothing to compare (no finite voxel,
  /// a constant image, a pair that does not overlap), logs how many voxels that are NaN or infinite every iteration
  /// leaves out (a sample that reads one lies outside its image, on both devices), and brings images whose values
  /// reach beyond single precision into it. A run whose final similarity is not finite fails.
  ///
  /// Progress: one task "Registering..." whose steps are the levels ("Registering level 2 of 4..."), each refined by
  /// its iterations, at its last step when the levels are done; opened once the inputs passed their checks.
  ///
  /// Parameters, in the order of the parameter tree:
  /// - "minLevel" (int, 1): finest level registered, 1 = full resolution (0 acts as 1);
  /// - "maxLevel" (int): number of pyramid levels; by default L − 2 for a fixed image whose largest axis has 2^L to
  ///   2^(L+1) − 1 voxels with L > 3, else 1 (5 without a fixed image). The old key "numLevels" is still read;
  /// - "halfKernelSize" (int, 2): the smoothing Gaussian has 2 · value + 1 weights per axis, σ = value / 2 voxels
  ///   (clamped to the level's size);
  /// - "alpha" (double, 2): bounds the step per iteration to "damping" / alpha voxels of the field;
  /// - "adjustment" (`Diffeomorphic`, `Additive`, `Affine`);
  /// - "gradientType" (`Reference`, `Moving`, `Symmetric`): which gradient drives the force;
  /// - "maxIterations" (int, 100) per level;
  /// - "restrictToInputs" (bool, true): no update where the fixed position or the deformed moving position leaves
  ///   its image;
  /// - "damping" (double, 1): step scaling of the force;
  /// - "useAdamOptimizer" (bool, false): scales the update by Adam's first and second moments (β1 0.9, β2 0.999,
  ///   both moments smoothed like the field);
  /// - "tolAbs" (double, 1e-6, hidden): convergence threshold of the similarity change;
  /// - "verbose" (bool, true): similarity lines in the log;
  /// - "noSmoothingFinalStep" (bool, false): the last iteration of the finest level keeps the unsmoothed field;
  /// - "affineSkip" (int, 1): projects the update every this many iterations under `Affine`;
  /// - "channelWeights" (list of double, hidden): one weight per channel, normalised to sum 1; empty: equal weights;
  /// - "device" (0 CPU, 1 GL, named by its attribute "values"; default GL): where the iteration runs. The CPU runs
  ///   `DemonsLevelIterationCpu`, the same steps, for levels without masks and adjustments other than `Affine`;
  ///   other levels run on the GPU (said at info level, once for each reason). Its attribute "devicesOfMode" names
  ///   the devices this registration has, for front ends that choose the device for the user, and its attribute
  ///   "cpuFallback", where the CPU iteration cannot take the current images (a mask, the `Affine` adjustment),
  ///   why their levels run on the GPU whatever "device" says.
  ///
  /// Action "reset" ("Reset"): `reset()`, status 0.
  ///
  /// Status: 0 success, 1 failure (logged in category "Reg.DemonsImageRegistration": the reason the inputs were
  /// refused, a GPU pass that failed, a final similarity that is not finite), 2 when the fixed set carries a
  /// deformation. Needs a current GL context for `compute`; without one the object is still made and `compute`
  /// fails with "Shader not available".
  class TARVONIX_REG_EXPORT DemonsImageRegistration : public AbstractImageRegistration
  {
  public:
    enum Adjustment : int
    {
      Diffeomorphic = 0,
      Additive = 1,
      Affine = 2,
    };
    enum GradientType : int
    {
      Reference = 0,
      Moving = 1,
      Symmetric = 2,
    };

    /// The codes of "device".
    static constexpr int kDeviceCpu = 0;
    static constexpr int kDeviceGl = 1;

    /// Log category of every line of this class.
    static constexpr char const* kCategory = "Reg.DemonsImageRegistration";
    /// The Adam step's decay rates of its first and second moments and its epsilon, alike on both devices.
    static constexpr double kAdamBeta1 = 0.9;
    static constexpr double kAdamBeta2 = 0.999;
    static constexpr double kAdamEpsilon = 1e-8;

    /// Keeps both sets (not owned), builds the parameters and, when the moving set has an image and a GL context is
    /// current, the GPU program. No deformation is attached yet (`initializeTransformationModel` does that).
    DemonsImageRegistration(SharedImageSet* fixed, SharedImageSet* moving, bool multiImageMode);
    ~DemonsImageRegistration() override;

    /// Two image sets (volumes, or else 2-D images), fixed then moving, the moving one without a deformation or
    /// with a dense one.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription()
    {
      return "two image sets of one kind (volumes, or 2-D images when neither is a volume): fixed, then moving";
    }

    /// The default of "maxLevel" for a fixed image of this size (see the class comment).
    static int defaultMaxLevel(Eigen::Vector3i const& fixedSize);

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    void compute() override;

    /// Attaches the dense deformation `compute` needs, unless the fixed set carries a deformation (status 2).
    void initializeTransformationModel() override;
    SharedImageSet* reference() const override { return image1(); }
    /// Stores the set and makes sure its image carries a `GlDenseDeformation`: one it has stays, another kind of
    /// deformation is converted ("Initializing from existing deformation of moving image"), none gives a zero field
    /// on the image's grid.
    void setImage2(SharedImageSet* moving) override;
    /// Sets the moving set's dense deformation to identity.
    void reset() override;
    bool isDeformable() const override { return true; }
    /// Mean normalised cross correlation of the last registered level (NaN before a run).
    double bestSimilarityValue() const override { return m_bestSimilarity; }
    /// "the finest level stopped at the limit of N iterations" when the last run's finest level ended at
    /// "maxIterations" rather than by "tolAbs"; empty otherwise.
    std::string limitReached() const override { return m_limitReached; }

    /// The device ("device" codes) that ran each level of the last `compute`, coarsest first: "device" CPU still
    /// leaves to the GPU the levels the CPU iteration cannot take.
    std::vector<int> const& levelDevices() const { return m_levelDevices; }

    /// The dense deformation D of the moving set (of its focused image; of frame 0 in multi-image mode, which all
    /// frames share after a run), null without one.
    std::shared_ptr<GlDenseDeformation> deformation() const;
    /// The frame of the moving set that carries D: 0 in multi-image mode, else the focused one (-1).
    int deformationFrame() const { return m_multiImageMode ? 0 : -1; }

    /// Registers one channel pair on one pyramid level; the driver calls it when there is exactly one pair.
    /// Subclasses replace the single-channel iteration here.
    virtual void runRegistration(SharedImage* fixed, SharedImage* moving, Progress* progress, bool isFinestLevel);
    /// The iteration of one pyramid level on n channel pairs; improves the field of the first moving image's dense
    /// deformation in place.
    void runMultiChannelRegistration(std::vector<SharedImage*> const& fixed, std::vector<SharedImage*> const& moving,
                                     Progress* progress, bool isFinestLevel);

    bool multiImageMode() const { return m_multiImageMode; }
    /// The GPU program of the demons step, null until it could be built.
    GL::ImageProgram* program() const { return m_program.get(); }
    /// The dimension the program and the flow algorithm were made for (0 before the program).
    int programDimension() const { return m_program ? m_programDimension : 0; }
    VectorFieldFlowAlgorithm const& flowAlgorithm() const { return *m_flowAlgorithm; }

    Parameter<int> p_minLevel = {"minLevel", 1, this};
    Parameter<int> p_maxLevel = {"maxLevel", 5, this};
    Parameter<int> p_halfKernelSize = {"halfKernelSize", 2, this};
    Parameter<double> p_alpha = {"alpha", 2.0, this};
    Parameter<Adjustment> p_adjustment = {"adjustment", Diffeomorphic, this};
    Parameter<GradientType> p_gradientType = {"gradientType", Symmetric, this};
    Parameter<int> p_maxIterations = {"maxIterations", 100, this};
    Parameter<bool> p_restrictToInputs = {"restrictToInputs", true, this};
    Parameter<double> p_damping = {"damping", 1.0, this};
    Parameter<bool> p_useAdamOptimizer = {"useAdamOptimizer", false, this};
    Parameter<double> p_tolAbs = {"tolAbs", 1e-6, this};
    Parameter<bool> p_verbose = {"verbose", true, this};
    Parameter<bool> p_noSmoothingFinalStep = {"noSmoothingFinalStep", false, this};
    Parameter<int> p_affineSkip = {"affineSkip", 1, this};
    Parameter<std::vector<double>> p_channelWeights = {"channelWeights", {}, this};
    Parameter<int> p_device = {"device", kDeviceGl, this};

  protected:
    /// Whether the focused images are registered as one pair with all their channels, rather than split into
    /// channel pairs of equal count: for subclasses whose measure reads several channels at once.
    virtual bool registersFocusedImagesWhole() const { return false; }
    /// How the channel images are brought into single precision when their values exceed it (see
    /// `DenseInputCheck`): both of a pair alike, since the demons force compares their intensities.
    virtual DenseInputCheck::Scaling intensityScaling() const { return DenseInputCheck::Scaling::SharedByPair; }
    /// The composition of the `Diffeomorphic` adjustment, made for the moving dimension by `createProgram`.
    VectorFieldFlowAlgorithm& flow() { return *m_flowAlgorithm; }
    void setBestSimilarity(double value) { m_bestSimilarity = value; }
    /// Marks the current run as failed: `compute` ends with status 1 after the levels.
    void failLevel() { m_levelFailedOnGpu = true; }
    /// Why the CPU iteration cannot take the current focused images, so that with "device" CPU their levels run on
    /// the GPU; nothing when it can or there are no images.
    virtual std::optional<std::string> cpuFallback() const;
    /// Logs that a level with "device" CPU runs on the GPU for `reason`, once a run for each reason: every level of
    /// the same images has it, and a line per level would read as news each time.
    void sayLevelRunsOnGpu(std::string const& reason);
    /// Keeps what a level's iteration ended with: its final similarity (none when it refused its inputs), and
    /// whether it was the finest level and stopped at "maxIterations".
    void recordLevel(std::optional<double> similarity, bool finestAtLimit, int maxIterations);
    /// Notes the device that runs the current level's iteration, for `levelDevices`.
    void recordLevelDevice(int device) { m_levelDevices.push_back(device); }
    /// Whether a run may end with this final similarity: false (logged) when it is not finite, for the images could
    /// not be compared.
    static bool finiteFinalSimilarity(double similarity);

    /// Builds the program for the moving set's current dimension (again when that changed); false, logged, when
    /// it cannot be built.
    bool createProgram();

  private:
    /// The checks of `compute` before any GPU work; false (status stays 1, logged) when the run must not start.
    bool validInputs(GlDenseDeformation const& deformation);
    /// The first parameter outside the range that `compute` accepts, with its value and range; empty when all are
    /// in range.
    std::string parameterOutOfRange() const;
    /// The composition of the `Diffeomorphic` adjustment for fields of this dimension, with its two parameters.
    void makeFlowAlgorithm(int dimension);
    /// The driver of `compute` once the inputs are valid.
    void registerLevels(std::shared_ptr<GlDenseDeformation> const& deformation);

    std::unique_ptr<GL::ImageProgram> m_program;
    int m_programDimension = 0;
    std::unique_ptr<VectorFieldFlowAlgorithm> m_flowAlgorithm;
    double m_bestSimilarity;
    bool m_multiImageMode;
    bool m_levelFailedOnGpu = false;
    std::string m_limitReached;
    std::vector<int> m_levelDevices;
    std::vector<std::string> m_gpuLevelReasonsSaid; ///< of the current run
  };

  /// Demons registrations are made for a compatible pair with multi-image mode off.
  template <>
  struct CompatibleRegistrationConstruction<DemonsImageRegistration>
  {
    static std::unique_ptr<DemonsImageRegistration> create(SharedImageSet* fixed, SharedImageSet* moving)
    {
      return std::make_unique<DemonsImageRegistration>(fixed, moving, false);
    }
  };
} // namespace Tarvonix
