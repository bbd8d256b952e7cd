// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Properties.h"

#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>

namespace Tarvonix
{
  namespace PropertiesDetail
  {
    namespace
    {
      // Stores named, typed parameters with optional defaults and attributes in nested blocks, and
      // converts their values to and from text. A table ties each parameter type to its text name
      // and to the variant alternative that holds it; naming and conversion start from there.
      // Parameter text is parsed strictly: a failure yields an empty optional and the caller
      // leaves the stored entry as it was, whereas attribute text is read leniently. The block
      // methods keep an entry's type, value and default on the same storage. Parameters and
      // sub-blocks live in vectors, which keeps their order and makes lookups linear.
      struct TypeInfo
      {
        ParamType type;
        std::string_view name;
        std::size_t storage;
      };

      // The XML names are part of the file format: never rename one.
      constexpr std::array<TypeInfo, 23> g_types = {{
          {Bool, "bool", storageIndexOf<bool>},
          {Int, "int", storageIndexOf<int>},
          {UInt, "uint", storageIndexOf<std::uint32_t>},
          {Int64, "int64", storageIndexOf<std::int64_t>},
          {UInt64, "uint64", storageIndexOf<std::uint64_t>},
          {Double, "double", storageIndexOf<double>},
          {String, "string", storageIndexOf<std::string>},
          {Enum, "enum", storageIndexOf<int>},
          {Choice, "choice", storageIndexOf<std::string>},
          {Path, "path", storageIndexOf<std::string>},
          {Vector2d, "vec2d", storageIndexOf<Eigen::Vector2d>},
          {Vector3d, "vec3d", storageIndexOf<Eigen::Vector3d>},
          {Vector4d, "vec4d", storageIndexOf<Eigen::Vector4d>},
          {Vector2i, "vec2i", storageIndexOf<Eigen::Vector2i>},
          {Vector3i, "vec3i", storageIndexOf<Eigen::Vector3i>},
          {Vector4i, "vec4i", storageIndexOf<Eigen::Vector4i>},
          {Matrix3d, "mat3d", storageIndexOf<Eigen::Matrix3d>},
          {Matrix4d, "mat4d", storageIndexOf<Eigen::Matrix4d>},
          {VectorXd, "vecXd", storageIndexOf<Eigen::VectorXd>},
          {DoubleList, "doubleList", storageIndexOf<std::vector<double>>},
          {IntList, "intList", storageIndexOf<std::vector<int>>},
          {StringList, "stringList", storageIndexOf<std::vector<std::string>>},
          {Vector3dList, "vec3dList", storageIndexOf<std::vector<Eigen::Vector3d>>},
      }};

      // Returns null for `None` and for a value outside the table; callers turn that into their
      // own "no such type" result.
      TypeInfo const* findType(ParamType type)
      {
        for (TypeInfo const& info : g_types)
          if (info.type == type)
            return &info;
        return nullptr;
      }

      // An explicit list does not depend on the locale and accepts negative `char` values, which
      // std::isspace does not.
      bool isSeparator(char c)
      {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',' || c == ';';
      }

      // Accepts the text only if all of it is one number that fits `N`. std::from_chars ignores
      // the locale and takes no leading plus sign, so "+5" fails, as does "-1" for an unsigned
      // type.
      template <class N>
      std::optional<N> parseNumber(std::string_view text)
      {
        text = String::trim(text);
        if (text.empty())
          return std::nullopt;
        N result{};
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
        // The end check refuses leftovers: "3.5" read as an int stops at the point and is rejected
        // rather than cut to 3.
        if (error != std::errc() || end != text.data() + text.size())
          return std::nullopt;
        return result;
      }

      /// Numbers separated by white space, commas or semicolons.
      template <class N>
      std::optional<std::vector<N>> parseNumbers(std::string_view text)
      {
        // Runs of separators count as one, so "1,,2" holds two numbers, and blank text gives an
        // empty list rather than a failure.
        std::vector<N> numbers;
        std::size_t i = 0;
        while (i < text.size())
        {
          if (isSeparator(text[i]))
          {
            ++i;
            continue;
          }
          std::size_t end = i;
          while (end < text.size() && !isSeparator(text[end]))
            ++end;
          // A single bad token fails the whole list, so "1 x 3" never comes back as two numbers.
          std::optional<N> number = parseNumber<N>(text.substr(i, end - i));
          if (!number)
            return std::nullopt;
          numbers.push_back(*number);
          i = end;
        }
        return numbers;
      }

      // `M` must be a fixed-size Eigen type; the text has to hold exactly its number of elements,
      // no fewer and no more.
      template <class M>
      std::optional<Value> parseFixed(std::string_view text)
      {
        auto numbers = parseNumbers<typename M::Scalar>(text);
        if (!numbers || numbers->size() != static_cast<std::size_t>(M::SizeAtCompileTime))
          return std::nullopt;
        M m;
        // The text runs row by row while Eigen stores columns first by default, so elements are
        // set by index instead of copied as a block. In a 3x3 matrix the number at index 3 lands
        // in (1, 0).
        for (Eigen::Index r = 0; r < m.rows(); ++r)
          for (Eigen::Index c = 0; c < m.cols(); ++c)
            m(r, c) = (*numbers)[static_cast<std::size_t>(r * m.cols() + c)];
        return Value(std::move(m));
      }

