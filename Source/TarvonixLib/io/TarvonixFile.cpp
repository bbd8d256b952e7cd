// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/io/TarvonixFile.h"

#include "TarvonixLib/data/DataComponentFactory.h"
#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/DeformationFactory.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/FileDefect.h"
#include "TarvonixLib/io/FileReplacement.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixCore/String.h"

#include <fmt/format.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

namespace Tarvonix
{
  namespace
  {
    // Stores image sets with their poses, masks, deformations, components and properties in one
    // binary file and reads them back. Writing builds the whole payload in memory first, because
    // the header carries its size and CRC-32. Reading checks header, size and checksum, then moves
    // a bounds-checked cursor through the payload set by set and frame by frame. The put and get
    // functions form pairs that must agree on field order and width, since position alone tells
    // which field is which. Both directions share one deformation numbering across all sets, and a
    // failed read returns an error text and no sets.
    constexpr char kMagic[8] = {'T', 'A', 'R', 'V', 'O', 'N', 'I', 'X'};
    // The writer stamps this version on each file. Version 2 added the deformation section of a
    // frame, version 3 the components and the set's properties. A new section needs a higher
    // number here and a version test in readSet, or older files would be misread.
    constexpr std::uint32_t kVersion = 3;
    constexpr std::uint32_t kOldestVersion = 1;
    // Magic, version, payload size and CRC: 24 bytes, with the payload starting right behind them.
    // The fields are written one by one, so no struct padding enters the sum.
    constexpr std::size_t kHeaderSize = 8 + 4 + 8 + 4;

    // These values are stored in files as one byte, so existing ones must keep their meaning; a
    // new kind takes a new number and a branch in both putMask and getMask.
    enum MaskKind : std::uint8_t
    {
      NoMask = 0,
      ExplicitMaskKind = 1,
      IntensityMaskKind = 2,
    };

    // Stored as one byte, like the mask kinds. NewDeformation is followed by the full record,
    // EarlierDeformation only by the number of a record that came before it.
    enum DeformationKind : std::uint8_t
    {
      NoDeformation = 0,
      NewDeformation = 1,
      EarlierDeformation = 2,
    };

    static_assert(std::endian::native == std::endian::little, "the file layout is written as native little-endian");

    class Writer
    {
    public:
      // The width in the file is that of the deduced T, so callers cast to a fixed-width type
      // wherever the source type could differ between platforms or change later.
      template <typename T>
      void put(T value)
      {
        static_assert(std::is_trivially_copyable_v<T>);
        append(&value, sizeof(T));
      }
      // A 32-bit byte count followed by the bytes, without a terminator: "abc" takes 7 bytes, 3 0
      // 0 0 and then the three letters.
      void putString(std::string const& s)
      {
        put(static_cast<std::uint32_t>(s.size()));
        append(s.data(), s.size());
      }
      void append(void const* data, std::size_t size)
      {
        auto const* bytes = static_cast<char const*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
      }
      std::vector<char> const& bytes() const { return m_bytes; }

    private:
      std::vector<char> m_bytes;
    };

    /// Reads with bounds checks; the first overrun records a defect and every later read fails.
    class Reader
    {
    public:
      // Keeps only the pointer, so the buffer must outlive the reader; read() holds it in a local
      // vector for that reason.
      Reader(char const* data, std::size_t size)
        : m_data(data)
        , m_size(size)
      {
      }

      // Copies through memcpy rather than casting the pointer, because fields follow each other
      // without padding and may sit at unaligned offsets.
      template <typename T>
      bool get(T& value)
      {
        return take(&value, sizeof(T));
      }
      bool getString(std::string& s)
      {
        std::uint32_t n = 0;
        // The length is checked before the string is filled, so a corrupt count can neither read
        // outside the buffer nor cause a huge allocation. If the count itself is cut off, take()
        // has already recorded its defect and that one is kept.
        if (!get(n) || n > remaining())
          return fail("a text runs past the end of the data");
        s.assign(m_data + m_offset, n);
        m_offset += n;
        return true;
      }
      // Either copies all the bytes and advances, or copies nothing and leaves the offset where it
      // was. Since a failure does not move the cursor, callers must stop at the first false; the
      // && chains do this.
      bool take(void* out, std::size_t size)
      {
        if (size > remaining())
          return fail("the data end early");
        std::memcpy(out, m_data + m_offset, size);
        m_offset += size;
        return true;
      }
      // Cannot wrap around, because the offset advances only after a check against this value and
      // so never exceeds the size.
      std::size_t remaining() const { return m_size - m_offset; }
      // Returns false so that callers can write "return fail(...)". The first defect wins, since
      // it lies closest to the cause and later ones may merely follow from it.
      bool fail(std::string defect)
      {
        if (m_defect.empty())
          m_defect = std::move(defect);
        return false;
      }
      std::string const& defect() const { return m_defect; }

