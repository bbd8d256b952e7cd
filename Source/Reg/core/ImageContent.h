// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <functional>
#include <vector>

namespace Tarvonix
{
  class MemImage;

  /// What of an image is content rather than background, to judge how much two images' contents overlap under a pose
  /// (see `contentOverlap`) whatever their boxes: a brain in a wide margin of background, or a partial field of
  /// view, overlaps another image only where the brains do.
  ///
  /// The background is the value the image's border mostly holds: the finite values of the samples on the border are
  /// put in bins as wide as the tolerance, and the median of the fullest bin is taken. A voxel is content when it is
  /// finite and differs from the background by more than the tolerance, `kRelativeTolerance` of the range of the
  /// image's sampled finite values, so that the same voxels are content whatever the scale or offset of the values.
  /// Voxels that are not finite are never content; in an image whose border holds no finite value (a background of
  /// not-a-number) every finite voxel is. Channel 0 is read (the intensity the measures compare).
  ///
  /// Built once per image from a grid of at most `kSamplesPerAxis` samples per axis over the voxel centres; the
  /// grid's content samples measure the content, single voxels are classified on request.
  class TARVONIX_REG_EXPORT ImageContent
  {
  public:
    static constexpr int kSamplesPerAxis = 64;
    static constexpr double kRelativeTolerance = 0.1;

    /// `image` must outlive this object.
    explicit ImageContent(MemImage const& image);

    /// Whether the voxel nearest to the continuous pixel position `pixel` is content; false outside the image's box
    /// (half a pixel beyond the outer voxel centres). An image of one slice is looked up in its plane, whatever z.
    bool containsPixel(Eigen::Vector3d const& pixel) const;
    /// Whether `pixel` lies inside the image's box.
    bool boxContains(Eigen::Vector3d const& pixel) const;

    /// The pixel positions of all the grid's samples.
    std::vector<Eigen::Vector3d> const& samples() const { return m_samples; }
    /// The pixel positions of the grid's samples that are content.
    std::vector<Eigen::Vector3d> const& contentSamples() const { return m_contentSamples; }
    /// The area (an image of one slice, mm²) or volume (mm³) that each grid sample stands for, and each voxel.
    double sampleMeasure() const { return m_sampleMeasure; }
    double voxelMeasure() const { return m_voxelMeasure; }
    /// The content's area or volume as the grid measures it.
    double contentMeasure() const { return static_cast<double>(m_contentSamples.size()) * m_sampleMeasure; }
    bool isPlanar() const { return m_planar; }
    /// The stored value taken as background, and the distance from it beyond which a value is content (0 for an image
    /// without two finite values, which has no content).
    double background() const { return m_background; }
    double tolerance() const { return m_tolerance; }

  private:
    bool isContent(double value) const;

    MemImage const& m_image;
    bool m_planar = true;
    bool m_finiteBackground = true;
    double m_background = 0.0;
    double m_tolerance = 0.0;
    double m_sampleMeasure = 0.0;
    double m_voxelMeasure = 0.0;
    std::vector<Eigen::Vector3d> m_samples;
    std::vector<Eigen::Vector3d> m_contentSamples;
  };

  /// How two images' contents overlap when a fixed image pixel p falls on the moving image's pixel
  /// `fixedPixelToMovingPixel` · p (or on the pixel a mapping gives it).
  struct ContentOverlap
  {
    /// The share (0 to 1) of the smaller content that lies on the other's content: the fixed image's content samples
    /// that land on moving content, as an area or volume of the fixed image, over the smaller content (the moving
    /// image's measured in the fixed image's millimetres through the pose's scaling). For images of different
    /// dimension (a slice against a volume) the share of the fixed image's content.
    double share = 0.0;
    /// How far the contents coincide where both images see (0 to 1): over the fixed image's samples inside the
    /// moving image's box, those that are content in both images over those that are content in either. Near 1 for a
    /// partial field of view aligned well, however little the images have in common.
    double agreement = 0.0;

    /// What mapping one sample and looking it up cost in light elements (see `ImageSampling::loopThreads`), through
    /// a matrix and through a free-form grid or a thin-plate spline of 27 points (Bench/TarvonixLoopCostBench.cpp).
    static constexpr double kMatrixSampleWork = 1.0;
    static constexpr double kDeformedSampleWork = 3.5;
  };

  /// See `ContentOverlap`; both 0 when either image has no content.
  TARVONIX_REG_EXPORT ContentOverlap contentOverlap(ImageContent const& fixed, ImageContent const& moving,
                                                   Eigen::Matrix4d const& fixedPixelToMovingPixel);
  /// The same for any mapping of fixed pixels to moving pixels (a pose and a deformation), whose pose scales voxels as
  /// `poseFixedPixelToMovingPixel` does (the deformation's local scaling is not counted). The mapping is asked once
  /// per sample of the fixed grid, from the threads of a parallel loop (first once on the calling thread), each
  /// sample costing `lightElementsPerSample` light elements (see `ImageSampling::loopThreads`).
  TARVONIX_REG_EXPORT ContentOverlap
  contentOverlap(ImageContent const& fixed, ImageContent const& moving,
                 std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& fixedPixelToMovingPixel,
                 Eigen::Matrix4d const& poseFixedPixelToMovingPixel, double lightElementsPerSample);
} // namespace Tarvonix
