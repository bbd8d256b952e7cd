// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"

#include "Reg/core/GpuSampling.h"
#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/FiniteVoxels.h"
#include "Reg/measures/IntensityUnits.h"
#include "Reg/measures/PixelTypeSet.h"
#include "Reg/measures/SinglePrecisionScale.h"
#include "Reg/measures/UnitIntensityRange.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/OpenGL.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* g_defaultShader = "TarvonixReg/Similarity-330.frag";

    /// N of the value formulas for the fixed image's pixel type (as on the CPU).
    double shaderNormalisation(PixelType fixedType)
    {
      if (fixedType == PixelType::UnsignedByte)
        return 255.0;
      if (fixedType == PixelType::UnsignedShort)
        return 65535.0;
      return 1.0;
    }

    /// Whether most nonzero finite values of a double image lie beyond what single precision holds: above the largest
    /// float, or below 2^-100 (where a float keeps too little of them to take squares). Such an image is a whole
    /// image of that range, not one with a few stray voxels, which single precision leaves out as infinite.
    bool mostlyBeyondFloat(TypedImage<double> const& image)
    {
      std::int64_t nonzero = 0;
      std::int64_t beyond = 0;
      double const* const values = image.pointer();
      auto const count = static_cast<std::int64_t>(image.descriptor().numberOfPixels());
      for (std::int64_t i = 0; i < count; ++i)
      {
        double const v = std::abs(values[i * image.channels()]);
        if (!std::isfinite(v) || v == 0.0)
          continue;
        ++nonzero;
        if (v > std::numeric_limits<float>::max() || v < 0x1p-100)
          ++beyond;
      }
      return 2 * beyond > nonzero;
    }

    /// Whether a pixel type's texels are read as floats as they are stored (not normalised from integers).
    bool hasFloatTexels(PixelType type)
    {
      return type == PixelType::Float || type == PixelType::Double || type == PixelType::HalfFloat;
    }
  } // namespace

  SimilarityMeasurePixelWise_GL::SimilarityMeasurePixelWise_GL(SharedImage* image1, SharedImage* image2, int mode,
                                                               char const* fragmentShader)
    : SimilarityMeasureImplPixelWise(image1, image2, mode)
    , m_fragmentShader(fragmentShader ? fragmentShader : g_defaultShader)
  {
    if (image1 && image2)
      GlUtils::withOpenGL([this] { ensureResources(); });
  }

  SimilarityMeasurePixelWise_GL::~SimilarityMeasurePixelWise_GL()
  {
    releaseResources();
  }

  void SimilarityMeasurePixelWise_GL::releaseResources()
  {
    if (!m_program && !m_output1 && !m_output2 && !m_reduction && !m_texels1.copy && !m_texels2.copy)
      return;
    // GL objects go with a context of their share group.
    GlUtils::withOpenGL(
        [this]
        {
          m_program.reset();
          m_output1.reset();
          m_output2.reset();
          m_reduction.reset();
          m_texels1 = {};
          m_texels2 = {};
        });
  }

  void SimilarityMeasureNCC_GL::defaultConfiguration(Properties* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::defaultConfiguration(properties);
    properties->setParam("absolute", true, true);
  }

  std::string SimilarityMeasurePixelWise_GL::definesText() const
  {
    // A fixed image of one slice is a 2-D texture whatever its height.
    std::string defines = image1() && image1()->descriptor().slices > 1 ? "#define SIM_3D\n" : "#define SIM_2D\n";
    if (weights1())
      defines += "#define HAS_WEIGHTS1\n";
    if (weights2())
      defines += "#define HAS_WEIGHTS2\n";
    if (image2())
      defines += GpuSampling::movingImageDefines(*image2());
    return defines;
  }

  void SimilarityMeasurePixelWise_GL::weightDefinesChanged()
  {
    if (m_program)
      m_program->setDefines(definesText(), true);
  }

  bool SimilarityMeasurePixelWise_GL::ensureResources()
  {
    ImageDescriptor const& fixed = image1()->descriptor();
    if (!fixed.isValid())
      return false;
    std::string const defines = definesText();
    if (!m_program)
    {
      m_program = std::make_unique<GL::ImageProgram>(
          m_fragmentShader, defines, false, GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
      initMaskInclude(m_program.get());
    }
    else if (m_program->defines() != defines)
      m_program->setDefines(defines, true);

    // The outputs hold one slice of the fixed grid; a fixed image of another size needs new ones. NGF counts in
    // its fourth channel the pixels that the moving image covers.
    int const channels = mode() == NCC || mode() == NGF ? 4 : 3;
    Eigen::Vector3i const size(fixed.width, fixed.height, 1);
    if (!m_output1 || m_output1->size() != size || m_output1->channels() != channels)
    {
      m_output1 = std::make_unique<GlImage>(PixelType::Float, fixed.width, fixed.height, 1, channels, 0, nullptr);
      m_output2.reset();
      if (mode() == NCC)
        m_output2 = std::make_unique<GlImage>(PixelType::Float, fixed.width, fixed.height, 1, channels, 0, nullptr);
    }
    if (!m_reduction)
      m_reduction = std::make_unique<GlReduction>(GlReduction::Average);
    return m_program->isValid() && m_output1->isValid() && (!m_output2 || m_output2->isValid());
  }

  std::string SimilarityMeasurePixelWise_GL::inputRefusal(int mode, ImageDescriptor const& image1,
                                                          ImageDescriptor const& image2, MeasuredImageNames const& names)
  {
    std::string const measure = fmt::format("{} on the GPU", modeName(mode));
    for (auto const& [image, name] : {std::pair{&image1, &names.image1}, std::pair{&image2, &names.image2}})
      if (image->channels != 1)
        return fmt::format("{} cannot take a {} image of {} channels; it takes images of one channel", measure, *name,
                           image->channels);
    return PixelTypeSet::floatSampled().refusal(measure, image1, image2, names);
  }

  double SimilarityMeasurePixelWise_GL::compute(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    if (!image1() || !image2())
      return 0.0;
    ImageDescriptor const& fixed = image1()->descriptor();
    ImageDescriptor const& moving = image2()->descriptor();
    if (std::string refusal = inputRefusal(mode(), fixed, moving, imageNames()); !refusal.empty())
      return fail(std::move(refusal));
    if (!transformer && fixed.size() != moving.size())
      return fail("Images of different sizes need a transformer to be compared");
    double value = 0.0;
    if (!GlUtils::withOpenGL([&] { value = computeOnGpu(transformer, overlapCount); }))
      return fail("No OpenGL context for the GPU similarity measure");
    return value;
  }

  GlImage const* SimilarityMeasurePixelWise_GL::texelsOf(SharedImage* image, ScaledTexels& kept) const
  {
    if (mode() == NGF || !image->isMemCurrent())
    {
      kept = {};
      return image->gl();
    }
    std::uint64_t const revision = image->revision();
    if (kept.image != image || kept.revision != revision)
    {
      kept = {image, revision, 1.0, 0.0, nullptr};
      MemImage const& source = *image->mem();
      IntensityUnits const units = IntensityUnits::of(source.descriptor());
      auto const magnitudeInUnits = [&units](FiniteVoxels const& voxels)
      { return voxels.finiteCount() > 0 ? units.largestMagnitude(voxels.minimum(), voxels.maximum()) : 0.0; };
      auto const* const doubles = dynamic_cast<TypedImage<double> const*>(&source);
      if (doubles && mostlyBeyondFloat(*doubles))
      {
        // The values scaled in double precision, then rounded to float: within the float range with full precision.
        FiniteVoxels const stored = FiniteVoxels::of(source);
        kept.magnitude = magnitudeInUnits(stored);
        kept.mean = units(stored.mean());
        kept.scale = SinglePrecisionScale::forMagnitude(stored.largestMagnitude(), SinglePrecisionScale::kUnit);
        ImageDescriptor descriptor = source.descriptor();
        descriptor.pixelType = PixelType::Float;
        std::unique_ptr<MemImage> copy = MemImage::create(descriptor);
        auto* const to = static_cast<TypedImage<float>*>(copy.get())->pointer();
        double const* const from = doubles->pointer();
        auto const elements = static_cast<std::int64_t>(descriptor.numberOfPixels()) * descriptor.channels;
        for (std::int64_t i = 0; i < elements; ++i)
          to[i] = static_cast<float>(from[i] * kept.scale);
        kept.copy = std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(copy)));
      }
      else // as the texture holds the values
      {
        FiniteVoxels const read = FiniteVoxels::of(source, hasFloatTexels(source.type()));
        kept.magnitude = magnitudeInUnits(read);
        kept.mean = units(read.mean());
      }
    }
    return kept.copy ? kept.copy->gl() : image->gl();
  }

  void SimilarityMeasurePixelWise_GL::setNgfIntensityArguments(GlImage const& fixedTexture,
                                                               GlImage const& movingTexture)
  {
    // ε belongs to intensities on 0 … 1. The term does not change when an image's gradients and its ε are scaled
    // alike, so each image is read times an exact power of two that brings its texels near 1 (a normal float
    // however large or small they are), with its ε scaled by the range of its texels in those units.
    ImageDescriptor const& fixed = image1()->descriptor();
    int const axes = fixed.slices > 1 ? 3 : 2;
    auto const set = [&](char const* name, NgfEdgeImage const& edges, GlImage const& texture)
    {
      Eigen::Vector3d const factors = edges.range().shaderFactors(GlUtils::storageToNormalizedFactor(texture));
      double const texelsPerUnit = factors.y() > 0.0 ? 1.0 / factors.y() : 1.0;
      double const epsilon = edges.epsilon(fixed.spacing, axes);
      m_program->setArgument(fmt::format("{}Scale", name), factors.x());
      m_program->setArgument(fmt::format("{}Epsilon", name), epsilon * texelsPerUnit);
    };
    set("fixed", m_ngf1, fixedTexture);
    set("moving", m_ngf2, movingTexture);
  }

  double SimilarityMeasurePixelWise_GL::computeOnGpu(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    if (!ensureResources())
    {
      return fail("Failed to set up the GPU similarity measure");
    }
    // Float intensities are brought to magnitudes below 1 by exact powers of two, so that neither their squares
    // overflow nor those of small values underflow single precision (which changes no mantissa): NCC does not
    // depend on the scale of either image; SAD and SSD scale both alike and undo it on the value below. A double
    // image beyond the float range is read from a copy that holds it scaled already.
    // NGF reads both images smoothed alike where either is noisy.
    double ngfSmoothing = 0.0;
    if (mode() == NGF)
    {
      // Both images are assessed before their widest Gaussians are read.
      double const asked = std::max(m_ngf1.assess(*image1()), m_ngf2.assess(*image2()));
      ngfSmoothing = std::min(asked, std::min(m_ngf1.widest(), m_ngf2.widest()));
    }
    GlImage const* fixedTexture =
        texelsOf(mode() == NGF ? &m_ngf1.read(*image1(), ngfSmoothing, "fixed") : image1(), m_texels1);
    GlImage const* movingTexture =
        texelsOf(mode() == NGF ? &m_ngf2.read(*image2(), ngfSmoothing, "moving") : image2(), m_texels2);
    double const magnitude1 = m_texels1.magnitude;
    double const magnitude2 = m_texels2.magnitude;
    double const centre1 = mode() == NCC ? m_texels1.mean : 0.0;
    double const centre2 = mode() == NCC ? m_texels2.mean : 0.0;
    if (!fixedTexture || !movingTexture)
    {
      return fail("Failed to retrieve image");
    }
    ImageDescriptor const& fixed = image1()->descriptor();

    if (!enableWithTransformer(*m_program, transformer))
      return 0.0;
    setMaskIncludeArguments(m_program.get());
    m_program->setArgument("fixedImg", &fixedTexture->texture());
    m_program->setArgument("movingImg", &movingTexture->texture());
    if (mode() != NGF)
      m_program->setArgument("mode", mode());
    setWeightArguments(*m_program);
    // Both intensities in their images' units (`IntensityUnits`) divided by N of the fixed type, as the CPU measures
    // compare them: the shader takes texel · scale + offset. NGF's ε is
    // set against the rounding steps of integer images on 0 … 1, so it divides a signed fixed image by its type's
    // range as well: with N = 1 the unit steps of an int16 image would weigh as fully as its edges.
    double const n =
        mode() == NGF ? 1.0 / GlUtils::storageToNormalizedFactor(*fixedTexture) : shaderNormalisation(fixed.pixelType);
    double scale1 = SinglePrecisionScale::forMagnitude(magnitude1, SinglePrecisionScale::kUnit);
    double scale2 = SinglePrecisionScale::forMagnitude(magnitude2, SinglePrecisionScale::kUnit);
    // N of SAD and SSD relative to the images' units (see `differenceRange`): 1 but for extreme magnitudes.
    double range = 1.0;
    if (mode() == SAD || mode() == SSD)
    {
      scale1 = scale2 =
          SinglePrecisionScale::forMagnitude(std::max(magnitude1, magnitude2), SinglePrecisionScale::kUnit);
      if (n == 1.0)
        range = differenceRange(std::max(magnitude1, magnitude2));
    }
    // What the shader multiplies by beyond what a scaled copy holds, kept a normal float; the scales become those
    // the sums hold the intensities by.
    auto const shaderScale = [](double scale, double held) { return std::clamp(scale / held, 0x1p-126, 0x1p126); };
    double const shader1 = shaderScale(scale1, m_texels1.scale);
    double const shader2 = shaderScale(scale2, m_texels2.scale);
    scale1 = shader1 * m_texels1.scale;
    scale2 = shader2 * m_texels2.scale;
    if (mode() == NGF)
    {
      m_program->setArgument("fixedScale", shader1 / (GlUtils::storageToNormalizedFactor(*fixedTexture) * n));
      m_program->setArgument("movingScale", shader2 / (GlUtils::storageToNormalizedFactor(*movingTexture) * n));
      m_program->setArgument("fixedSpacing", fixed.spacing);
      setNgfIntensityArguments(*fixedTexture, *movingTexture);
    }
    else
    {
      // A texel t holds stored · (texel factor) · (held scale); the value in units, stored / scale − shift, times
      // scale1 / N is then t · shader1 / (factor · N · scale) − shift · scale1 / N. NCC takes each value less the
      // mean of its image (`centre`): it sums the values' squares, which for values far from zero (1e4 + v) would
      // keep little of their spread in single precision, and a correlation does not depend on an offset. The mean,
      // not the middle of the range: on an image mostly of background the middle would move every background value
      // away from zero and cost the sums as much precision as it saves on values far from it.
      auto const setUnits = [this, n](char const* name, SharedImage const& image, GlImage const& texture,
                                      double shaderFactor, double sumScale, double centre)
      {
        IntensityUnits const units = IntensityUnits::of(image.descriptor());
        m_program->setArgument(fmt::format("{}Scale", name),
                               shaderFactor / (GlUtils::storageToNormalizedFactor(texture) * n * units.scale));
        m_program->setArgument(fmt::format("{}Offset", name), -(units.shift + centre) * sumScale / n);
      };
      setUnits("fixed", *image1(), *fixedTexture, shader1, scale1, centre1);
      setUnits("moving", *image2(), *movingTexture, shader2, scale2, centre2);
    }

    std::vector<GL::Texture*> outputs{&m_output1->texture()};
    if (m_output2)
      outputs.push_back(&m_output2->texture());
    m_program->setClearOutputEnabled(true, Eigen::Vector4f::Zero());
    bool rendered = false;
    {
      GlUtils::AdditiveBlending const summingSlices;
      rendered = m_program->computeReduceZ(outputs, fixed.slices, 0, {});
    }
    m_program->setClearOutputEnabled(false);
    m_program->disable();
    m_program->unbindImages(true);
    if (!rendered)
      return 0.0;

    Eigen::Vector3i const region(fixed.width, fixed.height, 1);
    std::vector<double> a = m_reduction->reduceSubregion(*m_output1, region);
    std::vector<double> b;
    if (m_output2)
      b = m_reduction->reduceSubregion(*m_output2, region);
    if (a.size() < 3 || (m_output2 && b.size() < 4) || (mode() == NCC && a.size() < 4))
      return 0.0;
    if (fixed.slices >= 2)
    {
      // Averages over output pixels of sums over slices become averages over voxels.
      for (double& v : a)
        v /= fixed.slices;
      for (double& v : b)
        v /= fixed.slices;
    }

    double const c = a[2];
    auto const pixels = static_cast<double>(fixed.numberOfPixels()) * fixed.channels;
    auto const count = static_cast<unsigned long>(c * pixels + 0.5);
    if (overlapCount)
      *overlapCount = count;
    auto const finite = [](std::vector<double> const& sums)
    { return std::all_of(sums.begin(), sums.end(), [](double v) { return std::isfinite(v); }); };
    if (!finite(a) || !finite(b))
      return fail(fmt::format("the sums of {} on the GPU are not finite: the intensities are too large for single "
                              "precision",
                              modeName(mode())));
    if (c == 0.0 || (mode() == NGF && !(a[3] > 0.0)))
      return failWithoutOverlap();
    if (mode() != NCC)
    {
      if (a[1] / c == 0.0)
        return 0.0;
      double e = (a[0] / c) / (a[1] / c);
      // Back to the images' units divided by N: the terms were taken of intensities scaled by scale1 (exact powers
      // of two), which for extreme magnitudes is 1 / range, so that e is used as it is.
      if (mode() == SAD)
        e /= scale1 * range;
      else if (mode() == SSD)
        e = e / (scale1 * range) / (scale1 * range);
      return mode() == NGF ? e : 1.0 - e;
    }
    double const wA = a[3] / c;
    double const wB = b[3] / c;
    if (wA == 0.0 || wB == 0.0)
      return 0.0;
    double const vf = a[1] / wB - a[0] * a[0] / (wA * wA) / c;
    double const vm = b[1] / wB - b[0] * b[0] / (wA * wA) / c;
    // In the images' units divided by N: the sums hold the intensities scaled by scale1 and scale2.
    m_mean1 = a[0] / wA / scale1 + centre1 / n;
    m_mean2 = b[0] / wA / scale2 + centre2 / n;
    m_sigma1 = std::sqrt(vf) / scale1;
    m_sigma2 = std::sqrt(vm) / scale2;
    if (!(vf > 0.0 && vm > 0.0))
      return failAtPose(
          constantOverlapReason(!(vf > 0.0) ? imageNames().image1 : imageNames().image2, count));
    double const ncc = (b[2] / wB - a[0] * b[0] / (wA * wA) / c) / std::sqrt(vf * vm);
    return absolute() ? std::abs(ncc) : ncc;
  }

  void SimilarityMeasurePixelWise_GL::forgetKeptImageData()
  {
    m_texels1 = {};
    m_texels2 = {};
    m_ngf1.forget();
    m_ngf2.forget();
    SimilarityMeasureImplPixelWise::forgetKeptImageData();
  }
} // namespace Tarvonix
