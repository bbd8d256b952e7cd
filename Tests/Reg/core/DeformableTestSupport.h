// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "RegistrationTestSupport.h"

#include "Reg/core/ParametricDeformableRegistration.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Core>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Tarvonix::Testing
{
  /// Writes every line from debug level up while it exists (the tests run at warning level), so that the debug
  /// lines of the registrations can be checked.
  class ScopedDebugLines
  {
  public:
    ScopedDebugLines()
      : m_saved(Log::g_globalLevel.load())
    {
      Log::g_globalLevel = Log::Debug;
    }
    ~ScopedDebugLines() { Log::g_globalLevel = m_saved; }
    ScopedDebugLines(ScopedDebugLines const&) = delete;
    ScopedDebugLines& operator=(ScopedDebugLines const&) = delete;

  private:
    int m_saved;
  };

  /// How many captured lines have exactly this level and message (any category).
  inline long countLines(Log::CapturingSink const& sink, int level, std::string const& message)
  {
    std::vector<Log::Record> const records = sink.records();
    return std::count_if(records.begin(), records.end(),
                         [&](Log::Record const& r) { return r.level == level && r.message == message; });
  }

  /// A set holding one float image of the smooth pattern, of `size` voxels of `spacing` millimetres.
  inline std::unique_ptr<SharedImageSet> patternSet(Eigen::Vector3i const& size, double spacing,
                                                    std::string const& name)
  {
    auto set = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
        makeImage<float>(size.x(), size.y(), size.z(), smoothPattern, Eigen::Vector3d::Constant(spacing))));
    set->setName(name);
    return set;
  }

  /// A thin-plate spline through `count` control points spread over a few millimetres around the origin, each
  /// displaced by a distinct small vector.
  inline std::shared_ptr<GlTPSDeformation> displacedSpline(int count)
  {
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i)
      points.emplace_back(3.0 * (i % 3) - 3.0, 2.5 * ((i / 3) % 3) - 2.5, 2.0 * (i / 9) - 1.5);
    auto spline = std::make_shared<GlTPSDeformation>();
    spline->setControlPoints(points);
    std::vector<double> parameters;
    for (int i = 0; i < 3 * count; ++i)
      parameters.push_back(0.05 * ((i * 7) % 11) - 0.25);
    spline->setParameters(parameters);
    return spline;
  }
} // namespace Tarvonix::Testing
