// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;

  /// The host's own data file (".tvf"): any number of image sets, each with every descriptor field,
  /// all frames, per-frame matrices, masks, deformations and timestamps, stored losslessly (pixels bit
  /// for bit, doubles as their IEEE bits).
  ///
  /// Layout, all integers and doubles little-endian:
  ///
  ///     header   "TARVONIX" (8 bytes), u32 version (3), u64 payload size, u32 CRC-32 of the payload
  ///     payload  u32 set count, then per set:
  ///                string name, i32 modality, i32 focus, u8 has timestamps,
  ///                u32 selected count, i32 selected indices..., u32 frame count, then per frame:
  ///                  descriptor: i32 pixel type, i32 width, height, slices, channels,
  ///                              f64 spacing x, y, z, u8 metric, f64 shift, f64 scale
  ///                  f64[16] world-to-image matrix, row by row
  ///                  f64 timestamp
  ///                  u8 mask kind (0 none, 1 explicit, 2 intensity), then for 1: i32 width, height,
  ///                     slices and the u8 mask voxels; for 2: i32 pixel type, f64 value
  ///                  deformation (version 2 on; absent in version 1), see below
  ///                  components of the frame (version 3 on), see below
  ///                  pixels: u64 pixel byte count, the pixel bytes (interleaved, see ImageDescriptor)
  ///              then (version 3 on) string the set's properties as Properties XML (compact),
  ///                  components of the set
  ///     string   u32 byte count and the UTF-8 bytes
  ///
  ///     deformation  u8 kind: 0 none;
  ///                  1 a new deformation: string id (as DeformationFactory knows it), string its
  ///                    configuration as Properties XML (PropertiesIO, compact), u32 count of its
  ///                    supporting images (the field of a dense deformation), then per image:
  ///                    descriptor, f64[16] world-to-image matrix, pixels (as for frames);
  ///                  2 the same object as an earlier deformation of the file: u32 its number (the
  ///                    new deformations of the file numbered from 0 in the order written), so that
  ///                    frames sharing a deformation share it again when read.
  ///
  ///     components  u32 count, then per component: string its id (as DataComponentFactory knows it), string its
  ///                 description as Properties XML (compact). Only components that describe themselves (a
  ///                 non-empty id) are written; a component of an id the factory does not know is skipped with a
  ///                 warning when read.
  ///
  /// Version 1 files (without deformations) and version 2 files (without properties and components) are still
  /// read. A deformation of a kind the factory does not know is skipped with a warning; the rest of the file is read.
  ///
  /// A file is read whole and checked (header, size, CRC) before anything is built, so a damaged
  /// or truncated file yields an error and no data at all.
  class TARVONIX_LIB_EXPORT TarvonixFile
  {
  public:
    struct ReadResult
    {
      std::vector<std::unique_ptr<SharedImageSet>> sets;
      std::string error; ///< "<file>: <defect>", empty on success

      bool ok() const { return error.empty(); }
    };

    static bool handlesFile(std::filesystem::path const& file);
    static ReadResult read(std::filesystem::path const& file);
    /// Writes the sets; an error text (naming the file) on failure, empty on success. The file is
    /// replaced only once it was written completely.
    static std::string write(std::vector<SharedImageSet const*> const& sets, std::filesystem::path const& file);
  };
} // namespace Tarvonix
