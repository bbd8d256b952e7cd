// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <filesystem>
#include <memory>
#include <string>

namespace Tarvonix
{
  class Data;

  /// Reading and writing meshes and point clouds by file name:
  /// - PLY (".ply", ASCII and binary of either byte order): vertex properties x y z, optional nx ny nz and an
  ///   optional integer "label"; faces as lists "vertex_indices" (or "vertex_index"), polygons fanned into
  ///   triangles. A file with faces is a mesh, one without a point cloud. Other elements and properties are skipped.
  /// - OBJ (".obj", read only): "v" lines and "f" lines (1-based or negative indices, "a/b/c" corners; texture
  ///   and normal indices ignored); polygons fanned into triangles; without faces a point cloud.
  /// - point lists (".xyz", ".txt"): one point per line, its values separated by blanks, tabs or commas; blank
  ///   lines and lines starting with "#" skipped. Every line has the same number of columns: 3 (x y z), 4 (x y z
  ///   label), 6 (x y z nx ny nz) or 7 (x y z nx ny nz label). Always a point cloud.
  ///
  /// The formats hold no pose: a file holds world coordinates. Reading gives the identity pose; writing maps the
  /// points (and normals) of a posed object to world coordinates first.
  namespace GeometryFiles
  {
    struct ReadResult
    {
      std::unique_ptr<Data> data; ///< a Mesh or a PointCloud named after the file's stem; null on failure
      std::string error;          ///< names the file and the defect; empty on success
    };

    TARVONIX_LIB_EXPORT bool isSupported(std::filesystem::path const& file);
    /// Whether the format can be written (OBJ is read only).
    TARVONIX_LIB_EXPORT bool isWritable(std::filesystem::path const& file);
    /// A damaged file gives an error and no data.
    TARVONIX_LIB_EXPORT ReadResult read(std::filesystem::path const& file);
    /// Writes a Mesh (PLY only) or a PointCloud (PLY or point list); PLY is written as ASCII. Returns the error
    /// text, empty on success. The file appears only when it was written completely.
    TARVONIX_LIB_EXPORT std::string write(Data const& data, std::filesystem::path const& file);
  } // namespace GeometryFiles
} // namespace Tarvonix
