// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "TarvonixRegExport.h"

#include "Reg/measures/PatchSpreadFloor.h"
#include "Reg/measures/SimilarityMeasureLC2.h"

#include "TarvonixLib/processing/LC2.h"

#include <array>
#include <memory>

namespace Tarvonix
{
  /// LC2 on the CPU (factory mode 4, device 0): hands the images to the host library's `LC2`. The images are
  /// compared on image 1's grid as they are stored; neither the transformer nor the overlap count is used. With its
  /// mask switched on, image 2's explicit mask (where a registration's warp found the moving image) limits the
  /// pixels that take part; pixels with a non-finite value in a channel never take part.
  ///
  /// One image must be float (image 2 when both are), and both must have one grid. The other image may be of a type
  /// of `PixelTypeSet::cpuMeasures` as image 1, of `PixelTypeSet::unsignedCpuMeasures` as image 2 (which a
  /// registration warps onto image 1's grid with 0 outside, see `inputRefusal`). The image of the pair with more than
  /// one channel gives the regressors (its first two channels; the float one when both have two), channel 0 of the
  /// other is the target (`LC2::createLC2Aux`). With only one image, that image (float) is taken as an already combined
  /// image (last channel the target). 0 when nothing can be evaluated: a missing image (no message), a failure (`fail`)
  /// for images `inputRefusal` refuses (no image with two channels, no float image, another pixel type) or images of
  /// different grids, and a failure at the pose (`failAtPose`) when no patch was evaluated: "the images do not overlap"
  /// when image 2's mask is empty, otherwise that every patch was constant or too small. A channel is constant over a
  /// patch by `PatchSpreadRule` of the range of the image it comes from, image 2's of the image it holds warped
  /// (`image2ValueSource`), so that the rule does not move with the pose and is the GPU twin's.
  class TARVONIX_REG_EXPORT SimilarityMeasureLC2_CPU : public SimilarityMeasureLC2
  {
  public:
    SimilarityMeasureLC2_CPU(SharedImage* image1, SharedImage* image2);

    /// Why this CPU measure cannot take images like these (see `SimilarityMeasureRegistry::InputCheck`).
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names = {});
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    /// As the two-argument form; the image argument is not used.
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount, SharedImage* image);
    bool supportsWeights() const override { return false; }

  protected:
    void forgetKeptImageData() override;

  private:
    /// The value of the pair combined with the float image first (`LC2::fillLC2Aux`), over the pixels of `mask`
    /// (all without), with the channels' `ranges` (see `channelRanges`); a failure at the pose when no patch could
    /// be evaluated.
    template <class T>
    double combinedValue(TypedImage<float> const& first, TypedImage<T> const& second,
                         TypedImage<unsigned char> const* mask, std::array<double, 3> const& ranges);

    /// The ranges of the combined image's channels (the two regressors, the target) by which `LC2` judges a channel
    /// constant over a patch: each of the image it comes from (image 2's of the image it holds warped).
    std::array<double, 3> channelRanges(SharedImage const& regressors, SharedImage const& target);

    /// Kept between evaluations so that an evaluation allocates nothing: the combined image is refilled from the
    /// pair each time, the workspace holds the statistic's buffers.
    std::unique_ptr<TypedImage<float>> m_combined;
    LC2::Workspace m_workspace;
    std::array<KeptChannelRange, 3> m_ranges;
  };
} // namespace Tarvonix
