// SPDX-License-Identifier: Apache-2.0
#include "App/run/InputCountProbe.h"

#include "TarvonixLib/data/DataList.h"

namespace Tarvonix::App::InputCountProbe
{
  namespace
  {
    /// More inputs than given are tried up to this many: a pair with a weight image each is four.
    constexpr int g_extraInputs = 4;
  } // namespace

  bool onlyTheCountIsRefused(AlgorithmFactory::Descriptor const& descriptor, DataList const& given)
  {
    int const count = given.size();
    if (count == 0)
      return true;
    // Only asks whether the algorithm would take the list; nothing is created.
    DataList probe;
    for (int fewer = 0; fewer < count; ++fewer)
    {
      if (descriptor.compatible(probe))
        return true;
      probe.add(given[fewer]);
    }
    for (int more = 0; more < g_extraInputs; ++more)
    {
      probe.add(given[more % count]);
      if (descriptor.compatible(probe))
        return true;
    }
    return false;
  }
} // namespace Tarvonix::App::InputCountProbe
