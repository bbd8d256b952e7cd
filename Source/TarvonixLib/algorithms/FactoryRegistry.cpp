// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/FactoryRegistry.h"

#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"

namespace Tarvonix
{
  // Keeps the factories that libraries hand over, each entry tagged with its owner, and answers
  // lookups by asking them in registration order. One mutex guards m_entries; lookups hold it only
  // while they copy factory pointers and call the factories afterwards, so a factory may call the
  // registry back. The copied pointers do not own anything: they dangle once removeFactoriesOf or
  // clear has destroyed the factories.
  FactoryRegistry& FactoryRegistry::get()
  {
    // Never destroyed: plugin libraries may already be unloaded when static objects die, and their
    // factories must be cleared explicitly before that (see `clear`).
    static auto* registry = new FactoryRegistry;
    return *registry;
  }

  void FactoryRegistry::addFactories(void const* owner, std::unique_ptr<AlgorithmFactory> algorithms,
                                     std::unique_ptr<AlgorithmControllerFactory> controllers,
                                     std::unique_ptr<DataAnnotationFactory> annotations)
  {
    // An entry needs at least one factory; its other members may be null, which is why the lookups
    // test them.
    if (!algorithms && !controllers && !annotations)
      return;
    std::lock_guard lock(m_mutex);
    m_entries.push_back({owner, std::move(algorithms), std::move(controllers), std::move(annotations)});
  }

  void FactoryRegistry::removeFactoriesOf(void const* owner)
  {
    std::vector<Entry> removed;
    {
      std::lock_guard lock(m_mutex);
      for (auto it = m_entries.begin(); it != m_entries.end();)
      {
        // The scan does not stop at the first match, because one owner may have added several
        // entries.
        if (it->owner == owner)
        {
          removed.push_back(std::move(*it));
          it = m_entries.erase(it);
        }
        else
          ++it;
      }
    }
    // `removed` is destroyed here, outside the lock, in case a factory's destructor calls back.
  }

  void FactoryRegistry::clear()
  {
    // Declared before the lock, so it is destroyed after it: the mutex is already free when the
    // factories' destructors run.
    std::vector<Entry> removed;
    std::lock_guard lock(m_mutex);
    removed.swap(m_entries);
  }

  std::vector<AlgorithmFactory const*> FactoryRegistry::algorithmFactories() const
  {
    std::lock_guard lock(m_mutex);
    std::vector<AlgorithmFactory const*> result;
    for (Entry const& e : m_entries)
      if (e.algorithms)
        result.push_back(e.algorithms.get());
    return result;
  }

  std::vector<AlgorithmFactory::Descriptor const*> FactoryRegistry::algorithmDescriptors() const
  {
    // The mutex must not be held here, since algorithmFactories locks it and a std::mutex cannot
    // be locked twice by one thread.
    std::vector<AlgorithmFactory::Descriptor const*> result;
    for (AlgorithmFactory const* factory : algorithmFactories())
      for (AlgorithmFactory::Descriptor const& d : factory->algorithmDescriptors())
        result.push_back(&d);
    return result;
  }

  AlgorithmFactory::Descriptor const* FactoryRegistry::findDescriptor(std::string const& idOrName) const
  {
    // Two passes over one list let an id match in a late factory beat a name match in an early
    // one. With (id "A.X", name "Y") before (id "Y", name "Z"), "Y" finds the second.
    auto const descriptors = algorithmDescriptors();
    for (auto const* d : descriptors)
      if (d->id == idOrName)
        return d;
    for (auto const* d : descriptors)
      if (d->name() == idOrName)
        return d;
    return nullptr;
  }

  std::unique_ptr<Algorithm> FactoryRegistry::instantiateAlgorithm(std::string const& idOrName,
                                                                   DataList const& data) const
  {
    AlgorithmFactory::Descriptor const* d = findDescriptor(idOrName);
    return d ? d->create(data) : nullptr;
  }

  std::unique_ptr<IoAlgorithm> FactoryRegistry::instantiateIoAlgorithm(std::string const& id,
                                                                       DataList const& data) const
  {
    for (AlgorithmFactory const* factory : algorithmFactories())
    {
      AlgorithmFactory::Descriptor const* d = factory->algorithmDescriptor(id);
      // A descriptor that is not IO is passed over and the search goes on, but the first IO match
      // decides, even when its factory creates nothing.
      if (d && d->isIo)
        return factory->instantiateIoAlgorithm(id, data);
    }
    return nullptr;
  }

  AlgorithmController* FactoryRegistry::createController(Algorithm* algorithm) const
  {
    std::vector<AlgorithmControllerFactory const*> factories;
    {
      std::lock_guard lock(m_mutex);
      for (Entry const& e : m_entries)
        if (e.controllers)
          factories.push_back(e.controllers.get());
    }
    // The first panel wins, so a factory registered earlier takes precedence over later ones.
    for (AlgorithmControllerFactory const* factory : factories)
      if (AlgorithmController* controller = factory->create(algorithm))
        return controller;
    return nullptr;
  }
} // namespace Tarvonix
