// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/AlgorithmFactory.h"

namespace Tarvonix
{
  // Looks up registered algorithms by id, name, kind or data, and creates them through the
  // functions stored in their descriptors. The searches run over `m_descriptors` in registration
  // order and return pointers into that vector. A later `registerAlgorithm` may move its elements,
  // so such pointers must not be kept across a registration.
  std::string AlgorithmFactory::Descriptor::name() const
  {
    auto const parts = String::split(menuPath, ";");
    return parts.empty() ? menuPath : parts.back();
  }

  AlgorithmFactory::AlgorithmFactory(std::string name)
    : m_name(std::move(name))
  {
  }

  AlgorithmFactory::~AlgorithmFactory() = default;

  void AlgorithmFactory::logCreationFailure(std::string const& menuPath, char const* what)
  {
    Log::write(Log::Error, "", "Cannot create algorithm {}: {}", menuPath, what);
  }

  std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(std::string const& id, DataList const& data) const
  {
    Descriptor const* d = algorithmDescriptor(id);
    // `create` may also give null, when the data do not suit the class or its creator threw a
    // `std::exception`.
    return d ? d->create(data) : nullptr;
  }

  std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(std::string const& id,
                                                                        DataList const& data) const
  {
    Descriptor const* d = algorithmDescriptor(id);
    // Checked before creating, because the `static_cast` below is valid only for classes derived
    // from `IoAlgorithm`, which is what `isIo` records at registration.
    if (!d || !d->isIo)
      return nullptr;
    std::unique_ptr<Algorithm> algorithm = d->create(data);
    // `release` moves ownership to the new pointer; a null from `create` stays null.
    return std::unique_ptr<IoAlgorithm>(static_cast<IoAlgorithm*>(algorithm.release()));
  }

  std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::compatibleDescriptors(DataList const& data) const
  {
    std::vector<Descriptor const*> result;
    // The kind is tested first, so the data test of an IO algorithm is not run here.
    for (Descriptor const& d : m_descriptors)
      if (!d.isIo && d.compatible(data))
        result.push_back(&d);
    return result;
  }

  std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::compatibleIoDescriptors(DataList const& data) const
  {
    std::vector<Descriptor const*> result;
    for (Descriptor const& d : m_descriptors)
      if (d.isIo && d.compatible(data))
        result.push_back(&d);
    return result;
  }

  AlgorithmFactory::Descriptor const* AlgorithmFactory::algorithmDescriptor(std::string const& idOrName,
                                                                            bool byName) const
  {
    // Ids are unique but display names need not be: with "A;Smooth" and "B;Smooth" registered, a
    // search by the name "Smooth" returns the first.
    for (Descriptor const& d : m_descriptors)
      if (byName ? d.name() == idOrName : d.id == idOrName)
        return &d;
    return nullptr;
  }

  std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::ioAlgorithmDescriptors() const
  {
    std::vector<Descriptor const*> result;
    for (Descriptor const& d : m_descriptors)
      if (d.isIo)
        result.push_back(&d);
    return result;
  }

  std::optional<std::string> AlgorithmFactory::idOf(std::type_index type) const
  {
    // A class registered under several ids is found under the last one, since each registration
    // overwrites its entry.
    auto const it = m_typeIds.find(type);
    if (it == m_typeIds.end())
      return std::nullopt;
    return it->second;
  }
} // namespace Tarvonix
