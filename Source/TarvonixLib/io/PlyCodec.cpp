// SPDX-License-Identifier: Apache-2.0
// PLY meshes and point clouds: the header declares elements with their counts and properties, the body holds them
// as ASCII text or as packed binary values of either byte order.
#include "TarvonixLib/io/FileDefect.h"
#include "TarvonixLib/io/GeometryFileContent.h"

#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

namespace Tarvonix
{
  namespace
  {
    // The value types a property can be declared with. The type sets the byte width and decoding
    // in a binary body; in a text body readText parses each value as a double whatever its type.
    enum class Scalar
    {
      Int8,
      UInt8,
      Int16,
      UInt16,
      Int32,
      UInt32,
      Float32,
      Float64
    };

    // Two spellings share one type, so "uchar" and "uint8" both give UInt8. The match is exact and
    // case-sensitive; an unknown name gives nullopt, which parseHeader reports as an invalid
    // property declaration.
    std::optional<Scalar> scalarOf(std::string_view name)
    {
      struct Name
      {
        std::string_view text;
        Scalar type;
      };
      static constexpr std::array<Name, 16> names = {{{"char", Scalar::Int8},
                                                      {"int8", Scalar::Int8},
                                                      {"uchar", Scalar::UInt8},
                                                      {"uint8", Scalar::UInt8},
                                                      {"short", Scalar::Int16},
                                                      {"int16", Scalar::Int16},
                                                      {"ushort", Scalar::UInt16},
                                                      {"uint16", Scalar::UInt16},
                                                      {"int", Scalar::Int32},
                                                      {"int32", Scalar::Int32},
                                                      {"uint", Scalar::UInt32},
                                                      {"uint32", Scalar::UInt32},
                                                      {"float", Scalar::Float32},
                                                      {"float32", Scalar::Float32},
                                                      {"double", Scalar::Float64},
                                                      {"float64", Scalar::Float64}}};
      for (Name const& n : names)
        if (n.text == name)
          return n.type;
      return std::nullopt;
    }

    // The packed size in bytes. It must agree with the C++ type decode picks for the same
    // enumerator, because readBinary copies and byte-swaps just this many bytes before decode
    // reads them.
    std::size_t sizeOf(Scalar type)
    {
      switch (type)
      {
      case Scalar::Int8:
      case Scalar::UInt8:
        return 1;
      case Scalar::Int16:
      case Scalar::UInt16:
        return 2;
      case Scalar::Int32:
      case Scalar::UInt32:
      case Scalar::Float32:
        return 4;
      case Scalar::Float64:
        return 8;
      }
      return 1;
    }

    // Lets parseHeader refuse a list whose length would be stored as a floating-point number.
    bool isInteger(Scalar type)
    {
      return type != Scalar::Float32 && type != Scalar::Float64;
    }

    // For a list, `type` is the type of its items and `countType` that of the length stored before
    // them. For a single value `countType` plays no part.
    struct Property
    {
      std::string name;
      Scalar type = Scalar::Float32;
      bool isList = false;
      Scalar countType = Scalar::UInt8;
    };

    // `properties` keeps the order of the header lines, which is also the order of the values in
    // the body, so it must not be sorted.
    struct Element
    {
      std::string name;
      std::size_t count = 0;
      std::vector<Property> properties;

      /// The fewest bytes (binary) or characters (ASCII) one element can take: a guard against counts that the
      /// file cannot hold, checked before anything is allocated.
      std::size_t minimumSize(bool binary) const
      {
        // A list adds only its length field, since it may hold no items. Three floats and a list
        // with a uchar length need at least 12 + 1 = 13 bytes in binary, and 4 characters in text.
        std::size_t size = 0;
        for (Property const& p : properties)
          size += binary ? sizeOf(p.isList ? p.countType : p.type) : 1;
        // An element without properties would give 0, and readBody divides by this result; the
        // floor of 1 also makes such an element's count subject to the size of the body.
        return std::max<std::size_t>(size, 1);
      }
    };

