// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/Signal.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  class Configurable;
  class Properties;

  /// One registered entry of a Configurable: a Parameter<T> or a SubProperty<T>. It has a key, a label
  /// and an attribute text (see PropertiesDetail::parseAttributes), which `configuration` writes beside the
  /// value. The entry registers with its owner on construction and unregisters on destruction.
  class TARVONIX_CORE_EXPORT ParameterBase
  {
  public:
    /// Registers with `owner` unless it is null.
    ParameterBase(std::string key, Configurable* owner);
    /// A copy made while its owner is copied registers with the owner's copy; any other copy has no owner.
    ParameterBase(ParameterBase const& other);
    /// Copies label, attributes and deprecated names; key and owner stay.
    ParameterBase& operator=(ParameterBase const& other);
    virtual ~ParameterBase();

    std::string const& key() const { return m_key; }
    Configurable* owner() const { return m_owner; }

    /// The attribute "label"; empty when not set.
    std::string label() const;
    void setLabel(std::string_view label);

    std::string const& attributes() const { return m_attributes; }
    void setAttributes(std::string text) { m_attributes = std::move(text); }
    std::optional<std::string> attribute(std::string_view name) const;
    void setAttribute(std::string_view name, std::string_view value);

    /// An older key that `configure` reads when the key itself is absent, with a warning.
    void addDeprecatedName(std::string oldKey);
    std::vector<std::string> const& deprecatedNames() const { return m_deprecatedNames; }

    /// Reads the value from a tree; a missing or unreadable key leaves it unchanged.
    virtual void configure(Properties const& properties) = 0;
    /// Writes the value (with type, default and attributes) into a tree.
    virtual void configuration(Properties& properties) const = 0;
    /// Back to the default value.
    virtual void reset() = 0;

    /// Emitted after the value changed.
    Signal<> signalChanged;

  protected:
    /// Emits signalChanged and tells the owner.
    void notifyChanged();
    /// The key under which `properties` holds this parameter: the key itself, else the first deprecated
    /// name present (logging the warning). `present` tells whether a tree has a name.
    template <class Present>
    std::optional<std::string> keyToRead(Present present) const
    {
      if (present(m_key))
        return m_key;
      for (std::string const& old : m_deprecatedNames)
        if (present(old))
        {
          warnDeprecated(old);
          return old;
        }
      return std::nullopt;
    }

  private:
    friend class Configurable;
    void warnDeprecated(std::string const& oldKey) const;

    std::string m_key;
    Configurable* m_owner = nullptr;
    std::string m_attributes;
    std::vector<std::string> m_deprecatedNames;
  };

  /// Base of every object with a configuration: algorithms, measures, deformations, settings blocks.
  ///
  /// It keeps the registry of its Parameter and SubProperty members in registration order; the default
  /// `configure`, `configuration` and `configureDefaults` read, write and reset all of them. Subclasses
  /// override `configure`/`configuration` to add keys of their own and call the base.
  ///
  /// Copying a Configurable copies the parameter values; the copy's members register with the copy.
  /// Assigning assigns the members' values; the registry stays.
  class TARVONIX_CORE_EXPORT Configurable
  {
  public:
    Configurable();
    Configurable(Configurable const& other);
    Configurable(Configurable&& other);
    Configurable& operator=(Configurable const& other);
    Configurable& operator=(Configurable&& other);
    virtual ~Configurable();

    /// Reads every registered parameter from the tree; nothing for null.
    virtual void configure(Properties const* properties);
    /// Writes every registered parameter into the tree; nothing for null.
    virtual void configuration(Properties* properties) const;
    /// Resets every registered parameter to its default.
    virtual void configureDefaults();

    /// Appends a parameter to the registry (once).
    void registerParameter(ParameterBase* parameter);
    void unregisterParameter(ParameterBase* parameter);
    std::vector<ParameterBase*> const& parameters() const { return m_parameters; }
    /// The registered parameter of that key, or null.
    ParameterBase* parameter(std::string_view key) const;

    /// Emitted with the parameter whose value changed (a SubProperty for changes inside it).
    Signal<ParameterBase const*> signalParametersChanged;

  private:
    friend class ParameterBase;
    /// Registers `copy` (a copy of `source` under construction) with the copy of `source`'s owner, when
    /// that owner is being copied.
    static void adoptCopy(ParameterBase const& source, ParameterBase* copy);
    void restoreRegistrationOrder(Configurable const& source);

    std::vector<ParameterBase*> m_parameters;
  };
} // namespace Tarvonix
