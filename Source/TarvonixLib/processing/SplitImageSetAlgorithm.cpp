// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/SplitImageSetAlgorithm.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"

#include <string>

namespace Tarvonix
{
  // Turns a set of n frames into n sets of one frame each, in frame order. `compute` builds them
  // in `m_output` and `takeOutput` moves them out. The frames come from `getShared` and are not
  // duplicated here, so an in-place change to a frame shows in the input as well.
  SplitImageSetAlgorithm::SplitImageSetAlgorithm(SharedImageSet* input)
    : m_input(input)
  {
  }

  SplitImageSetAlgorithm::~SplitImageSetAlgorithm() = default;

  bool SplitImageSetAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return AlgorithmUtils::createForSingleImageSet<SplitImageSetAlgorithm>(data, algorithm);
  }

  void SplitImageSetAlgorithm::compute()
  {
    // Stays in force if the input is refused; only the end of the loop leads to Success.
    setStatus(Error);
    m_output.clear();
    if (!m_input || m_input->empty())
    {
      Log::write(Log::Error, "SplitImageSetAlgorithm", "There is no image set to split");
      return;
    }
    bool const timestamps = m_input->hasTimestamps();
    for (int f = 0; f < m_input->size(); ++f)
    {
      auto set = std::make_unique<SharedImageSet>(m_input->getShared(f));
      set->setName(m_input->name() + " frame " + std::to_string(f));
      set->setModality(m_input->modality());
      // The time goes to index 0, the only frame of the new set: that of input frame 7 lands at
      // frame 0 of "<name> frame 7".
      if (timestamps)
        set->setTimestamp(m_input->timestamp(f), 0);
      m_output.push_back(std::move(set));
    }
    setStatus(Success);
  }

  OwningDataList SplitImageSetAlgorithm::takeOutput()
  {
    OwningDataList list;
    for (auto& set : m_output)
      list.add(std::move(set));
    // Drops the emptied pointers, so the sets can be taken once per `compute`.
    m_output.clear();
    return list;
  }
} // namespace Tarvonix
