// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/NgfEdgeImage.h"
#include "Reg/measures/SimilarityMeasureImplPixelWise.h"
#include "Reg/measures/UnitIntensityRange.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Tarvonix
{
  class GlImage;
  class GlReduction;
  namespace GL
  {
    class ImageProgram;
  }

  /// SAD, SSD, NCC and NGF on the GPU: one fragment-shader pass over the fixed image's grid writes per-pixel terms
  /// into one-slice float images, additive blending sums the slices, a `GlReduction` averages each channel and the
  /// value is formed from these averages (see "Similarity-330.frag" and "Similarity-NGF.frag" for the layout).
  ///
  /// The values equal those of the CPU measures for the pixel pairs both support (the shader interpolates and
  /// decides which pixels enter as the CPU does, with positions mapped in double precision where the GPU has it),
  /// within single-precision accumulation. Beyond the CPU's pixel types the GPU also compares every pair of types
  /// whose textures read as floats (signed and unsigned 8- and 16-bit, half, float, double), with intensities in
  /// stored units divided by N of the fixed type (255 for unsigned byte, 65535 for unsigned short, else 1).
  /// 0 when nothing can be evaluated, a failure (`fail`) where the images are to blame: a missing image (no
  /// message), images `inputRefusal` refuses (more than one channel, a 32-bit integer type), images of different
  /// sizes without transformer, no GL context, sums that are not finite; a failure at the pose (`failAtPose`) when
  /// no pixel entered or NCC finds an image constant over the pixels that did; and 0 for a moving deformation
  /// without GPU form.
  ///
  /// Non-finite voxels are left out as on the CPU: a fixed texel that is not finite, or a moving sample whose
  /// interpolation read one (the shader tests the sample, which any non-finite corner makes non-finite). Finite
  /// floating-point values are multiplied by an exact power of two that brings them below 1 in magnitude before the
  /// sums (NCC: each image by its own; SAD and SSD: both by one, undone on the value in double precision), so that
  /// squares and sums of very large and very small values stay within single precision; SAD and SSD take N of
  /// extreme magnitudes as the CPU does (`differenceRange`). A double image most of whose values lie beyond the
  /// float range (up to the largest double, or below 2^-100) is read from a float copy scaled in double precision;
  /// a few stray voxels beyond it turn infinite in the texture and are left out.
  ///
  /// Weights: a weight image for image 1 (sampled on the fixed grid) and one for image 2 (sampled at the moving
  /// position) multiply into each pixel's weight.
  ///
  /// GL objects are made in the constructor when both images are given (with a GL context), and otherwise, or
  /// after the fixed image's size changed, at the next `compute`. Use on the GL thread.
  class TARVONIX_REG_EXPORT SimilarityMeasurePixelWise_GL : public SimilarityMeasureImplPixelWise
  {
  public:
    /// `fragmentShader`: resource name; null means "TarvonixReg/Similarity-330.frag".
    SimilarityMeasurePixelWise_GL(SharedImage* image1, SharedImage* image2, int mode,
                                  char const* fragmentShader = nullptr);
    ~SimilarityMeasurePixelWise_GL() override;

    /// Why the GPU measure of `mode` cannot take images like these (see `SimilarityMeasureRegistry::InputCheck`):
    /// an image of more than one channel, or of a type the shaders cannot read as floats.
    static std::string inputRefusal(int mode, ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names);

    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    bool supportsWeights() const override { return true; }
    /// True but for NGF, whose ε is set in the images' units.
    bool readsDoublesBeyondFloat() const override { return mode() != NGF; }

    /// Statistics of the last NCC evaluation (weighted means and standard deviations of both images over the
    /// pixels that entered); a negative variance gives a standard deviation that is not a number.
    double mean1() const { return m_mean1; }
    double mean2() const { return m_mean2; }
    double sigma1() const { return m_sigma1; }
    double sigma2() const { return m_sigma2; }

    /// The measure's program (null before it is made), for inspection.
    GL::ImageProgram const* program() const { return m_program.get(); }

    /// The ε of the NGF term on images without noise to speak of (`NgfEdgeImage`).
    static constexpr double ngfGradientEpsilon = NgfEdgeImage::kCleanEpsilon;

  protected:
    void forgetKeptImageData() override;

  private:
    /// Recompiles the program with the new weight defines.
    void weightDefinesChanged() override;
    std::string definesText() const;
    bool ensureResources();
    double computeOnGpu(ImageTransformer const* transformer, unsigned long* overlapCount);
    void releaseResources();

    /// What the shader reads of an image of floating-point texels, kept while the image's pixels stay the same:
    /// its own texture, or, for a double image most of whose nonzero values lie beyond what single precision holds
    /// (above the largest float, or below 2^-100), a float copy of its values multiplied by `scale`
    /// (`SinglePrecisionScale::kUnit` for their magnitude, in double precision); and the largest finite magnitude of
    /// the values read, in the image's units (a stray voxel beyond the float range is infinite in the texture and
    /// left out), and the mean of those values in the image's units. Empty (scale 1, magnitude 0, mean 0) for other
    /// texels, NGF and images without CPU copy.
    struct ScaledTexels
    {
      SharedImage const* image = nullptr;
      std::uint64_t revision = 0;
      double scale = 1.0;
      double magnitude = 0.0;
      std::unique_ptr<SharedImage> copy;
      double mean = 0.0;
    };
    /// The texture the shader reads for an image, made or kept in `kept`.
    GlImage const* texelsOf(SharedImage* image, ScaledTexels& kept) const;
    ScaledTexels m_texels1;
    ScaledTexels m_texels2;
    /// NGF: each image's intensities on 0 … 1 (its range), as scale and ε of the shader.
    void setNgfIntensityArguments(GlImage const& fixedTexture, GlImage const& movingTexture);
    NgfEdgeImage m_ngf1;
    NgfEdgeImage m_ngf2;

    std::string m_fragmentShader;
    std::unique_ptr<GL::ImageProgram> m_program;
    std::unique_ptr<GlImage> m_output1;
    std::unique_ptr<GlImage> m_output2;
    std::unique_ptr<GlReduction> m_reduction;
    double m_mean1 = 0.0;
    double m_mean2 = 0.0;
    double m_sigma1 = 0.0;
    double m_sigma2 = 0.0;
  };

  /// Sum of absolute differences on the GPU (factory mode 0, device 1).
  class TARVONIX_REG_EXPORT SimilarityMeasureSAD_GL final : public SimilarityMeasurePixelWise_GL
  {
  public:
    SimilarityMeasureSAD_GL(SharedImage* image1, SharedImage* image2)
      : SimilarityMeasurePixelWise_GL(image1, image2, SAD)
    {
    }
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names)
    {
      return SimilarityMeasurePixelWise_GL::inputRefusal(SAD, image1, image2, names);
    }
  };

  /// Sum of squared differences on the GPU (factory mode 1, device 1).
  class TARVONIX_REG_EXPORT SimilarityMeasureSSD_GL final : public SimilarityMeasurePixelWise_GL
  {
  public:
    SimilarityMeasureSSD_GL(SharedImage* image1, SharedImage* image2)
      : SimilarityMeasurePixelWise_GL(image1, image2, SSD)
    {
    }
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names)
    {
      return SimilarityMeasurePixelWise_GL::inputRefusal(SSD, image1, image2, names);
    }
  };

  /// Normalized cross correlation on the GPU (factory mode 2, device 1).
  class TARVONIX_REG_EXPORT SimilarityMeasureNCC_GL final : public SimilarityMeasurePixelWise_GL
  {
  public:
    SimilarityMeasureNCC_GL(SharedImage* image1, SharedImage* image2)
      : SimilarityMeasurePixelWise_GL(image1, image2, NCC)
    {
    }
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names)
    {
      return SimilarityMeasurePixelWise_GL::inputRefusal(NCC, image1, image2, names);
    }
    /// The base's defaults and "absolute" = true.
    static void defaultConfiguration(Properties* properties);
  };

  /// Normalized gradient fields on the GPU (factory mode 8, device 1; pixel-wise mode 3): the weighted mean over
  /// the entering pixels of (∇f·∇m)² / ((|∇f|² + ε²)(|∇m|² + ε²)), 1 where the gradients are parallel. Each image
  /// enters on 0 … 1 by the range of its finite values (`UnitIntensityRange`), so the value depends neither on the
  /// images' scale and offset nor on their pixel types; a non-finite voxel leaves out every pixel whose sample or
  /// gradients read it. Pixels the moving image does not cover enter with the term 0; a failure at the pose
  /// (`failWithoutOverlap`) when it covers none.
  class TARVONIX_REG_EXPORT SimilarityMeasureNGF_GL final : public SimilarityMeasurePixelWise_GL
  {
  public:
    SimilarityMeasureNGF_GL(SharedImage* image1, SharedImage* image2)
      : SimilarityMeasurePixelWise_GL(image1, image2, NGF, "TarvonixReg/Similarity-NGF.frag")
    {
    }
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names)
    {
      return SimilarityMeasurePixelWise_GL::inputRefusal(NGF, image1, image2, names);
    }
  };
} // namespace Tarvonix
