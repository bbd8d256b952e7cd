// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../RegTestSupport.h"

#include "Reg/core/LinearImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tarvonix::Testing
{
  /// Fills the process-wide measure registry with the plugin's measures (again: a repeat changes nothing).
  inline void registerMeasuresQuietly()
  {
    Log::ScopedCapture quiet;
    RegAlgorithmFactory::registerSimilarityMeasures();
  }

  /// An optimiser that evaluates a script of points instead of searching, so that tests know what a run visits.
  /// Each `execute` evaluates the scripted points (full parameter vectors; the selected entries are taken) and
  /// records the selection it ran with; it may then throw or report a failure. Its result is, as an optimiser's, the
  /// best point it evaluated.
  class ScriptedOptimizer : public Optimizer
  {
  public:
    ScriptedOptimizer(int dimension, std::vector<std::vector<double>> script)
      : Optimizer(dimension, nullptr, {})
      , m_script(std::move(script))
    {
    }

    int type() const override { return 999; }
    std::string name() const override { return "Scripted"; }

    /// The selection of every run so far (empty entries: all parameters).
    std::vector<std::vector<bool>> runSelections;
    /// Throw from the run with this index (0 first), after its evaluations.
    int throwInRun = -1;
    /// Return this code from every run that `runCodes` does not name.
    int resultCode = Success;
    /// The codes of the first runs, in order (a rigid stage first, then the full run).
    std::vector<int> runCodes;
    /// The scripts of the first runs, in order (a rigid stage, the full run, the restarts from its result); the runs
    /// beyond them evaluate the script given at construction.
    std::vector<std::vector<std::vector<double>>> runScripts;
    /// Whether a run ends, as an optimiser's does, after the evaluation during which a stop was asked for (`stop`,
    /// or a cancelled progress) or that reached the evaluation limit, returning ForcedStop or LimitReached; without,
    /// every run evaluates its whole script.
    bool endsOnInterruption = false;

  protected:
    int optimize(Run& run) override
    {
      runSelections.push_back(selection());
      auto const thisRun = runSelections.size() - 1;
      for (std::vector<double> const& point : thisRun < runScripts.size() ? runScripts[thisRun] : m_script)
      {
        std::vector<double> reduced;
        for (int index : run.selected())
          reduced.push_back(point.at(static_cast<std::size_t>(index)));
        run.objective(reduced.data());
        if (int const interruption = endsOnInterruption ? run.interruptionCode() : 0; interruption != 0)
          return interruption;
      }
      if (static_cast<int>(thisRun) == throwInRun)
        throw std::runtime_error("scripted failure");
      return thisRun < runCodes.size() ? runCodes[thisRun] : resultCode;
    }

  private:
    std::vector<std::vector<double>> m_script;
  };

  /// A linear registration that records every evaluation (the parameters, the pose it wrote and the value) and the
  /// last candidate it wrote onto the moving set, evaluated or placed as a run's result without evaluating.
  class RecordingLinearRegistration : public LinearImageRegistration
  {
  public:
    using LinearImageRegistration::LinearImageRegistration;

    struct Evaluation
    {
      std::vector<double> x;
      Eigen::Matrix4d pose;
      double value;
    };

    double evaluate(int n, double const* x, double* gradient) override
    {
      if (beforeEvaluation)
        beforeEvaluation();
      double const value = LinearImageRegistration::evaluate(n, x, gradient);
      evaluations.push_back({std::vector<double>(x, x + n), image2()->matrix(), value});
      lastWritten = evaluations.back();
      return value;
    }

    std::vector<Evaluation> evaluations;
    /// The last candidate written onto the moving set; a placed one has no value (NaN).
    std::optional<Evaluation> lastWritten;
    std::function<void()> beforeEvaluation;
    /// How many times a converged run may start again from its result (`mostRestarts`): none by default, since a
    /// scripted optimiser replays its points wherever it starts; a test of the restarts gives them scripts of their
    /// own (`ScriptedOptimizer::runScripts`).
    int restarts = 0;

  protected:
    int mostRestarts() const override { return restarts; }
    bool placeCandidate(int n, double const* x) override
    {
      bool const placed = LinearImageRegistration::placeCandidate(n, x);
      if (placed)
        lastWritten = Evaluation{std::vector<double>(x, x + n), image2()->matrix(),
                                 std::numeric_limits<double>::quiet_NaN()};
      return placed;
    }
  };

  /// A test-case name made of a sentence: "two volumes, rigid" gives "TwoVolumesRigid".
  inline std::string sentenceName(std::string const& sentence)
  {
    std::string name;
    bool upper = true;
    for (char c : sentence)
    {
      if (!std::isalnum(static_cast<unsigned char>(c)))
      {
        upper = true;
        continue;
      }
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
    return name;
  }

  /// Angle in degrees of the rotation between the linear parts of two rigid matrices.
  inline double rotationErrorDegrees(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b)
  {
    Eigen::Matrix3d const relative = a.topLeftCorner<3, 3>() * b.topLeftCorner<3, 3>().transpose();
    double const cosine = std::clamp(0.5 * (relative.trace() - 1.0), -1.0, 1.0);
    return std::acos(cosine) * 180.0 / M_PI;
  }

  /// Distance in millimetres between the world positions of the image centre under two world → image matrices.
  inline double centreErrorMm(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b)
  {
    Eigen::Vector3d const ca = a.inverse().block<3, 1>(0, 3);
    Eigen::Vector3d const cb = b.inverse().block<3, 1>(0, 3);
    return (ca - cb).norm();
  }
} // namespace Tarvonix::Testing
