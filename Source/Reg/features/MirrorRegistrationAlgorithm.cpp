// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/MirrorRegistrationAlgorithm.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/DataComponentList.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"
#include "TarvonixLib/optimization/OptimizerXNES.h"
#include "TarvonixLib/processing/BasicImageProcessing.h"
#include "TarvonixLib/processing/ImageProcessing.h"
#include "TarvonixLib/processing/ImageResamplingAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <cmath>

namespace Tarvonix
{
  namespace
  {
    /// Intensities above this (original values) are clamped before the similarity is measured, so that bone and
    /// metal do not dominate the correlation.
    constexpr double kClampHigh = 1300.0;

    // Returns `v` scaled to unit length, or `v` itself when its length is 0: dividing by a zero
    // norm would put NaN into the box frame built from the result.
    Eigen::Vector3d normalizedIfNonZero(Eigen::Vector3d const& v)
    {
      return v.squaredNorm() > 0.0 ? Eigen::Vector3d(v / v.norm()) : v;
    }
  } // namespace

  MirrorRegistrationAlgorithm::MirrorRegistrationAlgorithm(SharedImage* image)
    : m_image(image)
  {
  }

  MirrorRegistrationAlgorithm::~MirrorRegistrationAlgorithm() = default;

  Eigen::Vector3i MirrorRegistrationAlgorithm::boxGridSize(Eigen::Vector3d const& extentMm,
                                                           Eigen::Vector3d const& spacingMm)
  {
    return (extentMm.array() / spacingMm.array()).cast<int>();
  }

  // Reads the guess from the fields, so `estimate` has to store its arguments first. The checks
  // build on one another: finite values before any comparison, non-zero axes before they are
  // normalised, positive spacing before the voxel counts are taken.
  bool MirrorRegistrationAlgorithm::acceptsGuess() const
  {
    auto const refuse = [](char const* why)
    {
      Log::write(Log::Error, "", "MirrorRegistrationAlgorithm: {}", why);
      return false;
    };
    if (!m_image || !m_image->descriptor().isValid())
      return refuse("there is no image to analyse");
    // Comes before the range checks because a comparison with NaN is false: a NaN extent would
    // pass the `<= 0.0` test below.
    if (!centre.allFinite() || !firstAxis.allFinite() || !secondAxis.allFinite() || !extent.allFinite() ||
        !spacing.allFinite())
      return refuse("the guess holds a value that is not a number");
    if (firstAxis.squaredNorm() <= 0.0 || secondAxis.squaredNorm() <= 0.0)
      return refuse("an axis of the plane is zero");
    // The cross product of two unit vectors has the sine of their angle as its length, so this
    // refuses directions within about a millionth of a radian of parallel, whether they point the
    // same way or opposite ways. Such a pair spans no plane.
    if (firstAxis.normalized().cross(secondAxis.normalized()).norm() < 1e-6)
      return refuse("the two axes of the plane are parallel");
    if ((extent.array() <= 0.0).any() || (spacing.array() <= 0.0).any())
      return refuse("the box extent and spacing must be positive");
    // For positive values floor agrees with the truncation in `boxGridSize`. An extent of 2 mm at
    // 3 mm spacing gives 0 and is refused; 100 mm at 3 mm on all axes gives 33³ = 35937 voxels and
    // passes. With every count at least 1, a product within the limit also keeps each single count
    // within int.
    Eigen::Vector3d const voxels = (extent.array() / spacing.array()).floor();
    // Checked in floating point first: a tiny spacing gives counts beyond any integer.
    if ((voxels.array() < 1.0).any() || voxels.prod() > static_cast<double>(kMaxGridVoxels))
    {
      Log::write(Log::Error, "", "MirrorRegistrationAlgorithm: a box grid of {} × {} × {} voxels is out of range",
                 voxels.x(), voxels.y(), voxels.z());
      return false;
    }
    return true;
  }

