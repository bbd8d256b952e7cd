// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/PatchMeasure_GL.h"
#include "Reg/measures/SimilarityMeasureLC2.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Tarvonix
{
  /// LC2 on the GPU (factory mode 4, device 1): the patch statistic of the host library's `LC2` (two regressor
  /// channels) evaluated in fragment shaders ("Similarity2D-LC2.frag" for a fixed image of one slice,
  /// "Similarity3D-LC2.frag" otherwise) on the patch driver, with the moving image sampled through the transformer
  /// (a null transformer: both images on one grid). On the identity pose it equals `SimilarityMeasureLC2_CPU`
  /// within single precision.
  ///
  /// The image with more than one channel (image 1 when both have) gives the regressors, channel 0 of the other is
  /// the target; when neither has two channels, `compute` logs and throws "LC2 requires a multi-channel image!".
  /// Pixels take part where both images and their masks cover them and the values read are finite; weight images
  /// multiply each patch's weight. Each image's values enter times its `SinglePrecisionScale` (found at the first
  /// evaluation after the images were set), so that values near the float limits keep their squares in range. A patch
  /// is summed about its own means (TarvonixReg/PatchMoments.glh), and a channel counts as constant over it by
  /// `PatchSpreadRule` of the channel's range, as on the CPU. Images that shaders cannot read as floats (int, unsigned
  /// int) give 0 and fail (`fail`). The overlap count is never written.
  ///
  /// GL objects are made in the constructor when both images are given (needs a GL context, or one had through
  /// `GlUtils::withOpenGL`); without them `compute` returns 0.
  class TARVONIX_REG_EXPORT SimilarityMeasureLC2_GPU : public PatchMeasure_GL<SimilarityMeasureLC2>
  {
  public:
    SimilarityMeasureLC2_GPU(SharedImage* image1, SharedImage* image2);

    /// Why the measure cannot take images like these: neither has the two channels (see the class), or a type the
    /// shaders cannot read as floats.
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names = {});

    /// A new float image with image 1's size, channels and spacing holding the per-pixel map; the caller owns it.
    /// Null when the measure has no program.
    std::unique_ptr<SharedImage> computePerPixel(ImageTransformer const* transformer) override;

    /// As the base's; the images' value scales are found again at the next evaluation.
    bool setImage1(SharedImage* image) override;
    bool setImage2(SharedImage* image) override;

  private:
    /// The factors of image 1 and image 2 that the shaders multiply their values with (`SinglePrecisionScale`),
    /// found at the first evaluation after the images were set.
    std::pair<float, float> valueScales();
    /// `SinglePrecisionScale::reference` of image 1 and image 2, found once per pair of images.
    std::pair<float, float> valueReferences();
    /// The standard deviations of m0, m1 and u at or below which a patch of them is constant (`PatchSpreadRule` of
    /// the channel's range as the shaders read it, times its image's value scale), found once per pair of images.
    Eigen::Vector3f smallestDeviations();
    std::string refusalOf(ImageDescriptor const& image1, ImageDescriptor const& image2) const override
    {
      return inputRefusal(image1, image2, imageNames());
    }
    /// Throws when neither image has two channels (see the class), then as every patch measure.
    bool acceptsImages(SharedImage const& fixed, SharedImage const& moving) const override;
    double evaluate(SharedImage& fixed, SharedImage& moving, ImageTransformer const* transformer,
                    unsigned long* overlapCount, SharedImage* perPixel) override;
    /// MULTICHANNEL_IS_MOVING when image 2 gives the regressors.
    std::string ownDefinitions() const override;
    void setUniforms(GL::ImageProgram& program, GlImage const& fixedTexture, GlImage const& movingTexture);

    std::optional<std::pair<float, float>> m_valueScales;
    std::optional<std::pair<float, float>> m_valueReferences;
    std::optional<Eigen::Vector3f> m_smallestDeviations;
  };
} // namespace Tarvonix
