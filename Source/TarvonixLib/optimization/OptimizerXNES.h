// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/optimization/Optimizer.h"

namespace Tarvonix
{
  /// Exponential natural evolution strategy: a derivative-free search that samples a population from a
  /// multivariate normal distribution around the current mean and moves mean, overall spread and shape of
  /// the distribution along the natural gradient of the ranked samples. Robust on noisy and
  /// non-smooth costs, such as costs that count.
  ///
  /// The first distribution has the step sizes as standard deviations. One iteration is one generation.
  /// The run has converged when the largest standard deviation of the distribution falls below
  /// tolerance × step size; with a function tolerance it also ends when a generation's costs differ
  /// by less than that fraction. Samples outside the bounds are moved onto them. The generator is seeded
  /// with `seed()` at the start of every run, so equal settings give equal runs. The mean of the final
  /// distribution is evaluated at the end and competes with the samples for the result.
  class TARVONIX_LIB_EXPORT OptimizerXNES : public Optimizer
  {
  public:
    explicit OptimizerXNES(int dimension, CostFunction* costFunction = nullptr,
                           std::vector<std::string> parameterNames = {});
    ~OptimizerXNES() override;

    int type() const override;
    std::string name() const override { return "XNES"; }

    /// Learning rate of spread and shape; 0 (the default) chooses (9 + 3 ln d) / (5 d √d) for d parameters.
    double updateSpeed() const { return p_updateSpeed; }
    /// Negative values are refused.
    void setUpdateSpeed(double speed);
    /// Samples per generation; 0 (the default) chooses 4 + ⌊3 ln d⌋.
    int populationSize() const { return p_populationSize; }
    void setPopulationSize(int size) { p_populationSize = size < 0 ? 0 : size; }

  protected:
    int optimize(Run& run) override;

  private:
    Parameter<double> p_updateSpeed = {"updateSpeed", 0.0, this};
    Parameter<int> p_populationSize = {"populationSize", 0, this};
  };
} // namespace Tarvonix
