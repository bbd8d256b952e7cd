// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureMI_GL.h"

#include "Reg/core/GpuSampling.h"
#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/PixelTypeSet.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"
#include "TarvonixGL/Program.h"

#include "TarvonixCore/Log.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Tarvonix
{
  namespace
  {
    // Counts the joint histogram of two images in an OpenGL compute shader and computes the
    // similarity value from the counts on the CPU. compute() checks the inputs and refreshes the
    // ranges, then runs computeOnGpu() inside GlUtils::withOpenGL, which clears the histogram
    // texture, sets the arguments, dispatches and hands the downloaded counts to computeEntropy().
    // The program and the histogram are kept between evaluations; ensureResources() creates them
    // on demand and replaces a histogram whose size no longer matches the bin counts.
    constexpr char const* g_mutualInformationShader = "TarvonixReg/Similarity-MI.comp";
    /// The image unit the shader's "histogramJoint" is bound to.
    constexpr int g_histogramUnit = 6;
    constexpr char const* g_unsupported = "The necessary OpenGL features are not supported by your current "
                                          "hardware/driver configuration. SimilarityMeasureMI_GL not available.";
  } // namespace

  // Turns the runtime pixel type into a type tag held by a variant, so that std::visit can call
  // ImageScaleOffset for the matching C++ type. The tag carries no pixel value.
  PixelNativeType pixelNativeType(PixelType type)
  {
    switch (type)
    {
    case PixelType::Byte:
      return std::type_identity<signed char>{};
    case PixelType::UnsignedByte:
      return std::type_identity<unsigned char>{};
    case PixelType::Short:
      return std::type_identity<short>{};
    case PixelType::UnsignedShort:
      return std::type_identity<unsigned short>{};
    case PixelType::Int:
      return std::type_identity<int>{};
    case PixelType::UnsignedInt:
      return std::type_identity<unsigned int>{};
    case PixelType::Float:
      return std::type_identity<float>{};
    case PixelType::Double:
      return std::type_identity<double>{};
    // There is no native C++ type to return for half floats, so they leave the switch and reach
    // the throw, as would a value outside the enumeration. Without a default label, compilers can
    // warn when a new pixel type is not handled.
    case PixelType::HalfFloat:
      break;
    }
    throw std::runtime_error("Unsupported pixel type");
  }

  std::string SimilarityMeasureMI_GL::inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                                   MeasuredImageNames const& names)
  {
    // Built once, on the first call, and shared by all instances. Int and UnsignedInt are not
    // listed although pixelNativeType() has tags for them.
    static PixelTypeSet const types{PixelType::Byte,          PixelType::UnsignedByte, PixelType::Short,
                                    PixelType::UnsignedShort, PixelType::Float,        PixelType::Double};
    return types.refusal("MI on the GPU", image1, image2, names);
  }

  bool SimilarityMeasureMI_GL::supportedByHardware()
  {
    // Compute shaders became part of core OpenGL with 4.3.
    return GL::ContextManager::get().hasGL43();
  }

  SimilarityMeasureMI_GL::SimilarityMeasureMI_GL(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureMI(image1, image2)
  {
    // Checked before any GL object exists; after the throw this class's destructor does not run.
    if (!supportedByHardware())
      throw std::runtime_error(g_unsupported);
    // The result of ensureResources() is not needed here: computeOnGpu() calls it again before
    // each dispatch and reports a failure there.
    if (image1 && image2)
      GlUtils::withOpenGL([this] { ensureResources(); });
  }

  SimilarityMeasureMI_GL::~SimilarityMeasureMI_GL()
  {
    // A measure that never created GL objects goes away without asking for a context.
    if (!m_program && !m_histogramJoint)
      return;
    // GL objects go with a context of their share group.
    GlUtils::withOpenGL(
        [this]
        {
          m_histogramJoint.reset();
          m_program.reset();
        });
  }

  // Makes a one-channel 32-bit unsigned texture with the fixed image's bins along x and the moving
  // image's along y: 64 and 32 bins give 64 × 32 texels. It is allocated without initial counts,
  // and the caller must have a GL context current.
  std::unique_ptr<SharedImage> SimilarityMeasureMI_GL::makeHistogram() const
  {
    auto texture = std::make_shared<GlImage>(PixelType::UnsignedInt, m_image1Bins, m_image2Bins, 1, 1,
                                             static_cast<int>(GL_R32UI), static_cast<void const*>(nullptr));
    return std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(texture)));
  }

  // Needs a current GL context; returns whether both program and histogram can be used. The
  // program is built only once, with the slice case and the moving image's defines fixed at that
  // moment, whereas the histogram is compared with the bin counts on every call.
  bool SimilarityMeasureMI_GL::ensureResources()
  {
    if (!image1() || !image2())
      return false;
    if (!m_program)
    {
      // A fixed image of one slice is a 2-D texture whatever its height.
      std::string defines = image1()->descriptor().slices > 1 ? "#define SIM_3D\n" : "#define SIM_2D\n";
      defines += GpuSampling::movingImageDefines(*image2());
      m_program = GL::Program::createCompute(g_mutualInformationShader, defines);
      initMaskInclude(m_program.get());
    }
    // Also after a resize that found no GL context: the shader must never count past the histogram's edge.
    if (!m_histogramJoint || m_histogramJoint->descriptor().width != m_image1Bins ||
        m_histogramJoint->descriptor().height != m_image2Bins)
      m_histogramJoint = makeHistogram();
    GlImage const* const histogram = m_histogramJoint->gl();
    return m_program->isValid() && histogram && histogram->isValid();
  }

  // Does nothing before the first histogram exists, since ensureResources() will create it with
  // the bin counts of that time. A resize replaces the texture, so the old counts are gone.
  void SimilarityMeasureMI_GL::updateHistogramSize()
  {
    if (!m_histogramJoint)
      return;
    ImageDescriptor const& d = m_histogramJoint->descriptor();
    if (d.width == m_image1Bins && d.height == m_image2Bins)
      return;
    GlUtils::withOpenGL([this] { m_histogramJoint = makeHistogram(); });
  }

  void SimilarityMeasureMI_GL::clearHistograms()
  {
    if (!m_histogramJoint)
      return;
    GlUtils::withOpenGL(
        [this]
        {
          if (GlImage* const histogram = m_histogramJoint->gl())
          {
            histogram->texture().clear(Eigen::Vector4f::Zero());
            // Announces the changed texture, so that a CPU copy downloaded earlier is not taken
            // for the current counts.
            m_histogramJoint->setDirtyGl();
          }
        });
  }

  // A missing image gives 0 without a message; the other refusals here go through fail(). The
  // pixel types are checked before pixelNativeType() is called, because that throws for half
  // floats.
  double SimilarityMeasureMI_GL::compute(ImageTransformer const* transformer, unsigned long* /*overlapCount*/)
  {
    if (!image1() || !image2())
      return 0.0;
    if (std::string refusal = inputRefusal(image1()->descriptor(), image2()->descriptor(), imageNames());
        !refusal.empty())
      return fail(std::move(refusal));
    if (!transformer && image1()->descriptor().size() != image2()->descriptor().size())
      // Without a transformer pixel i meets pixel i, which needs one grid (as on the CPU).
      return fail("Images of different sizes need a transformer to be compared");
    // Must come before computeOnGpu(), which derives the scale and offset of both images from
    // these ranges.
    updateRanges();
    PixelNativeType const fixedType = pixelNativeType(image1()->descriptor().pixelType);
    PixelNativeType const movingType = pixelNativeType(image2()->descriptor().pixelType);
    double value = 0.0;
    // The return value only tells whether a context was available; failures inside computeOnGpu()
    // come back through value.
    if (!GlUtils::withOpenGL([&] { value = computeOnGpu(transformer, fixedType, movingType); }))
      return fail("No OpenGL context for the GPU similarity measure");
    return value;
  }

  double SimilarityMeasureMI_GL::computeOnGpu(ImageTransformer const* transformer, PixelNativeType fixedType,
                                              PixelNativeType movingType)
  {
    GlImage const* const fixed = image1()->gl();
    GlImage const* const moving = image2()->gl();
    if (!fixed || !moving)
      return fail("Failed to retrieve image");
    if (!GpuSampling::isFloatSampled(*fixed) || !GpuSampling::isFloatSampled(*moving))
      // The shader samples with float samplers; textures of an integer format would read as undefined values.
      return fail("Incompatible Data type combination");
    // Repeated at each evaluation because the bin counts may have changed, or the constructor may
    // have had no context.
    if (!ensureResources())
      return fail("Failed to set up the GPU similarity measure");
    // A range that is not set is passed on as the empty range (0, 0).
    Range const fixedRange = m_fixedRange.value_or(Range{0.0, 0.0});
    Range const movingRange = m_movingRange.value_or(Range{0.0, 0.0});
    auto const fixedScaleOffset = std::visit(
        ImageScaleOffset{fixedRange.first, fixedRange.second, GlUtils::storageToNormalizedFactor(*fixed)}, fixedType);
    auto const movingScaleOffset =
        std::visit(ImageScaleOffset{movingRange.first, movingRange.second, GlUtils::storageToNormalizedFactor(*moving)},
                   movingType);

    GlImage* const histogram = m_histogramJoint->gl();
    // The texture still holds the counts of the previous evaluation, which would otherwise mix
    // with the new ones.
    histogram->texture().clear(Eigen::Vector4f::Zero());

    if (!enableWithTransformer(*m_program, transformer))
      return 0.0;
    // The CPU twin's pixel mapping, so that both devices find the same positions (and the same pixels inside).
    std::optional<Eigen::Matrix4d> const pixelMapping =
        transformer ? transformer->mapping().affine() : std::optional<Eigen::Matrix4d>(Eigen::Matrix4d::Identity());
    // Without a transformer the mapping is the identity, so pixel i meets pixel i. For a
    // transformer whose mapping is not affine the flag is false and the identity matrix is only a
    // filler.
    m_program->setArgument("hasPixelMapping", pixelMapping.has_value());
    m_program->setArgument("fixedPixelToMovingPixelMatrix", pixelMapping.value_or(Eigen::Matrix4d::Identity()));
    setMaskIncludeArguments(m_program.get());
    m_program->setArgument("fixedImg", &fixed->texture());
    m_program->setArgument("movingImg", &moving->texture());
    m_program->setArgument("fixedImgSize", Eigen::Vector3d(fixed->width(), fixed->height(), fixed->slices()));
    m_program->setArgument("numBinsJoint", Eigen::Vector2i(m_image1Bins, m_image2Bins));
    m_program->setArgument("parzenUnit", histogramUnit(image1()->descriptor()));
    m_program->setArgument("fixedImgScaleOffset", Eigen::Vector2d(fixedScaleOffset.first, fixedScaleOffset.second));
    m_program->setArgument("movingImgScaleOffset", Eigen::Vector2d(movingScaleOffset.first, movingScaleOffset.second));
    m_program->setImageArgument("histogramJoint", &histogram->texture(), GL_READ_WRITE, g_histogramUnit);

    // Rounds up to groups of 8 pixels in x and y, with one group per slice in z; the shader's
    // local size has to agree. A width of 100 gives 12.5, hence 13 groups spanning 104 columns,
    // and fixedImgSize tells the shader where the image ends.
    auto const groups = [](int n) { return static_cast<unsigned>(std::ceil(static_cast<float>(n) * 0.125f)); };
    bool const ran = m_program->dispatchCompute(groups(fixed->width()), groups(fixed->height()),
                                                static_cast<unsigned>(fixed->slices()));
    m_program->unbindImages(true);
    m_program->disable();
    // The counts are read back through a texture download, which the image stores must precede as well.
    GL::memoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
    // Set even when the dispatch failed, as the clear has already changed the texture. It must
    // precede mem() below, which could otherwise return the counts of an earlier evaluation.
    m_histogramJoint->setDirtyGl();
    if (!ran)
      return 0.0;
    // The cast gives null when there is no CPU copy or its element type is not unsigned int, and
    // the value is then 0.
    auto const* const counts = dynamic_cast<TypedImage<unsigned int> const*>(m_histogramJoint->mem());
    return counts ? computeEntropy(*counts) : 0.0;
  }
} // namespace Tarvonix