    enum class Format
    {
      Ascii,
      BinaryLittleEndian,
      BinaryBigEndian
    };

    // `bodyOffset` counts from the start of the file to the first byte after the end_header line.
    struct PlyHeader
    {
      Format format = Format::Ascii;
      std::vector<Element> elements;
      std::size_t bodyOffset = 0;
    };

    // Splits at whitespace. The results are views into the caller's bytes and hold only as long as
    // those do. A carriage return counts as whitespace, so lines ending in "\r\n" give the same
    // words as lines ending in "\n".
    std::vector<std::string_view> words(std::string_view line)
    {
      std::vector<std::string_view> result;
      std::size_t i = 0;
      while (i < line.size())
      {
        // The cast is needed because isspace is undefined for negative values, which a plain char
        // above 127 can have.
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
          ++i;
        std::size_t const start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
          ++i;
        // Whitespace at the end of the line leaves `start` at the line's size; without this test
        // it would add an empty word, and the word counts checked in parseHeader and
        // vertexShortfall would be off.
        if (i > start)
          result.push_back(line.substr(start, i - start));
      }
      return result;
    }

    std::size_t parseCount(std::string_view text, std::string_view element)
    {
      std::size_t value = 0;
      auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // from_chars reports overflow and, for an unsigned type, takes no minus sign, so "-1" fails.
      // The comparison of `end` refuses text that only begins with a number, such as "12abc".
      if (error != std::errc() || end != text.data() + text.size())
        FileDefect::raise(fmt::format("element '{}' has no valid count ('{}')", String::quotedFromFile(element),
                                      String::quotedFromFile(text)));
      return value;
    }

    PlyHeader parseHeader(std::string_view bytes)
    {
      // The line end is part of the test, so a file starting with "plyx" is refused.
      if (!bytes.starts_with("ply\n") && !bytes.starts_with("ply\r\n"))
        FileDefect::raise("is not a PLY file (it does not start with 'ply')");
      PlyHeader header;
      bool formatSeen = false;
      std::size_t position = 0;
      // The loop leaves only through end_header or a raised defect. Lines are counted from 1 and
      // include comments and blank lines, so the numbers in the messages match the file.
      for (int lineNumber = 1;; ++lineNumber)
      {
        std::size_t const end = bytes.find('\n', position);
        if (end == std::string_view::npos)
          FileDefect::raise("header has no 'end_header' line");
        std::vector<std::string_view> const w = words(bytes.substr(position, end - position));
        position = end + 1;
        // "ply" is accepted on the first line only; further down it falls through to the unknown
        // keywords.
        if (w.empty() || w[0] == "comment" || w[0] == "obj_info" || (lineNumber == 1 && w[0] == "ply"))
          continue;
        if (w[0] == "end_header")
          break;
        if (w[0] == "format")
        {
          if (w.size() < 2)
            FileDefect::raise(fmt::format("header line {} names no format", lineNumber));
          if (w[1] == "ascii")
            header.format = Format::Ascii;
          else if (w[1] == "binary_little_endian")
            header.format = Format::BinaryLittleEndian;
          else if (w[1] == "binary_big_endian")
            header.format = Format::BinaryBigEndian;
          else
            FileDefect::raise(fmt::format("unknown format '{}'", String::quotedFromFile(w[1])));
          formatSeen = true;
        }
        else if (w[0] == "element")
        {
          if (w.size() != 3)
            FileDefect::raise(fmt::format("header line {}: 'element' needs a name and a count", lineNumber));
          // The element starts without properties; the property lines that follow attach to it
          // through back(), so the order of the header lines decides which element owns a
          // property.
          header.elements.push_back(Element{std::string(w[1]), parseCount(w[2], w[1]), {}});
        }
        else if (w[0] == "property")
        {
          if (header.elements.empty())
            FileDefect::raise(fmt::format("header line {}: property before any element", lineNumber));
          Property property;
          // Stays false when the number of words fits neither form, so a wrong word count and an
          // unknown type end in the same message.
          bool valid = false;
          // In "property list uchar int vertex_indices" the third word is the type of the length,
          // the fourth that of the items and the fifth the name.
          if (w.size() == 5 && w[1] == "list")
          {
            auto const countType = scalarOf(w[2]);
            auto const type = scalarOf(w[3]);
            valid = countType && type && isInteger(*countType);
            if (valid)
              property = Property{std::string(w[4]), *type, true, *countType};
          }
          else if (w.size() == 3)
          {
            auto const type = scalarOf(w[1]);
            valid = type.has_value();
            if (valid)
              property = Property{std::string(w[2]), *type, false, Scalar::UInt8};
          }
          if (!valid)
            FileDefect::raise(fmt::format("header line {}: invalid property declaration", lineNumber));
          header.elements.back().properties.push_back(std::move(property));
        }
        else
          FileDefect::raise(
              fmt::format("header line {}: unknown keyword '{}'", lineNumber, String::quotedFromFile(w[0])));
      }
      if (!formatSeen)
        FileDefect::raise("header has no 'format' line");
      // The body starts right after the line feed of end_header. No whitespace is skipped here,
      // because in a binary body a byte equal to a space or line feed is data.
      header.bodyOffset = position;
      return header;
    }

