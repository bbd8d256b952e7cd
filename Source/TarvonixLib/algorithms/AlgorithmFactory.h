// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Flags.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/algorithms/IoAlgorithm.h"

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Tarvonix
{
  /// A named set of algorithms that a library offers: for each its id, menu path, attributes and the
  /// functions that test data for it and create it. The host keeps one factory per library and
  /// publishes every algorithm under "<factory name>.<id>".
  ///
  /// Every registered class T offers `static bool createCompatible(DataList const&, Algorithm** out)`:
  /// with a null `out` it only answers whether the data suit T; with one it also stores a new T there
  /// (or leaves it null). It reports unsuitable data by answering false, not by throwing. A class may
  /// also offer `static std::string inputDescription()`, the data it takes in words ("two single
  /// images"), which front ends show when the data do not suit it, and `static std::string
  /// outputDescription()`, what its outputs hold, for front ends that write them to files.
  class TARVONIX_LIB_EXPORT AlgorithmFactory
  {
  public:
    struct Descriptor
    {
      /// Menu attribute bits; 0 is the empty set.
      enum AlgorithmAttributes : std::uint32_t
      {
        Advanced = 1,  ///< listed among the advanced entries: usually run through other algorithms
        Streaming = 2, ///< works on live data streams as well as on recorded data
      };

      std::string id;       ///< "<factory name>.<id>"
      std::string menuPath; ///< category and name joined by ";"
      std::string inputs;   ///< the data the algorithm takes, in words; empty when the class does not say
      std::string outputs;  ///< what the algorithm's outputs hold, in words; empty when the class does not say
      Flags<AlgorithmAttributes> attributes;
      bool isIo = false;
      std::function<std::unique_ptr<Algorithm>(DataList const&)> create;
      std::function<bool(DataList const&)> compatible;

      /// The last part of the menu path ("Registration;Image Registration" gives "Image Registration").
      std::string name() const;
    };
    using AlgorithmAttributes = Descriptor::AlgorithmAttributes;

    explicit AlgorithmFactory(std::string name);
    virtual ~AlgorithmFactory();
    AlgorithmFactory(AlgorithmFactory const&) = delete;
    AlgorithmFactory& operator=(AlgorithmFactory const&) = delete;

    std::string const& name() const { return m_name; }

    /// Registers class T; a second registration under an id already present is dropped with a warning.
    template <typename T>
    void registerAlgorithm(std::string id, std::string menuPath, Flags<AlgorithmAttributes> attributes = {},
                           std::optional<Properties> defaults = std::nullopt);

    /// Creates the algorithm with the full id for the data, or none when the id is unknown or the data do
    /// not suit it.
    virtual std::unique_ptr<Algorithm> instantiateAlgorithm(std::string const& id, DataList const& data) const;
    virtual std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(std::string const& id, DataList const& data) const;
    /// Descriptors of the non-IO algorithms that the data suit, in registration order.
    virtual std::vector<Descriptor const*> compatibleDescriptors(DataList const& data) const;
    virtual std::vector<Descriptor const*> compatibleIoDescriptors(DataList const& data) const;
    /// The descriptor with this full id, or, with `byName`, with this display name; null when none.
    virtual Descriptor const* algorithmDescriptor(std::string const& idOrName, bool byName = false) const;
    virtual std::vector<Descriptor> const& algorithmDescriptors() const { return m_descriptors; }
    virtual std::vector<Descriptor const*> ioAlgorithmDescriptors() const;

    /// Full id under which a class was registered, if any.
    std::optional<std::string> idOf(std::type_index type) const;

  private:
    static void logCreationFailure(std::string const& menuPath, char const* what);

    std::string m_name;
    std::vector<Descriptor> m_descriptors;
    std::unordered_map<std::type_index, std::string> m_typeIds;
  };

  template <typename T>
  void AlgorithmFactory::registerAlgorithm(std::string id, std::string menuPath, Flags<AlgorithmAttributes> attributes,
                                           std::optional<Properties> defaults)
  {
    static_assert(std::is_base_of_v<Algorithm, T>, "registered classes must be algorithms");
    if (!m_name.empty())
      id = m_name + "." + id;
    for (Descriptor const& existing : m_descriptors)
    {
      if (existing.id == id)
      {
        Log::write(Log::Warning, "AlgorithmFactory", "Algorithm already registered: {}", id);
        return;
      }
    }

    Descriptor d;
    d.id = id;
    d.menuPath = menuPath;
    d.attributes = attributes;
    d.isIo = std::is_base_of_v<IoAlgorithm, T>;
    if constexpr (requires { { T::inputDescription() } -> std::convertible_to<std::string>; })
      d.inputs = T::inputDescription();
    if constexpr (requires { { T::outputDescription() } -> std::convertible_to<std::string>; })
      d.outputs = T::outputDescription();
    d.compatible = [](DataList const& data) { return T::createCompatible(data, nullptr); };
    d.create = [id, menuPath, defaults = std::move(defaults)](DataList const& data) -> std::unique_ptr<Algorithm>
    {
      Algorithm* created = nullptr;
      try
      {
        T::createCompatible(data, &created);
      }
      catch (std::exception const& e)
      {
        delete created; // NOLINT: a creator that stored an algorithm before throwing must not leak it
        logCreationFailure(menuPath, e.what());
        return nullptr;
      }
      std::unique_ptr<Algorithm> algorithm(created);
      if (!algorithm)
        return nullptr;
      std::string name = menuPath;
      if (auto const parts = String::split(menuPath, ";"); !parts.empty())
        name = parts.back();
      algorithm->setFactoryInfo(Algorithm::FactoryInfo(id, name, data));
      if constexpr (std::is_base_of_v<IoAlgorithm, T>)
        static_cast<IoAlgorithm*>(algorithm.get())->configureFromGlobalSettings();
      if (defaults)
        algorithm->configure(&*defaults);
      return algorithm;
    };
    m_descriptors.push_back(std::move(d));
    m_typeIds[std::type_index(typeid(T))] = id;
  }
} // namespace Tarvonix
