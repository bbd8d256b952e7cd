// SPDX-License-Identifier: Apache-2.0
// A plugin for the command-line host's tests: publishes the registration plugin's motion analysis, which the plugin
// itself does not register, as "Test.AnalyzeMotion".
#include "Reg/motion/AnalyzeMotion.h"

#include "TarvonixCore/PluginAutoRegistrationGuard.h"
#include "TarvonixCore/PluginBase.h"
#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"
#include "TarvonixLib/data/OwningDataList.h"

namespace
{
  using namespace Tarvonix;

  class MotionTestPlugin : public TarvonixLibPlugin
  {
  public:
    std::string author() const override { return "Tarvonix tests"; }
    std::string description() const override { return "Runs the motion analysis for the command-line tests"; }
    int init() override
    {
      auto factory = std::make_unique<AlgorithmFactory>("Test");
      factory->registerAlgorithm<AnalyzeMotion>("AnalyzeMotion", "Test;Analyze Motion");
      registerFactories(std::move(factory), nullptr, nullptr);
      return 0;
    }
  };

  char const* pluginId()
  {
    return "Tarvonix.MotionTest";
  }
  PluginAutoRegistrationGuard const guard(&pluginId);
} // namespace

TARVONIX_PLUGIN_EXPORT Tarvonix::PluginBase* tarvonixCreatePlugin()
{
  return new MotionTestPlugin;
}
TARVONIX_PLUGIN_EXPORT char const* tarvonixPluginId()
{
  return pluginId();
}
TARVONIX_PLUGIN_EXPORT char const* const tarvonixPluginDescriptor = TARVONIX_PLUGIN_DESCRIPTOR;
