// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"

#include "Reg/measures/PatchSpreadFloor.h"
#include "Reg/measures/PixelTypeSet.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/processing/PatchSpreadRule.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <functional>
#include <stdexcept>

namespace Tarvonix
{
  namespace
  {
    // Used twice in acceptsImages, for the log entry and for the exception, so both carry the same
    // text.
    constexpr char const* g_multiChannelRequired = "LC2 requires a multi-channel image!";
  } // namespace

  SimilarityMeasureLC2_GPU::SimilarityMeasureLC2_GPU(SharedImage* image1, SharedImage* image2)
    : PatchMeasure_GL(image1, image2, 4, 6)
  {
    // Called from this class's own constructor body, where virtual calls already reach its
    // overrides such as ownDefinitions; during the base's constructor they would not.
    makeProgram("TarvonixReg/Similarity2D-LC2.frag", "TarvonixReg/Similarity3D-LC2.frag");
  }

  std::string SimilarityMeasureLC2_GPU::inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                                     MeasuredImageNames const& names)
  {
    // One image with two channels is enough, in either position: 1 and 2 channels pass, 1 and 1
    // are refused. This comes before the pixel type check, so a pair that fails both is told about
    // the channels.
    if (image1.channels < 2 && image2.channels < 2)
      return "LC2 needs one of the images with the gradient magnitude as a second channel, as the LC2 preprocessing "
             "of Reg.ImageRegistration makes it, but both images have one channel";
    return PixelTypeSet::floatSampled().refusal("LC2 on the GPU", image1, image2, names);
  }

  std::string SimilarityMeasureLC2_GPU::ownDefinitions() const
  {
    // The choice has to agree with the channel test in setUniforms and smallestDeviations. Channel
    // counts of 1 and 2 give the define; 2 and 2 give none, because image 1 then supplies the
    // regressors.
    if (image1() && image2() && image1()->descriptor().channels == 1 && image2()->descriptor().channels >= 2)
      return "#define MULTICHANNEL_IS_MOVING\n";
    return {};
  }

  bool SimilarityMeasureLC2_GPU::acceptsImages(SharedImage const& fixed, SharedImage const& moving) const
  {
    // This case ends in an exception and not in a false return, so callers have to expect both.
    // With 1 and 3 channels the pair goes on to the base's checks.
    if (fixed.descriptor().channels <= 1 && moving.descriptor().channels < 2)
    {
      Log::write(Log::Error, "", g_multiChannelRequired);
      throw std::runtime_error(g_multiChannelRequired);
    }
    return PatchMeasure_GL::acceptsImages(fixed, moving);
  }

  double SimilarityMeasureLC2_GPU::evaluate(SharedImage& fixed, SharedImage& moving,
                                            ImageTransformer const* transformer, unsigned long*, SharedImage* perPixel)
  {
    // The driver gets setUniforms as a callable bound to this object, which must therefore outlive
    // it. The overlap count is left unnamed since nothing is written to it.
    return evaluateOnGpu(fixed, moving, transformer, perPixel, nullptr,
                         std::bind_front(&SimilarityMeasureLC2_GPU::setUniforms, this));
  }

  void SimilarityMeasureLC2_GPU::setUniforms(GL::ImageProgram& program, GlImage const& fixedTexture,
                                             GlImage const& movingTexture)
  {
    // Both images must be set here: image1() is dereferenced unchecked, and valueScales and
    // valueReferences read image 2 as well.
    bool const multiChannelIsFixed = image1()->descriptor().channels > 1;
    GlImage const& multi = multiChannelIsFixed ? fixedTexture : movingTexture;
    GlImage const& single = multiChannelIsFixed ? movingTexture : fixedTexture;
    setMaskIncludeArguments(&program);
    program.setArgument("singleChannel", &single.texture(), patchSampler());
    program.setArgument("multiChannel", &multi.texture(), patchSampler());
    setWeightArguments(program);
    // Textures are bound by channel role, but scales and references by fixed and moving. When
    // image 2 gives the regressors, movingValueScale therefore belongs to the multiChannel
    // texture.
    auto const [fixedScale, movingScale] = valueScales();
    program.setArgument("fixedValueScale", fixedScale);
    program.setArgument("movingValueScale", movingScale);
    auto const [fixedReference, movingReference] = valueReferences();
    program.setArgument("fixedValueReference", fixedReference);
    program.setArgument("movingValueReference", movingReference);
    program.setArgument("patchSize", patchSize());
    program.setArgument("smallestDeviation", smallestDeviations());
  }

  std::unique_ptr<SharedImage> SimilarityMeasureLC2_GPU::computePerPixel(ImageTransformer const* transformer)
  {
    if (!image1() || !program())
      return nullptr;
    ImageDescriptor const& fixed = image1()->descriptor();
    auto map = std::make_unique<SharedImage>(
        TypedImage<float>::create(fixed.width, fixed.height, fixed.slices, fixed.channels));
    map->mem()->setSpacing(fixed.spacing, fixed.isMetric);
    map->syncGl();
    // The similarity value is dropped, so a returned map alone does not tell whether the
    // evaluation succeeded.
    compute(transformer, nullptr, map.get());
    return map;
  }

  bool SimilarityMeasureLC2_GPU::setImage1(SharedImage* image)
  {
    // Each kept value covers both images, so replacing one image drops all three. They go before
    // the base call, so no stale value stays whatever the base returns.
    m_valueScales.reset();
    m_valueReferences.reset();
    m_smallestDeviations.reset();
    return PatchMeasure_GL::setImage1(image);
  }

  bool SimilarityMeasureLC2_GPU::setImage2(SharedImage* image)
  {
    m_valueScales.reset();
    m_valueReferences.reset();
    m_smallestDeviations.reset();
    return PatchMeasure_GL::setImage2(image);
  }

  std::pair<float, float> SimilarityMeasureLC2_GPU::valueScales()
  {
    // Found on first use and then kept. Changing an image's pixels without calling a setter leaves
    // the old factors in place.
    if (!m_valueScales)
      m_valueScales.emplace(static_cast<float>(SinglePrecisionScale::of(*image1())),
                            static_cast<float>(SinglePrecisionScale::of(*image2())));
    return *m_valueScales;
  }

  Eigen::Vector3f SimilarityMeasureLC2_GPU::smallestDeviations()
  {
    if (!m_smallestDeviations)
    {
      // The same test as in setUniforms; if the two differed, the thresholds would be paired with
      // the wrong channels.
      bool const multiChannelIsFixed = image1()->descriptor().channels > 1;
      SharedImage const& multi = multiChannelIsFixed ? *image1() : *image2();
      SharedImage const& single = multiChannelIsFixed ? *image2() : *image1();
      auto const [fixedScale, movingScale] = valueScales();
      double const multiScale = multiChannelIsFixed ? fixedScale : movingScale;
      double const singleScale = multiChannelIsFixed ? movingScale : fixedScale;
      // A standard deviation grows linearly with its values, so the threshold takes the same
      // factor as they do: 0.02 at a scale of 0.5 becomes 0.01. The product is formed in double
      // and narrowed last.
      auto const deviation = [](SharedImage const& image, int channel, double scale)
      {
        return static_cast<float>(PatchSpreadRule::smallestDeviation(PatchSpreadFloor::shaderRangeOf(image, channel)) *
                                  scale);
      };
      // The order is fixed: the two regressor channels, then the target, each with the scale of
      // its own image.
      m_smallestDeviations = Eigen::Vector3f(deviation(multi, 0, multiScale), deviation(multi, 1, multiScale),
                                             deviation(single, 0, singleScale));
    }
    return *m_smallestDeviations;
  }

  std::pair<float, float> SimilarityMeasureLC2_GPU::valueReferences()
  {
    // Taken from the images directly, without the factors of valueScales.
    if (!m_valueReferences)
      m_valueReferences.emplace(static_cast<float>(SinglePrecisionScale::reference(*image1())),
                                static_cast<float>(SinglePrecisionScale::reference(*image2())));
    return *m_valueReferences;
  }
} // namespace Tarvonix
