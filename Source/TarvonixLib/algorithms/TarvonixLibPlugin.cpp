// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"

#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"

namespace Tarvonix
{
  // Ties a plugin's factories to its lifetime in the shared registry: registration files them
  // under the plugin's address, and the destructor passes that same address to take them out
  // again.
  TarvonixLibPlugin::~TarvonixLibPlugin()
  {
    FactoryRegistry::get().removeFactoriesOf(this);
  }

  void TarvonixLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
                                            std::unique_ptr<AlgorithmControllerFactory> controllers,
                                            std::unique_ptr<DataAnnotationFactory> annotations)
  {
    FactoryRegistry::get().addFactories(this, std::move(algorithms), std::move(controllers), std::move(annotations));
  }
} // namespace Tarvonix
