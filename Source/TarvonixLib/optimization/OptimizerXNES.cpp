// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/OptimizerXNES.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Random.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Tarvonix
{
  namespace
  {
    /// Rank-based utilities (best first) that sum to 0; samples of equal cost share theirs.
    std::vector<double> utilities(std::vector<double> const& sortedValues)
    {
      auto const count = sortedValues.size();
      std::vector<double> u(count);
      // The weights fall with the logarithm of the rank and reach 0 around the middle of the
      // population. With 4 samples top is ln 3, the raw weights are 1.099, 0.405, 0 and 0, and the
      // utilities become about 0.48, 0.02, -0.25 and -0.25.
      double const top = std::log(static_cast<double>(count) / 2.0 + 1.0);
      for (std::size_t r = 0; r < count; ++r)
        u[r] = std::max(0.0, top - std::log(static_cast<double>(r + 1)));
      double const sum = std::accumulate(u.begin(), u.end(), 0.0);
      for (double& value : u)
        value = value / sum - 1.0 / static_cast<double>(count);
      // Ties get their group's mean, so the order the sort left them in does not matter. If all
      // costs are equal, every utility is 0 up to rounding and the distribution stays put.
      for (std::size_t begin = 0; begin < count;)
      {
        std::size_t end = begin + 1;
        while (end < count && sortedValues[end] == sortedValues[begin])
          ++end;
        double const shared = std::accumulate(u.begin() + static_cast<std::ptrdiff_t>(begin),
                                              u.begin() + static_cast<std::ptrdiff_t>(end), 0.0) /
                              static_cast<double>(end - begin);
        std::fill(u.begin() + static_cast<std::ptrdiff_t>(begin), u.begin() + static_cast<std::ptrdiff_t>(end), shared);
        begin = end;
      }
      return u;
    }

    /// Exponential of a symmetric matrix.
    Eigen::MatrixXd symmetricExp(Eigen::MatrixXd const& m)
    {
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> const solver(m);
      return solver.eigenvectors() * solver.eigenvalues().array().exp().matrix().asDiagonal() *
             solver.eigenvectors().transpose();
    }
  } // namespace

  OptimizerXNES::OptimizerXNES(int dimension, CostFunction* costFunction, std::vector<std::string> parameterNames)
    : Optimizer(dimension, costFunction, std::move(parameterNames))
  {
  }

  OptimizerXNES::~OptimizerXNES() = default;

  int OptimizerXNES::type() const
  {
    return OptimizerFactory::XNES;
  }

  void OptimizerXNES::setUpdateSpeed(double speed)
  {
    // The negated comparison also refuses NaN.
    if (!(speed >= 0.0) || !std::isfinite(speed))
    {
      Log::write(Log::Warning, "OptimizerXNES", "Refusing the update speed {}", speed);
      return;
    }
    p_updateSpeed = speed;
  }

  int OptimizerXNES::optimize(Run& run)
  {
    int const d = run.size();
    double const dd = static_cast<double>(d);
    Eigen::VectorXd const steps = Eigen::Map<Eigen::VectorXd const>(run.steps().data(), d);
    Eigen::VectorXd const lower = Eigen::Map<Eigen::VectorXd const>(run.lower().data(), d);
    Eigen::VectorXd const upper = Eigen::Map<Eigen::VectorXd const>(run.upper().data(), d);
    // The explicit return type forces evaluation; a returned Eigen expression would still refer to
    // the temporary passed in.
    auto const project = [&](Eigen::VectorXd const& x) -> Eigen::VectorXd { return x.cwiseMax(lower).cwiseMin(upper); };

    // A set size of 1 is raised to 2, since a lone sample has utility 0 and could move nothing.
    // For 6 parameters the default is 4 + 5 = 9.
    int const population =
        populationSize() > 0 ? std::max(populationSize(), 2) : 4 + static_cast<int>(std::floor(3.0 * std::log(dd)));
    double const rate = updateSpeed() > 0.0 ? updateSpeed() : (9.0 + 3.0 * std::log(dd)) / (5.0 * dd * std::sqrt(dd));
    Random::Generator generator(seed());

    // Samples are mean + sigma · S · B · z with S the diagonal of step sizes, z standard normal.
    Eigen::VectorXd mean = Eigen::Map<Eigen::VectorXd const>(run.start().data(), d);
    double sigma = 1.0;
    Eigen::MatrixXd shape = Eigen::MatrixXd::Identity(d, d);
    run.objective(mean.data());
    if (run.shouldStop())
      return run.interruptionCode();

    auto const count = static_cast<std::size_t>(population);
    std::vector<Eigen::VectorXd> z(count, Eigen::VectorXd(d));
    std::vector<double> values(count);
    std::vector<std::size_t> order(count);
    int code = 0;
    while (code == 0)
    {
      for (std::size_t k = 0; k < count; ++k)
      {
        for (int i = 0; i < d; ++i)
          z[k][i] = generator.normal(0.0, 1.0);
        // Only the evaluated point is clipped to the bounds; the update below works with the
        // unclipped draw z[k].
        Eigen::VectorXd const x = project(mean + sigma * steps.cwiseProduct(shape * z[k]));
        values[k] = run.objective(x.data());
        // Leaving here keeps a half-sampled generation, whose remaining values are stale, out of
        // the ranking.
        if (run.stopRequested() || run.evaluationLimitReached())
          return run.interruptionCode();
      }

      std::iota(order.begin(), order.end(), std::size_t{0});
      // NaN costs rank last. A plain less-than would not be a valid ordering for std::sort once a
      // NaN appears.
      std::sort(order.begin(), order.end(),
                [&](std::size_t a, std::size_t b)
                { return !std::isnan(values[a]) && (std::isnan(values[b]) || values[a] < values[b]); });
      std::vector<double> sorted(count);
      for (std::size_t r = 0; r < count; ++r)
        sorted[r] = values[order[r]];
      std::vector<double> const u = utilities(sorted);

      Eigen::VectorXd gradientMean = Eigen::VectorXd::Zero(d);
      Eigen::MatrixXd gradientShape = Eigen::MatrixXd::Zero(d, d);
      for (std::size_t r = 0; r < count; ++r)
      {
        Eigen::VectorXd const& zr = z[order[r]];
        gradientMean += u[r] * zr;
        gradientShape += u[r] * (zr * zr.transpose() - Eigen::MatrixXd::Identity(d, d));
      }
      // The mean of the diagonal drives sigma and the trace-free rest drives the shape, so size is
      // not learned twice: diag(3, 1) splits into 2 and diag(1, -1).
      double const gradientSigma = gradientShape.trace() / dd;
      gradientShape -= gradientSigma * Eigen::MatrixXd::Identity(d, d);

      // The mean moves first because it needs the sigma and shape the samples were drawn with.
      mean = project(mean + sigma * steps.cwiseProduct(shape * gradientMean));
      sigma *= std::exp(0.5 * rate * gradientSigma);
      shape = shape * symmetricExp(0.5 * rate * gradientShape);

      if (!run.nextIteration())
        return run.interruptionCode();
      // The product of two symmetric factors need not be symmetric, so the spread is taken from
      // shape · shapeᵀ. The root of its largest eigenvalue times sigma is the largest standard
      // deviation in step sizes, directly comparable with the tolerance.
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> const spread(shape * shape.transpose(), Eigen::EigenvaluesOnly);
      // The function test compares worst minus best with the mean of their magnitudes: costs of
      // 100 and 100.1 pass at a tolerance of 0.001. One NaN or infinite cost blocks it for that
      // generation.
      if (sigma * std::sqrt(spread.eigenvalues().maxCoeff()) < tolerance())
        code = ParameterToleranceReached;
      else if (functionTolerance() > 0.0 && std::isfinite(sorted.front()) && std::isfinite(sorted.back()) &&
               sorted.back() - sorted.front() <=
                   functionTolerance() * 0.5 * (std::abs(sorted.front()) + std::abs(sorted.back())))
        code = FunctionToleranceReached;
    }
    // Reached only on convergence; interrupted runs return earlier without this extra evaluation.
    run.objective(mean.data());
    return code;
  }
} // namespace Tarvonix
