// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/MLPlugin.h"

#include "TarvonixML/DisaFeaturesAlgorithm.h"
#include "TarvonixML/ImagewiseModelAlgorithm.h"
#include "TarvonixML/MachineLearningModelAlgorithm.h"

#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"

#include "TarvonixCore/PluginAutoRegistrationGuard.h"

namespace Tarvonix::ML
{
  namespace
  {
    // Makes the machine-learning algorithms available to the host as a plugin. The guard announces
    // the plugin id during static initialisation; the exported functions give the host the id and
    // a plugin object, whose init hands over the factory that registers the algorithms.
    PluginAutoRegistrationGuard s_registrationGuard(&MLPlugin::id);
  } // namespace

  MLAlgorithmFactory::MLAlgorithmFactory()
    : AlgorithmFactory("ML")
  {
    // The name is published behind the factory prefix, here as "ML.MachineLearningModel"; in the
    // second text the display name follows the semicolon.
    registerAlgorithm<MachineLearningModelAlgorithm>("MachineLearningModel", "Machine Learning;Machine Learning Model");
    registerAlgorithm<ImagewiseModelAlgorithm>("ImagewiseModel", "Machine Learning;Apply Imagewise Model");
    registerAlgorithm<DisaFeaturesAlgorithm>("DISAFeatures", "Machine Learning;DISA Features");
  }

  std::string MLPlugin::author() const
  {
    return "Tarvonix Registration Team";
  }

  std::string MLPlugin::description() const
  {
    return "Small machine-learning models for learned similarity, segmentation and descriptors";
  }

  int MLPlugin::init()
  {
    registerFactories(std::make_unique<MLAlgorithmFactory>(), nullptr, nullptr);
    return 0;
  }
} // namespace Tarvonix::ML

TARVONIX_PLUGIN_EXPORT char const* const tarvonixPluginDescriptor = TARVONIX_PLUGIN_DESCRIPTOR;

TARVONIX_PLUGIN_EXPORT char const* tarvonixPluginId()
{
  return Tarvonix::ML::MLPlugin::id();
}

TARVONIX_PLUGIN_EXPORT Tarvonix::PluginBase* tarvonixCreatePlugin()
{
  // Each call creates a new object, and no pointer to it is kept here.
  return new Tarvonix::ML::MLPlugin;
}
