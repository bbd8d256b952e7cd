// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"

#include <memory>
#include <string>

namespace Tarvonix
{
  class Repository_TarvonixReg;

  /// The registration plugin as the host sees it. The library exports `tarvonixCreatePlugin`,
  /// `tarvonixPluginId` and `tarvonixPluginDescriptor`; `init()` hands the algorithm and panel factories
  /// to the host and registers the plugin's resource repository, which the plugin keeps.
  class TARVONIX_REG_EXPORT RegPlugin : public TarvonixLibPlugin
  {
  public:
    RegPlugin();
    /// Destroys, and thereby unregisters, the repository before the host base removes the factories.
    ~RegPlugin() override;

    /// "Tarvonix.Reg"; needs no object, so that the library can announce it when it is loaded.
    static char const* id();

    std::string author() const override;
    std::string description() const override;
    /// Hands a new pair of factories to the host and replaces the repository: the previous one is
    /// unregistered before the new one is registered. Always 0.
    int init() override;

  private:
    std::unique_ptr<Repository_TarvonixReg> m_repository;
  };
} // namespace Tarvonix
