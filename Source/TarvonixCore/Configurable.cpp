// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Configurable.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <cstdint>

namespace Tarvonix
{
  namespace
  {
    /// A Configurable being copy- or move-constructed. Its base is built before its members, so the
    /// copied members find their new owner here: the copy of a member lies at the same offset from the
    /// new owner as the original lies from the old one.
    struct CopyInProgress
    {
      Configurable const* source;
      Configurable* target;
      // Starts at the size of the source's registry; adoptCopy counts it down and drops the record
      // at zero.
      std::size_t remaining; ///< members of the source not yet copied
    };

    constexpr std::size_t g_maxCopiesInProgress = 64;
    // Used as a stack, one per thread: a Configurable member copied inside another pushes its
    // record on top while the outer one still waits for members.
    thread_local std::vector<CopyInProgress> t_copies;

    std::intptr_t address(void const* p)
    {
      // Integers, because subtracting pointers into different objects is undefined.
      return reinterpret_cast<std::intptr_t>(p);
    }
  } // namespace

  ParameterBase::ParameterBase(std::string key, Configurable* owner)
    : m_key(std::move(key))
    , m_owner(owner)
  {
    if (m_owner)
      m_owner->registerParameter(this);
  }

  ParameterBase::ParameterBase(ParameterBase const& other)
    : m_key(other.m_key)
    , m_attributes(other.m_attributes)
    , m_deprecatedNames(other.m_deprecatedNames)
  {
    // The owner is still null here and stays so unless adoptCopy finds a matching record.
    // signalChanged is not in the initialiser list, so the copy begins with a newly constructed
    // signal.
    Configurable::adoptCopy(other, this);
  }

  ParameterBase& ParameterBase::operator=(ParameterBase const& other)
  {
    if (this != &other)
    {
      m_attributes = other.m_attributes;
      m_deprecatedNames = other.m_deprecatedNames;
    }
    return *this;
  }

  ParameterBase::~ParameterBase()
  {
    if (m_owner)
      m_owner->unregisterParameter(this);
  }

  std::string ParameterBase::label() const
  {
    return attribute("label").value_or(std::string());
  }

  void ParameterBase::setLabel(std::string_view label)
  {
    setAttribute("label", label);
  }

  std::optional<std::string> ParameterBase::attribute(std::string_view name) const
  {
    return PropertiesDetail::findAttribute(m_attributes, name);
  }

  void ParameterBase::setAttribute(std::string_view name, std::string_view value)
  {
    m_attributes = PropertiesDetail::withAttribute(m_attributes, name, value);
  }

  void ParameterBase::addDeprecatedName(std::string oldKey)
  {
    // The order of insertion matters: keyToRead takes the first old name that is present.
    if (std::find(m_deprecatedNames.begin(), m_deprecatedNames.end(), oldKey) == m_deprecatedNames.end())
      m_deprecatedNames.push_back(std::move(oldKey));
  }

  void ParameterBase::notifyChanged()
  {
    // Listeners of this parameter run before those of the owner.
    signalChanged.emitSignal();
    if (m_owner)
      m_owner->signalParametersChanged.emitSignal(this);
  }

  void ParameterBase::warnDeprecated(std::string const& oldKey) const
  {
    Log::write(Log::Warning, "Core.Parameter", "Using deprecated parameter name '{}'. Please use: '{}' instead.",
               oldKey, m_key);
  }

  Configurable::Configurable() = default;

  Configurable::Configurable(Configurable const& other)
  {
    // Without registered members nothing would ever count the record down, so none is made.
    if (other.m_parameters.empty())
      return;
    if (t_copies.size() >= g_maxCopiesInProgress)
      t_copies.erase(t_copies.begin()); // left by copies whose members were not copied (custom copy constructors)
    t_copies.push_back({&other, this, other.m_parameters.size()});
  }

  // A move is a copy: the registry holds pointers to the source's own members, which the new
  // object cannot take over.
  Configurable::Configurable(Configurable&& other)
    : Configurable(static_cast<Configurable const&>(other))
  {
  }

