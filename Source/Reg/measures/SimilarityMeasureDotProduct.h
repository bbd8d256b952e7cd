// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

#include <memory>
#include <vector>

namespace Tarvonix
{
  class GlImage;
  class GlReduction;
  namespace GL
  {
    class ImageProgram;
  }

  /// Dot product of the per-pixel feature vectors of two multi-channel images (e.g. descriptor images), on the
  /// GPU (factory mode 10, "DP", device 1).
  ///
  /// Both images are cut into groups of four channels (`splitChannels`); for each pair of groups one pass of
  /// "SimilarityMeasureDotProduct.frag" over the fixed grid writes w · ⟨f, m⟩ per pixel, where f is the fixed
  /// group's texel, m the moving group interpolated at the position the transformer gives and w the fixed weight
  /// (1 without weight image). The passes are averaged over every fixed pixel by a `GlReduction` and summed; the
  /// value is that sum divided by the normaliser, the mean of channel 0 of the fixed weight image (1 without).
  /// A pixel whose moving position lies outside the moving image (or outside a mask), or whose fixed or interpolated
  /// moving feature vector holds a value that is not finite, adds 0 and does not count into the overlap; no pixel
  /// that enters is a failure at the pose (`failWithoutOverlap`). The groups hold each image's values scaled by an
  /// exact power of two (`groupScale`), undone on the value.
  ///
  /// Images with different numbers of channel groups are paired group by group over the first min(groups) and
  /// the mismatch is logged once. CPU copies of any element type are split through their double values.
  ///
  /// The groups, the output image and the program are built at the first evaluation after construction, after
  /// `setWeights` and after `setImage1`/`setImage2` changed an image. Use on the GL thread.
  class TARVONIX_REG_EXPORT SimilarityMeasureDotProduct final : public SimilarityMeasureImpl
  {
  public:
    /// Logs "Mismatching number of channels: F M" (level error, category "SimilarityMeasureDotProduct") when the
    /// channel counts differ; the measure is built either way.
    SimilarityMeasureDotProduct(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureDotProduct() override;

    /// Why a registration should not compare images like these: two one-channel images are intensities, not
    /// feature vectors, and their raw product rewards overlapping bright voxels rather than alignment (a rigid
    /// run settles where the voxel grids coincide, an affine one squeezes the image).
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names = {});

    bool setImage1(SharedImage* image) override;
    bool setImage2(SharedImage* image) override;

    /// Stores the weights and marks preparation needed; the normaliser becomes the mean of channel 0 of the fixed
    /// weight image (1 without one). The moving weight image is stored but not used.
    void setWeights(SharedImage const* fixedWeights, SharedImage const* movingWeights) override;
    double normaliser() const { return m_normaliser; }

    /// Splits both images into channel groups and builds the output image and the program.
    void prepare();
    /// The 4-channel float images (spacing 1, zero-filled beyond the last channel) holding source channels
    /// 4g … 4g + 3 of `image`, g = 0 … ceil(channels / 4) − 1, each value multiplied by `scale` (in double precision,
    /// before it is rounded to float); empty for a null image or one without pixels.
    static std::vector<std::unique_ptr<SharedImage>> splitChannels(SharedImage* image, double scale = 1.0);
    /// `splitChannels`: an element is a value copied into its group, about half a light element
    /// (`ImageSampling::loopThreads`).
    static constexpr double kSplitWork = 0.5;
    /// The exact power of two that brings the largest finite magnitude of any channel of `image` into [0.5, 1)
    /// (`SinglePrecisionScale::kUnit`; 1 for a null image and for one without a nonzero finite value): the groups hold
    /// the values scaled by it, so that neither a double image's values beyond the float range turn infinite nor the
    /// single-precision products of very small or very large values underflow or overflow. The value undoes it in
    /// double precision.
    static double groupScale(SharedImage* image);

    /// Σ over the paired groups of the mean of w · ⟨f, m⟩ over the fixed pixels, divided by the normaliser. With
    /// `overlapCount`, the number of fixed pixels whose moving position was inside (and inside the masks).
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    bool supportsWeights() const override { return true; }

  private:
    double computeOnGpu(ImageTransformer const* transformer, unsigned long* overlapCount);
    void releaseResources();

    std::vector<std::unique_ptr<SharedImage>> m_fixedGroups;
    std::vector<std::unique_ptr<SharedImage>> m_movingGroups;
    std::unique_ptr<GL::ImageProgram> m_program;
    std::unique_ptr<GlReduction> m_reduction;
    std::unique_ptr<GlImage> m_output;
    bool m_preparationNeeded = true;
    bool m_groupMismatchLogged = false;
    double m_normaliser = 1.0;
    double m_fixedScale = 1.0;
    double m_movingScale = 1.0;
  };
} // namespace Tarvonix
