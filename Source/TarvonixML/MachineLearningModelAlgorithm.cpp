// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/MachineLearningModelAlgorithm.h"

#include "TarvonixML/ImageVolume.h"
#include "TarvonixML/ModelLocator.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix::ML
{
  namespace
  {
    // Runs a per-voxel model on every frame of an image set and collects the predictions in a new
    // set with the same frame order and focus. compute loads the model once, then converts,
    // predicts and converts back frame by frame.
    constexpr char const* g_modelAlgorithmCategory = "ML.MachineLearningModel";
  } // namespace

  bool MachineLearningModelAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return AlgorithmUtils::createForSingleImageSet<MachineLearningModelAlgorithm>(data, algorithm);
  }

  void MachineLearningModelAlgorithm::compute()
  {
    setStatus(Error);
    m_output.clear();
    if (!m_input || m_input->empty())
    {
      Log::write(Log::Error, g_modelAlgorithmCategory, "There is no image to run the model on");
      setStatus(InvalidInput);
      return;
    }
    PixelwiseModel const* const loaded = model(g_modelAlgorithmCategory);
    if (!loaded)
      return;

    // Built locally and added to m_output only after the last frame, so a frame that fails leaves
    // the output empty instead of partly filled.
    auto result = std::make_unique<SharedImageSet>();
    result->setName(m_input->name() + "_prediction");
    for (int i = 0; i < m_input->size(); ++i)
    {
      SharedImage const& frame = *m_input->get(i);
      MemImage const* pixels = frame.mem();
      // Checked per frame, as frames of a set may differ; a frame without pixels is reported as
      // having 0 channels.
      if (!pixels || pixels->channels() != loaded->inputs())
      {
        Log::write(Log::Error, g_modelAlgorithmCategory, "Frame {} has {} channels; the model takes {}", i,
                   pixels ? pixels->channels() : 0, loaded->inputs());
        return;
      }
      auto image =
          std::make_shared<SharedImage>(imageOf(loaded->apply(volumeOf(*pixels)), pixels->descriptor().isMetric));
      image->setMatrix(frame.matrix());
      result->add(std::move(image));
    }
    // Set after the loop, when the result has as many frames as the input and the input's focus
    // index fits it.
    result->setFocus(m_input->focus());
    m_output.add(std::move(result));
    setStatus(Success);
  }
} // namespace Tarvonix::ML
