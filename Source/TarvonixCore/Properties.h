// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include <Eigen/Core>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Tarvonix
{
  namespace PropertiesDetail
  {
    /// Type of a parameter. The numbers are part of the public contract (callers and stored
    /// configurations pass them as plain integers) and never change; new types get new numbers.
    /// Several types share one stored value kind: Enum is stored as an int, Choice and Path as a text.
    enum ParamType : int
    {
      None = 0,   ///< no such parameter
      Bool = 1,   ///< bool
      Int = 2,    ///< int
      UInt = 3,   ///< std::uint32_t
      Int64 = 4,  ///< std::int64_t
      UInt64 = 5, ///< std::uint64_t
      Double = 6, ///< double
      String = 7, ///< std::string
      /// An int chosen from a list: the attribute "values" holds the display texts and the optional
      /// attribute "keys" the int of each text (0, 1, 2, … when absent). Enumerations are stored so.
      Enum = 8,
      /// A text chosen from the comma-separated attribute "values" (for example a list of acronyms).
      Choice = 9,
      Path = 10, ///< a text naming a file or folder
      Vector2d = 11,
      Vector3d = 12,
      Vector4d = 13,
      Vector2i = 14,
      Vector3i = 15,
      Vector4i = 16,
      Matrix3d = 17,
      Matrix4d = 18,
      VectorXd = 19,     ///< Eigen::VectorXd of any length
      DoubleList = 20,   ///< std::vector<double>
      IntList = 21,      ///< std::vector<int>
      StringList = 22,   ///< std::vector<std::string>
      Vector3dList = 23, ///< std::vector<Eigen::Vector3d>
    };

    /// The stored value of a parameter. Every ParamType except None maps to exactly one alternative.
    using Value = std::variant<bool, int, std::uint32_t, std::int64_t, std::uint64_t, double, std::string,
                               Eigen::Vector2d, Eigen::Vector3d, Eigen::Vector4d, Eigen::Vector2i, Eigen::Vector3i,
                               Eigen::Vector4i, Eigen::Matrix3d, Eigen::Matrix4d, Eigen::VectorXd, std::vector<double>,
                               std::vector<int>, std::vector<std::string>, std::vector<Eigen::Vector3d>>;

    template <class S, class V>
    inline constexpr bool isAlternative = false;
    template <class S, class... Ts>
    inline constexpr bool isAlternative<S, std::variant<Ts...>> = (std::is_same_v<S, Ts> || ...);

    /// A type that a Properties parameter stores as it is.
    template <class S>
    concept StorageType = isAlternative<S, Value>;

    template <class S, class... Ts>
    constexpr std::size_t indexInVariant(std::variant<Ts...> const*)
    {
      constexpr bool matches[] = {std::is_same_v<S, Ts>...};
      for (std::size_t i = 0; i < sizeof...(Ts); ++i)
        if (matches[i])
          return i;
      return sizeof...(Ts);
    }

    /// Index of a storage type in Value.
    template <StorageType S>
    inline constexpr std::size_t storageIndexOf = indexInVariant<S>(static_cast<Value const*>(nullptr));

    /// The type a value of this storage index has unless marked otherwise (an int is Int, not Enum).
    TARVONIX_CORE_EXPORT ParamType naturalType(std::size_t storageIndex);
    inline ParamType naturalType(Value const& value)
    {
      return naturalType(value.index());
    }
    template <StorageType S>
    ParamType naturalTypeOf()
    {
      return naturalType(storageIndexOf<S>);
    }

    /// Index in Value of the alternative that stores parameters of this type; std::variant_npos for None
    /// and unknown numbers.
    TARVONIX_CORE_EXPORT std::size_t storageIndex(ParamType type);

    /// Stable name of a type, as written to XML ("int", "vec3d", "enum", …); empty for None.
    TARVONIX_CORE_EXPORT std::string_view typeName(ParamType type);
    /// Inverse of typeName; None for an unknown name.
    TARVONIX_CORE_EXPORT ParamType typeFromName(std::string_view name);

    /// Canonical text of a value, also its XML form:
    /// - bool "true"/"false"; integers in decimal;
    /// - double in the shortest form that reads back to the same bits ("0.1", "1e-310", "-0", "nan", "inf");
    /// - text as it is;
    /// - vectors, VectorXd and number lists as numbers separated by one blank; matrices row by row;
    /// - a list of Vector3d as "x y z" triples separated by ", ";
    /// - a list of texts with every item in single quotes, a quote inside doubled: "'a', 'it''s'"
    ///   (the empty list is the empty text).
    TARVONIX_CORE_EXPORT std::string toText(Value const& value);

    /// Reads a text as a value of the given type. Surrounding white space is ignored except for
    /// texts. Numbers of vectors and lists are separated by white space, commas or semicolons; fixed
    /// sizes must match exactly. bool reads "true"/"false" (any case) and "1"/"0". Items of a text list
    /// are quoted as toText writes them or unquoted (then trimmed and free of commas and quotes).
    /// Nothing when the text is not entirely a value of that type.
    TARVONIX_CORE_EXPORT std::optional<Value> parseText(std::string_view text, ParamType type);

    /// Converts a value to the storage of `type`:
    /// - the same storage: copied;
    /// - between bool, the integers and double: only when exact (2.0 reads as int 2, 2.5 does not;
    ///   a bool is 0 or 1 and only 0 and 1 read as bool; no overflow, no rounding);
    /// - to a text: the canonical text (every value reads as text);
    /// - otherwise the canonical text parsed as the target (a text "5" reads as int 5, a Vector3i as a Vector3d).
    /// Returns false and leaves `out` unchanged when the value cannot be read so.
    TARVONIX_CORE_EXPORT bool convertValue(Value const& value, ParamType type, Value& out);

    /// Reads a value as storage type S by the rules of convertValue.
    template <StorageType S>
    bool convertTo(Value const& value, S& out)
    {
      if (S const* same = std::get_if<S>(&value))
      {
        out = *same;
        return true;
      }
      Value converted;
      if (!convertValue(value, naturalTypeOf<S>(), converted))
        return false;
      out = std::get<S>(std::move(converted));
      return true;
    }

    /// One attribute of a parameter or block: name and text.
    using Attribute = std::pair<std::string, std::string>;

    /// Parses an attribute text: comma-separated "name: value" pairs, a value optionally in single
    /// quotes ("min: 1, max: 10, suffix: ' px', values: 'a, b'"). A quoted value keeps every character
    /// (a doubled quote stands for one quote; commas and colons inside do not split); an unquoted one is
    /// trimmed. A pair without a colon is a name with an empty value; empty pairs are skipped. Never fails:
    /// an unclosed quote runs to the end of the text.
    TARVONIX_CORE_EXPORT std::vector<Attribute> parseAttributes(std::string_view text);
    /// Writes pairs as "name: value" joined by ", ", quoting values that are empty, have surrounding
    /// white space or contain a comma, colon or quote.
    TARVONIX_CORE_EXPORT std::string formatAttributes(std::vector<Attribute> const& attributes);
    /// The value of the first attribute of that name in an attribute text.
    TARVONIX_CORE_EXPORT std::optional<std::string> findAttribute(std::string_view text, std::string_view name);
    /// The attribute text with the first attribute of that name set to `value`, or the pair appended.
    TARVONIX_CORE_EXPORT std::string withAttribute(std::string_view text, std::string_view name,
                                                   std::string_view value);

    /// Exact equality used for change detection: NaN equals NaN, -0 differs from 0, Eigen objects of
    /// different sizes differ.
    template <class T>
    bool sameValue(T const& a, T const& b);

    template <std::floating_point T>
    bool sameScalar(T a, T b)
    {
      if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
      return a == b && std::signbit(a) == std::signbit(b);
    }

    template <class T>
    bool sameValue(T const& a, T const& b)
    {
      if constexpr (std::is_floating_point_v<T>)
        return sameScalar(a, b);
      else if constexpr (std::is_base_of_v<Eigen::DenseBase<T>, T>)
      {
        if (a.rows() != b.rows() || a.cols() != b.cols())
          return false;
        for (Eigen::Index i = 0; i < a.size(); ++i)
          if (!sameValue(a.data()[i], b.data()[i]))
            return false;
        return true;
      }
      else if constexpr (requires {
                           typename T::value_type;
                           a.has_value();
                         })
        return a.has_value() == b.has_value() && (!a.has_value() || sameValue(*a, *b));
      else if constexpr (requires {
                           a.size();
                           a.begin();
                           typename T::value_type;
                         } &&
                         !std::is_same_v<T, std::string>)
      {
        if (a.size() != b.size())
          return false;
        auto ib = b.begin();
        for (auto const& item : a)
          if (!sameValue(item, *ib++))
            return false;
        return true;
      }
      else
        return a == b;
    }

    /// How a C++ type is kept in a Properties parameter; specialise it to make `Properties::param`,
    /// `setParam` and `Parameter<T>` work with another type. A specialisation defines `Stored` (a storage
    /// type), `type` (the ParamType written), `toStored` and `fromStored` (which returns false and leaves
    /// its output unchanged when the stored value does not make a T).
    template <class T>
    struct ParamConverter;

    template <StorageType T>
    struct ParamConverter<T>
    {
      using Stored = T;
      static ParamType type() { return naturalTypeOf<T>(); }
      static Stored const& toStored(T const& value) { return value; }
      static bool fromStored(Stored const& stored, T& value)
      {
        value = stored;
        return true;
      }
    };

    /// Enumerations are stored as their int value and marked Enum.
    template <class T>
    requires std::is_enum_v<T>
    struct ParamConverter<T>
    {
      using Stored = int;
      static ParamType type() { return Enum; }
      static Stored toStored(T value) { return static_cast<int>(value); }
      static bool fromStored(Stored stored, T& value)
      {
        value = static_cast<T>(stored);
        return true;
      }
    };

    /// float is stored as double; reading rounds to the nearest float.
    template <>
    struct ParamConverter<float>
    {
      using Stored = double;
      static ParamType type() { return Double; }
      static Stored toStored(float value) { return value; }
      static bool fromStored(Stored stored, float& value)
      {
        value = static_cast<float>(stored);
        return true;
      }
    };

    /// Text-like values (string literals, std::string_view) are stored as std::string; reading back
    /// needs a std::string target.
    template <class T>
    requires(std::is_convertible_v<T const&, std::string_view> &&
             !std::is_same_v<T, std::string>) struct ParamConverter<T>
    {
      using Stored = std::string;
      static ParamType type() { return String; }
      static Stored toStored(T const& value) { return std::string(std::string_view(value)); }
    };

    /// Eigen expressions are stored as their evaluated plain object.
    template <class T>
    requires(std::is_base_of_v<Eigen::MatrixBase<T>, T> && !StorageType<T>) struct ParamConverter<T>
    {
      using Stored = typename T::PlainObject;
      static ParamType type() { return naturalTypeOf<Stored>(); }
      static Stored toStored(T const& value) { return value; }
    };

    /// One parameter of a Properties block.
    struct Entry
    {
      std::string key;
      Value value;
      std::optional<Value> defaultValue; ///< same storage as `value` when present
      ParamType type = None;             ///< a type whose storage is that of `value`
      std::string attributes;            ///< attribute text, see parseAttributes
    };
  } // namespace PropertiesDetail

  /// Tree of named, typed parameters and named sub-blocks: the configuration of every algorithm
  /// and the content of parameter files (see PropertiesIO for the XML form).
  ///
  /// Parameters keep their insertion order; overwriting a key keeps its position. Each has a value, an
  /// optional default, a type (PropertiesDetail::ParamType) and an attribute text. Sub-blocks are kept
  /// in order too; several may share a name. A block owns its sub-blocks; pointers to them stay valid
  /// until they are deleted or the block is cleared, assigned or destroyed.
  class TARVONIX_CORE_EXPORT Properties
  {
  public:
    using ParamType = PropertiesDetail::ParamType;
    using Value = PropertiesDetail::Value;
    using Entry = PropertiesDetail::Entry;
    /// Selects the parameters to copy by key; an empty filter takes all.
    using KeyFilter = std::function<bool(std::string_view key)>;

    /// How copyFrom treats what the target holds already.
    enum CopyOptions : int
    {
      /// The target becomes a copy of the source: its parameters, sub-blocks and block attributes are
      /// dropped first. The target keeps its own name.
      Replace = 0,
      /// Parameters of the source overwrite those of the same key (value, default, type and attributes;
      /// position kept) or are appended; parameters only in the target stay. The k-th sub-block of a name
      /// in the source is merged recursively into the k-th sub-block of that name in the target, which is
      /// added when missing. Non-empty block attributes of the source replace the target's.
      Merge = 1,
    };

    /// What compareWith compares besides the structure (keys, sub-block names and nesting, same-named
    /// sub-blocks in order) and the values (by canonical text, so NaN equals NaN and an int 5 equals a
    /// text "5").
    enum CompareFlags : int
    {
      CompareValues = 0,
      CompareTypes = 1,      ///< parameter types
      CompareAttributes = 2, ///< parameter and block attributes
      CompareDefaults = 4,   ///< presence and text of default values
      CompareOrder = 8,      ///< parameter order
      CompareName = 16,      ///< the names of the two compared blocks themselves
      CompareAll = 255,
    };

    explicit Properties(std::string name = {});
    Properties(Properties const& other);
    Properties(Properties&& other) noexcept;
    Properties& operator=(Properties const& other);
    Properties& operator=(Properties&& other) noexcept;
    ~Properties();

    std::string const& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }

    // Parameters

    bool hasParam(std::string_view key) const;
    /// Keys in insertion order.
    std::vector<std::string> keys() const;
    std::size_t paramCount() const { return m_params.size(); }
    /// All parameters in order.
    std::vector<Entry> const& entries() const { return m_params; }
    /// The parameter of that key, or null.
    Entry const* entry(std::string_view key) const;
    /// Sets a whole parameter (replacing one of that key in its position, else appended). False and
    /// nothing changes when the type does not match the value's storage or the default's storage differs.
    bool setEntry(Entry entry);

    /// Reads a parameter into `value`. When the key is missing or its value cannot be read as T (see
    /// PropertiesDetail::convertValue: exact numeric conversions, texts that parse entirely as T, any value
    /// as text), `value` is left unchanged and the result is false.
    template <class T>
    bool param(std::string_view key, T& value) const
    {
      using Converter = PropertiesDetail::ParamConverter<T>;
      Entry const* e = entry(key);
      if (!e)
        return false;
      typename Converter::Stored stored;
      if (!PropertiesDetail::convertTo(e->value, stored))
        return false;
      return Converter::fromStored(stored, value);
    }

    /// The parameter read as T, or `fallback` when it cannot be read.
    template <class T>
    T paramOr(std::string_view key, T fallback) const
    {
      param(key, fallback);
      return fallback;
    }

    /// Reads the default of a parameter like `param` reads the value.
    template <class T>
    bool defaultParam(std::string_view key, T& value) const
    {
      using Converter = PropertiesDetail::ParamConverter<T>;
      Entry const* e = entry(key);
      if (!e || !e->defaultValue)
        return false;
      typename Converter::Stored stored;
      if (!PropertiesDetail::convertTo(*e->defaultValue, stored))
        return false;
      return Converter::fromStored(stored, value);
    }

    /// Writes a parameter. An existing key keeps its position and attributes, and keeps its type and
    /// default when the new value has the same storage; otherwise the type becomes that of T (an
    /// enumeration is Enum) and the default is dropped. A string literal stores a text.
    template <class T>
    void setParam(std::string_view key, T const& value)
    {
      using Converter = PropertiesDetail::ParamConverter<T>;
      setValue(key, Value(typename Converter::Stored(Converter::toStored(value))), std::nullopt, Converter::type());
    }

    /// Writes a parameter and its default.
    template <class T, class D>
    void setParam(std::string_view key, T const& value, D const& defaultValue)
    {
      using Converter = PropertiesDetail::ParamConverter<T>;
      using Stored = typename Converter::Stored;
      setValue(key, Value(Stored(Converter::toStored(value))),
               Value(Stored(PropertiesDetail::ParamConverter<D>::toStored(defaultValue))), Converter::type());
    }

    /// Writes a parameter from a ready value; its type when new (or of other storage) is `type`, or
    /// the value's natural type when `type` does not store like the value.
    void setValue(std::string_view key, Value value, std::optional<Value> defaultValue = std::nullopt,
                  ParamType type = PropertiesDetail::None);
    /// The stored value, or null.
    Value const* value(std::string_view key) const;

    /// Canonical text of the value (PropertiesDetail::toText); empty for a missing key.
    std::string paramText(std::string_view key) const;
    /// Sets a parameter from text. An existing parameter keeps its type and the text must parse as it
    /// (false and unchanged otherwise); a new key stores the text as String.
    bool setParamText(std::string_view key, std::string_view text);

    /// Removes a parameter; false when there was none.
    bool removeParam(std::string_view key);
    /// Removes the parameters of this block (not of sub-blocks) whose value equals their default.
    void removeDefaultParams();

    /// The type of a parameter; None for a missing key.
    ParamType paramType(std::string_view key) const;
    /// Changes the type of a parameter, converting the value (and the default, which is dropped when it
    /// does not convert) to the type's storage by the rules of `param`. False and unchanged when the key
    /// is missing, the type is None or unknown, or the value cannot be converted.
    bool setParamType(std::string_view key, ParamType type);

    /// Attribute text of a parameter (see PropertiesDetail::parseAttributes); empty for a missing key.
    std::string paramAttributes(std::string_view key) const;
    /// Replaces the attribute text of a parameter; false when the key is missing.
    bool setParamAttributes(std::string_view key, std::string text);
    /// One attribute of a parameter, quotes removed.
    std::optional<std::string> paramAttribute(std::string_view key, std::string_view name) const;
    /// Sets one attribute of a parameter; false when the key is missing.
    bool setParamAttribute(std::string_view key, std::string_view name, std::string_view value);

    /// Attribute text of this block itself (e.g. "collapsible: false").
    std::string const& attributes() const { return m_attributes; }
    void setAttributes(std::string text) { m_attributes = std::move(text); }
    std::optional<std::string> attribute(std::string_view name) const;
    void setAttribute(std::string_view name, std::string_view value);

    // Sub-blocks

    /// Appends an empty sub-block; never null.
    Properties* addSubProperties(std::string name);
    /// Appends a copy of `content` under the given name; never null.
    Properties* addSubProperties(std::string name, Properties const& content);
    /// The first sub-block of that name, or null.
    Properties* subProperties(std::string_view name);
    Properties const* subProperties(std::string_view name) const;
    /// All sub-blocks in order.
    std::vector<Properties*> subProperties();
    std::vector<Properties const*> subProperties() const;
    /// All sub-blocks of that name in order.
    std::vector<Properties*> subPropertiesAll(std::string_view name);
    std::vector<Properties const*> subPropertiesAll(std::string_view name) const;
    std::size_t subPropertiesCount() const { return m_subProperties.size(); }
    /// Deletes the first sub-block of that name; false when there was none.
    bool deleteSubProperty(std::string_view name);
    /// Deletes that sub-block (a direct child); false when it is none of this block's.
    bool deleteSubProperty(Properties const* block);

    /// Removes all parameters, sub-blocks and block attributes; the name stays.
    void clear();
    bool isEmpty() const { return m_params.empty() && m_subProperties.empty(); }

    /// Copies another tree into this one, see CopyOptions; `filter` selects parameters by key at
    /// every level. Copying a tree into itself does nothing.
    void copyFrom(Properties const& other, int options = Replace, KeyFilter const& filter = {});
    /// Does nothing for null.
    void copyFrom(Properties const* other, int options = Replace, KeyFilter const& filter = {});

    /// Whether both trees are equal in what `flags` selects (see CompareFlags); sub-blocks are compared
    /// recursively with the same flags but without CompareName (their names are part of the structure).
    bool compareWith(Properties const& other, int flags = CompareValues) const;
    /// compareWith(other, CompareAll).
    bool operator==(Properties const& other) const;

  private:
    Entry* findEntry(std::string_view key);
    void mergeFrom(Properties const& other, KeyFilter const& filter);
    void copyParams(Properties const& other, KeyFilter const& filter);

    std::string m_name;
    std::string m_attributes;
    std::vector<Entry> m_params;
    std::vector<std::unique_ptr<Properties>> m_subProperties;
  };
} // namespace Tarvonix
