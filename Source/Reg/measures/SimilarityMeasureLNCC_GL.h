// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/PatchMeasure_GL.h"
#include "Reg/measures/SimilarityMeasureLNCC.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace Tarvonix
{
  /// LNCC on the GPU (factory mode 3, device 1), in 2-D ("Similarity2D-LNCC-330.frag", fixed image of one slice)
  /// and 3-D ("Similarity3D-LNCC-330.frag" with "Similarity3D-LNCC-Sums-330.frag") on the patch driver, with the
  /// moving image sampled through the transformer (a null transformer: both images on one grid). See the shaders for
  /// the statistic: the CPU variant's, with masks (pixels outside a mask take no part; the centre must be inside the
  /// fixed mask), weight images (multiplying each patch's weight), "weighting" and "absCorr" acting. Values that are
  /// not finite take no part; each image's values enter times its `SinglePrecisionScale` (found at the first
  /// evaluation after the images were set), so that values near the float limits keep their squares in range. A patch
  /// is summed about its own means (TarvonixReg/PatchMoments.glh) and counts as constant by `PatchSpreadRule` of each
  /// image's range, as on the CPU. With "absCorr" 0 and the identity pose a 2-D value equals
  /// `SimilarityMeasureLNCC_CPU`'s within single precision.
  ///
  /// Volumes are sampled once per voxel (moving position, interpolation and masks; into aux 2), then summed over the
  /// patches by three box passes of their own programs (aux 2 → aux 0, 1 → aux 2, 3 → aux 0), so that the cost of
  /// sampling the moving image through a deformation does not grow with the patch size.
  ///
  /// The overlap count is the number of fixed pixels inside the fixed mask whose moving position lies inside the
  /// moving image, times image 1's channel count. Images `inputRefusal` refuses give 0 and fail (`fail`).
  /// The per-pixel map holds the local correlation and its weight; `perPixel` may have two channels or more.
  class TARVONIX_REG_EXPORT SimilarityMeasureLNCC_GL : public PatchMeasure_GL<SimilarityMeasureLNCC>
  {
  public:
    SimilarityMeasureLNCC_GL(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureLNCC_GL() override;

    /// Why the measure cannot take images like these (see `SimilarityMeasureRegistry::InputCheck`): a type the
    /// shaders cannot read as floats.
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names = {});

    /// The sampling pass (`program`, enabled, with the transformer's mapping and the measure's uniforms set) and the
    /// three box passes of a volume; false as the base's `compute3D`, and without the box programs.
    bool compute3D(GL::ImageProgram* program, bool reduceZ) override;

    /// As the base's; the images' value scales are found again at the next evaluation.
    bool setImage1(SharedImage* image) override;
    bool setImage2(SharedImage* image) override;

  private:
    /// The factors of image 1 and image 2 that the shaders multiply their values with (`SinglePrecisionScale`),
    /// found at the first evaluation after the images were set.
    std::pair<float, float> valueScales();
    /// `SinglePrecisionScale::reference` of image 1 and image 2, found once per pair of images.
    std::pair<float, float> valueReferences();
    /// The standard deviations of B and A at or below which a patch is constant (`PatchSpreadRule` of each image's
    /// range as the shaders read it, times its value scale), found once per pair of images.
    Eigen::Vector2f smallestDeviations();
    std::string refusalOf(ImageDescriptor const& image1, ImageDescriptor const& image2) const override
    {
      return inputRefusal(image1, image2, imageNames());
    }
    double evaluate(SharedImage& fixed, SharedImage& moving, ImageTransformer const* transformer,
                    unsigned long* overlapCount, SharedImage* perPixel) override;
    void setUniforms(GL::ImageProgram& program, GlImage const& fixedTexture, GlImage const& movingTexture);
    void weightDefinesChanged() override;
    /// (Re)builds the box programs of a volume with the current definitions; nothing for a fixed image of one slice.
    void makeSumPrograms();
    /// Runs box program `axis` from `inputs` ("sampled", or "sums0" and "sums1") into `targets`.
    bool runSumPass(int axis, std::vector<GL::Texture const*> const& inputs, std::vector<GL::Texture*> const& targets,
                    bool reduceZ);

    std::array<std::unique_ptr<GL::ImageProgram>, 3> m_sumPrograms;

    std::optional<std::pair<float, float>> m_valueScales;
    std::optional<std::pair<float, float>> m_valueReferences;
    std::optional<Eigen::Vector2f> m_smallestDeviations;
  };
} // namespace Tarvonix
