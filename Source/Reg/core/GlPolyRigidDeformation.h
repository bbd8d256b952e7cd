// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/deformations/ParametricDeformation.h"

#include "TarvonixCore/Signal.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class GlDenseDeformation;
  class SharedImageSet;
  namespace GL
  {
    class ImageProgram;
  }

  /// A poly-rigid deformation: the image is divided into K rigid segments (one label mask each), every segment
  /// moves by its own rigid motion, and points in between move by a blend of the segment motions weighted by their
  /// distance to the segments. Evaluated on the GPU only: the GLSL include "TarvonixReg/PolyRigidDefDistVol.glh"
  /// (the blend, its modes and its uniforms are documented there) reads one float distance volume per segment.
  ///
  /// Segments: `initialSegmentMatrices` (undeformed) and `currentSegmentMatrices` (now) are the segments' to-world
  /// matrices; segment i moves by E_i = current_i · initial_i⁻¹. The distance volumes lie where the segments
  /// currently are: whoever moves the label frames moves the distance volumes with them (the stand-alone
  /// `PolyRigidDeformationAlgorithm` does), which marks the caches dirty.
  ///
  /// Parameters: [the distance exponent, with `setUseDistanceExponentialAsParam`], then per segment t_x, t_y, [t_z],
  /// [2·a], [2·b], [2·c] of E_i in `Pose::matToEuler` terms (millimetres and degrees), the bracketed ones as the
  /// segment's `RigidSegmentParameters` select. Setting parameters moves the frames of the label set (one change
  /// signal for all of them) and sends an event of type 1; configuration changes send type 0.
  ///
  /// Caches: two half-resolution fields over 1.25 times the reference image's box (half float, 3 channels, world
  /// millimetres), written by one GPU pass of "TarvonixReg/ComputePolyRigidDefDistVol.frag": `primaryCache` holds
  /// the displacement (as `displacement` would give it), `secondaryCache` the reverse direction (where an undeformed
  /// point goes). The pass runs inside `setIncludeArguments` after the distance volumes moved, then `cacheUpdated`
  /// is emitted.
  ///
  /// CPU: there is no dense CPU field (`displacement` warns and gives zero); `displacePoint` approximates the blend
  /// with inverse distances to the segments' initial positions.
  ///
  /// Limits: at most `maxDistanceVolumes` distance volumes, so that a program using the include can still bind its
  /// own textures; more are refused at construction (error line, inert deformation). A deformation without distance
  /// volumes is inert: no GLSL text (so no GPU form), nothing set by `setIncludeArguments`, dimension 0.
  class TARVONIX_REG_EXPORT GlPolyRigidDeformation : public ParametricDeformation, public SignalReceiver
  {
  public:
    enum Mode : int
    {
      Backwards = 0,
      Forwards = 1,
      OnlyRigid = 2,
    };

    /// Which motion components of a segment are parameters; the in-plane translations always are.
    struct RigidSegmentParameters
    {
      bool translateZ = true;
      bool rotateX = true;
      bool rotateY = true;
      bool rotateZ = true;
      bool operator==(RigidSegmentParameters const&) const = default;
      int count() const { return 2 + int(translateZ) + int(rotateX) + int(rotateY) + int(rotateZ); }
    };

    /// Every GL 4.5 fragment stage samples at least 16 textures; the warp and the measures keep 4 for the image and
    /// its masks.
    static constexpr int maxDistanceVolumes = 12;

    /// `distanceVolumes`: one float distance volume per segment, each with its pose (owned; may be null).
    /// `reference`: its focused image defines the cache grid and whether the include is 3-D (not owned).
    /// `labels`: one mask frame per segment, moved with the segments (not owned; may be null).
    GlPolyRigidDeformation(std::unique_ptr<SharedImageSet> distanceVolumes, SharedImageSet const& reference,
                           SharedImageSet* labels);
    /// The same, owning the label set.
    GlPolyRigidDeformation(std::unique_ptr<SharedImageSet> distanceVolumes, SharedImageSet const& reference,
                           std::unique_ptr<SharedImageSet> labels);
    /// From label masks: a single-frame label map is first split into one mask per label (`labelToMultiLabel`,
    /// owned by the deformation); the distance volumes are computed from the masks.
    GlPolyRigidDeformation(SharedImageSet& labels, SharedImageSet const& reference);
    /// From one mask per frame, used as given (null: no distance volumes).
    GlPolyRigidDeformation(SharedImageSet* labels, SharedImageSet const& reference);
    ~GlPolyRigidDeformation() override;

    std::unique_ptr<Deformation> clone() const override;
    std::string id() const override { return "GlPolyRigidDeformation"; }
    /// Warns "Unsupported CPU displacement called" and returns zero: the blend exists on the GPU only.
    Eigen::Vector3d displacement(Eigen::Vector3d const& world) const override;
    /// Inverse-distance blend of the segments' inverse motions around their initial positions; `world` itself
    /// without segments.
    Eigen::Vector3d displacePoint(Eigen::Vector3d const& world) const override;
    bool isIdentity() const override;
    /// The current poses become the undeformed state.
    void setIdentity() override;
    /// 0 without distance volumes, else the dimension of the focused distance volume.
    int dimension() const override;

    Substitution includeCodeSubstitution() const override;
    std::optional<std::string> source() const override;
    /// Refreshes the caches when the distance volumes moved, then sets the uniforms of the include for `image`;
    /// returns the number of distance volumes (0, setting nothing, without image or volumes).
    int setIncludeArguments(GL::Program& program, SharedImage const* image, std::string const& prefix) const override;

    int numberOfParameters() const override;
    void setParameters(std::vector<double> const& parameters) override;
    void parameters(std::vector<double>& parameters) const override;
    using ParametricDeformation::parameters;

    /// "initialSegmentMatrices", "currentSegmentMatrices", "convergenceFallbackMode", "distanceExponential",
    /// "sphereMode" (a missing key keeps its value); sends an event of type 0.
    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    void setInitialSegmentMatrices(std::vector<Eigen::Matrix4d> const& matrices);
    void setSphereMode(bool sphereMode);
    bool sphereMode() const { return m_sphereMode; }
    void setMode(Mode mode);
    Mode mode() const { return m_mode; }
    void setUseDistanceExponentialAsParam(bool use);
    bool useDistanceExponentialAsParam() const { return m_useDistanceExponentialAsParam; }
    /// index ≥ 0: the flags of segment `index` (event type 0); index < 0: the flags of every segment and the default
    /// for later ones (no event).
    void setParametersToUse(RigidSegmentParameters const& flags, int index);
    std::vector<RigidSegmentParameters> const& segmentParameters() const { return m_segmentParameters; }
    RigidSegmentParameters const& defaultSegmentParameters() const { return m_defaultSegmentParameters; }

    int segmentCount() const { return static_cast<int>(initialSegmentMatrices.size()); }
    SharedImageSet* distanceVolumes() const { return m_distanceVolumes.get(); }
    SharedImageSet* labelSet() const { return m_labelSet; }
    SharedImageSet const* referenceSet() const { return m_referenceSet; }
    bool isCacheDirty() const { return m_cacheDirty; }

    /// Emitted after each refill of the caches.
    mutable Signal<> cacheUpdated;
    std::vector<Eigen::Matrix4d> currentSegmentMatrices;
    std::vector<Eigen::Matrix4d> initialSegmentMatrices;
    std::shared_ptr<GlDenseDeformation> primaryCache;
    std::shared_ptr<GlDenseDeformation> secondaryCache;

    int convergenceFallbackMode = 0;
    float distanceExponential = 1.5f;
    int inversionSteps = 50;

  private:
    GlPolyRigidDeformation(GlPolyRigidDeformation const& other);
    /// The label-map constructor once the map is split (`split` null: `labels` are the masks).
    GlPolyRigidDeformation(SharedImageSet const& reference, SharedImageSet& labels,
                           std::unique_ptr<SharedImageSet> split);
    /// The distance volumes and caches of a new deformation (the main constructors end here).
    void adoptDistanceVolumes();
    void createCaches();
    /// Fills both caches on the GPU when the distance volumes moved since the last fill.
    void recomputeDeformation() const;
    RigidSegmentParameters const& flagsOf(std::size_t segment) const;

    SharedImageSet const* m_referenceSet = nullptr;
    Mode m_mode = Backwards;
    std::unique_ptr<SharedImageSet> m_distanceVolumes;
    mutable bool m_cacheDirty = true;
    mutable std::unique_ptr<GL::ImageProgram> m_cacheProgram;
    bool m_sphereMode = false;
    std::vector<RigidSegmentParameters> m_segmentParameters;
    RigidSegmentParameters m_defaultSegmentParameters;
    bool m_useDistanceExponentialAsParam = false;
    SharedImageSet* m_labelSet = nullptr;
    std::unique_ptr<SharedImageSet> m_ownedLabelSet;
  };

  /// One uint8 mask frame per label of a single-frame label map, each cropped to its label with its own pose.
  TARVONIX_REG_EXPORT std::unique_ptr<SharedImageSet> labelToMultiLabel(SharedImageSet& labelMap);
} // namespace Tarvonix
