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
    constexpr char const* g_category = "ML.ImagewiseModel";
  } // namespace

  ImagewiseModelAlgorithm::ImagewiseModelAlgorithm(SharedImageSet* input)
    : m_input(input)
  {
  }

  ImagewiseModelAlgorithm::~ImagewiseModelAlgorithm() = default;

  bool ImagewiseModelAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return AlgorithmUtils::createForSingleImageSet<ImagewiseModelAlgorithm>(data, algorithm);
  }

  void ImagewiseModelAlgorithm::compute()
  {
    setStatus(Error);
    m_output.clear();
    MemImage const* pixels = m_input && !m_input->empty() ? m_input->mem(-1) : nullptr;
    if (!pixels)
    {
      Log::write(Log::Error, g_category, "There is no image to run the model on");
      setStatus(InvalidInput);
      return;
    }
    if (!m_model || m_modelPath != p_configPath.value())
    {
      m_model.reset();
      std::string error;
      if (auto tree = ModelLocator::load(p_configPath, ImagewiseModel::format, error))
        m_model = ImagewiseModel::fromProperties(*tree, error);
      if (!m_model)
      {
        Log::write(Log::Error, g_category, "Cannot use the model '{}': {}", p_configPath.value(), error);
        return;
      }
      m_modelPath = p_configPath;
    }
    if (p_printOnLog)
      Log::write(Log::Info, g_category, "{}", m_model->summary());
    if (pixels->channels() != m_model->channels())
    {
      Log::write(Log::Error, g_category, "The image has {} channels; the model takes {}", pixels->channels(),
                 m_model->channels());
      return;
    }
    Eigen::VectorXd const scores = m_model->apply(volumeOf(*pixels));
    auto tensor = std::make_unique<Tensor<2>>(Tensor<2>::Shape{1, static_cast<int>(scores.size())},
                                              std::vector<double>(scores.data(), scores.data() + scores.size()));
    tensor->setName(m_input->name() + "_scores");
    m_output.add(std::move(tensor));
    setStatus(Success);
  }

  OwningDataList ImagewiseModelAlgorithm::takeOutput()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix::ML
