// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/ImagewiseModelAlgorithm.h"

#include "TarvonixML/ImageVolume.h"
#include "TarvonixML/ModelLocator.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/Tensor.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix::ML
{
  namespace
  {
    // Scores the selected image of a set with an image-wise model and outputs one row of scores.
    // compute fetches the model through the base class, checks that the channel counts agree,
    // converts the pixels to a Volume and wraps the resulting vector in a tensor.
    constexpr char const* g_imagewiseModelCategory = "ML.ImagewiseModel";
  } // namespace

  bool ImagewiseModelAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return AlgorithmUtils::createForSingleImageSet<ImagewiseModelAlgorithm>(data, algorithm);
  }

  void ImagewiseModelAlgorithm::compute()
  {
    // Set first so that the early returns for a model that is not available or does not fit report
    // Error; a missing image changes it to InvalidInput.
    setStatus(Error);
    m_output.clear();
    MemImage const* pixels = m_input && !m_input->empty() ? m_input->mem(-1) : nullptr;
    if (!pixels)
    {
      Log::write(Log::Error, g_imagewiseModelCategory, "There is no image to run the model on");
      setStatus(InvalidInput);
      return;
    }
    ImagewiseModel const* const loaded = model(g_imagewiseModelCategory);
    if (!loaded)
      return;
    // The feature length follows from the image's channels: 2 channels give 5 features where a
    // 3-channel model expects 9, so a mismatch has to stop here.
    if (pixels->channels() != loaded->channels())
    {
      Log::write(Log::Error, g_imagewiseModelCategory, "The image has {} channels; the model takes {}",
                 pixels->channels(), loaded->channels());
      return;
    }
    Eigen::VectorXd const scores = loaded->apply(volumeOf(*pixels));
    // The scores are copied into a vector of their own, in a 1 × k shape.
    auto tensor = std::make_unique<Tensor<2>>(Tensor<2>::Shape{1, static_cast<int>(scores.size())},
                                              std::vector<double>(scores.data(), scores.data() + scores.size()));
    tensor->setName(m_input->name() + "_scores");
    m_output.add(std::move(tensor));
    setStatus(Success);
  }
} // namespace Tarvonix::ML
