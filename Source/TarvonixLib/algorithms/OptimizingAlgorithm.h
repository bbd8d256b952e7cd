// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/optimization/CostFunction.h"

#include <memory>

namespace Tarvonix
{
  class Optimizer;

  /// An algorithm that finds its result by optimising: it is the cost function of an optimiser that it
  /// shares with its callers (a panel may hand in one configured by the user).
  ///
  /// The optimiser is part of the configuration, as the sub-block "Optimizer" (see OptimizerFactory).
  /// The algorithm's progress goes to its optimiser: to the current one on `setProgress`, and to one
  /// installed later when the algorithm has a progress.
  class TARVONIX_LIB_EXPORT OptimizingAlgorithm : public Algorithm, public CostFunction
  {
  public:
    OptimizingAlgorithm();
    ~OptimizingAlgorithm() override;

    std::shared_ptr<Optimizer> optimizer() const { return m_optimizer; }
    /// Shares the optimiser; null releases it.
    void setOptimizer(std::shared_ptr<Optimizer> optimizer);
    /// The optimiser a run installs when none is set; none by default.
    virtual std::shared_ptr<Optimizer> createDefaultOptimizer() const;

    void setProgress(Progress* progress) override;

    /// The registered parameters, then, when the tree has a sub-block "Optimizer", the optimiser that
    /// OptimizerFactory makes of it (none when it cannot make one). Nothing for null.
    void configure(Properties const* properties) override;
    /// The registered parameters, then the optimiser's configuration as the sub-block "Optimizer" when
    /// there is an optimiser. Nothing for null.
    void configuration(Properties* properties) const override;

  private:
    std::shared_ptr<Optimizer> m_optimizer;
  };
} // namespace Tarvonix
