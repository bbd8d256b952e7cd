// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/AlgorithmFactory.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tarvonix
{
  class AlgorithmController;
  class AlgorithmControllerFactory;
  class DataAnnotationFactory;

  /// The host's registry of every algorithm and panel factory, in the order the libraries handed them
  /// over. Factories belong to the registry; a plugin's factories are removed before its library is
  /// unloaded (their functions live in the library's code).
  class TARVONIX_LIB_EXPORT FactoryRegistry
  {
  public:
    static FactoryRegistry& get();

    /// Takes over the factories; `owner` identifies who handed them over so that `removeFactoriesOf`
    /// can drop them again. Null factories are ignored.
    void addFactories(void const* owner, std::unique_ptr<AlgorithmFactory> algorithms,
                      std::unique_ptr<AlgorithmControllerFactory> controllers,
                      std::unique_ptr<DataAnnotationFactory> annotations = nullptr);
    void removeFactoriesOf(void const* owner);
    /// Destroys every factory.
    void clear();

    std::vector<AlgorithmFactory const*> algorithmFactories() const;
    /// Every algorithm descriptor of every factory, in registration order.
    std::vector<AlgorithmFactory::Descriptor const*> algorithmDescriptors() const;
    /// The descriptor with this full id ("Reg.ImageRegistration"), else the first whose display name
    /// (the last part of its menu path) matches; null when none.
    AlgorithmFactory::Descriptor const* findDescriptor(std::string const& idOrName) const;
    /// Creates an algorithm by full id or display name for the data; none when nothing matches or
    /// the data do not suit it.
    std::unique_ptr<Algorithm> instantiateAlgorithm(std::string const& idOrName, DataList const& data) const;
    /// Creates an IO algorithm by its full id for the data; none when no IO algorithm has that id or the
    /// data do not suit it. Only IO descriptors are considered, so a name can never start another algorithm.
    std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(std::string const& id, DataList const& data) const;

    /// A panel for the algorithm from the first panel factory that answers, else null.
    AlgorithmController* createController(Algorithm* algorithm) const;

  private:
    FactoryRegistry() = default;

    struct Entry
    {
      void const* owner = nullptr;
      std::unique_ptr<AlgorithmFactory> algorithms;
      std::unique_ptr<AlgorithmControllerFactory> controllers;
      std::unique_ptr<DataAnnotationFactory> annotations;
    };

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
  };
} // namespace Tarvonix
