// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/MergeChannelsAlgorithm.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Log.h"

#include <cstring>

namespace Tarvonix
{
  namespace
  {
    // Interleaves the channels of several image sets, frame by frame, into a new set on the CPU.
    // The compute method first checks that the sets are non-empty and agree in frame count, then
    // for each frame checks the pixels and sums the channels before it allocates and copies. The
    // first input supplies the descriptor, pose, mask and other frame data. The finished set waits
    // in m_output until takeOutput hands it over.
    constexpr std::string_view g_mergeChannelsCategory = "MergeChannelsAlgorithm";
    constexpr unsigned g_sameElements =
        ImageDescriptor::CompareSize | ImageDescriptor::ComparePixelType | ImageDescriptor::CompareShiftScale;
  } // namespace

  // The set pointers are stored without ownership, so the sets must still exist when compute runs.
  MergeChannelsAlgorithm::MergeChannelsAlgorithm(std::vector<SharedImageSet*> inputs)
    : m_inputs(inputs.begin(), inputs.end())
  {
  }

  MergeChannelsAlgorithm::MergeChannelsAlgorithm(SharedImageSet const& first, SharedImageSet const& second)
    : m_inputs{&first, &second}
  {
  }

  MergeChannelsAlgorithm::~MergeChannelsAlgorithm() = default;

  bool MergeChannelsAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    std::vector<SharedImageSet*> const sets = data.getImages();
    // Data holding anything besides image sets is refused, as the two counts then differ. With a
    // null algorithm pointer the call is a mere test.
    if (sets.size() < 2 || static_cast<int>(sets.size()) != data.size())
      return false;
    if (algorithm)
      *algorithm = new MergeChannelsAlgorithm(sets);
    return true;
  }

  void MergeChannelsAlgorithm::compute()
  {
    // Error is set up front so that each early return below reports failure; Success replaces it
    // at the very end.
    setStatus(Error);
    m_output.reset();
    if (m_inputs.empty())
    {
      Log::write(Log::Error, g_mergeChannelsCategory, "There are no images to merge");
      return;
    }
    for (SharedImageSet const* input : m_inputs)
      if (!input || input->empty() || input->size() != m_inputs.front()->size())
      {
        Log::write(Log::Error, g_mergeChannelsCategory, "The inputs must be image sets with the same number of frames");
        return;
      }

    SharedImageSet const& first = *m_inputs.front();
    auto result = std::make_unique<SharedImageSet>();
    result->setName(first.name());
    result->setModality(first.modality());
    for (int f = 0; f < first.size(); ++f)
    {
      // A copy, taken anew for each frame, so frames of one set may differ in size and the channel
      // count can be changed below without touching the input.
      ImageDescriptor d = first.get(f)->descriptor();
      int total = 0;
      for (SharedImageSet const* input : m_inputs)
      {
        MemImage const* pixels = input->get(f)->mem();
        // The channel count is left out of the comparison because it may differ between inputs.
        if (!pixels || pixels->channels() < 1 || !pixels->descriptor().isApprox(d, g_sameElements))
        {
          Log::write(Log::Error, g_mergeChannelsCategory,
                     "Frame {} of every input needs pixels of the same size, element type, shift and scale", f);
          return;
        }
        total += pixels->channels();
      }
      d.channels = total;
      auto merged = MemImage::create(d);
      std::size_t const bytes = pixelTypeSize(d.pixelType);
      std::size_t const pixels = d.numberOfPixels();
      auto* to = static_cast<unsigned char*>(merged->data());
      std::size_t offset = 0;
      for (SharedImageSet const* input : m_inputs)
      {
        MemImage const& source = *input->get(f)->mem();
        std::size_t const k = static_cast<std::size_t>(source.channels());
        auto const* from = static_cast<unsigned char const*>(source.data());
        // Example with one-byte elements, inputs of 3 and 1 channels: total is 4, and for the
        // second input offset is 3 and k is 1, so pixel 2 goes from source byte 2 to byte 2 * 4 +
        // 3 = 11.
        for (std::size_t i = 0; i < pixels; ++i)
          std::memcpy(to + (i * static_cast<std::size_t>(total) + offset) * bytes, from + i * k * bytes, k * bytes);
        offset += k;
      }
      SharedImage const& frame = *first.get(f);
      auto image = std::make_shared<SharedImage>(std::move(merged));
      image->setMatrix(frame.matrix());
      image->setModality(frame.modality());
      image->setMask(frame.sharedMask());
      image->setDeformation(frame.sharedDeformation());
      result->add(std::move(image));
      if (first.hasTimestamps())
        result->setTimestamp(first.timestamp(f), f);
    }
    result->setFocus(first.focus());
    // Stored once all frames are merged; a failing frame returns earlier and drops the partial
    // set.
    m_output = std::move(result);
    setStatus(Success);
  }

  OwningDataList MergeChannelsAlgorithm::takeOutput()
  {
    // Stays empty if the last compute failed.
    OwningDataList list;
    if (m_output)
      list.add(std::move(m_output));
    return list;
  }
} // namespace Tarvonix