    private:
      char const* m_data;
      std::size_t m_size;
      std::size_t m_offset = 0;
      std::string m_defect;
    };

    // The counterpart of getDescriptor, field for field. Spacing, shift and scale are written in
    // the width of their members, so changing those member types changes the file format.
    void putDescriptor(Writer& w, ImageDescriptor const& d)
    {
      w.put(static_cast<std::int32_t>(d.pixelType));
      for (int v : {d.width, d.height, d.slices, d.channels})
        w.put(static_cast<std::int32_t>(v));
      for (int i = 0; i < 3; ++i)
        w.put(d.spacing[i]);
      w.put(static_cast<std::uint8_t>(d.isMetric));
      w.put(d.shift);
      w.put(d.scale);
    }

    /// Reads the descriptor of `what` (a frame or a deformation's image), which its defects name.
    bool getDescriptor(Reader& r, ImageDescriptor& d, std::string const& what)
    {
      std::int32_t type = 0, w = 0, h = 0, s = 0, c = 0;
      std::uint8_t metric = 0;
      if (!(r.get(type) && r.get(w) && r.get(h) && r.get(s) && r.get(c) && r.get(d.spacing[0]) && r.get(d.spacing[1]) &&
            r.get(d.spacing[2]) && r.get(metric) && r.get(d.shift) && r.get(d.scale)))
        return false;
      // The code goes through a lookup instead of a cast, so a number that names no pixel type is
      // refused before the size computations below depend on it.
      auto const pixelType = pixelTypeFromCode(type);
      if (!pixelType)
        return r.fail(fmt::format("{}: unknown pixel type {}", what, type));
      d.pixelType = *pixelType;
      d.width = w;
      d.height = h;
      d.slices = s;
      d.channels = c;
      d.isMetric = metric != 0;
      if (!d.isValid())
        return r.fail(fmt::format("{}: invalid image size {}x{}x{} with {} channels", what, w, h, s, c));
      // Spacing and scale are divided by when voxels are placed and values read; a subnormal one turns into an
      // infinity there. A negative scale is valid: it flips the stored values.
      if (!(std::isnormal(d.spacing[0]) && std::isnormal(d.spacing[1]) && std::isnormal(d.spacing[2])) ||
          d.spacing.minCoeff() <= 0.0)
        return r.fail(fmt::format("{}: the spacing {} {} {} is not a positive size", what, d.spacing[0],
                                  d.spacing[1], d.spacing[2]));
      // Voxels of no volume, or of one that overflows, place nothing; the other formats refuse them alike.
      if (double const volume = d.spacing[0] * d.spacing[1] * d.spacing[2];
          !(volume >= 1e-12) || !std::isfinite(volume))
        return r.fail(
            fmt::format("{}: the spacing {} {} {} gives voxels {}", what, d.spacing[0], d.spacing[1], d.spacing[2],
                        volume >= 1e-12 ? "too large to have a finite volume" : "of no volume (below 1e-12 mm³)"));
      // Has to come before the range check, which divides by the scale.
      if (!std::isnormal(d.scale) || !std::isfinite(d.shift))
        return r.fail(fmt::format("{}: the intensity scale {} (with shift {}) gives no values", what, d.scale,
                                  d.shift));
      // value = stored / scale - shift: the readers of other formats bound their slope and intercept alike.
      if (!intensityRangeDefect(d.pixelType, 1.0 / d.scale, -d.shift, "slope", "intercept").empty())
        return r.fail(fmt::format("{}: the intensity scale {} (with shift {}) takes the stored {} values beyond the "
                                  "single-precision range (±{:.8g}) the images are processed in",
                                  what, d.scale, d.shift, pixelTypeName(d.pixelType), kLargestIntensity));
      // Guard the product against overflow before anything is allocated.
      double const elements = static_cast<double>(w) * h * s * c;
      if (elements * static_cast<double>(pixelTypeSize(d.pixelType)) > static_cast<double>(r.remaining()))
        return r.fail(
            fmt::format("{}: an image of {}x{}x{} with {} channels does not fit in the data", what, w, h, s, c));
      return true;
    }

    // Writes NoMask for a null mask, for an explicit mask without a typed image and for mask
    // classes other than these two, so the kind byte is present in every case and the reader stays
    // in step.
    void putMask(Writer& w, Mask const* mask)
    {
      if (auto const* e = dynamic_cast<ExplicitMask const*>(mask); e && e->maskImageTyped())
      {
        TypedImage<unsigned char> const& m = *e->maskImageTyped();
        w.put(static_cast<std::uint8_t>(ExplicitMaskKind));
        for (int v : {m.width(), m.height(), m.slices()})
          w.put(static_cast<std::int32_t>(v));
        // No byte count is stored: getMask derives it from the three sizes, at one byte per voxel.
        w.append(m.pointer(), m.descriptor().byteSize());
      }
      else if (auto const* i = dynamic_cast<IntensityMask const*>(mask))
      {
        w.put(static_cast<std::uint8_t>(IntensityMaskKind));
        w.put(static_cast<std::int32_t>(i->type()));
        w.put(i->value());
      }
      else
        w.put(static_cast<std::uint8_t>(NoMask));
    }

    // Returns true with `mask` untouched when the frame has none, so a null mask after success
    // means "no mask" and not an error.
    bool getMask(Reader& r, std::shared_ptr<Mask>& mask)
    {
      std::uint8_t kind = 0;
      if (!r.get(kind))
        return false;
      if (kind == NoMask)
        return true;
      if (kind == ExplicitMaskKind)
      {
        std::int32_t w = 0, h = 0, s = 0;
        if (!(r.get(w) && r.get(h) && r.get(s)))
          return false;
        // Positive sizes are required before the product is formed, as two negative ones would
        // multiply to a plausible count. Comparing with the remaining bytes keeps a corrupt size
        // from allocating a large image.
        if (w <= 0 || h <= 0 || s <= 0 || static_cast<double>(w) * h * s > static_cast<double>(r.remaining()))
          return r.fail(fmt::format("invalid mask size {}x{}x{}", w, h, s));
        auto image = std::make_unique<TypedImage<unsigned char>>(w, h, s);
        if (!r.take(image->pointer(), image->descriptor().byteSize()))
          return false;
        mask = std::make_shared<ExplicitMask>(std::move(image));
        return true;
      }
      if (kind == IntensityMaskKind)
      {
        std::int32_t type = 0;
        double value = 0.0;
        if (!(r.get(type) && r.get(value)))
          return false;
        auto const pixelType = pixelTypeFromCode(type);
        if (!pixelType)
          return r.fail(fmt::format("unknown mask pixel type {}", type));
        mask = std::make_shared<IntensityMask>(*pixelType, value);
        return true;
      }
      return r.fail(fmt::format("unknown mask kind {}", kind));
    }

    /// The pixel byte count and the bytes of an image whose descriptor was written before.
    void putPixels(Writer& w, MemImage const& pixels)
    {
      std::uint64_t const byteCount = pixels.descriptor().byteSize();
      w.put(byteCount);
      w.append(pixels.data(), byteCount);
    }

    std::unique_ptr<MemImage> getPixels(Reader& r, ImageDescriptor const& d, std::string const& what)
    {
      std::uint64_t byteCount = 0;
      if (!r.get(byteCount))
        return nullptr;
      // The count follows from the descriptor and is stored as a cross-check. A mismatch means
      // that the cursor is out of step or the two fields disagree, so nothing is allocated or
      // copied.
      if (byteCount != d.byteSize())
      {
        r.fail(fmt::format("{} holds {} pixel bytes where its descriptor needs {}", what, byteCount, d.byteSize()));
        return nullptr;
      }
      std::unique_ptr<MemImage> pixels = MemImage::create(d);
      if (!pixels || !r.take(pixels->data(), byteCount))
        return nullptr;
      pixels->setSpacing(d.spacing, d.isMetric);
      pixels->setShiftAndScale(d.shift, d.scale);
      return pixels;
    }

    /// Why `matrix`, a pose as stored, places no image, or empty. Its last row must be that of an affine map, and its
    /// linear part invertible: a determinant tiny against the product of its column lengths (which bounds it, and
    /// equals it for a rotation) leaves the inverse pose infinite or NaN.
    std::string poseDefect(Eigen::Matrix<double, 4, 4, Eigen::RowMajor> const& matrix)
    {
      // Comes first because the comparisons below give no dependable answer once a NaN is among
      // the numbers.
      if (!matrix.allFinite())
        return "the pose matrix holds a non-finite number";
      if ((matrix.row(3) - Eigen::RowVector4d(0, 0, 0, 1)).cwiseAbs().maxCoeff() > 1e-9)
        return fmt::format("the pose matrix is not affine (its last row is {} {} {} {})", matrix(3, 0), matrix(3, 1),
                           matrix(3, 2), matrix(3, 3));
      Eigen::Matrix3d const linear = matrix.topLeftCorner<3, 3>();
      // A determinant that overflows (to inf, or from inf - inf to NaN) leaves the inverse pose 0 or NaN too.
      if (double const volume = std::abs(linear.determinant()); !(volume < HUGE_VAL))
        return "the pose matrix scales the voxels to a volume too large to be finite";
      // The test is relative, so small voxels pass: a uniform scale of 1e-5 has determinant 1e-15
      // against a bound of 1e-24. Columns (1,0,0), (0,1,0) and (1,1,0) have determinant 0 and are
      // refused. The negated comparison also refuses an all-zero matrix, where both sides are 0.
      if (!(std::abs(linear.determinant()) > 1e-9 * linear.colwise().norm().prod()))
        return "the pose matrix is singular";
      return {};
    }

    /// Deformations written so far, numbered in order, so that one shared by several frames is written once.
    using WrittenDeformations = std::map<Deformation const*, std::uint32_t>;
    /// Deformations read so far, in the same numbering; null where one could not be made.
    using ReadDeformations = std::vector<std::shared_ptr<Deformation>>;

    /// Writes the deformation section of a frame; an error text on failure.
    std::string putDeformation(Writer& w, Deformation const* deformation, WrittenDeformations& written)
    {
      if (!deformation)
      {
        w.put(static_cast<std::uint8_t>(NoDeformation));
        return {};
      }
      // Sharing is recognised by address, not by content: two equal but separate deformation
      // objects are both written in full.
      if (auto const it = written.find(deformation); it != written.end())
      {
        w.put(static_cast<std::uint8_t>(EarlierDeformation));
        w.put(it->second);
        return {};
      }
      // The number is the count before insertion, so the first deformation of the file gets 0 and
      // the next one 1. getDeformation arrives at the same numbers by position in its vector,
      // which is why they are not stored with the record.
      auto const number = static_cast<std::uint32_t>(written.size());
      written.emplace(deformation, number);
      w.put(static_cast<std::uint8_t>(NewDeformation));
      w.putString(deformation->id());
      Properties configuration;
      deformation->configuration(&configuration);
      w.putString(PropertiesIO::toXMLString(configuration, PropertiesIO::Compact));
      std::shared_ptr<SharedImageSet> images = deformation->supportingImages();
      int const count = images ? images->size() : 0;
      w.put(static_cast<std::uint32_t>(count));
      for (int i = 0; i < count; ++i)
      {
        SharedImage const* image = images->get(i);
        MemImage const* pixels = image ? image->mem() : nullptr;
        if (!pixels)
          return fmt::format("image {} of the deformation '{}' has no pixels to write", i, deformation->id());
        putDescriptor(w, pixels->descriptor());
        // The explicit row-major type fixes the order of the 16 doubles in the file; Eigen's
        // default is column-major. The reading side uses the same type.
        Eigen::Matrix<double, 4, 4, Eigen::RowMajor> const matrix = image->matrix();
        w.append(matrix.data(), sizeof(double) * 16);
        putPixels(w, *pixels);
      }
      return {};
    }

    /// Reads the deformation section of a frame. A deformation of a kind this build does not know is skipped with
    /// a warning: the images stay readable.
    bool getDeformation(Reader& r, ReadDeformations& read, std::shared_ptr<Deformation>& deformation)
    {
      std::uint8_t kind = 0;
      if (!r.get(kind))
        return false;
      if (kind == NoDeformation)
        return true;
      if (kind == EarlierDeformation)
      {
        std::uint32_t number = 0;
        if (!r.get(number))
          return false;
        // Only deformations already read can be referred to. After two of them, 0 and 1 are valid
        // and 2 is refused.
        if (number >= read.size())
          return r.fail(fmt::format("a frame refers to deformation {} of {}", number, read.size()));
        // May be null if that deformation was skipped; the frame is then read without one, just
        // like the frame that introduced it.
        deformation = read[number];
        return true;
      }
      if (kind != NewDeformation)
        return r.fail(fmt::format("unknown deformation kind {}", kind));
      std::string id, xml;
      std::uint32_t count = 0;
      if (!(r.getString(id) && r.getString(xml) && r.get(count)))
        return false;
      // A configuration that does not parse fails the whole file, whereas an unknown kind only
      // costs the deformation.
      std::unique_ptr<Properties> configuration =
          PropertiesIO::fromXMLString(xml, "the configuration of " + String::quotedFromFile(id));
      if (!configuration)
        return r.fail(
            fmt::format("the configuration of the deformation '{}' cannot be read", String::quotedFromFile(id)));
      // The images are read before the factory is asked about the id, because the cursor has to
      // pass them even when the deformation is then skipped.
      SharedImageSet images;
      for (std::uint32_t i = 0; i < count; ++i)
      {
        ImageDescriptor d;
        Eigen::Matrix<double, 4, 4, Eigen::RowMajor> matrix;
        std::string const what = fmt::format("image {} of the deformation '{}'", i, String::quotedFromFile(id));
        if (!(getDescriptor(r, d, what) && r.take(matrix.data(), sizeof(double) * 16)))
          return false;
        if (std::string const defect = poseDefect(matrix); !defect.empty())
          return r.fail(fmt::format("{}: {}", what, defect));
        std::unique_ptr<MemImage> pixels = getPixels(r, d, what);
        if (!pixels)
          return false;
        auto image = std::make_shared<SharedImage>(std::move(pixels));
        image->setMatrix(matrix);
        images.add(image);
      }
      DeformationFactory const& factory = DeformationFactory::get();
      if (factory.knows(id))
        deformation = factory.createDeformation(id, &images, configuration.get());
      else
        Log::write(Log::Warning, "TarvonixFile", "Skipping a deformation of the unknown kind '{}'",
                   String::quotedFromFile(id));
      // Pushed even when null, or later numbers would shift: if number 0 were skipped without an
      // entry, a reference to deformation 1 would find only one entry and be refused.
      read.push_back(deformation);
      return true;
    }

    // Used for both writing and checking, so the two cannot drift apart. An empty range yields
    // zlib's initial value, as the loop does not run.
    std::uint32_t crcOf(char const* data, std::size_t size)
    {
      uLong crc = crc32(0L, Z_NULL, 0);
      // zlib takes 32-bit lengths: feed large payloads in pieces.
      constexpr std::size_t kPiece = std::size_t(1) << 30;
      // The running CRC is passed back in, so the result equals that of a single pass. A payload
      // of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
      for (std::size_t offset = 0; offset < size; offset += kPiece)
        crc = crc32(crc, reinterpret_cast<Bytef const*>(data + offset),
                    static_cast<uInt>(std::min(kPiece, size - offset)));
      return static_cast<std::uint32_t>(crc);
    }

    /// Writes the components of a list that describe themselves (a non-empty id); the others stay out.
    void putComponents(Writer& w, DataComponentList const& components)
    {
      // Collected first because the count precedes the entries and must cover only those written:
      // three components, one of them with an empty id, give a count of 2.
      std::vector<DataComponentBase const*> stored;
      for (int i = 0; i < components.size(); ++i)
        if (DataComponentBase const* c = components.at(i); c && !c->id().empty())
          stored.push_back(c);
      w.put(static_cast<std::uint32_t>(stored.size()));
      for (DataComponentBase const* c : stored)
      {
        Properties description;
        c->configuration(description);
        w.putString(c->id());
        w.putString(PropertiesIO::toXMLString(description, PropertiesIO::Compact));
      }
    }

    /// Reads a component section into `components`. A component of a kind this build does not know is skipped with
    /// a warning; the rest of the file is read.
    bool getComponents(Reader& r, DataComponentList& components, std::string const& where)
    {
      std::uint32_t count = 0;
      if (!r.get(count))
        return false;
      for (std::uint32_t i = 0; i < count; ++i)
      {
        std::string id, xml;
        // Both texts carry their length and are consumed before the kind is looked up, so skipping
        // an unknown component leaves the cursor at the start of the next one.
        if (!(r.getString(id) && r.getString(xml)))
          return false;
        std::unique_ptr<Properties> description =
            PropertiesIO::fromXMLString(xml, "the component " + String::quotedFromFile(id));
        if (!description)
          return r.fail(fmt::format("the component '{}' of {} cannot be read", String::quotedFromFile(id), where));
        std::unique_ptr<DataComponentBase> component = DataComponentFactory::create(id);
        if (!component)
        {
          Log::write(Log::Warning, "TarvonixFile", "Skipping the component '{}' of {}: unknown kind",
                     String::quotedFromFile(id), where);
          continue;
        }
        component->configure(*description);
        components.add(std::move(component));
      }
      return true;
    }

    /// Reads the set's properties (an XML text) into `properties`.
    bool getProperties(Reader& r, Properties& properties, std::string const& where)
    {
      std::string xml;
      if (!r.getString(xml))
        return false;
      // Parsed into a separate object first, so `properties` stays unchanged if the text is
      // unreadable.
      std::unique_ptr<Properties> read = PropertiesIO::fromXMLString(xml, "the properties of " + where);
      if (!read)
        return r.fail(fmt::format("the properties of {} cannot be read", where));
      properties.copyFrom(*read);
      return true;
    }

    // Returns null on failure, with the reason left in the reader for read() to report.
    // `deformations` belongs to the caller and grows from set to set, since a frame may refer to a
    // deformation introduced by an earlier set.
    std::unique_ptr<SharedImageSet> readSet(Reader& r, std::uint32_t version, ReadDeformations& deformations)
    {
      std::string name;
      std::int32_t modality = 0, focus = 0;
      std::uint8_t hasTimestamps = 0;
      std::uint32_t selectedCount = 0, frameCount = 0;
      if (!(r.getString(name) && r.get(modality) && r.get(focus) && r.get(hasTimestamps) && r.get(selectedCount)))
        return nullptr;
      // Checked before the vector is sized: a corrupt count of 4294967295 would otherwise ask for
      // about 17 GB. Dividing the remaining bytes avoids an overflow that multiplying the count
      // could cause.
      if (selectedCount > r.remaining() / sizeof(std::int32_t))
      {
        r.fail("the selection runs past the end of the data");
        return nullptr;
      }
      std::vector<int> selected(selectedCount);
      for (int& index : selected)
      {
        std::int32_t v = 0;
        if (!r.get(v))
          return nullptr;
        index = v;
      }
      if (!r.get(frameCount))
        return nullptr;

      auto set = std::make_unique<SharedImageSet>();
      set->setName(name);
      for (std::uint32_t f = 0; f < frameCount; ++f)
      {
        ImageDescriptor d;
        std::string const what = fmt::format("frame {} of '{}'", f, String::quotedFromFile(name));
        if (!getDescriptor(r, d, what))
          return nullptr;
        Eigen::Matrix<double, 4, 4, Eigen::RowMajor> matrix;
        double timestamp = 0.0;
        std::shared_ptr<Mask> mask;
        if (!(r.take(matrix.data(), sizeof(double) * 16) && r.get(timestamp) && getMask(r, mask)))
          return nullptr;
        if (std::string const defect = poseDefect(matrix); !defect.empty())
        {
          r.fail(fmt::format("{}: {}", what, defect));
          return nullptr;
        }
        std::shared_ptr<Deformation> deformation;
        // Version 1 files have no such section here. Reading one anyway would take the first byte
        // of the pixel byte count for a deformation kind.
        if (version >= 2 && !getDeformation(r, deformations, deformation))
          return nullptr;
        DataComponentList frameComponents;
        if (version >= 3 && !getComponents(r, frameComponents, fmt::format("frame {}", f)))
          return nullptr;
        std::unique_ptr<MemImage> pixels = getPixels(r, d, what);
        if (!pixels)
          return nullptr;
        auto image = std::make_shared<SharedImage>(std::move(pixels));
        image->setMatrix(matrix);
        image->setModality(static_cast<Data::Modality>(modality));
        // Each pass either adds exactly one image or leaves the function, so f is the index of the
        // image just added, and the per-frame setters below rely on that.
        set->add(image);
        set->setMask(mask, static_cast<int>(f));
        if (deformation)
          set->setDeformation(deformation, static_cast<int>(f));
        // The timestamp field is present in every frame, holding 0.0 when the set has none, so it
        // is always read but applied only if the flag says that it means something.
        if (hasTimestamps)
          set->setTimestamp(timestamp, static_cast<int>(f));
        if (!frameComponents.empty())
          set->elementwiseComponents().element(static_cast<int>(f)) = std::move(frameComponents);
      }
      if (version >= 3 && !(getProperties(r, set->properties(), "'" + name + "'") &&
                            getComponents(r, set->components(), "'" + name + "'")))
        return nullptr;
      set->setModality(static_cast<Data::Modality>(modality));
      // Guarded because std::clamp needs a lower bound that does not exceed the upper one, and no
      // frames would give 0 and -1. With 3 frames, a stored focus of 7 becomes 2 and one of -1
      // becomes 0.
      if (frameCount > 0)
        set->setFocus(std::clamp<int>(focus, 0, static_cast<int>(frameCount) - 1));
      if (!selected.empty())
      {
        Selection selection = set->selection();
        selection.setIndices(selected);
        set->setSelection(selection);
      }
      return set;
    }
  } // namespace

  // Decides by name alone, without opening the file. The comparison is case-sensitive and sees
  // only the last extension, so "a.TVF" and "a.tvf.gz" are not handled.
  bool TarvonixFile::handlesFile(std::filesystem::path const& file)
  {
    return file.extension() == ".tvf";
  }

  // Returns an empty string on success and an error text otherwise. A missing set, missing pixels
  // or a deformation that cannot be written ends the call before the target or its temporary file
  // is written.
  std::string TarvonixFile::write(std::vector<SharedImageSet const*> const& sets, std::filesystem::path const& file)
  {
    Writer payload;
    // Declared outside the loop over the sets, so that a deformation shared between frames of
    // different sets is also written only once.
    WrittenDeformations deformations;
    payload.put(static_cast<std::uint32_t>(sets.size()));
    for (SharedImageSet const* set : sets)
    {
      if (!set)
        return fmt::format("{}: cannot write a missing image set", file.string());
      payload.putString(set->name());
      payload.put(static_cast<std::int32_t>(set->modality()));
      payload.put(static_cast<std::int32_t>(set->focus()));
      payload.put(static_cast<std::uint8_t>(set->hasTimestamps()));
      std::vector<int> const selected = set->selection().selectedIndices(set->size(), Selection::EmptyIfNone);
      payload.put(static_cast<std::uint32_t>(selected.size()));
      for (int index : selected)
        payload.put(static_cast<std::int32_t>(index));
      payload.put(static_cast<std::uint32_t>(set->size()));
      for (int f = 0; f < set->size(); ++f)
      {
        SharedImage const* image = set->get(f);
        MemImage const* pixels = image ? image->mem() : nullptr;
        if (!pixels)
          return fmt::format("{}: frame {} of '{}' has no pixels to write", file.string(), f, set->name());
        putDescriptor(payload, pixels->descriptor());
        Eigen::Matrix<double, 4, 4, Eigen::RowMajor> const matrix = image->matrix();
        payload.append(matrix.data(), sizeof(double) * 16);
        payload.put(set->hasTimestamps() ? set->timestamp(f) : 0.0);
        putMask(payload, set->mask(f));
        if (std::string const error = putDeformation(payload, image->deformation(), deformations); !error.empty())
          return fmt::format("{}: frame {} of '{}': {}", file.string(), f, set->name(), error);
        putComponents(payload, set->elementwiseComponents().element(f));
        putPixels(payload, *pixels);
      }
      payload.putString(PropertiesIO::toXMLString(set->properties(), PropertiesIO::Compact));
      putComponents(payload, set->components());
    }

    std::vector<char> const& bytes = payload.bytes();
    Writer header;
    header.append(kMagic, sizeof(kMagic));
    header.put(kVersion);
    header.put(static_cast<std::uint64_t>(bytes.size()));
    header.put(crcOf(bytes.data(), bytes.size()));

    // The bytes go to the temporary path, and commit() runs only after that write has reported no
    // error, so a failed write never reaches the commit.
    FileReplacement replacement(file);
    if (std::string const why = Filesystem::File(replacement.temporaryPath().string())
                                    .write({ByteBufferView(header.bytes().data(), header.bytes().size()),
                                            ByteBufferView(bytes.data(), bytes.size())});
        !why.empty())
      return fmt::format("{}: cannot write the file: {}", file.string(), why);
    std::string error;
    if (!replacement.commit(&error))
      return fmt::format("{}: {}", file.string(), error);
    return {};
  }