      // fmt writes the shortest text that reads back as the same double, so saving and loading
      // does not change a finite value.
      std::string numberText(double value)
      {
        return fmt::format("{}", value);
      }
      std::string numberText(int value)
      {
        return fmt::format("{}", value);
      }

      // Writes row by row, the order `parseFixed` reads. The dimensions are not part of the text,
      // so the reader has to know the type.
      template <class M>
      std::string matrixText(M const& m)
      {
        std::string text;
        for (Eigen::Index r = 0; r < m.rows(); ++r)
          for (Eigen::Index c = 0; c < m.cols(); ++c)
          {
            // Empty text marks the first element; this works because every number adds at least
            // one character.
            if (!text.empty())
              text += ' ';
            text += numberText(m(r, c));
          }
        return text;
      }

      // Separates the numbers with single spaces, a form `parseNumbers` takes back; an empty list
      // becomes empty text.
      template <class N>
      std::string listText(std::vector<N> const& list)
      {
        std::string text;
        for (N const& n : list)
        {
          if (!text.empty())
            text += ' ';
          text += numberText(n);
        }
        return text;
      }

      // Doubles each inner quote so that `unquote` can tell it from the closing one: it's becomes
      // 'it''s'.
      std::string quote(std::string_view text)
      {
        std::string quoted = "'";
        for (char c : text)
        {
          quoted += c;
          if (c == '\'')
            quoted += '\'';
        }
        quoted += '\'';
        return quoted;
      }

      /// Splits at `separator` outside single quotes; doubled quotes toggle twice and so stay inside.
      std::vector<std::string_view> splitOutsideQuotes(std::string_view text, char separator)
      {
        // The parts are views into `text` and must not outlive it.
        std::vector<std::string_view> parts;
        bool quoted = false;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
        {
          if (text[i] == '\'')
            quoted = !quoted;
          else if (text[i] == separator && !quoted)
          {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
          }
        }
        // The rest is added even when empty, so there is always at least one part: empty text
        // gives one empty part and "a," gives two.
        parts.push_back(text.substr(start));
        return parts;
      }

      /// Reads an item that is either quoted (the whole trimmed item) or plain (trimmed, no quote).
      /// `strict` rejects text after the closing quote and unclosed quotes; otherwise they are tolerated.
      std::optional<std::string> unquote(std::string_view item, bool strict)
      {
        std::string_view const trimmed = String::trim(item);
        if (trimmed.empty() || trimmed.front() != '\'')
        {
          // A quote in the middle of a plain item is refused in strict mode, since it may belong
          // to a badly quoted item.
          if (strict && trimmed.find('\'') != std::string_view::npos)
            return std::nullopt;
          return std::string(trimmed);
        }
        std::string result;
        std::size_t i = 1;
        while (i < trimmed.size())
        {
          if (trimmed[i] == '\'')
          {
            // Two quotes in a row stand for one literal quote, so 'a''b' yields a'b; a single one
            // closes the item.
            if (i + 1 < trimmed.size() && trimmed[i + 1] == '\'')
            {
              result += '\'';
              i += 2;
              continue;
            }
            // The item was trimmed before, so blanks after the closing quote are not counted as
            // leftover text.
            if (strict && i + 1 != trimmed.size())
              return std::nullopt;
            return result;
          }
          result += trimmed[i++];
        }
        // Reached only when the text ran out before a closing quote.
        if (strict)
          return std::nullopt;
        return result;
      }

      std::optional<Value> parseStringList(std::string_view text)
      {
        std::vector<std::string> items;
        // Without this test the split would return one empty part, and an empty list would come
        // back as a list with one empty string. That list is written as '' and stays distinct.
        if (String::trim(text).empty())
          return Value(std::move(items));
        for (std::string_view part : splitOutsideQuotes(text, ','))
        {
          // An empty part between commas is a valid item: "a,,b" gives three strings, the middle
          // one empty.
          std::optional<std::string> item = unquote(part, true);
          if (!item)
            return std::nullopt;
          items.push_back(std::move(*item));
        }
        return Value(std::move(items));
      }

      std::optional<Value> parseVector3dList(std::string_view text)
      {
        // Points are grouped by count alone, as commas and blanks separate alike: "1 2 3, 4 5 6"
        // gives two points, seven numbers fail, and blank text gives an empty list.
        auto numbers = parseNumbers<double>(text);
        if (!numbers || numbers->size() % 3 != 0)
          return std::nullopt;
        std::vector<Eigen::Vector3d> points;
        for (std::size_t i = 0; i < numbers->size(); i += 3)
          points.emplace_back((*numbers)[i], (*numbers)[i + 1], (*numbers)[i + 2]);
        return Value(std::move(points));
      }

      std::optional<Value> parseBool(std::string_view text)
      {
        // Case and surrounding blanks do not matter, but other words and numbers, such as "yes" or
        // "2", are refused.
        std::string const lower = String::toLower(String::trim(text));
        if (lower == "true" || lower == "1")
          return Value(true);
        if (lower == "false" || lower == "0")
          return Value(false);
        return std::nullopt;
      }

