// SPDX-License-Identifier: Apache-2.0
// A loadable library that is not a plugin: it exports a function but no plugin entry points.
#include "TarvonixCore/PluginBase.h"

TARVONIX_PLUGIN_EXPORT int tarvonixTestAnswer()
{
  return 42;
}
