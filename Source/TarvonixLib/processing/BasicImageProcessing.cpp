// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/BasicImageProcessing.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/processing/ImageProcessing.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"

#include <vector>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* kCategory = "BasicImageProcessing";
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
    m_output.clear();
    if (!m_input || m_input->empty())
    {
      Log::write(Log::Error, kCategory, "No image to process");
      setStatus(InvalidInput);
      return;
    }
    int const operation = p_mode;
    if (operation != Flip && operation != Normalize)
    {
      Log::write(Log::Error, kCategory, "Unsupported operation {}", operation);
      setStatus(InvalidInput);
      return;
    }
    if (operation == Flip && (p_flip < 0 || p_flip > 2))
    {
      Log::write(Log::Error, kCategory, "Flip axis {} is none of 0, 1, 2", p_flip.value());
      setStatus(InvalidInput);
      return;
    }

    std::unique_ptr<SharedImageSet> created;
    if (p_createNew)
      created = m_input->clone(SharedImageSet::CloneWithoutFrames);
    for (int i = 0; i < m_input->size(); ++i)
    {
      SharedImage& frame = *m_input->get(i);
      MemImage const* pixels = frame.mem();
      std::unique_ptr<MemImage> result;
      std::shared_ptr<Mask> mask = frame.sharedMask();
      if (pixels && operation == Normalize)
        result = ImageProcessing::createFloat(*pixels, ImageProcessing::NormalizationMinMax);
      else if (pixels)
      {
        result = ImageProcessing::createFlipped(*pixels, p_flip);
        if (auto const* explicitMask = dynamic_cast<ExplicitMask const*>(mask.get()))
        {
          MemImage const* maskPixels = explicitMask->maskImage().mem();
          std::unique_ptr<MemImage> flipped =
              maskPixels ? ImageProcessing::createFlipped(*maskPixels, p_flip) : nullptr;
          mask = flipped ? std::shared_ptr<Mask>(ExplicitMask::convert(*flipped)) : nullptr;
        }
      }
      if (!result)
      {
        Log::write(Log::Error, kCategory, "Frame {} could not be processed", i);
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
      created->setSelection(m_input->selection());
      m_output.add(std::move(created));
    }
    setStatus(Success);
  }

  OwningDataList BasicImageProcessing::takeOutput()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix
