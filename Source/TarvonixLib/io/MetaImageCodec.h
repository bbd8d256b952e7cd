// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/io/ImageFileContent.h"

#include <filesystem>
#include <optional>
#include <string>

namespace Tarvonix
{
  struct MetaImageWriteOptions
  {
    /// zlib-compress the data (`CompressedData = True`); a separate data file is then named ".zraw". Unset: as the
    /// file the content was read from (its `metaImageStyle`), else uncompressed.
    std::optional<bool> compress;
  };

  /// Reads and writes one 2-D or 3-D image with any number of channels as a MetaImage file:
  /// ".mha" (text header followed by the data, `ElementDataFile = LOCAL`) or ".mhd" (text header
  /// naming a separate data file, resolved relative to the header's folder).
  ///
  /// Pose. MetaImage places voxel index (i, j, k) at the world point (LPS, millimetres, as our world)
  ///   p = Offset + D * diag(ElementSpacing) * (i, j, k),
  /// where the numbers of `TransformMatrix` list the direction of axis 0, then of axis 1, then of
  /// axis 2: D in column-major order. With P the 4x4 form of that map, our pixelToWorld =
  /// matrixToWorld * pixelToImage must equal P, hence matrixToWorld = P * imageToPixel and
  /// matrix = (P * imageToPixel)^-1 (see ImageFileContent). Writing inverts this: P = matrixToWorld *
  /// pixelToImage, Offset = P's translation, D = P's linear part divided column-wise by the spacing.
  /// A 2-D file has a third axis of spacing 1 along z at z = 0; an image of one slice whose pose
  /// leaves that plane is written with NDims = 3 and one slice, so that no pose is lost.
  /// `AnatomicalOrientation` and `CenterOfRotation` are informational: reading keeps them as they
  /// stand in the content's `metaImageStyle`, and writing puts them back where the image is written
  /// with as many dimensions and its axes still run nearest to the same world axes (also after a
  /// small turn); otherwise "RAI" is written for an identity direction and the centre is 0.
  ///
  /// Intensity. `ElementToIntensityFunctionSlope`/`Offset` give value = stored * slope + offset;
  /// ours is value = stored / scale - shift, so scale = 1 / slope and shift = -offset.
  ///
  /// Reading accepts MET_CHAR, MET_UCHAR, MET_SHORT, MET_USHORT, MET_INT, MET_UINT, MET_FLOAT and
  /// MET_DOUBLE (also their _ARRAY forms), NDims 2 or 3, `ElementNumberOfChannels` >= 1, big-endian
  /// data (swapped), zlib- or gzip-compressed data (`CompressedData = True`, with or without
  /// `CompressedDataSize`) and `HeaderSize` for separate data files. Spacing is metric when the header
  /// gives `ElementSpacing` (or `ElementSize`). A malformed header, a missing or short data file, or
  /// anything unsupported gives an error naming the file and the defect, never partial data.
  ///
  /// Writing produces a little-endian (native order) binary file, compressed as asked or as the file
  /// the content was read from. Half float pixels have no MetaImage element type and are written as
  /// MET_FLOAT.
  class TARVONIX_LIB_EXPORT MetaImageCodec
  {
  public:
    using Result = ImageFileReadResult;

    using WriteOptions = MetaImageWriteOptions;

    /// Whether the file name has a MetaImage extension (".mha" or ".mhd", any case).
    static bool handlesFile(std::filesystem::path const& file);

    static Result read(std::filesystem::path const& file);

    /// Writes the content and names every file written: `file`, and for a ".mhd" header its data beside
    /// it in "<stem>.raw" (".zraw" when compressed). On failure gives the reason and leaves no file behind.
    static ImageFileWriteResult writeFiles(ImageFileContent const& content, std::filesystem::path const& file,
                                           WriteOptions const& options = {});
    /// The data files that `writeFiles` puts beside `file` for content read from `source`: for a ".mhd" header its
    /// "<stem>.raw", or "<stem>.zraw" where `source` is a compressed MetaImage file (whose compression the write
    /// keeps); none for a ".mha" file or any other name. Lets a caller know every file a write would replace before
    /// the content exists.
    static std::vector<std::filesystem::path> dataFilesWritten(std::filesystem::path const& file,
                                                               std::filesystem::path const& source);
    /// The separate data file that the MetaImage header `file` names (`ElementDataFile`, beside the header); none for
    /// data in the file itself, or for a file that is no readable MetaImage header.
    static std::optional<std::filesystem::path> dataFileRead(std::filesystem::path const& file);
    /// As `writeFiles`; on failure returns false and puts the reason into `error` (or logs it when
    /// `error` is null).
    static bool write(ImageFileContent const& content, std::filesystem::path const& file, std::string* error = nullptr,
                      WriteOptions const& options = {});
  };
} // namespace Tarvonix
