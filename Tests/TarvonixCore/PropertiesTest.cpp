// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace Tarvonix;
using namespace Tarvonix::PropertiesDetail;

namespace PropertiesTestFile
{
  namespace
  {
    // The numbers are part of what is tested: OnlyRigid must be stored as the int 2, and the int 1
    // must read back as Forwards.
    enum class Mode
    {
      Backwards = 0,
      Forwards = 1,
      OnlyRigid = 2,
    };

    /// Same alternative and identical content (bitwise for doubles, NaN equals NaN).
    bool identical(Value const& a, Value const& b)
    {
      // This check has to come first, because the std::get<X>(b) calls in the visitor throw
      // std::bad_variant_access when b holds another alternative.
      if (a.index() != b.index())
        return false;
      return std::visit(
          [&](auto const& x)
          {
            using X = std::decay_t<decltype(x)>;
            // memcmp tells -0.0 from 0.0, which operator== treats as equal. Two NaNs can differ in
            // their bits, so the isnan test accepts any such pair. This branch covers a bare
            // double only; vectors and lists are compared by sameValue.
            if constexpr (std::is_same_v<X, double>)
              return std::memcmp(&x, &std::get<X>(b), sizeof(double)) == 0 ||
                     (std::isnan(x) && std::isnan(std::get<X>(b)));
            else
              return sameValue(x, std::get<X>(b));
          },
          a);
    }

    // Builds the text for failure messages. The type comes from the stored alternative alone, so a
    // value kept as an Enum looks the same here as a plain int.
    std::string describe(Value const& v)
    {
      return std::string(typeName(naturalType(v))) + " '" + toText(v) + "'";
    }

    // NaN is unequal to itself, so tests using it go through identical(), the text form or
    // compareWith rather than a plain ==.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
  } // namespace

  TEST(PropertiesTypes, NumbersAndNamesOfTypesAreStable)
  {
    // Stored configurations and callers pass these numbers, so they never change.
    struct Case
    {
      ParamType type;
      int number;
      std::string_view name;
    };
    Case const cases[] = {{Bool, 1, "bool"},
                          {Int, 2, "int"},
                          {UInt, 3, "uint"},
                          {Int64, 4, "int64"},
                          {UInt64, 5, "uint64"},
                          {Double, 6, "double"},
                          {String, 7, "string"},
                          {Enum, 8, "enum"},
                          {Choice, 9, "choice"},
                          {Path, 10, "path"},
                          {Vector2d, 11, "vec2d"},
                          {Vector3d, 12, "vec3d"},
                          {Vector4d, 13, "vec4d"},
                          {Vector2i, 14, "vec2i"},
                          {Vector3i, 15, "vec3i"},
                          {Vector4i, 16, "vec4i"},
                          {Matrix3d, 17, "mat3d"},
                          {Matrix4d, 18, "mat4d"},
                          {VectorXd, 19, "vecXd"},
                          {DoubleList, 20, "doubleList"},
                          {IntList, 21, "intList"},
                          {StringList, 22, "stringList"},
                          {Vector3dList, 23, "vec3dList"}};
    // Takes each type through number, name and back again, and requires that some variant
    // alternative exists to hold it.
    for (Case const& c : cases)
    {
      EXPECT_EQ(static_cast<int>(c.type), c.number);
      EXPECT_EQ(typeName(c.type), c.name);
      EXPECT_EQ(typeFromName(c.name), c.type);
      EXPECT_NE(storageIndex(c.type), std::variant_npos) << c.name;
    }
    // Enum, Choice and Path have no alternative of their own. They share the storage of int and
    // std::string, so the variant alone cannot tell an Enum from an Int or a Path from a String.
    EXPECT_EQ(storageIndex(Enum), storageIndexOf<int>);
    EXPECT_EQ(storageIndex(Choice), storageIndexOf<std::string>);
    EXPECT_EQ(storageIndex(Path), storageIndexOf<std::string>);
    // Unknown input is answered with a value, not an exception: None for a name that is not in the
    // table, variant_npos for a number outside it.
    EXPECT_EQ(typeFromName("float"), None);
    EXPECT_EQ(storageIndex(static_cast<ParamType>(99)), std::variant_npos);
  }

