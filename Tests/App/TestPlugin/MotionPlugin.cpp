// SPDX-License-Identifier: Apache-2.0
// A plugin for the command-line host's tests: publishes the registration plugin's motion analysis and the replay test
// of its live gating, which the plugin itself does not register, as "Test.AnalyzeMotion" and
// "Test.LiveImageBasedGatingTest".
#include "Reg/motion/AnalyzeMotion.h"
#include "Reg/motion/LiveImageBasedGatingTestAlgorithm.h"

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
    std::string description() const override
    {
      return "Runs the motion analysis and the live gating replay for the command-line tests";
    }
    int init() override
    {
      auto factory = std::make_unique<AlgorithmFactory>("Test");
      factory->registerAlgorithm<AnalyzeMotion>("AnalyzeMotion", "Test;Analyze Motion");
      factory->registerAlgorithm<LiveImageBasedGatingTestAlgorithm>("LiveImageBasedGatingTest",
                                                                    "Test;Live Image-based Gating Test");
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
