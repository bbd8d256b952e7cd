// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/LearningSampleDraws.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixCore/Parameter.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Tarvonix
{
  class DataList;
  class GlImage;
  class SharedImageSet;
  namespace GL
  {
    class ImageProgram;
  }

  /// Produces training samples for a learned similarity measure from two aligned image sets with the same number of
  /// frames, a reference and a moving set: for every frame it draws random rigid motions of the moving image and
  /// renders one sample per motion in one GPU pass of "TarvonixReg/GenerateSMLearningData.frag": a value image (what
  /// a similarity network sees) and a label image (the drawn motion relative to the true alignment). `takeOutput`
  /// hands over the value set ("Values") and the label set ("Labels"), each holding frames × motions images, frame
  /// by frame and motion by motion; the images keep the default pose.
  ///
  /// Value image (float): channel 0 the reference intensity, channel 1 the moving intensity under the drawn motion
  /// (plus "LC2 weight" times the local similarity map of the reference against the moved image, when one is
  /// computed), and with "gradientOut" channel 2 the moving gradient magnitude (per pixel step, times
  /// "gradientScaling"; taken from the LC2-preprocessed moving image when there is one). With "maskZeroPixels" a
  /// texel whose reference intensity is 0 is 0 in every channel.
  ///
  /// Label image, from the displacement d (reference-image millimetres, times "Extent factor") from a sampled
  /// reference point to the reference point whose true moving position the drawn motion sampled instead:
  /// - default: 1 float channel |d|;
  /// - "Use displacement as label": 3 float channels d;
  /// - "classification threshold" > 0: unsigned 8-bit, class 1 where |d| ≤ threshold (aligned) and 0 elsewhere;
  ///   with "Use displacement as label" as well, 3 channels, channel k the class of |d_k|.
  ///
  /// Sampling grid: the reference frame's own grid ("resampleSpacing" 0), or an isotropic grid of that spacing
  /// (millimetres) over the reference frame's extent, which "perturbReference" turns by a uniformly random rotation
  /// for every motion but the first of a frame; the rotated grid then covers the box around the reference's non-zero
  /// content (`FitBoundingBoxAlgorithm`), enlarged to whole pixels.
  ///
  /// Motions: "numberOfPoses" per frame (at least 1; 1 when both ranges are 0 and the grid is not turned), each a
  /// rotation by up to ±"rotationRange" degrees per axis about a random point within a quarter of the reference's
  /// extent of its centre, then a translation by up to ±"translationRange" millimetres per axis; with
  /// "includeIdentity" the first motion of every frame is no motion. The random numbers come from a per-instance
  /// engine (`setSeed`, default `LearningSampleDraws::DefaultSeed`): equal seeds and inputs give equal samples.
  /// `samples()` and the label set's properties (one block "Sample" per sample) record what was drawn.
  ///
  /// Masks: when the reference or the moving set is ultrasound, every value image carries an intensity mask that
  /// excludes the value 0.
  ///
  /// Built with the default constructor the algorithm is in its feature-only mode, in which the machine-learning
  /// measure calls `valueOutputChannels` and `processVolume` to render the value image of its pair; it then has
  /// no image sets of its own, only the first four parameters below, and `compute` produces nothing.
  ///
  /// Parameters: "maskZeroPixels" (bool, true), "gradientOut" (bool, false), "gradientScaling" (double, 3.0),
  /// "valueScaling" (int, 0: when at least 1 intensities are multiplied by valueScaling / the moving image's
  /// intensity scale, else by 1); two-set mode only: "numberOfPoses" (int, 5), "translationRange" (double, 3.0 mm),
  /// "rotationRange" (double, 3.0°), "includeIdentity" (bool, false), "classification threshold" (double, 0),
  /// "LC2 weight" (double, 0: > 0 computes a local similarity map), "LC2 patch size" (int, 3), "Use LNCC" (bool,
  /// false: LNCC instead of LC2 for the map), "Extent factor" (double, 1.0), "resampleSpacing" (double, 0 mm; a
  /// negative value counts as 0, with a warning), "perturbReference" (bool, false; needs resampling, otherwise
  /// `compute` warns and clears it), "Use displacement as label" (bool, false).
  ///
  /// Errors: `compute` sets the status to 0 when it starts, 2 (logged) when the sets differ in frame count (no
  /// output) and 1 (logged) when a frame has no GPU copy (the samples made so far stay). A frame whose LC2
  /// preprocessing gives nothing gets no similarity map, with a warning.
  ///
  /// Use on the GL thread; the program is kept from the first `processVolume` to the destruction.
  class TARVONIX_REG_EXPORT GenerateSimMeasureLearningDataAlgorithm : public Algorithm
  {
  public:
    /// What one sample was made of: its frame and motion index, the matrices of its GPU pass (see `processVolume`)
    /// and what was drawn for it (no motion for the identity sample of "includeIdentity"; a grid rotation only for
    /// turned grids).
    struct Sample
    {
      int frame = 0;
      int motionIndex = 0;
      Eigen::Matrix4d transformRef = Eigen::Matrix4d::Identity();
      Eigen::Matrix4d transformMov = Eigen::Matrix4d::Identity();
      Eigen::Matrix4d groundTruth = Eigen::Matrix4d::Identity();
      std::optional<LearningSampleMotion> motion;
      std::optional<Eigen::Quaterniond> gridRotation;
    };

    /// Feature-only mode: no image sets, defaults applied.
    GenerateSimMeasureLearningDataAlgorithm();
    /// Two-set mode on a reference and a moving set (not owned), defaults applied.
    GenerateSimMeasureLearningDataAlgorithm(SharedImageSet& reference, SharedImageSet& moving);
    ~GenerateSimMeasureLearningDataAlgorithm() override;

    /// Exactly two image sets of kind 4 (or, when the list holds none, of kind 2), with equal frame counts and
    /// single-channel first images. With `output`, a new algorithm on (reference = first, moving = second).
    static bool createCompatible(DataList const& data, Algorithm** output);

    /// Generates the samples (see the class); returns at once without image sets (feature-only mode).
    void compute() override;
    /// The value set and then the label set, each when present; the algorithm keeps neither.
    OwningDataList takeOutput() override;

    /// 3 with "gradientOut", else 2.
    int valueOutputChannels() const;

    /// One GPU pass: value texel p (texture coordinate of `valueOut`) shows the reference at transformRef · p and
    /// the moving image at transformMov · transformRef · p. With `labelOut` the label of the motion is rendered as
    /// well (`groundTruth` maps reference to moving texture coordinates under the true alignment; `simImg`, on the
    /// reference grid, adds a similarity map). Nothing when `refImg`, `movImg` or `valueOut` is null. `simImg` and
    /// `labelOut` may be null.
    void processVolume(GlImage* refImg, GlImage* movImg, GlImage* valueOut, Eigen::Matrix4d const& transformMov,
                       GlImage* simImg, GlImage* labelOut, Eigen::Matrix4d const& groundTruth,
                       Eigen::Matrix4d const& transformRef);

    /// The definitions text of a pass over these images (the shader's header lists them), in this order:
    /// MASK_ZERO_PIXELS; with labels USE_SIM, CLASSIFICATION and USE_DISPLACEMENTS_AS_LABELS, without them
    /// IMAGES_ONLY; then REF_3D, MOV_3D and MOV_GRADIENT by the images' slices and channels.
    std::string definitions(GlImage const& refImg, GlImage const& movImg, bool withSimilarity, bool withLabels) const;

    /// Restarts the random numbers: the next `compute` draws from `seed`.
    void setSeed(std::uint64_t seed) { m_draws.setSeed(seed); }
    std::uint64_t seed() const { return m_draws.seed(); }

    /// The samples of the last `compute`, in output order.
    std::vector<Sample> const& samples() const { return m_samples; }

    Parameter<bool> p_maskZeroPixels = {"maskZeroPixels", true, this};
    Parameter<bool> p_gradientOut = {"gradientOut", false, this};
    Parameter<double> p_gradientScaling = {"gradientScaling", 3.0, this};
    Parameter<int> p_valueScaling = {"valueScaling", 0, this};
    // Two-set mode only: the feature-only constructor unregisters them.
    Parameter<int> p_numberOfPoses = {"numberOfPoses", 5, this};
    Parameter<double> p_translationRange = {"translationRange", 3.0, this};
    Parameter<double> p_rotationRange = {"rotationRange", 3.0, this};
    Parameter<bool> p_includeIdentity = {"includeIdentity", false, this};
    Parameter<double> p_classificationThreshold = {"classification threshold", 0.0, this};
    Parameter<double> p_lc2Weight = {"LC2 weight", 0.0, this};
    Parameter<int> p_lc2PatchSize = {"LC2 patch size", 3, this};
    Parameter<bool> p_useLNCC = {"Use LNCC", false, this};
    Parameter<double> p_extentFactor = {"Extent factor", 1.0, this};
    Parameter<double> p_resampleSpacing = {"resampleSpacing", 0.0, this};
    Parameter<bool> p_perturbReference = {"perturbReference", false, this};
    Parameter<bool> p_useDisplacementAsLabel = {"Use displacement as label", false, this};

  private:
    class FrameSampler;

    /// The frame count to sample, or nothing (status and log set) when the sets cannot be sampled.
    std::optional<int> checkedFrameCount();
    /// "resampleSpacing", a negative value counted as 0 (with a warning).
    double resampleSpacing() const;

    SharedImageSet* m_reference = nullptr;
    SharedImageSet* m_moving = nullptr;
    std::unique_ptr<SharedImageSet> m_valueOutput;
    std::unique_ptr<SharedImageSet> m_labelOutput;
    std::unique_ptr<GL::ImageProgram> m_program;
    bool m_featureOnly = true;
    LearningSampleDraws m_draws;
    std::vector<Sample> m_samples;
  };
} // namespace Tarvonix
