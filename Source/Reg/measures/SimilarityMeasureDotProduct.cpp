// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureDotProduct.h"

#include "Reg/core/GpuSampling.h"
#include "Reg/core/ImageTransformer.h"
#include "Reg/expressions/ImageMath.h"
#include "Reg/measures/FiniteVoxels.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/OpenGL.h"
#include "TarvonixGL/StateGuard.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* g_dotProductCategory = "SimilarityMeasureDotProduct";
    constexpr char const* g_dotProductShader = "SimilarityMeasureDotProduct.frag";
  } // namespace

  SimilarityMeasureDotProduct::SimilarityMeasureDotProduct(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureImpl(image1, image2)
  {
    // A mismatch is measured against channels here and against groups in computeOnGpu(): 6 and 8
    // channels are logged here, yet both make two groups and are paired completely, the two
    // missing channels counting as zeros.
    if (image1 && image2 && image1->descriptor().channels != image2->descriptor().channels)
      Log::write(Log::Error, g_dotProductCategory, "Mismatching number of channels: {} {}",
                 image1->descriptor().channels, image2->descriptor().channels);
  }

  SimilarityMeasureDotProduct::~SimilarityMeasureDotProduct()
  {
    // This runs before the members' own destructors, while they can still be released inside a
    // context.
    releaseResources();
  }

  void SimilarityMeasureDotProduct::releaseResources()
  {
    // A measure that was never evaluated has built nothing, and then no context is asked for.
    if (!m_program && !m_output && !m_reduction && m_fixedGroups.empty() && m_movingGroups.empty())
      return;
    // GL objects go with a context of their share group.
    GlUtils::withOpenGL(
        [this]
        {
          m_output.reset();
          m_reduction.reset();
          m_program.reset();
          m_movingGroups.clear();
          m_fixedGroups.clear();
        });
  }

  bool SimilarityMeasureDotProduct::setImage1(SharedImage* image)
  {
    // The base class may refuse the image, so the pointer is compared before and after the call.
    // Pixels altered behind an unchanged pointer do not mark the groups as outdated; prepare() has
    // to be called for them.
    SharedImage* const previous = image1();
    bool const accepted = SimilarityMeasureImpl::setImage1(image);
    // The groups hold copies of the pixels: another image needs new ones.
    if (accepted && image1() != previous)
      m_preparationNeeded = true;
    return accepted;
  }

  bool SimilarityMeasureDotProduct::setImage2(SharedImage* image)
  {
    SharedImage* const previous = image2();
    bool const accepted = SimilarityMeasureImpl::setImage2(image);
    if (accepted && image2() != previous)
      m_preparationNeeded = true;
    return accepted;
  }

  void SimilarityMeasureDotProduct::setWeights(SharedImage const* fixedWeights, SharedImage const* movingWeights)
  {
    SimilarityMeasureImpl::setWeights(fixedWeights, movingWeights);
    // prepare() writes HAS_WEIGHTS into the program's defines, so gaining or losing the fixed
    // weights needs a new program.
    m_preparationNeeded = true;
    // Starting from 1 keeps the mean of earlier weights from surviving when the weights are taken
    // away.
    m_normaliser = 1.0;
    if (fixedWeights)
    {
      Eigen::VectorXd const means = ImageMath::Array<SharedImage const, void, false>(*fixedWeights).mean();
      // Dividing by the mean weight turns the mean over the pixels into a weighted mean: if half
      // the pixels weigh 1 and the others 0, the mean is 0.5 and the halved sum is doubled again.
      if (means.size() > 0)
        m_normaliser = means[0];
    }
  }

  double SimilarityMeasureDotProduct::groupScale(SharedImage* image)
  {
    MemImage const* source = image ? image->mem() : nullptr;
    if (!source)
      return 1.0;
    // The largest magnitude is taken over all channels, because one common factor keeps the
    // channels' proportions and can be undone by a single division. A largest value of 1000 gives
    // the factor 1/1024 and becomes about 0.977.
    double const largest = FiniteVoxels::of(*source, false, FiniteVoxels::Channels::All).largestMagnitude();
    return SinglePrecisionScale::forMagnitude(largest, SinglePrecisionScale::kUnit);
  }

  std::vector<std::unique_ptr<SharedImage>> SimilarityMeasureDotProduct::splitChannels(SharedImage* image, double scale)
  {
    std::vector<std::unique_ptr<SharedImage>> groups;
    MemImage const* source = image ? image->mem() : nullptr;
    if (!source)
      return groups;
    ImageDescriptor const& d = source->descriptor();
    int const channels = d.channels;
    // Integer division rounded up: 4 channels make one group, 5 to 8 make two.
    int const groupCount = (channels + 3) / 4;
    auto const pixels = static_cast<long long>(d.numberOfPixels());
    // Float images are copied element by element; any other element type goes through its stored values as
    // doubles, so that integer feature images compare as the numbers they hold.
    auto const* floats = dynamic_cast<TypedImage<float> const*>(source);
    for (int g = 0; g < groupCount; ++g)
    {
      ImageDescriptor groupDescriptor(PixelType::Float, d.width, d.height, d.slices, 4);
      groupDescriptor.setSpacing(Eigen::Vector3d::Ones(), d.isMetric);
      // The cast down holds because the descriptor asks for Float pixels. The image has to start
      // as zeros, since the last group may leave components unwritten, and those must add nothing
      // to the dot product.
      auto group = std::unique_ptr<TypedImage<float>>(
          static_cast<TypedImage<float>*>(MemImage::zeros(groupDescriptor).release()));
      float* to = group->pointer();
      // With 6 channels, group 0 copies 4 values per pixel and group 1 copies the remaining 2.
      int const count = std::min(4, channels - 4 * g);
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(pixels* count, kSplitWork))
      for (long long k = 0; k < pixels; ++k)
        for (int j = 0; j < count; ++j)
        {
          // The source is interleaved, with a pixel's channels side by side. For 6 channels, pixel
          // 2, group 1 and j = 1, the value at 12 + 4 + 1 = 17 goes to element 4 * 2 + 1 = 9 of
          // the group.
          std::size_t const from = static_cast<std::size_t>(k) * channels + 4 * g + j;
          double const value = floats ? static_cast<double>(floats->pointer()[from]) : source->valueDouble(from);
          to[4 * k + j] = static_cast<float>(value * scale);
        }
      groups.push_back(std::make_unique<SharedImage>(std::move(group)));
    }
    return groups;
  }

  namespace
  {
    /// Makes a pixel whose feature vector holds a value that is not finite in one group not finite in every group:
    /// the passes pair one group each, and the pixel must be left out of all of them.
    void spreadNonFinite(std::vector<std::unique_ptr<SharedImage>> const& groups)
    {
      if (groups.empty())
        return;
      // The groups come from one image and so agree in size, which lets the first one stand for
      // the rest.
      auto const pixels = static_cast<long long>(groups.front()->descriptor().numberOfPixels());
      std::vector<float*> data;
      // The cast relies on the groups being splitChannels() output, that is, float images with
      // four channels; the index 4 * k below rests on the same.
      for (auto const& group : groups)
        data.push_back(static_cast<TypedImage<float>*>(group->mem())->pointer());
      float const nan = std::numeric_limits<float>::quiet_NaN();
      for (long long k = 0; k < pixels; ++k)
      {
        // Padding components are zero and therefore finite, so they cannot exclude a pixel.
        bool const finite = std::all_of(data.begin(), data.end(),
                                        [k](float const* d)
                                        {
                                          return std::isfinite(d[4 * k]) && std::isfinite(d[4 * k + 1]) &&
                                                 std::isfinite(d[4 * k + 2]) && std::isfinite(d[4 * k + 3]);
                                        });
        // If pixel 5 holds an infinity in group 1 alone, elements 20 to 23 become NaN in all
        // groups. Otherwise the pass over group 0 would still count the pixel, and the overlap
        // would come out as a fraction of it.
        if (!finite)
          for (float* d : data)
            std::fill_n(d + 4 * k, 4, nan);
      }
    }
  } // namespace

  void SimilarityMeasureDotProduct::prepare()
  {
    // The scales are stored as well as applied, because computeOnGpu() has to divide by the very
    // factors the groups were made with.
    m_fixedScale = groupScale(image1());
    m_movingScale = groupScale(image2());
    m_fixedGroups = splitChannels(image1(), m_fixedScale);
    m_movingGroups = splitChannels(image2(), m_movingScale);
    spreadNonFinite(m_fixedGroups);
    spreadNonFinite(m_movingGroups);
    // New groups may differ in number again, so the warning is allowed once more.
    m_groupMismatchLogged = false;
    // The old output and program go first: without a fixed image none are built, and
    // computeOnGpu() must then find them missing, not stale.
    m_output.reset();
    m_program.reset();
    if (image1())
    {
      ImageDescriptor const& fixed = image1()->descriptor();
      // The target has a single slice however deep the fixed image is, as the slices are summed
      // into it. Of its three channels, computeOnGpu() reads 0 for the products and 2 for the
      // overlap.
      m_output = std::make_unique<GlImage>(PixelType::Float, fixed.width, fixed.height, 1, 3, 0, nullptr);
      std::string defines = fixed.dimension() == 2 ? "#define SIM_2D\n" : "#define SIM_3D\n";
      if (weights1())
        defines += "#define HAS_WEIGHTS\n";
      // The defines depend on the moving image too, so setImage2() has to lead to a new program
      // and not just to new groups.
      if (image2())
        defines += GpuSampling::movingImageDefines(*image2());
      m_program = std::make_unique<GL::ImageProgram>(g_dotProductShader, defines);
    }
    // The flag is cleared even if the program turned out invalid. Later evaluations then fail at
    // the validity check without building again, until an image or the weights change.
    m_preparationNeeded = false;
  }

  std::string SimilarityMeasureDotProduct::inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                                        MeasuredImageNames const&)
  {
    // One image with several channels is enough to pass; 1 and 4 channels are not refused here.
    if (image1.channels > 1 || image2.channels > 1)
      return {};
    return "DP compares feature images by the dot product of their voxels' feature vectors, but both images have "
           "one channel: for intensity images choose NCC, SSD or SAD (one modality) or MI (two modalities)";
  }

  double SimilarityMeasureDotProduct::compute(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    if (!image1() || !image2())
      return 0.0;
    double value = 0.0;
    // The lambda hands its result out through `value`, since the wrapper's own return value tells
    // whether there was a context to run in.
    if (!GlUtils::withOpenGL([&] { value = computeOnGpu(transformer, overlapCount); }))
      return fail("No OpenGL context for the GPU similarity measure");
    return value;
  }

  double SimilarityMeasureDotProduct::computeOnGpu(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    // Preparing here and not in the setters means that several changes in a row cost one rebuild,
    // and that the GL objects are made with the context current.
    if (m_preparationNeeded)
      prepare();
    if (!m_program || !m_program->isValid() || !m_output)
    {
      return fail("Failed to set up the dot-product measure");
    }
    // Groups without a counterpart are left out: with 3 and 2 groups, the third fixed group adds
    // nothing.
    std::size_t const pairs = std::min(m_fixedGroups.size(), m_movingGroups.size());
    if (m_fixedGroups.size() != m_movingGroups.size() && !m_groupMismatchLogged)
    {
      Log::write(Log::Warning, g_dotProductCategory,
                 "The images have {} and {} channel groups; the first {} are compared", m_fixedGroups.size(),
                 m_movingGroups.size(), pairs);
      m_groupMismatchLogged = true;
    }

    GL::StateGuard const state(511);
    ImageDescriptor const& fixed = image1()->descriptor();
    int const slices = fixed.slices;
    double value = 0.0;
    double overlap = 0.0;
    for (std::size_t i = 0; i < pairs; ++i)
    {
      // The program is enabled anew in each pass because the end of the pass disables it and
      // unbinds its images.
      if (!enableWithTransformer(*m_program, transformer))
        return 0.0;
      setMaskIncludeArguments(m_program.get());
      m_program->setArgument("fixedImg", &m_fixedGroups[i]->gl()->texture());
      m_program->setArgument("movingImg", &m_movingGroups[i]->gl()->texture());
      // Each pass adds 1 / (channels × passes) per entering pixel, so that step C's product counts pixels.
      m_program->setArgument("overlapShare", static_cast<float>(1.0 / (fixed.channels * static_cast<double>(pairs))));
      if (weights1())
        if (GlImage const* weights = weights1()->gl())
          m_program->setArgument("weightImg", &weights->texture());
      bool rendered = false;
      if (slices > 1)
      {
        // Blending adds to what the target holds, so it has to start at zero; otherwise the sums
        // of the previous pass would be counted again.
        m_program->setClearOutputEnabled(true, Eigen::Vector4f::Zero());
        {
          // The inner braces confine the blending to this one draw. The slices add up in the
          // target, where without blending the last one would overwrite the others.
          GlUtils::AdditiveBlending const summingSlices;
          rendered = m_program->computeReduceZ(m_output->texture(), slices, 0, {});
        }
        m_program->setClearOutputEnabled(false);
      }
      else
        rendered = m_program->computeReduceZ(m_output->texture(), slices, 0, {});
      m_program->disable();
      m_program->unbindImages(true);
      if (!rendered)
        return 0.0;

      // The reduction does not depend on the images, so it is kept across evaluations and
      // prepare() calls.
      if (!m_reduction)
        m_reduction = std::make_unique<GlReduction>(GlReduction::Average);
      std::vector<double> r = m_reduction->reduceSubregion(*m_output, Eigen::Vector3i(fixed.width, fixed.height, 1));
      if (r.size() < 3)
        return 0.0;
      // The reduction averages over width times height, but the target holds sums over the slices.
      // Dividing by their number gives the mean over all fixed voxels, for the products and the
      // overlap share alike.
      if (slices > 1)
        for (double& v : r)
          v /= slices;
      value += r[0];
      overlap += r[2];
    }
    // Undoes the share and the mean. With 100 pixels, 8 channels and 2 passes, an entering pixel
    // adds 1/16 per pass; if 50 enter, each pass averages 0.03125, the two sum to 0.0625, and
    // times 800 this is 50.
    double const elements = static_cast<double>(fixed.numberOfPixels()) * fixed.channels;
    // Adding 0.5 rounds to the nearest count, as the share went through single precision and may
    // land just below a whole number.
    auto const count = static_cast<unsigned long>(overlap * elements + 0.5);
    // Written before the test below, so the caller reads 0 when the evaluation fails for lack of
    // overlap.
    if (overlapCount)
      *overlapCount = count;
    if (count == 0)
      return failWithoutOverlap();
    // Back to the images' units: the groups hold them scaled by exact powers of two.
    double const result = value / m_fixedScale / m_movingScale / m_normaliser;
    // With scales of 1/1024 and 1/16, the divisions multiply the sum by 16384. Values near 1e200
    // in both images are harmless while scaled, but their product near 1e400 has no double and
    // ends here.
    if (!std::isfinite(result))
      return fail("the dot products of the images' feature vectors lie beyond double precision: their values are "
                  "too large to compare");
    return result;
  }
} // namespace Tarvonix
