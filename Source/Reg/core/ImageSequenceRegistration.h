// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  class Deformation;
  class ImageRegistration;
  class SharedImageSet;

  /// Registers the frames of one image set frame by frame: every selected frame in turn is the moving image and is
  /// registered either to one fixed reference frame or to the frame registered just before it. Each pair is
  /// registered by one owned `ImageRegistration`, whose model and settings are chosen as for two images.
  ///
  /// In FixedFrame mode a pass starts each frame from its own pose corrected as the registration corrected the frame
  /// before it in processing order (its own pose to its result, taken on the world side), so that a motion that
  /// grows smoothly from the reference stays within the measure's reach of every frame's start, and frames that
  /// carry tracked poses keep them as the base. The first frame of a pass, the one after the reference and the one
  /// after a frame whose registration failed start from their own pose.
  ///
  /// The pair is held by two one-frame holder sets that share the frames' images with the sequence, so whatever
  /// the registration writes onto the moving holder (pose, deformation) lands on that frame of the sequence.
  /// A reference frame that carries a deformation is registered to in its baked form.
  ///
  /// Parameters: "referenceMode" ("FixedFrame", anything else is PreviousFrame), "referenceFrame", "backwards",
  /// "verbose" and the sub-block "ImageRegistration". `compute()` ends with status 0 when every pair registered;
  /// a pair whose registration failed is named with its reason (the last error its registration logged), the other
  /// frames are still registered, and the run ends with status 1. A reference frame that names no frame ends it with
  /// 2, a deformable model without a deformation on any selected frame with 3.
  class TARVONIX_REG_EXPORT ImageSequenceRegistration : public Algorithm
  {
  public:
    enum ReferenceFrameMode : int
    {
      FixedFrame = 0,    ///< every frame is registered to the reference frame
      PreviousFrame = 1, ///< every frame is registered to its predecessor in processing order
    };

    /// A sequence of at least two frames.
    explicit ImageSequenceRegistration(SharedImageSet* image);
    ~ImageSequenceRegistration() override;

    /// Exactly one image set of several frames (volumes, or 2-D frames when the list holds no volume sequence).
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription();

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    /// Registers every selected frame (all frames when at most one is selected).
    void compute() override;
    /// Registers one frame to its reference; a failure is kept for `compute()` to report (the status is its).
    void compute(int frame);
    /// Restores the matrices and deformations the frames had at construction.
    void reset();
    /// The final similarity of every frame registered by the last `compute()` as a frame column (NaN for the
    /// reference and for frames not registered).
    ResultValues resultValues() const override;

    /// The similarity each frame's registration ended with (the optimiser's best value), indexed by frame; NaN for
    /// frames the last run did not register (the reference frame, unselected frames, a pair whose registration
    /// failed). A frame far below the others' values usually stopped in a local optimum.
    std::vector<double> const& finalSimilarities() const { return m_finalSimilarities; }

    ImageRegistration* registrationObject() { return m_registration.get(); }
    ImageRegistration const* registrationObject() const { return m_registration.get(); }
    SharedImageSet* image() const { return m_image; }

    void setReferenceMode(ReferenceFrameMode mode) { m_referenceMode = mode; }
    ReferenceFrameMode referenceMode() const { return m_referenceMode; }
    void setReferenceFrame(int frame) { m_referenceFrame = frame; }
    int referenceFrame() const { return m_referenceFrame; }
    void setBackwards(bool backwards) { m_backwards = backwards; }
    bool isBackwards() const { return m_backwards; }

  private:
    /// Gives every selected frame without deformation a clone of the first one found; false (logged) when no
    /// selected frame has one.
    bool prepareDeformations();
    /// The correction that the pass found for the frame processed before `frame`, to start `frame` from; nothing
    /// outside a pass, after a frame not registered, and after one that does not lie between `frame` and the
    /// reference frame.
    std::optional<Eigen::Matrix4d> startCorrection(int frame) const;

    /// What a `compute()` pass knows of the frames it registered so far.
    struct Pass
    {
      std::vector<std::optional<Eigen::Matrix4d>> corrections; ///< per frame: its own pose⁻¹ × its result
      int previousFrame = -1; ///< the frame processed before the current one, -1 for the first
    };

    SharedImageSet* m_image;
    std::unique_ptr<SharedImageSet> m_fixedHolder;
    std::unique_ptr<SharedImageSet> m_movingHolder;
    std::unique_ptr<ImageRegistration> m_registration;
    std::unique_ptr<SharedImageSet> m_bakedReference;
    bool m_backwards = false;
    ReferenceFrameMode m_referenceMode = FixedFrame;
    int m_referenceFrame = 0;
    bool m_verbose = true;
    std::vector<Eigen::Matrix4d> m_initialMatrices;
    std::vector<std::unique_ptr<Deformation>> m_initialDeformations;
    std::vector<double> m_finalSimilarities;
    std::map<int, std::string> m_failures; ///< frame → why its registration failed, in the last `compute()`
    int m_pairsRegistered = 0;             ///< the frames the last `compute()` registered, failed ones included
    std::optional<Pass> m_pass; ///< only while `compute()` runs
  };
} // namespace Tarvonix
