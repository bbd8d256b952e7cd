// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "RegistrationPhantom.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <functional>
#include <memory>

namespace Tarvonix::Testing
{
  /// Features of world positions: a function giving the channels of one position.
  using FeatureFunction = std::function<void(Eigen::Vector3d const& world, float* channels)>;

  /// A float feature set on a grid of `size` voxels of `spacingMm` whose voxels show `features` at the world
  /// positions that `worldToImage` places them at; the set gets `setMatrix` as its own pose.
  inline std::unique_ptr<SharedImageSet> sampleFeatures(FeatureFunction const& features, int channels,
                                                        Eigen::Vector3i const& size, Eigen::Vector3d const& spacingMm,
                                                        Eigen::Matrix4d const& worldToImage,
                                                        Eigen::Matrix4d const& setMatrix)
  {
    auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), channels);
    image->setSpacing(spacingMm, true);
    Eigen::Matrix4d const pixelToWorld = worldToImage.inverse() * image->descriptor().pixelToImageMatrix();
    float* values = image->pointer();
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x, values += channels)
          features((pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>(), values);
    auto set = std::make_unique<SharedImageSet>(std::move(image));
    set->setMatrix(setMatrix);
    return set;
  }

  /// Twelve smooth positive channels: waves of about 40 mm along different directions.
  inline void waveFeatures(Eigen::Vector3d const& world, float* channels)
  {
    for (int c = 0; c < 12; ++c)
    {
      Eigen::Vector3d const direction(std::cos(0.9 * c), std::sin(1.3 * c), std::cos(0.4 * c + 1.0));
      channels[c] = static_cast<float>(1.0 + 0.5 * std::sin(0.15 * direction.dot(world) + 0.7 * c));
    }
  }

  /// The phantom blurred at three scales with its world gradient (scaled to comparable magnitude) at each: twelve
  /// channels that do not depend on the orientation of the image that samples them.
  class PhantomFeatures
  {
  public:
    /// The channel of the most blurred intensity: non-zero around the body only, a weight for the voxel list.
    static constexpr int kBroadestIntensity = 8;

    explicit PhantomFeatures(Eigen::Vector3d const& fieldOfViewMm)
      : m_scales{RegistrationPhantom(fieldOfViewMm, kEdgesMm[0]), RegistrationPhantom(fieldOfViewMm, kEdgesMm[1]),
                 RegistrationPhantom(fieldOfViewMm, kEdgesMm[2])}
    {
    }

    /// Unit feature vectors where the body is, fading to zero in the empty background (like normalised
    /// descriptors): the dot product then peaks where the features agree, not where they are largest.
    void operator()(Eigen::Vector3d const& world, float* channels) const
    {
      double const h = 0.5;
      double raw[12];
      for (int s = 0; s < 3; ++s)
      {
        RegistrationPhantom const& phantom = m_scales[s];
        raw[4 * s] = phantom(world);
        for (int a = 0; a < 3; ++a)
        {
          Eigen::Vector3d step = Eigen::Vector3d::Zero();
          step[a] = h;
          raw[4 * s + 1 + a] = kEdgesMm[s] * (phantom(world + step) - phantom(world - step)) / (2.0 * h);
        }
      }
      double norm = 0.0;
      for (double v : raw)
        norm += v * v;
      double const scale = 1.0 / std::sqrt(norm + 0.01);
      for (int c = 0; c < 12; ++c)
        channels[c] = static_cast<float>(raw[c] * scale);
    }

  private:
    // Edge widths of a few voxels (at 3 mm): trilinear interpolation then follows the features closely.
    static constexpr double kEdgesMm[3] = {6.0, 9.0, 12.0};
    std::array<RegistrationPhantom, 3> m_scales;
  };

  /// A one-channel float weight from channel `channel` of a feature set: its absolute value, voxel by voxel.
  inline std::unique_ptr<SharedImageSet> weightFromChannel(SharedImageSet const& features, int channel)
  {
    ImageDescriptor const& d = features.get(-1)->descriptor();
    auto image = TypedImage<float>::create(d.width, d.height, d.slices, 1);
    auto const* values = static_cast<TypedImage<float> const*>(features.mem(-1))->pointer();
    for (std::size_t i = 0; i < d.numberOfPixels(); ++i)
      image->pointer()[i] = std::abs(values[i * d.channels + channel]);
    return std::make_unique<SharedImageSet>(std::move(image));
  }

} // namespace Tarvonix::Testing
