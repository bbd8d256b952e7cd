// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/algorithms/AlgorithmFactory.h"

namespace Tarvonix
{
  class DataList;
}

namespace Tarvonix::App::InputCountProbe
{
  /// Whether an algorithm that refused `given` refused only their number: it takes fewer of them (the first ones),
  /// or more of the kinds given (the given ones again, in turn). No inputs at all is a count fault too. Such a
  /// refusal is a fault of the command line, not of the input files.
  bool onlyTheCountIsRefused(AlgorithmFactory::Descriptor const& descriptor, DataList const& given);
} // namespace Tarvonix::App::InputCountProbe
