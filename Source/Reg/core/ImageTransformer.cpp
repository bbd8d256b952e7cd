// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ImageTransformer.h"

#include "Reg/core/GpuSampling.h"
#include "Reg/measures/PixelTypeSet.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlMask.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/Sampler.h"

#include "TarvonixCore/Log.h"

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Guard macro under which "ImageTransformations.glh" expects the moving deformation's include, and the
    /// prefix its text is emitted under.
    constexpr char const* g_deformationDefine = "INCLUDE_DEFORMATION";
    constexpr char const* g_deformationPrefix = "deform";

    /// The GPU form of the moving image's deformation: the deformation is itself the GLSL include (guarded by
    /// `g_deformationDefine`, emitted under the prefix "deform"), whose
    ///   vec3 deformDeformCoord(vec3 coord);
    /// maps a texture coordinate of the undeformed moving image to the one to sample (see the .glh).
    struct DeformationGpuForm
    {
      GL::AbstractInclude const* include = nullptr;
      std::function<void(GL::Program&, SharedImage const&, std::string const&)> setArguments;
    };

    std::optional<DeformationGpuForm> deformationGpuForm(Deformation const& deformation)
    {
      // A deformation without GLSL text (known only on the CPU) must be declined, not silently left out of
      // the program, which would evaluate the undeformed image.
      if (!deformation.generate(g_deformationPrefix))
        return std::nullopt;
      // Both members refer to the caller's deformation, by pointer and by captured reference, so
      // the form must not outlive it; initShaderInclude() uses it up within one call.
      return DeformationGpuForm{&deformation, [&deformation](GL::Program& program, SharedImage const& image,
                                                             std::string const& prefix) {
                                  deformation.setIncludeArguments(program, &image, prefix);
                                }};
    }

    /// One component of "normalizedPixelSpacing": 1 / extent rounded down at the sixth decimal, so that 1/3
    /// reads 0.333333 on every platform.
    double roundedInverse(double extent)
    {
      // A negated comparison, so that NaN ends here together with zero and negative extents.
      if (!(extent > 0.0))
        return 0.0;
      // An extent of 512 gives 1953.125 after scaling, floor makes it 1953, and the result is
      // 0.001953.
      return std::floor((1.0 / extent) * 1e6) / 1e6;
    }
  } // namespace

  ImageTransformer::Mapping::Mapping(Eigen::Matrix4d const& pixelToWorld1, Eigen::Matrix4d const& worldToPixel2,
                                     std::shared_ptr<Deformation const> deformation)
    : m_pixelToWorld1(pixelToWorld1)
    , m_worldToPixel2(worldToPixel2)
    , m_deformation(std::move(deformation))
    , m_identity(false)
  {
  }

  // Goes from a fixed pixel to the world, adds the displacement found at that world point, and
  // goes on to the moving pixel. If the first matrix halves, the displacement is (1, 0, 0) and the
  // second matrix doubles, pixel (10, 0, 0) becomes (5, 0, 0), (6, 0, 0) and then (12, 0, 0).
  Eigen::Vector3d ImageTransformer::Mapping::operator()(Eigen::Vector3d const& pixel) const
  {
    if (m_identity)
      return pixel;
    Eigen::Vector3d world = (m_pixelToWorld1 * pixel.homogeneous()).hnormalized();
    if (m_deformation)
      world += m_deformation->displacement(world);
    return (m_worldToPixel2 * world.homogeneous()).hnormalized();
  }

  std::optional<Eigen::Matrix4d> ImageTransformer::Mapping::affine() const
  {
    if (m_identity)
      return Eigen::Matrix4d::Identity();
    Eigen::RowVector4d const affineRow(0.0, 0.0, 0.0, 1.0);
    // A last row other than (0, 0, 0, 1) needs a division by w for each point, which an affine
    // matrix cannot express. The test is exact, and a deformation rules the matrix out even when
    // it is an identity; the caller then has to map point by point.
    if (m_deformation || m_pixelToWorld1.row(3) != affineRow || m_worldToPixel2.row(3) != affineRow)
      return std::nullopt;
    return Eigen::Matrix4d(m_worldToPixel2 * m_pixelToWorld1);
  }

  ImageTransformer::ImageTransformer(SharedImage* image1, SharedImage* image2)
    : m_image1(image1)
    , m_image2(image2)
  {
    if (!m_image1)
      Log::write(Log::Error, "", "ImageTransformer: no fixed image given; the mapping is the identity");
    warnAboutFixedDeformation();
  }

  ImageTransformer::~ImageTransformer() = default;

  void ImageTransformer::setImage1(SharedImage* image)
  {
    m_image1 = image;
    warnAboutFixedDeformation();
  }

  void ImageTransformer::setImage2(SharedImage* image)
  {
    m_image2 = image;
  }

  void ImageTransformer::warnAboutFixedDeformation() const
  {
    if (m_image1 && m_image1->deformation())
      Log::write(Log::Warning, "",
                 "ImageTransformer: Deformations are only allowed on img2, img1 deformations will be ignored!");
  }

  ImageTransformer::Mapping ImageTransformer::mapping() const
  {
    if (!m_image1 || !m_image2)
      return {};
    return Mapping(m_image1->pixelToWorldMatrix(), m_image2->worldToPixelMatrix(), m_image2->sharedDeformation());
  }

  Eigen::Vector3d ImageTransformer::getMovingCoord(Eigen::Vector3d const& pixel) const
  {
    // Builds the whole mapping for a single pixel; a loop over many pixels does better to call
    // mapping() once and reuse it.
    return mapping()(pixel);
  }

  // Returns true when the program is set up as asked, with a null transformer counting as a
  // request for the identity. For a missing image or a deformation without GLSL text it also sets
  // the identity but returns false, so that the caller can tell this fallback from the real
  // mapping.
  bool ImageTransformer::initShaderInclude(ImageTransformer const* transformer, GL::Program* program)
  {
    if (!program)
      return false;
    // Overwrites what an earlier image pair may have left in the program, since a program can be
    // kept between uses.
    auto const setIdentity = [program]
    {
      program->removeAbstractIncludeDefinition(g_deformationDefine, GL::Program::Compilation::OnNextUse);
      program->setArgument("hasTransformation", false);
      program->setArgument("img1ToImg2", Eigen::Matrix4f::Identity().eval());
      program->setArgument("transformationMatrix", Eigen::Matrix4f::Identity().eval());
      program->setArgument("normalizedPixelSpacing", Eigen::Vector3d::Zero().eval());
    };
    if (!transformer)
    {
      setIdentity();
      return true;
    }
    SharedImage const* image1 = transformer->image1();
    SharedImage const* image2 = transformer->image2();
    if (!image1 || !image2)
    {
      setIdentity();
      return false;
    }

    // An identity deformation displaces nothing, so it needs no GPU form.
    Deformation const* deformation = image2->deformation();
    std::optional<DeformationGpuForm> deformationForm;
    // The else branch matters for a reused program, which could otherwise go on applying the
    // deformation of an earlier moving image.
    if (deformation && !deformation->isIdentity())
    {
      deformationForm = deformationGpuForm(*deformation);
      if (!deformationForm || !deformationForm->include)
      {
        setIdentity();
        return false;
      }
      program->addAbstractIncludeDefinition(deformationForm->include, GL::Program::Compilation::OnNextUse);
    }
    else
      program->removeAbstractIncludeDefinition(g_deformationDefine, GL::Program::Compilation::OnNextUse);

    program->setArgument("hasTransformation", true);
    // Read from the right: texture coordinate of the fixed image to world, then world to texture
    // coordinate of the moving image. The deformation is not part of this matrix and reaches the
    // shader as an include.
    Eigen::Matrix4d const img1ToImg2 = image2->worldToTextureMatrix() * image1->textureToWorldMatrix();
    program->setArgument("img1ToImg2", img1ToImg2);
    Eigen::Vector3d const extent = image1->descriptor().extent();
    Eigen::Vector3d spacing(roundedInverse(extent.x()), roundedInverse(extent.y()), roundedInverse(extent.z()));
    // An extent of (256, 128, 1) gives (0.003906, 0.007812, 1) at first. The 1 would be a step
    // across the whole texture depth, so z becomes 0 for a single slice.
    if (image1->descriptor().slices < 2)
      spacing.z() = 0.0;
    program->setArgument("normalizedPixelSpacing", spacing);
    if (deformationForm && deformationForm->setArguments)
      deformationForm->setArguments(*program, *image2, g_deformationPrefix);
    return true;
  }

  ImageDescriptor ImageTransformer::warpDescriptor() const
  {
    if (!m_image1 || !m_image2)
      return {};
    // The grid comes from the fixed image and the kind of values from the moving one: a fixed 256
    // x 256 x 100 byte image and a moving 512 x 512 x 50 float image give 256 x 256 x 100 float.
    // Shift and scale go along so that stored values convert as in the moving image.
    ImageDescriptor descriptor = m_image1->descriptor();
    ImageDescriptor const& moving = m_image2->descriptor();
    // A type the CPU kernels do not read is warped into float, so that a measure reading the warp does not convert it
    // at every evaluation.
    descriptor.pixelType = PixelTypeSet::cpuKernels().contains(moving.pixelType) ? moving.pixelType : PixelType::Float;
    descriptor.channels = moving.channels;
    descriptor.shift = moving.shift;
    descriptor.scale = moving.scale;
    return descriptor;
  }

  std::unique_ptr<SharedImage> ImageTransformer::warpMoving(int) const
  {
    if (!m_image1 || !m_image2 || !m_image1->descriptor().isValid() || !m_image2->descriptor().isValid())
    {
      Log::write(Log::Error, "", "ImageTransformer: warping needs a fixed and a moving image with pixels");
      return nullptr;
    }
    ImageDescriptor const descriptor = warpDescriptor();

    std::unique_ptr<SharedImage> result;
    // Without a context the function does not run and ran is false. An invalid texture or a failed
    // render leaves result null; otherwise the caller receives the new image and owns it.
    bool const ran = GlUtils::withOpenGL(
        [&]
        {
          auto texture = std::make_shared<GlImage>(descriptor);
          if (!texture->isValid())
            return;
          result = std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(texture)));
          // The warp lies on the fixed grid, so it takes the fixed image's pose and not the moving
          // one's.
          result->setMatrix(m_image1->matrix());
          if (renderWarp(*result))
            result->setDirtyGl();
          else
            result.reset();
        });
    if (!ran)
      Log::write(Log::Error, "", "ImageTransformer: no OpenGL context to warp the moving image");
    return result;
  }

  void ImageTransformer::warpMoving(SharedImage* target, int) const
  {
    if (!target || !m_image1 || !m_image2)
    {
      Log::write(Log::Error, "", "ImageTransformer: warping needs a target, a fixed and a moving image");
      return;
    }
    // Compares just the sizes. The pose of the target is neither tested nor set here, unlike in
    // the overload that creates its image.
    if (target->descriptor().size() != m_image1->descriptor().size())
    {
      Log::write(Log::Error, "", "ImageTransformer: the warp target must lie on the fixed image's grid");
      return;
    }
    bool const ran = GlUtils::withOpenGL(
        [&]
        {
          if (!target->gl())
            return;
          renderWarp(*target);
          target->setDirtyGl();
        });
    if (!ran)
      Log::write(Log::Error, "", "ImageTransformer: no OpenGL context to warp the moving image");
  }

  bool ImageTransformer::ensureWarpResources() const
  {
    // Collects what the shader text depends on: the dimension of the fixed image, the moving image
    // and the sampling mode. The program is kept between warps and gets new defines when this
    // string differs from its own.
    std::string const defines = GL::ImageProgram::genericSamplerDefine(m_image1->descriptor().dimension() == 3) +
                                GpuSampling::movingImageDefines(*m_image2) +
                                (m_warpSampling == WarpSampling::BetweenVoxelCentres
                                     ? "#define BETWEEN_VOXEL_CENTRES\n"
                                     : "");
    if (!m_warpProgram)
    {
      // Values are interpolated linearly, and a coordinate outside the moving image gives the
      // border colour instead of repeating the edge pixels.
      m_warpSampler = std::make_unique<GL::Sampler>(GL_CLAMP_TO_BORDER, GL_LINEAR);
      m_warpProgram = std::make_unique<GL::ImageProgram>(
          "TarvonixReg/TransformImage.frag", defines, m_image1->descriptor().dimension() == 3,
          GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
    }
    else if (m_warpProgram->defines() != defines)
      m_warpProgram->setDefines(defines, true);
    if (!m_warpSampler->isValid() || !m_warpProgram->isValid())
    {
      Log::write(Log::Error, "", "Failed to setup resampling gl resources");
      // The next warp tries again.
      m_warpProgram.reset();
      m_warpSampler.reset();
      return false;
    }
    return true;
  }

  // Expects a current OpenGL context, which both warpMoving() overloads provide by calling it
  // inside withOpenGL(). The textures and resources are tested before the program is enabled, and
  // the exits after that disable it again.
  bool ImageTransformer::renderWarp(SharedImage& target) const
  {
    GlImage* targetTexture = target.gl();
    GlImage const* movingTexture = m_image2->gl();
    if (!targetTexture || !movingTexture)
    {
      Log::write(Log::Error, "", "ImageTransformer: the images have no GPU copy to warp");
      return false;
    }
    // Integer textures need an isampler or usampler in GLSL and cannot be filtered linearly, which
    // the warp's sampler does.
    if (!GpuSampling::isFloatSampled(*movingTexture))
    {
      Log::write(Log::Error, "", "ImageTransformer: images of integer texture formats cannot be warped on the GPU");
      return false;
    }
    if (!ensureWarpResources())
      return false;

    // The image comes first and the mask, if it fits, second. A mask of another kind or size is
    // logged and left out, and the image is still warped.
    std::vector<GL::Texture*> targets{&targetTexture->texture()};
    SharedImage* maskTarget = nullptr;
    if (Mask* mask = target.mask())
    {
      auto* explicitMask = dynamic_cast<ExplicitMask*>(mask);
      if (!explicitMask)
        Log::write(Log::Error, "", "Only explicit masks are allowed on resampled image");
      else if (GlImage* maskTexture = explicitMask->maskImage().gl();
               maskTexture && maskTexture->size() == targetTexture->size())
      {
        targets.push_back(&maskTexture->texture());
        maskTarget = &explicitMask->maskImage();
      }
      else
        Log::write(Log::Error, "", "ImageTransformer: the target's mask image does not fit the target");
    }

    GlMask const* movingMask = nullptr;
    if (Mask const* mask = m_image2->mask())
    {
      movingMask = mask->glMask();
      if (movingMask)
        m_warpProgram->addAbstractIncludeDefinition(*movingMask, GL::Program::Compilation::OnNextUse);
      else
        Log::write(Log::Warning, "", "Current mask does not support GlMask");
    }
    // The program is reused, so the mask include of an earlier moving image has to be taken out
    // when this one has none.
    if (!movingMask)
      m_warpProgram->removeAbstractIncludeDefinition(GlMask::defineName(), GL::Program::Compilation::OnNextUse);

    m_warpProgram->enable();
    if (!initShaderInclude(this, m_warpProgram.get()))
    {
      Log::write(Log::Error, "",
                 "ImageTransformer: the moving image's deformation has no GPU form; it cannot be warped on the GPU");
      m_warpProgram->disable();
      return false;
    }
    if (movingMask)
      movingMask->setIncludeArguments(*m_warpProgram, movingMask->prefix());
    m_warpProgram->setArgument("tex", &movingTexture->texture(), m_warpSampler.get());
    // The mask image stores 1 inside, written through its (normalised) format.
    double const maskInside = maskTarget ? GlUtils::storageToNormalizedFactor(*maskTarget->gl())
                                         : GlUtils::storageToNormalizedFactor(PixelType::UnsignedByte);
    // In a normalised 8-bit format a stored 1 reads as 1/255, so the shader has to write 1/255;
    // writing 1.0 would store 255. Without a mask target the factor for UnsignedByte merely gives
    // the argument a value.
    m_warpProgram->setArgument("maskOutputValue", maskInside);
    bool const rendered = m_warpProgram->compute(targets);
    // The mask image is marked here because the callers mark just the target image.
    if (maskTarget)
      maskTarget->setDirtyGl();
    m_warpProgram->unbindImages(true);
    m_warpProgram->disable();
    return rendered;
  }
} // namespace Tarvonix