  TEST(PropertiesTypes, EveryValueSurvivesItsTextExactly)
  {
    // The values sit where a text form easily loses something: limits of the integer types,
    // fractions without a finite binary form, subnormals such as 1e-310, the sign of -0.0, and
    // strings with quotes, line breaks or outer blanks. An empty string list and a list holding
    // one empty string must also get different texts, or one would come back as the other.
    std::vector<Value> const values = {
        Value(true),
        Value(false),
        Value(std::numeric_limits<int>::min()),
        Value(std::numeric_limits<std::uint32_t>::max()),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(std::numeric_limits<std::uint64_t>::max()),
        Value(0.1),
        Value(1e-310),
        Value(-0.0),
        Value(kNaN),
        Value(kInf),
        Value(-kInf),
        Value(std::numeric_limits<double>::max()),
        Value(std::numeric_limits<double>::denorm_min()),
        Value(1.0 / 3.0),
        Value(std::string(" spaced, 'quoted'\nline ")),
        Value(std::string()),
        Value(Eigen::Vector2d(0.1, -0.0)),
        Value(Eigen::Vector3d(1e300, kNaN, -kInf)),
        Value(Eigen::Vector4d(1, 2, 3, 1.0 / 7)),
        Value(Eigen::Vector2i(-1, 2)),
        Value(Eigen::Vector3i(0, std::numeric_limits<int>::max(), 3)),
        Value(Eigen::Vector4i(1, 2, 3, 4)),
        Value(Eigen::Matrix3d((Eigen::Matrix3d() << 1, 2, 3, 4, 5, 6, 7, 8, 0.1).finished())),
        Value(Eigen::Matrix4d(Eigen::Matrix4d::Identity() * 0.3)),
        Value(Eigen::VectorXd()),
        Value(Eigen::VectorXd(Eigen::VectorXd::LinSpaced(5, 0.0, 1.0))),
        Value(std::vector<double>{0.1, -0.0, 1e-310}),
        Value(std::vector<double>{}),
        Value(std::vector<int>{3, -4, 5}),
        Value(std::vector<std::string>{"a", "", "it's", "x, y", " padded "}),
        Value(std::vector<std::string>{}),
        Value(std::vector<std::string>{""}),
        Value(std::vector<Eigen::Vector3d>{{1, 2, 3}, {0.1, -0.0, 1e-310}}),
    };
    for (Value const& value : values)
    {
      // The text does not carry its type, so the type has to be passed along: "1 2 3" could be a
      // Vector3i, a Vector3d or a list.
      std::optional<Value> parsed = parseText(toText(value), naturalType(value));
      // ASSERT leaves the test here, since the next line dereferences the optional.
      ASSERT_TRUE(parsed) << describe(value);
      EXPECT_TRUE(identical(*parsed, value)) << describe(value) << " came back as " << describe(*parsed);
    }
  }

  TEST(PropertiesTypes, TextsHaveTheirDocumentedForm)
  {
    EXPECT_EQ(toText(Value(0.1)), "0.1");
    EXPECT_EQ(toText(Value(-0.0)), "-0");
    EXPECT_EQ(toText(Value(true)), "true");
    // Eigen stores matrices column by column by default, so writing out the raw data would give "1
    // 4 7 2 5 8 3 6 9" instead.
    EXPECT_EQ(toText(Value(Eigen::Matrix3d((Eigen::Matrix3d() << 1, 2, 3, 4, 5, 6, 7, 8, 9).finished()))),
              "1 2 3 4 5 6 7 8 9")
        << "matrices are written row by row";
    // String items are quoted and separated by commas, and a quote inside an item is doubled.
    // Numbers in a list are separated by blanks, while the points of a Vector3dList are separated
    // by commas.
    EXPECT_EQ(toText(Value(std::vector<std::string>{"a", "it's"})), "'a', 'it''s'");
    EXPECT_EQ(toText(Value(std::vector<Eigen::Vector3d>{{1, 2, 3}, {4, 5, 6}})), "1 2 3, 4 5 6");
    EXPECT_EQ(toText(Value(std::vector<int>{1, 2})), "1 2");
  }

  TEST(PropertiesTypes, ParsingRejectsEverythingThatIsNotEntirelyAValue)
  {
    struct Case
    {
      std::string_view text;
      ParamType type;
      bool accepted;
    };
    // Outer blanks are allowed, but the rest of the text must be used up. Numbers that do not fit
    // are refused instead of being wrapped or rounded: 2147483648 is one above the largest int,
    // 18446744073709551616 is 2^64, 1e400 exceeds the range of double and 1e-400 lies below its
    // smallest subnormal. Component counts must match, and five numbers cannot be split into
    // points of three. Empty text is a valid empty list but not a valid number.
    Case const cases[] = {
        {" 42 ", Int, true},
        {"42x", Int, false},
        {"", Int, false},
        {"4.0", Int, false},
        {"+4", Int, false},
        {"2147483648", Int, false},
        {"-1", UInt, false},
        {"4294967295", UInt, true},
        {"18446744073709551616", UInt64, false},
        {"1e400", Double, false},
        {"1e-400", Double, false},
        {"TRUE", Bool, true},
        {"yes", Bool, false},
        {"1, 2; 3", Vector3d, true},
        {"1 2", Vector3d, false},
        {"1 2 3 4", Vector3d, false},
        {"1 2.5 3", Vector3i, false},
        {"1 2 3 4 5 6 7 8", Matrix3d, false},
        {"1 2 3 4 5", Vector3dList, false},
        {"", DoubleList, true},
        {"1 x", DoubleList, false},
        {"a, 'b, c'", StringList, true},
        {"'a", StringList, false},
        {"'a' b", StringList, false},
        {"it's", StringList, false},
        {"anything", Choice, true},
        {"x", None, false},
    };
    for (Case const& c : cases)
      EXPECT_EQ(parseText(c.text, c.type).has_value(), c.accepted) << "'" << c.text << "' as " << typeName(c.type);
    // Blanks around an item are dropped, whether it is quoted or not, while blanks inside the
    // quotes belong to it. So ' d' yields " d" with its leading blank.
    EXPECT_EQ(std::get<std::vector<std::string>>(*parseText("a, 'b, c' , ' d'", StringList)),
              (std::vector<std::string>{"a", "b, c", " d"}));
  }

  TEST(PropertiesTypes, ConversionsAreExactOrRefused)
  {
    struct Case
    {
      Value from;
      ParamType to;
      std::optional<std::string> expected; // text of the result; nothing when refused
    };
    // A number converts only if the target can hold exactly the same value. 9223372036854775808 is
    // 2^63, one more than the Int64 maximum, but it fits UInt64. 2^53 + 1 has no double of its own
    // and would be rounded to 2^53, so it is refused. The one thing given up is the sign of -0.0,
    // which becomes 0. Strings follow the parsing rules of the target type, which is why the text
    // "5.0" is refused as Int although the double 2.0 is accepted.
    Case const cases[] = {
        {Value(5), Double, "5"},
        {Value(2.0), Int, "2"},
        {Value(2.5), Int, std::nullopt},
        {Value(-0.0), Int, "0"},
        {Value(kNaN), Int, std::nullopt},
        {Value(kInf), Int64, std::nullopt},
        {Value(1e10), Int, std::nullopt},
        {Value(1e10), Int64, "10000000000"},
        {Value(9223372036854775808.0), Int64, std::nullopt},
        {Value(9223372036854775808.0), UInt64, "9223372036854775808"},
        {Value(-1), UInt, std::nullopt},
        {Value(std::numeric_limits<std::uint64_t>::max()), Double, std::nullopt},
        {Value(std::int64_t(1) << 53), Double, "9007199254740992"},
        {Value((std::int64_t(1) << 53) + 1), Double, std::nullopt},
        {Value(std::uint32_t(7)), Int, "7"},
        {Value(true), Int, "1"},
        {Value(1), Bool, "true"},
        {Value(2), Bool, std::nullopt},
        {Value(0.0), Bool, "false"},
        {Value(std::string("5")), Int, "5"},
        {Value(std::string(" 5 ")), Int, "5"},
        {Value(std::string("5.0")), Int, std::nullopt},
        {Value(std::string("abc")), Int, std::nullopt},
        {Value(std::string("0.1")), Double, "0.1"},
        {Value(std::string("nan")), Double, "nan"},
        {Value(std::string("false")), Bool, "false"},
        {Value(std::string("1 2 3")), Vector3d, "1 2 3"},
        {Value(std::string("1 2")), Vector3d, std::nullopt},
        {Value(Eigen::Vector3i(1, 2, 3)), Vector3d, "1 2 3"},
        {Value(Eigen::Vector3d(1.5, 2, 3)), Vector3i, std::nullopt},
        {Value(std::vector<int>{1, 2}), DoubleList, "1 2"},
        {Value(std::vector<double>{1, 2, 3}), VectorXd, "1 2 3"},
        {Value(0.1), String, "0.1"},
        {Value(Eigen::Vector2i(1, 2)), Choice, "1 2"},
        {Value(std::string("x")), None, std::nullopt},
    };
    for (Case const& c : cases)
    {
      // A marker that a refused conversion must leave alone. It is a string so that the last check
      // can read it back; had the alternative been changed, std::get would throw there.
      Value out = std::string("untouched");
      bool const converted = convertValue(c.from, c.to, out);
      EXPECT_EQ(converted, c.expected.has_value()) << describe(c.from) << " to " << typeName(c.to);
      // Both conditions are needed: if the outcome differs from the expected one, the check above
      // has already failed and the optional may be empty.
      if (converted && c.expected)
      {
        // The text alone would not prove the conversion, since the int 5 and the double 5 are both
        // written as "5".
        EXPECT_EQ(out.index(), storageIndex(c.to)) << describe(c.from);
        EXPECT_EQ(toText(out), *c.expected) << describe(c.from);
      }
      else
        EXPECT_EQ(std::get<std::string>(out), "untouched") << describe(c.from);
    }
  }

