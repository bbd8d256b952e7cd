// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

using namespace Tarvonix;
using namespace Tarvonix::PropertiesDetail;

namespace PropertiesIOTestFile
{
  namespace
  {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();

    /// A temporary folder removed with the fixture.
    class PropertiesIOTest : public ::testing::Test
    {
    protected:
      // The address of the fixture makes the folder name, so two fixtures alive in one process get
      // different folders.
      PropertiesIOTest()
        : m_dir(std::filesystem::temp_directory_path() /
                ("PropertiesIOTest-" + std::to_string(reinterpret_cast<std::uintptr_t>(this))))
      {
        std::filesystem::create_directories(m_dir);
      }
      // Removes the folder with all that the test wrote into it, also after a failed test.
      ~PropertiesIOTest() override { std::filesystem::remove_all(m_dir); }

      // Builds a path inside the folder and creates nothing, so tests can also use it for files
      // that must be missing.
      std::filesystem::path file(std::string const& name) const { return m_dir / name; }

      // Returns the bytes as they are, since binary mode leaves line ends alone. A file that can't
      // be opened gives an empty text, the same as an empty file.
      static std::string readFile(std::filesystem::path const& path)
      {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
      }

      static void writeFile(std::filesystem::path const& path, std::string_view text)
      {
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // the caller goes on to read it.
        std::ofstream(path, std::ios::binary) << text;
      }

    private:
      std::filesystem::path m_dir;
    };

    // Returns null if the written text can't be read back, so callers assert the result before
    // using it.
    std::unique_ptr<Properties> roundTrip(Properties const& p, int format = PropertiesIO::Indented)
    {
      return PropertiesIO::fromXMLString(PropertiesIO::toXMLString(p, format));
    }

    // Comparing bits tells -0.0 from 0.0, which == takes as equal.
    std::uint64_t bits(double d)
    {
      return std::bit_cast<std::uint64_t>(d);
    }

    enum class Mode
    {
      A,
      B,
      C
    };
  } // namespace

  TEST(PropertiesXML, EveryParameterTypeRoundTripsWithTypeDefaultAndAttributes)
  {
    Properties p("root");
    // The third argument is the default value. Some parameters here have one and others don't, so
    // both forms are written and read.
    p.setParam("bool", true, false);
    p.setParam("int", std::numeric_limits<int>::min(), 3);
    p.setParam("uint", std::numeric_limits<std::uint32_t>::max());
    p.setParam("int64", std::numeric_limits<std::int64_t>::min());
    // The largest 64-bit number has no exact double, so a detour through double on the way to text
    // or back would change it.
    p.setParam("uint64", std::numeric_limits<std::uint64_t>::max());
    p.setParam("double", 0.1, 1e-310);
    p.setParam("string", "text", "");
    p.setParam("enum", Mode::C);
    p.setParam("choice", "NCC");
    // The value stays a text and just its type is changed, so the file has to carry the type
    // separately from the value.
    p.setParamType("choice", Choice);
    p.setParam("path", "/data/file name.tvf");
    p.setParamType("path", Path);
    p.setParam("vec2d", Eigen::Vector2d(0.1, -0.0));
    p.setParam("vec3d", Eigen::Vector3d(kNaN, kInf, -kInf));
    p.setParam("vec4d", Eigen::Vector4d(1, 2, 3, 4));
    p.setParam("vec2i", Eigen::Vector2i(-1, 1));
    p.setParam("vec3i", Eigen::Vector3i(1, 2, 3));
    p.setParam("vec4i", Eigen::Vector4i(1, 2, 3, 4));
    p.setParam("mat3d", Eigen::Matrix3d((Eigen::Matrix3d() << 1, 2, 3, 4, 5, 6, 7, 8, 9).finished()));
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // 1/3 needs all its digits to come back, and its place at (0, 3) differs from (3, 0), so
    // swapped rows and columns would show.
    pose(0, 3) = 1.0 / 3.0;
    pose(2, 1) = 1e-17;
    p.setParam("mat4d", pose, Eigen::Matrix4d::Identity());
    p.setParam("vecXd", Eigen::VectorXd::LinSpaced(7, -1.0, 1.0));
    // Empty vectors and lists must come back as empty values of their own type, not as missing
    // parameters or texts.
    p.setParam("emptyVecXd", Eigen::VectorXd());
    p.setParam("doubleList", std::vector<double>{0.1, 1e-310, -0.0, kNaN});
    p.setParam("intList", std::vector<int>{1, -2, 3});
    p.setParam("emptyIntList", std::vector<int>{});
    // Commas, quotes, blanks and an empty element within a list: a plain split at commas would
    // give other elements.
    p.setParam("stringList", std::vector<std::string>{"a", "", "it's", "x, y", " <&> "});
    p.setParam("vec3dList", std::vector<Eigen::Vector3d>{{1, 2, 3}, {0.1, 0.2, 0.3}});
    p.setParamAttributes("int", "min: 0, max: 10, suffix: ' px', values: 'a, b'");
    p.setParamAttributes("enum", "label: 'Mode', values: 'A, B, C'");

    auto back = roundTrip(p);
    ASSERT_TRUE(back);
    // The tree holds NaN values, and NaN is not equal to itself under ==, so this comparison has
    // to count two of them as the same.
    EXPECT_TRUE(back->compareWith(p, Properties::CompareAll)) << PropertiesIO::toXMLString(*back);
    EXPECT_EQ(back->keys(), p.keys());
    for (std::string const& key : p.keys())
    {
      // Type and stored alternative are checked apart, since parameters such as a choice and a
      // plain text differ in type while both were set from a text.
      EXPECT_EQ(back->paramType(key), p.paramType(key)) << key;
      EXPECT_EQ(back->value(key)->index(), p.value(key)->index()) << key;
    }
    Mode m = Mode::A;
    EXPECT_TRUE(back->param("enum", m));
    EXPECT_EQ(m, Mode::C);
    Eigen::Matrix4d poseBack;
    EXPECT_TRUE(back->param("mat4d", poseBack));
    EXPECT_EQ(poseBack(0, 3), 1.0 / 3.0) << "row-major order and exact digits";
    EXPECT_EQ(poseBack(2, 1), 1e-17);
  }

