// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/RegPlugin.h"

#include "Reg/frame/RegAlgorithmControllerFactory.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixCore/PluginAutoRegistrationGuard.h"
#include "TarvonixCore/Resource.h"

namespace Tarvonix
{
  namespace
  {
    // Connects the registration library to its host. A static guard is given the address of the id
    // function while the library loads, so no plugin object has to exist at that point. The
    // exported symbols then offer a descriptor, the id and a function that creates the plugin. The
    // factories and the resource repository come into being only when init() runs on that object.
    PluginAutoRegistrationGuard s_registrationGuard(&RegPlugin::id);
  } // namespace

  RegPlugin::RegPlugin() = default;

  // Defined here, where Repository_TarvonixReg is a complete type: the unique_ptr member cannot
  // delete a type that is only forward-declared in the header.
  RegPlugin::~RegPlugin() = default;

  char const* RegPlugin::id()
  {
    return "Tarvonix.Reg";
  }

  std::string RegPlugin::author() const
  {
    return "Tarvonix Registration Team";
  }

  std::string RegPlugin::description() const
  {
    return "Plugin for rigid and non-rigid registration of images";
  }

  int RegPlugin::init()
  {
    auto algorithms = std::make_unique<RegAlgorithmFactory>();
    auto controllers = std::make_unique<RegAlgorithmControllerFactory>();
    registerFactories(std::move(algorithms), std::move(controllers), nullptr);

    // Assigning destroys the previous repository, which unregisters it, before the new one is added.
    m_repository = std::make_unique<Repository_TarvonixReg>();
    // Only a plain pointer is passed on; m_repository stays the owner.
    Resource::addRepository(m_repository.get());
    return 0;
  }
} // namespace Tarvonix

TARVONIX_PLUGIN_EXPORT char const* const tarvonixPluginDescriptor = TARVONIX_PLUGIN_DESCRIPTOR;

TARVONIX_PLUGIN_EXPORT char const* tarvonixPluginId()
{
  return Tarvonix::RegPlugin::id();
}

TARVONIX_PLUGIN_EXPORT Tarvonix::PluginBase* tarvonixCreatePlugin()
{
  // Ownership passes to the caller, as nothing here keeps the pointer.
  return new Tarvonix::RegPlugin;
}
