// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/image/MemImage.h"

#include <Eigen/Dense>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  /// What a MetaImage file says besides the pixels and the pose: how its data are stored and its orientation fields,
  /// which hold no information of their own. An image read from such a file and written back to a MetaImage file is
  /// stored as it was.
  struct MetaImageStyle
  {
    bool compressed = false; ///< `CompressedData = True`
    int dimensions = 3;      ///< `NDims`
    /// Per axis of the file (x, y, z) the world axis it runs nearest to (1 for x, 2 for y, 3 for z), negative where it
    /// runs against it: the orientation fields describe an image whose axes still run so, even after a small turn.
    Eigen::Vector3i nearestAxes = Eigen::Vector3i(1, 2, 3);
    std::string anatomicalOrientation; ///< `AnatomicalOrientation` as the file gives it; empty without one
    std::string centerOfRotation;      ///< `CenterOfRotation` as the file gives it; empty without one

    bool operator==(MetaImageStyle const&) const = default;
  };

  /// One image as an image file holds it, independent of any data model: the pixels (whose
  /// descriptor carries spacing, marked metric, and intensity shift/scale) and the pose.
  ///
  /// Image files describe the pose as the map P from voxel indices (i, j, k) to world coordinates
  /// (LPS, millimetres). Our image coordinates put voxel i's centre at (i + 0.5 - n/2) * spacing,
  /// so pixelToWorld = matrixToWorld * pixelToImage = P gives matrixToWorld = P * imageToPixel and
  /// matrix = (P * imageToPixel)^-1.
  struct TARVONIX_LIB_EXPORT ImageFileContent
  {
    std::unique_ptr<MemImage> image;
    /// World coordinates to image coordinates, as `ImageDescriptorWorld::matrix`.
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    /// How the MetaImage file it was read from stored it; none for other files and new images.
    std::optional<MetaImageStyle> metaImageStyle;
    /// False for a file that states no orientation (a NIfTI file whose qform_code and sform_code are 0): its pose is
    /// the format's fallback, placed by the voxel sizes alone, not where the image lay.
    bool orientationStated = true;

    /// Descriptor and pose together, for pixel/world queries; needs an image.
    ImageDescriptorWorld descriptorWorld() const;
    /// The file's map P from voxel indices to world coordinates; needs an image.
    Eigen::Matrix4d indexToWorld() const;
    /// The matrix (world to image) that gives an image of this descriptor the index-to-world map P.
    static Eigen::Matrix4d matrixFromIndexToWorld(ImageDescriptor const& descriptor,
                                                  Eigen::Matrix4d const& indexToWorld);
    /// Why this content cannot be written to a file: no image, or a pose that is not an invertible
    /// affine map. Empty when it can be written.
    std::string writeDefect() const;

    /// A zero-filled image, or null when the descriptor is invalid or memory does not suffice.
    static std::unique_ptr<MemImage> allocate(ImageDescriptor const& descriptor);
  };

  /// What reading an image file gives: the content, or the reason it could not be read.
  struct TARVONIX_LIB_EXPORT ImageFileReadResult
  {
    ImageFileContent content; ///< image is null on failure
    std::string error;        ///< "<file>: <defect>", empty on success

    bool ok() const { return content.image != nullptr; }
    explicit operator bool() const { return ok(); }

    /// A failed result whose error names the file and the defect.
    static ImageFileReadResult failure(std::filesystem::path const& file, std::string_view defect);
  };

  /// What writing an image file gives: every file written, or the reason nothing was.
  struct TARVONIX_LIB_EXPORT ImageFileWriteResult
  {
    /// The file named first, then the files that belong with it (a MetaImage header's data file); empty on failure.
    std::vector<std::filesystem::path> files;
    std::string error; ///< "<file>: <defect>", empty on success

    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
  };
} // namespace Tarvonix
