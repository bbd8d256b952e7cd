// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/PluginBase.h"

#include <memory>

namespace Tarvonix
{
  class AlgorithmFactory;
  class AlgorithmControllerFactory;
  class DataAnnotationFactory;

  /// Base of plugins that add algorithms and panels to the host.
  class TARVONIX_LIB_EXPORT TarvonixLibPlugin : public PluginBase
  {
  public:
    /// Removes this plugin's factories from the host while the plugin's code is still loaded.
    ~TarvonixLibPlugin() override;

    /// Hands the factories to the host, which owns and publishes them from now on. Empty owners are
    /// allowed (a plugin without panels passes no panel factory).
    void registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
                           std::unique_ptr<AlgorithmControllerFactory> controllers,
                           std::unique_ptr<DataAnnotationFactory> annotations);
  };
} // namespace Tarvonix