  TEST(Properties, MissingOrUnreadableKeysLeaveTheTargetUnchanged)
  {
    // Each entry fails for its own reason: "abc" is no number, 2.5 has a fraction, a vector is no
    // scalar, and -3 is a valid int but neither an unsigned number nor a bool.
    Properties p;
    p.setParam("text", "abc");
    p.setParam("fraction", 2.5);
    p.setParam("offset", Eigen::Vector3d(1, 2, 3));
    p.setParam("count", -3);

    int i = 42;
    EXPECT_FALSE(p.param("missing", i));
    EXPECT_FALSE(p.param("text", i));
    EXPECT_FALSE(p.param("fraction", i));
    EXPECT_FALSE(p.param("offset", i));
    // One check after the four failed reads is enough, because a write by any of them would show
    // here.
    EXPECT_EQ(i, 42);

    // A plain cast would turn -3 into 4294967293; the read has to fail instead.
    std::uint32_t u = 7;
    EXPECT_FALSE(p.param("count", u));
    EXPECT_EQ(u, 7u);

    Eigen::Vector2d v(9, 9);
    EXPECT_FALSE(p.param("offset", v));
    EXPECT_EQ(v, Eigen::Vector2d(9, 9));

    // Only 0 and 1 convert to bool, so -3 is not taken as true in the way C++ itself would do it.
    bool b = true;
    EXPECT_FALSE(p.param("count", b));
    EXPECT_TRUE(b);

    // The type of the fallback decides what is read. Here it is int, so 2.5 is refused and 11
    // comes back, while the stored -3 wins over its fallback 0.
    EXPECT_EQ(p.paramOr("fraction", 11), 11);
    EXPECT_EQ(p.paramOr("count", 0), -3);
  }

  TEST(Properties, ReadsConvertibleValuesAsOtherTypes)
  {
    Properties p;
    p.setParam("number", std::string("5"));
    p.setParam("integral", 2.0);
    p.setParam("point", Eigen::Vector3i(1, 2, 3));
    p.setParam("flag", true);

    // The same variable receives all three reads. The expected results 5, 2 and 1 differ, so a
    // value left over from the read before would be noticed.
    int i = 0;
    EXPECT_TRUE(p.param("number", i));
    EXPECT_EQ(i, 5);
    EXPECT_TRUE(p.param("integral", i));
    EXPECT_EQ(i, 2);
    EXPECT_TRUE(p.param("flag", i));
    EXPECT_EQ(i, 1);
    Eigen::Vector3d v;
    EXPECT_TRUE(p.param("point", v));
    EXPECT_EQ(v, Eigen::Vector3d(1, 2, 3));
    std::string text;
    EXPECT_TRUE(p.param("point", text)) << "every value reads as its text";
    EXPECT_EQ(text, "1 2 3");
  }

  TEST(Properties, EnumerationsAreStoredAsIntMarkedEnum)
  {
    Properties p;
    p.setParam("mode", Mode::OnlyRigid);
    EXPECT_EQ(p.paramType("mode"), Enum);
    // Stops the test before the pointer is dereferenced on the next line.
    ASSERT_NE(p.value("mode"), nullptr);
    // The variant holds a plain int. The Enum mark is kept with the parameter and not in the
    // value, which is why it is checked separately through paramType.
    EXPECT_EQ(std::get<int>(*p.value("mode")), 2);
    Mode m = Mode::Backwards;
    EXPECT_TRUE(p.param("mode", m));
    EXPECT_EQ(m, Mode::OnlyRigid);
    // The new value has the same storage as the old one, so only the number changes and the mark
    // stays. Enumerations can thus be set by number without losing their type.
    p.setParam("mode", 1);
    EXPECT_EQ(p.paramType("mode"), Enum) << "an int keeps the Enum mark";
    EXPECT_TRUE(p.param("mode", m));
    EXPECT_EQ(m, Mode::Forwards);
  }

