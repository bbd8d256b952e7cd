// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../RegTestSupport.h"
#include "Support/MotionSequencePhantom.h"

#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix::Testing
{
  /// A GL test with the plugin's similarity measures registered and a phantom for sequences.
  class MotionGLTest : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      Log::ScopedCapture quiet;
      RegAlgorithmFactory::registerSimilarityMeasures();
    }
    MotionSequencePhantom phantom;
  };
} // namespace Tarvonix::Testing
