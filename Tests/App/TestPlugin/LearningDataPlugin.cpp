// SPDX-License-Identifier: Apache-2.0
// A plugin for the command-line host's tests: publishes the registration plugin's learning-data generator, which the
// plugin itself does not register, as "Test.GenerateLearningData", with the seed of its random motions as the extra
// key "seed".
#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"

#include "TarvonixCore/PluginAutoRegistrationGuard.h"
#include "TarvonixCore/PluginBase.h"
#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"

namespace
{
  using namespace Tarvonix;

  /// The generator with its seed as a parameter, so that a command line can choose the motions.
  class SeededLearningDataGenerator : public GenerateSimMeasureLearningDataAlgorithm
  {
  public:
    using GenerateSimMeasureLearningDataAlgorithm::GenerateSimMeasureLearningDataAlgorithm;

    /// The generator's inputs; the sets are chosen as it chooses them.
    static bool createCompatible(DataList const& data, Algorithm** output)
    {
      if (!GenerateSimMeasureLearningDataAlgorithm::createCompatible(data, nullptr))
        return false;
      std::vector<SharedImageSet*> sets = data.getImages(Data::ImageSet3D);
      if (sets.empty())
        sets = data.getImages(Data::Image3D);
      if (output)
        *output = new SeededLearningDataGenerator(*sets[0], *sets[1]);
      return true;
    }

    void compute() override
    {
      setSeed(static_cast<std::uint64_t>(p_seed.value()));
      GenerateSimMeasureLearningDataAlgorithm::compute();
    }

    Parameter<int> p_seed = {"seed", static_cast<int>(LearningSampleDraws::DefaultSeed), this};
  };

  class LearningDataTestPlugin : public TarvonixLibPlugin
  {
  public:
    std::string author() const override { return "Tarvonix tests"; }
    std::string description() const override { return "Runs the learning-data generator for the command-line tests"; }
    int init() override
    {
      auto factory = std::make_unique<AlgorithmFactory>("Test");
      factory->registerAlgorithm<SeededLearningDataGenerator>("GenerateLearningData", "Test;Generate Learning Data");
      registerFactories(std::move(factory), nullptr, nullptr);
      return 0;
    }
  };

  char const* pluginId()
  {
    return "Tarvonix.LearningDataTest";
  }
  PluginAutoRegistrationGuard const guard(&pluginId);
} // namespace

TARVONIX_PLUGIN_EXPORT Tarvonix::PluginBase* tarvonixCreatePlugin()
{
  return new LearningDataTestPlugin;
}
TARVONIX_PLUGIN_EXPORT char const* tarvonixPluginId()
{
  return pluginId();
}
TARVONIX_PLUGIN_EXPORT char const* const tarvonixPluginDescriptor = TARVONIX_PLUGIN_DESCRIPTOR;
