// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/io/NiftiImageCodec.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/FileDefect.h"
#include "TarvonixLib/io/FileReplacement.h"

#include <fmt/format.h>
#include <nifti2_io.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* kNiftiCategory = "IO.Nifti";
    // gzread and gzwrite count in int.
    constexpr std::size_t kReadChunk = std::size_t{1} << 30;
    // NIfTI-1 stores dimensions as 16-bit signed integers.
    constexpr int kMaxNifti1Dimension = 32767;

    /// The library prints its own diagnostics ("** ERROR: ...") to standard error unless its debug level is 0; our
    /// errors name the file and what is wrong with it instead.
    void silenceLibrary()
    {
      static std::once_flag once;
      std::call_once(once, [] { nifti_set_debug_level(0); });
    }

    struct NiftiImageDeleter
    {
      void operator()(nifti_image* image) const
      {
        // Pixel buffers handed to the library stay ours.
        image->data = nullptr;
        nifti_image_free(image);
      }
    };
    using NiftiImagePtr = std::unique_ptr<nifti_image, NiftiImageDeleter>;

    struct GzFileCloser
    {
      void operator()(gzFile_s* file) const { gzclose(file); }
    };
    using GzFilePtr = std::unique_ptr<gzFile_s, GzFileCloser>;

    /// RAS (NIfTI) to LPS (ours) and back: the same flip both ways.
    Eigen::Matrix4d rasToLps()
    {
      return Eigen::Vector4d(-1, -1, 1, 1).asDiagonal();
    }

    Eigen::Matrix4d toEigen(nifti_dmat44 const& m)
    {
      Eigen::Matrix4d result;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          result(r, c) = m.m[r][c];
      return result;
    }

    nifti_dmat44 toNifti(Eigen::Matrix4d const& m)
    {
      nifti_dmat44 result;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          result.m[r][c] = m(r, c);
      return result;
    }

    bool hasNiftiName(std::filesystem::path const& file, bool* compressed = nullptr)
    {
      std::string const name = file.filename().string();
      bool const gz = name.ends_with(".nii.gz") && name.size() > 7;
      if (compressed)
        *compressed = gz;
      return gz || (name.ends_with(".nii") && name.size() > 4);
    }

    struct TypeMapping
    {
      int datatype;
      PixelType pixelType;
    };

    constexpr TypeMapping kTypes[] = {
        {DT_INT8, PixelType::Byte},     {DT_UINT8, PixelType::UnsignedByte},
        {DT_INT16, PixelType::Short},   {DT_UINT16, PixelType::UnsignedShort},
        {DT_INT32, PixelType::Int},     {DT_UINT32, PixelType::UnsignedInt},
        {DT_FLOAT32, PixelType::Float}, {DT_FLOAT64, PixelType::Double},
    };

    /// What the reader takes from the raw header bytes itself rather than from the library.
    struct HeaderStart
    {
      int headerSize = 348;
      /// vox_offset as stored. The library clamps values below the header size to it and casts NIfTI-1's float
      /// to int unchecked, so that an offset past the end of the file would silently read the header's tail.
      double voxOffset = 0.0;
      /// pixdim[0..3] as stored: the library replaces a zero voxel size by 1 before anyone sees it.
      double pixdim[4] = {};
      /// The first of the 4 extension flag bytes after the header: not 0 when extensions follow.
      unsigned char extensionFlag = 0;
      /// Whether all 4 bytes after the header are 0, as the extension flags of a file without extensions are.
      bool flagBytesZero = false;
      /// 1 or 2: NIfTI-1 stores its real numbers as floats, NIfTI-2 as doubles.
      int version = 1;
      /// The qform's rotation and offset as stored (in the order of kQformFields): the library reads one that is not
      /// finite as 0, which would place the image where the file never put it.
      double qform[6] = {};
      /// scl_slope and scl_inter as stored, for the same reason.
      double slope = 0.0;
      double intercept = 0.0;
    };

    constexpr char const* kQformFields[6] = {"quatern_b", "quatern_c", "quatern_d",
                                             "qoffset_x", "qoffset_y", "qoffset_z"};

    /// The first of the qform's rotation and offset fields that is not finite, as "name = value"; empty where all
    /// are.
    std::string notFiniteQformField(HeaderStart const& start)
    {
      for (int i = 0; i < 6; ++i)
        if (!std::isfinite(start.qform[i]))
          return fmt::format("{} = {}", kQformFields[i], start.qform[i]);
      return {};
    }

    /// A real number of the header as the file stores it: a NIfTI-1 float keeps its own shortest digits.
    std::string storedReal(HeaderStart const& start, double value)
    {
      return start.version == 1 ? fmt::format("{}", static_cast<float>(value)) : fmt::format("{}", value);
    }

    /// zlib's message for the compressed stream's error, or empty when it has none.
    std::string compressedStreamError(gzFile file)
    {
      int code = Z_OK;
      char const* message = gzerror(file, &code);
      if (code == Z_OK || code == Z_BUF_ERROR)
        return {};
      if (!message || !*message)
        return fmt::format("zlib error {}", code);
      // zlib puts the path in front; our errors name the file already.
      std::string_view text(message);
      if (std::size_t const colon = text.rfind(": "); colon != std::string_view::npos)
        text.remove_prefix(colon + 2);
      return std::string(text);
    }

    /// Checks the dimensions of a raw header: their count dim[0] (1 to 7) and each one used (at least 1). Dimensions
    /// beyond dim[0] are unused, whatever they hold.
    void checkDimensions(unsigned char const* header, int version, bool swap)
    {
      std::int64_t dim[8] = {};
      for (int i = 0; i < 8; ++i)
        if (version == 1)
        {
          std::uint16_t raw = 0;
          std::memcpy(&raw, header + offsetof(nifti_1_header, dim) + 2 * i, 2);
          dim[i] = std::bit_cast<std::int16_t>(swap ? __builtin_bswap16(raw) : raw);
        }
        else
        {
          std::uint64_t raw = 0;
          std::memcpy(&raw, header + offsetof(nifti_2_header, dim) + 8 * i, 8);
          dim[i] = std::bit_cast<std::int64_t>(swap ? __builtin_bswap64(raw) : raw);
        }
      if (dim[0] < 1 || dim[0] > 7)
        FileDefect::raise(fmt::format("dim[0] = {} is out of range (1 to 7): it counts the dimensions", dim[0]));
      for (std::int64_t i = 1; i <= dim[0]; ++i)
        if (dim[i] < 1)
          FileDefect::raise(fmt::format("dim[{}] = {} is out of range (1 to {})", i, dim[i], INT_MAX));
    }

    /// The refusal of a data type that NIfTI defines and that is not read here.
    [[noreturn]] void refuseUnsupportedDatatype(int datatype)
    {
      // The library does not count one bit per voxel among its valid types, and names it with its prefix.
      std::string const name =
          datatype == DT_BINARY ? std::string("BINARY, 1 bit per voxel") : std::string(nifti_datatype_string(datatype));
      FileDefect::raise(fmt::format("unsupported datatype {} ({}): a NIfTI data type that is not supported (supported "
                                    "are INT8, UINT8, INT16, UINT16, INT32, UINT32, FLOAT32, FLOAT64, RGB24 and "
                                    "RGBA32)",
                                    name, datatype));
    }

    /// Refuses a datatype code that NIfTI does not define (the library would refuse the header with a line of its
    /// own and no word of the field), and one it defines for a kind of pixel that is not read here.
    void checkDatatype(unsigned char const* header, int version, bool swap)
    {
      std::size_t const at = version == 1 ? offsetof(nifti_1_header, datatype) : offsetof(nifti_2_header, datatype);
      std::uint16_t raw = 0;
      std::memcpy(&raw, header + at, 2);
      int const datatype = std::bit_cast<std::int16_t>(swap ? __builtin_bswap16(raw) : raw);
      if (datatype == DT_BINARY)
        refuseUnsupportedDatatype(datatype);
      if (!nifti_is_valid_datatype(datatype))
        FileDefect::raise(fmt::format("datatype {} is no NIfTI data type", datatype));
    }

    /// Checks size field and magic ourselves before the library parses the header, so that a file
    /// that is no NIfTI at all gets a precise reason.
    HeaderStart checkHeaderStart(gzFile file)
    {
      unsigned char bytes[544] = {}; // the larger header and its extension flags
      int const got = gzread(file, bytes, sizeof(bytes));
      if (got < 0)
        if (std::string const error = compressedStreamError(file); !error.empty())
          FileDefect::raise(fmt::format("bad compressed stream ({})", error));
      if (got < 4)
        FileDefect::raise(fmt::format("truncated header (expected at least 348 bytes, found {})", std::max(got, 0)));
      std::int32_t size = 0;
      std::memcpy(&size, bytes, 4);
      std::int32_t swapped = static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(size)));
      int version = 0;
      if (size == 348 || swapped == 348)
        version = 1;
      else if (size == 540 || swapped == 540)
        version = 2;
      else
        FileDefect::raise(fmt::format("not a NIfTI file (header size field is {}, expected 348 or 540)", size));
      int const needed = version == 1 ? 348 : 540;
      if (got < needed)
        FileDefect::raise(fmt::format("truncated header (expected {} bytes, found {})", needed, got));

      HeaderStart start;
      start.headerSize = needed;
      start.extensionFlag = bytes[needed];
      start.flagBytesZero =
          got >= needed + 4 && std::all_of(bytes + needed, bytes + needed + 4, [](unsigned char b) { return b == 0; });
      start.version = version;
      bool const swap = size != needed;
      // A real number of the header, at its offset in NIfTI-1 (a float) or in NIfTI-2 (a double).
      auto const real = [&](std::size_t nifti1Offset, std::size_t nifti2Offset) -> double
      {
        if (version == 1)
        {
          std::uint32_t raw = 0;
          std::memcpy(&raw, bytes + nifti1Offset, 4);
          return std::bit_cast<float>(swap ? __builtin_bswap32(raw) : raw);
        }
        std::uint64_t raw = 0;
        std::memcpy(&raw, bytes + nifti2Offset, 8);
        return std::bit_cast<double>(swap ? __builtin_bswap64(raw) : raw);
      };
      // quatern_b to qoffset_z are adjacent in both versions.
      for (int i = 0; i < 6; ++i)
        start.qform[i] = real(offsetof(nifti_1_header, quatern_b) + 4 * i, offsetof(nifti_2_header, quatern_b) + 8 * i);
      start.slope = real(offsetof(nifti_1_header, scl_slope), offsetof(nifti_2_header, scl_slope));
      start.intercept = real(offsetof(nifti_1_header, scl_inter), offsetof(nifti_2_header, scl_inter));
      checkDimensions(bytes, version, swap);
      for (int i = 0; i < 4; ++i)
        if (version == 1)
        {
          std::uint32_t raw = 0;
          std::memcpy(&raw, bytes + offsetof(nifti_1_header, pixdim) + 4 * i, 4);
          start.pixdim[i] = std::bit_cast<float>(swap ? __builtin_bswap32(raw) : raw);
        }
        else
        {
          std::uint64_t raw = 0;
          std::memcpy(&raw, bytes + offsetof(nifti_2_header, pixdim) + 8 * i, 8);
          start.pixdim[i] = std::bit_cast<double>(swap ? __builtin_bswap64(raw) : raw);
        }
      if (version == 1)
      {
        std::uint32_t raw = 0;
        std::memcpy(&raw, bytes + offsetof(nifti_1_header, vox_offset), 4);
        start.voxOffset = std::bit_cast<float>(swap ? __builtin_bswap32(raw) : raw);
      }
      else
      {
        std::uint64_t raw = 0;
        std::memcpy(&raw, bytes + offsetof(nifti_2_header, vox_offset), 8);
        start.voxOffset = static_cast<double>(std::bit_cast<std::int64_t>(swap ? __builtin_bswap64(raw) : raw));
      }

      char const* magic = reinterpret_cast<char const*>(bytes + (version == 1 ? 344 : 4));
      char const expected[4] = {'n', '+', static_cast<char>('0' + version), 0};
      if (std::memcmp(magic, expected, 4) == 0)
      {
        checkDatatype(bytes, version, swap);
        return start;
      }
      // The pair magic says that the pixels are in a separate .img file; read from here, they would be whatever
      // follows the header.
      if (magic[0] == 'n' && magic[1] == 'i' && magic[2] == expected[2] && magic[3] == 0)
        FileDefect::raise(fmt::format("the magic 'ni{}' is that of a .hdr/.img pair, not of a single .nii file "
                                      "(which holds 'n+{}'); only single-file NIfTI is supported",
                                      version, version));
      FileDefect::raise(version == 1 ? "no NIfTI magic (an Analyze 7.5 header?)" : "no NIfTI-2 magic");
    }

    /// Where the pixel data start: vox_offset, checked. A single file holds its pixels after the header and the
    /// header's 4 bytes of extension flags, and any other offset into those, or one that is no byte position, is a
    /// damaged header. Zero, which some writers leave unset, means the pixels follow the flags (352, or 544 for
    /// NIfTI-2); a file whose data (uncompressed: `dataSize`) end exactly `pixelBytes` after the header has no
    /// flags and its pixels follow the header. With extensions (a flag set), zero does not say where the pixels
    /// start.
    std::uintmax_t pixelDataOffset(std::filesystem::path const& file, HeaderStart const& start, std::uintmax_t dataSize,
                                   std::uintmax_t pixelBytes)
    {
      double const offset = start.voxOffset;
      if (!std::isfinite(offset) || offset < 0.0 || offset != std::floor(offset) || offset > 0x1p62)
        FileDefect::raise(fmt::format("vox_offset {} is no valid position in the file", offset));
      auto const header = static_cast<std::uintmax_t>(start.headerSize);
      if (offset == 0.0)
      {
        if (dataSize >= header && dataSize - header == pixelBytes)
        {
          // Four zero bytes there are pixels or the flags of a file cut 4 bytes short: the length cannot tell.
          if (start.flagBytesZero)
            Log::write(Log::Warning, kNiftiCategory,
                       "{}: vox_offset is 0 and the data end {} bytes after the {}-byte header, so the pixels are "
                       "taken to follow the header directly, without the 4 extension flag bytes; if the 4 zero "
                       "bytes there are those flags, the file is cut 4 bytes short and every voxel is read shifted",
                       file.string(), pixelBytes, header);
          return header;
        }
        if (start.extensionFlag != 0)
          FileDefect::raise(fmt::format("vox_offset 0 with extensions after the header (extension flag {}): where "
                                        "the pixel data start is not known",
                                        static_cast<int>(start.extensionFlag)));
        return header + 4;
      }
      if (offset < start.headerSize + 4)
        FileDefect::raise(fmt::format("vox_offset {} lies inside the {}-byte header (the pixels follow its {} bytes "
                                      "and the 4 bytes of extension flags)",
                                      offset, start.headerSize + 4, start.headerSize));
      return static_cast<std::uintmax_t>(offset);
    }

    /// The length of a compressed file's data once inflated (as far as they inflate).
    std::uintmax_t decompressedSize(std::filesystem::path const& file)
    {
      GzFilePtr const stream(gzopen(file.c_str(), "rb"));
      if (!stream)
        FileDefect::raise("cannot open the file");
      std::vector<unsigned char> discarded(std::size_t{1} << 20);
      std::uintmax_t size = 0;
      for (int n; (n = gzread(stream.get(), discarded.data(), static_cast<unsigned>(discarded.size()))) > 0;)
        size += static_cast<std::uintmax_t>(n);
      return size;
    }

    /// Reads exactly `out.size()` bytes from `offset` on; reports how many there were.
    void readExactly(gzFile file, std::uintmax_t offset, std::span<unsigned char> out)
    {
      // Seeking in a compressed stream inflates up to the offset and succeeds also past the end of the data.
      if (gzseek(file, static_cast<z_off_t>(offset), SEEK_SET) < 0)
        FileDefect::raise("cannot reach the pixel data");
      std::size_t got = 0;
      while (got < out.size())
      {
        auto const chunk = static_cast<unsigned>(std::min(out.size() - got, kReadChunk));
        int const n = gzread(file, out.data() + got, chunk);
        if (n < 0)
        {
          // Z_BUF_ERROR: the compressed stream ends early, which is a truncation.
          if (std::string const error = compressedStreamError(file); !error.empty())
            FileDefect::raise(fmt::format("bad compressed stream in the pixel data ({})", error));
          break;
        }
        if (n == 0)
          break;
        got += static_cast<std::size_t>(n);
      }
      if (z_off_t const end = gztell(file); got == 0 && end >= 0 && static_cast<std::uintmax_t>(end) < offset)
        FileDefect::raise(
            fmt::format("vox_offset {} lies past the end of the data ({} bytes uncompressed)", offset, end));
      if (got < out.size())
        FileDefect::raise(fmt::format("truncated pixel data (expected {} bytes, found {})", out.size(), got));
      // The gzip trailer's checksum is only verified once the stream is read to its end: damage that inflates
      // without complaint shows there.
      unsigned char next = 0;
      if (gzread(file, &next, 1) < 0)
        if (std::string const error = compressedStreamError(file); !error.empty())
          FileDefect::raise(fmt::format("bad compressed stream in the pixel data ({})", error));
    }

    /// Why the compressed file does not end where its last gzip member does, or empty. zlib's reader stops at the
    /// pixels, and at the end of the data it passes in silence over a trailer cut short (whose checksum then goes
    /// unchecked) and over bytes after the last member; so the members are walked here to their ends. Another
    /// member may follow one: gzip allows concatenated members.
    std::string compressedEndDefect(std::filesystem::path const& file)
    {
      std::ifstream in(file, std::ios::binary);
      std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad())
        return "cannot read the file";
      z_stream stream{};
      // 15 + 16: maximal window, gzip wrapper.
      if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return "cannot start zlib decompression";
      std::unique_ptr<z_stream, int (*)(z_streamp)> const ending(&stream, inflateEnd);
      std::vector<unsigned char> discarded(std::size_t{1} << 16);
      std::size_t fed = 0;
      for (;;)
      {
        int rc = Z_OK;
        while (rc != Z_STREAM_END)
        {
          if (stream.avail_in == 0)
          {
            if (fed == bytes.size())
              return "the compressed data end before their gzip trailer (the file is cut short)";
            auto const chunk = static_cast<uInt>(std::min(bytes.size() - fed, kReadChunk));
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
            stream.avail_in = chunk;
            fed += chunk;
          }
          stream.next_out = discarded.data();
          stream.avail_out = static_cast<uInt>(discarded.size());
          rc = inflate(&stream, Z_NO_FLUSH);
          if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return fmt::format("bad compressed stream ({})",
                               stream.msg ? stream.msg : fmt::format("zlib error {}", rc));
        }
        std::size_t const end = fed - stream.avail_in;
        if (end == bytes.size())
          return {};
        if (bytes.size() - end < 2 || static_cast<unsigned char>(bytes[end]) != 0x1f ||
            static_cast<unsigned char>(bytes[end + 1]) != 0x8b)
          return fmt::format("{} bytes that are no compressed data follow the end of the gzip stream",
                             bytes.size() - end);
        inflateReset(&stream);
      }
    }

    /// Whether the file starts with gzip's magic bytes.
    bool startsLikeGzip(std::filesystem::path const& file)
    {
      unsigned char magic[2] = {};
      std::ifstream in(file, std::ios::binary);
      in.read(reinterpret_cast<char*>(magic), sizeof(magic));
      return in.gcount() == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    }

    /// Says which of the two poses a file states is taken where they place the image differently: by more than a
    /// hundredth of its smallest voxel step at any corner of its voxel grid. Both are in the file's frame and unit;
    /// `millimetres` is that unit's length in millimetres. `qformDefect` names a qform field that is not finite (the
    /// library built `qform` with 0 in its place), or is empty.
    void reportDisagreement(std::filesystem::path const& file, Eigen::Matrix4d const& sform,
                            Eigen::Matrix4d const& qform, std::string_view qformDefect, std::int64_t const (&dim)[8],
                            double millimetres)
    {
      // An sform that is not finite, or whose voxels are too large to have a finite volume, is refused as it is; how
      // far it lies from the qform means nothing.
      if (!sform.allFinite() || !std::isfinite(sform.topLeftCorner<3, 3>().determinant()))
        return;
      if (!qformDefect.empty())
      {
        Log::write(Log::Warning, kNiftiCategory,
                   "{}: the qform is not finite ({}); the sform is taken, the qform ignored", file.string(),
                   qformDefect);
        return;
      }
      if (!qform.allFinite())
        return;
      double const step = sform.topLeftCorner<3, 3>().colwise().norm().minCoeff();
      double largest = 0.0;
      for (int corner = 0; corner < 8; ++corner)
      {
        Eigen::Vector4d index(0, 0, 0, 1);
        for (int a = 0; a < 3; ++a)
          index[a] = (corner >> a) & 1 ? static_cast<double>(dim[a + 1] - 1) : 0.0;
        largest = std::max(largest, ((sform - qform) * index).head<3>().norm());
      }
      if (!(largest <= 0.01 * step))
        Log::write(Log::Warning, kNiftiCategory,
                   "{}: the sform and the qform place the image differently (by up to {:.4g} mm); the sform is "
                   "taken, the qform ignored",
                   file.string(), largest * millimetres);
    }

    /// NIfTI stores channels as the slowest dimension; we interleave them.
    template <typename T>
    void interleave(T const* planar, T* interleaved, std::size_t voxels, std::size_t channels)
    {
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t v = 0; v < voxels; ++v)
          interleaved[v * channels + c] = planar[c * voxels + v];
    }

    ImageFileContent readNiftiContent(std::filesystem::path const& file)
    {
      std::error_code ec;
      if (!std::filesystem::exists(file, ec))
        FileDefect::raise("file not found");
      if (!std::filesystem::is_regular_file(file, ec))
        FileDefect::raise("not a regular file");
      bool compressed = false;
      if (!hasNiftiName(file, &compressed))
        FileDefect::raise("not a NIfTI file name (expected .nii or .nii.gz)");
      std::uintmax_t const fileSize = std::filesystem::file_size(file, ec);
      if (!compressed && startsLikeGzip(file))
        FileDefect::raise(
            "the data are gzip-compressed, but the name ends in .nii (a compressed NIfTI file is named .nii.gz)");

      silenceLibrary();
      GzFilePtr stream(gzopen(file.c_str(), "rb"));
      if (!stream)
        FileDefect::raise("cannot open the file");
      gzbuffer(stream.get(), 1 << 20);
      HeaderStart const start = checkHeaderStart(stream.get());

      NiftiImagePtr const nim(nifti_image_read(file.c_str(), 0));
      if (!nim)
        FileDefect::raise("invalid NIfTI header");

      // Dimensions beyond dim[0] are unused and count as 1, whatever the header holds there.
      std::int64_t dim[8] = {1, 1, 1, 1, 1, 1, 1, 1};
      for (std::int64_t i = 1; i <= std::min<std::int64_t>(nim->ndim, 7); ++i)
        dim[i] = nim->dim[i];
      if (dim[4] > 1)
        FileDefect::raise(fmt::format("a series of {} volumes (dim[4]) is not supported", dim[4]));
      if (dim[6] > 1 || dim[7] > 1)
        FileDefect::raise("dimensions 6 and 7 are not supported");
      for (int i : {1, 2, 3, 5})
        if (dim[i] < 1 || dim[i] > INT_MAX)
          FileDefect::raise(fmt::format("dim[{}] = {} is out of range (1 to {})", i, dim[i], INT_MAX));

      PixelType pixelType = PixelType::UnsignedByte;
      std::int64_t channels = dim[5];
      if (nim->datatype == DT_RGB24 || nim->datatype == DT_RGBA32)
      {
        if (channels > 1)
          FileDefect::raise("colour pixels with more than one vector component are not supported");
        channels = nim->datatype == DT_RGB24 ? 3 : 4;
      }
      else
      {
        auto const it = std::find_if(std::begin(kTypes), std::end(kTypes),
                                     [&](TypeMapping const& t) { return t.datatype == nim->datatype; });
        if (it == std::end(kTypes))
          refuseUnsupportedDatatype(nim->datatype);
        pixelType = it->pixelType;
      }

      ImageDescriptor descriptor(pixelType, static_cast<int>(dim[1]), static_cast<int>(dim[2]),
                                 static_cast<int>(dim[3]), static_cast<int>(channels));
      std::size_t const elementSize = pixelTypeSize(pixelType);
      std::size_t expected = 1;
      for (std::size_t const f : {descriptor.numberOfPixels(), static_cast<std::size_t>(channels), elementSize})
        if (__builtin_mul_overflow(expected, f, &expected))
          FileDefect::raise("the dimensions give more pixel data than can be addressed");

      // Pose, see the header: sform, else qform, else plain pixdim; then units and RAS to LPS.
      double const unit = nim->xyz_units == NIFTI_UNITS_METER    ? 1000.0
                          : nim->xyz_units == NIFTI_UNITS_MICRON ? 1e-3
                                                                 : 1.0;
      Eigen::Matrix4d affine = Eigen::Matrix4d::Identity();
      char const* source = "pixdim";
      bool const orientationStated = nim->sform_code > 0 || nim->qform_code > 0;
      if (nim->sform_code > 0)
      {
        affine = toEigen(nim->sto_xyz);
        source = "sform";
        if (nim->qform_code > 0)
          reportDisagreement(file, affine, toEigen(nim->qto_xyz), notFiniteQformField(start), dim, unit);
      }
      else if (nim->qform_code > 0)
      {
        // The qform takes its voxel sizes from pixdim; the library puts 1 where one is not positive, which would
        // place the image at a size the file never stated.
        for (int a = 1; a <= std::min<int>(static_cast<int>(nim->ndim), 3); ++a)
          if (!(start.pixdim[a] > 0.0) || !std::isfinite(start.pixdim[a]))
            FileDefect::raise(
                fmt::format("the qform is degenerate: pixdim[{}] = {} is not a voxel size", a, start.pixdim[a]));
        if (std::string const field = notFiniteQformField(start); !field.empty())
          FileDefect::raise(fmt::format("the qform is degenerate: {} is not finite", field));
        // The library takes the sign of any qfac, so -inf would flip the third axis unsaid.
        if (!std::isfinite(start.pixdim[0]))
          FileDefect::raise(fmt::format("the qform is degenerate: pixdim[0] = {} (qfac, the handedness of its axes) "
                                        "is not finite",
                                        storedReal(start, start.pixdim[0])));
        affine = toEigen(nim->qto_xyz);
        source = "qform";
      }
      else
      {
        // The format's fallback for such files: voxel axes along its world axes, which are RAS. From the origin the
        // image thus extends to the right, the front and up, often away from images that state where they lie.
        affine.diagonal().head<3>() = Eigen::Vector3d(nim->dx, nim->dy, nim->dz).cwiseAbs();
        Log::write(Log::Warning, kNiftiCategory,
                   "{}: the file states no orientation (qform_code and sform_code are 0), so it is placed by its "
                   "voxel sizes alone: its voxel axes are read along the NIfTI world axes, i to the right, j to the "
                   "front, k up (RAS), with the spacing of pixdim and the first voxel at the world origin; images "
                   "that state their place may not overlap it",
                   file.string());
      }
      if (dim[3] == 1 && affine.block<3, 1>(0, 2).norm() == 0.0)
        affine.block<3, 1>(0, 2) = affine.block<3, 1>(0, 0).cross(affine.block<3, 1>(0, 1)).normalized();
      affine.topRows<3>() *= unit;
      if (!affine.allFinite())
        FileDefect::raise(fmt::format("the {} is degenerate: it holds a number that is not finite", source));
      // A determinant that overflows, to infinity or (from inf - inf) to NaN, is no voxel volume either.
      double const volume = std::abs(affine.topLeftCorner<3, 3>().determinant());
      if (affine.row(3) != Eigen::RowVector4d(0, 0, 0, 1) || volume < 1e-12)
        FileDefect::raise(fmt::format("the {} is degenerate", source));
      if (!std::isfinite(volume))
        FileDefect::raise(
            fmt::format("the {} is degenerate: its voxels are too large to have a finite volume", source));
      Eigen::Matrix4d const indexToWorld = rasToLps() * affine;
      // stableNorm: the square of a step of 1e300 would overflow.
      descriptor.setSpacing(affine.topLeftCorner<3, 3>().colwise().stableNorm().transpose(), true);

      // value = stored * slope + inter = stored / scale - shift. A zero slope means no scaling at all,
      // intercept included, as the format defines it. The fields are taken as stored: the library reads one that is
      // not finite as 0. A slope is judged in the precision the file stores it in. NaN is how some writers leave the
      // slope unset, and means no scaling too; an infinite slope is damage, which would drop the scaling unsaid.
      if (std::isinf(start.slope))
        FileDefect::raise(fmt::format("scl_slope {} is not finite, so it cannot scale the stored values (a slope of 0 "
                                      "or NaN means no scaling)",
                                      storedReal(start, start.slope)));
      if (start.slope != 0.0 && std::isfinite(start.slope))
      {
        if (start.version == 1)
          checkIntensitySlope(static_cast<float>(start.slope), "scl_slope");
        else
          checkIntensitySlope(start.slope, "scl_slope");
        if (!std::isfinite(start.intercept))
          FileDefect::raise(
              fmt::format("scl_inter {} is not finite, so it cannot shift the values that scl_slope {} scales",
                          storedReal(start, start.intercept), storedReal(start, start.slope)));
        if (start.version == 1)
          checkIntensityRange(pixelType, static_cast<float>(start.slope), static_cast<float>(start.intercept),
                              "scl_slope", "scl_inter");
        else
          checkIntensityRange(pixelType, start.slope, start.intercept, "scl_slope", "scl_inter");
        descriptor.scale = 1.0 / start.slope;
        descriptor.shift = -start.intercept + 0.0;
      }

      // The data: check what the file can hold before allocating what the header claims.
      // Without vox_offset, whether the flag bytes are there is told by the length of the data, which a compressed
      // file only shows once inflated.
      std::uintmax_t const dataSize = !compressed ? fileSize : start.voxOffset == 0.0 ? decompressedSize(file) : 0;
      std::uintmax_t const dataOffset = pixelDataOffset(file, start, dataSize, expected);
      if (!compressed && dataOffset > fileSize)
        FileDefect::raise(fmt::format("vox_offset {} lies past the end of the file ({} bytes)", dataOffset, fileSize));
      if (!compressed && fileSize - dataOffset < expected)
        FileDefect::raise(
            fmt::format("truncated pixel data (expected {} bytes, found {})", expected, fileSize - dataOffset));
      if (compressed && dataOffset / kMaxInflateRatio > fileSize)
        FileDefect::raise(
            fmt::format("vox_offset {} lies past the end of the data (a compressed file of {} bytes cannot hold "
                        "that many)",
                        dataOffset, fileSize));
      if (compressed && expected / kMaxInflateRatio > fileSize)
        FileDefect::raise(
            fmt::format("truncated pixel data (a compressed file of {} bytes cannot hold the expected {} bytes)",
                        fileSize, expected));
      std::unique_ptr<MemImage> image = ImageFileContent::allocate(descriptor);
      if (!image)
        FileDefect::raise(fmt::format("not enough memory for {} bytes of pixel data", expected));

      bool const planar = channels > 1 && nim->datatype != DT_RGB24 && nim->datatype != DT_RGBA32;
      std::vector<unsigned char> planarData;
      if (planar)
        planarData.resize(expected);
      unsigned char* const target = planar ? planarData.data() : static_cast<unsigned char*>(image->data());
      readExactly(stream.get(), dataOffset, {target, expected});
      // zlib reads an uncompressed file under a .nii.gz name as it is; such a file has no gzip end to check.
      if (compressed && startsLikeGzip(file))
        if (std::string const defect = compressedEndDefect(file); !defect.empty())
          FileDefect::raise(defect);
      if (nim->byteorder != nifti_short_order() && nim->swapsize > 1)
        nifti_swap_Nbytes(static_cast<std::int64_t>(expected / static_cast<std::size_t>(nim->swapsize)), nim->swapsize,
                          target);
      if (planar)
        visitPixelType(pixelType,
                       [&](auto tag)
                       {
                         using T = typename decltype(tag)::type;
                         interleave(reinterpret_cast<T const*>(planarData.data()), static_cast<T*>(image->data()),
                                    descriptor.numberOfPixels(), static_cast<std::size_t>(channels));
                       });

      ImageFileContent content;
      content.matrix = ImageFileContent::matrixFromIndexToWorld(descriptor, indexToWorld);
      content.image = std::move(image);
      content.orientationStated = orientationStated;
      return content;
    }

    /// The pixels in NIfTI order (channel planes) and type (half becomes float).
    std::vector<unsigned char> niftiPixelData(MemImage const& image, std::size_t elementSize)
    {
      ImageDescriptor const& d = image.descriptor();
      std::size_t const voxels = d.numberOfPixels();
      auto const channels = static_cast<std::size_t>(d.channels);
      std::vector<unsigned char> bytes(voxels * channels * elementSize);
      visitPixelType(d.pixelType,
                     [&](auto tag)
                     {
                       using T = typename decltype(tag)::type;
                       using FileT = std::conditional_t<std::is_same_v<T, Eigen::half>, float, T>;
                       auto const* in = static_cast<T const*>(image.data());
                       auto* out = reinterpret_cast<FileT*>(bytes.data());
                       for (std::size_t c = 0; c < channels; ++c)
                         for (std::size_t v = 0; v < voxels; ++v)
                           out[c * voxels + v] = static_cast<FileT>(in[v * channels + c]);
                     });
      return bytes;
    }

    std::string writeNiftiContent(ImageFileContent const& content, std::filesystem::path const& file,
                                  NiftiWriteOptions const& options)
    {
      auto const failure = [&](std::string_view defect) { return fmt::format("{}: {}", file.string(), defect); };
      if (std::string const defect = content.writeDefect(); !defect.empty())
        return failure(defect);
      bool compressed = false;
      if (!hasNiftiName(file, &compressed))
        return failure("not a NIfTI file name (expected .nii or .nii.gz)");

      ImageDescriptor const& d = content.image->descriptor();
      bool const large = std::max({d.width, d.height, d.slices, d.channels}) > kMaxNifti1Dimension;
      if (options.version == NiftiVersion::Nifti1 && large)
        return failure(fmt::format("a dimension exceeds NIfTI-1's limit of {}; write NIfTI-2", kMaxNifti1Dimension));
      bool const nifti2 = options.version == NiftiVersion::Nifti2 || large;

      PixelType const filePixelType = d.pixelType == PixelType::HalfFloat ? PixelType::Float : d.pixelType;
      int const datatype = std::find_if(std::begin(kTypes), std::end(kTypes),
                                        [&](TypeMapping const& t) { return t.pixelType == filePixelType; })
                               ->datatype;
      std::int64_t dims[8] = {
          d.channels > 1 ? 5 : d.slices > 1 ? 3 : 2, d.width, d.height, d.slices, 1, d.channels, 1, 1};
      silenceLibrary();
      NiftiImagePtr const nim(nifti_make_new_nim(dims, datatype, 0));
      if (!nim)
        return failure("cannot set up a NIfTI header");

      Eigen::Matrix4d const affine = rasToLps() * content.indexToWorld();
      Eigen::Vector3d const spacing = affine.topLeftCorner<3, 3>().colwise().norm().transpose();
      double* const steps[3] = {&nim->dx, &nim->dy, &nim->dz};
      for (int a = 0; a < 3; ++a)
        nim->pixdim[a + 1] = *steps[a] = spacing[a];
      nim->xyz_units = NIFTI_UNITS_MM;
      nim->intent_code = d.channels > 1 ? NIFTI_INTENT_VECTOR : NIFTI_INTENT_NONE;
      bool const identityScaling = d.scale == 1.0 && d.shift == 0.0;
      nim->scl_slope = identityScaling ? 0.0 : 1.0 / d.scale;
      nim->scl_inter = identityScaling ? 0.0 : -d.shift + 0.0;

      nim->sform_code = NIFTI_XFORM_SCANNER_ANAT;
      nim->sto_xyz = toNifti(affine);
      nim->sto_ijk = toNifti(affine.inverse());
      Eigen::Matrix3d const direction = affine.topLeftCorner<3, 3>() * spacing.cwiseInverse().asDiagonal();
      if ((direction.transpose() * direction - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-6)
      {
        double dx = 0, dy = 0, dz = 0;
        nifti_dmat44_to_quatern(nim->sto_xyz, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                                &nim->qoffset_y, &nim->qoffset_z, &dx, &dy, &dz, &nim->qfac);
        nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
        nim->pixdim[0] = nim->qfac;
      }
      else
        nim->qform_code = NIFTI_XFORM_UNKNOWN;

      std::size_t const elementSize = pixelTypeSize(filePixelType);
      std::vector<unsigned char> const pixels = niftiPixelData(*content.image, elementSize);

      std::error_code ec;
      if (!file.parent_path().empty() && !std::filesystem::is_directory(file.parent_path(), ec))
        return failure("the folder does not exist");
      // The library converts the fields into a header; we write header and data ourselves, since
      // its writer neither reports short writes nor writes NIfTI-2 single files with their proper magic.
      std::string header;
      if (nifti2)
      {
        nifti_2_header h{};
        if (nifti_convert_nim2n2hdr(nim.get(), &h) != 0)
          return failure("the nifti library cannot form a NIfTI-2 header");
        std::memcpy(h.magic, "n+2\0\r\n\032\n", 8);
        h.vox_offset = sizeof(h) + 4;
        header.assign(reinterpret_cast<char const*>(&h), sizeof(h));
      }
      else
      {
        nifti_1_header h{};
        if (nifti_convert_nim2n1hdr(nim.get(), &h) != 0)
          return failure("the nifti library cannot form a NIfTI-1 header");
        std::memcpy(h.magic, "n+1", 4);
        h.vox_offset = static_cast<float>(sizeof(h) + 4);
        header.assign(reinterpret_cast<char const*>(&h), sizeof(h));
      }
      header.append(4, '\0'); // extender: no extensions follow

      FileReplacement target(file);
      // "T": plain (transparent) writing, so that one path serves both kinds.
      GzFilePtr stream(gzopen(target.temporaryPath().c_str(), compressed ? "wb6" : "wbT"));
      if (!stream)
        return failure("cannot create the file");
      bool written =
          gzwrite(stream.get(), header.data(), static_cast<unsigned>(header.size())) == static_cast<int>(header.size());
      for (std::size_t done = 0; written && done < pixels.size();)
      {
        auto const chunk = static_cast<unsigned>(std::min(pixels.size() - done, kReadChunk));
        written = gzwrite(stream.get(), pixels.data() + done, chunk) == static_cast<int>(chunk);
        done += chunk;
      }
      // Compressed data reach the file only as the stream fills and ends: a full disk may show first here.
      if (written)
        written = gzflush(stream.get(), Z_FINISH) == Z_OK;
      if (!written)
      {
        std::string const why = compressedStreamError(stream.get());
        return failure(why.empty() ? "cannot write the file" : "cannot write the file: " + why);
      }
      if (gzclose(stream.release()) != Z_OK)
        return failure("cannot write the file: " + std::error_code(errno, std::generic_category()).message());
      std::string error;
      return target.commit(&error) ? std::string() : error;
    }
  } // namespace

  bool NiftiImageCodec::handlesFile(std::filesystem::path const& file)
  {
    return hasNiftiName(file);
  }

  NiftiImageCodec::Result NiftiImageCodec::read(std::filesystem::path const& file)
  {
    return readGuarded(file, readNiftiContent);
  }

  bool NiftiImageCodec::write(ImageFileContent const& content, std::filesystem::path const& file, std::string* error,
                              WriteOptions const& options)
  {
    return writeGuarded(file, error, kNiftiCategory, [&] { return writeNiftiContent(content, file, options); });
  }
} // namespace Tarvonix
