// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <Eigen/Core>

#include <cstdint>

namespace Tarvonix
{
  class SharedImage;

  /// Refines the plane of mirror symmetry of a body region in one image.
  ///
  /// From a guessed plane (a world point and two in-plane directions) and a box around it, `estimate` resamples the
  /// image into a box grid whose first axis is the plane normal, registers a copy mirrored along that axis rigidly
  /// onto the unmirrored one (normalised cross correlation, intensities clamped to [0, 1300]), and averages the guess
  /// with its registered mirror image: the averaged point lies on the symmetry plane and the averaged directions lie
  /// in it. `compute` does nothing; callers read the refined plane from `centre`, `firstAxis` and `secondAxis`.
  ///
  /// The registration runs XNES, seeded, so a repeated estimate gives the same plane: the six start deviations
  /// (0.3 mm along the box axes, 0.3° about the normal and the first axis, 30° about the second axis) are its step
  /// sizes, the 100 its limit of generations, 0.2 its update speed.
  ///
  /// Status: 2 with an error line for a guess it cannot use (a zero or parallel axis, an extent or spacing that is
  /// not positive, or a box grid above `kMaxGridVoxels`); 1 when the resampling, the mirroring or the registration
  /// fails (the fields then keep the arguments); 0 after a refinement.
  class TARVONIX_REG_EXPORT MirrorRegistrationAlgorithm : public Algorithm
  {
  public:
    /// Largest box grid resampled (256³ voxels): extent / spacing sets the cost, and a tiny spacing must not
    /// allocate without bound.
    static constexpr std::int64_t kMaxGridVoxels = std::int64_t{256} * 256 * 256;

    /// The image is not owned.
    explicit MirrorRegistrationAlgorithm(SharedImage* image);
    ~MirrorRegistrationAlgorithm() override;

    /// Nothing: the work is done by `estimate`.
    void compute() override {}

    /// Stores the guess (`centre` in world millimetres, two in-plane directions, the box `extent` and grid `spacing`
    /// in millimetres along normal, first and second axis) and, on success, replaces centre and axes by the refined
    /// plane. The axes come back as the mean of two unit vectors, not normalised again.
    void estimate(Eigen::Vector3d centre, Eigen::Vector3d firstAxis, Eigen::Vector3d secondAxis, Eigen::Vector3d extent,
                  Eigen::Vector3d spacing);

    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    Eigen::Vector3d firstAxis = Eigen::Vector3d::Zero();
    Eigen::Vector3d secondAxis = Eigen::Vector3d::Zero();
    Eigen::Vector3d extent = Eigen::Vector3d::Zero();
    Eigen::Vector3d spacing = Eigen::Vector3d::Zero();

    /// Voxels of the box grid per axis: extent / spacing truncated toward zero (100 mm at 3 mm gives 33).
    static Eigen::Vector3i boxGridSize(Eigen::Vector3d const& extentMm, Eigen::Vector3d const& spacingMm);

  private:
    /// The validity checks of the guess; logs and returns false for one it cannot use.
    bool acceptsGuess() const;

    SharedImage* m_image;
  };
} // namespace Tarvonix