      // `N` decides which alternative the result holds, so it must match the storage of the type
      // being parsed.
      template <class N>
      std::optional<Value> numberValue(std::string_view text)
      {
        if (auto n = parseNumber<N>(text))
          return Value(*n);
        return std::nullopt;
      }

      // Exact numeric conversions. A source number is one of: bool, a signed or unsigned 64-bit integer, a double.
      struct Number
      {
        // `kind` tells which of the three fields below counts; the other two stay 0. They are
        // separate because no single one of them can hold every value of the others exactly.
        enum Kind
        {
          Signed,
          Unsigned,
          Floating
        } kind;
        std::int64_t s = 0;
        std::uint64_t u = 0;
        double d = 0;
      };

      // Values that are not numbers, such as strings, matrices and lists, give an empty result,
      // which sends `convertValue` on to its text route.
      std::optional<Number> asNumber(Value const& value)
      {
        return std::visit(
            [](auto const& v) -> std::optional<Number>
            {
              using V = std::decay_t<decltype(v)>;
              // std::is_integral also matches bool, so bool is handled first and becomes 1 or 0.
              if constexpr (std::is_same_v<V, bool>)
                return Number{Number::Signed, v ? 1 : 0, 0, 0.0};
              else if constexpr (std::is_same_v<V, double>)
                return Number{Number::Floating, 0, 0, v};
              else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>)
                return Number{Number::Signed, v, 0, 0.0};
              else if constexpr (std::is_integral_v<V>)
                return Number{Number::Unsigned, 0, v, 0.0};
              else
                return std::nullopt;
            },
            value);
      }

      // Yields the number only if `I` can hold it exactly; nothing is truncated or wrapped around.
      template <class I>
      std::optional<I> exactInteger(Number const& n)
      {
        switch (n.kind)
        {
        case Number::Signed:
          // std::in_range compares mathematically across signedness, so -1 is refused for an
          // unsigned target instead of turning into a huge number.
          if (std::in_range<I>(n.s))
            return static_cast<I>(n.s);
          return std::nullopt;
        case Number::Unsigned:
          if (std::in_range<I>(n.u))
            return static_cast<I>(n.u);
          return std::nullopt;
        case Number::Floating:
        {
          // 2^63 and 2^64 are exact doubles; every double below them that is integral fits.
          constexpr double twoPow63 = 9223372036854775808.0;
          // Fractions, NaN, infinities and values outside [-2^63, 2^64) are turned away before the
          // casts below, because casting a double beyond the integer's range is undefined
          // behaviour.
          if (!std::isfinite(n.d) || n.d != std::trunc(n.d) || n.d < -twoPow63 || n.d >= 2 * twoPow63)
            return std::nullopt;
          if (n.d < 0)
          {
            auto const s = static_cast<std::int64_t>(n.d);
            return std::in_range<I>(s) ? std::optional<I>(static_cast<I>(s)) : std::nullopt;
          }
          if (n.d >= twoPow63)
          {
            // From 2^63 upwards only the unsigned cast is defined. The double 9223372036854775808
            // thus converts to uint64 and is refused for int64.
            auto const u = static_cast<std::uint64_t>(n.d);
            return std::in_range<I>(u) ? std::optional<I>(static_cast<I>(u)) : std::nullopt;
          }
          auto const s = static_cast<std::int64_t>(n.d);
          return std::in_range<I>(s) ? std::optional<I>(static_cast<I>(s)) : std::nullopt;
        }
        }
        return std::nullopt;
      }

      // Refuses integers that a double would round; a floating source is passed on as it is, NaN
      // included.
      std::optional<double> exactDouble(Number const& n)
      {
        constexpr double twoPow63 = 9223372036854775808.0;
        switch (n.kind)
        {
        case Number::Floating:
          return n.d;
        case Number::Signed:
        {
          auto const d = static_cast<double>(n.s);
          // The cast back reveals rounding: 9007199254740993 becomes 9007199254740992 as a double
          // and is refused. The range test must come first, since the largest int64 rounds up to
          // 2^63, which no longer fits the cast.
          if (d >= twoPow63 || static_cast<std::int64_t>(d) != n.s)
            return std::nullopt;
          return d;
        }
        case Number::Unsigned:
        {
          auto const d = static_cast<double>(n.u);
          // The same check with the limit 2^64, to which the largest uint64 rounds up.
          if (d >= 2 * twoPow63 || static_cast<std::uint64_t>(d) != n.u)
            return std::nullopt;
          return d;
        }
        }
        return std::nullopt;
      }

      std::optional<Value> convertNumber(Number const& n, std::size_t target)
      {
        // Lifts an optional number into an optional `Value`; the number's C++ type selects the
        // alternative, so each call below must ask for the type of its target.
        auto wrap = [](auto optional) -> std::optional<Value>
        {
          if (optional)
            return Value(*optional);
          return std::nullopt;
        };
        if (target == storageIndexOf<bool>)
        {
          // Only 0 and 1 become a bool. A 2 is refused rather than read as true.
          auto i = exactInteger<int>(n);
          if (i && (*i == 0 || *i == 1))
            return Value(*i == 1);
          return std::nullopt;
        }
        if (target == storageIndexOf<int>)
          return wrap(exactInteger<int>(n));
        if (target == storageIndexOf<std::uint32_t>)
          return wrap(exactInteger<std::uint32_t>(n));
        if (target == storageIndexOf<std::int64_t>)
          return wrap(exactInteger<std::int64_t>(n));
        if (target == storageIndexOf<std::uint64_t>)
          return wrap(exactInteger<std::uint64_t>(n));
        if (target == storageIndexOf<double>)
          return wrap(exactDouble(n));
        return std::nullopt;
      }

      // Relies on the numeric alternatives standing first in the variant with double as the last
      // of them. Another alternative placed before double would be taken for a number.
      bool isNumberStorage(std::size_t index)
      {
        return index <= storageIndexOf<double>;
      }
    } // namespace

    // Several types can share a storage, so table order decides: an int comes back as `Int`, not
    // `Enum`, and a string as `String`, not `Choice` or `Path`. Moving these entries changes the
    // result.
    ParamType naturalType(std::size_t index)
    {
      for (TypeInfo const& info : g_types)
        if (info.storage == index)
          return info.type; // the first entry of a storage is its natural type
      return None;
    }

    // The result for an unknown type never equals the index of a value that holds something, so
    // comparing the two rejects such a type without an extra test.
    std::size_t storageIndex(ParamType type)
    {
      TypeInfo const* info = findType(type);
      return info ? info->storage : std::variant_npos;
    }

    // The view points into the constant table and stays valid for the whole run; it is empty for
    // `None`.
    std::string_view typeName(ParamType type)
    {
      TypeInfo const* info = findType(type);
      return info ? info->name : std::string_view();
    }

    // The match is exact, including case; an unknown name gives `None`.
    ParamType typeFromName(std::string_view name)
    {
      for (TypeInfo const& info : g_types)
        if (info.name == name)
          return info.type;
      return None;
    }

