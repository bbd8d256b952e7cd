// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "TarvonixRegExport.h"

#include "Reg/measures/FloatTrilinearSampler.h"
#include "Reg/measures/SimilarityMeasureImplPixelWise.h"

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <cstdint>

namespace Tarvonix
{
  /// SAD, SSD and NCC on the CPU: one OpenMP loop over blocks of fixed pixels that walks each block row by row
  /// (`FixedGridWalk`: a row's start mapped once, then one column of the mapping added per pixel), interpolates
  /// the moving image there (in single precision, see `interpolate`), applies the masks of both images (while
  /// their switches are on; the moving mask is asked for the voxel that holds the position, with the interpolated
  /// intensity rounded for integer images as GPU masks round it) and accumulates in double precision.
  ///
  /// Pixel types: any pairing of unsigned byte, short, unsigned short and float (`PixelTypeSet::cpuMeasures`), as
  /// the GPU measures compare them. Values (f, m: the values in each image's units, stored / scale − shift of its
  /// descriptor (`IntensityUnits`), so that an image stored with a slope and intercept compares as the values it
  /// stands for, while the masks are asked with stored values; c: pixels that entered; N: 255 for an unsigned-byte
  /// fixed image, 65535 for unsigned short, 1 otherwise, as on the GPU; where N is 1 and every finite value of both
  /// images is smaller than 1 in magnitude in its units, N is the power of two `differenceRange` gives, so that the value does
  /// not round the differences of small values away): SAD 1 − mean|f − m| / N, SSD 1 − mean (f − m)² / N², NCC the
  /// correlation coefficient (its absolute value while "absolute" is on).
  /// 0 when nothing can be evaluated, a failure (`fail`) where the images are to blame: a missing image (no
  /// message), no CPU copy ("Failed to retrieve image"), images `inputRefusal` refuses (another pixel type, more
  /// than one channel), images of different sizes without transformer; a failure at the pose (`failAtPose`) when no
  /// pixel entered (`failWithoutOverlap`) or NCC finds an image constant over the pixels that did.
  ///
  /// Non-finite voxels are left out as if they lay outside the image: a fixed pixel that is not finite, and a
  /// moving sample whose interpolation reads a voxel that is not (see `FloatTrilinearSampler`). The sums run in
  /// double precision over values of at most the float range, so they stay finite.
  ///
  /// The sum runs over fixed blocks of pixels combined in block order, so the value is the same bits for any
  /// number of threads. Weight images are not supported.
  class TARVONIX_REG_EXPORT SimilarityMeasurePixelWise_CPU : public SimilarityMeasureImplPixelWise
  {
  public:
    SimilarityMeasurePixelWise_CPU(SharedImage* image1, SharedImage* image2, int mode);
    ~SimilarityMeasurePixelWise_CPU() override;

    /// Why the CPU measure of `mode` cannot take images like these (see `SimilarityMeasureRegistry::InputCheck`):
    /// an image of more than one channel, or of a type outside `PixelTypeSet::cpuMeasures`.
    static std::string inputRefusal(int mode, ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names);
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    bool supportsWeights() const override { return false; }
    /// SSD and NCC (SAD has no derivative where f = m); empty for images the measure refuses.
    std::optional<IntensityDerivative> intensityDerivative() const override;

    /// The loop for fixed pixel type F and moving pixel type M (see `callTyped`).
    template <class F, class M>
    double computeTyped(TypedImage<F> const& fixed, TypedImage<M> const& moving, ImageTransformer const* transformer,
                        unsigned long* overlapCount);

    /// Linear interpolation of channel 0 of a one-channel image at pixel position `p` (voxel centres at integers),
    /// in single precision: integer parts truncated toward zero; a position on the last voxel centre is inside,
    /// one beyond it outside; one between −1 and 0 extrapolates from the first two voxels. An image of one slice
    /// is sampled bilinearly and ignores p.z. Samples outside the image are never read. False when outside.
    /// The measure's own sampling (`FloatTrilinearSampler`), for one position.
    template <class M>
    static bool interpolate(TypedImage<M> const& image, Eigen::Vector3f const& p, double& value);

    /// width · height · slices in signed 64-bit arithmetic; throws `std::overflow_error` ("Number of pixel
    /// overflow") when that is negative or does not fit.
    static std::int64_t pixelCount(ImageDescriptor const& descriptor);

  protected:
    void forgetKeptImageData() override;

  private:
    /// N of the value formulas of SAD and SSD for a fixed image of `fixedType` (see the class comment).
    double valueNormalisation(PixelType fixedType) const;

    mutable KeptMagnitude m_keptMagnitude1;
    mutable KeptMagnitude m_keptMagnitude2;
  };

  /// Sum of absolute differences on the CPU (factory mode 0, device 0).
  class TARVONIX_REG_EXPORT SimilarityMeasureSAD_CPU final : public SimilarityMeasurePixelWise_CPU
  {
  public:
    SimilarityMeasureSAD_CPU(SharedImage* image1, SharedImage* image2)
      : SimilarityMeasurePixelWise_CPU(image1, image2, SAD)
    {
    }
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names)
    {
      return SimilarityMeasurePixelWise_CPU::inputRefusal(SAD, image1, image2, names);
    }
  };

  /// Sum of squared differences on the CPU (factory mode 1, device 0).
  class TARVONIX_REG_EXPORT SimilarityMeasureSSD_CPU final : public SimilarityMeasurePixelWise_CPU
  {
  public:
    SimilarityMeasureSSD_CPU(SharedImage* image1, SharedImage* image2)
      : SimilarityMeasurePixelWise_CPU(image1, image2, SSD)
    {
    }
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names)
    {
      return SimilarityMeasurePixelWise_CPU::inputRefusal(SSD, image1, image2, names);
    }
  };

  /// Normalized cross correlation on the CPU (factory mode 2, device 0).
  class TARVONIX_REG_EXPORT SimilarityMeasureNCC_CPU final : public SimilarityMeasurePixelWise_CPU
  {
  public:
    SimilarityMeasureNCC_CPU(SharedImage* image1, SharedImage* image2)
      : SimilarityMeasurePixelWise_CPU(image1, image2, NCC)
    {
    }
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names)
    {
      return SimilarityMeasurePixelWise_CPU::inputRefusal(NCC, image1, image2, names);
    }
    /// The base's defaults and "absolute" = true.
    static void defaultConfiguration(Properties* properties);
  };

  template <class M>
  bool SimilarityMeasurePixelWise_CPU::interpolate(TypedImage<M> const& image, Eigen::Vector3f const& p, double& value)
  {
    Eigen::Vector3i voxel;
    return FloatTrilinearSampler<M>(image).sample(p, value, voxel);
  }
} // namespace Tarvonix
