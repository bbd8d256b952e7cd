// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/ResultsRecorder.h"

namespace Tarvonix
{
  ResultsRecorder::~ResultsRecorder() = default;
} // namespace Tarvonix
