// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tarvonix
{
  class Properties;
}

namespace Tarvonix::App
{
  /// The values that one parameter of a configuration tree allows, as its attributes declare them:
  /// - "values" on a parameter stored as a number (an int or an enum): the names of its codes, whose numbers are
  ///   the attribute "keys" (0, 1, 2, … without it); a code is given by its number or its name;
  /// - "aliases" beside "values": other names of some of them, as "ALIAS=NAME" pairs ("GPU=GL");
  /// - "flags" on an integer: it is a set of bits, each named, as "NAME=BIT" pairs ("restrict memory=1,
  ///   caching=16"); it is given as a number whose bits are all named, or as names joined by '|' or '+' ("restrict
  ///   memory|caching"), "none" for 0;
  /// - "unavailable" beside "values": codes that exist but cannot be chosen here, as "NAME=CODE" pairs, and
  ///   "unavailableReason" why ("not built into the NLopt library installed here"), which a refusal of one says;
  /// - a boolean takes true, false, 1 and 0;
  /// - "values" on a text parameter (a string or a choice): the texts it may hold;
  /// - "min" and "max" on a number: its range, bounds included; "greaterThan" instead of "min" for a bound that is
  ///   excluded (a step size above 0). A range admits finite numbers only, so that NaN never slips through;
  /// - the same on a vector or a list of numbers: the range of each of its values;
  /// - "nonFinite" = "allowed" on a floating-point number, vector or list: it takes NaN and infinities, which are
  ///   refused otherwise, with or without a range (a parameter that holds a non-finite value takes them too).
  /// A vector of fixed size or a matrix takes exactly its number of values (three for a vec3i, nine for a mat3d),
  /// whatever its attributes.
  /// A parameter without these attributes allows every finite value of its type.
  /// Names are matched ignoring case, blanks, '-' and '_' ("l-bfgs" is "LBFGS"); a name of the form
  /// "FAMILY_NAME" ("LN_BOBYQA") may be given without its family ("BOBYQA") when no other name then reads the same.
  class AllowedValues
  {
  public:
    /// The set of parameter `key` of `block`; an unknown key allows everything.
    static AllowedValues of(Properties const& block, std::string_view key);

    /// The text to store for `text` when the set holds it: the text itself, the number of a code given by name
    /// ("GL" gives "1") or the spelling of the list for another case ("ssd" gives "SSD"). Nothing when the set does
    /// not hold it. Texts that are no number pass a range unjudged: the parameter's type refuses them.
    std::optional<std::string> accept(std::string_view text) const;
    /// Why the number type of the parameter cannot hold `text`, where a range would let it pass: "it is not an
    /// integer (write 1000000000)", "it is larger than the largest value it holds (2147483647)". Empty when the type
    /// holds every number of it, and for parameters of no whole-number type.
    std::string typeProblem(std::string_view text) const;
    /// Why `text`, which `accept` refused, is no value of the parameter named `where` ("Linear/Optimizer/type of
    /// Reg.ImageRegistration"): the names it could stand for, or else the valid values.
    std::string refusal(std::string_view text, std::string_view where) const;
    /// The name of the code that `text` holds ("LN_BOBYQA" for "34"); nothing for a parameter without named codes.
    std::optional<std::string> nameOfCode(std::string_view text) const;
    /// The valid values in words ("0 (CPU), 1 (GL)", "SAD, SSD, NCC", "0 to 45" or "three values, each at least
    /// 1"); empty when all are valid.
    std::string describe() const;

  private:
    /// The place in `m_names` of the name that `text` gives (directly, by an alias or without its family); nothing
    /// when it gives none or several.
    std::optional<std::size_t> findName(std::string_view text) const;
    /// The places in `m_names` of the names that `text` gives without their family ("BOBYQA" for "LN_BOBYQA").
    std::vector<std::size_t> namesWithoutFamily(std::string_view text) const;
    /// The names that `text` could stand for when it gives several of them without their family ("MLSL" for
    /// "GN_MLSL" and "GD_MLSL"), each with its number where it has one; empty when it gives one or none.
    std::vector<std::string> ambiguousNames(std::string_view text) const;
    /// The number that `text` gives of a set of flags; nothing when it gives none or an unnamed bit.
    std::optional<long long> acceptFlags(std::string_view text) const;

    std::vector<std::string> m_names; ///< of codes, or the texts of a text parameter
    std::vector<long long> m_codes;   ///< the number of each name; empty for a text parameter
    std::vector<std::pair<std::string, std::size_t>> m_aliases;  ///< other names of `m_names` entries
    std::vector<std::pair<std::string, long long>> m_flags;      ///< named bits of a flag set
    std::vector<std::pair<std::string, long long>> m_unavailable; ///< codes that cannot be chosen here
    std::string m_unavailableReason;
    bool m_boolean = false;
    std::optional<double> m_min;
    std::optional<double> m_greaterThan; ///< an excluded lower bound
    std::optional<double> m_max;
    bool m_floating = false;   ///< values may be fractional, so "finite" must be said
    bool m_finite = false;     ///< NaN and infinities are refused (floating-point values without "nonFinite")
    bool m_components = false; ///< the range holds for each value of a vector or list
    std::size_t m_count = 0;   ///< the number of values of a fixed-size vector or matrix; 0 for any number
    /// The range of the whole-number type that stores the values; nothing for other types.
    std::optional<std::pair<long double, long double>> m_integerLimits;

    bool hasRange() const { return m_min || m_greaterThan || m_max; }
    bool inRange(double value) const;
  };

  /// The first value of `tree` that its counterpart in `schema` (same block path and key) does not allow, as an
  /// error naming the key and the valid values; empty when every value is allowed. Keys and blocks that `schema`
  /// lacks are not judged.
  std::string findDisallowedValue(Properties const& schema, Properties const& tree);
} // namespace Tarvonix::App
