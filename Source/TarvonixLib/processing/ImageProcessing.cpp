// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/ImageProcessing.h"

#include "TarvonixLib/processing/ImageSampling.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace Tarvonix::ImageProcessing
{
  namespace
  {
    // Reduces, thresholds, clamps, converts, differentiates, copies and mirrors images held in CPU
    // memory. Arguments are checked before a pixel is written, so a refused call logs its reason
    // and leaves the caller's images as they were. Where a loop needs the element type,
    // visitPixelType supplies it as T and the raw buffer is cast to it; other loops read through
    // valueDouble, which works for each type but yields stored values that still need
    // storedToOriginal. Clamping, gradient and box copy write into images the caller passes in,
    // while the remaining operations return a new image.
    constexpr char const* kImageProcessingCategory = "ImageProcessing";

    // Judges by the descriptor alone and does the logging itself, so a caller needs only to return
    // null or false. The operation name goes into the message to show which function refused.
    bool hasPixels(MemImage const& image, char const* operation)
    {
      if (image.descriptor().isValid())
        return true;
      Log::write(Log::Error, kImageProcessingCategory, "{}: the image has no pixels", operation);
      return false;
    }

    // The cast is unchecked: T must be the element type of this image, which holds when T comes
    // from visitPixelType on the same image's pixel type.
    template <typename T>
    T const* elements(MemImage const& image)
    {
      return static_cast<T const*>(image.data());
    }

    template <typename T>
    T* elements(MemImage& image)
    {
      return static_cast<T*>(image.data());
    }

    /// Minimum and maximum of the values `value(i)` gives for all elements, NaN skipped; (0, 0) when none.
    template <typename F>
    std::pair<double, double> range(std::size_t count, F const& value)
    {
      // Starting with low above high makes the first value that is not NaN replace both limits.
      double low = std::numeric_limits<double>::infinity();
      double high = -low;
      for (std::size_t i = 0; i < count; ++i)
      {
        double const v = value(i);
        if (std::isnan(v))
          continue;
        low = std::min(low, v);
        high = std::max(high, v);
      }
      // The limits are still crossed only if no value was taken, because the count was 0 or each
      // value was NaN.
      if (low > high)
        return {0.0, 0.0};
      return {low, high};
    }
  } // namespace

  // Each output voxel gathers its own block of input voxels, channel by channel, in double
  // precision, and the result is converted to the element type once at the end.
  std::unique_ptr<MemImage> createDownsampled(MemImage const& image, int fx, int fy, int fz, bool dropPartialBlocks,
                                              int reduction)
  {
    if (!hasPixels(image, "createDownsampled"))
      return nullptr;
    Eigen::Vector3i const factor(fx, fy, fz);
    if (factor.minCoeff() < 1)
    {
      Log::write(Log::Error, kImageProcessingCategory,
                 "createDownsampled: factors must be at least 1, not {} x {} x {}", fx, fy, fz);
      return nullptr;
    }
    // The check relies on the modes being consecutive numbers from First to Minimum; a mode added
    // outside these ends would be refused here.
    if (reduction < ReductionFirst || reduction > ReductionMinimum)
    {
      Log::write(Log::Error, kImageProcessingCategory, "createDownsampled: unknown reduction mode {}", reduction);
      return nullptr;
    }
    ImageDescriptor const& in = image.descriptor();
    Eigen::Vector3i const size = in.size();
    Eigen::Vector3i reduced;
    // Size 5 with factor 2 gives (5 + 2 - 1) / 2 = 3 blocks, the last one voxel wide, or 5 / 2 = 2
    // blocks when partial ones are dropped. The lower limit of 1 matters when the factor exceeds
    // the size: 1 / 2 would leave an axis without voxels.
    for (int a = 0; a < 3; ++a)
      reduced[a] = dropPartialBlocks ? std::max(1, size[a] / factor[a]) : (size[a] + factor[a] - 1) / factor[a];
    ImageDescriptor out = in;
    out.width = reduced[0];
    out.height = reduced[1];
    out.slices = reduced[2];
    out.setSpacing(in.spacing.cwiseProduct(factor.cast<double>()), in.isMetric);
    std::unique_ptr<MemImage> result = MemImage::create(out);

    visitPixelType(in.pixelType,
                   [&](auto tag)
                   {
                     using T = typename decltype(tag)::type;
                     T const* src = elements<T>(image);
                     T* dst = elements<T>(*result);
                     int const channels = in.channels;
                     // Rows of all slices are numbered in one sequence so that threads can share y
                     // and z together. The product is taken in 64 bits, since height times slices
                     // may not fit an int.
                     long long const rows = static_cast<long long>(out.height) * out.slices;
                     long long const work = static_cast<long long>(in.numberOfElements());
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(work))
                     for (long long row = 0; row < rows; ++row)
                     {
                       int const bz = static_cast<int>(row / out.height);
                       int const by = static_cast<int>(row % out.height);
                       for (int bx = 0; bx < out.width; ++bx)
                       {
                         Eigen::Vector3i const first(bx * fx, by * fy, bz * fz);
                         // The exclusive end is cut at the image border, which shortens a partial
                         // last block: for size 5 and factor 2, block 2 covers voxel 4 only.
                         Eigen::Vector3i const last = (first + factor).cwiseMin(size);
                         for (int c = 0; c < channels; ++c)
                         {
                           // Each start value is neutral for its reduction, so the first voxel of
                           // the block always replaces it or adds to zero.
                           double acc = reduction == ReductionMaximum   ? -std::numeric_limits<double>::infinity()
                                        : reduction == ReductionMinimum ? std::numeric_limits<double>::infinity()
                                                                        : 0.0;
                           std::size_t count = 0;
                           for (int z = first[2]; z < last[2]; ++z)
                             for (int y = first[1]; y < last[1]; ++y)
                               for (int x = first[0]; x < last[0]; ++x)
                               {
                                 double const v = static_cast<double>(src[image.elementIndex(x, y, z, c)]);
                                 // A NaN loses the comparison inside std::max and std::min, so
                                 // these two modes pass over it, whereas a mean with a NaN in its
                                 // block becomes NaN.
                                 if (reduction == ReductionMaximum)
                                   acc = std::max(acc, v);
                                 else if (reduction == ReductionMinimum)
                                   acc = std::min(acc, v);
                                 else if (reduction == ReductionMean || count == 0) // First: only the first voxel
                                   acc += v;
                                 ++count;
                               }
                           // The count is at least 1 here, because the first voxel of each block
                           // lies inside the image for both ways of computing the size.
                           if (reduction == ReductionMean)
                             acc /= static_cast<double>(count);
                           dst[result->elementIndex(bx, by, bz, c)] = ImageSampling::toStored<T>(acc);
                         }
                       }
                     }
                   });
    return result;
  }

  // Works in two steps: the options settle the threshold and the comparison, then one pass writes
  // either a 0/1 image or a copy with the rejected elements cleared. Channels are judged
  // separately, element by element.
  std::unique_ptr<MemImage> createThresholded(MemImage const& image, double threshold, int options)
  {
    if (!hasPixels(image, "createThresholded"))
      return nullptr;
    ImageDescriptor const& in = image.descriptor();
    bool const original = options & ThresholdOriginalValues;
    // Reads from the input image, never from the result, and serves both the range and the
    // comparison, so a relative threshold refers to the same kind of value it is compared with.
    auto const value = [&](std::size_t i)
    {
      double const stored = image.valueDouble(i);
      return original ? in.storedToOriginal(stored) : stored;
    };
    std::size_t const count = in.numberOfElements();
    // The given number is a fraction of the range here: 0.25 on values from 100 to 300 becomes 100
    // + 0.25 * 200 = 150.
    if (options & ThresholdRelative)
    {
      auto const [low, high] = range(count, value);
      threshold = low + threshold * (high - low);
    }
    // The other option bits are masked out first, so that Binary or Relative alone still falls
    // back to Above.
    int comparisons = options & (ThresholdAbove | ThresholdBelow | ThresholdEqual);
    if (comparisons == 0)
      comparisons = ThresholdAbove;
    // Bits combine with "or": Above with Equal means at least the threshold. A NaN element fails
    // all three comparisons and is therefore not selected.
    auto const selected = [&](double v)
    {
      return ((comparisons & ThresholdAbove) && v > threshold) || ((comparisons & ThresholdBelow) && v < threshold) ||
             ((comparisons & ThresholdEqual) && v == threshold);
    };

    if (options & ThresholdBinary)
    {
      ImageDescriptor out(PixelType::UnsignedByte, in.width, in.height, in.slices, in.channels);
      out.setSpacing(in.spacing, in.isMetric);
      auto result = std::make_unique<TypedImage<unsigned char>>(out);
      unsigned char* dst = result->pointer();
      for (std::size_t i = 0; i < count; ++i)
        dst[i] = selected(value(i)) ? 1 : 0;
      return result;
    }
    // Starting from a clone keeps type, descriptor and selected elements, leaving only the
    // rejected ones to be overwritten. The 0 written is a stored value; with shift 3 it reads as
    // original value -3.
    std::unique_ptr<MemImage> result = image.clone();
    visitPixelType(in.pixelType,
                   [&](auto tag)
                   {
                     using T = typename decltype(tag)::type;
                     T* dst = elements<T>(*result);
                     for (std::size_t i = 0; i < count; ++i)
                       if (!selected(value(i)))
                         dst[i] = T(0);
                   });
    return result;
  }

  // All checks come before the first write because the image is changed in place. The comparison
  // runs on stored values in both domains; original bounds are converted once instead of
  // converting each element.
  bool computeClamped(MemImage& image, double low, double high, int domain)
  {
    if (!hasPixels(image, "computeClamped"))
      return false;
    if (std::isnan(low) || std::isnan(high) || low > high)
    {
      Log::write(Log::Error, kImageProcessingCategory, "computeClamped: [{}, {}] is not a range", low, high);
      return false;
    }
    if (domain != DomainStored && domain != DomainOriginal)
    {
      Log::write(Log::Error, kImageProcessingCategory, "computeClamped: unknown value domain {}", domain);
      return false;
    }
    ImageDescriptor const& d = image.descriptor();
    if (domain == DomainOriginal)
    {
      // The bounds are turned into stored values; a negative scale swaps them.
      double const a = d.originalToStored(low);
      double const b = d.originalToStored(high);
      // With shift 0 and scale -2, the original range [1, 3] becomes -2 and -6, sorted here into
      // [-6, -2].
      low = std::min(a, b);
      high = std::max(a, b);
    }
    visitPixelType(d.pixelType,
                   [&](auto tag)
                   {
                     using T = typename decltype(tag)::type;
                     // Integer types clamp to the integers inside the range, so no result leaves it by rounding.
                     T const lowStored = ImageSampling::toStored<T>(std::is_integral_v<T> ? std::ceil(low) : low);
                     // For an integer image and the range [2.3, 7.8] the replacements are 3 and 7,
                     // so a stored 2 becomes 3 and a stored 8 becomes 7.
                     T const highStored = ImageSampling::toStored<T>(std::is_integral_v<T> ? std::floor(high) : high);
                     T* values = elements<T>(image);
                     std::size_t const count = d.numberOfElements();
                     for (std::size_t i = 0; i < count; ++i)
                     {
                       // Elements are compared with the unrounded bounds and those inside are not
                       // rewritten. A NaN element is neither below nor above, so it stays NaN.
                       double const v = static_cast<double>(values[i]);
                       if (v < low)
                         values[i] = lowStored;
                       else if (v > high)
                         values[i] = highStored;
                     }
                   });
    return true;
  }

  // One loop serves all three modes: the lambda picks stored or original values, and offset and
  // factor stay at 0 and 1 unless MinMax sets them.
  std::unique_ptr<TypedImage<float>> createFloat(MemImage const& image, int normalization)
  {
    if (!hasPixels(image, "createFloat"))
      return nullptr;
    if (normalization < NormalizationNone || normalization > NormalizationMinMax)
    {
      Log::write(Log::Error, kImageProcessingCategory, "createFloat: unknown normalisation mode {}", normalization);
      return nullptr;
    }
    ImageDescriptor out = image.descriptor();
    out.pixelType = PixelType::Float;
    // The new elements already hold the final values, so the input's shift and scale must not be
    // inherited, or they would be applied a second time on reading.
    out.shift = 0.0;
    out.scale = 1.0;
    auto result = std::make_unique<TypedImage<float>>(out);
    ImageDescriptor const& in = image.descriptor();
    auto const value = [&](std::size_t i)
    {
      double const stored = image.valueDouble(i);
      return normalization == NormalizationNone ? stored : in.storedToOriginal(stored);
    };
    std::size_t const count = in.numberOfElements();
    double offset = 0.0;
    double factor = 1.0;
    if (normalization == NormalizationMinMax)
    {
      auto const [low, high] = range(count, value);
      offset = low;
      // A constant image has no width to divide by; factor 0 sends each of its values to 0 instead
      // of dividing by zero.
      factor = high > low ? 1.0 / (high - low) : 0.0;
    }
    float* dst = result->pointer();
    for (std::size_t i = 0; i < count; ++i)
    {
      double const v = value(i);
      // With values from 100 to 300, 150 becomes (150 - 100) / 200 = 0.25. NaN is passed through,
      // matching its exclusion from the range.
      dst[i] = static_cast<float>(std::isnan(v) ? v : (v - offset) * factor);
    }
    return result;
  }

  // Neighbours are read from the image while the targets are being written, so the image must not
  // itself be one of the targets.
  bool computeGradient3D(MemImage const& image, TypedImage<float>& dx, TypedImage<float>& dy, TypedImage<float>& dz)
  {
    if (!hasPixels(image, "computeGradient3D"))
      return false;
    Eigen::Vector3i const size = image.descriptor().size();
    // All three targets are checked before the loop, so a mismatch in the last one does not leave
    // the first two half filled.
    for (TypedImage<float> const* target : {&dx, &dy, &dz})
    {
      if (target->descriptor().size() != size || target->channels() != 1)
      {
        Log::write(Log::Error, kImageProcessingCategory,
                   "computeGradient3D: the targets must be one-channel images of {} x {} x {}", size[0], size[1],
                   size[2]);
        return false;
      }
    }
    ImageDescriptor const& d = image.descriptor();
    auto const value = [&](Eigen::Vector3i const& p)
    { return d.storedToOriginal(image.valueDouble(p[0], p[1], p[2], 0)); };
    TypedImage<float>* const targets[3] = {&dx, &dy, &dz};
    long long const rows = static_cast<long long>(size[1]) * size[2];
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(rows * size[0]))
    for (long long row = 0; row < rows; ++row)
    {
      int const z = static_cast<int>(row / size[1]);
      int const y = static_cast<int>(row % size[1]);
      for (int x = 0; x < size[0]; ++x)
      {
        Eigen::Vector3i const p(x, y, z);
        for (int a = 0; a < 3; ++a)
        {
          double derivative = 0.0;
          // On an axis of one voxel both neighbours would be the voxel itself and the division
          // below would be by zero, so the derivative stays 0.
          if (size[a] > 1)
          {
            Eigen::Vector3i before = p;
            Eigen::Vector3i after = p;
            // Clamping the neighbours turns the central difference into a one-sided one at the
            // border, and the divisor follows the real distance. With spacing 0.5, neighbours 10
            // and 14 give 4 / (2 * 0.5) = 4 inside; values 10 and 12 at the border give 2 / (1 *
            // 0.5) = 4.
            before[a] = std::max(p[a] - 1, 0);
            after[a] = std::min(p[a] + 1, size[a] - 1);
            derivative = (value(after) - value(before)) / ((after[a] - before[a]) * d.spacing[a]);
          }
          targets[a]->setValue(static_cast<float>(derivative), x, y, z);
        }
      }
    }
    return true;
  }

  // Clips the box against both images first, so that the copy loop needs no bounds checks. A box
  // that misses either image counts as success with nothing copied.
  bool copyPixelData(MemImage const& source, Eigen::Vector3i const& start, MemImage& target,
                     Eigen::Vector3i const& targetStart, Eigen::Vector3i const& extent)
  {
    if (source.channels() != target.channels())
    {
      Log::write(Log::Error, kImageProcessingCategory, "copyPixelData: {} channels cannot be copied into {}",
                 source.channels(), target.channels());
      return false;
    }
    if (extent.minCoeff() < 0)
    {
      Log::write(Log::Error, kImageProcessingCategory, "copyPixelData: negative extent {} x {} x {}", extent[0],
                 extent[1], extent[2]);
      return false;
    }
    // The offsets i along an axis for which both start + i and targetStart + i lie inside their images.
    Eigen::Vector3i from, to;
    Eigen::Vector3i const sourceSize = source.descriptor().size();
    Eigen::Vector3i const targetSize = target.descriptor().size();
    for (int a = 0; a < 3; ++a)
    {
      // Start -2, target start 0 and extent 5 with both sizes 10 give offsets 2 to 4: source
      // voxels 0 to 2 land on target voxels 2 to 4, and target voxels 0 and 1 keep their values.
      from[a] = std::max({0, -start[a], -targetStart[a]});
      to[a] = std::min({extent[a], sourceSize[a] - start[a], targetSize[a] - targetStart[a]});
      if (from[a] >= to[a])
        return true;
    }
    int const channels = source.channels();
    visitPixelType(target.type(),
                   [&](auto tag)
                   {
                     using T = typename decltype(tag)::type;
                     T* dst = elements<T>(target);
                     // T is the target's type, so the source buffer may be read as T only when
                     // both types agree; otherwise the element goes through double. Either way
                     // stored values are carried over, and the shift and scale of the two images
                     // play no part.
                     bool const sameType = source.type() == target.type();
                     for (int z = from[2]; z < to[2]; ++z)
                       for (int y = from[1]; y < to[1]; ++y)
                         for (int x = from[0]; x < to[0]; ++x)
                           for (int c = 0; c < channels; ++c)
                           {
                             std::size_t const s = source.elementIndex(start[0] + x, start[1] + y, start[2] + z, c);
                             std::size_t const t =
                                 target.elementIndex(targetStart[0] + x, targetStart[1] + y, targetStart[2] + z, c);
                             dst[t] =
                                 sameType ? elements<T>(source)[s] : ImageSampling::toStored<T>(source.valueDouble(s));
                           }
                   });
    return true;
  }

  // Mirrors positions only; the channels of a voxel keep their order.
  std::unique_ptr<MemImage> createFlipped(MemImage const& image, int axis)
  {
    if (!hasPixels(image, "createFlipped"))
      return nullptr;
    if (axis < 0 || axis > 2)
    {
      Log::write(Log::Error, kImageProcessingCategory, "createFlipped: axis {} is none of 0, 1, 2", axis);
      return nullptr;
    }
    // The clone supplies the descriptor and a buffer of its own. Reading from the input rather
    // than the clone matters, as voxels already overwritten would otherwise be mirrored back.
    std::unique_ptr<MemImage> result = image.clone();
    Eigen::Vector3i const size = image.descriptor().size();
    int const channels = image.channels();
    visitPixelType(image.type(),
                   [&](auto tag)
                   {
                     using T = typename decltype(tag)::type;
                     T const* src = elements<T>(image);
                     T* dst = elements<T>(*result);
                     for (int z = 0; z < size[2]; ++z)
                       for (int y = 0; y < size[1]; ++y)
                         for (int x = 0; x < size[0]; ++x)
                         {
                           Eigen::Vector3i mirrored(x, y, z);
                           // On an axis of 5 voxels, 0 reads from 4 and 1 from 3, while the middle
                           // voxel 2 reads from itself.
                           mirrored[axis] = size[axis] - 1 - mirrored[axis];
                           for (int c = 0; c < channels; ++c)
                             dst[result->elementIndex(x, y, z, c)] =
                                 src[image.elementIndex(mirrored[0], mirrored[1], mirrored[2], c)];
                         }
                   });
    return result;
  }
} // namespace Tarvonix::ImageProcessing
