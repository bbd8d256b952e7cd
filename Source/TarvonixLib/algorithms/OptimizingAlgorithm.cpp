// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/OptimizingAlgorithm.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"

namespace Tarvonix
{
  // Keeps an algorithm's shared optimiser in step with its progress and its configuration tree.
  OptimizingAlgorithm::OptimizingAlgorithm() = default;

  OptimizingAlgorithm::~OptimizingAlgorithm() = default;

  void OptimizingAlgorithm::setOptimizer(std::shared_ptr<Optimizer> optimizer)
  {
    m_optimizer = std::move(optimizer);
    // Without a progress here, the optimiser keeps whatever it was given before.
    if (m_optimizer && progress())
      m_optimizer->setProgress(progress());
  }

  std::shared_ptr<Optimizer> OptimizingAlgorithm::createDefaultOptimizer() const
  {
    return nullptr;
  }

  void OptimizingAlgorithm::setProgress(Progress* progress)
  {
    Algorithm::setProgress(progress);
    // Null is passed on too, so the optimiser does not hold on to a progress that the algorithm
    // has dropped.
    if (m_optimizer)
      m_optimizer->setProgress(progress);
  }

  void OptimizingAlgorithm::configure(Properties const* properties)
  {
    if (!properties)
      return;
    Algorithm::configure(properties);
    // A tree without this block leaves the current optimiser in place.
    if (Properties const* block = properties->subProperties("Optimizer"))
      setOptimizer(OptimizerFactory::create(*block));
  }

  void OptimizingAlgorithm::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    Algorithm::configuration(properties);
    if (m_optimizer)
    {
      // An existing block is reused, so filling the same tree again does not add a second one.
      Properties* block = properties->subProperties("Optimizer");
      if (!block)
        block = properties->addSubProperties("Optimizer");
      m_optimizer->configuration(block);
    }
  }
} // namespace Tarvonix
