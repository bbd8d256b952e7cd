// SPDX-License-Identifier: Apache-2.0
#include "App/settings/AllowedValues.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Tarvonix::App
{
  namespace
  {
    // The whole trimmed text must be one number of type Number: "12abc", "2.0" read as a long long
    // and a value too large for the type all give nothing. Since from_chars takes no leading '+',
    // "+5" gives nothing too.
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

    // An enum counts as a number because its "values" then name codes; Bool is left out and has
    // its own branch in accept().
    bool isNumber(Types::ParamType type)
    {
      return type == Types::Int || type == Types::UInt || type == Types::Int64 || type == Types::UInt64 ||
             type == Types::Enum || type == Types::Double;
    }

    /// Vectors and lists of numbers, whose range holds for each value.
    bool isNumbers(Types::ParamType type)
    {
      // This relies on the order of the enumerators: whatever stands between Vector2d and Vector4i
      // is taken for a vector of numbers, so a new type placed there would be given ranges too.
      return (type >= Types::Vector2d && type <= Types::Vector4i) || type == Types::VectorXd ||
             type == Types::DoubleList || type == Types::IntList;
    }

    /// The number of values of a vector of fixed size or a matrix; 0 for other types.
    std::size_t fixedCount(Types::ParamType type)
    {
      switch (type)
      {
      case Types::Vector2d:
      case Types::Vector2i:
        return 2;
      case Types::Vector3d:
      case Types::Vector3i:
        return 3;
      case Types::Vector4d:
      case Types::Vector4i:
        return 4;
      case Types::Matrix3d:
        return 9;
      case Types::Matrix4d:
        return 16;
      default:
        return 0;
      }
    }

    /// "three values" and the like; a matrix says its shape and order.
    std::string countText(std::size_t count)
    {
      // The count alone tells the shape: of the types in fixedCount() only the matrices have 9 or
      // 16 values.
      switch (count)
      {
      case 2:
        return "two values";
      case 3:
        return "three values";
      case 4:
        return "four values";
      case 9:
        return "nine values (a 3 x 3 matrix, row by row)";
      case 16:
        return "16 values (a 4 x 4 matrix, row by row)";
      default:
        return fmt::format("{} values", count);
      }
    }

    // The double vectors must stand together in the enumeration, from Vector2d to Vector4d, with
    // no integer vector between them. The result decides whether NaN and infinities are an issue
    // for the type at all.
    bool isFloating(Types::ParamType type)
    {
      return type == Types::Double || (type >= Types::Vector2d && type <= Types::Vector4d) ||
             type == Types::VectorXd || type == Types::DoubleList;
    }

    /// The numbers of a vector or list as its text gives them; nothing when one is no number.
    std::optional<std::vector<double>> parseNumbers(std::string_view text)
    {
      std::vector<double> numbers;
      // Blanks, tabs, commas and semicolons all separate and empty items are dropped, so "1, 2;3"
      // gives three numbers. Blank text gives an empty vector, not nothing, which is how accept()
      // can refuse it for a vector of fixed size.
      for (std::string const& item : String::split(text, " \t,;", String::SkipEmpty))
      {
        std::optional<double> const number = parseNumber<double>(item);
        if (!number)
          return std::nullopt;
        numbers.push_back(*number);
      }
      return numbers;
    }

    /// The range of the whole numbers that a parameter of `type` stores (each value of a vector or list); nothing
    /// for types of other numbers.
    std::optional<std::pair<long double, long double>> integerLimits(Types::ParamType type)
    {
      // The argument serves only to deduce the integer type. The limits are kept as long double so
      // that signed and unsigned types share one return type.
      auto const limits = []<class Integer>(Integer)
      {
        return std::pair<long double, long double>(std::numeric_limits<Integer>::lowest(),
                                                   std::numeric_limits<Integer>::max());
      };
      switch (type)
      {
      case Types::Int:
      case Types::Enum:
      case Types::Vector2i:
      case Types::Vector3i:
      case Types::Vector4i:
      case Types::IntList:
        return limits(int{});
      case Types::UInt:
        return limits(std::uint32_t{});
      case Types::Int64:
        return limits(std::int64_t{});
      case Types::UInt64:
        return limits(std::uint64_t{});
      default:
        return std::nullopt;
      }
    }

    // Of the types that are not numbers, only these turn their "values" attribute into a list of
    // allowed texts.
    bool isText(Types::ParamType type)
    {
      return type == Types::String || type == Types::Choice || type == Types::Path;
    }

    /// Whether the number (or every number of a vector or list) that `text` gives is finite; text that is no number
    /// passes, since the parameter's type refuses it.
    bool isFiniteText(std::string_view text, bool components)
    {
      if (components)
      {
        std::optional<std::vector<double>> const numbers = parseNumbers(text);
        return !numbers || std::all_of(numbers->begin(), numbers->end(), [](double v) { return std::isfinite(v); });
      }
      std::optional<double> const number = parseNumber<double>(text);
      return !number || std::isfinite(*number);
    }

    // The default format gives the shortest text that reads back as the same double, so a bound of
    // 0.1 is shown as 0.1.
    std::string numberText(double value)
    {
      return fmt::format("{}", value);
    }

    /// A name as names are matched: lower case, without blanks, '-' and '_' ("L-BFGS" and "lbfgs" are one).
    std::string matchKey(std::string_view text)
    {
      // The key is for comparing names only: dropping '-' also drops a sign, so "-1" and "1" have
      // the same key. Text made of separators alone gives an empty key, which callers must not
      // take for a match. The cast to unsigned char is needed because tolower is undefined for
      // negative values.
      std::string key;
      for (char const c : String::trim(text))
        if (c != ' ' && c != '\t' && c != '-' && c != '_')
          key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return key;
    }

    /// The "NAME=VALUE" pairs of an attribute ("GPU=GL", "restrict memory=1, caching=16").
    std::vector<std::pair<std::string, std::string>> namedPairs(std::string_view text)
    {
      // Each item is split at its first '=', and an item without one is skipped without an error.
      // The pairs keep the order of the attribute.
      std::vector<std::pair<std::string, std::string>> pairs;
      for (std::string const& item : String::split(text, ",", String::Trim | String::SkipEmpty))
        if (std::size_t const eq = item.find('='); eq != std::string::npos)
          pairs.emplace_back(String::trim(item.substr(0, eq)), String::trim(item.substr(eq + 1)));
      return pairs;
    }

    // Walks depth first, a block's own keys before its sub-blocks, and stops at the first error.
    // `path` is empty at the root and otherwise ends in '/', so that path + key is the full name
    // of the parameter.
    std::string findIn(Properties const& schema, Properties const& tree, std::string const& path)
    {
      for (std::string const& key : tree.keys())
      {
        if (!schema.hasParam(key))
          continue;
        AllowedValues const allowed = AllowedValues::of(schema, key);
        // The value is judged as the tree writes it; the text that accept() would store is not
        // written back.
        std::string const text = tree.paramText(key);
        if (!allowed.accept(text))
          return allowed.refusal(text, path + key);
        // accept() compares numbers as doubles and so lets "2.0" pass for an int. This second
        // check catches it and yields "it is not an integer (write 2)".
        if (std::string const problem = allowed.typeProblem(text); !problem.empty())
        {
          std::string const valid = allowed.describe();
          return fmt::format("'{}' is not a valid value for {}{}: {}{}", text, path, key, problem,
                             valid.empty() ? std::string() : "; valid values: " + valid);
        }
      }
      // Blocks are paired by name, and the schema block found here becomes the schema for
      // everything below it.
      for (Properties const* block : tree.subProperties())
        if (Properties const* counterpart = schema.subProperties(block->name()))
          if (std::string error = findIn(*counterpart, *block, path + block->name() + "/"); !error.empty())
            return error;
      return {};
    }
  } // namespace

  AllowedValues AllowedValues::of(Properties const& block, std::string_view key)
  {
    AllowedValues allowed;
    Types::ParamType const type = block.paramType(key);
    // For a type that is neither number nor text the attribute is ignored. A text type gets names
    // but no codes, and an empty m_codes is what later tells the two kinds apart.
    if (std::optional<std::string> const values = block.paramAttribute(key, "values"); values && !isNumber(type))
    {
      if (isText(type))
        allowed.m_names = String::split(*values, ",", String::Trim | String::SkipEmpty);
    }
    else if (values)
    {
      allowed.m_names = String::split(*values, ",", String::Trim | String::SkipEmpty);
      std::vector<std::string> const keys =
          String::split(block.paramAttribute(key, "keys").value_or(""), ",", String::Trim | String::SkipEmpty);
      // A name whose key is absent or unreadable takes its position as its code: names "A, B, C"
      // with keys "10, 20" give 10, 20 and 2. One code is pushed for each name, since the other
      // methods use the same index for m_names and m_codes.
      for (std::size_t i = 0; i < allowed.m_names.size(); ++i)
      {
        std::optional<long long> const code = i < keys.size() ? parseNumber<long long>(keys[i]) : std::nullopt;
        allowed.m_codes.push_back(code.value_or(static_cast<long long>(i)));
      }
    }
    // This must follow the filling of m_names, because an alias is stored as an index into it. An
    // alias for a name that is not in the list is dropped.
    for (auto const& [alias, name] : namedPairs(block.paramAttribute(key, "aliases").value_or("")))
      for (std::size_t i = 0; i < allowed.m_names.size(); ++i)
        if (matchKey(allowed.m_names[i]) == matchKey(name))
          allowed.m_aliases.emplace_back(alias, i);
    // Only types stored as whole numbers can have flags. Bits of zero or below are dropped, which
    // keeps the mask in acceptFlags() non-negative.
    if (integerLimits(type))
      for (auto const& [name, bit] : namedPairs(block.paramAttribute(key, "flags").value_or("")))
        if (std::optional<long long> const number = parseNumber<long long>(bit); number && *number > 0)
          allowed.m_flags.emplace_back(name, *number);
    // These are kept apart from m_names: accept() does not consult them, and refusal() uses them
    // to explain why a known code is refused.
    for (auto const& [name, code] : namedPairs(block.paramAttribute(key, "unavailable").value_or("")))
      if (std::optional<long long> const number = parseNumber<long long>(code))
        allowed.m_unavailable.emplace_back(name, *number);
    allowed.m_unavailableReason = block.paramAttribute(key, "unavailableReason").value_or("");
    allowed.m_boolean = type == Types::Bool;
    allowed.m_count = fixedCount(type);
    allowed.m_integerLimits = integerLimits(type);
    if (isNumber(type) || isNumbers(type))
    {
      // A bound that is absent or does not read as a number stays unset and then limits nothing.
      allowed.m_min = parseNumber<double>(block.paramAttribute(key, "min").value_or(""));
      allowed.m_greaterThan = parseNumber<double>(block.paramAttribute(key, "greaterThan").value_or(""));
      allowed.m_max = parseNumber<double>(block.paramAttribute(key, "max").value_or(""));
      allowed.m_floating = isFloating(type);
      allowed.m_components = isNumbers(type);
      // A parameter that holds a non-finite value already takes such values.
      allowed.m_finite = allowed.m_floating && block.paramAttribute(key, "nonFinite").value_or("") != "allowed" &&
                         isFiniteText(block.paramText(key), allowed.m_components);
    }
    return allowed;
  }

  std::optional<std::size_t> AllowedValues::findName(std::string_view text) const
  {
    // The order sets the precedence: a full name wins over an alias, and an alias over a name
    // given without its family. An empty key is turned away first, so that blank text matches
    // nothing.
    std::string const wanted = matchKey(text);
    if (wanted.empty())
      return std::nullopt;
    for (std::size_t i = 0; i < m_names.size(); ++i)
      if (matchKey(m_names[i]) == wanted)
        return i;
    for (auto const& [alias, index] : m_aliases)
      if (matchKey(alias) == wanted)
        return index;
    // "BOBYQA" for "LN_BOBYQA", unless another family has one of that name too.
    std::vector<std::size_t> const found = namesWithoutFamily(text);
    // With several candidates nothing is chosen; ambiguousNames() lists them for the refusal.
    if (found.size() != 1)
      return std::nullopt;
    return found.front();
  }

  std::vector<std::size_t> AllowedValues::namesWithoutFamily(std::string_view text) const
  {
    std::string const wanted = matchKey(text);
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < m_names.size() && !wanted.empty(); ++i)
    {
      // The family ends at the first '_', so "GN_DIRECT_L" is found by "DIRECT_L" but not by "L".
      // Names without '_' are passed over here.
      std::size_t const family = m_names[i].find('_');
      if (family != std::string::npos && matchKey(std::string_view(m_names[i]).substr(family + 1)) == wanted)
        found.push_back(i);
    }
    return found;
  }

  std::string AllowedValues::refusal(std::string_view text, std::string_view where) const
  {
    // Ambiguity is reported first, since the text then fits names that are allowed. Next come the
    // unavailable codes, and the general message is left for the rest.
    if (std::vector<std::string> const names = ambiguousNames(text); !names.empty())
      return fmt::format("'{}' is ambiguous for {}: it may stand for {}; give one of them", text, where,
                         String::join(names, ", "));
    // A code that exists but cannot be chosen here, by its name, its name without family or its number.
    std::string const wanted = matchKey(text);
    std::optional<long long> const number = parseNumber<long long>(text);
    for (auto const& [name, code] : m_unavailable)
    {
      std::size_t const family = name.find('_');
      bool const named = matchKey(name) == wanted ||
                         (family != std::string::npos && matchKey(std::string_view(name).substr(family + 1)) == wanted);
      // When `text` is no number, `number` is empty and equals no code, so only the name can
      // match.
      if (!wanted.empty() && (named || number == code))
        return fmt::format("'{}' ({} = {}) cannot be given for {}: it is {}; valid values: {}", text, name, code,
                           where, m_unavailableReason.empty() ? "not available here" : m_unavailableReason,
                           describe());
    }
    return fmt::format("'{}' is not a valid value for {}; valid values: {}", text, where, describe());
  }

  std::vector<std::string> AllowedValues::ambiguousNames(std::string_view text) const
  {
    std::vector<std::string> names;
    // This looks only at names without their family, so it is meant for text that findName() did
    // not resolve: a full name or an alias is not given precedence here.
    if (std::vector<std::size_t> const found = namesWithoutFamily(text); found.size() > 1)
      for (std::size_t const i : found)
        names.push_back(m_codes.empty() ? m_names[i] : fmt::format("{} ({})", m_names[i], m_codes[i]));
    return names;
  }

  std::optional<std::string> AllowedValues::nameOfCode(std::string_view text) const
  {
    if (m_codes.empty())
      return std::nullopt;
    std::optional<long long> const code = parseNumber<long long>(text);
    auto const at = std::find(m_codes.begin(), m_codes.end(), code.value_or(0));
    if (!code || at == m_codes.end())
      return std::nullopt;
    return m_names[static_cast<std::size_t>(at - m_codes.begin())];
  }

  std::optional<long long> AllowedValues::acceptFlags(std::string_view text) const
  {
    // The mask of all named bits. With flags 1 and 16 it is 17: 16 passes, while 18 is refused
    // because its bit 2 has no name.
    long long named = 0;
    for (auto const& [name, bit] : m_flags)
      named |= bit;
    if (std::optional<long long> const number = parseNumber<long long>(text))
    {
      if (*number < 0 || (*number & ~named) != 0)
        return std::nullopt;
      return number;
    }
    // "none" is understood only as the whole text; within a joined list it is looked up like any
    // other flag name.
    if (matchKey(text) == "none")
      return 0;
    // Text with nothing between the separators is refused instead of being read as 0. Otherwise
    // the bits are combined with OR, so "restrict memory|caching" with bits 1 and 16 gives 17, and
    // naming a flag twice changes nothing.
    std::vector<std::string> const parts = String::split(text, "|+,", String::Trim | String::SkipEmpty);
    if (parts.empty())
      return std::nullopt;
    long long bits = 0;
    for (std::string const& part : parts)
    {
      auto const flag = std::find_if(m_flags.begin(), m_flags.end(),
                                     [&part](auto const& entry) { return matchKey(entry.first) == matchKey(part); });
      if (flag == m_flags.end())
        return std::nullopt;
      bits |= flag->second;
    }
    return bits;
  }

  std::optional<std::string> AllowedValues::accept(std::string_view text) const
  {
    if (m_boolean)
    {
      // The result is trimmed and in lower case, so " TRUE " is stored as "true"; "1" and "0" stay
      // digits.
      std::string const lower = String::toLower(String::trim(text));
      if (lower == "true" || lower == "false" || lower == "1" || lower == "0")
        return lower;
      return std::nullopt;
    }
    std::optional<std::size_t> const named = findName(text);
    // Names without codes mean a text parameter: the list alone decides, and the spelling of the
    // list is returned.
    if (!m_names.empty() && m_codes.empty())
    {
      if (!named)
        return std::nullopt;
      return m_names[*named];
    }

    if (m_count > 0)
      if (std::optional<std::vector<double>> const numbers = parseNumbers(text);
          numbers && numbers->size() != m_count)
        return std::nullopt;

    std::string accepted(text);
    // Flag names become their decimal sum before the range check, which can then judge them as a
    // number.
    if (!m_flags.empty())
    {
      std::optional<long long> const bits = acceptFlags(text);
      if (!bits)
        return std::nullopt;
      accepted = std::to_string(*bits);
    }
    // A name is replaced by its number: with "CPU, GL" and no keys, "GL" becomes "1". A listed
    // number stays as it was typed. Neither returns here, so a range on the parameter still
    // applies to the code.
    if (!m_codes.empty())
    {
      if (named)
        accepted = std::to_string(m_codes[*named]);
      else if (std::optional<long long> const code = parseNumber<long long>(text);
               !code || std::find(m_codes.begin(), m_codes.end(), *code) == m_codes.end())
        return std::nullopt;
    }
    // A range implies finite values through inRange(), so the separate finite check is needed only
    // without one.
    if (!hasRange())
    {
      if (m_finite && !isFiniteText(accepted, m_components))
        return std::nullopt;
      return accepted;
    }
    // Every number of a vector or list must be in range; one outside refuses the whole text. An
    // empty list passes, as it has no value to judge.
    if (m_components)
    {
      if (std::optional<std::vector<double>> const numbers = parseNumbers(accepted))
        if (!std::all_of(numbers->begin(), numbers->end(), [this](double value) { return inRange(value); }))
          return std::nullopt;
    }
    else if (std::optional<double> const number = parseNumber<double>(accepted); number && !inRange(*number))
      return std::nullopt;
    return accepted;
  }

  std::string AllowedValues::typeProblem(std::string_view text) const
  {
    if (!m_integerLimits)
      return {};
    auto const [lowest, largest] = *m_integerLimits;
    // The first item with a problem decides the message. The limits are checked before the
    // spelling, so for an int "3000000000" is reported as too large, and "1e9", which fits, as not
    // written as an integer.
    for (std::string const& item : String::split(text, " \t,;", String::SkipEmpty))
    {
      std::optional<long double> const number = parseNumber<long double>(item);
      if (!number || std::isnan(*number))
        continue; // no number at all: the valid values say what is wanted
      if (*number > largest)
        return fmt::format("it is larger than the largest value it holds ({:.0f})", largest);
      if (*number < lowest)
        return fmt::format("it is smaller than the smallest value it holds ({:.0f})", lowest);
      // Both parses are needed: the signed one reads negative numbers, the unsigned one those
      // above 9223372036854775807, which a UInt64 can hold.
      if (parseNumber<long long>(item) || parseNumber<unsigned long long>(item))
        continue;
      // "1e9" or "2.0": a whole number, but not in the digits that the type reads.
      return std::floor(*number) == *number ? fmt::format("it is not an integer (write {:.0f})", *number)
                                            : std::string("it is not an integer");
    }
    return {};
  }

  // An unset bound passes and all set bounds must hold. With greaterThan 0, the value 0 fails and
  // 0.001 passes.
  bool AllowedValues::inRange(double value) const
  {
    // The comparisons are false for NaN; an infinite value is no count or size either.
    return std::isfinite(value) && (!m_min || value >= *m_min) && (!m_greaterThan || value > *m_greaterThan) &&
           (!m_max || value <= *m_max);
  }

  // The text is built from the inside out: names or flags first, then the range, and last the
  // count of a fixed-size type put in front.
  std::string AllowedValues::describe() const
  {
    if (m_boolean)
      return "true, false, 1, 0";
    std::string text;
    for (std::size_t i = 0; i < m_names.size(); ++i)
    {
      text += i == 0 ? "" : ", ";
      text += m_codes.empty() ? m_names[i] : fmt::format("{} ({})", m_codes[i], m_names[i]);
    }
    if (!m_codes.empty())
    {
      // Every code is named, so a range would only repeat the first and the last.
      for (auto const& [alias, index] : m_aliases)
        text += fmt::format("; {} stands for {}", alias, m_names[index]);
      return text;
    }
    for (auto const& [alias, index] : m_aliases)
      text += fmt::format("; {} stands for {}", alias, m_names[index]);
    if (!m_flags.empty())
    {
      std::vector<std::string> flags;
      for (auto const& [name, bit] : m_flags)
        flags.push_back(fmt::format("{} ({})", name, bit));
      text = fmt::format("any of {}, as names joined by '|' or as the sum of their numbers; none (0) for no flag",
                         String::join(flags, ", "));
    }
    // The wording "finite numbers" is compared literally further down, where the count is added,
    // so both places must change together.
    if (!hasRange() && m_finite && m_names.empty())
      text = m_components ? "finite numbers" : "a finite number";
    if (hasRange())
    {
      std::string range;
      if (m_min && m_max)
        range = fmt::format("{} to {}", numberText(*m_min), numberText(*m_max));
      else
      {
        std::vector<std::string> bounds;
        if (m_min)
          bounds.push_back("at least " + numberText(*m_min));
        if (m_greaterThan)
          bounds.push_back("above " + numberText(*m_greaterThan));
        if (m_max)
          bounds.push_back("at most " + numberText(*m_max));
        range = String::join(bounds, ", ");
        // A closed range says it already; an open side would let "inf" or "nan" look allowed.
        if (m_floating && !(m_max && (m_min || m_greaterThan)))
          range += " (finite)";
      }
      // With a fixed count the word "values" comes from countText(), as in "three values, each at
      // least 1"; a list without one reads "each value at least 1".
      if (m_components)
        range = (m_count > 0 ? "each " : "each value ") + range;
      text += text.empty() ? range : " within " + range;
    }
    if (m_count > 0)
    {
      // "three values, each at least 1"; "three values, all finite" where "finite numbers" said it alone.
      std::string const count = countText(m_count);
      if (text.empty())
        text = count;
      else if (text == "finite numbers")
        text = count + ", all finite";
      else
        text = count + ", " + text;
    }
    return text;
  }

  // The path starts empty, so a key of the root block is named without a leading '/'.
  std::string findDisallowedValue(Properties const& schema, Properties const& tree)
  {
    return findIn(schema, tree, "");
  }
} // namespace Tarvonix::App
