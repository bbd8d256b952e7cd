// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/VolumeFilters.h"

#include "TarvonixLib/processing/ImageSampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix::ML
{
  // The cast on the first factor makes the whole product `std::size_t` arithmetic. A grid of 2048
  // × 2048 × 1024 has 2^32 voxels, which would overflow an int product. All values start at 0.
  Volume::Volume(Eigen::Vector3i const& volumeSize, int channelCount, Eigen::Vector3d const& spacing)
    : size(volumeSize)
    , channels(channelCount)
    , spacingMm(spacing)
    , values(static_cast<std::size_t>(volumeSize.x()) * volumeSize.y() * volumeSize.z() * channelCount, 0.0f)
  {
  }

  namespace
  {
    std::vector<double> gaussianKernel(double sigmaVoxels)
    {
      // The radius is rounded up and is at least 1: a sigma of 1.5 voxels gives ceil(4.5) = 5,
      // hence 11 taps. The weights are then divided by their sum, so a constant region keeps its
      // value. Sigma must be above 0, as it is a divisor.
      int const radius = std::max(1, static_cast<int>(std::ceil(3.0 * sigmaVoxels)));
      std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
      double sum = 0.0;
      for (int i = -radius; i <= radius; ++i)
        sum += kernel[static_cast<std::size_t>(i + radius)] = std::exp(-0.5 * i * i / (sigmaVoxels * sigmaVoxels));
      for (double& k : kernel)
        k /= sum;
      return kernel;
    }

    void smoothAxis(Volume& volume, int axis, std::vector<double> const& kernel)
    {
      Eigen::Vector3i const n = volume.size;
      int const radius = static_cast<int>(kernel.size() / 2);
      // Distance in voxels between neighbours along the axis; for a 4 × 3 × 2 volume it is 1, 4
      // and 12. Channels are multiplied in only where `values` is indexed.
      long long const stride = axis == 0 ? 1 : axis == 1 ? n.x() : static_cast<long long>(n.x()) * n.y();
      int const length = n[axis];
      // The taps read from this copy, because writing in place would feed already smoothed voxels
      // into the sums of their neighbours.
      std::vector<float> const source = volume.values;
      long long const lines = volume.voxels() / length;
      int const channels = volume.channels;
      // The team takes the kernel's taps at every value, each `kSmoothingWorkPerTap` light elements.
      long long const work = static_cast<long long>(volume.values.size()) * static_cast<long long>(kernel.size());
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(work, kSmoothingWorkPerTap))
      for (long long line = 0; line < lines; ++line)
      {
        // The first voxel of the line: split the line index over the two other axes.
        long long first = 0;
        if (axis == 0)
          first = line * n.x();
        else if (axis == 1)
          first = (line / n.x()) * n.x() * n.y() + line % n.x();
        else
          first = line;
        for (int i = 0; i < length; ++i)
          for (int c = 0; c < channels; ++c)
          {
            double sum = 0.0;
            double kept = 0.0; // kernel weight of the finite values
            bool leftOut = false;
            for (int k = -radius; k <= radius; ++k)
            {
              // Taps beyond an end reuse the border voxel: at i = 0, the taps k = -2 and k = -1
              // both read voxel 0.
              int const j = std::clamp(i + k, 0, length - 1);
              float const value = source[static_cast<std::size_t>((first + j * stride) * channels + c)];
              double const weight = kernel[static_cast<std::size_t>(k + radius)];
              if (std::isfinite(value))
              {
                sum += weight * value;
                kept += weight;
              }
              else
                leftOut = true;
            }
            // Values that are not finite are left out and the others weighted up; none finite gives NaN.
            if (leftOut)
              sum = kept > 0.0 ? sum / kept : std::numeric_limits<double>::quiet_NaN();
            volume.values[static_cast<std::size_t>((first + i * stride) * channels + c)] = static_cast<float>(sum);
          }
      }
    }
  } // namespace

  void gaussianSmooth(Volume& volume, double sigmaMm)
  {
    // Written as a negation so that a NaN sigma also returns here.
    if (!(sigmaMm > 0.0) || volume.values.empty())
      return;
    // Each pass smooths the result of the one before. Sigma is converted per axis: 3 mm at
    // spacings of 1, 1 and 3 mm gives 3, 3 and 1 voxels. On an axis of one voxel all taps would
    // read that same voxel, so the pass is skipped.
    for (int axis = 0; axis < 3; ++axis)
      if (volume.size[axis] > 1)
        smoothAxis(volume, axis, gaussianKernel(sigmaMm / volume.spacingMm[axis]));
  }
} // namespace Tarvonix::ML
