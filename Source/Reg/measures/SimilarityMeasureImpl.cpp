// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureImpl.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/FiniteVoxels.h"

#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlMask.h"

#include "TarvonixGL/MultiAbstractInclude.h"
#include "TarvonixGL/Program.h"

#include "TarvonixCore/Properties.h"

#include <fmt/format.h>

#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Holds what similarity measures share: the borrowed image pair, the mask switches and
    // weights, the mask includes of a GPU program, and the wording and recording of failures.
    // Masks are matched to the program in two stages: initMaskInclude attaches them once, then
    // setMaskIncludeArguments reconciles them before each run, which lets setImage1 and setImage2
    // swap images without having the program at hand. An evaluation that finds no pixel pair runs
    // through noOverlapReason into failAtPose, which either stores the reason quietly or passes it
    // on to fail. Changes to include definitions are all passed with this constant, so compilation
    // is left to the program's next use.
    constexpr auto g_onNextUse = GL::Program::Compilation::OnNextUse;

    // Null stands for three cases alike: no image, no mask, or a mask without a GL form. Callers
    // that must tell them apart look at mask() themselves.
    GlMask* glMaskOf(SharedImage const* image)
    {
      Mask* mask = image ? image->mask() : nullptr;
      return mask ? mask->glMask() : nullptr;
    }
  } // namespace

  SimilarityMeasureImpl::SimilarityMeasureImpl(SharedImage* image1, SharedImage* image2)
    : m_image1(image1)
    , m_image2(image2)
  {
  }

  SimilarityMeasureImpl::~SimilarityMeasureImpl() = default;

  void SimilarityMeasureImpl::configure(Properties const* properties)
  {
    if (!properties)
      return;
    Configurable::configure(properties);
    properties->param("useImg1Mask", m_useImage1Mask);
    properties->param("useImg2Mask", m_useImage2Mask);
  }

  void SimilarityMeasureImpl::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    Configurable::configuration(properties);
    // The last argument is the default, not the current value, so a switch turned off is written
    // as false with default true.
    properties->setParam("useImg1Mask", m_useImage1Mask, true);
    properties->setParam("useImg2Mask", m_useImage2Mask, true);
  }

  void SimilarityMeasureImpl::defaultConfiguration(Properties* properties)
  {
    if (!properties)
      return;
    properties->setParam("useImg1Mask", true, true);
    properties->setParam("useImg2Mask", true, true);
  }

  bool SimilarityMeasureImpl::setImage1(SharedImage* image)
  {
    // Runs before the compatibility check, so a refused image also clears the cache; that costs a
    // new conversion, never a wrong value. The call is virtual and so reaches what a derived
    // measure keeps as well.
    forgetKeptImageData();
    return replaceImage(m_image1, image, m_maskInclude1, "mask1");
  }

  bool SimilarityMeasureImpl::setImage2(SharedImage* image)
  {
    forgetKeptImageData();
    return replaceImage(m_image2, image, m_maskInclude2, "mask2");
  }

  void SimilarityMeasureImpl::forgetKeptImageData()
  {
    m_kernelPixels.forget();
  }

  bool SimilarityMeasureImpl::replaceImage(SharedImage*& current, SharedImage* image,
                                           std::shared_ptr<GL::MultiAbstractInclude>& include, char const* prefix)
  {
    if (image && current)
    {
      // Checked before anything is changed, so a refusal leaves both the image pointer and its
      // include as they were. With a null on either side there is nothing to compare and the new
      // pointer is simply stored.
      if (!Image::compatible(image->img(), current->img()))
        return false;
      // Only an include that already exists is exchanged here; a measure that never created one
      // has nothing to update.
      if (current->mask() != image->mask() && include)
      {
        // No program is available at this point, so a new include is only stored; syncMaskInclude
        // adds it to the program before the next run.
        GlMask* newMask = glMaskOf(image);
        if (!current->mask() || !image->mask() || !newMask)
          // The GPU include follows the new image at the next evaluation: it is dropped, as no GL form serves it.
          Log::write(Log::Warning, "", "Similarity measure image update with incompatible mask");
        else
          include = newMask->createMultiInclude(prefix);
      }
    }
    current = image;
    return true;
  }

  void SimilarityMeasureImpl::setWeights(SharedImage const* weights1, SharedImage const* weights2)
  {
    if ((weights1 || weights2) && !supportsWeights())
      Log::write(Log::Error, "SimilarityMeasureImpl",
                 "Trying to set weights for a similarity measure that does not support weights.");
    // Compares presence, not identity: going from weight image A to B leaves the defines as they
    // are, while going from null to B adds one. It must be worked out before the members are
    // overwritten below.
    bool const definesChange =
        (weights1 != nullptr) != (m_weights1 != nullptr) || (weights2 != nullptr) != (m_weights2 != nullptr);
    m_weights1 = weights1;
    m_weights2 = weights2;
    // Comes after storing, because an override that rebuilds its program through glDefines has to
    // see the new weights.
    if (definesChange)
      weightDefinesChanged();
  }

  void SimilarityMeasureImpl::initMaskInclude(GL::Program* program)
  {
    if (!program)
      return;
    auto const create = [](SharedImage const* image, std::shared_ptr<GL::MultiAbstractInclude>& include,
                           char const* prefix, char const* message)
    {
      if (!image || !image->mask())
        return;
      if (GlMask* mask = glMaskOf(image))
        include = mask->createMultiInclude(prefix);
      else
        Log::write(Log::Warning, "", "{}", message);
    };
    create(m_image1, m_maskInclude1, "mask1", "The current mask of image1 does not implement an OpenGL interface");
    create(m_image2, m_maskInclude2, "mask2", "The current mask of image2 does not implement an OpenGL interface");
    for (auto const* include : {&m_maskInclude1, &m_maskInclude2})
    {
      // The pointer is still null for an image without a usable mask, hence the test before
      // isValid.
      if (*include && (*include)->isValid())
        program->addAbstractIncludeDefinition(std::shared_ptr<GL::AbstractInclude const>(*include), g_onNextUse);
    }
  }

  void SimilarityMeasureImpl::syncMaskInclude(GL::Program& program, SharedImage const* image,
                                              std::shared_ptr<GL::MultiAbstractInclude>& include, char const* prefix)
  {
    // An invalid include is removed first and the function goes on, so a mask the image carries
    // now gets a fresh include in the same call.
    if (include && !include->isValid())
    {
      Log::write(Log::Debug, "", "Deleting invalid MultiMask");
      program.removeAbstractIncludeDefinition(GL::MultiIncludableBase::multiIncludeDefine(prefix), g_onNextUse);
      include.reset();
    }
    GlMask* mask = glMaskOf(image);
    if (!mask)
    {
      // No mask, or one the GPU cannot apply: the program must not keep applying an earlier one.
      if (include)
      {
        program.removeAbstractIncludeDefinition(GL::MultiIncludableBase::multiIncludeDefine(prefix), g_onNextUse);
        include.reset();
      }
      return;
    }
    // The include is tied to one mask object, so a different mask needs a new one even when it is
    // of the same kind.
    if (!include || include->include() != static_cast<GL::AbstractInclude const*>(mask))
      include = mask->createMultiInclude(prefix);
    // Refreshing an unchanged include costs nothing; a changed text (another kind of mask) rebuilds the program.
    program.addAbstractIncludeDefinition(std::shared_ptr<GL::AbstractInclude const>(include), g_onNextUse);
    include->setIncludeArguments(program);
  }

  bool SimilarityMeasureImpl::enableWithTransformer(GL::Program& program, ImageTransformer const* transformer)
  {
    program.enable();
    // On success the program stays enabled for the caller to set its arguments and run; only the
    // failing path disables it.
    if (ImageTransformer::initShaderInclude(transformer, &program))
      return true;
    program.disable();
    Log::write(Log::Error, "", "The moving image's deformation has no GPU form; the GPU measure cannot evaluate it");
    return false;
  }

  void SimilarityMeasureImpl::setMaskIncludeArguments(GL::Program* program)
  {
    if (!program)
      return;
    syncMaskInclude(*program, m_image1, m_maskInclude1, "mask1");
    syncMaskInclude(*program, m_image2, m_maskInclude2, "mask2");
    // The switches are plain arguments, separate from the includes: turning a mask off leaves its
    // include in the program, so toggling does not change the program text.
    program->setArgument("useImage1Mask", m_useImage1Mask);
    program->setArgument("useImage2Mask", m_useImage2Mask);
  }

  std::string SimilarityMeasureImpl::glDefines(bool patchBased) const
  {
    std::string defines;
    if (patchBased)
      defines += "#define PATCHBASED\n";
    if (m_weights1)
      defines += "#define HAS_WEIGHTS1\n";
    if (m_weights2)
      defines += "#define HAS_WEIGHTS2\n";
    return defines;
  }

  void SimilarityMeasureImpl::setWeightArguments(GL::Program& program) const
  {
    if (m_weights1)
      if (GlImage const* w = m_weights1->gl())
        program.setArgument("fixedWeightsImg", &w->texture());
    if (m_weights2)
      if (GlImage const* w = m_weights2->gl())
        program.setArgument("movingWeightsImg", &w->texture());
  }
  double SimilarityMeasureImpl::failAtPose(std::string reason) const
  {
    // The tolerated path leaves m_failure untouched and logs nothing, so the 0 returned can be
    // told from a real similarity only through poseFailure().
    if (m_poseFailuresTolerated)
    {
      m_poseFailure = std::move(reason);
      return 0.0;
    }
    // Copied rather than moved, since fail still needs the text.
    m_poseFailure = reason;
    return fail(std::move(reason));
  }

  std::string SimilarityMeasureImpl::noOverlapReason() const
  {
    // The world box of an image's voxels (each reaching half a voxel beyond its centre) at its current pose.
    struct Box
    {
      // Starts inverted (lo at +infinity, hi at -infinity), so the first corner sets both bounds.
      Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
      Eigen::Vector3d hi = -lo;
    };
    auto const boxOf = [](SharedImage const& image)
    {
      ImageDescriptor const& d = image.descriptor();
      Eigen::Matrix4d const toWorld = image.pixelToWorldMatrix();
      Box box;
      for (int corner = 0; corner < 8; ++corner)
      {
        // Each bit of corner picks the low or high end of one axis: corner 5 (binary 101) is high
        // x, low y, high z. For a width of 4, x runs from -0.5 to 3.5. A single slice still spans
        // -0.5 to 0.5, so a 2-D image keeps a thickness. All eight corners are needed because a
        // rotated grid can have its extremes at any of them.
        Eigen::Vector4d const p((corner & 1) ? d.width - 0.5 : -0.5, (corner & 2) ? d.height - 0.5 : -0.5,
                                (corner & 4) ? d.slices - 0.5 : -0.5, 1.0);
        Eigen::Vector3d const world = (toWorld * p).hnormalized();
        box.lo = box.lo.cwiseMin(world);
        box.hi = box.hi.cwiseMax(world);
      }
      return box;
    };
    auto const text = [](Box const& b)
    {
      return fmt::format("[{:.4g}, {:.4g}] × [{:.4g}, {:.4g}] × [{:.4g}, {:.4g}] mm", b.lo.x(), b.hi.x(), b.lo.y(),
                         b.hi.y(), b.lo.z(), b.hi.z());
    };
    if (!m_image1 || !m_image2)
      return "the images do not overlap: an image is missing";
    Box const box1 = boxOf(*m_image1);
    Box const box2 = boxOf(*m_image2);
    // One separated axis is enough: x spans [0, 10] and [12, 20] lie apart whatever y and z do.
    // The comparison is strict, so touching boxes count as meeting. The boxes are axis-aligned, so
    // rotated images may miss each other although their boxes meet; such a case goes on to the
    // checks below.
    bool const apart = (box1.hi.array() < box2.lo.array()).any() || (box2.hi.array() < box1.lo.array()).any();
    if (apart)
      return fmt::format("the images do not overlap: {} spans {}, {} {}", m_imageNames.image1, text(box1),
                         m_imageNames.image2, text(box2));
    // The boxes meet, yet no pair entered: an image without a finite voxel or a constant one, where a local measure
    // finds no window with a spread (both known only now, on this rare path, from its CPU copy), or masks and
    // non-finite voxels that leave no pair where the images meet.
    for (auto const& [image, name] :
         {std::pair{m_image1, &m_imageNames.image1}, std::pair{m_image2, &m_imageNames.image2}})
      if (MemImage const* const pixels = image->isMemCurrent() ? image->mem() : nullptr; pixels)
        if (std::string refusal = FiniteVoxels::of(*pixels).refusal(*name); !refusal.empty())
          return refusal;
    // A count of 0 always selects the "too few voxels" wording, in which the name does not appear.
    return constantOverlapReason(m_imageNames.image1, 0);
  }

  MemImage const* SimilarityMeasureImpl::kernelPixels(SharedImage* image) const
  {
    std::string failure;
    // Any image other than image 1 is reported under image 2's name, so the argument has to be one
    // of the pair.
    std::string const& name = image == m_image1 ? m_imageNames.image1 : m_imageNames.image2;
    MemImage const* const pixels = m_kernelPixels.of(image, name, failure);
    // Only the record matters here and the returned 0 is dropped; the caller learns of the problem
    // from the pixels being null.
    if (!failure.empty())
      fail(std::move(failure));
    return pixels;
  }

  std::string SimilarityMeasureImpl::constantOverlapReason(std::string const& name, std::uint64_t count)
  {
    // A single voxel is trivially constant, so calling the image constant would mislead: 1 gives
    // "too few voxels (1)", 120 gives "constant over the 120 voxels".
    if (count < 2)
      return fmt::format("the images overlap in too few voxels ({}) to compare", count);
    return fmt::format("the {} image is constant over the {} voxels where the images overlap", name, count);
  }

  double SimilarityMeasureImpl::fail(std::string reason, char const* category) const
  {
    // Only the latest reason is remembered: a repeated one is logged once, while two alternating
    // reasons are logged each time. A later successful evaluation does not erase it; clearFailure
    // does, and the same reason is then logged again.
    if (reason != m_failure)
    {
      Log::write(Log::Error, category, "{}", reason);
      m_failure = std::move(reason);
    }
    return 0.0;
  }
} // namespace Tarvonix
