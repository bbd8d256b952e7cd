// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/PropertiesIO.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Log.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Tarvonix::PropertiesIO
{
  namespace
  {
    constexpr std::string_view g_category = "Core.PropertiesIO";
    constexpr int g_formatVersion = 1;
    /// Deepest nesting of blocks that a reader accepts; real trees stay far below it.
    constexpr int g_maxBlockDepth = 200;

    void writeBlock(Properties const& block, pugi::xml_node node)
    {
      if (!block.attributes().empty())
        node.append_attribute("attributes") = block.attributes().c_str();
      for (PropertiesDetail::Entry const& entry : block.entries())
      {
        pugi::xml_node param = node.append_child("param");
        param.append_attribute("name") = entry.key.c_str();
        param.append_attribute("type") = std::string(PropertiesDetail::typeName(entry.type)).c_str();
        param.append_attribute("value") = PropertiesDetail::toText(entry.value).c_str();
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

    std::string commentText(std::string_view header)
    {
      std::string text(header);
      std::size_t pos = 0;
      while ((pos = text.find("--", pos)) != std::string::npos)
        text.insert(pos + 1, " ");
      if (!text.empty() && text.back() == '-')
        text += ' ';
      return text;
    }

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

    unsigned flagsFor(int format)
    {
      return format == Compact ? pugi::format_raw : pugi::format_indent;
    }

    /// Reads XML into a tree; on a defect, fills `defect` and `offset` (into the text) and returns false.
    class Reader
    {
    public:
      bool readBlock(pugi::xml_node node, Properties& block, int depth = 0)
      {
        // Files come from anywhere: a hostile nesting depth must not exhaust the stack here or in the
        // recursive copies and destructors of the tree later.
        if (depth > g_maxBlockDepth)
          return fail(node, fmt::format("blocks nested deeper than {} levels", g_maxBlockDepth));
        block.setAttributes(node.attribute("attributes").value());
        for (pugi::xml_node child : node.children())
        {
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
            if (!name)
              return fail(child, "<block> without a name");
            if (!readBlock(child, *block.addSubProperties(name.value()), depth + 1))
              return false;
          }
          else
            return fail(child, "unexpected element <" + std::string(element) + ">");
        }
        return true;
      }

      bool fail(pugi::xml_node node, std::string defect)
      {
        m_offset = node.offset_debug();
        m_defect = std::move(defect);
        return false;
      }

      std::string const& defect() const { return m_defect; }
      std::ptrdiff_t offset() const { return m_offset; }

    private:
      bool readParam(pugi::xml_node node, Properties& block)
      {
        pugi::xml_attribute name = node.attribute("name");
        if (!name)
          return fail(node, "<param> without a name");
        std::string const key = name.value();
        if (block.hasParam(key))
          return fail(node, "parameter '" + key + "' appears twice");
        pugi::xml_attribute typeAttribute = node.attribute("type");
        PropertiesDetail::ParamType type = PropertiesDetail::String;
        if (typeAttribute)
        {
          type = PropertiesDetail::typeFromName(typeAttribute.value());
          if (type == PropertiesDetail::None)
            return fail(node, "parameter '" + key + "' has the unknown type '" + typeAttribute.value() + "'");
        }
        pugi::xml_attribute value = node.attribute("value");
        if (!value)
          return fail(node, "parameter '" + key + "' has no value");
        PropertiesDetail::Entry entry;
        entry.key = key;
        entry.type = type;
        entry.attributes = node.attribute("attributes").value();
        std::optional<PropertiesDetail::Value> parsed = PropertiesDetail::parseText(value.value(), type);
        if (!parsed)
          return fail(node, "parameter '" + key + "' of type " + std::string(PropertiesDetail::typeName(type)) +
                                " has the invalid value '" + value.value() + "'");
        entry.value = std::move(*parsed);
        if (pugi::xml_attribute defaultValue = node.attribute("default"))
        {
          entry.defaultValue = PropertiesDetail::parseText(defaultValue.value(), type);
          if (!entry.defaultValue)
            return fail(node, "parameter '" + key + "' of type " + std::string(PropertiesDetail::typeName(type)) +
                                  " has the invalid default '" + defaultValue.value() + "'");
        }
        block.setEntry(std::move(entry));
        return true;
      }

      std::string m_defect;
      std::ptrdiff_t m_offset = 0;
    };

    int lineAt(std::string_view text, std::ptrdiff_t offset)
    {
      auto const end = text.begin() + std::clamp<std::ptrdiff_t>(offset, 0, std::ptrdiff_t(text.size()));
      return 1 + static_cast<int>(std::count(text.begin(), end, '\n'));
    }

    void warn(std::string_view source, std::string_view defect)
    {
      Log::write(Log::Warning, g_category, "Cannot read properties from '{}': {}", source, defect);
    }

    ReadResult failure(std::string error)
    {
      ReadResult read;
      read.error = std::move(error);
      return read;
    }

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
    doc.save(stream, "  ", flagsFor(format) | pugi::format_no_declaration, pugi::encoding_utf8);
    return stream.str();
  }

  ReadResult readXMLString(std::string_view xml)
  {
    pugi::xml_document doc;
    pugi::xml_parse_result const parsed =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
      return failure(fmt::format("line {}: {}", lineAt(xml, parsed.offset), parsed.description()));
    pugi::xml_node root = doc.document_element();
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
    return std::move(read.properties);
  }

  bool saveToXML(Properties const& properties, std::filesystem::path const& file, int format, std::string_view header)
  {
    pugi::xml_document doc;
    buildDocument(properties, header, doc);
    std::ostringstream text;
    doc.save(text, "  ", flagsFor(format) | pugi::format_no_declaration, pugi::encoding_utf8);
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
    std::filesystem::file_status const status = std::filesystem::status(file, error);
    if (status.type() == std::filesystem::file_type::not_found)
      return failure("the file does not exist");
    if (status.type() == std::filesystem::file_type::directory)
      return failure("it is a folder");
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
    {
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
    if (!read.properties)
      warn(file.string(), read.error);
    warnOfNewerFormat(read, file.string());
    return std::move(read.properties);
  }
} // namespace Tarvonix::PropertiesIO
