// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/BasicImageProcessing.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/ImageProcessing.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Applies one chosen pixel operation to each frame of an image set. `compute` rejects bad
    // parameters before any frame is touched, then passes each frame with its mask through
    // `processFrame` and stores the result. A null `created` pointer stands for in-place work.
    // Otherwise the results gather in a new set that enters `m_output` only once the loop has
    // finished, and `takeOutput` then hands it over.
    constexpr char const* kBasicProcessingCategory = "BasicImageProcessing";
  } // namespace

  BasicImageProcessing::BasicImageProcessing(SharedImageSet* input)
    : m_input(input)
  {
  }

  BasicImageProcessing::~BasicImageProcessing() = default;

  bool BasicImageProcessing::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return AlgorithmUtils::createForSingleImageSet<BasicImageProcessing>(data, algorithm);
  }

  void BasicImageProcessing::compute()
  {
    // Results of an earlier run go first, so a run that stops early leaves an empty output.
    m_output.clear();
    if (!m_input || m_input->empty())
    {
      Log::write(Log::Error, kBasicProcessingCategory, "No image to process");
      setStatus(InvalidInput);
      return;
    }
    if (!checkParameters())
    {
      setStatus(InvalidInput);
      return;
    }

    std::unique_ptr<SharedImageSet> created;
    // The clone carries the set-level properties and no frames, because the loop adds each
    // processed frame itself.
    if (p_createNew)
      created = m_input->clone(SharedImageSet::CloneWithoutFrames);
    for (int i = 0; i < m_input->size(); ++i)
    {
      SharedImage& frame = *m_input->get(i);
      // This is a shared pointer of its own: `processFrame` can replace or drop it without
      // changing the mask the input frame holds.
      std::shared_ptr<Mask> mask = frame.sharedMask();
      std::unique_ptr<MemImage> result = processFrame(frame, mask);
      if (!result)
      {
        Log::write(Log::Error, kBasicProcessingCategory, "Frame {} could not be processed", i);
        setStatus(Error);
        return;
      }
      if (created)
      {
        auto image = std::make_shared<SharedImage>(std::move(result));
        image->setMatrix(frame.matrix());
        image->setModality(frame.modality());
        image->setMask(std::move(mask));
        image->setDeformation(frame.sharedDeformation());
        created->add(std::move(image));
        // Each pass adds one frame or returns, so index i is the frame just added.
        if (m_input->hasTimestamps())
          created->setTimestamp(m_input->timestamp(i), i);
      }
      else
      {
        frame.assign(std::move(result));
        frame.setMask(std::move(mask));
      }
    }
    if (created)
    {
      // Set after the loop, when the new set has as many frames as the input and the same index
      // means the same frame.
      created->setSelection(m_input->selection());
      m_output.add(std::move(created));
    }
    setStatus(Success);
  }

  // Checks just the parameters that the selected mode reads, so an unusable flip axis does not
  // stop a resize.
  bool BasicImageProcessing::checkParameters() const
  {
    int const operation = p_mode;
    switch (operation)
    {
    case Flip:
      if (p_flip < 0 || p_flip > 2)
      {
        Log::write(Log::Error, kBasicProcessingCategory, "Flip axis {} is none of 0, 1, 2", p_flip.value());
        return false;
      }
      return true;
    case Normalize:
    case ConvertToFloat:
      return true;
    case MapRange:
      // Only equal ends are refused, as they would divide by zero. A reversed range passes: with a
      // = 10 and b = 0 the factor is −0.1, so 10 goes to 0 and 0 goes to 1.
      if (!(p_rangeMax.value() != p_rangeMin.value()))
      {
        Log::write(Log::Error, kBasicProcessingCategory, "The range [{}, {}] to map onto [0, 1] is empty",
                   p_rangeMin.value(), p_rangeMax.value());
        return false;
      }
      return true;
    case Resize:
      if (p_width < 1 || p_height < 1)
      {
        Log::write(Log::Error, kBasicProcessingCategory, "Cannot resize to {} x {} pixels", p_width.value(),
                   p_height.value());
        return false;
      }
      return true;
    default:
      Log::write(Log::Error, kBasicProcessingCategory, "Unsupported operation {}", operation);
      return false;
    }
  }

  // `mask` is both input and output: it arrives as the frame's mask and leaves as the one that
  // fits the result. Modes that keep the pixel grid in place do not touch it.
  std::unique_ptr<MemImage> BasicImageProcessing::processFrame(SharedImage const& frame,
                                                               std::shared_ptr<Mask>& mask) const
  {
    MemImage const* pixels = frame.mem();
    if (!pixels)
      return nullptr;
    switch (static_cast<int>(p_mode))
    {
    case Normalize:
      return ImageProcessing::createFloat(*pixels, ImageProcessing::NormalizationMinMax);
    case ConvertToFloat:
      return ImageProcessing::createFloat(*pixels, ImageProcessing::NormalizationOriginal);
    case MapRange:
    {
      std::unique_ptr<TypedImage<float>> result =
          ImageProcessing::createFloat(*pixels, ImageProcessing::NormalizationOriginal);
      if (!result)
        return nullptr;
      double const a = p_rangeMin;
      double const factor = 1.0 / (p_rangeMax - a);
      float* values = result->pointer();
      auto const count = static_cast<long long>(result->descriptor().numberOfElements());
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(count))
      // The input is left alone, since the new float image is rewritten in place. With a = −100
      // and b = 300, a value of 100 becomes 200 / 400 = 0.5 and 500 becomes 1.5.
      for (long long i = 0; i < count; ++i)
        values[i] = static_cast<float>((values[i] - a) * factor);
      return result;
    }
    case Resize:
    {
      ImageDescriptor grid = pixels->descriptor();
      if (p_keepExtent != 0)
      {
        // Must run before width and height are overwritten, as it needs the old size. Going from
        // 256 × 128 to 64 × 64 pixels multiplies the spacing by 4 in x and 2 in y.
        grid.spacing.x() *= static_cast<double>(grid.width) / p_width;
        grid.spacing.y() *= static_cast<double>(grid.height) / p_height;
      }
      grid.width = p_width;
      grid.height = p_height;
      // Built from the changed grid and the unchanged pose, which keeps both images centred on the
      // same point. Resampling follows target pixel to world to source pixel.
      Eigen::Matrix4d const targetPixelToWorld = frame.matrixToWorld() * grid.pixelToImageMatrix();
      auto result = MemImage::create(grid);
      if (!ImageSampling::resample(*pixels, frame.worldToPixelMatrix(), *result, targetPixelToWorld, {}))
        return nullptr;
      mask = nullptr;
      return result;
    }
    default:
    {
      // Only Flip gets here, because `checkParameters` has turned away the codes without a case.
      auto result = ImageProcessing::createFlipped(*pixels, p_flip);
      // Only an explicit mask has pixels to mirror; other kinds are passed on as they are. An
      // explicit mask whose pixels are unavailable or cannot be flipped is dropped, and the frame
      // still succeeds.
      if (auto const* explicitMask = dynamic_cast<ExplicitMask const*>(mask.get()))
      {
        MemImage const* maskPixels = explicitMask->maskImage().mem();
        std::unique_ptr<MemImage> flipped = maskPixels ? ImageProcessing::createFlipped(*maskPixels, p_flip) : nullptr;
        mask = flipped ? std::shared_ptr<Mask>(ExplicitMask::convert(*flipped)) : nullptr;
      }
      return result;
    }
    }
  }

  OwningDataList BasicImageProcessing::takeOutput()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix
