// SPDX-License-Identifier: Apache-2.0
// A plugin for the command-line host's tests: one algorithm that moves an image set by an offset.
#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/PluginAutoRegistrationGuard.h"
#include "TarvonixCore/PluginBase.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"
#include "TarvonixLib/image/TypedImage.h"

#include <stdexcept>

namespace
{
  using namespace Tarvonix;

  /// Translates one image set by "offset" (millimetres, world), optionally handing over a small
  /// output image; "failWith" sets a status for the error path.
  class TranslateAlgorithm : public Algorithm
  {
  public:
    explicit TranslateAlgorithm(SharedImageSet* set)
      : m_set(set)
    {
    }

    static bool createCompatible(DataList const& data, Algorithm** out)
    {
      if (data.size() != 1 || data.getImages().size() != 1)
        return false;
      if (out)
        *out = new TranslateAlgorithm(data.getImages().front());
      return true;
    }

    void compute() override
    {
      if (p_failWith.value() != 0)
      {
        setStatus(p_failWith.value());
        return;
      }
      Progress::Task step(progress(), 1, "Translating");
      step.incrementStep();
      m_set->setMatrixToWorld(Pose::translation(p_offset.value()) * m_set->matrixToWorld());
      if (p_makeOutput.value())
      {
        auto output = std::make_unique<SharedImageSet>(std::make_unique<TypedImage<float>>(2, 2));
        output->setName("marker");
        m_output.add(std::move(output));
      }
      setStatus(Success);
    }

    OwningDataList takeOutput() override { return std::move(m_output); }

    Parameter<Eigen::Vector3d> p_offset = {"offset", Eigen::Vector3d::Zero(), this};
    Parameter<int> p_failWith = {"failWith", 0, this};
    Parameter<bool> p_makeOutput = {"makeOutput", false, this};

  private:
    SharedImageSet* m_set;
    OwningDataList m_output;
  };

  class TranslatePlugin : public TarvonixLibPlugin
  {
  public:
    std::string author() const override { return "Tarvonix tests"; }
    std::string description() const override { return "Moves images for the command-line tests"; }
    int init() override
    {
      auto factory = std::make_unique<AlgorithmFactory>("Test");
      factory->registerAlgorithm<TranslateAlgorithm>("Translate", "Test;Translate Image");
      registerFactories(std::move(factory), nullptr, nullptr);
      return 0;
    }
  };

  char const* pluginId()
  {
    return "Tarvonix.TranslateTest";
  }
  PluginAutoRegistrationGuard const guard(&pluginId);
} // namespace

TARVONIX_PLUGIN_EXPORT Tarvonix::PluginBase* tarvonixCreatePlugin()
{
  return new TranslatePlugin;
}
TARVONIX_PLUGIN_EXPORT char const* tarvonixPluginId()
{
  return pluginId();
}
TARVONIX_PLUGIN_EXPORT char const* const tarvonixPluginDescriptor = TARVONIX_PLUGIN_DESCRIPTOR;