  TEST(PropertiesXML, AwkwardDoublesKeepTheirExactBits)
  {
    // Among these, 1e-310 and denorm_min() are subnormal, 0.30000000000000004 needs 17 significant
    // digits to differ from 0.3, and 123456789012345678.0 lies above 2^53, where the nearest
    // double is 123456789012345680.
    double const values[] = {0.1,
                             1e-310,
                             -0.0,
                             0.0,
                             kNaN,
                             kInf,
                             -kInf,
                             1.0 / 3.0,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::epsilon(),
                             123456789012345678.0,
                             0.30000000000000004};
    Properties p;
    for (std::size_t i = 0; i < std::size(values); ++i)
      p.setParam("v" + std::to_string(i), values[i]);
    auto back = roundTrip(p);
    ASSERT_TRUE(back);
    for (std::size_t i = 0; i < std::size(values); ++i)
    {
      // A start value that is not in the list, so a parameter that was left unread would not pass
      // as correct.
      double d = 12345;
      ASSERT_TRUE(back->param("v" + std::to_string(i), d));
      // NaN has many bit patterns, so just being NaN is asked for here. The other values must
      // match bit for bit.
      if (std::isnan(values[i]))
        EXPECT_TRUE(std::isnan(d));
      else
        EXPECT_EQ(bits(d), bits(values[i])) << "value " << values[i] << " came back as " << d;
    }
  }

  TEST(PropertiesXML, AwkwardTextsRoundTripExactly)
  {
    // XML readers turn a raw tab or line break in an attribute into a blank, and "\r\n" into a
    // single line break first. Such characters survive just if they are written as character
    // references. The texts with "-->" and "]]>" look like ends of XML constructs but must stay
    // plain values.
    std::string const texts[] = {"",
                                 " ",
                                 "  leading",
                                 "trailing  ",
                                 "double \"quotes\" and 'single'",
                                 "<tag attr=\"x\">&amp;</tag>",
                                 "line\nbreak",
                                 "windows\r\nline",
                                 "\ttab\t",
                                 "\n",
                                 "unicode: µ ° ± → 日本",
                                 "-- comment end -->",
                                 "]]>",
                                 "a, b: 'c'"};
    Properties p;
    for (std::size_t i = 0; i < std::size(texts); ++i)
    {
      std::string const key = "t" + std::to_string(i);
      // The same text is used as value, as default and below as attributes, so it passes through
      // each of the three XML attributes.
      p.setParam(key, texts[i], texts[i]);
      p.setParamAttributes(key, texts[i]);
    }
    p.setParam("list", std::vector<std::string>(std::begin(texts), std::end(texts)));
    p.addSubProperties(" odd <name> & \"quotes\"")->setAttributes("\n");
    // Both formats must give back the same tree, so line breaks and indentation between elements
    // must not get into names or values.
    for (int format : {PropertiesIO::Indented, PropertiesIO::Compact})
    {
      auto back = roundTrip(p, format);
      ASSERT_TRUE(back);
      for (std::size_t i = 0; i < std::size(texts); ++i)
      {
        std::string const key = "t" + std::to_string(i);
        EXPECT_EQ(back->paramText(key), texts[i]) << "text " << i << " in format " << format;
        EXPECT_EQ(back->paramAttributes(key), texts[i]) << "attributes " << i;
      }
      EXPECT_TRUE(back->compareWith(p, Properties::CompareAll));
    }
  }