  void MirrorRegistrationAlgorithm::estimate(Eigen::Vector3d a, Eigen::Vector3d b, Eigen::Vector3d c, Eigen::Vector3d d,
                                             Eigen::Vector3d e)
  {
    // Stored before the check because `acceptsGuess` reads the fields. The early returns below
    // leave these values in place; only the end of the method replaces centre and axes.
    centre = a;
    firstAxis = b;
    secondAxis = c;
    extent = d;
    spacing = e;
    if (!acceptsGuess())
    {
      setStatus(InvalidInput);
      return;
    }
    // Set up front so that the failure branches below only have to log and return.
    setStatus(Error);

    // Box frame: x along the plane normal, y and z in the plane.
    Eigen::Vector3d const bHat = normalizedIfNonZero(b);
    // Removes from `c` its part along `bHat`, so the in-plane axes are perpendicular even for a
    // skewed guess: b = (1, 0, 0) and c = (1, 1, 0) give cHat = (0, 1, 0). The refined second axis
    // starts from this vector, not from the `c` passed in.
    Eigen::Vector3d const cHat = normalizedIfNonZero(c - bHat * bHat.dot(c));
    Eigen::Vector3d const normal = normalizedIfNonZero(cHat.cross(bHat));
    Eigen::Matrix4d boxToWorld = Eigen::Matrix4d::Identity();
    boxToWorld.block<3, 1>(0, 0) = normal;
    boxToWorld.block<3, 1>(0, 1) = bHat;
    boxToWorld.block<3, 1>(0, 2) = cHat;
    boxToWorld.block<3, 1>(0, 3) = a;

    // The reference grid of the resampling: all zeros, only its geometry counts.
    Eigen::Vector3i const size = boxGridSize(d, e);
    auto gridPixels = TypedImage<char>::zeros(size, m_image->descriptor().channels);
    gridPixels->setSpacing(e, true);
    auto grid = std::make_shared<SharedImage>(std::move(gridPixels));
    // The matrix of an image maps world to box here, hence the inverse; the registered pose is
    // inverted back in the same way at the end.
    grid->setMatrix(boxToWorld.inverse());
    SharedImageSet gridSet(grid);

    std::unique_ptr<SharedImage> resampled = ImageResamplingAlgorithm(nullptr, &gridSet).processImage(*m_image, {});
    if (!resampled || !resampled->mem())
    {
      Log::write(Log::Error, "", "Image resampling failed in MirrorRegistrationAlgorithm");
      return;
    }
    // Works in place on the resampled copy, not on the image being analysed. It runs before the
    // flip so that both images entering the correlation are clamped alike.
    ImageProcessing::computeClamped(*resampled->mem(), 0.0, kClampHigh, ImageProcessing::DomainOriginal);
    resampled->setDirtyMem();
    SharedImageSet box(std::shared_ptr<SharedImage>(std::move(resampled)));

    // Axis 0 of the box grid is the plane normal, so the flip swaps the two sides of the guessed
    // plane. A new image is requested because the unflipped box is still needed as the other half
    // of the registration.
    Properties flip;
    flip.setParam("createNew", true);
    flip.setParam("mode", static_cast<int>(BasicImageProcessing::Flip));
    flip.setParam("flip", 0);
    AlgorithmUtils::ExecutionResult mirroring = AlgorithmUtils::execute<BasicImageProcessing>(DataList{&box}, &flip);
    std::unique_ptr<SharedImageSet> mirrored = mirroring.output.extractFirstImage();
    if (mirroring.status != Success || !mirrored)
    {
      Log::write(Log::Error, "", "Flipping failed in MirrorRegistrationAlgorithm");
      return;
    }

    ImageRegistration registration(&box, mirrored.get(), ImageRegistration::Linear, true);
    ParametricImageRegistration* rigid = registration.parametric();
    if (!rigid)
    {
      Log::write(Log::Error, "", "MirrorRegistrationAlgorithm: the rigid registration is not available");
      return;
    }
    std::shared_ptr<Optimizer> optimizer =
        OptimizerFactory::create(OptimizerFactory::XNES, rigid->numberOfParameters());
    // The step sizes are three translations followed by three rotations, one for each rigid
    // parameter. For an optimizer of another type the cast gives null, and it runs with its own
    // settings.
    if (auto* xnes = dynamic_cast<OptimizerXNES*>(optimizer.get()))
    {
      xnes->setStepSizes({0.3, 0.3, 0.3, 0.3, 0.3, 30.0});
      xnes->setMaxIterations(100);
      xnes->setUpdateSpeed(0.2);
    }
    registration.setOptimizer(optimizer);
    rigid->similarityMeasureFactory().setMode(SimilarityMeasureFactory::NCC);
    registration.compute();
    if (registration.status() != Success)
    {
      Log::write(Log::Error, "", "MirrorRegistrationAlgorithm: the registration of the mirrored box failed (status {})",
                 registration.status());
      return;
    }

    // The registered pose carries the guess's mirror image, so the midpoint of the two points lies
    // on the plane. With the true plane at x = 10 mm and a guess at x = 6, the mirrored box
    // settles at x = 14 and the mean is 10.
    Eigen::Matrix4d const registered = mirrored->matrix().inverse();
    centre = (a + registered.block<3, 1>(0, 3)) / 2.0;
    // Averaging a direction with its reflection cancels the part along the true normal. An axis
    // tilted 10° out of the plane meets one tilted 10° the other way; their mean lies in the plane
    // with length cos 10° ≈ 0.985, which is why the result is not of unit length.
    firstAxis = (bHat + registered.block<3, 1>(0, 1)) / 2.0;
    secondAxis = (cHat + registered.block<3, 1>(0, 2)) / 2.0;
    setStatus(Success);
  }
} // namespace Tarvonix
