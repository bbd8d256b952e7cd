// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <string_view>

namespace Tarvonix
{
  /// The placement of an image in the world as far as a deformation laid over it depends on it: its size in voxels,
  /// its spacing and its image-to-world matrix. Deformations that lay their control points over an image by a rule
  /// of their own keep it, so that a configuration saved on one pair of images tells on another pair whether its
  /// control points were laid for these images.
  ///
  /// Text form, as configurations store it: "size 64 64 48; spacing 1 1 1; centre 0 0 0; axes 1 0 0 0 1 0 0 0 1",
  /// the centre being the world position of the image's centre (the matrix's translation, in mm) and the axes the
  /// matrix's linear part, row by row. Numbers are written so that they read back to the same bits.
  class TARVONIX_LIB_EXPORT GeometryFingerprint
  {
  public:
    /// The fingerprint of an image placed as `image` says.
    explicit GeometryFingerprint(ImageDescriptorWorld const& image);

    /// The fingerprint that `text` (the text form) describes; nothing when it is not entirely one.
    static std::optional<GeometryFingerprint> parse(std::string_view text);
    /// The text form.
    std::string text() const;
    /// For messages: "64 x 64 x 48 voxels of 1 x 1 x 1 mm around (0, 0, 0) mm".
    std::string describe() const;

    /// The same size, and spacing and matrix within 1e-6 (mm for the spacing and the centre).
    bool matches(GeometryFingerprint const& other) const;

    Eigen::Vector3i const& size() const { return m_size; }
    Eigen::Vector3d const& spacing() const { return m_spacing; }
    Eigen::Matrix4d const& imageToWorld() const { return m_imageToWorld; }
    /// Size times spacing, in mm.
    Eigen::Vector3d extent() const;
    /// An image of this size, spacing and placement (of one byte per voxel).
    ImageDescriptorWorld descriptorWorld() const;

  private:
    GeometryFingerprint() = default;

    Eigen::Vector3i m_size = Eigen::Vector3i::Zero();
    Eigen::Vector3d m_spacing = Eigen::Vector3d::Ones();
    Eigen::Matrix4d m_imageToWorld = Eigen::Matrix4d::Identity();
  };

  /// For messages: "64 x 48 x 30 mm around (1, 2, 3) mm" for a box of `extent` whose centre is at `centre`.
  TARVONIX_LIB_EXPORT std::string describeBox(Eigen::Vector3d const& extent, Eigen::Vector3d const& centre);
} // namespace Tarvonix
