// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/io/GeometryFiles.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/geometry/MeshProcessing.h"
#include "TarvonixLib/io/FileDefect.h"
#include "TarvonixLib/io/FileReplacement.h"
#include "TarvonixLib/io/GeometryFileContent.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

namespace Tarvonix::GeometryFiles
{
  namespace
  {
    // Reads and writes triangle meshes and point clouds, choosing the format by the file extension
    // alone. Reading loads all bytes, parses them into a GeometryFileContent and lets toData build
    // a Mesh when there are faces, otherwise a PointCloud. The parsers report bad input by
    // throwing FileDefect, which read turns into an error text that starts with the file name.
    // Writing runs the other way: toContent maps the object to world coordinates, a formatter
    // builds the whole text in memory, and a FileReplacement moves it into place.
    enum class Format
    {
      Unknown,
      Ply,
      Obj,
      PointList
    };

    // Only the last extension counts, in any letter case: "SCAN.PLY" is Ply and "a.ply.txt" is
    // PointList.
    Format formatOf(std::filesystem::path const& file)
    {
      std::string extension = file.extension().string();
      // The lambda takes unsigned char because std::tolower is undefined for negative char values.
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (extension == ".ply")
        return Format::Ply;
      if (extension == ".obj")
        return Format::Obj;
      if (extension == ".xyz" || extension == ".txt")
        return Format::PointList;
      return Format::Unknown;
    }

    /// The lines of a text, without line ends, numbered from 1 by the caller.
    std::vector<std::string_view> lines(std::string_view text)
    {
      std::vector<std::string_view> result;
      std::size_t start = 0;
      // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a
      // final line end adds no empty line, because start then equals the size. Blank lines in
      // between are kept, so that an index plus 1 remains the line number.
      while (start < text.size())
      {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
          end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
          line.remove_suffix(1);
        result.push_back(line);
        start = end + 1;
      }
      return result;
    }

    /// The fields of a line split at blanks, tabs and (for point lists) commas.
    std::vector<std::string_view> fields(std::string_view line, bool commas)
    {
      std::vector<std::string_view> result;
      auto const separator = [commas](char c) { return c == ' ' || c == '\t' || (commas && c == ','); };
      std::size_t i = 0;
      while (i < line.size())
      {
        // A run of separators counts as one, so "1,,2" with commas gives the two fields "1" and
        // "2" and no empty field between them.
        while (i < line.size() && separator(line[i]))
          ++i;
        std::size_t const start = i;
        while (i < line.size() && !separator(line[i]))
          ++i;
        // Nothing was collected when the line ended in separators; without this check an empty
        // field would be added.
        if (i > start)
          result.push_back(line.substr(start, i - start));
      }
      return result;
    }

    // Uses from_chars, which expects a decimal point whatever the locale. It stops at the first
    // character that does not fit, so the comparison with the end of the text is what refuses
    // "1.5mm".
    double number(std::string_view text, std::size_t lineNumber)
    {
      double value = 0.0;
      auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size())
        FileDefect::raise(fmt::format("line {}: '{}' is not a number", lineNumber, String::quotedFromFile(text)));
      return value;
    }

    /// `why` says why the field must be an integer ("the last of 4 columns (x y z label) is a point's label"): without
    /// it the refusal is a puzzle where the file was not meant as this format.
    int integer(std::string_view text, std::size_t lineNumber, std::string_view why)
    {
      int value = 0;
      auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // A value outside the range of int sets error and is refused as well; "2.0" parses as 2 but
      // stops at the point, so the end check refuses it.
      if (error != std::errc() || end != text.data() + text.size())
        FileDefect::raise(
            fmt::format("line {}: '{}' is not an integer: {}", lineNumber, String::quotedFromFile(text), why));
      return value;
    }

    // Makes a single pass, so a face can refer only to vertices on lines above it. Lines that
    // start with anything but "v" or "f" are skipped, and normals and labels stay empty.
    GeometryFileContent readObj(std::string_view text)
    {
      GeometryFileContent content;
      std::vector<std::string_view> const all = lines(text);
      std::vector<int> polygon;
      for (std::size_t l = 0; l < all.size(); ++l)
      {
        std::size_t const lineNumber = l + 1;
        std::vector<std::string_view> const f = fields(all[l], false);
        if (f.empty())
          continue;
        if (f[0] == "v")
        {
          // Optional w and vertex colours follow the position; they are ignored.
          if (f.size() < 4)
            FileDefect::raise(fmt::format("line {}: a vertex needs x, y and z", lineNumber));
          content.points.emplace_back(number(f[1], lineNumber), number(f[2], lineNumber), number(f[3], lineNumber));
        }
        else if (f[0] == "f")
        {
          if (f.size() < 4)
            FileDefect::raise(fmt::format("line {}: a face needs at least 3 vertices", lineNumber));
          // The buffer is reused from face to face; without clearing it, the corners of the
          // previous face would join this one.
          polygon.clear();
          // Field 0 is the "f" itself. A corner without a slash is taken whole, because find then
          // gives npos and substr runs to the end.
          for (std::size_t c = 1; c < f.size(); ++c)
          {
            // "v", "v/vt", "v//vn" or "v/vt/vn": only the vertex counts. Negative indices count back from the
            // last vertex read so far.
            int const index =
                integer(f[c].substr(0, f[c].find('/')), lineNumber, "a face names its vertices by number");
            int const n = static_cast<int>(content.points.size());
            // With n = 5, index 1 gives 0, -1 gives 4 and -5 gives 0, while 6 gives 5 and -6 gives
            // -1, which the range check below refuses.
            int const zeroBased = index > 0 ? index - 1 : n + index;
            if (index == 0 || zeroBased < 0 || zeroBased >= n)
              FileDefect::raise(
                  fmt::format("line {}: face refers to vertex {}, but {} are defined before it", lineNumber, index, n));
            polygon.push_back(zeroBased);
          }
          // The polygon has at least 3 corners here, all in range. A quad 0 1 2 3 becomes the
          // triangles (0, 1, 2) and (0, 2, 3).
          fanIntoTriangles(polygon, content.faces);
        }
      }
      // Also catches text that is no OBJ file at all, since its unknown lines were skipped without
      // complaint.
      if (content.points.empty())
        FileDefect::raise("holds no vertices");
      return content;
    }

    // The first line with data fixes the number of columns and every later one must match it. That
    // keeps normals and labels at either one per point or none, which the code indexing them by
    // point relies on.
    GeometryFileContent readPointList(std::string_view text)
    {
      GeometryFileContent content;
      std::vector<std::string_view> const all = lines(text);
      std::size_t columns = 0;
      for (std::size_t l = 0; l < all.size(); ++l)
      {
        std::size_t const lineNumber = l + 1;
        std::vector<std::string_view> const f = fields(all[l], true);
        // Only a "#" at the start of the first field marks a comment; one further along the line
        // counts as a column.
        if (f.empty() || f[0].starts_with('#'))
          continue;
        // Zero means that no point has been read yet; it cannot recur, because empty lines were
        // skipped above.
        if (columns == 0)
        {
          columns = f.size();
          if (columns != 3 && columns != 4 && columns != 6 && columns != 7)
            FileDefect::raise(fmt::format("line {}: {} columns; a point list has 3 (x y z), 4 (x y z label), 6 (x y "
                                          "z nx ny nz) or 7 (x y z nx ny nz label)",
                                          lineNumber, columns));
        }
        else if (f.size() != columns)
          FileDefect::raise(
              fmt::format("line {}: {} columns, but the first point has {}", lineNumber, f.size(), columns));
        content.points.emplace_back(number(f[0], lineNumber), number(f[1], lineNumber), number(f[2], lineNumber));
        if (columns >= 6)
          content.normals.emplace_back(number(f[3], lineNumber), number(f[4], lineNumber), number(f[5], lineNumber));
        // The label is the last field: f[3] with 4 columns, f[6] with 7, where f[3] to f[5] hold
        // the normal.
        if (columns == 4 || columns == 7)
          content.labels.push_back(integer(f[columns - 1], lineNumber,
                                           columns == 4 ? "the last of 4 columns (x y z label) is a point's label"
                                                        : "the last of 7 columns (x y z nx ny nz label) is a point's "
                                                          "label"));
      }
      if (content.points.empty())
        FileDefect::raise("holds no points");
      return content;
    }

    std::string readBytes(std::filesystem::path const& file)
    {
      // Binary mode keeps the platform from translating line ends, which would corrupt a binary
      // PLY; lines() strips the carriage returns of text formats itself.
      std::ifstream in(file, std::ios::binary);
      if (!in)
        FileDefect::raise("cannot be opened");
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad())
        FileDefect::raise("cannot be read");
      return bytes;
    }

    // Takes the content by value so that its vectors can be moved into the new object. The
    // presence of faces alone decides the type. A mesh receives points, faces and labels, but
    // normals go only to a point cloud.
    std::unique_ptr<Data> toData(GeometryFileContent content, std::string name)
    {
      std::unique_ptr<Data> data;
      if (!content.faces.empty())
      {
        auto mesh = std::make_unique<Mesh>(std::move(content.points), std::move(content.faces));
        mesh->setVertexLabels(std::move(content.labels));
        data = std::move(mesh);
      }
      else
      {
        auto cloud = std::make_unique<PointCloud>(std::move(content.points));
        cloud->setNormals(std::move(content.normals));
        cloud->setLabels(std::move(content.labels));
        data = std::move(cloud);
      }
      data->setName(std::move(name));
      return data;
    }

    /// The object's geometry in world coordinates.
    GeometryFileContent toContent(Data const& data)
    {
      GeometryFileContent content;
      // The vectors are copied, so mapping them to world coordinates below leaves the object
      // itself unchanged. Any other type of data would give empty content; write refuses those
      // before calling this.
      if (auto const* mesh = dynamic_cast<Mesh const*>(&data))
      {
        content.points = mesh->vertices();
        content.normals = mesh->vertexNormals();
        content.labels = mesh->vertexLabels();
        content.faces = mesh->faces();
      }
      else if (auto const* cloud = dynamic_cast<PointCloud const*>(&data))
      {
        content.points = cloud->points();
        content.normals = cloud->normals();
        content.labels = cloud->labels();
      }
      Eigen::Matrix4d const toWorld = data.matrixToWorld();
      // A matrix that differs from the identity by rounding alone is skipped, so the coordinates
      // of an object without a pose are written exactly as they are held.
      if (!toWorld.isIdentity(1e-12))
        MeshProcessing::Geometry::transformGeometry(toWorld, content.points, content.normals, content.faces);
      return content;
    }

    // Needs normals and labels to be empty or one per point, as they are indexed by point. The
    // columns match what readPointList accepts: 3, plus 3 with normals, plus 1 with labels.
    std::string formatPointList(GeometryFileContent const& content)
    {
      fmt::memory_buffer out;
      auto it = std::back_inserter(out);
      bool const normals = !content.normals.empty();
      bool const labels = !content.labels.empty();
      // Starts with "#", so readPointList skips this line when the file is read back.
      fmt::format_to(it, "# x y z{}{} (world coordinates)\n", normals ? " nx ny nz" : "", labels ? " label" : "");
      for (std::size_t i = 0; i < content.points.size(); ++i)
      {
        Eigen::Vector3d const& p = content.points[i];
        // "{}" gives the shortest decimal text that reads back as the same double, so no precision
        // is lost.
        fmt::format_to(it, "{} {} {}", p.x(), p.y(), p.z());
        if (normals)
          fmt::format_to(it, " {} {} {}", content.normals[i].x(), content.normals[i].y(), content.normals[i].z());
        if (labels)
          fmt::format_to(it, " {}", content.labels[i]);
        fmt::format_to(it, "\n");
      }
      return fmt::to_string(out);
    }
  } // namespace

  bool isSupported(std::filesystem::path const& file)
  {
    return formatOf(file) != Format::Unknown;
  }

  // Judges the extension only. It is true for ".xyz" whatever the object, yet write refuses a mesh
  // there.
  bool isWritable(std::filesystem::path const& file)
  {
    Format const format = formatOf(file);
    return format == Format::Ply || format == Format::PointList;
  }

  ReadResult read(std::filesystem::path const& file)
  {
    ReadResult result;
    Format const format = formatOf(file);
    if (format == Format::Unknown)
    {
      result.error = fmt::format("{}: not a mesh or point file (.ply, .obj, .xyz, .txt)", file.string());
      return result;
    }
    try
    {
      // The parsers work on views into this string, so it has to live until the content is
      // complete.
      std::string const bytes = readBytes(file);
      GeometryFileContent content = format == Format::Ply   ? readPly(bytes)
                                    : format == Format::Obj ? readObj(bytes)
                                                            : readPointList(bytes);
      // Assigned as the last step, so an exception from reading, parsing or building leaves data
      // null beside the error. The name drops the last extension: "head.ply" gives "head".
      result.data = toData(std::move(content), file.stem().string());
    }
    catch (FileDefect const& defect)
    {
      result.error = fmt::format("{}: {}", file.string(), defect.message);
    }
    catch (std::bad_alloc const&)
    {
      result.error = fmt::format("{}: not enough memory to read the file", file.string());
    }
    return result;
  }

  // Type and format are checked before anything touches the disk, so a refused request leaves an
  // existing file as it was.
  std::string write(Data const& data, std::filesystem::path const& file)
  {
    Format const format = formatOf(file);
    bool const isMesh = dynamic_cast<Mesh const*>(&data) != nullptr;
    bool const isCloud = dynamic_cast<PointCloud const*>(&data) != nullptr;
    if (!isMesh && !isCloud)
      return fmt::format("{}: only meshes and point clouds can be written as mesh or point files", file.string());
    // PLY takes both types, a point list only clouds because it has no place for faces. OBJ and
    // unknown extensions are refused here too.
    if (format != Format::Ply && !(format == Format::PointList && isCloud))
      return fmt::format("{}: a {} is written as .ply{}", file.string(), isMesh ? "mesh" : "point cloud",
                         isMesh ? "" : " or .xyz");
    std::string error;
    bool const written = writeGuarded(file, &error, "GeometryFiles",
                                      [&]() -> std::string
                                      {
                                        // The complete text is built before the replacement
                                        // exists, so a failure while mapping or formatting leaves
                                        // no temporary file. The lambda returns the reason for a
                                        // failure, or an empty string on success.
                                        GeometryFileContent const content = toContent(data);
                                        std::string const text =
                                            format == Format::Ply ? formatPly(content) : formatPointList(content);
                                        // Each early return below runs its destructor, which
                                        // removes the temporary file; the destination changes only
                                        // through commit.
                                        FileReplacement replacement(file);
                                        if (std::string const why = Filesystem::File(replacement.temporaryPath())
                                                                        .write({ByteBufferView(std::string_view(text))});
                                            !why.empty())
                                          return fmt::format("{}: cannot be written: {}", file.string(), why);
                                        std::string commitError;
                                        if (!replacement.commit(&commitError))
                                          return commitError;
                                        return {};
                                      });
    return written ? std::string() : error;
  }
} // namespace Tarvonix::GeometryFiles