  TarvonixFile::ReadResult TarvonixFile::read(std::filesystem::path const& file)
  {
    ReadResult result;
    // Drops the sets read so far, so callers never see a partial result next to an error. It moves
    // `result` out, so each call has to be returned at once.
    auto const fail = [&](std::string const& defect)
    {
      result.sets.clear();
      result.error = fmt::format("{}: {}", file.string(), defect);
      return std::move(result);
    };

    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
      return fail("no such file");
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail())
      return fail("cannot read the file");

    // The length test guards the memcmp and also keeps the later subtraction of kHeaderSize from
    // wrapping around.
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
      return fail("not a Tarvonix data file");
    Reader header(bytes.data() + sizeof(kMagic), kHeaderSize - sizeof(kMagic));
    std::uint32_t version = 0, crc = 0;
    std::uint64_t payloadSize = 0;
    // The results need no check: the header reader spans exactly the 16 bytes that these three
    // fields take.
    header.get(version);
    header.get(payloadSize);
    header.get(crc);
    if (version < kOldestVersion || version > kVersion)
      return fail(fmt::format("file version {} is not supported (this build reads versions {} to {})", version,
                              kOldestVersion, kVersion));
    // Must precede the checksum, which runs over payloadSize bytes and would leave the buffer if
    // the stored size were too large. The match is exact, so one extra byte at the end is refused
    // as well.
    if (payloadSize != bytes.size() - kHeaderSize)
      return fail(fmt::format("truncated or padded: {} data bytes where the header says {}", bytes.size() - kHeaderSize,
                              payloadSize));
    char const* payload = bytes.data() + kHeaderSize;
    if (crcOf(payload, payloadSize) != crc)
      return fail("damaged: the checksum does not match");

    Reader r(payload, payloadSize);
    ReadDeformations deformations;
    std::uint32_t setCount = 0;
    if (!r.get(setCount))
      return fail(r.defect());
    // A count of 0 is valid: the payload is then 4 bytes long and the list of sets stays empty. A
    // count that is too high fails in readSet once the data run out.
    for (std::uint32_t i = 0; i < setCount; ++i)
    {
      std::unique_ptr<SharedImageSet> set = readSet(r, version, deformations);
      if (!set)
        return fail(r.defect());
      result.sets.push_back(std::move(set));
    }
    // Leftover bytes mean that the counts and the data disagree even though the checksum matched,
    // so the sets already read are discarded too.
    if (r.remaining() != 0)
      return fail(fmt::format("{} unexpected bytes after the last image set", r.remaining()));
    return result;
  }
} // namespace Tarvonix