    /// Reads the values of the body one after the other, as text or as binary.
    class BodyReader
    {
    public:
      BodyReader(std::string_view body, Format format)
        : m_body(body)
        , m_format(format)
      {
      }

      std::size_t remaining() const { return m_body.size() - m_position; }
      /// What the elements read so far have left of the body.
      std::string_view rest() const { return m_body.substr(m_position); }

      // A double holds each of these types exactly, the 32-bit integers included, so one return
      // type serves them all. `what` only names the value in an error message. In a text body
      // `type` has no effect.
      double read(Scalar type, std::string_view what)
      {
        return m_format == Format::Ascii ? readText(what) : readBinary(type, what);
      }

    private:
      // Takes the next run of characters between whitespace. Line ends count as plain whitespace,
      // so a short line is not noticed here: the reader goes on into the next one, which is why
      // readPly consults vertexShortfall after a failure.
      double readText(std::string_view what)
      {
        while (m_position < m_body.size() && std::isspace(static_cast<unsigned char>(m_body[m_position])))
          ++m_position;
        std::size_t end = m_position;
        while (end < m_body.size() && !std::isspace(static_cast<unsigned char>(m_body[end])))
          ++end;
        // Only whitespace was left, so the body is exhausted.
        if (end == m_position)
          FileDefect::raise(fmt::format("ends early: {} is missing", what));
        double value = 0.0;
        auto const [stop, error] = std::from_chars(m_body.data() + m_position, m_body.data() + end, value);
        // The whole word must be consumed, so "1.5x" is refused rather than read as 1.5; a number
        // outside the range of double is refused as well.
        if (error != std::errc() || stop != m_body.data() + end)
          FileDefect::raise(fmt::format("{} is not a number ('{}')", what,
                                        String::quotedFromFile(m_body.substr(m_position, end - m_position))));
        m_position = end;
        return value;
      }

      double readBinary(Scalar type, std::string_view what)
      {
        std::size_t const size = sizeOf(type);
        // Must come before the copy, which would otherwise read past the end of the body.
        if (remaining() < size)
          FileDefect::raise(fmt::format("ends early: {} is missing", what));
        std::array<unsigned char, 8> raw{};
        std::memcpy(raw.data(), m_body.data() + m_position, size);
        m_position += size;
        bool const fileIsLittle = m_format == Format::BinaryLittleEndian;
        // Swaps only when the byte order of the file and the machine differ, and only the bytes in
        // use. A big-endian Int16 stored as 01 02 becomes 02 01 on a little-endian machine and
        // decodes to 258.
        if (fileIsLittle != (std::endian::native == std::endian::little))
          std::reverse(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(size));
        return decode(type, raw.data());
      }

