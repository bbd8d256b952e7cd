// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureMI.h"

#include <Eigen/Core>

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace Tarvonix
{
  class Mask;

  /// Mutual information on the CPU (factory mode 5, device 0).
  ///
  /// Counting: OpenMP loops over the rows of each fixed slice, each thread counting into a joint table of its
  /// own; the tables are merged into the joint histogram after the loop. Counts are integers, so the histogram
  /// and the value do not depend on the number of threads. Rows are walked with `FixedGridWalk` (a row's start
  /// mapped once, then one column of the mapping added per pixel), the moving image is sampled by a typed
  /// `ClampedTrilinearSampler` and masks are read through `MaskLookup`.
  ///
  /// Passes:
  /// - typed (hard bins only): both images on one grid (no transformer), of one unsigned element type, with equal
  ///   bin counts of 256 (8-bit), or 256, 1024 or 4096 (16-bit). Each value is rescaled from its cached range to the
  ///   type's full range and binned by a shift.
  /// - general: everything else. Each image is binned over its own minimum … maximum, whatever its pixel type (taken
  ///   again only when the image or its pixels change, see `SharedImage::revision`): bin = ⌊(v − min) / ((max − min)
  ///   / bins)⌋, clamped to the bins
  ///   (`HistogramBinning`); a constant image puts everything into bin 0. With the smooth histogram each value is
  ///   spread over the Parzen window of its position among those bins instead (see `SimilarityMeasureMI`). With a
  ///   transformer the moving image is
  ///   interpolated at the mapped position, and fixed pixels that map outside it are not counted (a moving image
  ///   of one slice is sampled in that slice whatever the mapped z).
  ///
  /// Masks: a mask is applied while its switch is on; the moving mask is asked for the voxel the mapped position
  /// falls in. An explicit mask of another size than its image is asked through `maskValue`, never read directly.
  ///
  /// Non-finite voxels are left out as if they lay outside the image (a fixed one, or a moving one that the
  /// interpolation reads, see `ClampedTrilinearSampler`), and the ranges of the general pass are those of the finite
  /// voxels (`FiniteVoxels`).
  ///
  /// Takes every pixel type and channel count (channel 0 is binned). 0 when nothing can be evaluated: a missing image
  /// (no message), a failure at the pose (`failWithoutOverlap`) when no pixel pair counted, and a failure (`fail`)
  /// for no CPU copy ("Failed to download images") or images of different sizes without transformer.
  class TARVONIX_REG_EXPORT SimilarityMeasureMI_CPU : public SimilarityMeasureMI
  {
  public:
    /// The counting's element is a fixed pixel, in light elements (`ImageSampling::loopThreads`): in the general
    /// pass with the smooth histogram (its sample and 16 Parzen cells), with hard bins, and in the typed pass.
    static constexpr double kSmoothCountWork = 1.4;
    static constexpr double kHardCountWork = 0.4;
    static constexpr double kTypedCountWork = 0.05;
    /// The merge's element is a cell of one thread's table, a tenth of a light element.
    static constexpr double kMergeWorkPerCell = 0.1;

    /// Creates the 256 × 256 joint histogram.
    SimilarityMeasureMI_CPU(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureMI_CPU() override;

    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    /// Mutual information with the moving values spread over their bins by a Parzen window (see
    /// `MutualInformationIntensityDerivative`), over the bins and ranges of the general pass; empty without CPU
    /// copies of both images.
    std::optional<IntensityDerivative> intensityDerivative() const override;
    /// Resizes the joint histogram to the bin counts when they differ, and prepares one zeroed table per thread.
    void updateHistogramSize() override;

    /// The general pass into `joint` (cleared by the caller); the transformer may be null.
    void computeHistograms(MemImage const& fixed, MemImage const& moving, ImageTransformer const* transformer,
                           TypedImage<unsigned int>& joint) const;
    /// The typed pass for element type T and N bins per image; each mask is applied while its switch is on (null:
    /// none). Masks are asked with the stored values.
    template <class T, int N>
    void computeHistograms(TypedImage<T> const& fixed, TypedImage<T> const& moving, Mask const* mask1,
                           Mask const* mask2, TypedImage<unsigned int>& joint) const;

    /// The range the general pass bins an image over: the smallest and largest finite value of channel 0 of its CPU
    /// copy, whatever its pixel type; (0, 0) for an image without CPU copy.
    Range computeMinMax(SharedImage* image) const;
    /// ⌊(v − min) / ((max − min) / bins)⌋ clamped to 0 … bins − 1; 0 for an empty range or a value that is not a
    /// number.
    int binValue(double value, double min, double max, int bins) const;
    /// The bin of a value of T among N bins: the value shifted right by (bit width of T − log2 N).
    template <class T, int N>
    static int binValue(T value);
    /// Whether a pixel position lies in the image: 0 ≤ p < size along each axis (any z for one slice).
    bool isInside(MemImage const& image, Eigen::Vector3d const& p) const;

  protected:
    void forgetKeptImageData() override;

  private:
    /// One thread's counts, index fixed bin · bins2 + moving bin.
    using Table = std::vector<std::uint32_t>;

    /// One zeroed bins1 × bins2 table per OpenMP thread; tables of that shape are kept (merging zeroes them).
    void prepareTables(int bins1, int bins2) const;

    /// Adds every thread's table into the joint histogram (index b1 + bins1 · b2) and zeroes the tables.
    void mergeTables(TypedImage<unsigned int>& joint, int bins1, int bins2) const;

    /// The general pass's binning range of one image, kept while its pixels are unchanged: the same image, CPU
    /// copy and `SharedImage::revision` (pixels changed in place are announced with `setDirtyMem`).
    struct KeptRange
    {
      SharedImage const* image = nullptr;
      MemImage const* pixels = nullptr;
      std::uint64_t revision = 0;
      Range range{0.0, 0.0};
    };

    /// The range the general pass bins `pixels` over; for the current CPU copy of `image` (may be null) it is taken
    /// from `kept` while that is up to date, so that a float image is not scanned at every evaluation.
    Range generalRange(MemImage const& pixels, SharedImage* image, KeptRange& kept) const;

    mutable KeptRange m_keptRange1;
    mutable KeptRange m_keptRange2;
    // One bins1 × bins2 table per OpenMP thread; all zero between passes.
    mutable std::vector<Table> m_threadHistograms;
    // The bin counts the tables were made for.
    mutable int m_tableBins1 = 0;
    mutable int m_tableBins2 = 0;
  };

  template <class T, int N>
  int SimilarityMeasureMI_CPU::binValue(T value)
  {
    static_assert(N > 0 && (N & (N - 1)) == 0, "the bin count must be a power of two");
    constexpr int bits = static_cast<int>(sizeof(T)) * 8;
    constexpr int logN = std::countr_zero(static_cast<unsigned>(N));
    static_assert(logN <= bits, "more bins than values");
    return static_cast<int>(value) >> (bits - logN);
  }
} // namespace Tarvonix
