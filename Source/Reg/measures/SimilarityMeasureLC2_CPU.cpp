// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLC2_CPU.h"

#include "Reg/measures/PixelTypeSet.h"
#include "Reg/measures/PrewarpedCoverage.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/processing/LC2.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace Tarvonix
{
  namespace
  {
    TypedImage<float> const* floatImage(SharedImage* image)
    {
      return image ? dynamic_cast<TypedImage<float> const*>(image->mem()) : nullptr;
    }
  } // namespace

  SimilarityMeasureLC2_CPU::SimilarityMeasureLC2_CPU(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureLC2(image1, image2)
  {
  }

  std::string SimilarityMeasureLC2_CPU::inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                                     MeasuredImageNames const& names)
  {
    if (image1.channels < 2 && image2.channels < 2)
      return "LC2 needs one of the images with the gradient magnitude as a second channel, as the LC2 preprocessing of "
             "Reg.ImageRegistration makes it, but both images have one channel";
    // The pair is combined through a float image: one of them must be float. A registration hands this measure
    // image 2 warped onto image 1's grid, with 0 where image 2 does not reach and its edge blended towards 0: for
    // signed images (CT numbers) 0 lies amid their values, and that band pulls the registration back to its start.
    if (image2.pixelType == PixelType::Float)
      return PixelTypeSet::cpuMeasures().refusal("LC2 on the CPU", names.image1, image1.pixelType);
    if (image1.pixelType == PixelType::Float)
      return PixelTypeSet::unsignedCpuMeasures().refusal("LC2 on the CPU", names.image2, image2.pixelType);
    return fmt::format("LC2 on the CPU needs one of the images stored as float (the one the LC2 preprocessing makes), "
                       "but the {} image is {} and the {} image {}",
                       names.image1, pixelTypeName(image1.pixelType), names.image2, pixelTypeName(image2.pixelType));
  }

  template <class T>
  double SimilarityMeasureLC2_CPU::combinedValue(TypedImage<float> const& first, TypedImage<T> const& second,
                                                 TypedImage<unsigned char> const* mask,
                                                 std::array<double, 3> const& ranges)
  {
    if (!LC2::fillLC2Aux<T>(first, second, m_combined))
      return fail("LC2 on the CPU could not combine the images");
    double const value = LC2::compute(patchSize(), m_combined.get(), mask, nullptr, &m_workspace, ranges);
    if (m_workspace.weightSum() > 0.0)
      return value;
    // No patch was evaluated: the value 0 would be a score of nothing.
    if (mask && PrewarpedCoverage::isEmpty(*mask))
      return failAtPose(PrewarpedCoverage::noOverlapReason(imageNames()));
    return failAtPose("LC2 found no patch to evaluate: where the images overlap, the patches of the single-channel "
                      "image are constant or hold too few finite voxels");
  }

  std::array<double, 3> SimilarityMeasureLC2_CPU::channelRanges(SharedImage const& regressors,
                                                                SharedImage const& target)
  {
    // Image 2's values are those of the image it holds warped, whose range does not change with the pose.
    auto const values = [&](SharedImage const& image) -> SharedImage const&
    { return &image == image2() ? *image2ValueSource() : image; };
    return {m_ranges[0].of(values(regressors), 0), m_ranges[1].of(values(regressors), 1),
            m_ranges[2].of(values(target), 0)};
  }

  double SimilarityMeasureLC2_CPU::compute(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    return compute(transformer, overlapCount, nullptr);
  }

  double SimilarityMeasureLC2_CPU::compute(ImageTransformer const*, unsigned long*, SharedImage*)
  {
    if (!image1() && !image2())
      return 0.0;
    if (!image1() || !image2())
    {
      TypedImage<float> const* single = floatImage(image1() ? image1() : image2());
      return single ? LC2::compute(patchSize(), single, nullptr, nullptr, &m_workspace) : 0.0;
    }
    if (std::string refusal = inputRefusal(image1()->descriptor(), image2()->descriptor(), imageNames());
        !refusal.empty())
      return fail(std::move(refusal));
    // Image 2 is the float one when both are: its channels come first in the combined image.
    bool const image2IsFloat = image2()->descriptor().pixelType == PixelType::Float;
    TypedImage<float> const* first = floatImage(image2IsFloat ? image2() : image1());
    MemImage const* second = kernelPixels(image2IsFloat ? image1() : image2());
    if (!first || !second)
      return fail(failure().empty() ? std::string("LC2 on the CPU could not read the images") : failure());
    // Only the grids must agree: the pair has different channel counts by nature.
    if (!second->compatible(*first, true, true, true))
      return fail("LC2 on the CPU compares images on one grid, but their grids differ");
    // The regressors come from the first image of the combination when it has two channels (see `fillLC2Aux`).
    SharedImage const& firstImage = image2IsFloat ? *image2() : *image1();
    SharedImage const& secondImage = image2IsFloat ? *image1() : *image2();
    bool const firstGivesRegressors = first->channels() >= 2;
    std::array<double, 3> const ranges =
        channelRanges(firstGivesRegressors ? firstImage : secondImage, firstGivesRegressors ? secondImage : firstImage);
    TypedImage<unsigned char> const* const mask =
        image2MaskEnabled() ? PrewarpedCoverage::of(image2(), *first) : nullptr;
    double value = 0.0;
    if (!PixelTypeSet::visitCpuMeasureImage(*second, [&](auto const& typed)
                                            { value = combinedValue(*first, typed, mask, ranges); }))
      return fail("LC2 on the CPU could not read the images");
    return value;
  }
  void SimilarityMeasureLC2_CPU::forgetKeptImageData()
  {
    for (KeptChannelRange& range : m_ranges)
      range.forget();
    SimilarityMeasureLC2::forgetKeptImageData();
  }
} // namespace Tarvonix
