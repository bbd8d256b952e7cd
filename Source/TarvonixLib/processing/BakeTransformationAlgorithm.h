// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/processing/BakeAlgorithm.h"

#include "TarvonixCore/Parameter.h"

#include "TarvonixGL/OpenGL.h"

#include <optional>
#include <utility>

namespace Tarvonix
{
  class SharedImage;
  class SharedImageSet;

  /// Bakes the pose (and the deformation, when there is one) of every frame of an image set into its pixels: the
  /// result is a world-aligned copy, whose image axes are the world axes, showing what the frame shows.
  ///
  /// Grid of a frame: the world bounding box of the frame's physical box (after its pose; the deformation does not
  /// enlarge it). Along each world axis the spacing is that of the frame axis most parallel to it (for a pose
  /// that is an axis permutation nothing is lost or invented); the size is the box extent over the spacing,
  /// rounded up. The pose is a pure translation: world to image = world − box centre.
  ///
  /// Values: linear interpolation (the nearest voxel for label maps) at w + d(w). "samplerWrapping" decides what
  /// samples outside the frame's physical box take: 33071 (GL_CLAMP_TO_EDGE) the nearest border voxel's value,
  /// 33069 (GL_CLAMP_TO_BORDER, the default) the border values: the optional pair "borderValues" (first for
  /// channel 0, second for the other channels), 0 without it. An `ExplicitMask` is baked with the pixels (nearest
  /// voxel, 0 outside).
  ///
  /// Output and status as for every `BakeAlgorithm`. Runs on the CPU.
  class TARVONIX_LIB_EXPORT BakeTransformationAlgorithm : public BakeAlgorithm
  {
  public:
    explicit BakeTransformationAlgorithm(SharedImageSet* input);

    /// One image set with frames.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// GL_CLAMP_TO_BORDER (33069) or GL_CLAMP_TO_EDGE (33071); `compute` reports any other value.
    void setSamplerWrapping(GLenum wrapping) { p_samplerWrapping = static_cast<int>(wrapping); }
    GLenum samplerWrapping() const { return static_cast<GLenum>(p_samplerWrapping.value()); }
    /// The values outside the frame with clamp-to-border wrapping; nothing means 0.
    void setBorderValues(std::optional<std::pair<double, double>> values);
    std::optional<std::pair<double, double>> borderValues() const;

    /// The world-aligned grid of a frame, as described for the class.
    static ImageDescriptorWorld worldAlignedGrid(SharedImage const& frame);

    Parameter<int> p_samplerWrapping = {"samplerWrapping", GL_CLAMP_TO_BORDER, this, "Sampler wrapping"};
    Parameter<std::optional<Eigen::Vector2d>> p_borderValues = {"borderValues", std::nullopt, this, "Border values"};

  private:
    /// The wrapping and border values asked for; nothing for an unknown wrapping (status InvalidInput).
    std::optional<ImageSampling::Options> samplingOptions() const override;
    ImageDescriptorWorld targetGrid(SharedImage const& frame) const override { return worldAlignedGrid(frame); }
  };
} // namespace Tarvonix