    // Writes each value in the form that `parseText` reads for its type. A lone string goes out
    // unquoted, whereas strings in a list are quoted.
    std::string toText(Value const& value)
    {
      return std::visit(
          [](auto const& v) -> std::string
          {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>)
              return v ? "true" : "false";
            else if constexpr (std::is_arithmetic_v<V>)
              return fmt::format("{}", v);
            else if constexpr (std::is_same_v<V, std::string>)
              return v;
            else if constexpr (std::is_base_of_v<Eigen::DenseBase<V>, V>)
              return matrixText(v);
            else if constexpr (std::is_same_v<V, std::vector<std::string>>)
            {
              std::string text;
              for (std::string const& item : v)
              {
                // A quoted item has at least its two quotes, so the text is non-empty after the
                // first item even if that item is an empty string.
                if (!text.empty())
                  text += ", ";
                // Quoting each item keeps its commas and blanks: a list of a,b and an empty string
                // is written as 'a,b', ''.
                text += quote(item);
              }
              return text;
            }
            else if constexpr (std::is_same_v<V, std::vector<Eigen::Vector3d>>)
            {
              std::string text;
              for (Eigen::Vector3d const& p : v)
              {
                // The comma only helps the human reader; parsing treats it like a blank and counts
                // three numbers per point.
                if (!text.empty())
                  text += ", ";
                text += matrixText(p);
              }
              return text;
            }
            else
              return listText(v);
          },
          value);
    }

    // Reads text as the given type and returns a value in that type's storage, or nothing if the
    // text does not fit. The callers rely on this match and do not check it again.
    std::optional<Value> parseText(std::string_view text, ParamType type)
    {
      switch (type)
      {
      case None:
        return std::nullopt;
      case Bool:
        return parseBool(text);
      case Int:
      // An enum is read as its number; a label in the text fails.
      case Enum:
        return numberValue<int>(text);
      case UInt:
        return numberValue<std::uint32_t>(text);
      case Int64:
        return numberValue<std::int64_t>(text);
      case UInt64:
        return numberValue<std::uint64_t>(text);
      case Double:
        return numberValue<double>(text);
      case String:
      case Choice:
      case Path:
        // Text types take the text untouched, with its outer blanks, and so cannot fail.
        return Value(std::string(text));
      case Vector2d:
        return parseFixed<Eigen::Vector2d>(text);
      case Vector3d:
        return parseFixed<Eigen::Vector3d>(text);
      case Vector4d:
        return parseFixed<Eigen::Vector4d>(text);
      case Vector2i:
        return parseFixed<Eigen::Vector2i>(text);
      case Vector3i:
        return parseFixed<Eigen::Vector3i>(text);
      case Vector4i:
        return parseFixed<Eigen::Vector4i>(text);
      case Matrix3d:
        return parseFixed<Eigen::Matrix3d>(text);
      case Matrix4d:
        return parseFixed<Eigen::Matrix4d>(text);
      case VectorXd:
        // The map only views the parsed numbers, so the surrounding `VectorXd` has to copy them
        // before `numbers` goes out of scope.
        if (auto numbers = parseNumbers<double>(text))
          return Value(Eigen::VectorXd(Eigen::Map<Eigen::VectorXd>(numbers->data(), Eigen::Index(numbers->size()))));
        return std::nullopt;
      case DoubleList:
        if (auto numbers = parseNumbers<double>(text))
          return Value(std::move(*numbers));
        return std::nullopt;
      case IntList:
        if (auto numbers = parseNumbers<int>(text))
          return Value(std::move(*numbers));
        return std::nullopt;
      case StringList:
        return parseStringList(text);
      case Vector3dList:
        return parseVector3dList(text);
      }
      return std::nullopt;
    }

    // Tries four routes in order: plain copy, exact number conversion, writing as text, and
    // parsing from text. On failure `out` is left unchanged.
    bool convertValue(Value const& value, ParamType type, Value& out)
    {
      std::size_t const target = storageIndex(type);
      if (target == std::variant_npos)
        return false;
      // This also covers types that share a storage, such as `Int` to `Enum` or `String` to
      // `Path`, where the value itself does not change.
      if (target == value.index())
      {
        out = value;
        return true;
      }
      if (isNumberStorage(target))
      {
        // Numbers need their own route: through text, a true would be written as "true" and fail
        // to parse as an int instead of becoming 1. A string source gives no number here and is
        // parsed further down.
        if (std::optional<Number> number = asNumber(value))
        {
          std::optional<Value> converted = convertNumber(*number, target);
          // A number that does not fit ends here. Going on to the text route could silently round
          // a large integer to the nearest double.
          if (!converted)
            return false;
          out = std::move(*converted);
          return true;
        }
      }
      // Each value has a text form, so conversion to a string type succeeds for every source.
      if (target == storageIndexOf<std::string>)
      {
        out = toText(value);
        return true;
      }
      // Other sources pass through their text form, so an int list 1, 2, 3 can become a `Vector3d`
      // or a list of doubles, while one with two elements fails for `Vector3d`.
      std::string const* text = std::get_if<std::string>(&value);
      std::optional<Value> parsed = parseText(text ? *text : toText(value), type);
      if (!parsed)
        return false;
      out = std::move(*parsed);
      return true;
    }

    // Reads a list such as "Min: 0, Hidden, Label: 'a, b'" into three pairs in text order.
    // Malformed parts are tolerated, and repeated names are kept.
    std::vector<Attribute> parseAttributes(std::string_view text)
    {
      std::vector<Attribute> attributes;
      for (std::string_view part : splitOutsideQuotes(text, ','))
      {
        // Blank parts, such as the one after a trailing comma, are dropped.
        if (String::trim(part).empty())
          continue;
        std::size_t const colon = part.find(':');
        std::size_t const quote = part.find('\'');
        // A colon counts only if it comes before the first quote. Otherwise the whole part is a
        // name with an empty value, as with Hidden.
        if (colon == std::string_view::npos || (quote != std::string_view::npos && quote < colon))
        {
          attributes.emplace_back(std::string(String::trim(part)), std::string());
          continue;
        }
        // The first colon splits, so later ones stay in the value. `unquote` always returns text
        // when it is not strict, and `value_or` merely unwraps it.
        attributes.emplace_back(std::string(String::trim(part.substr(0, colon))),
                                unquote(part.substr(colon + 1), false).value_or(std::string()));
      }
      return attributes;
    }

    std::string formatAttributes(std::vector<Attribute> const& attributes)
    {
      std::string text;
      for (auto const& [name, value] : attributes)
      {
        if (!text.empty())
          text += ", ";
        text += name;
        text += ": ";
        // Left bare, these values would not read back the same: a comma would start a new
        // attribute, and outer blanks would be trimmed. An empty value is written as ''.
        bool const needsQuotes = value.empty() || String::trim(value).size() != value.size() ||
                                 value.find_first_of(",:'") != std::string::npos;
        text += needsQuotes ? quote(value) : value;
      }
      return text;
    }

    // The first match wins if a name is repeated. An attribute without a value gives an empty
    // string, which differs from the empty optional for a missing one.
    std::optional<std::string> findAttribute(std::string_view text, std::string_view name)
    {
      for (auto& [n, value] : parseAttributes(text))
        if (n == name)
          return std::move(value);
      return std::nullopt;
    }

    // Parses and rewrites the whole text, so the spacing and quoting of the other attributes are
    // normalised too. A known name keeps its position: setting Max to 9 in "Min: 0, Max: 5" gives
    // "Min: 0, Max: 9". A new name goes to the end.
    std::string withAttribute(std::string_view text, std::string_view name, std::string_view value)
    {
      std::vector<Attribute> attributes = parseAttributes(text);
      auto it = std::find_if(attributes.begin(), attributes.end(), [&](Attribute const& a) { return a.first == name; });
      if (it != attributes.end())
        it->second = value;
      else
        attributes.emplace_back(std::string(name), std::string(value));
      return formatAttributes(attributes);
    }
  } // namespace PropertiesDetail

  using namespace PropertiesDetail;

  Properties::Properties(std::string name)
    : m_name(std::move(name))
  {
  }

  Properties::Properties(Properties const& other)
    : m_name(other.m_name)
    , m_attributes(other.m_attributes)
    , m_params(other.m_params)
  {
    // Sub-blocks are held by unique pointers, so each is cloned; `make_unique` runs this
    // constructor again and copies the whole tree.
    m_subProperties.reserve(other.m_subProperties.size());
    for (auto const& block : other.m_subProperties)
      m_subProperties.push_back(std::make_unique<Properties>(*block));
  }

  // Moving hands over the sub-block pointers, so the blocks keep their addresses and only change
  // owner.
  Properties::Properties(Properties&& other) noexcept = default;

  Properties& Properties::operator=(Properties const& other)
  {
    if (this != &other)
    {
      // The full copy is made before anything here changes. An exception while copying leaves this
      // block intact, and `other` may be one of its own sub-blocks, which the move then destroys.
      Properties copy(other);
      *this = std::move(copy);
    }
    return *this;
  }

  Properties& Properties::operator=(Properties&& other) noexcept = default;

  Properties::~Properties() = default;

  // The pointer leads into the parameter vector, so adding or removing a parameter may invalidate
  // it.
  Entry const* Properties::entry(std::string_view key) const
  {
    auto it = std::find_if(m_params.begin(), m_params.end(), [&](Entry const& e) { return e.key == key; });
    return it == m_params.end() ? nullptr : &*it;
  }

  Entry* Properties::findEntry(std::string_view key)
  {
    // Casting const away is valid because this object is not const in this method.
    return const_cast<Entry*>(std::as_const(*this).entry(key));
  }

  bool Properties::hasParam(std::string_view key) const
  {
    return entry(key) != nullptr;
  }

  std::vector<std::string> Properties::keys() const
  {
    std::vector<std::string> keys;
    keys.reserve(m_params.size());
    for (Entry const& e : m_params)
      keys.push_back(e.key);
    return keys;
  }

  // Refuses an entry whose type, value and default do not share one storage. An existing entry
  // with that key is replaced completely, attributes and default included, but keeps its position.
  bool Properties::setEntry(Entry entry)
  {
    if (storageIndex(entry.type) != entry.value.index())
      return false;
    if (entry.defaultValue && entry.defaultValue->index() != entry.value.index())
      return false;
    if (Entry* existing = findEntry(entry.key))
      *existing = std::move(entry);
    else
      m_params.push_back(std::move(entry));
    return true;
  }

  // Sets the value and never fails: arguments that do not fit together are adjusted to the value.
  // An existing entry keeps its attributes and position.
  void Properties::setValue(std::string_view key, Value value, std::optional<Value> defaultValue, ParamType type)
  {
    // A default in another storage is dropped, since it could not be compared with the value.
    if (defaultValue && defaultValue->index() != value.index())
      defaultValue.reset();
    // A type that does not fit the value gives way to the natural type of the value's storage.
    if (storageIndex(type) != value.index())
      type = naturalType(value);
    if (Entry* existing = findEntry(key))
    {
      // While the storage stays the same, the declared type stays too: an `Enum` set to the int 3
      // remains an `Enum`. A double written to it changes the type.
      bool const sameStorage = existing->value.index() == value.index();
      if (!sameStorage)
        existing->type = type;
      // Without a new default the old one survives only if the storage is unchanged; otherwise it
      // would no longer match the value.
      if (defaultValue)
        existing->defaultValue = std::move(defaultValue);
      else if (!sameStorage)
        existing->defaultValue.reset();
      existing->value = std::move(value);
      return;
    }
    m_params.push_back(Entry{std::string(key), std::move(value), std::move(defaultValue), type, {}});
  }

  // The pointer has the lifetime of the entry: adding or removing parameters may invalidate it.
  Value const* Properties::value(std::string_view key) const
  {
    Entry const* e = entry(key);
    return e ? &e->value : nullptr;
  }

  // A missing key and an empty string value both give empty text; `hasParam` tells them apart.
  std::string Properties::paramText(std::string_view key) const
  {
    Entry const* e = entry(key);
    return e ? toText(e->value) : std::string();
  }

  bool Properties::setParamText(std::string_view key, std::string_view text)
  {
    Entry* e = findEntry(key);
    if (!e)
    {
      // With no declared type to parse against, an unknown key becomes a new string parameter.
      setValue(key, std::string(text));
      return true;
    }
    // The text has to fit the declared type: "abc" for an `Int` returns false and the old value
    // stays.
    std::optional<Value> parsed = parseText(text, e->type);
    if (!parsed)
      return false;
    e->value = std::move(*parsed);
    return true;
  }

  bool Properties::removeParam(std::string_view key)
  {
    return std::erase_if(m_params, [&](Entry const& e) { return e.key == key; }) > 0;
  }

  namespace
  {
    // A parameter without a default never counts as being at its default.
    bool isAtDefault(Entry const& e)
    {
      if (!e.defaultValue)
        return false;
      return std::visit(
          [&](auto const& defaultValue)
          {
            using D = std::decay_t<decltype(defaultValue)>;
            // Null if value and default differ in storage, which counts as not being at the
            // default.
            D const* value = std::get_if<D>(&e.value);
            return value && sameValue(*value, defaultValue);
          },
          *e.defaultValue);
    }
  } // namespace

  void Properties::removeDefaultParams()
  {
    // Only the parameters of this block are checked; sub-blocks keep theirs.
    std::erase_if(m_params, isAtDefault);
  }

  ParamType Properties::paramType(std::string_view key) const
  {
    Entry const* e = entry(key);
    return e ? e->type : None;
  }

  bool Properties::setParamType(std::string_view key, ParamType type)
  {
    Entry* e = findEntry(key);
    if (!e || storageIndex(type) == std::variant_npos)
      return false;
    // Converting into a temporary leaves the entry untouched if the value cannot take the new
    // type.
    Value converted;
    if (!convertValue(e->value, type, converted))
      return false;
    // A default that cannot be converted is dropped and does not stop the change. A string "42"
    // with the default "auto" turned into an `Int` becomes 42 without a default.
    if (e->defaultValue)
    {
      Value convertedDefault;
      if (convertValue(*e->defaultValue, type, convertedDefault))
        e->defaultValue = std::move(convertedDefault);
      else
        e->defaultValue.reset();
    }
    e->value = std::move(converted);
    e->type = type;
    return true;
  }

  std::string Properties::paramAttributes(std::string_view key) const
  {
    Entry const* e = entry(key);
    return e ? e->attributes : std::string();
  }

  bool Properties::setParamAttributes(std::string_view key, std::string text)
  {
    Entry* e = findEntry(key);
    if (!e)
      return false;
    // The text is stored as given and is parsed only when a single attribute is read or changed.
    e->attributes = std::move(text);
    return true;
  }

  std::optional<std::string> Properties::paramAttribute(std::string_view key, std::string_view name) const
  {
    // An empty result can mean a missing parameter or a missing attribute.
    Entry const* e = entry(key);
    return e ? findAttribute(e->attributes, name) : std::nullopt;
  }

  bool Properties::setParamAttribute(std::string_view key, std::string_view name, std::string_view value)
  {
    Entry* e = findEntry(key);
    if (!e)
      return false;
    e->attributes = withAttribute(e->attributes, name, value);
    return true;
  }

  std::optional<std::string> Properties::attribute(std::string_view name) const
  {
    return findAttribute(m_attributes, name);
  }

  void Properties::setAttribute(std::string_view name, std::string_view value)
  {
    m_attributes = withAttribute(m_attributes, name, value);
  }

  Properties* Properties::addSubProperties(std::string name)
  {
    // Names may repeat, so this always appends. The returned pointer survives later additions,
    // because the vector moves only the owning pointers; it ends when the block is removed.
    m_subProperties.push_back(std::make_unique<Properties>(std::move(name)));
    return m_subProperties.back().get();
  }

  Properties* Properties::addSubProperties(std::string name, Properties const& content)
  {
    // The copy is complete before the list changes, so `content` may be this block or one of its
    // sub-blocks.
    auto block = std::make_unique<Properties>(content);
    block->m_name = std::move(name);
    m_subProperties.push_back(std::move(block));
    return m_subProperties.back().get();
  }

  Properties* Properties::subProperties(std::string_view name)
  {
    return const_cast<Properties*>(std::as_const(*this).subProperties(name));
  }

  // Searches direct children only and returns the first of that name, or null.
  Properties const* Properties::subProperties(std::string_view name) const
  {
    for (auto const& block : m_subProperties)
      if (block->m_name == name)
        return block.get();
    return nullptr;
  }

  // The pointers do not own the blocks and are valid only as long as the blocks stay here.
  std::vector<Properties*> Properties::subProperties()
  {
    std::vector<Properties*> blocks;
    for (auto const& block : m_subProperties)
      blocks.push_back(block.get());
    return blocks;
  }

  std::vector<Properties const*> Properties::subProperties() const
  {
    std::vector<Properties const*> blocks;
    for (auto const& block : m_subProperties)
      blocks.push_back(block.get());
    return blocks;
  }

  // The blocks come in stored order, and the result is empty if none has the name.
  std::vector<Properties*> Properties::subPropertiesAll(std::string_view name)
  {
    std::vector<Properties*> blocks;
    for (auto const& block : m_subProperties)
      if (block->m_name == name)
        blocks.push_back(block.get());
    return blocks;
  }

  std::vector<Properties const*> Properties::subPropertiesAll(std::string_view name) const
  {
    std::vector<Properties const*> blocks;
    for (auto const& block : m_subProperties)
      if (block->m_name == name)
        blocks.push_back(block.get());
    return blocks;
  }

  // Removes only the first block of that name, with all its content; pointers to it dangle
  // afterwards.
  bool Properties::deleteSubProperty(std::string_view name)
  {
    auto it = std::find_if(m_subProperties.begin(), m_subProperties.end(),
                           [&](auto const& block) { return block->m_name == name; });
    if (it == m_subProperties.end())
      return false;
    m_subProperties.erase(it);
    return true;
  }

  // Matching by address picks one block among several of the same name. The pointer is compared
  // but not dereferenced; null or a block nested deeper returns false.
  bool Properties::deleteSubProperty(Properties const* block)
  {
    auto it =
        std::find_if(m_subProperties.begin(), m_subProperties.end(), [&](auto const& b) { return b.get() == block; });
    if (it == m_subProperties.end())
      return false;
    m_subProperties.erase(it);
    return true;
  }

  // The block's name is kept.
  void Properties::clear()
  {
    m_params.clear();
    m_subProperties.clear();
    m_attributes.clear();
  }

  void Properties::copyParams(Properties const& other, KeyFilter const& filter)
  {
    for (Entry const& e : other.m_params)
    {
      // An unset filter lets every key through.
      if (filter && !filter(e.key))
        continue;
      // The whole entry is overwritten, with type, default and attributes. Parameters that exist
      // only here stay.
      if (Entry* existing = findEntry(e.key))
        *existing = e;
      else
        m_params.push_back(e);
    }
  }

  void Properties::mergeFrom(Properties const& other, KeyFilter const& filter)
  {
    copyParams(other, filter);
    // Attribute text is replaced as a whole, not merged by name, and empty source text leaves the
    // present one.
    if (!other.m_attributes.empty())
      m_attributes = other.m_attributes;
    // The k-th block of a name merges into the k-th block of that name here.
    std::map<std::string_view, std::vector<Properties*>> targets;
    // Collected before the loop adds blocks, so new ones are not taken as targets. The name views
    // stay valid because the blocks do not move when the vector grows.
    for (auto const& block : m_subProperties)
      targets[block->m_name].push_back(block.get());
    std::map<std::string_view, std::size_t> occurrences;
    for (auto const& source : other.m_subProperties)
    {
      // Counts the blocks of a name seen so far. With one A here and two in the source, the first
      // has occurrence 0 and merges into it; the second has 1 and gets a new block.
      std::size_t const occurrence = occurrences[source->m_name]++;
      std::vector<Properties*> const& sameName = targets[source->m_name];
      Properties* target = occurrence < sameName.size() ? sameName[occurrence] : addSubProperties(source->m_name);
      // The filter is passed down and tests parameter keys at each level; block names are not
      // filtered.
      target->mergeFrom(*source, filter);
    }
  }

  void Properties::copyFrom(Properties const& other, int options, KeyFilter const& filter)
  {
    if (&other == this)
      return;
    // Copy first: `other` may be one of our own sub-blocks.
    Properties copy(other);
    if (options & Merge)
    {
      mergeFrom(copy, filter);
      return;
    }
    // Replacing takes over attributes, parameters and sub-blocks, while the block keeps its own
    // name.
    std::string name = std::move(m_name);
    clear();
    m_name = std::move(name);
    m_attributes = std::move(copy.m_attributes);
    copyParams(copy, filter);
    for (auto& block : copy.m_subProperties)
    {
      // Rebuilding each sub-block instead of moving it lets the filter reach nested parameters. A
      // block is created even if the filter leaves nothing in it.
      m_subProperties.push_back(std::make_unique<Properties>(block->m_name));
      m_subProperties.back()->copyFrom(*block, Replace, filter);
    }
  }

  void Properties::copyFrom(Properties const* other, int options, KeyFilter const& filter)
  {
    // A null source changes nothing, even when replacing.
    if (other)
      copyFrom(*other, options, filter);
  }

  namespace
  {
    bool sameParam(Entry const& a, Entry const& b, int flags)
    {
      // Values are compared as text, so an int 5 equals the string "5" unless types are compared
      // too, and a NaN equals a NaN.
      if (a.key != b.key || toText(a.value) != toText(b.value))
        return false;
      if ((flags & Properties::CompareTypes) && a.type != b.type)
        return false;
      if ((flags & Properties::CompareAttributes) && a.attributes != b.attributes)
        return false;
      if (flags & Properties::CompareDefaults)
      {
        // Both defaults must be present or both absent, which makes it valid to dereference the
        // second one below.
        if (a.defaultValue.has_value() != b.defaultValue.has_value())
          return false;
        if (a.defaultValue && toText(*a.defaultValue) != toText(*b.defaultValue))
          return false;
      }
      return true;
    }
  } // namespace

  bool Properties::compareWith(Properties const& other, int flags) const
  {
    if ((flags & CompareName) && m_name != other.m_name)
      return false;
    if ((flags & CompareAttributes) && m_attributes != other.m_attributes)
      return false;
    // Equal counts matter for the search by key below: as keys are unique, finding each of ours in
    // the other block then proves that it has no extra ones.
    if (m_params.size() != other.m_params.size() || m_subProperties.size() != other.m_subProperties.size())
      return false;
    for (std::size_t i = 0; i < m_params.size(); ++i)
    {
      // With `CompareOrder` entries are paired by position, so the same parameters in another
      // order differ; otherwise they are paired by key.
      Entry const* theirs = (flags & CompareOrder) ? &other.m_params[i] : other.entry(m_params[i].key);
      if (!theirs || !sameParam(m_params[i], *theirs, flags))
        return false;
    }
    // The flag governs only the name of the outermost block; names of sub-blocks are always
    // compared in the loop below.
    int const childFlags = flags & ~CompareName;
    for (std::size_t i = 0; i < m_subProperties.size(); ++i)
    {
      Properties const& mine = *m_subProperties[i];
      // Sub-blocks are paired by position even without `CompareOrder`, since their names may
      // repeat.
      Properties const& theirs = *other.m_subProperties[i];
      if (mine.m_name != theirs.m_name || !mine.compareWith(theirs, childFlags))
        return false;
    }
    return true;
  }

  bool Properties::operator==(Properties const& other) const
  {
    return compareWith(other, CompareAll);
  }
} // namespace Tarvonix