      // Copies instead of casting the pointer, which would break the aliasing and alignment rules.
      // `raw` must hold sizeof(T) bytes in the machine's own order.
      template <class T>
      static double as(unsigned char const* raw)
      {
        T value;
        std::memcpy(&value, raw, sizeof(T));
        return static_cast<double>(value);
      }

      static double decode(Scalar type, unsigned char const* raw)
      {
        switch (type)
        {
        case Scalar::Int8:
          return as<std::int8_t>(raw);
        case Scalar::UInt8:
          return as<std::uint8_t>(raw);
        case Scalar::Int16:
          return as<std::int16_t>(raw);
        case Scalar::UInt16:
          return as<std::uint16_t>(raw);
        case Scalar::Int32:
          return as<std::int32_t>(raw);
        case Scalar::UInt32:
          return as<std::uint32_t>(raw);
        case Scalar::Float32:
          return as<float>(raw);
        case Scalar::Float64:
          return as<double>(raw);
        }
        return 0.0;
      }

      std::string_view m_body;
      Format m_format;
      // Does not pass the end of the body: readText stops at its size and readBinary checks first.
      // remaining() relies on this, as its unsigned subtraction would wrap otherwise.
      std::size_t m_position = 0;
    };

    // Checks vertex indices and also list lengths. So 3.0 gives 3, while 2.5, -1 and anything from
    // 2147483647 up are refused.
    int toIndex(double value, std::string_view what)
    {
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // too. The range test also ensures that the cast below fits an int.
      if (!(value >= 0.0 && value < 2147483647.0) || value != std::floor(value))
        FileDefect::raise(fmt::format("{} is not a valid index ({})", what, value));
      return static_cast<int>(value);
    }

    /// Reads one vertex element: positions of x y z, optional normals and label, anything else skipped.
    void readVertices(Element const& element, BodyReader& body, GeometryFileContent& content)
    {
      // Positions in the property list, with -1 for absent. Looking them up by name lets the file
      // declare its properties in any order; if a name occurs twice, the later one wins.
      std::array<int, 3> position{-1, -1, -1};
      std::array<int, 3> normal{-1, -1, -1};
      int label = -1;
      static constexpr std::array<std::string_view, 3> axes = {"x", "y", "z"};
      static constexpr std::array<std::string_view, 3> normalAxes = {"nx", "ny", "nz"};
      for (int p = 0; p < static_cast<int>(element.properties.size()); ++p)
      {
        Property const& property = element.properties[static_cast<std::size_t>(p)];
        for (int a = 0; a < 3; ++a)
        {
          if (!property.isList && property.name == axes[static_cast<std::size_t>(a)])
            position[static_cast<std::size_t>(a)] = p;
          if (!property.isList && property.name == normalAxes[static_cast<std::size_t>(a)])
            normal[static_cast<std::size_t>(a)] = p;
        }
        if (!property.isList && property.name == "label")
          label = p;
      }
      if (position[0] < 0 || position[1] < 0 || position[2] < 0)
        FileDefect::raise("vertex element lacks one of the properties x, y, z");
      // Normals are taken only when all three components are declared. With nx and ny alone the
      // values are still read, to keep the position right, but `normals` stays empty.
      bool const hasNormals = normal[0] >= 0 && normal[1] >= 0 && normal[2] >= 0;
      // readBody has already compared the count with the size of the body, so a false count in the
      // header does not lead to a huge allocation here.
      content.points.resize(element.count);
      if (hasNormals)
        content.normals.resize(element.count);
      if (label >= 0)
        content.labels.resize(element.count);
      // One slot per property, overwritten by each vertex. The slots of list properties stay 0 and
      // are not used, since the lookups above pass over lists.
      std::vector<double> values(element.properties.size());
      for (std::size_t v = 0; v < element.count; ++v)
      {
        // Properties nobody needs are read as well: the values lie one after the other, so leaving
        // one out would shift all that follow.
        for (std::size_t p = 0; p < element.properties.size(); ++p)
        {
          Property const& property = element.properties[p];
          std::string const what = fmt::format("property '{}' of vertex {}", String::quotedFromFile(property.name), v);
          if (property.isList)
          {
            // The items are read and dropped without being stored, so an excessive length
            // allocates nothing and fails once the body runs out.
            int const n = toIndex(body.read(property.countType, what), what);
            for (int i = 0; i < n; ++i)
              body.read(property.type, what);
          }
          else
            values[p] = body.read(property.type, what);
        }
        for (int a = 0; a < 3; ++a)
        {
          content.points[v][a] = values[static_cast<std::size_t>(position[static_cast<std::size_t>(a)])];
          if (hasNormals)
            content.normals[v][a] = values[static_cast<std::size_t>(normal[static_cast<std::size_t>(a)])];
        }
        if (label >= 0)
        {
          double const l = values[static_cast<std::size_t>(label)];
          // NaN differs from its own floor and infinity exceeds the limit, so both are refused
          // before the cast to int, which would be undefined for them. The limit is symmetric, so
          // -2147483648 is refused too.
          if (l != std::floor(l) || std::abs(l) > 2147483647.0)
            FileDefect::raise(fmt::format("label of vertex {} is not an integer ({})", v, l));
          content.labels[v] = static_cast<int>(l);
        }
      }
    }

    /// The faces; `vertexCount`, the vertices the header declares, bounds the indices a face may name.
    void readFaces(Element const& element, std::size_t vertexCount, BodyReader& body, GeometryFileContent& content)
    {
      // Both names are in use for this list, so either is accepted; if both are declared, the
      // later one supplies the faces.
      int indexList = -1;
      for (int p = 0; p < static_cast<int>(element.properties.size()); ++p)
      {
        Property const& property = element.properties[static_cast<std::size_t>(p)];
        if (property.isList && (property.name == "vertex_indices" || property.name == "vertex_index"))
          indexList = p;
      }
      if (indexList < 0)
        FileDefect::raise("face element lacks the list property 'vertex_indices'");
      // Only a starting size, one triangle per face; polygons with more corners make the vector
      // grow.
      content.faces.reserve(element.count);
      std::vector<int> polygon;
      for (std::size_t f = 0; f < element.count; ++f)
        for (int p = 0; p < static_cast<int>(element.properties.size()); ++p)
        {
          Property const& property = element.properties[static_cast<std::size_t>(p)];
          std::string const what = fmt::format("property '{}' of face {}", String::quotedFromFile(property.name), f);
          if (!property.isList)
          {
            body.read(property.type, what);
            continue;
          }
          int const n = toIndex(body.read(property.countType, what), what);
          // Applies to the index list alone; other lists of a face may be short or empty.
          if (p == indexList && n < 3)
            FileDefect::raise(fmt::format("face {} has {} vertices; a face needs at least 3", f, n));
          // An item takes at least one byte, in text as in binary, so a length above the bytes
          // left cannot be met. A face claiming 1000000 vertices with 20 bytes left fails here at
          // once.
          if (static_cast<std::size_t>(n) > body.remaining())
            FileDefect::raise(fmt::format("ends early: face {} lists {} vertices", f, n));
          polygon.clear();
          for (int i = 0; i < n; ++i)
          {
            double const value = body.read(property.type, what);
            // Items of other lists are read to move past them, but they are not indices and must
            // not be checked as such.
            if (p != indexList)
              continue;
            int const index = toIndex(value, fmt::format("vertex {} of face {}", i, f));
            // The bound comes from the header, so it holds even when the faces precede the
            // vertices in the file. The signed cast in the message makes the upper end read -1
            // when 0 vertices are declared, where an unsigned value would wrap.
            if (static_cast<std::size_t>(index) >= vertexCount)
              FileDefect::raise(fmt::format("face {} refers to vertex {}, but the file declares {} vertices (0 to {})", f,
                                            index, vertexCount, static_cast<long long>(vertexCount) - 1));
            polygon.push_back(index);
          }
          if (p == indexList)
            fanIntoTriangles(polygon, content.faces);
        }
    }

    // Reads past an element whose values are not kept, since the next one starts only where this
    // one ends. A second vertex element also comes here.
    void skipElement(Element const& element, BodyReader& body)
    {
      for (std::size_t e = 0; e < element.count; ++e)
        for (Property const& property : element.properties)
        {
          std::string const what = fmt::format("property '{}' of {} {}", String::quotedFromFile(property.name),
                                               String::quotedFromFile(element.name), e);
          // A single value is treated as a list of one, so the same loop reads both kinds.
          int const n = property.isList ? toIndex(body.read(property.countType, what), what) : 1;
          if (static_cast<std::size_t>(n) > body.remaining())
            FileDefect::raise(fmt::format("ends early: {} lists {} values", what, n));
          for (int i = 0; i < n; ++i)
            body.read(property.type, what);
        }
    }
  } // namespace

  // Each triangle joins the first corner to two consecutive later ones, so a polygon of n corners
  // gives n - 2 triangles with the winding kept: 4 7 9 2 becomes (4, 7, 9) and (4, 9, 2). Fewer
  // than three corners add nothing; `i + 1 < size` avoids the wrap that `size - 1` would have for
  // an empty polygon.
  void fanIntoTriangles(std::vector<int> const& polygon, std::vector<Eigen::Vector3i>& faces)
  {
    for (std::size_t i = 1; i + 1 < polygon.size(); ++i)
      faces.emplace_back(polygon[0], polygon[i], polygon[i + 1]);
  }

  namespace
  {
    /// The values on each non-empty line of a text body, with the line's number in the file.
    struct TextLine
    {
      std::size_t number = 0;
      std::size_t values = 0;
    };

    std::vector<TextLine> textLines(std::string_view bytes, std::size_t bodyOffset)
    {
      // Starts at the number of line ends in the header: after a header of 10 lines the first body
      // line is number 11. Blank lines raise the number too, although they are not recorded.
      std::size_t number = static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + bodyOffset, '\n'));
      std::vector<TextLine> lines;
      for (std::size_t position = bodyOffset; position < bytes.size();)
      {
        std::size_t end = bytes.find('\n', position);
        // The last line may lack a line end; `position` then becomes size + 1, which ends the
        // loop.
        if (end == std::string_view::npos)
          end = bytes.size();
        ++number;
        if (std::size_t const values = words(bytes.substr(position, end - position)).size(); values > 0)
          lines.push_back({number, values});
        position = end + 1;
      }
      return lines;
    }

    /// For a text file whose vertex lines do not hold what its header declares (one element per line, a vertex
    /// line holding one value per property): the malformed line when the file has a line for every element, else
    /// what it declares and what it holds; empty when the lines hold them, or when vertices with list properties
    /// leave their lines' length open.
    std::string vertexShortfall(PlyHeader const& header, std::string_view bytes)
    {
      std::vector<TextLine> const lines = textLines(bytes, header.bodyOffset);
      // An index into `lines`, which leaves out blank lines, not a line number of the file.
      // Elements before the vertices move it on by their count, one line each.
      std::size_t line = 0;
      for (Element const& element : header.elements)
      {
        if (element.name != "vertex")
        {
          line += element.count;
          continue;
        }
        if (std::any_of(element.properties.begin(), element.properties.end(),
                        [](Property const& p) { return p.isList; }))
          return {};
        std::size_t const perVertex = element.properties.size();
        // Counts the leading lines that look like vertices. With 5 vertices of x y z declared, 3
        // such lines and then a face "3 0 1 2", it stops at 3 because the next line has 4 values;
        // those 4 lines are fewer than the 6 elements declared, so the message says 5 declared, 3
        // held.
        std::size_t held = 0;
        while (held < element.count && line + held < lines.size() && lines[line + held].values == perVertex)
          ++held;
        if (held == element.count)
          return {};
        // With a line for every element declared, the vertex line is malformed rather than the vertices too few.
        std::size_t declared = 0;
        for (Element const& e : header.elements)
          declared += e.count;
        if (line + held < lines.size() && lines.size() >= declared)
          return fmt::format("line {} holds {} values where a vertex has {}: the line of vertex {} (counting from 0) "
                             "is malformed",
                             lines[line + held].number, lines[line + held].values, perVertex, held);
        std::string const where = line + held < lines.size()
                                      ? fmt::format("line {} holds {} values where a vertex has {}",
                                                    lines[line + held].number, lines[line + held].values, perVertex)
                                      : std::string("the file ends there");
        return fmt::format("declares {} vertices but holds {}: {}", element.count, held, where);
      }
      return {};
    }

    /// For a body that holds more than the elements its header declares (all of them read), what follows them: whole
    /// lines of a text body, or bytes of a binary one (`extra` of them). Items beyond a declared count would otherwise
    /// be dropped without a word, faces as well as vertices.
    std::string surplus(PlyHeader const& header, std::string_view bytes, std::size_t extra)
    {
      // Needs at least one element; readBody calls this only after it has read a vertex element.
      Element const& last = header.elements.back();
      if (header.format != Format::Ascii)
      {
        std::string worth;
        // Only without lists is minimumSize the exact size, so only then can bytes be turned into
        // elements. With three floats, 12 bytes each, 24 extra bytes are reported as 2 more.
        if (std::none_of(last.properties.begin(), last.properties.end(), [](Property const& p) { return p.isList; }))
        {
          std::size_t const size = last.minimumSize(true);
          if (extra % size == 0)
            worth = fmt::format(", as many as {} more", extra / size);
        }
        return fmt::format("declares {} elements '{}' as its last, but {} of data follow{} them{}", last.count,
                           String::quotedFromFile(last.name), String::counted(extra, "byte"), extra == 1 ? "s" : "",
                           worth);
      }
      std::vector<TextLine> const lines = textLines(bytes, header.bodyOffset);
      std::size_t declared = 0;
      for (Element const& element : header.elements)
        declared += element.count;
      // With one line per element, the first surplus line has the index `declared`. If the lines
      // do not outnumber the elements, several values share a line and no line can be named, so
      // the general message below is used.
      if (lines.size() > declared)
        return fmt::format("declares {} elements '{}' as its last, but {} of values follow{} them, from line {}",
                           last.count, String::quotedFromFile(last.name),
                           String::counted(lines.size() - declared, "more line"),
                           lines.size() - declared == 1 ? "s" : "", lines[declared].number);
      return fmt::format("declares {} elements '{}' as its last, but more values follow them", last.count,
                         String::quotedFromFile(last.name));
    }

    /// The elements of the body; `verticesRead` tells a caller whose read failed whether it failed after the vertex
    /// element.
    GeometryFileContent readBody(PlyHeader const& header, std::string_view bytes, bool& verticesRead)
    {
      BodyReader body(bytes.substr(header.bodyOffset), header.format);
      bool const binary = header.format != Format::Ascii;
      GeometryFileContent content;
      bool verticesSeen = false;
      auto const vertexElement = std::find_if(header.elements.begin(), header.elements.end(),
                                              [](Element const& e) { return e.name == "vertex"; });
      // Looked up before the loop because a face element may come before the vertex element and
      // still needs the bound. Without a vertex element it is 0, and any face index is refused.
      std::size_t const vertexCount = vertexElement != header.elements.end() ? vertexElement->count : 0;
      for (Element const& element : header.elements)
      {
        // Dividing avoids the overflow that count times size could produce. With 100 bytes left
        // and 12 per element the limit is 8, so 9 is refused. This must precede the readers, which
        // allocate by the count.
        if (element.count > body.remaining() / element.minimumSize(binary))
          FileDefect::raise(fmt::format("declares {} elements '{}', more than its {} bytes of data can hold",
                                        element.count, String::quotedFromFile(element.name), body.remaining()));
        // Only the first vertex element fills the content. Repeated face elements, in contrast,
        // add to the same list of faces.
        if (element.name == "vertex" && !verticesSeen)
        {
          readVertices(element, body, content);
          verticesSeen = true;
          // Set only after readVertices has returned, so a failure inside it leaves the flag false
          // and readPly passes on the original message.
          verticesRead = true;
        }
        else if (element.name == "face")
          readFaces(element, vertexCount, body, content);
        else
          skipElement(element, body);
      }
      if (!verticesSeen)
        FileDefect::raise("has no vertex element");
      // Whitespace after the data (a final line end, often added by editors and transfers) holds nothing.
      std::string_view rest = body.rest();
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
          rest.remove_prefix(1);
      // The count passed on includes the whitespace skipped above, because in a binary body such
      // bytes may belong to the surplus data.
      if (!rest.empty())
        FileDefect::raise(surplus(header, bytes, body.rest().size()));
      int const n = static_cast<int>(content.points.size());
      for (std::size_t f = 0; f < content.faces.size(); ++f)
        for (int corner = 0; corner < 3; ++corner)
          if (content.faces[f][corner] >= n)
            FileDefect::raise(
                fmt::format("triangle {} refers to vertex {}, but there are {}", f, content.faces[f][corner], n));
      return content;
    }
  } // namespace

  // Takes the bytes of the whole file and returns complete content or throws FileDefect. Header
  // defects arise outside the try block, since the line check needs a parsed header.
  GeometryFileContent readPly(std::string_view bytes)
  {
    PlyHeader const header = parseHeader(bytes);
    // Declared outside the try block so that the handler can still see how far readBody got.
    bool verticesRead = false;
    try
    {
      return readBody(header, bytes, verticesRead);
    }
    catch (FileDefect const&)
    {
      // A text file that declares more vertices than it holds reads the following lines (the faces) as vertices
      // and fails further on, where the values run out or stop making sense: its lines tell the real fault.
      if (verticesRead && header.format == Format::Ascii)
        if (std::string shortfall = vertexShortfall(header, bytes); !shortfall.empty())
          FileDefect::raise(std::move(shortfall));
      // Passes on the original defect when the lines give no better explanation, and for binary
      // files, which have no lines to check.
      throw;
    }
  }

  // Writes text in the form readPly accepts. `normals` and `labels` must each be empty or hold an
  // entry per point, as they are indexed along with the points. "{}" prints the shortest digits
  // that read back as the same double, so coordinates keep their full precision.
  std::string formatPly(GeometryFileContent const& content)
  {
    fmt::memory_buffer out;
    auto it = std::back_inserter(out);
    fmt::format_to(it, "ply\nformat ascii 1.0\ncomment world coordinates\nelement vertex {}\n", content.points.size());
    fmt::format_to(it, "property double x\nproperty double y\nproperty double z\n");
    bool const normals = !content.normals.empty();
    bool const labels = !content.labels.empty();
    // The order of these declarations must match the order in which the loop below prints the
    // values: position, normal, label.
    if (normals)
      fmt::format_to(it, "property double nx\nproperty double ny\nproperty double nz\n");
    if (labels)
      fmt::format_to(it, "property int label\n");
    // Without faces the element is left out and the file is a plain point cloud. A uchar length is
    // enough, as each face written is a triangle.
    if (!content.faces.empty())
      fmt::format_to(it, "element face {}\nproperty list uchar int vertex_indices\n", content.faces.size());
    fmt::format_to(it, "end_header\n");
    for (std::size_t i = 0; i < content.points.size(); ++i)
    {
      Eigen::Vector3d const& p = content.points[i];
      fmt::format_to(it, "{} {} {}", p.x(), p.y(), p.z());
      if (normals)
        fmt::format_to(it, " {} {} {}", content.normals[i].x(), content.normals[i].y(), content.normals[i].z());
      if (labels)
        fmt::format_to(it, " {}", content.labels[i]);
      fmt::format_to(it, "\n");
    }
    // The leading 3 is the list's length. The indices count from 0 in the order of the points, so
    // the points must be written unsorted and without gaps.
    for (Eigen::Vector3i const& f : content.faces)
      fmt::format_to(it, "3 {} {} {}\n", f[0], f[1], f[2]);
    return fmt::to_string(out);
  }
} // namespace Tarvonix
