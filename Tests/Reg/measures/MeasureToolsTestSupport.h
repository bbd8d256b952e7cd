// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "PatchMeasureTestSupport.h"

#include "Support/ScopedLogLevel.h"
#include "Support/ScopedThreadCount.h"

#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <memory>
#include <string>

namespace Tarvonix::Testing
{
  /// The plugin's measures in the process-wide registry (a repeated registration changes nothing).
  inline void registerMeasures()
  {
    Log::ScopedCapture quiet;
    RegAlgorithmFactory::registerSimilarityMeasures();
  }

  /// A set of one frame sharing `image`.
  inline std::unique_ptr<SharedImageSet> setOf(std::shared_ptr<SharedImage> image)
  {
    return std::make_unique<SharedImageSet>(std::move(image));
  }

  /// How many captured records carry exactly this level, category and message.
  inline int countRecords(Log::CapturingSink const& sink, int level, std::string const& category,
                          std::string const& message)
  {
    int count = 0;
    for (auto const& record : sink.records())
      if (record.level == level && record.category == category && record.message == message)
        ++count;
    return count;
  }

  /// How many captured records' messages begin with `prefix`.
  inline int countPrefixed(Log::CapturingSink const& sink, std::string const& prefix)
  {
    int count = 0;
    for (auto const& record : sink.records())
      if (record.message.rfind(prefix, 0) == 0)
        ++count;
    return count;
  }
} // namespace Tarvonix::Testing
