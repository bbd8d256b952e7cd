// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixCore/Parameter.h"

#include <Eigen/Core>

namespace Tarvonix
{
  class SharedImage;
  class SharedImageSet;

  /// A starting pose for a registration: translates the moving set so that a centre of it falls onto the
  /// corresponding centre of the fixed set in world coordinates. Only the translation of the moving set's pose
  /// changes; nothing is output.
  ///
  /// "mode" (public, 0): 0 the image centres (the origins of both images' own coordinates); 1 the intensity centres
  /// of mass of the focused images, over the voxels above a threshold by modality (MRI: 2 % of the stored range above
  /// its minimum; CT: the stored value of −950 HU; any other: 0); any other value moves nothing.
  ///
  /// Status 0 after a run; 1 (with a warning, the pose untouched) when mode 1 finds no voxel above the threshold in
  /// an image or cannot read its pixel type, since there is no centre of mass to align then.
  class TARVONIX_REG_EXPORT RegistrationInitAlgorithm : public Algorithm
  {
  public:
    RegistrationInitAlgorithm(SharedImageSet& fixed, SharedImageSet& moving);
    ~RegistrationInitAlgorithm() override;

    /// Exactly two items, both 3-D image sets whose image 0 has one channel; the first is the fixed set.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription()
    {
      return "two single images of one channel each (volumes, or 2-D images when neither is a volume): fixed, then "
             "moving";
    }

    void compute() override;

    /// The intensity centre of mass of an image in its own coordinates (millimetres from its centre); the centre of
    /// its first voxel when no voxel counts. Logged at info level.
    static Eigen::Vector3d centerOfMass(SharedImage& image);
    /// An element of `centerOfMass`'s loop is a voxel compared and added, a 20th of a light element
    /// (`ImageSampling::loopThreads`).
    static constexpr double kCentreWorkPerVoxel = 0.05;
    /// Translates the moving set so that `movingCentre` (moving image coordinates) lands on the world position of
    /// `fixedCentre` (fixed image coordinates).
    void shiftCenter(Eigen::Vector3d const& fixedCentre, Eigen::Vector3d const& movingCentre);

    Parameter<int> mode = {"mode", 0, this};

  private:
    SharedImageSet& m_fixed;
    SharedImageSet& m_moving;
  };
} // namespace Tarvonix
