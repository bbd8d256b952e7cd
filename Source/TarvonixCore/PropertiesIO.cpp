// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/PropertiesIO.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <cerrno>
#include <system_error>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Tarvonix::PropertiesIO
{
  namespace
  {
    // Converts Properties trees to XML and back through pugixml. Writing to a string or a file
    // goes through buildDocument, which fills the document that is then serialised. Reading text
    // or a file ends in readXMLString: it checks the bytes as UTF-8, parses them, refuses stray
    // content beside the root and unknown references, and then lets Reader turn the elements into
    // a tree. readXMLString and readXMLFile report through a ReadResult without logging;
    // fromXMLString and loadFromXML wrap them, log the defect and hand out the tree. Defects are
    // located by byte offset in the input, which lineAt turns into a line number.
    constexpr std::string_view g_category = "Core.PropertiesIO";
    // Written to the root element by buildDocument and compared by readXMLString, where a higher
    // number gives a warning and the tree is still read.
    constexpr int g_formatVersion = 1;
    /// Deepest nesting of blocks that a reader accepts; real trees stay far below it.
    constexpr int g_maxBlockDepth = 200;

    // Fills `node` with the block's own attributes, then its parameters, then its sub-blocks,
    // calling itself for each sub-block. The caller has already created `node` and given it its
    // name, so the root and nested blocks share this code.
    void writeBlock(Properties const& block, pugi::xml_node node)
    {
      // An empty text is left out; readBlock gets the same empty text back, because pugixml gives
      // "" for a missing attribute.
      if (!block.attributes().empty())
        node.append_attribute("attributes") = block.attributes().c_str();
      for (PropertiesDetail::Entry const& entry : block.entries())
      {
        pugi::xml_node param = node.append_child("param");
        param.append_attribute("name") = entry.key.c_str();
        // The temporary string lives until the end of the statement, and pugixml has copied its
        // characters by then.
        param.append_attribute("type") = std::string(PropertiesDetail::typeName(entry.type)).c_str();
        param.append_attribute("value") = PropertiesDetail::toText(entry.value).c_str();
        // Absence means that the parameter has no default, so a default whose text is empty is
        // still written.
        if (entry.defaultValue)
          param.append_attribute("default") = PropertiesDetail::toText(*entry.defaultValue).c_str();
        if (!entry.attributes.empty())
          param.append_attribute("attributes") = entry.attributes.c_str();
      }
      for (Properties const* sub : block.subProperties())
      {
        pugi::xml_node child = node.append_child("block");
        child.append_attribute("name") = sub->name().c_str();
        writeBlock(*sub, child);
      }
    }

    // Makes a header fit for an XML comment, which may neither contain "--" nor end in '-'. A
    // blank goes between adjacent hyphens: "a---b" becomes "a- --b" and then "a- - -b".
    std::string commentText(std::string_view header)
    {
      std::string text(header);
      std::size_t pos = 0;
      // The search resumes at the same position, not behind it, so the second hyphen of one pair
      // is also tested as the first of the next.
      while ((pos = text.find("--", pos)) != std::string::npos)
        text.insert(pos + 1, " ");
      // A closing '-' would join the comment's end mark to form "--->", so a blank is put between
      // them.
      if (!text.empty() && text.back() == '-')
        text += ' ';
      return text;
    }

    // Appends the nodes in the order in which they are saved: declaration, optional comment, root.
    // `doc` is expected to be empty, since the XML declaration has to come first.
    void buildDocument(Properties const& properties, std::string_view header, pugi::xml_document& doc)
    {
      pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
      declaration.append_attribute("version") = "1.0";
      declaration.append_attribute("encoding") = "UTF-8";
      if (!header.empty())
        doc.append_child(pugi::node_comment).set_value(commentText(header).c_str());
      pugi::xml_node root = doc.append_child("properties");
      root.append_attribute("formatVersion") = g_formatVersion;
      if (!properties.name().empty())
        root.append_attribute("name") = properties.name().c_str();
      writeBlock(properties, root);
    }

    // Anything other than Compact gives the indented layout, so an unknown number is no error.
    unsigned flagsFor(int format)
    {
      return format == Compact ? pugi::format_raw : pugi::format_indent;
    }

    /// Reads XML into a tree; on a defect, fills `defect` and `offset` (into the text) and returns false.
    class Reader
    {
    public:
      // Fills `block` from the children of `node` and stops at the first defect. The root is read
      // at depth 0, so a block at depth 200 is accepted and one at 201 refused. After a failure
      // `block` may hold part of the content; readXMLString then discards the whole tree.
      bool readBlock(pugi::xml_node node, Properties& block, int depth = 0)
      {
        // Files come from anywhere: a hostile nesting depth must not exhaust the stack here or in the
        // recursive copies and destructors of the tree later.
        if (depth > g_maxBlockDepth)
          return fail(node, fmt::format("blocks nested deeper than {} levels", g_maxBlockDepth));
        block.setAttributes(node.attribute("attributes").value());
        for (pugi::xml_node child : node.children())
        {
          // Text between the elements of a block is skipped, unlike text after the root, which
          // outsideRootDefect refuses.
          if (child.type() != pugi::node_element)
            continue;
          std::string_view const element = child.name();
          if (element == "param")
          {
            if (!readParam(child, block))
              return false;
          }
          else if (element == "block")
          {
            pugi::xml_attribute name = child.attribute("name");
            // Tests whether the attribute exists, not whether it has content: name="" passes.
            if (!name)
              return fail(child, "<block> without a name");
            // The sub-block joins its parent before its content is read. Names are not checked for
            // repetition here, as the format allows sibling blocks of the same name.
            if (!readBlock(child, *block.addSubProperties(name.value()), depth + 1))
              return false;
          }
          else
            return fail(child, "unexpected element <" + std::string(element) + ">");
        }
        return true;
      }

      // Records the defect with the position of `node` and returns false, so that callers can
      // write `return fail(...)`. The callers pass false on unchanged, which keeps the first
      // defect.
      bool fail(pugi::xml_node node, std::string defect)
      {
        m_offset = node.offset_debug();
        m_defect = std::move(defect);
        return false;
      }

      std::string const& defect() const { return m_defect; }
      std::ptrdiff_t offset() const { return m_offset; }

    private:
      // Checks the parts in turn and hands the entry to the block as the last step, so a defective
      // parameter leaves no half-filled entry behind.
      bool readParam(pugi::xml_node node, Properties& block)
      {
        pugi::xml_attribute name = node.attribute("name");
        if (!name)
          return fail(node, "<param> without a name");
        std::string const key = name.value();
        // Keys have to be unique within one block; the same key in another block is no conflict.
        if (block.hasParam(key))
          return fail(node, "parameter '" + String::quotedFromFile(key) + "' appears twice");
        pugi::xml_attribute typeAttribute = node.attribute("type");
        // Stands when the attribute is missing; a type that is given but unknown is refused rather
        // than read as text.
        PropertiesDetail::ParamType type = PropertiesDetail::String;
        if (typeAttribute)
        {
          type = PropertiesDetail::typeFromName(typeAttribute.value());
          if (type == PropertiesDetail::None)
            return fail(node, "parameter '" + String::quotedFromFile(key) + "' has the unknown type '" +
                                  String::quotedFromFile(typeAttribute.value()) + "'");
        }
        // A missing value is a defect, while value="" goes on to parseText, which decides whether
        // the type accepts an empty text.
        pugi::xml_attribute value = node.attribute("value");
        if (!value)
          return fail(node, "parameter '" + String::quotedFromFile(key) + "' has no value");
        PropertiesDetail::Entry entry;
        entry.key = key;
        entry.type = type;
        entry.attributes = node.attribute("attributes").value();
        std::optional<PropertiesDetail::Value> parsed = PropertiesDetail::parseText(value.value(), type);
        if (!parsed)
          return fail(node, "parameter '" + String::quotedFromFile(key) + "' of type " +
                                std::string(PropertiesDetail::typeName(type)) + " has the invalid value '" +
                                String::quotedFromFile(value.value()) + "'");
        entry.value = std::move(*parsed);
        if (pugi::xml_attribute defaultValue = node.attribute("default"))
        {
          // Parsed with the parameter's own type, so an int parameter needs an int default. An
          // unreadable default fails the whole read instead of being dropped.
          entry.defaultValue = PropertiesDetail::parseText(defaultValue.value(), type);
          if (!entry.defaultValue)
            return fail(node, "parameter '" + String::quotedFromFile(key) + "' of type " +
                                  std::string(PropertiesDetail::typeName(type)) + " has the invalid default '" +
                                  String::quotedFromFile(defaultValue.value()) + "'");
        }
        block.setEntry(std::move(entry));
        return true;
      }

      // Both fields have a meaning only after readBlock has returned false.
      std::string m_defect;
      std::ptrdiff_t m_offset = 0;
    };

    int lineAt(std::string_view text, std::ptrdiff_t offset)
    {
      auto const end = text.begin() + std::clamp<std::ptrdiff_t>(offset, 0, std::ptrdiff_t(text.size()));
      return 1 + static_cast<int>(std::count(text.begin(), end, '\n'));
    }

    /// Offset of the first byte of `text` that does not belong to a well-formed UTF-8 sequence (overlong forms,
    /// surrogates and code points beyond U+10FFFF included), or none.
    std::optional<std::size_t> invalidUtf8(std::string_view text)
    {
      std::size_t i = 0;
      while (i < text.size())
      {
        // Goes through unsigned char because plain char may be signed, and bytes from 0x80 up
        // would then compare as negative numbers.
        auto const byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char const lead = byte(i);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
        if (lead < 0x80)
          length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
          length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
          length = 3;
          // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above
          // 0x9F would be a surrogate. ED A0 80, for instance, would encode U+D800 and is refused.
          low = lead == 0xE0 ? 0xA0 : 0x80;
          high = lead == 0xED ? 0x9F : 0xBF;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
          length = 4;
          // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
          // exceed U+10FFFF.
          low = lead == 0xF0 ? 0x90 : 0x80;
          high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        else
          return i;
        // A sequence cut off by the end of the text is reported at its lead byte; this check also
        // keeps the loop below from reading past the end.
        if (text.size() - i < length)
          return i;
        for (std::size_t k = 1; k < length; ++k)
          if (byte(i + k) < (k == 1 ? low : 0x80) || byte(i + k) > (k == 1 ? high : 0xBF))
            return i;
        i += length;
      }
      return std::nullopt;
    }

    /// Whether `reference` ("&...;") names one of XML's five entities or a character XML allows.
    bool isKnownReference(std::string_view reference)
    {
      // Strips '&' and ';', which needs at least two characters; unknownReference checks the size
      // before it calls.
      std::string_view const name = reference.substr(1, reference.size() - 2);
      if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot")
        return true;
      if (name.size() < 2 || name[0] != '#')
        return false;
      bool const hex = name[1] == 'x';
      std::string_view const digits = name.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      // "&#x41;" leaves the digits "41", read as hexadecimal 65. A number too large for 32 bits
      // sets `ec`, and a stray character as in "&#12a;" stops `end` early; both are refused.
      auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return false;
      // NUL, surrogates and numbers beyond Unicode are no characters; a NUL would also end the value early.
      return code != 0 && !(code >= 0xD800 && code <= 0xDFFF) && code <= 0x10FFFF;
    }

    /// The first reference in the markup of a parsed document that is no XML entity or character, with its offset;
    /// the parser passes such references through as text. Comments, CDATA sections, processing instructions and
    /// the document type are skipped: their '&' is no reference.
    std::optional<std::pair<std::size_t, std::string_view>> unknownReference(std::string_view xml)
    {
      std::size_t i = 0;
      auto const skipTo = [&](std::string_view end)
      {
        // Without an end mark the scan jumps to the end of the text, which also ends the outer
        // loop.
        std::size_t const found = xml.find(end, i);
        i = found == std::string_view::npos ? xml.size() : found + end.size();
      };
      while (i < xml.size())
      {
        std::string_view const rest = xml.substr(i);
        if (rest.starts_with("<!--"))
          skipTo("-->");
        else if (rest.starts_with("<![CDATA["))
          skipTo("]]>");
        else if (rest.starts_with("<?"))
          skipTo("?>");
        else if (rest.starts_with("<!"))
        {
          // The document type, with an internal subset in brackets.
          std::size_t const bracket = rest.find('[');
          std::size_t const close = rest.find('>');
          // A bracket before the first '>' means an internal subset, whose declarations contain
          // '>' themselves, so the skip has to run to "]>".
          skipTo(bracket != std::string_view::npos && bracket < close ? "]>" : ">");
        }
        else if (rest.front() == '&')
        {
          // The name ends at the first of these characters, and only a ';' completes a reference.
          // For "a & b" the blank comes first, so the lone "&" is what gets reported.
          std::size_t const semicolon = rest.find_first_of(";<&\"' \t\r\n", 1);
          std::string_view const reference =
              rest.substr(0, semicolon != std::string_view::npos && rest[semicolon] == ';' ? semicolon + 1 : 1);
          if (reference.size() < 3 || !isKnownReference(reference))
            return std::pair{i, reference};
          i += reference.size();
        }
        else
          ++i;
      }
      return std::nullopt;
    }

    /// What the parser accepts although it is no well-formed XML document: a second root element, or text after the
    /// root (a cut or appended file). Text before the root is let through, as it always was: a file saved from a
    /// terminal may begin with a note the command printed. Empty when there is none.
    std::string outsideRootDefect(pugi::xml_document const& doc, std::string_view xml)
    {
      pugi::xml_node root;
      for (pugi::xml_node node : doc.children())
        if (node.type() == pugi::node_element)
        {
          // Nodes come in document order, so a set `root` means that this element stands behind
          // it.
          if (root)
            return fmt::format("line {}: a second root element <{}> follows <{}>", lineAt(xml, node.offset_debug()),
                               node.name(), root.name());
          root = node;
        }
        else if (root && (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata))
        {
          // The text node starts with the white space before its words.
          std::size_t const words = xml.find_first_not_of(" \t\r\n", std::size_t(std::max<std::ptrdiff_t>(node.offset_debug(), 0)));
          return fmt::format("line {}: text after the root element",
                             lineAt(xml, std::ptrdiff_t(std::min(words, xml.size()))));
        }
      return {};
    }

    void warn(std::string_view source, std::string_view defect)
    {
      Log::write(Log::Warning, g_category, "Cannot read properties from '{}': {}", source, defect);
    }

    // Leaves `properties` null and `warning` empty; callers recognise a failure by the null tree.
    ReadResult failure(std::string error)
    {
      ReadResult read;
      read.error = std::move(error);
      return read;
    }

    // Does nothing when the warning is empty, so callers need no test of their own.
    void warnOfNewerFormat(ReadResult const& read, std::string_view source)
    {
      if (!read.warning.empty())
        Log::write(Log::Warning, g_category, "'{}' has {}", source, read.warning);
    }
  } // namespace

  std::string toXMLString(Properties const& properties, int format, std::string_view header)
  {
    pugi::xml_document doc;
    buildDocument(properties, header, doc);
    std::ostringstream stream;
    // The declaration is already a node of the document; the flag concerns just the one pugixml
    // would add by itself.
    doc.save(stream, "  ", flagsFor(format) | pugi::format_no_declaration, pugi::encoding_utf8);
    return stream.str();
  }

  ReadResult readXMLString(std::string_view xml)
  {
    // Comes before parsing because pugixml does not validate UTF-8 and would take malformed bytes
    // into names and values.
    if (std::optional<std::size_t> const bad = invalidUtf8(xml))
      return failure(fmt::format("line {}: byte {} is no UTF-8 text (0x{:02X})", lineAt(xml, std::ptrdiff_t(*bad)),
                                 *bad, static_cast<unsigned char>(xml[*bad])));
    pugi::xml_document doc;
    // As a fragment, so that text and elements beside the root stay in the tree, to be refused below.
    pugi::xml_parse_result const parsed =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
    if (!parsed)
      return failure(fmt::format("line {}: {}", lineAt(xml, parsed.offset), parsed.description()));
    // In fragment mode the parser reports success for empty or blank text too, so this case needs
    // its own check.
    if (!doc.first_child())
      return failure("line 1: No document element found");
    if (std::string const defect = outsideRootDefect(doc, xml); !defect.empty())
      return failure(defect);
    // Runs after a successful parse, and on the original text: in the tree a reference that was
    // passed through can no longer be told from an escaped "&amp;".
    if (auto const reference = unknownReference(xml))
      return failure(fmt::format("line {}: '{}' is no XML entity or character",
                                 lineAt(xml, std::ptrdiff_t(reference->first)),
                                 String::quotedFromFile(reference->second)));
    pugi::xml_node root = doc.document_element();
    // `root` is still null when the text holds no element, for example just words.
    if (!root || std::string_view(root.name()) != "properties")
      return failure(root ? fmt::format("line {}: the root element is <{}>, not <properties>",
                                        lineAt(xml, root.offset_debug()), root.name())
                          : std::string("no root element"));
    auto properties = std::make_unique<Properties>(root.attribute("name").value());
    Reader reader;
    if (!reader.readBlock(root, *properties))
      return failure(fmt::format("line {}: {}", lineAt(xml, reader.offset()), reader.defect()));
    ReadResult read;
    read.properties = std::move(properties);
    // A newer format may hold what this reader skips.
    if (root.attribute("formatVersion").as_int(g_formatVersion) > g_formatVersion)
      read.warning = fmt::format("the newer format version {}; reading it anyway",
                                 root.attribute("formatVersion").value());
    return read;
  }

  std::unique_ptr<Properties> fromXMLString(std::string_view xml, std::string_view sourceName)
  {
    ReadResult read = readXMLString(xml);
    if (!read.properties)
    {
      warn(sourceName, read.error);
      return nullptr;
    }
    warnOfNewerFormat(read, sourceName);
    // The move is needed because `properties` is a member of a local object, which a return
    // statement does not move by itself.
    return std::move(read.properties);
  }

  bool saveToXML(Properties const& properties, std::filesystem::path const& file, int format, std::string_view header)
  {
    pugi::xml_document doc;
    buildDocument(properties, header, doc);
    std::ostringstream text;
    doc.save(text, "  ", flagsFor(format) | pugi::format_no_declaration, pugi::encoding_utf8);
    // The text is complete in memory before the file is touched. The view points into the stream's
    // buffer, so `text` has to outlive the call; an empty answer means success.
    if (std::string const why = Filesystem::File(file).write({ByteBufferView(text.view())}); !why.empty())
    {
      Log::write(Log::Warning, g_category, "Cannot write properties to '{}': {}", file.string(), why);
      return false;
    }
    return true;
  }

  ReadResult readXMLFile(std::filesystem::path const& file)
  {
    std::error_code error;
    // The overload with an error code does not throw. The code itself is not examined: a failure
    // other than a missing file shows up when the stream is opened.
    std::filesystem::file_status const status = std::filesystem::status(file, error);
    if (status.type() == std::filesystem::file_type::not_found)
      return failure("the file does not exist");
    // Tested separately because on some systems a folder can be opened as a stream and fails only
    // when read.
    if (status.type() == std::filesystem::file_type::directory)
      return failure("it is a folder");
    // Binary mode keeps line endings untranslated, so the parser sees the bytes as they are in the
    // file.
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
    {
      // Copied at once, since building the message may change errno.
      int const reason = errno;
      return failure(reason == 0 ? "the file cannot be opened"
                                 : "the file cannot be opened: " + std::generic_category().message(reason));
    }
    std::string text;
    try
    {
      // A device or a special file may fail while being read; the stream reports that by an exception.
      text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    catch (std::exception const& e)
    {
      return failure(std::string("the file cannot be read: ") + e.what());
    }
    if (stream.bad())
      return failure("the file cannot be read");
    return readXMLString(text);
  }

  std::unique_ptr<Properties> loadFromXML(std::filesystem::path const& file)
  {
    ReadResult read = readXMLFile(file);
    // Needs no early return: a failed read carries no warning, so the call below stays silent and
    // a null pointer is returned.
    if (!read.properties)
      warn(file.string(), read.error);
    warnOfNewerFormat(read, file.string());
    return std::move(read.properties);
  }
} // namespace Tarvonix::PropertiesIO
