// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureMI.h"

#include "TarvonixLib/image/PixelType.h"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace Tarvonix
{
  namespace GL
  {
    class Program;
  }

  /// A host pixel type as its native element type.
  using PixelNativeType =
      std::variant<std::type_identity<signed char>, std::type_identity<unsigned char>, std::type_identity<short>,
                   std::type_identity<unsigned short>, std::type_identity<int>, std::type_identity<unsigned int>,
                   std::type_identity<float>, std::type_identity<double>>;

  /// The native element type of a pixel type; `std::runtime_error` "Unsupported pixel type" for any other
  /// (half floats included).
  TARVONIX_REG_EXPORT PixelNativeType pixelNativeType(PixelType type);

  /// The (scale, offset) with which the mutual-information shader maps what it samples from an image onto [0, 1]
  /// over the image's intensity range: v = sample · scale + offset = (stored − min) / (max − min).
  ///
  /// `storageToNormalized` is the factor f of the image's texture (`GlUtils::storageToNormalizedFactor`), with which
  /// the shader samples f · stored: 1/255 and 1/65535 for unsigned 8- and 16-bit, 1/127 and 1/32767 for signed
  /// ones, 1 for floating point. An empty range (minimum equal to maximum) gives (0, 0), so every sample falls
  /// into the first bin.
  struct TARVONIX_REG_EXPORT ImageScaleOffset
  {
    double min = 0.0;
    double max = 1.0;
    double storageToNormalized = 1.0;

    template <class T>
    std::pair<double, double> operator()(std::type_identity<T>) const
    {
      double const width = max - min;
      if (!(width > 0.0))
        return {0.0, 0.0};
      // Floating-point textures hold the stored values themselves.
      double const f = std::is_floating_point_v<T> ? 1.0 : storageToNormalized;
      double const scale = 1.0 / (f * width);
      return {scale, -min / width};
    }
  };

  /// Mutual information on the GPU (factory mode 5, device 1). A compute shader ("TarvonixReg/Similarity-MI.comp")
  /// runs over the fixed image's pixels and counts each entering pair into an unsigned-integer image (GL_R32UI) at
  /// (fixed bin, moving bin); the counts are read back and evaluated on the CPU (`computeEntropy`).
  ///
  /// Binning: each image's cached intensity range is mapped onto the bins, bin = ⌊(v − min) / (max − min) · bins⌋
  /// clamped to the bins, as the CPU measure's general pass bins a range; with the smooth histogram each value is
  /// spread over the same Parzen window with the same integer unit as on the CPU. Positions, the inside test and the
  /// interpolation of the moving image are those of the CPU measure (see `SimilarityMeasureMI_CPU`).
  ///
  /// Needs OpenGL 4.3 (compute shaders, image load and store): the measure table registers it only when
  /// `supportedByHardware()` holds, and the constructor throws otherwise. GL objects are made by the constructor
  /// when both images are given, else at the first evaluation that has both. Use on the GL thread.
  ///
  /// Non-finite voxels are left out as on the CPU (the shader tests the fixed texel and the interpolated sample), and
  /// the ranges are those of the finite voxels: the GPU's minimum and maximum, or the CPU copy's finite range when
  /// those are not finite.
  ///
  /// 0 when nothing can be evaluated: a missing image (no message), a moving deformation without GPU form, a failure
  /// at the pose (`failWithoutOverlap`) when no pixel pair counted, and a failure (`fail`) for images `inputRefusal`
  /// refuses (32-bit integers, whose textures are not read as floats, and half floats, which have no native type), no
  /// GPU copy, images of different sizes without transformer, or no GL context.
  class TARVONIX_REG_EXPORT SimilarityMeasureMI_GL : public SimilarityMeasureMI
  {
  public:
    /// Whether the OpenGL 4.3 features the measure needs exist (and are not switched off for tests).
    static bool supportedByHardware();

    /// Throws `std::runtime_error` when `supportedByHardware()` is false.
    SimilarityMeasureMI_GL(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureMI_GL() override;

    /// Why the measure cannot take images like these (see `SimilarityMeasureRegistry::InputCheck`).
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names = {});

    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    /// Replaces the joint histogram by one of the current bin counts when its size differs (nothing before the
    /// histogram exists: it is made with the current counts).
    void updateHistogramSize() override;
    /// Sets every count of the joint histogram to zero.
    void clearHistograms();

    /// The measure's program (null before it is made), for inspection.
    GL::Program const* program() const { return m_program.get(); }

  private:
    bool ensureResources();
    double computeOnGpu(ImageTransformer const* transformer, PixelNativeType fixedType, PixelNativeType movingType);
    std::unique_ptr<SharedImage> makeHistogram() const;

    std::unique_ptr<GL::Program> m_program;
  };
} // namespace Tarvonix
