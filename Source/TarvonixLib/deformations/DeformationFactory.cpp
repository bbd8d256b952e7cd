// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/deformations/DeformationFactory.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"
#include "TarvonixLib/deformations/IdentityDeformation.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

namespace Tarvonix
{
  namespace
  {
    // Maps ids to creator functions and builds deformations from them. The constructor registers
    // four kinds; later calls can add, replace or remove entries. To create one, the factory looks
    // up the creator, runs it with the supporting images and the configuration, and logs when no
    // deformation results. After construction, every method that touches the map holds the mutex
    // while doing so.
    constexpr std::string_view g_category = "DeformationFactory";

    // Makes a creator for kinds that need no supporting images: T is default-constructed and then
    // configured. The configuration is passed on even when null, so the configure method of T has
    // to accept that.
    template <typename T>
    DeformationFactory::Creator plain()
    {
      return [](SharedImageSet const*, Properties const* configuration) -> std::unique_ptr<Deformation>
      {
        auto deformation = std::make_unique<T>();
        deformation->configure(configuration);
        return deformation;
      };
    }

    std::unique_ptr<Deformation> createDense(SharedImageSet const* images, Properties const* configuration)
    {
      // The field comes from frame 0, so an empty set is as unusable as none.
      if (!images || images->empty())
      {
        Log::write(Log::Error, g_category, "A dense deformation needs its displacement field");
        return nullptr;
      }
      auto deformation = std::make_unique<GlDenseDeformation>(images->getShared(0));
      deformation->configure(configuration);
      return deformation;
    }
  } // namespace

  DeformationFactory::DeformationFactory()
  {
    m_creators["IdentityDeformation"] = plain<IdentityDeformation>();
    m_creators["FreeFormDeformation"] = plain<FreeFormDeformation>();
    m_creators["GlTPSDeformation"] = plain<GlTPSDeformation>();
    m_creators["GlDenseDeformation"] = createDense;
  }

  DeformationFactory::~DeformationFactory() = default;

  DeformationFactory& DeformationFactory::get()
  {
    // Made on the first call; C++ guarantees that concurrent first calls initialise a local static
    // once.
    static DeformationFactory factory;
    return factory;
  }

  void DeformationFactory::registerDeformation(std::string const& id, Creator creator)
  {
    // An empty creator would otherwise replace a working one, and knows() would report an id that
    // cannot be made.
    if (id.empty() || !creator)
      return;
    std::lock_guard lock(m_mutex);
    m_creators[id] = std::move(creator);
  }

  bool DeformationFactory::unregisterDeformation(std::string const& id)
  {
    std::lock_guard lock(m_mutex);
    return m_creators.erase(id) > 0;
  }

  std::vector<std::string> DeformationFactory::ids() const
  {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> result;
    for (auto const& [id, creator] : m_creators)
      result.push_back(id);
    return result;
  }

  bool DeformationFactory::knows(std::string const& id) const
  {
    std::lock_guard lock(m_mutex);
    return m_creators.contains(id);
  }

  std::unique_ptr<Deformation> DeformationFactory::createDeformation(std::string const& id,
                                                                     SharedImageSet const* supportingImages,
                                                                     Properties const* configuration) const
  {
    // The creator is copied under the lock and run after its release. The mutex is not recursive,
    // so a creator that calls back into this factory could not run while it is held.
    Creator creator;
    {
      std::lock_guard lock(m_mutex);
      auto const it = m_creators.find(id);
      if (it != m_creators.end())
        creator = it->second;
    }
    if (!creator)
    {
      Log::write(Log::Error, g_category, "Unknown deformation '{}'", id);
      return nullptr;
    }
    std::unique_ptr<Deformation> deformation = creator(supportingImages, configuration);
    if (!deformation)
      Log::write(Log::Error, g_category, "Could not create a deformation '{}'", id);
    return deformation;
  }
} // namespace Tarvonix
