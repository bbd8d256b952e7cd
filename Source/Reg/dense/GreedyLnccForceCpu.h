// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/dense/CpuDisplacementField.h"

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Tarvonix
{
  struct CpuImageChannel;

  /// The LNCC force of greedy demons on the CPU, the twin of `GreedyLnccForce`: per voxel of the fixed grid the damped
  /// Newton step towards the peak of its patch correlation under a shift of the moving image, in probe steps along
  /// the moving image's axes, and the patch similarity |r|.
  ///
  /// The patch sums stream through the volume slice by slice: the voxel products of a slice are summed along x and y,
  /// and kept for one patch side of slices, whose sums per row give the patch sums. Every sum adds its terms anew, in
  /// double (products and plane sums are kept in float between passes, as the GPU keeps them): a sliding sum (add the
  /// entering, subtract the leaving value) would carry the rounding error of each bright value that passed through
  /// into the sums of dark patches after it. A brain-sized volume needs a few slices of sums instead of twenty floats
  /// per voxel. Holds references to both channels, which must outlive it.
  class TARVONIX_REG_EXPORT GreedyLnccForceCpu
  {
  public:
    /// `probePixels`: one probe step in moving voxels along each moving axis; `patchSize`: the half side of the
    /// patch cubes.
    GreedyLnccForceCpu(CpuImageChannel const& fixed, CpuImageChannel const& moving, Eigen::Vector3f const& probePixels,
                       int patchSize);
    ~GreedyLnccForceCpu();
    GreedyLnccForceCpu(GreedyLnccForceCpu const&) = delete;
    GreedyLnccForceCpu& operator=(GreedyLnccForceCpu const&) = delete;

    /// Fills `force` with (F_x, F_y, F_z, |r|) per fixed voxel for the moving image through `field` (0 where there
    /// is no force); returns the mean |r| over all voxels.
    double compute(CpuDisplacementField const& field, std::vector<Eigen::Vector4f>& force);

    /// The light elements (see `ImageSampling::loopThreads`) that a voxel of the force costs (TarvonixLoopCostBench).
    static constexpr double kWorkPerVoxel = 5.0;

  private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
  };
} // namespace Tarvonix