  Configurable& Configurable::operator=(Configurable const&)
  {
    // The registry points at this object's own members, which keep their addresses; derived
    // classes assign the values member by member.
    return *this;
  }

  Configurable& Configurable::operator=(Configurable&&)
  {
    return *this;
  }

  Configurable::~Configurable()
  {
    // Members of derived classes are already destroyed and unregistered by now. Whatever is left
    // outlives this object and must not call back into it.
    for (ParameterBase* parameter : m_parameters)
      parameter->m_owner = nullptr;
    // Drops unfinished records too, so that a later object at the same address cannot be matched
    // with them.
    std::erase_if(t_copies, [this](CopyInProgress const& c) { return c.target == this || c.source == this; });
  }

  void Configurable::adoptCopy(ParameterBase const& source, ParameterBase* copy)
  {
    if (!source.m_owner)
      return;
    // Newest first, so the innermost copy under way is tried before those enclosing it.
    for (auto it = t_copies.rbegin(); it != t_copies.rend(); ++it)
    {
      // With the source at 1000, its member at 1048 and the target at 2000, only a copy built at
      // 2048 matches. A copy made elsewhere, such as a local variable, finds no record and stays
      // without owner.
      if (it->source != source.m_owner || address(&source) - address(it->source) != address(copy) - address(it->target))
        continue;
      // Both pointers are saved because the erase below invalidates the iterator.
      Configurable* target = it->target;
      Configurable const* from = it->source;
      bool const complete = --it->remaining == 0;
      // The base of a reverse iterator lies one past its element, so it is advanced by one to
      // erase the record itself.
      if (complete)
        t_copies.erase(std::next(it).base());
      copy->m_owner = target;
      target->registerParameter(copy);
      if (complete)
        target->restoreRegistrationOrder(*from);
      return;
    }
  }

  void Configurable::restoreRegistrationOrder(Configurable const& source)
  {
    // Members register in declaration order as they are copied; the source may have registered some
    // in another order.
    auto rank = [&](ParameterBase const* p)
    {
      // If the source registered offset 64 before offset 48, the copies arrive as 48, 64 and get
      // ranks 1 and 0, which the sort turns back into 64, 48.
      std::intptr_t const offset = address(p) - address(this);
      for (std::size_t i = 0; i < source.m_parameters.size(); ++i)
        if (address(source.m_parameters[i]) - address(&source) == offset)
          return i;
      // An entry without counterpart in the source ranks last; the stable sort keeps such entries
      // in their own order.
      return source.m_parameters.size();
    };
    std::stable_sort(m_parameters.begin(), m_parameters.end(),
                     [&](ParameterBase const* a, ParameterBase const* b) { return rank(a) < rank(b); });
  }

  void Configurable::configure(Properties const* properties)
  {
    if (!properties)
      return;
    // Loops over a snapshot, since reading a value may run code that registers or unregisters
    // parameters and would invalidate the iterators.
    for (ParameterBase* parameter : std::vector<ParameterBase*>(m_parameters))
      parameter->configure(*properties);
  }

  void Configurable::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    for (ParameterBase const* parameter : m_parameters)
      parameter->configuration(*properties);
  }

  void Configurable::configureDefaults()
  {
    for (ParameterBase* parameter : std::vector<ParameterBase*>(m_parameters))
      parameter->reset();
  }

  void Configurable::registerParameter(ParameterBase* parameter)
  {
    // Changes the list only; the parameter's own owner pointer is set by ParameterBase.
    if (parameter && std::find(m_parameters.begin(), m_parameters.end(), parameter) == m_parameters.end())
      m_parameters.push_back(parameter);
  }

  void Configurable::unregisterParameter(ParameterBase* parameter)
  {
    std::erase(m_parameters, parameter);
  }

  ParameterBase* Configurable::parameter(std::string_view key) const
  {
    // With duplicate keys the one registered first wins. Deprecated names are not searched.
    for (ParameterBase* parameter : m_parameters)
      if (parameter->key() == key)
        return parameter;
    return nullptr;
  }
} // namespace Tarvonix