  TEST(Properties, KeepsInsertionOrderAndPositionsOnOverwrite)
  {
    Properties p;
    p.setParam("b", 1);
    p.setParam("a", "text");
    p.setParam("c", 0.5);
    // Overwriting changes the value and even the type, from text to double, but the key stays in
    // second place and is not moved to the end.
    p.setParam("a", 3.0);
    EXPECT_EQ(p.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(p.paramType("a"), Double);
    EXPECT_TRUE(p.removeParam("b"));
    // The key is already gone, and the return value reports that nothing was removed.
    EXPECT_FALSE(p.removeParam("b"));
    EXPECT_EQ(p.keys(), (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(p.hasParam("b"));
  }

  TEST(Properties, StringLiteralsAndViewsStoreTexts)
  {
    Properties p;
    // A string literal decays to const char*, which C++ converts to bool implicitly. The type
    // check below makes sure that a literal ends up as String and not as Bool.
    p.setParam("literal", "abc");
    p.setParam("view", std::string_view("def"));
    // With three arguments the last one is the default, and a literal is turned into text there as
    // well.
    p.setParam("withDefault", "x", "y");
    EXPECT_EQ(p.paramType("literal"), String);
    EXPECT_EQ(p.paramOr("literal", std::string()), "abc");
    EXPECT_EQ(p.paramOr("view", std::string()), "def");
    std::string d;
    EXPECT_TRUE(p.defaultParam("withDefault", d));
    EXPECT_EQ(d, "y");
  }

  TEST(Properties, DefaultsAndAttributesFollowTheDocumentedOverwriteRules)
  {
    Properties p;
    p.setParam("n", 5, 10);
    p.setParamAttributes("n", "min: 0");
    // Setting a value without a default does not clear the existing one as long as the storage
    // stays the same, here int for both 5 and 6.
    p.setParam("n", 6);
    int d = 0;
    EXPECT_TRUE(p.defaultParam("n", d)) << "same storage keeps the default";
    EXPECT_EQ(d, 10);
    EXPECT_EQ(p.paramAttributes("n"), "min: 0");
    // Text needs another storage than the int default 10, so the default cannot stay.
    p.setParam("n", std::string("six"));
    EXPECT_FALSE(p.defaultParam("n", d)) << "another storage drops it";
    EXPECT_EQ(p.paramType("n"), String);
    EXPECT_EQ(p.paramAttributes("n"), "min: 0") << "attributes stay with the key";
  }

  TEST(Properties, SetParamTypeConvertsTheValueOrRefuses)
  {
    Properties p;
    p.setParam("bins", std::string("64"), std::string("32"));
    // Enum is stored as int, so the text "64" is parsed into the number 64. The default has to be
    // converted with it, from "32" to 32, to keep both in the same storage.
    EXPECT_TRUE(p.setParamType("bins", Enum));
    EXPECT_EQ(p.paramType("bins"), Enum);
    EXPECT_EQ(std::get<int>(*p.value("bins")), 64);
    int d = 0;
    EXPECT_TRUE(p.defaultParam("bins", d));
    EXPECT_EQ(d, 32);

    p.setParam("mode", std::string("NCC"));
    // "NCC" is no number, so the call is refused as a whole: type and value both stay as they
    // were.
    EXPECT_FALSE(p.setParamType("mode", Int));
    EXPECT_EQ(p.paramType("mode"), String);
    EXPECT_EQ(p.paramText("mode"), "NCC");
    // Choice is stored as a string, like String itself, so the same text is acceptable here.
    EXPECT_TRUE(p.setParamType("mode", Choice));
    EXPECT_EQ(p.paramType("mode"), Choice);

    // None is not a type a parameter can be given, and a missing key is not created by setting its
    // type.
    EXPECT_FALSE(p.setParamType("mode", None));
    EXPECT_FALSE(p.setParamType("missing", Int));
    EXPECT_EQ(p.paramType("missing"), None);
  }

  TEST(Properties, TextAccessUsesTheStoredType)
  {
    Properties p;
    p.setParam("alpha", 2.0);
    // The text is parsed as Double because the parameter already holds one. Text that does not
    // parse, like "quarter" below, leaves the previous 0.25 in place.
    EXPECT_TRUE(p.setParamText("alpha", "0.25"));
    EXPECT_EQ(p.paramOr("alpha", 0.0), 0.25);
    EXPECT_FALSE(p.setParamText("alpha", "quarter"));
    EXPECT_EQ(p.paramText("alpha"), "0.25");
    // A new key has no type to parse by, so the text is kept as String, even though "12" looks
    // like a number.
    EXPECT_TRUE(p.setParamText("fresh", "12"));
    EXPECT_EQ(p.paramType("fresh"), String);
    // A missing key reads as empty text, just as a stored empty string would; hasParam tells the
    // two apart.
    EXPECT_EQ(p.paramText("missing"), "");
  }

  TEST(Properties, RemoveDefaultParamsDropsOnlyParametersAtTheirDefault)
  {
    Properties p;
    p.setParam("same", 1, 1);
    p.setParam("changed", 2, 1);
    p.setParam("noDefault", 3);
    // This one must go too: NaN counts as equal to a NaN default, whereas a plain == would keep
    // the parameter forever.
    p.setParam("nan", kNaN, kNaN);
    p.addSubProperties("block")->setParam("same", 1, 1);
    p.removeDefaultParams();
    EXPECT_EQ(p.keys(), (std::vector<std::string>{"changed", "noDefault"}));
    EXPECT_TRUE(p.subProperties("block")->hasParam("same")) << "sub-blocks are not touched";
  }

  TEST(PropertiesAttributes, ParsesQuotedValuesWithCommasAndColons)
  {
    struct Case
    {
      std::string_view text;
      std::vector<Attribute> expected;
    };
    // Quotes protect commas, colons and outer blanks, and a doubled quote stands for a single one.
    // Empty entries are skipped, and a name without a colon gets an empty value. An unclosed quote
    // takes the rest of the text as its value, which is more lenient than parseText, where an
    // unclosed quote in a StringList is refused.
    Case const cases[] = {
        {"min: 1, max: 10, suffix: ' px'", {{"min", "1"}, {"max", "10"}, {"suffix", " px"}}},
        {"label:'Mode', values:'Statistics, Auto-Correlation'",
         {{"label", "Mode"}, {"values", "Statistics, Auto-Correlation"}}},
        {"tooltip: 'pairs (0, 1, 2: modes)', hidden: true",
         {{"tooltip", "pairs (0, 1, 2: modes)"}, {"hidden", "true"}}},
        {"label: 'Don''t', x: ''", {{"label", "Don't"}, {"x", ""}}},
        {"flag, , other : value ", {{"flag", ""}, {"other", "value"}}},
        {"prefix: ±, suffix: °", {{"prefix", "±"}, {"suffix", "°"}}},
        {"open: 'unclosed, rest", {{"open", "unclosed, rest"}}},
        {"", {}},
    };
    for (Case const& c : cases)
      EXPECT_EQ(parseAttributes(c.text), c.expected) << c.text;
  }

  TEST(PropertiesAttributes, FormattingQuotesWhatParsingWouldOtherwiseChange)
  {
    // Most of these values would be damaged if written bare: the comma in "a, b" would end the
    // entry after "a", and the leading blank of " %" would be trimmed.
    std::vector<Attribute> const attributes = {{"values", "a, b"}, {"suffix", " %"}, {"empty", ""},
                                               {"quote", "it's"},  {"colon", "a:b"}, {"plain", "1.5"}};
    std::string const text = formatAttributes(attributes);
    EXPECT_EQ(parseAttributes(text), attributes) << text;
    // Quotes are added only where they are needed; blanks between words do not need them.
    EXPECT_EQ(formatAttributes({{"min", "0"}, {"label", "First align centroids"}}),
              "min: 0, label: First align centroids");
  }

  TEST(PropertiesAttributes, ParameterAndBlockAttributesAreReadAndSetByName)
  {
    Properties p;
    p.setParam("bins", 64);
    EXPECT_TRUE(p.setParamAttributes("bins", "values: '32, 64', keys: '32, 64'"));
    EXPECT_EQ(p.paramAttribute("bins", "values"), "32, 64");
    // No attribute of that name gives nullopt, which differs from an attribute that is present
    // with an empty value.
    EXPECT_EQ(p.paramAttribute("bins", "label"), std::nullopt);
    // The value is passed without quotes and still reads back whole despite its comma. Only this
    // attribute is replaced; "keys" from the line above keeps its value.
    EXPECT_TRUE(p.setParamAttribute("bins", "values", "16, 32"));
    EXPECT_TRUE(p.setParamAttribute("bins", "label", "Bins"));
    EXPECT_EQ(p.paramAttribute("bins", "values"), "16, 32");
    EXPECT_EQ(p.paramAttribute("bins", "keys"), "32, 64");
    EXPECT_EQ(p.paramAttribute("bins", "label"), "Bins");
    // Attributes belong to an existing parameter, so the call fails for a missing key instead of
    // creating it.
    EXPECT_FALSE(p.setParamAttributes("missing", "x: 1"));
    EXPECT_EQ(p.paramAttributes("missing"), "");

    Properties* block = p.addSubProperties("advanced");
    block->setAttributes("collapsible: false");
    block->setAttribute("hidden", "true");
    EXPECT_EQ(block->attribute("collapsible"), "false");
    EXPECT_EQ(block->attribute("hidden"), "true");
  }

  TEST(PropertiesBlocks, SeveralBlocksMayShareANameAndStayAtTheirAddress)
  {
    Properties p;
    Properties* first = p.addSubProperties("Entry");
    first->setParam("name", "first");
    p.addSubProperties("Other");
    std::vector<Properties*> added;
    // Adding this many blocks makes a growing container reallocate. Callers hold on to the
    // returned pointers, so the blocks themselves must not move when that happens.
    for (int i = 0; i < 50; ++i)
      added.push_back(p.addSubProperties("Entry"));
    EXPECT_EQ(first->paramOr("name", std::string()), "first") << "adding blocks does not move existing ones";
    EXPECT_EQ(p.subProperties("Entry"), first);
    // The first block plus 50 added ones share the name; "Other" brings the total to 52.
    EXPECT_EQ(p.subPropertiesAll("Entry").size(), 51u);
    EXPECT_EQ(p.subProperties().size(), 52u);
    EXPECT_EQ(p.subProperties()[1]->name(), "Other");
    EXPECT_EQ(p.subProperties("Missing"), nullptr);

    EXPECT_TRUE(p.deleteSubProperty(added[3]));
    // Deleting by name removes only the first match, which is the block behind first, so that
    // pointer must not be used from here on. The next "Entry" in order is added[0].
    EXPECT_TRUE(p.deleteSubProperty("Entry"));
    EXPECT_EQ(p.subProperties("Entry"), added[0]);
    EXPECT_FALSE(p.deleteSubProperty("Missing"));
    Properties stranger;
    // A pointer is accepted only if it belongs to a block of this object. After the two successful
    // deletions, 51 - 2 = 49 entries remain.
    EXPECT_FALSE(p.deleteSubProperty(&stranger));
    EXPECT_EQ(p.subPropertiesAll("Entry").size(), 49u);
  }

  TEST(PropertiesBlocks, AddingACopyNamesItAndCopiesDeeply)
  {
    Properties content("ignored");
    content.setParam("x", 1);
    content.addSubProperties("inner")->setParam("y", 2);
    Properties p;
    Properties* copy = p.addSubProperties("SimilarityMeasure", content);
    EXPECT_EQ(copy->name(), "SimilarityMeasure");
    // Changes the original after the copy was made. The nested block of the copy must still give
    // 2, which shows that blocks are copied and not shared.
    content.subProperties("inner")->setParam("y", 3);
    EXPECT_EQ(copy->subProperties("inner")->paramOr("y", 0), 2);

    // The copy constructor has to copy deeply as well; this time the original p is changed and the
    // copy is read.
    Properties whole(p);
    p.subProperties("SimilarityMeasure")->setParam("x", 5);
    EXPECT_EQ(whole.subProperties("SimilarityMeasure")->paramOr("x", 0), 1);
  }

  TEST(PropertiesCopy, MergeKeepsOwnKeysOverwritesPresentOnesAndRecursesByName)
  {
    Properties target("target");
    target.setParam("kept", 1);
    target.setParam("overwritten", 2);
    target.setParamAttributes("overwritten", "min: 0");
    Properties* entry = target.addSubProperties("Entry");
    entry->setParam("a", 1);
    target.addSubProperties("Entry")->setParam("b", 1);

    Properties source("source");
    source.setParam("overwritten", std::string("two"));
    source.setParam("added", 3.5);
    // Blocks of the same name are paired by their position among that name. The first source
    // "Entry" goes into the first target one and overwrites "a", the second adds "c" beside "b",
    // and the third has no partner and becomes a new block.
    source.addSubProperties("Entry")->setParam("a", 10);
    source.addSubProperties("Entry")->setParam("c", 20);
    source.addSubProperties("Entry")->setParam("d", 30);

    target.copyFrom(source, Properties::Merge);
    EXPECT_EQ(target.name(), "target");
    EXPECT_EQ(target.keys(), (std::vector<std::string>{"kept", "overwritten", "added"}));
    EXPECT_EQ(target.paramText("overwritten"), "two");
    EXPECT_EQ(target.paramType("overwritten"), String);
    // This differs from setParam, which keeps the attributes of an existing key. The source
    // parameter has none, so "min: 0" is gone.
    EXPECT_EQ(target.paramAttributes("overwritten"), "") << "a merged parameter is taken whole";
    std::vector<Properties*> entries = target.subPropertiesAll("Entry");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], entry) << "blocks are merged in place";
    EXPECT_EQ(entries[0]->paramOr("a", 0), 10);
    EXPECT_EQ(entries[1]->keys(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(entries[2]->keys(), (std::vector<std::string>{"d"}));
  }

  TEST(PropertiesCopy, ReplaceDropsEverythingButTheName)
  {
    Properties target("target");
    target.setParam("old", 1);
    target.setAttributes("hidden: true");
    target.addSubProperties("OldBlock");
    Properties source("source");
    source.setParam("new", 2);
    source.addSubProperties("NewBlock")->setParam("x", 1);

    target.copyFrom(source, Properties::Replace);
    EXPECT_EQ(target.name(), "target");
    EXPECT_EQ(target.keys(), (std::vector<std::string>{"new"}));
    EXPECT_EQ(target.attributes(), "");
    EXPECT_EQ(target.subProperties("OldBlock"), nullptr);
    ASSERT_NE(target.subProperties("NewBlock"), nullptr);
    // The two names still differ, so this also shows that compareWith without flags ignores the
    // name of the root.
    EXPECT_TRUE(target.compareWith(source));
  }

  TEST(PropertiesCopy, FilterSelectsKeysAtEveryLevelAndNullCopiesNothing)
  {
    Properties source;
    source.setParam("useImg1Mask", true);
    source.setParam("patchSize", 3);
    source.addSubProperties("inner")->setParam("patchSize", 5);
    Properties target;
    // The filter returns true for keys to be copied. It is applied to parameters, not to blocks:
    // "inner" is still created although its only key is filtered out.
    target.copyFrom(source, Properties::Replace, [](std::string_view key) { return key != "patchSize"; });
    EXPECT_EQ(target.keys(), (std::vector<std::string>{"useImg1Mask"}));
    EXPECT_TRUE(target.subProperties("inner")->keys().empty());
    // A null source leaves the target as it is, even with Replace, which would otherwise drop its
    // content first.
    target.copyFrom(nullptr, Properties::Replace);
    EXPECT_EQ(target.keys(), (std::vector<std::string>{"useImg1Mask"}));
  }

  TEST(PropertiesCopy, CopyingFromOwnSubBlockIsSafe)
  {
    Properties p;
    p.setParam("outer", 1);
    p.addSubProperties("inner")->setParam("x", 2);
    // The source is owned by the target here, so clearing the target before reading the source
    // would destroy what is to be copied. The result also shows that the call without a mode
    // replaces, as "outer" is gone.
    p.copyFrom(*p.subProperties("inner"));
    EXPECT_EQ(p.keys(), (std::vector<std::string>{"x"}));
    EXPECT_EQ(p.subPropertiesCount(), 0u);

    Properties q;
    q.addSubProperties("inner")->addSubProperties("deeper")->setParam("y", 3);
    q.copyFrom(*q.subProperties("inner"), Properties::Merge);
    EXPECT_EQ(q.subProperties("deeper")->paramOr("y", 0), 3);
    // Copying an object onto itself must keep its content; dropping the old content first would
    // leave nothing to copy.
    q.copyFrom(q, Properties::Replace);
    EXPECT_NE(q.subProperties("inner"), nullptr);
  }

  TEST(PropertiesCompare, EachFlagDetectsItsOwnKindOfDifference)
  {
    // Builds a fresh, identical tree on each call, so no case sees the changes of another. The NaN
    // parameter makes sure that unchanged copies still compare equal.
    auto base = []
    {
      Properties p("root");
      p.setParam("a", 1, 1);
      p.setParam("b", 0.1);
      p.setParamAttributes("b", "min: 0");
      p.setParam("n", kNaN);
      Properties* block = p.addSubProperties("block");
      block->setParam("c", std::string("x"));
      block->setAttributes("hidden: true");
      return p;
    };
    struct Case
    {
      std::string_view name;
      std::function<void(Properties&)> change;
      int detectedBy; // flags that notice the change; -1 when every comparison does
    };
    // Values are compared by content unless types are asked for, so the int 1 and the text "1"
    // differ only under CompareTypes. That case also sets its default as text, which
    // CompareDefaults must likewise accept as equal to the int default.
    Case const cases[] = {
        {"nothing", [](Properties&) {}, 0},
        {"a value", [](Properties& p) { p.setParam("b", 0.2); }, -1},
        {"a nested value", [](Properties& p) { p.subProperties("block")->setParam("c", "y"); }, -1},
        {"an added key", [](Properties& p) { p.setParam("extra", 1); }, -1},
        {"a block name", [](Properties& p) { p.subProperties("block")->setName("other"); }, -1},
        {"an added block", [](Properties& p) { p.addSubProperties("block"); }, -1},
        {"a type only", [](Properties& p) { p.setParamType("a", Enum); }, Properties::CompareTypes},
        {"an int stored as text", [](Properties& p) { p.setParam("a", std::string("1"), std::string("1")); },
         Properties::CompareTypes},
        {"parameter attributes", [](Properties& p) { p.setParamAttributes("b", "min: 1"); },
         Properties::CompareAttributes},
        {"block attributes", [](Properties& p) { p.subProperties("block")->setAttributes(""); },
         Properties::CompareAttributes},
        {"a default", [](Properties& p) { p.setParam("a", 1, 2); }, Properties::CompareDefaults},
        {"the order",
         [](Properties& p)
         {
           // Removing and adding the key again moves it to the end, from a, b, n to b, n, a, with
           // the same value and default.
           p.removeParam("a");
           p.setParam("a", 1, 1);
         },
         Properties::CompareOrder},
        {"the root name", [](Properties& p) { p.setName("renamed"); }, Properties::CompareName},
    };
    // Each flag is tried alone, so a change must be noticed by its own flag and overlooked under
    // the others. The sets 0 and CompareAll cover the two extremes.
    int const flagSets[] = {0,
                            Properties::CompareTypes,
                            Properties::CompareAttributes,
                            Properties::CompareDefaults,
                            Properties::CompareOrder,
                            Properties::CompareName,
                            Properties::CompareAll};
    for (Case const& c : cases)
    {
      Properties const original = base();
      Properties changed = base();
      c.change(changed);
      for (int flags : flagSets)
      {
        // For example, a changed default is detected under CompareDefaults and CompareAll, but not
        // under 0 or CompareOrder.
        bool const detected = c.detectedBy == -1 || (flags & c.detectedBy) != 0;
        EXPECT_EQ(original.compareWith(changed, flags), !detected) << c.name << " with flags " << flags;
        // Both directions are checked because a comparison that walks only the keys of its left
        // side would miss a key that exists only on the right.
        EXPECT_EQ(changed.compareWith(original, flags), !detected) << c.name << " with flags " << flags << " (swapped)";
      }
      // operator== is the strictest comparison: any change in the table makes the objects unequal,
      // including one in the order or the root name.
      EXPECT_EQ(original == changed, c.detectedBy == 0) << c.name;
    }
  }

  TEST(Properties, ClearKeepsTheName)
  {
    Properties p("name");
    p.setParam("a", 1);
    p.addSubProperties("b");
    p.setAttributes("x: 1");
    // Parameters, blocks and the object's own attributes all go. The name does not count as
    // content, so isEmpty is true while it is still set.
    p.clear();
    EXPECT_TRUE(p.isEmpty());
    EXPECT_EQ(p.attributes(), "");
    EXPECT_EQ(p.name(), "name");
  }
} // namespace PropertiesTestFile
