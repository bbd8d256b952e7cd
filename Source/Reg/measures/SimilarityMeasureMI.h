// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/image/TypedImage.h"

#include <memory>
#include <optional>
#include <utility>

namespace Tarvonix
{
  class SharedImage;

  /// Mutual information ("MI", factory mode 5): the joint histogram of the fixed image (image 1) and the moving
  /// image (image 2, sampled through the transformer) gives H(fixed) + H(moving) − H(joint) in natural-logarithm
  /// units, returned as it is (larger is more similar). Channel 0 of each image is binned.
  ///
  /// Parameters: "image1Bins" and "image2Bins" (int, default 256; offered 32, 64, 128, 256, 1024 and 4096), the
  /// bin counts of the fixed and the moving image. A count below 1 is refused with an error and changes nothing.
  /// "smoothHistogram" (bool, default on): each value is spread over its neighbouring bins by the cubic B-spline
  /// Parzen window (`ParzenWindow`), the fixed and the moving one alike; off, each value counts in its one bin.
  ///
  /// Joint histogram: a one-channel image of unsigned 32-bit counts, fixed bins wide and moving bins high. With hard
  /// bins its pixel (b1, b2) counts the pixel pairs whose fixed value fell into bin b1 and moving value into bin b2.
  /// With the smooth histogram a pair adds round(w1 · u) · round(w2 · u) to each cell of its two windows, with the
  /// unit u = `parzenUnit(fixed voxels)` the same on both devices: the value moves smoothly with the pose, where
  /// hard bins make it a staircase whose steps favour the pose at which the two grids align. It is owned by the
  /// measure and kept after an evaluation for inspection (`histogramJoint`).
  ///
  /// Intensity ranges: each image's range (minimum, maximum of channel 0) is taken once, on the first evaluation,
  /// and kept for the measure's life, also when `setImage1`/`setImage2` point the measure at other images.
  ///
  /// Neither variant writes the overlap count, and neither supports weights.
  class TARVONIX_REG_EXPORT SimilarityMeasureMI : public SimilarityMeasureImpl
  {
  public:
    /// A range as (minimum, maximum).
    using Range = std::pair<double, double>;

    /// Bins 256 and 256, no joint histogram yet (the variants make it), both ranges empty.
    SimilarityMeasureMI(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureMI() override;

    /// The base's keys, then "image1Bins" and "image2Bins" where present, then `updateHistogramSize()`. Nothing
    /// for null.
    void configure(Properties const* properties) override;
    /// The base's keys, then both bin counts (enumerations of the offered counts). Nothing for null.
    void configuration(Properties* properties) const override;
    /// The base's defaults, "image1Bins" = "image2Bins" = 256 with the offered counts.
    static void defaultConfiguration(Properties* properties);

    bool supportsWeights() const override { return false; }

    /// Stores a positive bin count and calls `updateHistogramSize()`; a count below 1 is logged and ignored.
    void setImage1Bins(int bins);
    void setImage2Bins(int bins);
    int image1Bins() const { return m_image1Bins; }
    int image2Bins() const { return m_image2Bins; }
    /// Whether values are spread over their bins by the Parzen window (on) or counted in one bin each.
    void setSmoothHistogram(bool smooth) { m_smoothHistogram = smooth; }
    bool smoothHistogram() const { return m_smoothHistogram; }

    /// The integer weight of one pixel pair in the smooth joint histogram of a fixed image like `fixed`
    /// (`parzenUnit` of its voxel count); 0 with hard bins.
    int histogramUnit(ImageDescriptor const& fixed) const;

    /// The joint histogram of the last evaluation (null before the variant made it); still owned by the measure.
    SharedImage* histogramJoint() const { return m_histogramJoint.get(); }

    /// H(fixed) + H(moving) − H(joint) of a joint histogram (width: fixed bins, height: moving bins), natural
    /// logarithms. 0 for a histogram without any count.
    double computeEntropy(TypedImage<unsigned int> const& joint) const;

    /// Fills each range that is still empty, fixed first: from the GPU copy through the per-context minimum and
    /// maximum reductions when the image has one (and a GL context can be had), else from the CPU copy.
    void updateRanges() const;
    /// The cached ranges; empty before the first evaluation.
    std::optional<Range> const& fixedRange() const { return m_fixedRange; }
    std::optional<Range> const& movingRange() const { return m_movingRange; }

    /// Kept for the interface of the histogram measures; there is nothing to show.
    void createDebugTexture() {}

    /// Brings the joint histogram (and the variant's working storage) to the current bin counts.
    virtual void updateHistogramSize() = 0;

  protected:
    /// The range of channel 0 of one image, from its GPU copy when it has one, else from its CPU copy; (0, 0) for an
    /// image without pixels.
    static Range imageRange(SharedImage& image);

    int m_image1Bins = 256;
    int m_image2Bins = 256;
    bool m_smoothHistogram = true;
    std::unique_ptr<SharedImage> m_histogramJoint;
    mutable std::optional<Range> m_fixedRange;
    mutable std::optional<Range> m_movingRange;
  };
} // namespace Tarvonix
