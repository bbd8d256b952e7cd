// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../RegTestSupport.h"

#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix::Testing
{
  /// A GL test with the plugin's similarity measures and transformation models registered, for the initialisation
  /// algorithms that run registrations.
  class RegistrationGLTest : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      if (IsSkipped() || HasFatalFailure())
        return;
      Log::ScopedCapture quiet;
      RegAlgorithmFactory::registerSimilarityMeasures();
      RegAlgorithmFactory::registerTransformationModels();
    }
  };
} // namespace Tarvonix::Testing