  TEST(PropertiesXML, NestedBlocksKeepNamesOrderAttributesAndDuplicates)
  {
    Properties p("Workspace");
    p.setAttributes("version: 36");
    p.setParam("workspaceVersion", 36);
    Properties* algorithms = p.addSubProperties("Algorithms");
    Properties* results = algorithms->addSubProperties("Reg.RegistrationResults");
    results->setAttributes("collapsible: false");
    // Block names need not be unique: three "Entry" blocks each hold two "Data" blocks, one filled
    // and one empty. Reading must neither merge nor reorder them.
    for (int i = 0; i < 3; ++i)
    {
      Properties* entry = results->addSubProperties("Entry");
      entry->setParam("name", "result " + std::to_string(i));
      // The 1 is widened to 64 bits first, since shifting an int by 60 to 62 places is undefined.
      entry->addSubProperties("Data")->setParam("hash", std::uint64_t(1) << (60 + i));
      entry->addSubProperties("Data");
    }
    results->addSubProperties("Empty");
    results->setParam("inputUids", "");

    auto back = roundTrip(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "Workspace");
    EXPECT_TRUE(back->compareWith(p, Properties::CompareAll));
    Properties const* resultsBack = back->subProperties("Algorithms")->subProperties("Reg.RegistrationResults");
    ASSERT_NE(resultsBack, nullptr);
    EXPECT_EQ(resultsBack->attribute("collapsible"), "false");
    // subPropertiesAll() gives the blocks of one name in file order, so index 2 is "result 2".
    auto entries = resultsBack->subPropertiesAll("Entry");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2]->paramOr("name", std::string()), "result 2");
    EXPECT_EQ(entries[2]->subPropertiesAll("Data").size(), 2u);
    // "Empty" was added last and must still be last, though it has no content.
    EXPECT_EQ(resultsBack->subProperties().back()->name(), "Empty");
  }

  TEST(PropertiesXML, TheWrittenFormIsTheDocumentedOne)
  {
    Properties p;
    p.setParam("maxIter", 200, 100);
    p.setParamAttributes("maxIter", "min: 0");
    p.addSubProperties("Entry")->setAttributes("hidden: true");
    std::string const xml = PropertiesIO::toXMLString(p, PropertiesIO::Indented, "Tarvonix Registration Results file");
    // An unnamed root gets no name attribute, nesting indents by two blanks, and elements without
    // children are closed in place. The comparison is character by character, so a change to the
    // written form has to be made here as well.
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<!--Tarvonix Registration Results file-->\n"
                   "<properties formatVersion=\"1\">\n"
                   "  <param name=\"maxIter\" type=\"int\" value=\"200\" default=\"100\" attributes=\"min: 0\" />\n"
                   "  <block name=\"Entry\" attributes=\"hidden: true\" />\n"
                   "</properties>\n");
    std::string const compact = PropertiesIO::toXMLString(p, PropertiesIO::Compact);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
  }

  TEST(PropertiesXML, HandWrittenFilesMayOmitTypesAndMixParamsWithBlocks)
  {
    auto p = PropertiesIO::fromXMLString("<properties>\n"
                                         "  <!-- a note -->\n"
                                         "  <block name=\"first\"><param name=\"x\" value=\"5\"/></block>\n"
                                         "  <param name=\"later\" type=\"vec3d\" value=\"1, 2, 3\"/>\n"
                                         "</properties>");
    ASSERT_TRUE(p);
    // Without a type attribute a parameter is a text. Asking for it as an int in the next line
    // converts "5" to 5.
    EXPECT_EQ(p->subProperties("first")->paramType("x"), String);
    EXPECT_EQ(p->subProperties("first")->paramOr("x", 0), 5);
    // eval() turns Eigen's Zero() expression into a real Vector3d, so the default passed in has
    // the same type as the stored value.
    EXPECT_EQ(p->paramOr("later", Eigen::Vector3d::Zero().eval()), Eigen::Vector3d(1, 2, 3));
  }

  TEST(PropertiesXML, MalformedInputGivesNothingAndAWarningNamingTheDefect)
  {
    struct Case
    {
      // The input, held as a view because some rows contain bytes that are no valid text.
      std::string_view xml;
      std::string_view defect;
    };
    // Lines count from 1, but the byte in a UTF-8 message counts from 0: "<properties>" takes 12
    // bytes and the text up to the opening quote of the value another 23, so the value starts at
    // byte 35. In the "caf" row a line break and three letters come on top, 35 + 1 + 3 = 39. 0xC0
    // 0xAF is an overlong form, 0xED 0xA0 0x80 encodes a surrogate, and 0xE2 0x82 is a three-byte
    // character cut short.
    Case const cases[] = {
        {"", "line 1: No document element found"},
        {"<properties><param name=\"a\"", "line 1: "},
        {"<properties>\n<block name=\"x\">\n</properties>", "line 3: Start-end tags mismatch"},
        {"<settings/>", "line 1: the root element is <settings>, not <properties>"},
        {"<properties>\n<param name=\"a\" type=\"complex\" value=\"1\"/></properties>",
         "line 2: parameter 'a' has the unknown type 'complex'"},
        {"<properties>\n\n<param name=\"a\" type=\"int\" value=\"1.5\"/></properties>",
         "line 3: parameter 'a' of type int has the invalid value '1.5'"},
        {"<properties><param name=\"a\" type=\"int\" value=\"1\" default=\"x\"/></properties>",
         "line 1: parameter 'a' of type int has the invalid default 'x'"},
        {"<properties><param name=\"a\" value=\"1\"/><param name=\"a\" value=\"2\"/></properties>",
         "line 1: parameter 'a' appears twice"},
        {"<properties><param type=\"int\" value=\"1\"/></properties>", "line 1: <param> without a name"},
        {"<properties><param name=\"a\" type=\"int\"/></properties>", "line 1: parameter 'a' has no value"},
        {"<properties><block/></properties>", "line 1: <block> without a name"},
        {"<properties><block name=\"b\"><value/></block></properties>", "line 1: unexpected element <value>"},
        {"<properties><param name=\"m\" type=\"mat3d\" value=\"1 2 3\"/></properties>",
         "line 1: parameter 'm' of type mat3d has the invalid value '1 2 3'"},
        // What the parser itself passes: a second root or text after it, unknown references, bytes that are no UTF-8.
        {"<properties/>\ntrailing words", "line 2: text after the root element"},
        {"<properties/>\n\n<properties/>", "line 3: a second root element <properties> follows <properties>"},
        {"<properties>\n<param name=\"a\" value=\"&nbsp;\"/></properties>", "line 2: '&nbsp;' is no XML entity"},
        {"<properties><param name=\"a\" value=\"x&#0;y\"/></properties>", "line 1: '&#0;' is no XML entity or character"},
        {"<properties><param name=\"a\" value=\"&#xD800;\"/></properties>", "'&#xD800;' is no XML entity"},
        {"<properties><param name=\"a\" value=\"fish & chips\"/></properties>", "'&' is no XML entity"},
        {"<properties>\n<param name=\"a\" value=\"caf\xe9\"/></properties>", "line 2: byte 39 is no UTF-8 text (0xE9)"},
        {"<properties><param name=\"a\" value=\"\xc0\xaf\"/></properties>", "byte 35 is no UTF-8 text (0xC0)"},
        {"<properties><param name=\"a\" value=\"\xed\xa0\x80\"/></properties>", "byte 35 is no UTF-8 text (0xED)"},
        {"<properties><param name=\"a\" value=\"\xe2\x82", "byte 35 is no UTF-8 text (0xE2)"},
    };
    for (Case const& c : cases)
    {
      // A new capture for each row, so the count of one record below means one warning for this
      // input.
      Log::ScopedCapture capture;
      // The second argument is the name that the warning gives for the source; no such file is
      // opened.
      EXPECT_EQ(PropertiesIO::fromXMLString(c.xml, "case.xml"), nullptr) << c.xml;
      auto const records = capture.sink().records();
      ASSERT_EQ(records.size(), 1u) << c.xml;
      EXPECT_EQ(records[0].level, Log::Warning);
      EXPECT_EQ(records[0].category, "Core.PropertiesIO");
      // rfind() with position 0 can match at the start alone, so this asks whether the message
      // begins with that text.
      EXPECT_EQ(records[0].message.rfind("Cannot read properties from 'case.xml': ", 0), 0u) << records[0].message;
      EXPECT_NE(records[0].message.find(c.defect), std::string::npos) << records[0].message;
    }
  }

  TEST(PropertiesXML, HandWrittenFilesWithDeclarationDocumentTypeCommentsAndReferencesStillRead)
  {
    // The byte order mark is skipped. "&#0;" inside the document type and the bare '&' in the
    // comment are accepted, though both are refused in a parameter's value. After the root,
    // comments, processing instructions and blank lines may follow, unlike text or a second
    // element.
    auto p = PropertiesIO::fromXMLString("\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                         "<!DOCTYPE properties [ <!ENTITY unused \"&#0;\"> ]>\n"
                                         "<!-- fish & chips -->\n"
                                         "<properties>\n"
                                         "  <param name=\"a\" value=\"&lt;&#x3bc;&#181;&#10;&amp;\"/>\n"
                                         "  <param name=\"b\" value=\"caf\xc3\xa9 \xf0\x9f\x99\x82\"/>\n"
                                         "</properties>\n<!-- after -->\n<?done?>\n\n");
    ASSERT_TRUE(p);
    // In order: '<', the Greek mu from hexadecimal 3bc, the micro sign from decimal 181, a line
    // break and '&'. The line break stays one because it was written as a reference; a raw one
    // would have been read as a blank.
    EXPECT_EQ(p->paramOr("a", std::string()), "<\xce\xbc\xc2\xb5\n&");
    EXPECT_EQ(p->paramOr("b", std::string()), "caf\xc3\xa9 \xf0\x9f\x99\x82");
  }

  TEST_F(PropertiesIOTest, SavesAndLoadsFilesWithAHeaderComment)
  {
    Properties p;
    p.setParam("workspaceVersion", 36);
    p.addSubProperties("Algorithms")->addSubProperties("Entry")->setParam("pose", std::vector<double>(16, 0.1));
    auto const path = file("results.vqr");
    ASSERT_TRUE(PropertiesIO::saveToXML(p, path, 0, "Tarvonix Registration Results file"));
    std::string const text = readFile(path);
    EXPECT_NE(text.find("<!--Tarvonix Registration Results file-->"), std::string::npos) << text;
    auto back = PropertiesIO::loadFromXML(path);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->compareWith(p, Properties::CompareAll));

    // XML allows neither "--" inside a comment nor '-' right before its end. This header has both,
    // so written unchanged it would make the file unreadable.
    ASSERT_TRUE(PropertiesIO::saveToXML(Properties(), path, 0, "a -- tricky - header-"));
    EXPECT_TRUE(PropertiesIO::loadFromXML(path)) << "the comment stays well-formed: " << readFile(path);
  }

  TEST_F(PropertiesIOTest, UnreadableFilesGiveNothingAndAWarningNamingTheFile)
  {
    auto const missing = file("missing.xml");
    auto const malformed = file("malformed.xml");
    // "maybe" is no bool, and it stands on the second line, which the warning expected below has
    // to name.
    writeFile(malformed, "<properties>\n  <param name=\"a\" type=\"bool\" value=\"maybe\"/>\n</properties>\n");
    Log::ScopedCapture capture;
    EXPECT_EQ(PropertiesIO::loadFromXML(missing), nullptr);
    EXPECT_EQ(PropertiesIO::loadFromXML(malformed), nullptr);
    // contains() compares the full message, so the path, the line number and the wording are all
    // pinned here.
    EXPECT_TRUE(
        capture.sink().contains(Log::Warning, "Core.PropertiesIO",
                                "Cannot read properties from '" + missing.string() + "': the file does not exist"));
    EXPECT_TRUE(capture.sink().contains(Log::Warning, "Core.PropertiesIO",
                                        "Cannot read properties from '" + malformed.string() +
                                            "': line 2: parameter 'a' of type bool has the invalid value 'maybe'"));
  }

  TEST_F(PropertiesIOTest, ReadingAFileTellsWhyItGaveNoTreeWithoutLogging)
  {
    std::string const valid = "<properties name=\"Reg.X\">\n  <param name=\"a\" type=\"int\" value=\"1\"/>\n"
                              "</properties>\n";
    writeFile(file("valid.xml"), valid);
    writeFile(file("truncated.xml"), valid.substr(0, valid.size() / 2));
    writeFile(file("garbage.xml"), "\x89PNG\r\n\x1a\n binary");
    writeFile(file("empty.xml"), "");
    writeFile(file("other.xml"), "<?xml version=\"1.0\"?>\n<settings/>\n");
    // A higher format version is no error: the tree is still read, and the caller gets a warning
    // along with it.
    writeFile(file("newer.xml"), "<properties formatVersion=\"2\"/>");
    // A folder under a file's name, which exists but can't be read as a file.
    std::filesystem::create_directories(file("folder.xml"));

    struct Case
    {
      char const* name;
      char const* error; ///< a part of the reason; empty for a tree
      // Compared in full, unlike the error, so an empty text here means that no warning may come
      // back.
      char const* warning;
    };
    Case const cases[] = {
        {"valid.xml", "", ""},
        {"missing.xml", "the file does not exist", ""},
        {"folder.xml", "it is a folder", ""},
        {"truncated.xml", "line 2: ", ""},
        {"garbage.xml", "line ", ""},
        {"empty.xml", "line 1: No document element found", ""},
        {"other.xml", "line 2: the root element is <settings>, not <properties>", ""},
        {"newer.xml", "", "the newer format version 2; reading it anyway"},
    };
    Log::ScopedCapture capture;
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      PropertiesIO::ReadResult const read = PropertiesIO::readXMLFile(file(c.name));
      // Tree and error exclude each other: there is an error text exactly when there is no tree. A
      // warning can come with a tree.
      EXPECT_EQ(read.properties == nullptr, *c.error != '\0');
      EXPECT_EQ(read.error.empty(), *c.error == '\0') << read.error;
      EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
      EXPECT_EQ(read.warning, c.warning);
    }
    EXPECT_EQ(PropertiesIO::readXMLFile(file("valid.xml")).properties->name(), "Reg.X");
    // readXMLFile() hands the reason back in its result, while loadFromXML() above writes it to
    // the log. Logging here too would report a defect twice for callers that log the result.
    EXPECT_TRUE(capture.sink().records().empty()) << "the caller reports the reason";
  }

  TEST_F(PropertiesIOTest, AFileThatCannotBeWrittenIsReported)
  {
    Log::ScopedCapture capture;
    // The parent folder is not created, and saving must not create it either but return false.
    auto const path = file("no-such-folder") / "file.xml";
    EXPECT_FALSE(PropertiesIO::saveToXML(Properties(), path));
    // The last part of the message is the system's own text for a missing path component.
    EXPECT_TRUE(
        capture.sink().contains(Log::Warning, "Core.PropertiesIO",
                                "Cannot write properties to '" + path.string() + "': No such file or directory"));
  }

  TEST(PropertiesXML, TreesNestedTooDeeplyAreRefusedNotRecursedInto)
  {
    // Builds a root with the given number of blocks inside each other. The root itself isn't
    // counted: nested(2) gives two blocks within <properties>.
    auto nested = [](int depth)
    {
      std::string xml = "<properties>";
      for (int i = 0; i < depth; ++i)
        xml += "<block name=\"b\">";
      for (int i = 0; i < depth; ++i)
        xml += "</block>";
      return xml + "</properties>";
    };
    // Exactly at the limit: 200 levels are still read, one more is refused.
    EXPECT_TRUE(Tarvonix::PropertiesIO::fromXMLString(nested(200)));
    Tarvonix::Log::ScopedCapture log;
    EXPECT_FALSE(Tarvonix::PropertiesIO::fromXMLString(nested(201)));
    // Deep enough that reading it by plain recursion could exhaust the stack, so the depth must be
    // refused before the tree is walked to its end.
    EXPECT_FALSE(Tarvonix::PropertiesIO::fromXMLString(nested(100000)));
    EXPECT_TRUE(log.sink().containsText("nested deeper than 200 levels"));
  }
} // namespace PropertiesIOTestFile
