// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"
#include "TarvonixLib/deformations/IdentityDeformation.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Tarvonix::Testing
{
  /// A float image of 12 × 10 × `slices` voxels with anisotropic spacing in a rotated, shifted pose.
  inline std::shared_ptr<SharedImage> deformedImage(int slices)
  {
    auto pixels = TypedImage<float>::create(12, 10, slices);
    pixels->setSpacing({1.5, 2.0, 2.5}, true);
    auto image = std::make_shared<SharedImage>(std::move(pixels));
    image->setMatrix(Pose::eulerToMat({5.0, -3.0, 12.0}, {10.0, -20.0, 30.0}));
    return image;
  }

  /// `count` values uniform in [-amplitude, amplitude], reproducibly.
  inline std::vector<double> randomValues(std::size_t count, double amplitude, unsigned seed)
  {
    std::mt19937 random(seed);
    // The generator's sequence is fixed by the C++ standard, but the distribution's algorithm is
    // not, so the values repeat only with the same standard library.
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    std::vector<double> values(count);
    for (double& v : values)
      v = dist(random);
    return values;
  }

  // Builds the grid from the image and moves it by random parameters in [-3, 3]; the fixed seed
  // gives the same deformation for equal images.
  inline std::unique_ptr<FreeFormDeformation> sampleFreeForm(SharedImage const& image)
  {
    auto ffd = std::make_unique<FreeFormDeformation>(image);
    ffd->setParameters(randomValues(static_cast<std::size_t>(ffd->numberOfParameters()), 3.0, 11u));
    return ffd;
  }

  inline std::unique_ptr<GlTPSDeformation> sampleThinPlate(SharedImage const& image)
  {
    auto tps = std::make_unique<GlTPSDeformation>();
    // Control points come first, since the parameter vector below is sized from the count read
    // after they are placed.
    tps->setDefaultControlPoints(image);
    tps->setParameters(randomValues(static_cast<std::size_t>(tps->numberOfParameters()), 4.0, 12u));
    return tps;
  }

  /// A coarse field over the image's box (and a little beyond), 3 channels for volumes and 2 for 2-D images.
  inline std::unique_ptr<GlDenseDeformation> sampleDense(SharedImage const& image)
  {
    bool const planar = image.descriptor().slices == 1;
    // The grid is much coarser than the image, so lookups between its voxels are needed.
    ImageDescriptor d(PixelType::Float, 7, 6, planar ? 1 : 4, planar ? 2 : 3);
    // The field spans 7 * 3.5 = 24.5 by 6 * 4 = 24, against 12 * 1.5 = 18 by 10 * 2 = 20 for the
    // image made by deformedImage.
    d.setSpacing({3.5, 4.0, 7.0}, true);
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, -0.5, 0.0);
    // The offset is multiplied from the left, so it applies after the image's matrix and leaves
    // the rotation unchanged.
    auto dense = std::make_unique<GlDenseDeformation>(d, shift * image.matrix());
    MemImage* field = dense->displacementField().mem();
    std::vector<double> const values = randomValues(d.numberOfElements(), 2.0, 13u);
    for (std::size_t i = 0; i < values.size(); ++i)
      static_cast<float*>(field->data())[i] = static_cast<float>(values[i]);
    // The values were written through a raw pointer, so the memory side has to be marked as
    // changed by hand; otherwise a copy held elsewhere could stay stale.
    dense->displacementField().setDirtyMem();
    return dense;
  }

  /// One deformation kind for tables of cases.
  struct DeformationKind
  {
    char const* name;
    // Each call makes a new deformation that the caller owns.
    std::function<std::unique_ptr<Deformation>(SharedImage const&)> make;
  };

  // Pairs a name for failure messages with a factory per kind, so a test can run the same checks
  // on each of them.
  inline std::vector<DeformationKind> deformationKinds()
  {
    return {
        {"identity", [](SharedImage const&) { return std::make_unique<IdentityDeformation>(); }},
        {"dense", [](SharedImage const& image) { return sampleDense(image); }},
        {"free-form", [](SharedImage const& image) { return sampleFreeForm(image); }},
        {"thin-plate spline", [](SharedImage const& image) { return sampleThinPlate(image); }},
    };
  }

  /// Maps [0, 1]³ to the image's box enlarged by 15 % on every side, so that samples reach beyond grids and fields.
  inline Eigen::Matrix4d enlargedBoxToWorld(SharedImage const& image)
  {
    Eigen::Matrix4d enlarge = Eigen::Matrix4d::Identity();
    for (int a = 0; a < 3; ++a)
    {
      // With scale 1.3 and offset -0.15, the coordinate 0 maps to -0.15 and 1 to 1.15.
      enlarge(a, a) = 1.3;
      enlarge(a, 3) = -0.15;
    }
    // A single slice keeps its depth unscaled, so points stay within the slice.
    if (image.descriptor().slices == 1)
    {
      enlarge(2, 2) = 1.0;
      enlarge(2, 3) = 0.0;
    }
    // The enlargement is applied first, in texture coordinates, and the result is then taken to
    // world space.
    return image.textureToWorldMatrix() * enlarge;
  }

  /// Reproducible world points in and around the image's box.
  inline std::vector<Eigen::Vector3d> samplePoints(SharedImage const& image, int count, unsigned seed)
  {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    Eigen::Matrix4d const toWorld = enlargedBoxToWorld(image);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i)
    {
      // A single slice is sampled at 0.5, the middle of its depth, instead of a random depth.
      Eigen::Vector4d const t(dist(random), dist(random), image.descriptor().slices == 1 ? 0.5 : dist(random), 1.0);
      Eigen::Vector4d const w = toWorld * t;
      points.push_back(w.head<3>() / w[3]);
    }
    return points;
  }
} // namespace Tarvonix::Testing
