// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ImageContent.h"

#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    /// Samples along an axis of `size` voxels.
    int samplesAlong(int size)
    {
      return std::clamp(size, 1, ImageContent::kSamplesPerAxis);
    }

    /// The voxel of sample i of n along an axis of `size` voxels: evenly over the voxel centres 0 … size − 1, so
    /// that the first and the last sample lie on the border.
    int sampledVoxel(int i, int n, int size)
    {
      return n > 1 ? static_cast<int>(std::lround(double(i) * (size - 1) / (n - 1))) : 0;
    }

    /// The median of the values of the fullest of the bins of width `width` from `lowest` on (the first fullest
    /// one on a tie). `values` must not be empty; a `width` of 0 puts them all in one bin.
    double medianOfFullestBin(std::vector<double> values, double lowest, double width)
    {
      auto const bin = [&](double v) { return width > 0.0 ? static_cast<long>(std::floor((v - lowest) / width)) : 0L; };
      std::sort(values.begin(), values.end());
      // Sorted values make each bin a run: find the longest run.
      std::size_t bestBegin = 0;
      std::size_t bestCount = 0;
      for (std::size_t begin = 0; begin < values.size();)
      {
        std::size_t end = begin + 1;
        while (end < values.size() && bin(values[end]) == bin(values[begin]))
          ++end;
        if (end - begin > bestCount)
        {
          bestBegin = begin;
          bestCount = end - begin;
        }
        begin = end;
      }
      return values[bestBegin + bestCount / 2];
    }
  } // namespace

  ImageContent::ImageContent(MemImage const& image)
    : m_image(image)
  {
    ImageDescriptor const& d = image.descriptor();
    m_planar = d.slices == 1;
    Eigen::Vector3i const size(d.width, d.height, d.slices);
    Eigen::Vector3i const n(samplesAlong(size.x()), samplesAlong(size.y()), samplesAlong(size.z()));
    int const axes = m_planar ? 2 : 3;
    m_voxelMeasure = 1.0;
    m_sampleMeasure = 1.0;
    for (int a = 0; a < axes; ++a)
    {
      m_voxelMeasure *= d.spacing[a];
      m_sampleMeasure *= d.spacing[a] * size[a] / n[a];
    }
    if (d.width < 1 || d.height < 1 || d.slices < 1)
      return;

    std::vector<Eigen::Vector3d> positions;
    std::vector<double> values;
    std::vector<double> borderValues;
    positions.reserve(static_cast<std::size_t>(n.prod()));
    m_samples.reserve(static_cast<std::size_t>(n.prod()));
    values.reserve(static_cast<std::size_t>(n.prod()));
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    auto const onBorder = [](int i, int count) { return i == 0 || i == count - 1; };
    for (int z = 0; z < n.z(); ++z)
      for (int y = 0; y < n.y(); ++y)
        for (int x = 0; x < n.x(); ++x)
        {
          Eigen::Vector3i const voxel(sampledVoxel(x, n.x(), size.x()), sampledVoxel(y, n.y(), size.y()),
                                      sampledVoxel(z, n.z(), size.z()));
          double const value = image.valueDouble(voxel.x(), voxel.y(), voxel.z());
          m_samples.emplace_back(voxel.cast<double>());
          if (!std::isfinite(value))
            continue;
          positions.emplace_back(voxel.cast<double>());
          values.push_back(value);
          lowest = std::min(lowest, value);
          highest = std::max(highest, value);
          if (onBorder(x, n.x()) || onBorder(y, n.y()) || (!m_planar && onBorder(z, n.z())))
            borderValues.push_back(value);
        }
    if (values.empty())
      return;
    m_tolerance = kRelativeTolerance * (highest - lowest);
    m_finiteBackground = !borderValues.empty();
    if (m_finiteBackground)
      m_background = medianOfFullestBin(std::move(borderValues), lowest, m_tolerance);
    for (std::size_t i = 0; i < values.size(); ++i)
      if (isContent(values[i]))
        m_contentSamples.push_back(positions[i]);
  }

  bool ImageContent::isContent(double value) const
  {
    if (!std::isfinite(value))
      return false;
    return !m_finiteBackground || std::abs(value - m_background) > m_tolerance;
  }

  bool ImageContent::boxContains(Eigen::Vector3d const& pixel) const
  {
    ImageDescriptor const& d = m_image.descriptor();
    Eigen::Vector3i const size(d.width, d.height, d.slices);
    for (int a = 0; a < (m_planar ? 2 : 3); ++a)
      if (!(pixel[a] >= -0.5 && pixel[a] < size[a] - 0.5))
        return false;
    return true;
  }

  bool ImageContent::containsPixel(Eigen::Vector3d const& pixel) const
  {
    if (!boxContains(pixel))
      return false;
    ImageDescriptor const& d = m_image.descriptor();
    Eigen::Vector3i const size(d.width, d.height, d.slices);
    Eigen::Vector3i voxel = Eigen::Vector3i::Zero();
    for (int a = 0; a < (m_planar ? 2 : 3); ++a)
      voxel[a] = std::clamp(static_cast<int>(std::lround(pixel[a])), 0, size[a] - 1);
    return isContent(m_image.valueDouble(voxel.x(), voxel.y(), voxel.z()));
  }

  ContentOverlap contentOverlap(ImageContent const& fixed, ImageContent const& moving,
                                Eigen::Matrix4d const& fixedPixelToMovingPixel)
  {
    return contentOverlap(
        fixed, moving,
        [&](Eigen::Vector3d const& p) -> Eigen::Vector3d
        { return (fixedPixelToMovingPixel * p.homogeneous()).head<3>(); },
        fixedPixelToMovingPixel, ContentOverlap::kMatrixSampleWork);
  }

  ContentOverlap contentOverlap(ImageContent const& fixed, ImageContent const& moving,
                                std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& mapped,
                                Eigen::Matrix4d const& fixedPixelToMovingPixel, double lightElementsPerSample)
  {
    if (fixed.contentSamples().empty() || moving.contentSamples().empty())
      return {};
    // Every sample is mapped once. Where both images see: how far the two contents coincide there (intersection over
    // union). The fixed content samples that land on moving content are those of the intersection, since moving
    // content lies inside the moving box. Counts add up in any order, so the threads change nothing.
    std::vector<Eigen::Vector3d> const& samples = fixed.samples();
    auto const count = static_cast<long long>(samples.size());
    // A mapping may read a deformation whose CPU copy is brought up to date on its first query: that one is made
    // here, on the calling thread.
    mapped(samples.front());
    long long both = 0;
    long long either = 0;
#pragma omp parallel for schedule(static) reduction(+ : both, either) \
    num_threads(ImageSampling::loopThreads(count, lightElementsPerSample))
    for (long long i = 0; i < count; ++i)
    {
      Eigen::Vector3d const& sample = samples[static_cast<std::size_t>(i)];
      Eigen::Vector3d const pixel = mapped(sample);
      if (!moving.boxContains(pixel))
        continue;
      bool const inFixed = fixed.containsPixel(sample);
      bool const inMoving = moving.containsPixel(pixel);
      both += inFixed && inMoving ? 1 : 0;
      either += inFixed || inMoving ? 1 : 0;
    }
    long long const hits = both;
    double smaller = fixed.contentMeasure();
    if (fixed.isPlanar() == moving.isPlanar())
    {
      // A fixed voxel covers |det| moving voxels: the moving content in the fixed image's millimetres.
      double const voxelsPerVoxel = fixed.isPlanar()
                                        ? std::abs(fixedPixelToMovingPixel.topLeftCorner<2, 2>().determinant())
                                        : std::abs(fixedPixelToMovingPixel.topLeftCorner<3, 3>().determinant());
      double const movingInFixed =
          moving.contentMeasure() / moving.voxelMeasure() / voxelsPerVoxel * fixed.voxelMeasure();
      if (std::isfinite(movingInFixed) && movingInFixed > 0.0)
        smaller = std::min(smaller, movingInFixed);
    }
    ContentOverlap overlap;
    overlap.share = std::min(1.0, static_cast<double>(hits) * fixed.sampleMeasure() / smaller);
    overlap.agreement = either > 0 ? static_cast<double>(both) / static_cast<double>(either) : 0.0;
    return overlap;
  }
} // namespace Tarvonix
