// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixML/ModelLocator.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Parameter.h"

#include <optional>
#include <string>
#include <utility>

namespace Tarvonix
{
  class SharedImageSet;
}

namespace Tarvonix::ML
{
  /// Base of the algorithms that run the model of a file on one image set: the input, the parameters
  /// "configPath" (the model file, resolved in the trusted model folders by `ModelLocator` when `compute` runs,
  /// never before) and "Print on Log", the model read when first needed and again only for another file, and the
  /// output. `Model` gives `format`, `fromProperties(tree, error)` and `summary()`.
  template <class Model>
  class ModelFileAlgorithm : public Algorithm
  {
  public:
    explicit ModelFileAlgorithm(SharedImageSet* input)
      : m_input(input)
    {
    }

    OwningDataList takeOutput() override { return std::move(m_output); }

    Parameter<std::string> p_configPath = {"configPath", "", this, "Model file"};
    Parameter<bool> p_printOnLog = {"Print on Log", false, this, "Print on log"};

  protected:
    /// The model of "configPath", or null after an error line under `category` saying why it cannot be used.
    Model const* model(char const* category)
    {
      if (!m_model || m_modelPath != p_configPath.value())
      {
        m_model.reset();
        std::string error;
        if (auto tree = ModelLocator::load(p_configPath, Model::format, error))
          m_model = Model::fromProperties(*tree, error);
        if (!m_model)
        {
          Log::write(Log::Error, category, "Cannot use the model '{}': {}", p_configPath.value(), error);
          return nullptr;
        }
        m_modelPath = p_configPath;
      }
      if (p_printOnLog)
        Log::write(Log::Info, category, "{}", m_model->summary());
      return &*m_model;
    }

    SharedImageSet* m_input;
    OwningDataList m_output;

  private:
    std::optional<Model> m_model;
    std::string m_modelPath;
  };
} // namespace Tarvonix::ML
