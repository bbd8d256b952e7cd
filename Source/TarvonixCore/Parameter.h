// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Configurable.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/Signal.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Tarvonix
{
  namespace ParameterDetail
  {
    template <class T>
    struct Optional : std::false_type
    {
      using Inner = T;
    };
    template <class U>
    struct Optional<std::optional<U>> : std::true_type
    {
      using Inner = U;
    };
  } // namespace ParameterDetail

  /// A configuration value held as a member of a Configurable, which registers it:
  ///
  ///   Parameter<int> p_maxIterations = {"maxIterations", 100, this};
  ///   Parameter<Mode> p_mode = {"mode", Mode::Backwards, this, "Mode"};
  ///
  /// Works for every type that Properties stores (PropertiesDetail::ParamConverter): the storage types,
  /// enumerations (stored as int, marked Enum), float, and any type with a converter specialisation.
  /// `Parameter<std::optional<U>>` holds no value until one is set or configured; while it holds none,
  /// `configuration` removes its key from the tree.
  template <class T>
  class Parameter : public ParameterBase
  {
    using Inner = typename ParameterDetail::Optional<T>::Inner;
    static constexpr bool isOptional = ParameterDetail::Optional<T>::value;
    using Converter = PropertiesDetail::ParamConverter<Inner>;
    using Stored = typename Converter::Stored;

  public:
    using ValueType = T;

    Parameter(std::string key, T defaultValue, Configurable* owner = nullptr, std::string_view label = {})
      : ParameterBase(std::move(key), owner)
      , m_value(defaultValue)
      , m_default(std::move(defaultValue))
      , m_type(Converter::type())
    {
      if (!label.empty())
        setLabel(label);
    }

    Parameter(Parameter const& other)
      : ParameterBase(other)
      , m_value(other.m_value)
      , m_default(other.m_default)
      , m_type(other.m_type)
    {
    }

    Parameter(Parameter&& other)
      : Parameter(static_cast<Parameter const&>(other))
    {
    }

    /// Copies value (emitting the change signal when it differs), default, type and attributes.
    Parameter& operator=(Parameter const& other)
    {
      if (this != &other)
      {
        ParameterBase::operator=(other);
        m_default = other.m_default;
        m_type = other.m_type;
        setValue(other.m_value);
      }
      return *this;
    }

    Parameter& operator=(Parameter&& other) { return *this = static_cast<Parameter const&>(other); }

    Parameter& operator=(T const& value)
    {
      setValue(value);
      return *this;
    }

    T const& value() const { return m_value; }
    operator T const&() const { return m_value; }
    T const* operator->() const { return &m_value; }

    /// Sets the value; emits signalValueChanged and the owner's signal only when it differs
    /// (PropertiesDetail::sameValue). Returns whether it changed.
    bool setValue(T const& value)
    {
      if (PropertiesDetail::sameValue(m_value, value))
        return false;
      m_value = value;
      signalValueChanged.emitSignal(m_value);
      notifyChanged();
      return true;
    }

    T const& defaultValue() const { return m_default; }
    /// Changes the default; the value stays.
    void setDefaultValue(T value) { m_default = std::move(value); }
    bool isDefault() const { return PropertiesDetail::sameValue(m_value, m_default); }
    void reset() override { setValue(m_default); }

    /// The type written to the tree; by default that of T (Enum for enumerations).
    PropertiesDetail::ParamType type() const { return m_type; }
    /// Marks the parameter with another type of the same storage (e.g. Enum or Choice); false otherwise.
    bool setType(PropertiesDetail::ParamType type)
    {
      if (PropertiesDetail::storageIndex(type) != PropertiesDetail::storageIndexOf<Stored>)
        return false;
      m_type = type;
      return true;
    }

    /// Writes the attributes "min" and "max": six decimals for floating-point values, plain digits otherwise.
    void setRange(Inner min, Inner max) requires std::is_arithmetic_v<Inner>
    {
      setAttribute("min", rangeText(min));
      setAttribute("max", rangeText(max));
    }

    void configure(Properties const& properties) override
    {
      std::optional<std::string> key = keyToRead([&](std::string const& k) { return properties.hasParam(k); });
      if (!key)
        return;
      Inner read = current();
      if (properties.param(*key, read))
        setValue(T(std::move(read)));
    }

    void configuration(Properties& properties) const override
    {
      PropertiesDetail::Entry entry;
      if constexpr (isOptional)
      {
        if (!m_value)
        {
          properties.removeParam(key());
          return;
        }
        entry.value = Stored(Converter::toStored(*m_value));
        if (m_default)
          entry.defaultValue = Stored(Converter::toStored(*m_default));
      }
      else
      {
        entry.value = Stored(Converter::toStored(m_value));
        entry.defaultValue = Stored(Converter::toStored(m_default));
      }
      entry.key = key();
      entry.type = m_type;
      entry.attributes = attributes();
      properties.setEntry(std::move(entry));
    }

    /// Emitted with the new value after it changed.
    Signal<T const&> signalValueChanged;

  private:
    Inner current() const
    {
      if constexpr (isOptional)
        return m_value ? *m_value : m_default.value_or(Inner{});
      else
        return m_value;
    }

    static std::string rangeText(Inner bound)
    {
      if constexpr (std::is_floating_point_v<Inner>)
        return fmt::format("{:.6f}", bound);
      else
        return fmt::format("{}", bound);
    }

    T m_value;
    T m_default;
    PropertiesDetail::ParamType m_type;
  };

  /// A Configurable held as a named sub-block of its owner:
  ///
  ///   SubProperty<AdvancedProperties> p_advanced = {"advanced", this};
  ///
  /// The owner's `configure`/`configuration` read and write the sub-block of that key (the first one of
  /// that name), `configureDefaults` resets it, and changes inside it are forwarded as changes of this
  /// entry. The entry's attributes become the sub-block's attributes (e.g. "collapsible: false").
  template <class T>
  class SubProperty : public ParameterBase
  {
    static_assert(std::is_base_of_v<Configurable, T>, "SubProperty holds a Configurable");

  public:
    SubProperty(std::string key, Configurable* owner)
      : SubProperty(std::move(key), T{}, owner)
    {
    }

    SubProperty(std::string key, T value, Configurable* owner)
      : ParameterBase(std::move(key), owner)
      , m_value(std::move(value))
    {
      forwardChanges();
    }

    SubProperty(SubProperty const& other)
      : ParameterBase(other)
      , m_value(other.m_value)
    {
      forwardChanges();
    }

    SubProperty(SubProperty&& other)
      : ParameterBase(other)
      , m_value(std::move(other.m_value))
    {
      forwardChanges();
    }

    SubProperty& operator=(SubProperty const& other)
    {
      if (this != &other)
      {
        ParameterBase::operator=(other);
        m_value = other.m_value;
      }
      return *this;
    }

    T& value() { return m_value; }
    T const& value() const { return m_value; }
    T* operator->() { return &m_value; }
    T const* operator->() const { return &m_value; }
    T& operator*() { return m_value; }
    T const& operator*() const { return m_value; }

    void configure(Properties const& properties) override
    {
      std::optional<std::string> key =
          keyToRead([&](std::string const& k) { return properties.subProperties(k) != nullptr; });
      if (key)
        m_value.configure(properties.subProperties(*key));
    }

    void configuration(Properties& properties) const override
    {
      Properties* block = properties.subProperties(key());
      if (!block)
        block = properties.addSubProperties(key());
      m_value.configuration(block);
      block->setAttributes(attributes());
    }

    void reset() override { m_value.configureDefaults(); }

  private:
    void forwardChanges()
    {
      m_value.signalParametersChanged.connect([this](ParameterBase const*) { notifyChanged(); });
    }

    T m_value;
  };

  /// An optional sub-block: it exists exactly while the tree last configured from held a sub-block of
  /// that key (one with the defaults is created when needed); while it does not exist, `configuration`
  /// deletes a sub-block of that key from the tree. `reset` returns to the state it was constructed with.
  template <class T>
  class SubProperty<std::optional<T>> : public ParameterBase
  {
    static_assert(std::is_base_of_v<Configurable, T>, "SubProperty holds a Configurable");

  public:
    SubProperty(std::string key, Configurable* owner)
      : ParameterBase(std::move(key), owner)
    {
    }

    SubProperty(std::string key, std::optional<T> value, Configurable* owner)
      : ParameterBase(std::move(key), owner)
      , m_value(std::move(value))
      , m_presentByDefault(m_value.has_value())
    {
      forwardChanges();
    }

    SubProperty(SubProperty const& other)
      : ParameterBase(other)
      , m_value(other.m_value)
      , m_presentByDefault(other.m_presentByDefault)
    {
      forwardChanges();
    }

    SubProperty(SubProperty&& other)
      : SubProperty(static_cast<SubProperty const&>(other))
    {
    }

    SubProperty& operator=(SubProperty const& other)
    {
      if (this != &other)
      {
        ParameterBase::operator=(other);
        if (other.m_value)
          emplace() = *other.m_value;
        else
          clear();
      }
      return *this;
    }

    std::optional<T> const& value() const { return m_value; }
    bool hasValue() const { return m_value.has_value(); }
    T* get() { return m_value ? &*m_value : nullptr; }
    T const* get() const { return m_value ? &*m_value : nullptr; }

    /// Creates the block with its defaults when it does not exist; returns it.
    T& emplace()
    {
      if (!m_value)
      {
        m_value.emplace();
        forwardChanges();
        notifyChanged();
      }
      return *m_value;
    }

    /// Removes the block.
    void clear()
    {
      if (!m_value)
        return;
      m_value.reset();
      notifyChanged();
    }

    void configure(Properties const& properties) override
    {
      std::optional<std::string> key =
          keyToRead([&](std::string const& k) { return properties.subProperties(k) != nullptr; });
      if (!key)
      {
        clear();
        return;
      }
      emplace().configure(properties.subProperties(*key));
    }

    void configuration(Properties& properties) const override
    {
      if (!m_value)
      {
        properties.deleteSubProperty(key());
        return;
      }
      Properties* block = properties.subProperties(key());
      if (!block)
        block = properties.addSubProperties(key());
      m_value->configuration(block);
      block->setAttributes(attributes());
    }

    void reset() override
    {
      if (!m_presentByDefault)
      {
        clear();
        return;
      }
      emplace().configureDefaults();
    }

  private:
    void forwardChanges()
    {
      if (m_value)
        m_value->signalParametersChanged.connect([this](ParameterBase const*) { notifyChanged(); });
    }

    std::optional<T> m_value;
    bool m_presentByDefault = false;
  };
} // namespace Tarvonix
