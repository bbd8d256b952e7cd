// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/ByteBuffer.h"
#include "TarvonixCore/Flags.h"
#include "TarvonixCore/String.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

// Checks the string helpers, the typed bit flags and the byte buffer of the core library against
// fixed inputs and expected results. Several tests walk a local table of cases and stream the
// input or the expected text into the failure message, which tells the failing row from its
// neighbours; a new case is one more row. The tests share no state and need no fixture, so they do
// not depend on the order they run in.
TEST(StringSplit, KeepsOrDropsEmptyPartsAsAsked)
{
  struct Case
  {
    char const* text;
    unsigned options;
    std::vector<std::string> expected;
  };
  Case const cases[] = {
      {"/a//b", String::KeepEmpty, {"", "a", "", "b"}},
      {"/a//b", String::SkipEmpty, {"a", "b"}},
      {"", String::KeepEmpty, {""}},
      {"", String::SkipEmpty, {}},
      {" x , y ,, z", String::Trim | String::SkipEmpty, {"x", "y", "z"}},
      {"a/", String::KeepEmpty, {"a", ""}},
  };
  // The separator follows from the text: the row that starts with a space is split at commas, the
  // others at slashes. For the empty text, text[0] is the terminating zero, so the read is valid
  // and the slash is used.
  for (Case const& c : cases)
    EXPECT_EQ(String::split(c.text, c.text[0] == ' ' ? "," : "/", c.options), c.expected) << '"' << c.text << '"';
}

TEST(StringSplit, JoinUndoesSplit)
{
  // Splits into "", "usr", "", "local", "". The round trip holds because split keeps empty parts
  // when no options are given; without them the joined text would be "usr/local".
  std::string const text = "/usr//local/";
  EXPECT_EQ(String::join(String::split(text, "/"), "/"), text);
}

TEST(StringReplaceAllCopy, ReplacesEveryOccurrenceWithoutRescanning)
{
  struct Case
  {
    char const* text;
    char const* from;
    char const* to;
    char const* expected;
  };
  // In the "aaa" row the replacement contains the searched text, so a scan that read its own
  // output again would find "a" without end. An empty search text matches nothing and leaves the
  // input as it is.
  Case const cases[] = {
      {"pscalard0", "p", "q", "qscalard0"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abcabc", "bc", "", "aa"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"no match", "xyz", "q", "no match"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(String::replaceAllCopy(c.text, c.from, c.to), c.expected) << '"' << c.text << '"';
}

TEST(String, ANumberBesideABoundItFailedGetsTheDigitsThatTellItFromTheBound)
{
  struct Case
  {
    double value;
    double bound;
    int digits;
  };
  // The digits are significant ones: 0.4996 rounds to 0.5 with three and differs from it with
  // four. Seventeen are enough to tell any two different doubles apart, so more would not help two
  // equal values.
  Case const cases[] = {
      {19.97, 20.0, 4},   // 3 digits print "20"
      {19.9996, 20.0, 6}, // "20" up to 5 digits
      {30.0, 40.0, 3},    // far from the bound
      {0.4996, 0.5, 4},   // a correlation just below its threshold
      {20.0, 20.0, 17},   // no digits tell them apart
      {1e-300, 0.0, 3},
  };
  for (Case const& c : cases)
    EXPECT_EQ(String::digitsApart(c.value, c.bound), c.digits) << c.value << " beside " << c.bound;
}

TEST(String, ExcerptsKeepShortTextsAndCutLongOnesBetweenCharacters)
{
  // The text has exactly 5 bytes: a text as long as the limit is still kept whole.
  EXPECT_EQ(String::excerpt("3 3 3", 5), "3 3 3");
  EXPECT_EQ(String::excerpt(std::string(200000, '7'), 4), "7777... (200000 bytes)");
  // "ab" then two-byte characters: a cut after 3 bytes would split the first of them.
  EXPECT_EQ(String::excerpt("ab\xc3\xa9\xc3\xa9", 3), "ab... (6 bytes)");
  // Four bytes hold "ab" and one whole two-byte character, so nothing has to be given up; the size
  // in brackets counts the bytes of the full text.
  EXPECT_EQ(String::excerpt("ab\xc3\xa9\xc3\xa9", 4), "ab\xc3\xa9... (6 bytes)");
}

// Words quoted from a damaged file must neither drive the terminal nor hide what is wrong: control bytes, bytes that
// are no UTF-8 (stray, cut, overlong, surrogate) and backslashes are written out; whole characters stay.
TEST(String, QuotedFromFileEscapesControlBytesAndBytesThatAreNoUtf8)
{
  struct Case
  {
    // A string with a length of its own rather than a pointer, because one row holds a zero byte
    // in the middle.
    std::string text;
    std::string expected;
    // Rows that name no limit are all shorter than this, so they test the escaping without a cut.
    std::size_t maxBytes = 64;
  };
  // Some literals are written in two pieces because a hex escape takes in every hex digit that
  // follows it: joined, the escape before "ary" would swallow the "a".
  Case const cases[] = {
      {"bi\x11"
       "ary",
       "bi\\x11ary"},
      {"\x1b[2J\r\n\t", "\\x1b[2J\\x0d\\x0a\\x09"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
      {"euro \xe2\x82\xac, emoji \xf0\x9f\x98\x80\x01", "euro \xe2\x82\xac, emoji \xf0\x9f\x98\x80\\x01"},
      {"back\\slash\x02", "back\\\\slash\\x02"},
      // C1 controls and bidirectional controls, though valid UTF-8, have their bytes escaped.
      {"csi \xc2\x9b"
       "2J, nel \xc2\x85",
       "csi \\xc2\\x9b2J, nel \\xc2\\x85"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      {"ltr \xe2\x80\x8e rtl \xe2\x80\x8f", "ltr \\xe2\\x80\\x8e rtl \\xe2\\x80\\x8f"},
      {"\xe2\x80\xaa\xe2\x80\xae|\xe2\x80\xa9\xe2\x80\xaf", "\\xe2\\x80\\xaa\\xe2\\x80\\xae|\xe2\x80\xa9\xe2\x80\xaf"},
      {"\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x81\xaa"},
      {"alm \xd8\x9c", "alm \\xd8\\x9c"},
      // A long text is cut before it is escaped, as excerpt cuts it.
      {std::string(100, '\x01'), "\\x01\\x01\\x01\\x01... (100 bytes)", 4},
  };
  for (Case const& c : cases)
    EXPECT_EQ(String::quotedFromFile(c.text, c.maxBytes), c.expected) << c.expected;
}

TEST(String, CountedNounsAreSingularForOneOnly)
{
  EXPECT_EQ(String::counted(1, "byte"), "1 byte");
  EXPECT_EQ(String::counted(0, "byte"), "0 bytes");
  EXPECT_EQ(String::counted(2, "more line"), "2 more lines");
}

namespace
{
  // Each value is a bit of its own, so that options can be combined and taken out again
  // independently.
  enum class Option : unsigned
  {
    RestrictMemory = 1,
    AdjustSpacing = 2,
    SkipFilter = 4,
    UseCache = 16,
  };
}

TEST(Flags, SetTestAndCombine)
{
  Flags<Option> flags = Flags<Option>(Option::RestrictMemory) | Option::UseCache;
  EXPECT_EQ(flags.bits(), 17u);
  EXPECT_TRUE(flags.test(Option::UseCache));
  EXPECT_FALSE(flags.test(Option::AdjustSpacing));
  // Both calls return the flags, so they chain: 17 without 1 is 16, and with 4 added it is 20.
  flags.reset(Option::RestrictMemory).set(Option::SkipFilter);
  EXPECT_EQ(flags, Flags<Option>::fromBits(20));
}

TEST(ByteBuffer, ViewsCompareByContentAndBufferCopiesOwnTheirBytes)
{
  std::string text = "shader source";
  ByteBuffer const copy(text);
  // Changes the source after the copy: a buffer that only referred to the text would now show the
  // capital letter.
  text[0] = 'S';
  EXPECT_EQ(copy.toString(), "shader source");
  EXPECT_EQ(ByteBufferView(copy), ByteBufferView(std::string_view("shader source")));
  EXPECT_FALSE(ByteBufferView(copy) == ByteBufferView(std::string_view(text)));
  ByteBuffer joined;
  joined.append(ByteBufferView(std::string_view("ab")));
  joined.append(ByteBufferView(std::string_view("cd")));
  EXPECT_EQ(joined.toString(), "abcd");
}
