// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/image/GeometryFingerprint.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <array>

namespace Tarvonix
{
  namespace
  {
    // Reduces the placement of an image to size, spacing and image-to-world matrix, and carries it
    // through text and back. `text` writes four named parts, and `parse` accepts exactly these
    // four in the same order, checking the values before it fills a fingerprint. `matches`
    // compares two fingerprints with this tolerance, and `descriptorWorld` goes the opposite way
    // to the constructor, from the fingerprint to an image description. The `describe` texts are
    // rounded for messages and are not meant for `parse`.
    constexpr double g_fingerprintTolerance = 1e-6;

    /// The value of part "name numbers" of the text form when its name is `name` and its numbers are one T.
    template <class T>
    std::optional<T> readFingerprintPart(std::string_view part, std::string_view name, PropertiesDetail::ParamType type)
    {
      // The name must be followed by a space: for "size", the part "size 64 64 48" passes, while
      // "sizes 64 64 48" and a bare "size" do not. Testing the length first keeps the index within
      // the part.
      if (!part.starts_with(name) || part.size() == name.size() || part[name.size()] != ' ')
        return std::nullopt;
      std::optional<PropertiesDetail::Value> const value = PropertiesDetail::parseText(part.substr(name.size()), type);
      T const* const read = value ? std::get_if<T>(&*value) : nullptr;
      return read ? std::optional<T>(*read) : std::nullopt;
    }

    std::string fingerprintNumbers(Eigen::Vector3d const& v)
    {
      // Four significant digits, so 12.3456 reads "12.35".
      return fmt::format("{:.4g}, {:.4g}, {:.4g}", v.x(), v.y(), v.z());
    }
  } // namespace

  GeometryFingerprint::GeometryFingerprint(ImageDescriptorWorld const& image)
    : m_size(image.descriptor.size())
    , m_spacing(image.descriptor.spacing)
    , m_imageToWorld(image.matrixToWorld())
  {
    // An inverted matrix holds negative zeros, which would read "-0" in the text.
    m_imageToWorld.array() += 0.0;
  }

  std::optional<GeometryFingerprint> GeometryFingerprint::parse(std::string_view text)
  {
    using PropertiesDetail::ParamType;
    std::vector<std::string> const parts = String::split(text, ";", String::Trim);
    if (parts.size() != 4)
      return std::nullopt;
    std::optional<Eigen::Vector3i> const size =
        readFingerprintPart<Eigen::Vector3i>(parts[0], "size", ParamType::Vector3i);
    std::optional<Eigen::Vector3d> const spacing =
        readFingerprintPart<Eigen::Vector3d>(parts[1], "spacing", ParamType::Vector3d);
    std::optional<Eigen::Vector3d> const centre =
        readFingerprintPart<Eigen::Vector3d>(parts[2], "centre", ParamType::Vector3d);
    std::optional<Eigen::Matrix3d> const axes =
        readFingerprintPart<Eigen::Matrix3d>(parts[3], "axes", ParamType::Matrix3d);
    // The spacing test is written as "not all above zero" so that NaN is rejected too, because NaN
    // fails every comparison. A size needs at least one voxel along each axis.
    if (!size || !spacing || !centre || !axes || (size->array() < 1).any() || !(spacing->array() > 0.0).all() ||
        !centre->allFinite() || !axes->allFinite())
      return std::nullopt;
    // The matrix starts as the identity and only its upper three rows are filled below, so the
    // last row stays 0 0 0 1.
    GeometryFingerprint fingerprint;
    fingerprint.m_size = *size;
    fingerprint.m_spacing = *spacing;
    fingerprint.m_imageToWorld.topLeftCorner<3, 3>() = *axes;
    fingerprint.m_imageToWorld.topRightCorner<3, 1>() = *centre;
    return fingerprint;
  }

  std::string GeometryFingerprint::text() const
  {
    using PropertiesDetail::toText;
    Eigen::Vector3d const centre = m_imageToWorld.topRightCorner<3, 1>();
    Eigen::Matrix3d const axes = m_imageToWorld.topLeftCorner<3, 3>();
    return fmt::format("size {}; spacing {}; centre {}; axes {}", toText(m_size), toText(m_spacing), toText(centre),
                       toText(axes));
  }

  std::string GeometryFingerprint::describe() const
  {
    return fmt::format("{} x {} x {} voxels of {:.4g} x {:.4g} x {:.4g} mm around ({}) mm", m_size.x(), m_size.y(),
                       m_size.z(), m_spacing.x(), m_spacing.y(), m_spacing.z(),
                       fingerprintNumbers(m_imageToWorld.topRightCorner<3, 1>()));
  }

  bool GeometryFingerprint::matches(GeometryFingerprint const& other) const
  {
    // Sizes must be equal, while the largest difference of a single entry decides for spacing and
    // matrix. The tolerance is absolute: centres at 10 and 10.0000005 match, 10 and 10.00001 do
    // not.
    return m_size == other.m_size && (m_spacing - other.m_spacing).cwiseAbs().maxCoeff() <= g_fingerprintTolerance &&
           (m_imageToWorld - other.m_imageToWorld).cwiseAbs().maxCoeff() <= g_fingerprintTolerance;
  }

  Eigen::Vector3d GeometryFingerprint::extent() const
  {
    // 64 x 64 x 48 voxels with a spacing of 0.5, 0.5 and 2 give 32 x 32 x 96 mm.
    return m_size.cast<double>().cwiseProduct(m_spacing);
  }

  ImageDescriptorWorld GeometryFingerprint::descriptorWorld() const
  {
    ImageDescriptorWorld image;
    // A fingerprint keeps no pixel type, so the descriptor needs one chosen here.
    image.descriptor = ImageDescriptor(PixelType::UnsignedByte, m_size.x(), m_size.y(), m_size.z());
    image.descriptor.setSpacing(m_spacing, true);
    // The descriptor's `matrix` gets the inverse of the image-to-world matrix that the constructor
    // reads through `matrixToWorld`.
    image.matrix = m_imageToWorld.inverse();
    return image;
  }

  std::string describeBox(Eigen::Vector3d const& extent, Eigen::Vector3d const& centre)
  {
    return fmt::format("{:.4g} x {:.4g} x {:.4g} mm around ({}) mm", extent.x(), extent.y(), extent.z(),
                       fingerprintNumbers(centre));
  }
} // namespace Tarvonix
