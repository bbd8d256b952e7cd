// SPDX-License-Identifier: Apache-2.0
// A plugin for the command-line host's tests: the descriptor registration's panel actions (a global, then a local
// search, then an undo and a redo of the last pose) run as one algorithm, "Test.DescriptorRegistration", so that a
// command line can drive what the panel's buttons do.
#include "Reg/features/DescriptorsRegistrationAlgorithm.h"
#include "Reg/features/MINDDescriptorAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/PluginAutoRegistrationGuard.h"
#include "TarvonixCore/PluginBase.h"
#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <memory>

namespace
{
  using namespace Tarvonix;

  /// Registers the moving set (the second) onto the fixed one with "descriptorType" descriptors (1 MIND, 0 DISA):
  /// global search, local search, then undo and redo, which must leave the local result on the moving set.
  /// Status 1 when the pose history does not hold the three poses afterwards.
  class DescriptorRegistrationActions : public Algorithm
  {
  public:
    DescriptorRegistrationActions(SharedImageSet& fixed, SharedImageSet& moving)
      : m_registration(fixed, moving)
    {
    }

    static bool createCompatible(DataList const& data, Algorithm** out)
    {
      Algorithm* created = nullptr;
      if (!DescriptorsRegistrationAlgorithm::createCompatible(data, out ? &created : nullptr))
        return false;
      if (out)
      {
        auto* descriptors = static_cast<DescriptorsRegistrationAlgorithm*>(created);
        *out = new DescriptorRegistrationActions(descriptors->fixed(), descriptors->moving());
        delete created;
      }
      return true;
    }

    void compute() override
    {
      m_registration.p_descriptorType =
          static_cast<DescriptorsRegistrationAlgorithm::DescriptorType>(p_descriptorType.value());
      m_registration.mindExtractor().p_downsampling = p_downsampling.value();
      m_registration.p_globalRegistration->p_searchTrials = p_searchTrials.value();
      m_registration.setProgress(m_progress);
      m_registration.globalRegistration();
      m_registration.localRegistration();
      PoseHistory& history = m_registration.poseHistory();
      history.undo();
      history.redo();
      bool const recorded = history.poses().size() == 3 && history.index() == 2;
      if (!recorded)
        Log::write(Log::Error, "Test.DescriptorRegistration", "The pose history holds {} poses",
                   history.poses().size());
      setStatus(m_registration.status() == Success && recorded ? Success : Error);
    }

    Parameter<int> p_descriptorType = {"descriptorType", DescriptorsRegistrationAlgorithm::MIND, this};
    Parameter<int> p_downsampling = {"downsampling", 2, this};
    Parameter<int> p_searchTrials = {"searchTrials", 16, this};

  private:
    DescriptorsRegistrationAlgorithm m_registration;
  };

  class DescriptorActionsTestPlugin : public TarvonixLibPlugin
  {
  public:
    std::string author() const override { return "Tarvonix tests"; }
    std::string description() const override { return "Runs the descriptor registration's actions"; }
    int init() override
    {
      auto factory = std::make_unique<AlgorithmFactory>("Test");
      factory->registerAlgorithm<DescriptorRegistrationActions>("DescriptorRegistration",
                                                                "Test;Descriptor Registration");
      registerFactories(std::move(factory), nullptr, nullptr);
      return 0;
    }
  };

  char const* pluginId()
  {
    return "Tarvonix.DescriptorActionsTest";
  }
  PluginAutoRegistrationGuard const guard(&pluginId);
} // namespace

TARVONIX_PLUGIN_EXPORT Tarvonix::PluginBase* tarvonixCreatePlugin()
{
  return new DescriptorActionsTestPlugin;
}
TARVONIX_PLUGIN_EXPORT char const* tarvonixPluginId()
{
  return pluginId();
}
TARVONIX_PLUGIN_EXPORT char const* const tarvonixPluginDescriptor = TARVONIX_PLUGIN_DESCRIPTOR;
