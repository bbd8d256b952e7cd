// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/AlgorithmController.h"

namespace Tarvonix
{
  // Hands the parent to `QWidget` and keeps the algorithm pointer, which the destructor leaves
  // alone.
  AlgorithmController::AlgorithmController(Algorithm* algorithm, QWidget* parent)
    : QWidget(parent)
    , m_algorithm(algorithm)
  {
  }

  AlgorithmController::~AlgorithmController() = default;
} // namespace Tarvonix
