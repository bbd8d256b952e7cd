// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/BakeAlgorithm.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  // Runs the resampling that the baking algorithms share: compute asks the subclass for its
  // options once, then for a grid per frame while the set is resampled, and takeOutput moves the
  // finished set out to the caller.
  BakeAlgorithm::BakeAlgorithm(SharedImageSet* input, char const* category)
    : m_input(input)
    , m_category(category)
  {
  }

  BakeAlgorithm::~BakeAlgorithm() = default;

  void BakeAlgorithm::compute()
  {
    // Cleared before any check, so a run that fails leaves no result of an earlier run for
    // takeOutput.
    m_output.clear();
    if (!m_input || m_input->empty())
    {
      Log::write(Log::Error, m_category, "No image to bake");
      setStatus(InvalidInput);
      return;
    }
    std::optional<ImageSampling::Options> const options = samplingOptions();
    if (!options)
    {
      setStatus(InvalidInput);
      return;
    }
    std::unique_ptr<SharedImageSet> baked = ImageSampling::resampleSet(
        *m_input, [this](SharedImage const& frame) { return std::optional(targetGrid(frame)); }, *options, true);
    if (!baked)
    {
      setStatus(Error);
      return;
    }
    m_output.add(std::move(baked));
    setStatus(Success);
  }

  OwningDataList BakeAlgorithm::takeOutput()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix
