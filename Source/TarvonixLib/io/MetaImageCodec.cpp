// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/io/MetaImageCodec.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/FileDefect.h"
#include "TarvonixLib/io/FileReplacement.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* kMetaImageCategory = "IO.MetaImage";
    // Text headers are small; the bound keeps a large binary file from being scanned as one.
    constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
    // zlib counts in 32-bit units.
    constexpr std::size_t kZlibChunk = std::size_t{1} << 30;

    // Header keys, True/False values, file extensions and the LOCAL keyword are compared through
    // this, so their case does not matter. The cast to unsigned char in the lambda's parameter is
    // needed because std::tolower is undefined for negative values other than EOF, which a plain
    // char above 127 may be.
    std::string lowerCase(std::string_view text)
    {
      std::string result(text);
      std::transform(result.begin(), result.end(), result.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return result;
    }

    // Strips the carriage return too, so a header with CRLF line ends parses the same as one with
    // LF. The result is a view into the argument and is valid only as long as the text behind it.
    std::string_view trimmed(std::string_view text)
    {
      auto const isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
      while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
      while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
      return text;
    }

    // Runs of blanks and tabs count as one separator, and leading or trailing ones give no empty
    // token: " 0.5  2 " yields "0.5" and "2". The views point into the given text.
    std::vector<std::string_view> tokens(std::string_view text)
    {
      std::vector<std::string_view> result;
      std::size_t pos = 0;
      while (pos < text.size())
      {
        std::size_t const start = text.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos)
          break;
        // find_first_of returns npos for the last token, and the min turns that into the end of
        // the text.
        std::size_t const end = std::min(text.find_first_of(" \t", start), text.size());
        result.push_back(text.substr(start, end - start));
        pos = end;
      }
      return result;
    }

    // Succeeds only when the whole token is a number that fits T: as an int, "12abc", "3.0" and a
    // value beyond the range of int all give nothing. std::from_chars ignores the locale, so the
    // decimal separator is a point on every system.
    template <typename T>
    std::optional<T> parseNumber(std::string_view token)
    {
      T value{};
      auto const [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec != std::errc() || end != token.data() + token.size())
        return std::nullopt;
      // std::from_chars accepts "inf" and "nan" as floating-point values; neither can serve as a
      // spacing, offset or direction, so they count as no number here.
      if constexpr (std::is_floating_point_v<T>)
        if (!std::isfinite(value))
          return std::nullopt;
      return value;
    }

    struct ElementTypeName
    {
      std::string_view name;
      PixelType type;
    };

    // Serves both directions: pixelTypeFromElementType looks up by name when reading,
    // elementTypeName by type when writing. Names are matched exactly, upper case included, unlike
    // the header's keys.
    constexpr ElementTypeName kElementTypes[] = {
        {"MET_CHAR", PixelType::Byte},   {"MET_UCHAR", PixelType::UnsignedByte},
        {"MET_SHORT", PixelType::Short}, {"MET_USHORT", PixelType::UnsignedShort},
        {"MET_INT", PixelType::Int},     {"MET_UINT", PixelType::UnsignedInt},
        {"MET_FLOAT", PixelType::Float}, {"MET_DOUBLE", PixelType::Double},
    };

    std::optional<PixelType> pixelTypeFromElementType(std::string_view name)
    {
      // The _ARRAY forms name the same element type for multi-channel images.
      if (name.ends_with("_ARRAY"))
        name.remove_suffix(6);
      // With the suffix removed, "MET_SHORT_ARRAY" is looked up as "MET_SHORT"; the number of
      // channels comes from ElementNumberOfChannels, not from this name.
      for (ElementTypeName const& entry : kElementTypes)
        if (entry.name == name)
          return entry.type;
      return std::nullopt;
    }

    std::string_view elementTypeName(PixelType type)
    {
      // The table has no half-float entry. The writer widens such pixels to float before storing
      // them, so the name given here matches the bytes in the file.
      if (type == PixelType::HalfFloat)
        return "MET_FLOAT";
      for (ElementTypeName const& entry : kElementTypes)
        if (entry.type == type)
          return entry.name;
      return "MET_UCHAR";
    }

    /// The fields of a MetaImage text header, keyed case-insensitively.
    class Header
    {
    public:
      /// Parses "Key = Value" lines up to and including `ElementDataFile`, which ends the header.
      /// `complete` tells whether `text` holds the whole file (else it is the first kMaxHeaderBytes).
      Header(std::string_view text, bool complete)
      {
        // pos is the start of the next unread line. It moves past the newline before the line is
        // interpreted, so when ElementDataFile is met it already points at the first byte of LOCAL
        // pixel data.
        std::size_t pos = 0;
        int lineNumber = 0;
        while (pos < text.size())
        {
          ++lineNumber;
          std::size_t const newline = text.find('\n', pos);
          std::size_t const lineEnd = newline == std::string_view::npos ? text.size() : newline;
          // A last line without a newline may have been cut off by the size bound, so its value
          // cannot be relied on. When the text is the whole file, such a line is complete and is
          // parsed as usual.
          if (newline == std::string_view::npos && !complete)
            break;
          std::string_view const line = trimmed(text.substr(pos, lineEnd - pos));
          pos = newline == std::string_view::npos ? text.size() : newline + 1;
          if (line.empty())
            continue;
          std::size_t const equals = line.find('=');
          std::string_view const key = equals == std::string_view::npos ? line : trimmed(line.substr(0, equals));
          // The restricted key alphabet makes binary or unrelated text fail at its first odd line,
          // with a line number, instead of filling the map with nonsense.
          bool const validKey =
              !key.empty() &&
              std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
          if (equals == std::string_view::npos || !validKey)
            FileDefect::raise(fmt::format("not a MetaImage header: line {} is not a 'Key = Value' field", lineNumber));
          std::string const lowerKey = lowerCase(key);
          // Duplicates are found on the lower-case key, so "Offset" and "OFFSET" clash. Aliases
          // such as "Offset" and "Position" are different keys and do not clash; value() decides
          // between them by order.
          if (m_fields.count(lowerKey))
            FileDefect::raise(fmt::format("field {} appears twice (line {})", String::quotedFromFile(key), lineNumber));
          m_fields[lowerKey] = std::string(trimmed(line.substr(equals + 1)));
          // Stops here because what follows may be binary pixels. Fields placed after
          // ElementDataFile are therefore not seen.
          if (lowerKey == "elementdatafile")
          {
            m_dataOffset = pos;
            return;
          }
        }
        // Reaching this point means no ElementDataFile was found. The cases differ only in the
        // message, and each raises, so a constructed Header always holds that field.
        if (!complete)
          FileDefect::raise(fmt::format("no ElementDataFile field within the first {} bytes (not a MetaImage header?)",
                                        kMaxHeaderBytes));
        if (m_fields.empty())
          FileDefect::raise("empty header");
        FileDefect::raise("the header has no ElementDataFile field");
      }

      /// Offset of the first byte after the header (where LOCAL data starts).
      std::size_t dataOffset() const { return m_dataOffset; }

      /// The value of the first of the given keys (lower case) that is present.
      std::optional<std::string_view> value(std::initializer_list<std::string_view> keys) const
      {
        // The order of the keys is their precedence: for {"offset", "position", "origin"} a file
        // with both Position and Origin yields Position. The returned view points into m_fields,
        // so the Header must outlive it.
        for (std::string_view key : keys)
          if (auto const it = m_fields.find(std::string(key)); it != m_fields.end())
            return it->second;
        return std::nullopt;
      }

      // For fields without a default. The key must be given in lower case, as stored; displayName
      // is the spelling shown in the message.
      std::string_view required(std::string_view key, std::string_view displayName) const
      {
        std::optional<std::string_view> v = value({key});
        if (!v)
          FileDefect::raise(fmt::format("the header has no {} field", displayName));
        return *v;
      }

      /// Exactly `count` numbers of type T from the first present key, or nothing when none is present.
      template <typename T>
      std::optional<std::vector<T>> numbers(std::initializer_list<std::string_view> keys, std::string_view displayName,
                                            std::size_t count) const
      {
        std::optional<std::string_view> const text = value(keys);
        if (!text)
          return std::nullopt;
        std::vector<std::string_view> const parts = tokens(*text);
        std::vector<T> result;
        // Tokens that do not parse are left out, which makes result shorter than parts. The one
        // size check below thus catches both a bad number and a wrong count: "1 x 3" gives two
        // numbers from three tokens and raises.
        for (std::string_view part : parts)
          if (std::optional<T> const number = parseNumber<T>(part))
            result.push_back(*number);
        if (result.size() != parts.size() || result.size() != count)
          FileDefect::raise(fmt::format("{} must hold {}, found '{}'", displayName,
                                        String::counted(count, std::is_integral_v<T> ? "integer" : "finite number"),
                                        String::quotedFromFile(*text)));
        return result;
      }

      // Keeps absent and malformed apart: a missing field gives nothing, so the caller can apply a
      // default with value_or, while a present field that is not exactly one number raises.
      // front() is valid because numbers() guarantees one element.
      template <typename T>
      std::optional<T> number(std::initializer_list<std::string_view> keys, std::string_view displayName) const
      {
        std::optional<std::vector<T>> const values = numbers<T>(keys, displayName, 1);
        return values ? std::optional<T>(values->front()) : std::nullopt;
      }

      // A missing field gives nothing, so each caller picks its own default; a word other than
      // true, false, 1 or 0 raises instead of falling back to that default.
      std::optional<bool> boolean(std::initializer_list<std::string_view> keys, std::string_view displayName) const
      {
        std::optional<std::string_view> const text = value(keys);
        if (!text)
          return std::nullopt;
        std::string const v = lowerCase(*text);
        if (v == "true" || v == "1")
          return true;
        if (v == "false" || v == "0")
          return false;
        FileDefect::raise(
            fmt::format("{} must be True or False, found '{}'", displayName, String::quotedFromFile(*text)));
      }

    private:
      std::map<std::string, std::string> m_fields; ///< lower-case key -> value
      std::size_t m_dataOffset = 0;
    };

    /// Per column of `axes` the world axis it runs nearest to (1, 2, 3), negative where it runs against it.
    Eigen::Vector3i nearestAxes(Eigen::Matrix3d const& axes)
    {
      Eigen::Vector3i nearest;
      for (int c = 0; c < 3; ++c)
      {
        Eigen::Index row = 0;
        axes.col(c).cwiseAbs().maxCoeff(&row);
        // The row index is made one-based so that a sign can mark the direction, which an axis 0
        // could not carry. A column (0.1, -0.9, 0) has its largest magnitude in row 1 and gives
        // -2. Scaling a column by a positive spacing does not change the result, so the reader may
        // pass scaled columns and the writer unit directions and still compare the two.
        nearest[c] = static_cast<int>(row + 1) * (axes(row, c) < 0.0 ? -1 : 1);
      }
      return nearest;
    }

    // Multiplies with an overflow check at each step, because a wrapped product would look like a
    // small, plausible size and the pixel buffer would no longer match the dimensions.
    std::size_t checkedProduct(std::span<std::size_t const> factors)
    {
      std::size_t product = 1;
      for (std::size_t f : factors)
        if (__builtin_mul_overflow(product, f, &product))
          FileDefect::raise(
              "DimSize, ElementNumberOfChannels and ElementType give more pixel data than can be addressed");
      return product;
    }

    // Returns exactly count bytes or raises; a short read puts the stream in a failed state and is
    // treated as an error. The caller bounds count by the file size first, since the buffer is
    // allocated before anything is read.
    std::string readBytes(std::filesystem::path const& file, std::uintmax_t offset, std::size_t count)
    {
      std::ifstream in(file, std::ios::binary);
      std::string bytes(count, '\0');
      if (!in || !in.seekg(static_cast<std::streamoff>(offset)) ||
          !in.read(bytes.data(), static_cast<std::streamsize>(count)))
        FileDefect::raise(fmt::format("cannot read {} bytes at offset {} of {}", count, offset, file.string()));
      return bytes;
    }

    /// Inflates zlib or gzip data into exactly `out.size()` bytes.
    void inflateInto(std::string const& compressed, std::span<unsigned char> out)
    {
      // Zero-initialised because inflateInit2 looks at the allocator and input fields; null
      // allocators make zlib use its own.
      z_stream stream{};
      // 15 + 32: maximal window, zlib or gzip wrapper detected from the data.
      if (inflateInit2(&stream, 15 + 32) != Z_OK)
        FileDefect::raise("cannot start zlib decompression");
      std::size_t consumed = 0;
      std::size_t produced = 0;
      int rc = Z_OK;
      // Each pass hands zlib at most 1 GiB of input and of output space, since avail_in and
      // avail_out are 32-bit. For 2.5 GiB of pixels the output space offered is at most 1 GiB per
      // call, and the two running totals carry the position from one pass to the next.
      while (produced < out.size())
      {
        auto const inChunk = static_cast<uInt>(std::min(compressed.size() - consumed, kZlibChunk));
        auto const outChunk = static_cast<uInt>(std::min(out.size() - produced, kZlibChunk));
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + consumed));
        stream.avail_in = inChunk;
        stream.next_out = out.data() + produced;
        stream.avail_out = outChunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        // zlib lowers avail_in and avail_out by what it used, so the differences are the bytes
        // taken and written in this pass. Either may be less than the chunk offered.
        consumed += inChunk - stream.avail_in;
        produced += outChunk - stream.avail_out;
        // Z_BUF_ERROR with all input consumed means that the data ran out before the stream ended.
        // This is not reported as corruption here; the produced count after the loop turns it into
        // the truncation message.
        if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && consumed == compressed.size()))
          break;
        if (rc != Z_OK)
        {
          // The reason is copied while the stream is still set up. The stream is then released
          // before raising, because raise leaves the function and nothing else would call
          // inflateEnd.
          std::string const reason = stream.msg ? stream.msg : fmt::format("zlib error {}", rc);
          inflateEnd(&stream);
          FileDefect::raise(fmt::format("corrupt compressed pixel data ({})", reason));
        }
      }
      // The stream's checksum follows its last block, so the stream must end before the header's pixels are
      // trusted: damaged bytes (a file zeroed part-way, say) often inflate without complaint into more data. Pixel
      // data beyond the header's size are inflated to reach that end and then ignored, up to the header's size again.
      if (rc != Z_STREAM_END && produced == out.size())
      {
        // Scratch space of 64 KiB that is overwritten on each pass; what lands in it is only
        // counted. The pixel buffer is full at this point and must not be written to any more.
        std::array<unsigned char, 1 << 16> beyond{};
        std::size_t extra = 0;
        do
        {
          // Input may already be used up, which gives a chunk of zero bytes. inflate can still
          // return Z_STREAM_END from what it holds internally; otherwise it returns Z_BUF_ERROR,
          // which ends the loop.
          auto const inChunk = static_cast<uInt>(std::min(compressed.size() - consumed, kZlibChunk));
          stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + consumed));
          stream.avail_in = inChunk;
          stream.next_out = beyond.data();
          stream.avail_out = static_cast<uInt>(beyond.size());
          rc = inflate(&stream, Z_NO_FLUSH);
          consumed += inChunk - stream.avail_in;
          extra += beyond.size() - stream.avail_out;
        } while (rc == Z_OK && extra <= out.size());
        // Z_OK here means the loop stopped at the limit on extra data, Z_BUF_ERROR that the input
        // ended first. Both say that no end of stream was reached, so they share one message;
        // other codes use zlib's own text.
        if (rc != Z_STREAM_END)
        {
          std::string const reason = rc == Z_OK || rc == Z_BUF_ERROR
                                         ? std::string("the stream does not end after the header's pixels")
                                         : (stream.msg ? stream.msg : fmt::format("zlib error {}", rc));
          inflateEnd(&stream);
          FileDefect::raise(fmt::format("corrupt compressed pixel data ({})", reason));
        }
      }
      inflateEnd(&stream);
      // Reached with too few bytes either when the stream ended properly but holds less than the
      // header promises, or when the input stopped early.
      if (produced < out.size())
        FileDefect::raise(
            fmt::format("truncated compressed pixel data (expected {} bytes, found {})", out.size(), produced));
    }

    // Reverses each element in place: the four bytes 01 02 03 04 become 04 03 02 01. The buffer
    // must hold elements * elementSize bytes, where an element is one channel value, not a whole
    // pixel.
    void swapBytes(void* data, std::size_t elements, std::size_t elementSize)
    {
      auto* bytes = static_cast<unsigned char*>(data);
      for (std::size_t i = 0; i < elements; ++i)
        std::reverse(bytes + i * elementSize, bytes + (i + 1) * elementSize);
    }

    /// The header of the MetaImage file `file`, or none where it is not one that can be read; the reader says why.
    std::optional<Header> headerOf(std::filesystem::path const& file)
    {
      // The extension is checked before the file is opened, so a file of another format costs no
      // read.
      if (!MetaImageCodec::handlesFile(file))
        return std::nullopt;
      try
      {
        std::error_code ec;
        std::uintmax_t const size = std::filesystem::file_size(file, ec);
        if (ec)
          return std::nullopt;
        bool const complete = size <= kMaxHeaderBytes;
        return Header(readBytes(file, 0, complete ? size : kMaxHeaderBytes), complete);
      }
      catch (FileDefect const&)
      {
        return std::nullopt;
      }
    }

    // Works in stages whose order matters: parse and check the header, build the pose, work out
    // the expected byte count, locate the data and compare its size, and only then allocate and
    // read. A header that promises more than the file can hold is thus refused before memory is
    // taken for it. Failures leave through FileDefect::raise, so the code after each check may
    // rely on it.
    ImageFileContent readMetaImageContent(std::filesystem::path const& file)
    {
      std::error_code ec;
      if (!std::filesystem::exists(file, ec))
        FileDefect::raise("file not found");
      if (std::filesystem::is_directory(file, ec))
        FileDefect::raise("is a folder, not a file");
      std::uintmax_t const fileSize = std::filesystem::file_size(file, ec);
      if (ec)
        FileDefect::raise(fmt::format("cannot read the file ({})", ec.message()));

      // Only the header is taken from this text. LOCAL pixels within the same window are read
      // again later from the file at dataOffset, so their size does not depend on the window.
      bool const complete = fileSize <= kMaxHeaderBytes;
      std::string const headerText = readBytes(file, 0, complete ? fileSize : kMaxHeaderBytes);
      Header const header(headerText, complete);

      if (auto const objectType = header.value({"objecttype"}); objectType && lowerCase(*objectType) != "image")
        FileDefect::raise(fmt::format("ObjectType is '{}', not Image", String::quotedFromFile(*objectType)));
      std::optional<int> const ndims = header.number<int>({"ndims"}, "NDims");
      if (!ndims)
        FileDefect::raise("the header has no NDims field");
      int const dimensions = *ndims;
      if (dimensions != 2 && dimensions != 3)
        FileDefect::raise(fmt::format("NDims is {}; only 2 and 3 are supported", dimensions));
      auto const n = static_cast<std::size_t>(dimensions);

      std::optional<std::vector<long long>> const dimSize = header.numbers<long long>({"dimsize"}, "DimSize", n);
      if (!dimSize)
        FileDefect::raise("the header has no DimSize field");
      // The upper bound protects the casts to int for the descriptor below. Parsing as long long
      // lets a value such as 3000000000 be reported as out of range rather than as no integer.
      for (long long d : *dimSize)
        if (d < 1 || d > INT_MAX)
          FileDefect::raise(fmt::format("DimSize entry {} is out of range (1 to {})", d, INT_MAX));
      long long const channels =
          header.number<long long>({"elementnumberofchannels"}, "ElementNumberOfChannels").value_or(1);
      if (channels < 1 || channels > INT_MAX)
        FileDefect::raise(fmt::format("ElementNumberOfChannels {} is out of range", channels));

      std::string_view const elementType = header.required("elementtype", "ElementType");
      std::optional<PixelType> const pixelType = pixelTypeFromElementType(elementType);
      if (!pixelType)
        FileDefect::raise(fmt::format("unsupported ElementType '{}'", String::quotedFromFile(elementType)));

      if (!header.boolean({"binarydata"}, "BinaryData").value_or(true))
        FileDefect::raise("BinaryData = False (pixel values as text) is not supported");
      // Without either field the data are taken as little-endian. The value describes the file;
      // whether bytes are swapped depends on the machine as well and is decided after loading.
      bool const bigEndian =
          header.boolean({"binarydatabyteordermsb", "elementbyteordermsb"}, "BinaryDataByteOrderMSB").value_or(false);
      bool const compressed = header.boolean({"compresseddata"}, "CompressedData").value_or(false);
      std::optional<long long> const compressedSize =
          header.number<long long>({"compresseddatasize"}, "CompressedDataSize");
      if (compressedSize && *compressedSize < 0)
        FileDefect::raise(fmt::format("CompressedDataSize {} is negative", *compressedSize));

      // The optional is kept beside the defaulted vector because setSpacing is also told whether
      // the file stated a spacing or the 1.0 was assumed.
      std::optional<std::vector<double>> const spacingField =
          header.numbers<double>({"elementspacing", "elementsize"}, "ElementSpacing", n);
      std::vector<double> const spacing = spacingField.value_or(std::vector<double>(n, 1.0));
      for (double s : spacing)
        if (s <= 0.0)
          FileDefect::raise(fmt::format("ElementSpacing entry {} is not positive", s));
      std::vector<double> const offset =
          header.numbers<double>({"offset", "position", "origin"}, "Offset", n).value_or(std::vector<double>(n, 0.0));
      std::optional<std::vector<double>> const transform =
          header.numbers<double>({"transformmatrix", "rotation", "orientation"}, "TransformMatrix", n * n);
      double const slope =
          header.number<double>({"elementtointensityfunctionslope"}, "ElementToIntensityFunctionSlope").value_or(1.0);
      double const intercept =
          header.number<double>({"elementtointensityfunctionoffset"}, "ElementToIntensityFunctionOffset").value_or(0.0);
      // The descriptor stores the reciprocal of the slope, so zero has no representation.
      if (slope == 0.0)
        FileDefect::raise("ElementToIntensityFunctionSlope is zero");
      checkIntensitySlope(slope, "ElementToIntensityFunctionSlope");
      std::optional<long long> const headerSize = header.number<long long>({"headersize"}, "HeaderSize");
      // -1 is the one negative value with a meaning: the data occupy the end of the data file.
      // Rejecting anything lower also makes the later casts to an unsigned offset valid.
      if (headerSize && *headerSize < -1)
        FileDefect::raise(fmt::format("HeaderSize {} is invalid", *headerSize));
      // The pose fields are checked by their parsing; the centre of rotation is only kept, to be written back.
      header.numbers<double>({"centerofrotation"}, "CenterOfRotation", n);

      // Pose: P maps voxel indices to world points; a 2-D file's third axis is z with spacing 1.
      Eigen::Matrix4d indexToWorld = Eigen::Matrix4d::Identity();
      // Each run of n numbers in TransformMatrix is the direction of one image axis and becomes a
      // column, scaled by that axis's spacing. For a 2-D file with "0 1 -1 0" and spacing "2 3",
      // the first column is (0, 2) and the second (-3, 0). Rows and columns beyond n keep their
      // identity values, which supplies the third axis of a 2-D file.
      for (std::size_t c = 0; c < n; ++c)
      {
        for (std::size_t r = 0; r < n; ++r)
          indexToWorld(r, c) = (transform ? (*transform)[c * n + r] : (r == c ? 1.0 : 0.0)) * spacing[c];
        indexToWorld(c, 3) = offset[c];
      }
      // The voxel volume; written so that NaN (of a determinant that overflows) fails too.
      double const volume = std::abs(indexToWorld.topLeftCorner<3, 3>().determinant());
      if (!(volume >= 1e-12) || !std::isfinite(volume))
      {
        // Directions that span no volume, or voxels too small or too large to have a finite one: say which field
        // does it. The matrix's columns are unit directions; where they are far from that, it scales the voxels.
        Eigen::Matrix4d directions = indexToWorld;
        // Dividing the spacing out again leaves the matrix as the file stated it, so the fault can
        // be put on the field that causes it.
        for (std::size_t c = 0; c < n; ++c)
          directions.col(static_cast<Eigen::Index>(c)) /= spacing[c];
        Eigen::Matrix3d const axes = directions.topLeftCorner<3, 3>();
        // stableNorm: the squares of 1e-200 or 1e300 would underflow or overflow.
        Eigen::Vector3d const lengths = axes.colwise().stableNorm().transpose();
        // The columns are brought to unit length before the determinant is taken, so this test
        // sees only whether the directions are independent, not how long they are. Two parallel
        // columns give 0 and fail; a matrix of sound directions that are merely tiny passes and is
        // reported below by its size.
        if (!(lengths.minCoeff() > 0.0) || !lengths.allFinite() ||
            !(std::abs((axes * lengths.cwiseInverse().asDiagonal()).determinant()) >= 1e-6))
          FileDefect::raise("TransformMatrix is singular");
        double spacingVolume = 1.0;
        for (double s : spacing)
          spacingVolume *= s;
        // Looks at the spacing alone: a 2-D spacing of "1e-7 1e-7" has the product 1e-14 and is at
        // fault whatever the matrix says. Without a matrix the spacing is the only possible cause.
        bool const spacingAtFault = !(spacingVolume >= 1e-12) || !std::isfinite(spacingVolume);
        // NaN is the determinant of an overflow.
        char const* const size =
            !(volume < 1e-12) ? "too large to have a finite volume" : "of no volume (below 1e-12 mm³)";
        if (spacingAtFault || !transform)
          FileDefect::raise(fmt::format("ElementSpacing {} gives voxels {}", fmt::join(spacing, " "), size));
        FileDefect::raise(fmt::format("TransformMatrix {} scales the voxels (its columns are {} long, not unit "
                                      "directions) to voxels {}",
                                      fmt::join(*transform, " "),
                                      fmt::join(std::vector<double>(lengths.data(), lengths.data() + n), " "), size));
      }

      // A 2-D file becomes an image of one slice, so the rest of the program handles one layout.
      // That it was 2-D is kept in the style's dimensions.
      ImageDescriptor descriptor(*pixelType, static_cast<int>((*dimSize)[0]), static_cast<int>((*dimSize)[1]),
                                 n == 3 ? static_cast<int>((*dimSize)[2]) : 1, static_cast<int>(channels));
      descriptor.setSpacing({spacing[0], spacing[1], n == 3 ? spacing[2] : 1.0}, spacingField.has_value());
      // value = stored * slope + intercept = stored / scale - shift
      checkIntensityRange(*pixelType, slope, intercept, "ElementToIntensityFunctionSlope",
                          "ElementToIntensityFunctionOffset");
      // With slope 2 and intercept -1000, scale is 0.5 and shift is 1000: a stored 600 gives 600 /
      // 0.5 - 1000 = 200, the same as 600 * 2 - 1000. Adding 0.0 to the shift turns the -0 of an
      // absent intercept into 0.
      descriptor.scale = 1.0 / slope;
      descriptor.shift = -intercept + 0.0;

      std::size_t const factors[] = {static_cast<std::size_t>(descriptor.width),
                                     static_cast<std::size_t>(descriptor.height),
                                     static_cast<std::size_t>(descriptor.slices),
                                     static_cast<std::size_t>(descriptor.channels), pixelTypeSize(*pixelType)};
      // Size of the uncompressed pixels in bytes, for example 256 * 256 * 10 slices * 1 channel *
      // 2 bytes = 1310720. The checks and reads below are measured against it.
      std::size_t const expected = checkedProduct(factors);

      // Where the data lives.
      std::string_view const dataFileName = header.required("elementdatafile", "ElementDataFile");
      std::filesystem::path dataFile = file;
      std::uintmax_t dataOffset = header.dataOffset();
      std::uintmax_t dataFileSize = fileSize;
      // LIST and names with a '%' pattern spread the pixels over several files, which the single
      // offset and size used below cannot describe.
      if (lowerCase(dataFileName) == "list" || dataFileName.find('%') != std::string_view::npos || dataFileName.empty())
        FileDefect::raise(fmt::format("ElementDataFile '{}': only LOCAL or a single data file is supported",
                                      String::quotedFromFile(dataFileName)));
      if (lowerCase(dataFileName) == "local" && headerSize && *headerSize > 0 &&
          static_cast<std::uintmax_t>(*headerSize) > fileSize)
        // The pixels of a single file follow its header text; a HeaderSize beyond the file is damage all the same.
        FileDefect::raise(fmt::format("HeaderSize {} lies past the end of the file ({} bytes)", *headerSize, fileSize));
      if (lowerCase(dataFileName) != "local")
      {
        // A relative name is resolved against the header's folder, not the working directory, so a
        // header and its data file can be moved together.
        dataFile = file.parent_path() / std::filesystem::path(std::string(dataFileName));
        if (!std::filesystem::is_regular_file(dataFile, ec))
          FileDefect::raise(fmt::format("data file '{}' not found (looked for {})",
                                        String::quotedFromFile(dataFileName),
                                        String::quotedFromFile(dataFile.string(), 400)));
        dataFileSize = std::filesystem::file_size(dataFile, ec);
        if (ec)
          FileDefect::raise(fmt::format("cannot read data file {} ({})", dataFile.string(), ec.message()));
        dataOffset = 0;
        if (headerSize && *headerSize >= 0)
          dataOffset = static_cast<std::uintmax_t>(*headerSize);
        else if (headerSize && !compressed)
          dataOffset = dataFileSize >= expected ? dataFileSize - expected : 0; // -1: data at the end of the file
        else if (headerSize)
          FileDefect::raise("HeaderSize = -1 cannot locate compressed data");
      }
      // Must come before the subtraction below, which is unsigned and would wrap to a huge
      // available size.
      if (dataOffset > dataFileSize)
        FileDefect::raise(fmt::format("HeaderSize {} lies past the end of data file {} ({} bytes)", dataOffset,
                                      dataFile.string(), dataFileSize));
      std::uintmax_t const available = dataFileSize - dataOffset;

      std::string packed;
      if (compressed)
      {
        // Without CompressedDataSize everything from the offset to the end of the file is taken as
        // the stream.
        std::uintmax_t const packedSize = compressedSize ? static_cast<std::uintmax_t>(*compressedSize) : available;
        if (packedSize > available)
          FileDefect::raise(fmt::format("truncated compressed pixel data (CompressedDataSize is {} bytes, found {})",
                                        packedSize, available));
        // Compares what the stream could hold at most with what the header asks for, so a few
        // bytes that claim a huge image are refused before the image is allocated. An empty stream
        // is refused here as well.
        if (packedSize == 0 || expected / kMaxInflateRatio > packedSize)
          FileDefect::raise(
              fmt::format("truncated compressed pixel data ({} compressed bytes cannot hold the expected {} bytes)",
                          packedSize, expected));
        packed = readBytes(dataFile, dataOffset, static_cast<std::size_t>(packedSize));
      }
      else if (available < expected)
        FileDefect::raise(fmt::format("truncated pixel data (expected {} bytes, found {})", expected, available));

      std::unique_ptr<MemImage> image = ImageFileContent::allocate(descriptor);
      if (!image)
        FileDefect::raise(fmt::format("not enough memory for {} bytes of pixel data", expected));
      auto* target = static_cast<unsigned char*>(image->data());
      // The two paths differ in memory: compressed data are held in packed next to the image while
      // inflating, whereas raw data are read straight into the image's own buffer.
      if (compressed)
        inflateInto(packed, {target, expected});
      else
      {
        std::ifstream in(dataFile, std::ios::binary);
        if (!in || !in.seekg(static_cast<std::streamoff>(dataOffset)) ||
            !in.read(reinterpret_cast<char*>(target), static_cast<std::streamsize>(expected)))
          FileDefect::raise(fmt::format("cannot read the pixel data from {}", dataFile.string()));
      }
      std::size_t const elementSize = pixelTypeSize(*pixelType);
      // Swaps when the file's byte order differs from the machine's: big-endian data on a
      // little-endian machine compare as true != false. This follows decompression because the
      // order applies to the pixel values, not to the compressed stream. One-byte elements have no
      // order.
      if (bigEndian != (std::endian::native == std::endian::big) && elementSize > 1)
        swapBytes(target, descriptor.numberOfElements(), elementSize);

      ImageFileContent content;
      content.matrix = ImageFileContent::matrixFromIndexToWorld(descriptor, indexToWorld);
      content.image = std::move(image);
      // Records how the file was written, so that saving the image again can keep its compression
      // and, while the axes still run the same way, its orientation fields.
      MetaImageStyle& style = content.metaImageStyle.emplace();
      style.compressed = compressed;
      style.dimensions = dimensions;
      style.nearestAxes = nearestAxes(indexToWorld.topLeftCorner<3, 3>());
      style.anatomicalOrientation = header.value({"anatomicalorientation"}).value_or("");
      style.centerOfRotation = header.value({"centerofrotation"}).value_or("");
      return content;
    }

    // The "{}" format gives the shortest text that reads back as the same double, so positions and
    // spacings survive a save and reload unchanged.
    std::string formatNumber(double value)
    {
      return fmt::format("{}", value + 0.0); // + 0.0 turns -0 into 0
    }

    std::string formatNumbers(std::initializer_list<double> values)
    {
      std::string result;
      for (double v : values)
        result += (result.empty() ? "" : " ") + formatNumber(v);
      return result;
    }

    /// Whether a one-slice image's index-to-world map is the plain 2-D embedding (third axis z with
    /// spacing 1 through z = 0), which a 2-D file states implicitly.
    bool isPlanar(Eigen::Matrix4d const& indexToWorld)
    {
      Eigen::Vector4d const third(0, 0, 1, 0);
      Eigen::Vector4d const zRow(0, 0, 1, 0);
      // The column test fixes the third axis to direction z with length 1; the row test adds that
      // the x and y axes have no z part and that the origin lies at z = 0. A single slice at z = 5
      // fails the row test and is written as a 3-D file, since NDims = 2 would lose its position.
      return (indexToWorld.col(2) - third).cwiseAbs().maxCoeff() < 1e-12 &&
             (indexToWorld.row(2).transpose() - zRow).cwiseAbs().maxCoeff() < 1e-12;
    }

    /// Writes the header text, then the data; the system's reason in words when that fails, else empty.
    std::string writeStream(std::filesystem::path const& path, std::string const& header, void const* data,
                            std::size_t size)
    {
      return Filesystem::File(path).write({ByteBufferView(std::string_view(header)), ByteBufferView(data, size)});
    }

    /// Writes the file (and for ".mhd" its data file), adding each to `files` once it is in place; the error, or empty.
    std::string writeMetaImageContent(ImageFileContent const& content, std::filesystem::path const& file,
                                      MetaImageCodec::WriteOptions const& options,
                                      std::vector<std::filesystem::path>& files)
    {
      // Prefixes the target path to a message. Errors are returned as text throughout this
      // function, and an empty string means success.
      auto const failure = [&](std::string_view defect) { return fmt::format("{}: {}", file.string(), defect); };
      if (std::string const defect = content.writeDefect(); !defect.empty())
        return failure(defect);
      std::string const extension = lowerCase(file.extension().string());
      if (extension != ".mha" && extension != ".mhd")
        return failure("not a MetaImage file name (expected .mha or .mhd)");
      bool const local = extension == ".mha";
      // The header names its data file on one line of its own: a line break in the name would end that line early
      // and leave a header that names another file.
      if (std::string const stem = file.stem().string(); !local && stem.find_first_of("\r\n") != std::string::npos)
        return failure("a MetaImage header cannot name a data file whose name holds a line break; use .mha");

      ImageDescriptor const& d = content.image->descriptor();
      Eigen::Matrix4d const indexToWorld = content.indexToWorld();
      // Decided from the geometry, not from the file the image came from: a slice cut from a
      // volume is stored as 2-D when it is planar, and a former 2-D image that was tilted is
      // stored as 3-D.
      bool const twoD = d.slices == 1 && isPlanar(indexToWorld);
      int const n = twoD ? 2 : 3;
      std::optional<MetaImageStyle> const& style = content.metaImageStyle;
      // An explicit option wins; otherwise the image keeps the compression of the file it was read
      // from, and one without a style is written uncompressed.
      bool const compress = options.compress.value_or(style && style->compressed);

      // Pixel data, in file order (which is ours); half floats become floats.
      std::vector<float> halfAsFloat;
      // data and dataSize describe the bytes to be written and are redirected by the steps below,
      // first to the widened floats and then to the compressed buffer. Both vectors are declared
      // at function level because data may point into them until the write is done.
      void const* data = content.image->data();
      std::size_t dataSize = d.byteSize();
      if (d.pixelType == PixelType::HalfFloat)
      {
        halfAsFloat.resize(d.numberOfElements());
        for (std::size_t i = 0; i < halfAsFloat.size(); ++i)
          halfAsFloat[i] = static_cast<float>(content.image->valueDouble(i));
        data = halfAsFloat.data();
        dataSize = halfAsFloat.size() * sizeof(float);
      }
      std::vector<Bytef> packed;
      if (compress)
      {
        // packedSize goes in as the worst-case capacity and comes back from compress2 as the
        // length used. The buffer is cut to that length, as CompressedDataSize and the written
        // size are taken from it.
        uLongf packedSize = compressBound(static_cast<uLong>(dataSize));
        packed.resize(packedSize);
        if (compress2(packed.data(), &packedSize, static_cast<Bytef const*>(data), static_cast<uLong>(dataSize),
                      Z_DEFAULT_COMPRESSION) != Z_OK)
          return failure("zlib compression failed");
        packed.resize(packedSize);
        data = packed.data();
        dataSize = packed.size();
      }

      std::string transform, offset, spacing, dimSize;
      Eigen::Matrix3d direction;
      // Undoes the reader's scaling: dividing each column by its spacing leaves the direction, so
      // that direction and spacing are stored in separate fields.
      for (int c = 0; c < 3; ++c)
        direction.col(c) = indexToWorld.block<3, 1>(0, c) / d.spacing[c];
      // The columns form the outer loop, which writes one axis after the other, in the order the
      // reader takes them back. Swapping the loops would store the transpose, that is, the inverse
      // of a rotation.
      for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r)
          transform += (transform.empty() ? "" : " ") + formatNumber(direction(r, c));
      offset = twoD ? formatNumbers({indexToWorld(0, 3), indexToWorld(1, 3)})
                    : formatNumbers({indexToWorld(0, 3), indexToWorld(1, 3), indexToWorld(2, 3)});
      spacing = twoD ? formatNumbers({d.spacing[0], d.spacing[1]})
                     : formatNumbers({d.spacing[0], d.spacing[1], d.spacing[2]});
      dimSize = twoD ? fmt::format("{} {}", d.width, d.height) : fmt::format("{} {} {}", d.width, d.height, d.slices);

      // The data file takes the header's base name: "scan.mhd" goes with "scan.zraw" or
      // "scan.raw". dataFilesWritten builds the name by the same rule, so the two must change
      // together.
      std::filesystem::path const dataPath =
          local ? file : file.parent_path() / (file.stem().string() + (compress ? ".zraw" : ".raw"));

      std::string header;
      auto const add = [&header](std::string_view key, std::string_view value)
      { header += fmt::format("{} = {}\n", key, value); };
      add("ObjectType", "Image");
      add("NDims", std::to_string(n));
      add("BinaryData", "True");
      // States the machine's own byte order, since the pixels are written as they lie in memory
      // without swapping.
      add("BinaryDataByteOrderMSB", std::endian::native == std::endian::big ? "True" : "False");
      add("CompressedData", compress ? "True" : "False");
      if (compress)
        add("CompressedDataSize", std::to_string(dataSize));
      add("TransformMatrix", transform);
      add("Offset", offset);
      // The orientation fields of the file read hold while the image's axes run as they did there.
      bool const keepsOrientation = style && style->dimensions == n && style->nearestAxes == nearestAxes(direction);
      add("CenterOfRotation", keepsOrientation && !style->centerOfRotation.empty() ? style->centerOfRotation
                              : twoD                                               ? "0 0"
                                                                                   : "0 0 0");
      // A default label is given only for axis-aligned identity directions. For other directions
      // without a kept label the field is left out.
      if (keepsOrientation && !style->anatomicalOrientation.empty())
        add("AnatomicalOrientation", style->anatomicalOrientation);
      else if (direction.isIdentity(1e-12))
        add("AnatomicalOrientation", twoD ? "RA" : "RAI");
      add("ElementSpacing", spacing);
      add("DimSize", dimSize);
      if (d.channels > 1)
        add("ElementNumberOfChannels", std::to_string(d.channels));
      // Left out for the neutral values because the reader assumes slope 1 and offset 0 when the
      // fields are missing.
      if (d.scale != 1.0 || d.shift != 0.0)
      {
        // value = stored / scale - shift = stored * slope + offset
        add("ElementToIntensityFunctionSlope", formatNumber(1.0 / d.scale));
        add("ElementToIntensityFunctionOffset", formatNumber(-d.shift));
      }
      add("ElementType", elementTypeName(d.pixelType));
      // Must stay the last field: the reader ends the header at this line and takes LOCAL data
      // from the byte after its newline. Only the file name is written, without a folder, because
      // the reader looks beside the header.
      add("ElementDataFile", local ? std::string("LOCAL") : dataPath.filename().string());

      if (local)
      {
        // Header and pixels go to the temporary path as one file, and commit puts it in place only
        // after the write succeeded, so a failed write does not leave a half-written file under
        // the target name.
        FileReplacement target(file);
        if (std::string const why = writeStream(target.temporaryPath(), header, data, dataSize); !why.empty())
          return failure("cannot write the file: " + why);
        std::string error;
        if (!target.commit(&error))
          return error;
        files = {file};
        return {};
      }
      // Both files are written completely under temporary paths before either is committed, so a
      // failure while writing, such as a full disk, is reported before either commit.
      FileReplacement dataTarget(dataPath);
      FileReplacement headerTarget(file);
      if (std::string const why = writeStream(dataTarget.temporaryPath(), {}, data, dataSize); !why.empty())
        return fmt::format("{}: cannot write the data file: {}", dataPath.string(), why);
      if (std::string const why = writeStream(headerTarget.temporaryPath(), header, nullptr, 0); !why.empty())
        return failure("cannot write the file: " + why);
      std::string error;
      // The data file goes first, and the short-circuit skips the header if that fails, so a new
      // header is not put in place without the data it names.
      if (!dataTarget.commit(&error) || !headerTarget.commit(&error))
        return error;
      files = {file, dataPath};
      return {};
    }
  } // namespace

  // Goes by the extension alone, in any case, and does not look at the content; the file need not
  // exist.
  bool MetaImageCodec::handlesFile(std::filesystem::path const& file)
  {
    std::string const extension = lowerCase(file.extension().string());
    return extension == ".mha" || extension == ".mhd";
  }

  // readMetaImageContent reports problems by raising FileDefect, not through its return value, so
  // it is run through readGuarded, which yields the Result.
  MetaImageCodec::Result MetaImageCodec::read(std::filesystem::path const& file)
  {
    return readGuarded(file, readMetaImageContent);
  }

  ImageFileWriteResult MetaImageCodec::writeFiles(ImageFileContent const& content, std::filesystem::path const& file,
                                                  WriteOptions const& options)
  {
    ImageFileWriteResult result;
    // The list is cleared on failure so that the caller never sees files next to an error.
    if (!writeGuarded(file, &result.error, kMetaImageCategory,
                      [&] { return writeMetaImageContent(content, file, options, result.files); }))
      result.files.clear();
    return result;
  }

  // Tells the data file name before anything is written, by the writer's rule. An .mha target has
  // none, as its pixels follow the header. The source's CompressedData field stands in for the
  // style that content read from it would carry; a source without a readable header counts as
  // uncompressed. An explicit compress option is not considered here.
  std::vector<std::filesystem::path> MetaImageCodec::dataFilesWritten(std::filesystem::path const& file,
                                                                      std::filesystem::path const& source)
  {
    if (lowerCase(file.extension().string()) != ".mhd")
      return {};
    std::optional<Header> const header = headerOf(source);
    bool const compressed = header && header->boolean({"compresseddata"}, "CompressedData").value_or(false);
    return {file.parent_path() / (file.stem().string() + (compressed ? ".zraw" : ".raw"))};
  }

  // Answers from the header alone: the returned path is not checked for existence. Nothing is
  // returned when the pixels are in the header file itself, when they are spread over a LIST, or
  // when the header cannot be read.
  std::optional<std::filesystem::path> MetaImageCodec::dataFileRead(std::filesystem::path const& file)
  {
    std::optional<Header> const header = headerOf(file);
    std::optional<std::string_view> const name = header ? header->value({"elementdatafile"}) : std::nullopt;
    if (!name || name->empty() || lowerCase(*name) == "local" || lowerCase(*name) == "list")
      return std::nullopt;
    return file.parent_path() / std::filesystem::path(std::string(*name));
  }

  // Same path as writeFiles, for callers that need only success or the error text; the list of
  // written files is collected and dropped.
  bool MetaImageCodec::write(ImageFileContent const& content, std::filesystem::path const& file, std::string* error,
                             WriteOptions const& options)
  {
    std::vector<std::filesystem::path> files;
    return writeGuarded(file, error, kMetaImageCategory,
                        [&] { return writeMetaImageContent(content, file, options, files); });
  }
} // namespace Tarvonix
