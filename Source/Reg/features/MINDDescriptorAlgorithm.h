// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Parameter.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace Tarvonix
{
  namespace GL
  {
    class ImageProgram;
  }
  class MemImage;
  class SharedImageSet;

  /// MIND-style self-similarity descriptors of a one-channel volume, computed on the GPU: a 12-channel float image
  /// whose channel k is exp(−D_k / V), D_k the patch distance between the two neighbours of row k of `offsets()`
  /// and V the mean of the twelve distances of the voxel (clamped to [0.001, 1000] times the median of its positive values over the image).
  ///
  /// Steps: the input is smoothed (Gaussian of 3 weights per axis); "MINDPatchDistance.frag" renders each distance
  /// at the descriptor grid's resolution while sampling the full-resolution smoothed volume; the variance and the
  /// exponential are GPU image expressions; the twelve images are merged into the channels of one set, which takes
  /// the input's world matrix.
  ///
  /// Parameters: "radius" (3) half size of the patch in input voxels; "step" (3) neighbour distance in input
  /// voxels; "downsampling" (4) the descriptor grid has the input's dimensions divided by it (integer division, an
  /// axis shorter than the factor keeps one voxel) and covers the input's extent, so its spacing is the input's
  /// times the factor when the factor divides the dimensions.
  ///
  /// A uniform input has no distance anywhere (V = 0): the lower clamp never falls below a small positive value,
  /// so every descriptor value is then 1. Values lie in (0, 1].
  ///
  /// A floating-point input is read multiplied by the exact power of two that brings its typical magnitude (see
  /// `typicalMagnitude`) into [0.5, 1), so that squared differences neither overflow single precision (values like
  /// 1e18) nor sink below the variance floor: the descriptors do not depend on the values' scale. Values beyond
  /// `kLargestScaledValue` times that scale (a single voxel of 1e30 in an image of 0 … 200) are read as that bound:
  /// they still stand out from their neighbourhood, and the distances near them stay finite.
  ///
  /// The clamp of V follows the median of its positive values rather than its mean, so that the huge distances
  /// around one outlier do not raise the clamp everywhere else; its floor is `kMinimumRelativeVariance` times the
  /// square of the typical magnitude as the GPU reads it, so a faint image keeps its contrast.
  ///
  /// Voxels that are not finite (NaN, infinite, or beyond the single precision the GPU reads) are left out of the
  /// smoothing that every patch distance reads: each voxel there takes the weighted mean of the finite voxels within
  /// the kernel, so no distance sums them. An input without a finite voxel, or with a region of such voxels too wide
  /// for the kernel to bridge, is refused (status 2, logged).
  ///
  /// Status 1 until `compute` succeeds: without an input or a GPU copy of it (silently), for a 2-D input and for a
  /// "downsampling" below 1 (logged).
  class TARVONIX_REG_EXPORT MINDDescriptorAlgorithm : public Algorithm
  {
  public:
    /// One neighbour pair: positions in a 3 x 3 x 3 neighbourhood with coordinates 0 to 2 (centre 1, 1, 1).
    using OffsetPair = std::pair<Eigen::Vector3i, Eigen::Vector3i>;
    /// The twelve pairs of face neighbours that are √2 apart; output channel k belongs to row k.
    static std::array<OffsetPair, 12> const& offsets();
    /// The lower bound of the variance clamp, times the square of the image's typical magnitude: keeps exp(−D / V)
    /// defined where every distance is 0.
    static constexpr double kMinimumRelativeVariance = 1e-12;
    /// The largest magnitude a scaled floating-point value keeps (2^20); larger ones are read as it.
    static constexpr double kLargestScaledValue = 1048576.0;

    /// The most the typical magnitude exceeds the median magnitude by (2^6).
    static constexpr double kMostTypicalToMedian = 64.0;
    /// The magnitude that all but the largest 0.1 % of the finite non-zero values of channel 0 of `image` stay
    /// within (original values, or stored ones with `stored`), but at most `kMostTypicalToMedian` times their median;
    /// 0 when no value is finite and non-zero. Outlying voxels do not set it: a few fall in the top 0.1 %, and a
    /// block of them, more than 0.1 % of the values, meets the bound.
    static double typicalMagnitude(MemImage const& image, bool stored = false);
    /// The median of the positive values of `variance` (0 without any): the level the clamp of V follows.
    static double typicalVariance(std::vector<double> variance);

    /// `input` and an optional `second` set (kept but not used); neither is owned.
    explicit MINDDescriptorAlgorithm(SharedImageSet* input = nullptr, SharedImageSet* second = nullptr);
    ~MINDDescriptorAlgorithm() override;

    /// One item: an image set whose focused image has one channel.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription() { return "one volume (3-D image) of one channel; 2-D images are refused"; }
    /// A 2-D image: MIND's patches are three-dimensional.
    std::string inputRefusal() const override;

    void setInput(SharedImageSet& input, SharedImageSet* second);

    void compute() override;
    /// The descriptor set of the last `compute`, handed over once.
    OwningDataList takeOutput() override;

    Parameter<int> p_radius = {"radius", 3, this};
    Parameter<int> p_step = {"step", 3, this};
    Parameter<int> p_downsampling = {"downsampling", 4, this};

  private:
    SharedImageSet* m_input;
    SharedImageSet* m_second;
    std::unique_ptr<SharedImageSet> m_output;
    std::unique_ptr<GL::ImageProgram> m_program;
  };
} // namespace Tarvonix
