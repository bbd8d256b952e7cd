// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/GlPolyRigidDeformation.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/Signal.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;

  /// Builds a poly-rigid deformation for an image set from a label map of its segments, attaches it to the image
  /// and keeps it in step with the segment poses: whenever a segment's label frame moves (in the host, or through
  /// the deformation's parameters during a poly-rigid registration), the deformation's current matrices and the
  /// segment's distance volume follow.
  ///
  /// Segments: a single-frame label map is cropped into one mask per label (each with its own pose; handed out by
  /// `takeOutput`); a multi-frame map is one mask per frame already. With a second label map of the same segments
  /// in their target poses, every segment is first registered rigidly onto its counterpart (centres aligned, then
  /// a rigid registration of the masks), so the deformation starts out mapping the first segmentation onto the
  /// second.
  ///
  /// Parameters: "sphereMode" (false) and "mode" (Backwards, Forwards, Only Rigid) reach the deformation at once;
  /// "inversionSteps" (50) at the next change of the label frames.
  ///
  /// Status 0 once built; a second label map with another number of segments is refused ("Invalid size of second
  /// label map provided") and nothing is built. Needs a current GL context when a second label map is given.
  class TARVONIX_REG_EXPORT PolyRigidDeformationAlgorithm : public Algorithm, public SignalReceiver
  {
  public:
    PolyRigidDeformationAlgorithm(SharedImageSet& image, SharedImageSet& labels, SharedImageSet* secondLabels);
    ~PolyRigidDeformationAlgorithm() override;

    /// Two or three image sets: the image, an unsigned 8-bit label map and optionally a second one with as many
    /// frames (label maps are sets of the label modality).
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// Reads the parameters, then builds the deformation when it is not built yet.
    void configure(Properties const* properties) override;
    /// Builds and attaches the deformation; nothing once built.
    void compute() override;
    /// The masks cropped from a single-frame label map.
    OwningDataList takeOutput() override;

    /// Follows the moved label frames of `data` (the label set in use).
    void transformationChanged(Data const* data);

    std::vector<Eigen::Matrix4d> const& initialMatrices() const { return m_initialMatrices; }
    std::vector<Eigen::Matrix4d> const& currentMatrices() const { return m_currentMatrices; }
    /// The label set whose frames are the segments (cropped or given); null before a build.
    SharedImageSet* segmentLabels() const { return m_segmentLabels; }

    Parameter<bool> p_sphereMode = {"sphereMode", false, this};
    Parameter<GlPolyRigidDeformation::Mode> p_mode = {"mode", GlPolyRigidDeformation::Backwards, this};
    Parameter<int> p_inversionSteps = {"inversionSteps", 50, this};

  private:
    /// The image's deformation when it is poly-rigid.
    GlPolyRigidDeformation* deformation() const;
    /// Registers each segment of `first` rigidly onto the same segment of `second`; their poses are the result.
    void registerSegments(SharedImageSet& first, SharedImageSet& second);

    SharedImageSet& m_imageSet;
    SharedImageSet& m_labelMap;
    SharedImageSet* m_secondLabelMap = nullptr;
    std::unique_ptr<SharedImageSet> m_croppedLabels;
    std::unique_ptr<SharedImageSet> m_croppedSecondLabels;
    SharedImageSet* m_segmentLabels = nullptr;
    std::vector<Eigen::Matrix4d> m_initialMatrices;
    std::vector<Eigen::Matrix4d> m_currentMatrices;
    bool m_needsCompute = true;
  };
} // namespace Tarvonix
