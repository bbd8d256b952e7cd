// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"

namespace Tarvonix
{
  // Keeps the factory's name and answers with an empty list of data panels unless a subclass
  // overrides that; panel creation itself is left to subclasses.
  AlgorithmControllerFactory::AlgorithmControllerFactory(std::string name)
    : m_name(std::move(name))
  {
  }

  AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

  std::vector<std::string> AlgorithmControllerFactory::compatibleDataControllers(DataList const&) const
  {
    return {};
  }

  DataAnnotationFactory::~DataAnnotationFactory() = default;
} // namespace Tarvonix
