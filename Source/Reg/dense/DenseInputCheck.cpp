// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/DenseInputCheck.h"

#include "Reg/dense/CpuCorrelation.h"
#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/CpuImageChannel.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/VoxelValueSurvey.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace Tarvonix
{
  namespace
  {
    // Decides whether image pairs can be registered and brings their values into a range that
    // single precision can sum. `prepare` surveys both sides, replaces images with too large
    // values by scaled float copies, and finally tests that the pairs overlap through the given
    // deformation. A `Side` carries the surveys from the first step to the second and refers to
    // the caller's vector, so the copies appear there and the overlap test reads them. The steps
    // report by string: an empty one means go on, another is the reason that ends the preparation.
    constexpr std::string_view g_denseInputCategory = DemonsImageRegistration::kCategory;

    /// How the messages name image k of a side ("fixed" or "moving") with `count` images. Frames are numbered from 0,
    /// as in every message about a sequence's frames.
    std::string imageName(std::string_view side, std::size_t k, std::size_t count, bool multiImageMode)
    {
      // A lone image gets no number, whatever the mode. Otherwise k = 0 reads "frame 0 of the
      // fixed set" or "channel 1 of the fixed image", as channels are numbered from 1.
      if (count == 1)
        return fmt::format("the {} image", side);
      return multiImageMode ? fmt::format("frame {} of the {} set", k, side)
                            : fmt::format("channel {} of the {} image", k + 1, side);
    }

    std::string capitalized(std::string text)
    {
      // Names are built in lower case for use within a sentence, and this fits them for its start.
      // Just the letters a to z are changed; an empty text is returned as it is.
      if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
      return text;
    }

    /// The power of two e that brings a largest magnitude m above `kLargestMagnitude` into [2^49, 2^50) as
    /// m · 2^e; 0 for magnitudes that need no scaling.
    int scalingExponent(double magnitude)
    {
      constexpr SinglePrecisionScale::Target kBelowLargest{50, 0.0, DenseInputCheck::kLargestMagnitude, false};
      // The factor is a power of two, so its binary exponent describes it fully, and a factor of 1
      // gives the 0 that means no scaling. For a magnitude of 2^100 above the limit, the result is
      // -51, as 2^100 · 2^-51 = 2^49.
      return std::ilogb(SinglePrecisionScale::forMagnitude(magnitude, kBelowLargest));
    }

    /// Why the image `name` has nothing to compare, empty when it has something.
    std::string nothingToCompare(VoxelValueSurvey const& survey, std::string const& name)
    {
      // Tested before constancy, because without a finite voxel there is no lowest value to
      // report.
      if (survey.finite == 0)
        return fmt::format("{} has no finite voxel (all are NaN or infinite): there is nothing to register",
                           capitalized(name));
      // A constant image has no gradient to drive a step and no variance for a normalised
      // correlation.
      if (survey.isConstant())
        return fmt::format("{} is constant (every finite voxel is {:g}): there is nothing to register",
                           capitalized(name), survey.lowest);
      return {};
    }
    /// The images of one side of the pairs, with their surveys once taken.
    struct Side
    {
      std::string_view name;
      // A reference to the caller's vector: replacing an entry here replaces the caller's image.
      std::vector<std::shared_ptr<SharedImage>>& images;
      // Runs parallel to `images`, and is complete once `surveyedSide` has returned an empty
      // string. The entries describe the images before scaling and are not renewed for the copies.
      std::vector<VoxelValueSurvey> surveys;
    };

    /// Surveys the images of `side`; why one has nothing to compare, or empty after logging how many voxels the
    /// side has that are not finite.
    std::string surveyedSide(Side& side, bool multiImageMode)
    {
      std::size_t const count = side.images.size();
      std::size_t nonFinite = 0;
      for (std::size_t k = 0; k < count; ++k)
      {
        std::string const name = imageName(side.name, k, count, multiImageMode);
        // A null image and one that cannot be surveyed are treated alike, as having no pixels.
        std::optional<VoxelValueSurvey> const survey =
            side.images[k] ? VoxelValueSurvey::of(*side.images[k]) : std::nullopt;
        if (!survey)
          return fmt::format("{} has no pixels", capitalized(name));
        if (std::string reason = nothingToCompare(*survey, name); !reason.empty())
          return reason;
        // Summed over the side, so that a long sequence gives one message instead of one per
        // frame.
        nonFinite += survey->nonFinite;
        side.surveys.push_back(*survey);
      }
      if (nonFinite > 0)
        Log::write(Log::Info, g_denseInputCategory,
                   "The registration left out {} non-finite voxel{} of the {} {}: a sample that reads one lies "
                   "outside the image",
                   nonFinite, nonFinite == 1 ? "" : "s", side.name, multiImageMode && count > 1 ? "set" : "image");
      return {};
    }

    /// Replaces the images whose values reach beyond `kLargestMagnitude` by scaled float copies (see
    /// `DenseInputCheck`); why a pair cannot be scaled so, or empty.
    std::string scaledIntoSinglePrecision(Side& fixed, Side& moving, DenseInputCheck::Scaling scaling,
                                          bool multiImageMode)
    {
      // Indexing both sides with this count relies on `prepare` having compared the sizes.
      std::size_t const pairs = fixed.images.size();
      for (std::size_t k = 0; k < pairs; ++k)
      {
        double const fixedMagnitude = fixed.surveys[k].largestMagnitude();
        double const movingMagnitude = moving.surveys[k].largestMagnitude();
        // Taken from the larger magnitude of the pair, so that one factor suits both images and
        // their intensities stay comparable. Magnitudes of 2^100 and 2^98 are both multiplied by
        // 2^-51 and become 2^49 and 2^47.
        int const shared = scalingExponent(std::max(fixedMagnitude, movingMagnitude));
        for (Side* side : {&fixed, &moving})
        {
          double const magnitude = side->surveys[k].largestMagnitude();
          // With `SharedByPair`, an image that would fit by itself is scaled too when its partner
          // needs it.
          int const exponent = scaling == DenseInputCheck::Scaling::SharedByPair ? shared : scalingExponent(magnitude);
          if (exponent == 0)
            continue;
          std::string const name = imageName(side->name, k, pairs, multiImageMode);
          std::shared_ptr<SharedImage> copy = DenseInputCheck::scaledFloatCopy(*side->images[k], exponent);
          // The copy is surveyed again because scaling down can push small values below what a
          // float can represent.
          std::optional<VoxelValueSurvey> const survey = copy ? VoxelValueSurvey::of(*copy) : std::nullopt;
          if (!survey)
            return fmt::format("{} could not be brought into single precision", capitalized(name));
          // With a shared exponent of -51, an image whose values stay below 2^-110 falls under
          // 2^-161. The smallest positive float is 2^-149, so its copy is zero throughout and
          // nothing is left to compare.
          if (survey->finite == 0 || survey->isConstant())
            return scaling == DenseInputCheck::Scaling::SharedByPair
                       ? fmt::format("The intensities of {} (largest magnitude {:g}) and {} (largest magnitude "
                                     "{:g}) are too far apart to be compared in single precision",
                                     imageName("fixed", k, pairs, multiImageMode), fixedMagnitude,
                                     imageName("moving", k, pairs, multiImageMode), movingMagnitude)
                       : fmt::format("The values of {} span more than single precision holds: scaled into it, "
                                     "the image is constant",
                                     name);
          Log::write(Log::Info, g_denseInputCategory,
                     "The values of {} reach a magnitude of {:g}: the iterations read them multiplied by 2^{}, as "
                     "their sums in single precision would overflow",
                     name, magnitude, exponent);
          // The vector's entry changes, not the image it pointed to, so other holders of the
          // original still see its own values.
          side->images[k] = std::move(copy);
        }
      }
      return {};
    }

    /// Why a pair does not overlap through `deformation` (no fixed voxel meets a finite moving voxel), or empty.
    std::string overlapRefusal(std::vector<std::shared_ptr<SharedImage>> const& fixed,
                               std::vector<std::shared_ptr<SharedImage>> const& moving,
                               GlDenseDeformation const& deformation, bool multiImageMode)
    {
      // A field without displacement need not be read: one zero voxel maps the same.
      SharedImage const& displacement = deformation.displacementField();
      std::optional<CpuDisplacementField> const field =
          deformation.isIdentity() ? CpuDisplacementField(Eigen::Vector3i::Ones(), displacement.worldToPixelMatrix(),
                                                          deformation.dimension() == 2)
                                   : CpuDisplacementField::read(displacement);
      // Can happen just for a field with displacements, as the identity case above builds its
      // field without reading.
      if (!field)
        return "The displacement field could not be read";
      std::size_t const pairs = fixed.size();
      for (std::size_t k = 0; k < pairs; ++k)
      {
        std::optional<CpuImageChannel> const fixedChannel = CpuImageChannel::read(*fixed[k]);
        std::optional<CpuImageChannel> const movingChannel = CpuImageChannel::read(*moving[k]);
        if (!fixedChannel || !movingChannel)
          return "The images have no pixels in memory";
        // `pairs` is a count held as a floating-point number, so less than 1 means none. The pairs
        // are tested one by one: a single channel or frame without overlap refuses the whole
        // input.
        if (CpuCorrelation::of(*fixedChannel, *movingChannel, *field).pairs < 1.0)
          return fmt::format("{} and {} do not overlap: no voxel of the fixed image meets a finite voxel of the "
                             "moving image",
                             capitalized(imageName("fixed", k, pairs, multiImageMode)),
                             imageName("moving", k, pairs, multiImageMode));
      }
      return {};
    }
  } // namespace

  // Leaves `image` untouched and returns null when it has no pixels in memory or the new image
  // cannot be created.
  std::shared_ptr<SharedImage> DenseInputCheck::scaledFloatCopy(SharedImage const& image, int exponent)
  {
    MemImage const* source = image.mem();
    if (!source)
      return nullptr;
    ImageDescriptor const& d = source->descriptor();
    ImageDescriptor floatDescriptor = d;
    floatDescriptor.pixelType = PixelType::Float;
    // The loop below stores original values, with shift and scale already applied. The copy
    // therefore needs the neutral mapping, or readers would apply them a second time.
    floatDescriptor.shift = 0.0;
    floatDescriptor.scale = 1.0;
    std::unique_ptr<MemImage> values = MemImage::create(floatDescriptor);
    if (!values)
      return nullptr;
    auto* out = static_cast<float*>(values->data());
    // Both buffers are walked as flat arrays of equal length, since the descriptors differ in
    // pixel type and value mapping but not in size.
    auto const count = static_cast<std::int64_t>(d.numberOfElements());
    // The stored type is known at run time only; the visitor calls the lambda with a tag for it,
    // which gives the loop a typed pointer.
    visitPixelType(d.pixelType,
                   [&](auto tag)
                   {
                     using T = typename decltype(tag)::type;
                     auto const* in = static_cast<T const*>(source->data());
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(count, kCopyWork))
                     for (std::int64_t i = 0; i < count; ++i)
                     {
                       // The arithmetic stays in double until the value is scaled. A value of
                       // 1e300 would already be infinite if it were narrowed to float first.
                       double stored = 0.0;
                       if constexpr (std::is_same_v<T, Eigen::half>)
                         stored = static_cast<float>(in[i]);
                       else
                         stored = static_cast<double>(in[i]);
                       // The scaled finite values fit a float; NaN and infinities stay what they are.
                       out[i] = static_cast<float>(std::ldexp(d.storedToOriginal(stored), exponent));
                     }
                   });
    auto copy = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(values)));
    // The new pixel buffer does not bring these along. Without the matrix the copy would lose its
    // place in the world, and without the mask it would count voxels that the original leaves out.
    // The mask is shared, not duplicated.
    copy->setMatrix(image.matrix());
    copy->setMask(image.sharedMask());
    copy->setModality(image.modality());
    return copy;
  }

  std::shared_ptr<SharedImage> DenseInputCheck::scaledIfBeyondSinglePrecision(SharedImage const& image)
  {
    std::optional<VoxelValueSurvey> const survey = VoxelValueSurvey::of(image);
    // A failed survey counts as exponent 0, so null stands alike for an image that needs no
    // scaling, one that cannot be surveyed and one that cannot be copied.
    int const exponent = survey ? scalingExponent(survey->largestMagnitude()) : 0;
    return exponent != 0 ? scaledFloatCopy(image, exponent) : nullptr;
  }

  std::string DenseInputCheck::prepare(std::vector<std::shared_ptr<SharedImage>>& fixed,
                                       std::vector<std::shared_ptr<SharedImage>>& moving,
                                       GlDenseDeformation const& deformation, Scaling scaling, bool multiImageMode)
  {
    // Comes first because the later steps use one index for both sides.
    if (moving.size() != fixed.size())
      return "The fixed and moving sides have different numbers of images";
    Side sides[] = {{"fixed", fixed, {}}, {"moving", moving, {}}};
    // Both sides have to be surveyed before any scaling, as a shared exponent needs the magnitudes
    // of both images of a pair.
    for (Side& side : sides)
      if (std::string reason = surveyedSide(side, multiImageMode); !reason.empty())
        return reason;
    if (std::string reason = scaledIntoSinglePrecision(sides[0], sides[1], scaling, multiImageMode); !reason.empty())
      return reason;
    // Comes last so that it reads the images as the iterations will, with scaled copies in place.
    return overlapRefusal(fixed, moving, deformation, multiImageMode);
  }
} // namespace Tarvonix
