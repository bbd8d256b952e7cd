// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/SplitChannelsAlgorithm.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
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
    // Pulls interleaved pixels apart so that each channel of an image set becomes a set of its
    // own. `compute` checks all frames first, then builds the sets in `m_output`, one channel at a
    // time, through `channelOf`; `takeOutput` hands them over. Since the checks finish before the
    // first set is built, a refused input leaves no partial output.
    constexpr std::string_view g_splitChannelsCategory = "SplitChannelsAlgorithm";

    /// Channel `channel` of `source` as a one-channel image of its descriptor otherwise.
    std::unique_ptr<MemImage> channelOf(MemImage const& source, int channel)
    {
      ImageDescriptor d = source.descriptor();
      // Read before the descriptor is set to one channel: the old count is the step from pixel to
      // pixel in the source.
      int const channels = d.channels;
      d.channels = 1;
      auto result = MemImage::create(d);
      std::size_t const bytes = pixelTypeSize(d.pixelType);
      auto const* from = static_cast<unsigned char const*>(source.data());
      auto* to = static_cast<unsigned char*>(result->data());
      std::size_t const pixels = d.numberOfPixels();
      // With 3 channels of 2 bytes, channel 1 of pixel 4 is read at byte (4 · 3 + 1) · 2 = 26 and
      // written at byte 8. Copying raw bytes works for any element type and converts no value.
      for (std::size_t i = 0; i < pixels; ++i)
        std::memcpy(to + i * bytes, from + (i * static_cast<std::size_t>(channels) + channel) * bytes, bytes);
      return result;
    }
  } // namespace

  SplitChannelsAlgorithm::SplitChannelsAlgorithm(SharedImageSet* input)
    : m_input(input)
  {
  }

  SplitChannelsAlgorithm::~SplitChannelsAlgorithm() = default;

  bool SplitChannelsAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return AlgorithmUtils::createForSingleImageSet<SplitChannelsAlgorithm>(data, algorithm);
  }

  void SplitChannelsAlgorithm::compute()
  {
    // Error stands until the last line replaces it, so the early returns need not set a status.
    setStatus(Error);
    m_output.clear();
    if (!m_input || m_input->empty())
    {
      Log::write(Log::Error, g_splitChannelsCategory, "There is no image to split");
      return;
    }
    // Frame 0 sets the count that the others must match. If its own count is below 1, the loop
    // stops at that frame, so the second pass has at least one channel.
    int const channels = m_input->get(0)->descriptor().channels;
    for (int f = 0; f < m_input->size(); ++f)
    {
      SharedImage const& frame = *m_input->get(f);
      if (!frame.mem() || frame.descriptor().channels < 1)
      {
        Log::write(Log::Error, g_splitChannelsCategory, "Frame {} has no pixels or no channels", f);
        return;
      }
      if (frame.descriptor().channels != channels)
      {
        Log::write(Log::Error, g_splitChannelsCategory, "Frame {} has {} channels, frame 0 has {}", f,
                   frame.descriptor().channels, channels);
        return;
      }
    }

    bool const timestamps = m_input->hasTimestamps();
    for (int c = 0; c < channels; ++c)
    {
      auto set = std::make_unique<SharedImageSet>();
      set->setName(m_input->name() + " channel " + std::to_string(c));
      set->setModality(m_input->modality());
      for (int f = 0; f < m_input->size(); ++f)
      {
        SharedImage const& frame = *m_input->get(f);
        auto image = std::make_shared<SharedImage>(channelOf(*frame.mem(), c));
        image->setMatrix(frame.matrix());
        image->setModality(frame.modality());
        // Mask and deformation are passed on, not copied, so an in-place change to either shows in
        // the images of all channels and in the input.
        image->setMask(frame.sharedMask());
        image->setDeformation(frame.sharedDeformation());
        set->add(std::move(image));
        // The image has to be in the set before its time can be given by index; frames are added
        // in input order, so f names the same frame in both sets.
        if (timestamps)
          set->setTimestamp(m_input->timestamp(f), f);
      }
      // Carried over once the set holds as many frames as the input.
      set->setFocus(m_input->focus());
      m_output.push_back(std::move(set));
    }
    setStatus(Success);
  }

  OwningDataList SplitChannelsAlgorithm::takeOutput()
  {
    OwningDataList list;
    for (auto& set : m_output)
      list.add(std::move(set));
    // The moves left null pointers behind. Clearing them makes a second call without a new
    // `compute` return an empty list.
    m_output.clear();
    return list;
  }
} // namespace Tarvonix
