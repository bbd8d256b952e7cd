// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/features/FeatureVoxelList.h"

#include <Eigen/Core>

#include <vector>

namespace Tarvonix
{
  class MemImage;

  /// The CPU twin of the kernel "featureMapsRegistration": the same batch of sums, in double precision, from the
  /// same voxel list and matrices, with the same trilinear interpolation and outside rule (clamp to the edge for
  /// squared distance, zero features outside for the dot product). It serves tests and benchmarks; it does not
  /// stand in for a missing OpenCL device, and it knows no deformation.
  class TARVONIX_REG_EXPORT FeatureMapsCpuEvaluator
  {
  public:
    /// Reads both multi-channel images (same channel count), which must outlive the evaluator; images that do not
    /// store floats are copied as floats.
    FeatureMapsCpuEvaluator(MemImage const& moving, MemImage const& fixed, std::vector<FeatureVoxelList::Entry> entries,
                            bool squaredDistance);

    /// Per parameter vector, 1 + poseCount unnormalised sums (weighted cost, then its derivatives), from
    /// poseCount + 2 matrices per vector (W, F, D_0 ..) as the kernel receives them.
    std::vector<std::vector<double>> evaluate(std::vector<Eigen::Matrix4d> const& matrices, int poseCount) const;
    /// An element of `evaluate` is a channel an entry interpolates or a pose derivative it projects on, a fifth of a
    /// light element (`ImageSampling::loopThreads`).
    static constexpr double kWorkPerEntryTerm = 0.2;

  private:
    void accumulate(Eigen::Matrix4d const* matrices, int poseCount, FeatureVoxelList::Entry const& entry,
                    double* sums) const;

    std::vector<float> m_movingCopy, m_fixedCopy; // only for images that do not store floats
    float const* m_moving;
    float const* m_fixed;
    Eigen::Vector3i m_movingSize, m_fixedSize;
    int m_channels;
    std::vector<FeatureVoxelList::Entry> m_entries;
    bool m_squaredDistance;
  };
} // namespace Tarvonix
