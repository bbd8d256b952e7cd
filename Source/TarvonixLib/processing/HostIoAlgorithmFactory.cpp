// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/HostIoAlgorithmFactory.h"

#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/processing/ImageFileIoAlgorithm.h"
#include "TarvonixLib/processing/TarvonixFileIoAlgorithm.h"

namespace Tarvonix
{
  namespace
  {
    // Identifies the registry entry of the host factory.
    char const g_owner = 0;
  } // namespace

  // Publishes the file readers through the global factory registry. Registering and unregistering
  // are tied together by the address of `g_owner`; its value plays no part.
  HostIoAlgorithmFactory::HostIoAlgorithmFactory()
    : AlgorithmFactory("IO")
  {
    registerAlgorithm<TarvonixFileIoAlgorithm>("TarvonixFile", "IO;Tarvonix Data File");
    registerAlgorithm<ImageFileIoAlgorithm>("ImageFile", "IO;NIfTI or MetaImage File");
  }

  HostIoAlgorithmFactory::~HostIoAlgorithmFactory() = default;

  void HostIoAlgorithmFactory::registerWithHost()
  {
    FactoryRegistry& registry = FactoryRegistry::get();
    // Searches by type and not by owner, so a repeated call adds no second instance, nor does a
    // call after the factory was added under another owner.
    for (AlgorithmFactory const* factory : registry.algorithmFactories())
      if (dynamic_cast<HostIoAlgorithmFactory const*>(factory))
        return;
    registry.addFactories(&g_owner, std::make_unique<HostIoAlgorithmFactory>(), nullptr);
  }

  void HostIoAlgorithmFactory::unregisterFromHost()
  {
    // Must pass the same address that registerWithHost used as the key.
    FactoryRegistry::get().removeFactoriesOf(&g_owner);
  }
} // namespace Tarvonix
