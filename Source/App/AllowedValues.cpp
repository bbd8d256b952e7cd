// SPDX-License-Identifier: Apache-2.0
#include "AllowedValues.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace Tarvonix::App
{
  namespace
  {
    // The number must fill the trimmed text: "12" parses, while "12px", "" and a value too large
    // for Number give nullopt. The parser is std::from_chars, so the locale has no influence.
    template <class Number>
    std::optional<Number> parseNumber(std::string_view text)
    {
      text = String::trim(text);
      Number value{};
      auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
      return value;
    }

    namespace Types = PropertiesDetail;

    bool isNumber(Types::ParamType type)
    {
      return type == Types::Int || type == Types::UInt || type == Types::Int64 || type == Types::UInt64 ||
             type == Types::Enum || type == Types::Double;
    }

    bool isText(Types::ParamType type)
    {
      return type == Types::String || type == Types::Choice || type == Types::Path;
    }

    std::string numberText(double value)
    {
      return fmt::format("{}", value);
    }

    // Goes depth first and returns the first refusal, or an empty string. Keys and blocks that the
    // schema lacks are passed over, and path grows by "name/" per level so the message shows the
    // nested key.
    std::string findIn(Properties const& schema, Properties const& tree, std::string const& path)
    {
      for (std::string const& key : tree.keys())
      {
        if (!schema.hasParam(key))
          continue;
        AllowedValues const allowed = AllowedValues::of(schema, key);
        std::string const text = tree.paramText(key);
        if (!allowed.accept(text))
          return fmt::format("'{}' is not a valid value for {}{}; valid values: {}", text, path, key, allowed.describe());
      }
      for (Properties const* block : tree.subProperties())
        if (Properties const* counterpart = schema.subProperties(block->name()))
          if (std::string error = findIn(*counterpart, *block, path + block->name() + "/"); !error.empty())
            return error;
      return {};
    }
  } // namespace

  // m_codes stays empty for text parameters and otherwise matches m_names entry by entry; accept()
  // and describe() tell the two cases apart by that.
  AllowedValues AllowedValues::of(Properties const& block, std::string_view key)
  {
    AllowedValues allowed;
    Types::ParamType const type = block.paramType(key);
    if (std::optional<std::string> const values = block.paramAttribute(key, "values"); values && !isNumber(type))
    {
      // Types that are neither number nor text ignore the "values" attribute and so stay
      // unrestricted.
      if (isText(type))
        allowed.m_names = String::split(*values, ",", String::Trim | String::SkipEmpty);
    }
    else if (values)
    {
      allowed.m_names = String::split(*values, ",", String::Trim | String::SkipEmpty);
      std::vector<std::string> const keys =
          String::split(block.paramAttribute(key, "keys").value_or(""), ",", String::Trim | String::SkipEmpty);
      for (std::size_t i = 0; i < allowed.m_names.size(); ++i)
      {
        // A missing or unreadable key falls back to the position: values "A,B,C" with keys "10,20"
        // give the codes 10, 20 and 2.
        std::optional<long long> const code = i < keys.size() ? parseNumber<long long>(keys[i]) : std::nullopt;
        allowed.m_codes.push_back(code.value_or(static_cast<long long>(i)));
      }
    }
    if (isNumber(type))
    {
      // An absent attribute parses as empty text, which leaves that side without a bound.
      allowed.m_min = parseNumber<double>(block.paramAttribute(key, "min").value_or(""));
      allowed.m_max = parseNumber<double>(block.paramAttribute(key, "max").value_or(""));
    }
    return allowed;
  }

  // Returns the text to store, which can differ from the input. With Linear (1) and Cubic (3), "
  // cubic " becomes "3", "3" stays "3" and "2" is refused.
  std::optional<std::string> AllowedValues::accept(std::string_view text) const
  {
    std::string const lower = String::toLower(String::trim(text));
    auto const named = std::find_if(m_names.begin(), m_names.end(),
                                    [&lower](std::string const& name) { return String::toLower(name) == lower; });
    // For a text list the listed spelling is returned, whatever case the user typed.
    if (!m_names.empty() && m_codes.empty())
    {
      if (named == m_names.end())
        return std::nullopt;
      return *named;
    }

    std::string accepted(text);
    if (!m_codes.empty())
    {
      if (named != m_names.end())
        accepted = std::to_string(m_codes[static_cast<std::size_t>(named - m_names.begin())]);
      else if (std::optional<long long> const code = parseNumber<long long>(text);
               !code || std::find(m_codes.begin(), m_codes.end(), *code) == m_codes.end())
        return std::nullopt;
    }
    // Both bounds are inclusive and also apply to a code found by name. Text that is no number
    // skips this check and is returned as it came.
    if (std::optional<double> const number = parseNumber<double>(accepted))
      if ((m_min && *number < *m_min) || (m_max && *number > *m_max))
        return std::nullopt;
    return accepted;
  }

  // Gives for example "1 (Linear), 3 (Cubic) within 0 to 10", or "at least 0.5" without a list; it
  // is empty when nothing is restricted.
  std::string AllowedValues::describe() const
  {
    std::string text;
    for (std::size_t i = 0; i < m_names.size(); ++i)
    {
      text += i == 0 ? "" : ", ";
      text += m_codes.empty() ? m_names[i] : fmt::format("{} ({})", m_codes[i], m_names[i]);
    }
    if (m_min || m_max)
    {
      std::string const range = m_min && m_max ? fmt::format("{} to {}", numberText(*m_min), numberText(*m_max))
                                : m_min      ? fmt::format("at least {}", numberText(*m_min))
                                             : fmt::format("at most {}", numberText(*m_max));
      text += text.empty() ? range : " within " + range;
    }
    return text;
  }

  // Starts with an empty path, so top-level keys are reported without a prefix; an empty result
  // means that nothing was refused.
  std::string findDisallowedValue(Properties const& schema, Properties const& tree)
  {
    return findIn(schema, tree, "");
  }
} // namespace Tarvonix::App
