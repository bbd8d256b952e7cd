// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/MorphologicalOperationsAlgorithm.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/processing/ImageSampling.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Dilates or erodes images with a box filter split into one pass per axis. The CPU overload of
    // processImage does the work: it checks the settings, copies the input to the output and runs
    // filterAxis there three times. The GPU overload wraps it with a download and an upload, and
    // compute applies it to a clone of each frame, which then replaces the frame's pixels or joins
    // a new set.
    constexpr char const* kMorphologyCategory = "MorphologicalOperationsAlgorithm";

    /// One pass of the separable box filter along `axis`: every element becomes the minimum (erosion) or maximum
    /// of the 2 · radius + 1 elements around it on its line, elements beyond the line's ends counting as 0.
    template <typename T>
    void filterAxis(T* values, Eigen::Vector3i const& size, int channels, int axis, int radius, bool erode)
    {
      int const n = size[axis];
      // An axis of one voxel must be skipped: its neighbours would all lie outside and count as 0,
      // so eroding a 2-D image would clear it.
      if (n == 1 || radius == 0)
        return;
      std::size_t const strides[3] = {static_cast<std::size_t>(channels), static_cast<std::size_t>(channels) * size[0],
                                      static_cast<std::size_t>(channels) * size[0] * size[1]};
      // The two axes other than the filtered one: 1 and 2 for axis 0, 0 and 2 for axis 1, 0 and 1
      // for axis 2.
      int const a1 = axis == 0 ? 1 : 0;
      int const a2 = axis == 2 ? 1 : 2;
      long long const lines = static_cast<long long>(size[a1]) * size[a2] * channels;
      std::size_t const step = strides[axis];
#pragma omp parallel num_threads(ImageSampling::loopThreads(lines * n))
      {
        // One buffer per thread, reused for all the lines that thread handles.
        std::vector<T> line(static_cast<std::size_t>(n));
#pragma omp for schedule(static)
        for (long long k = 0; k < lines; ++k)
        {
          // Splits k into channel and position, channel fastest. With 2 channels and size[a1] = 3,
          // k = 7 gives c = 1, rest = 3, i1 = 0 and i2 = 1.
          int const c = static_cast<int>(k % channels);
          long long const rest = k / channels;
          int const i1 = static_cast<int>(rest % size[a1]);
          int const i2 = static_cast<int>(rest / size[a1]);
          T* first = values + i1 * strides[a1] + i2 * strides[a2] + c;
          // The line is copied first because results overwrite it in place while later elements
          // still need the old values.
          for (int i = 0; i < n; ++i)
            line[static_cast<std::size_t>(i)] = first[i * step];
          for (int i = 0; i < n; ++i)
          {
            int const lo = i - radius;
            int const hi = i + radius;
            T result = (lo < 0 || hi >= n) ? T(0) : line[static_cast<std::size_t>(i)];
            for (int j = std::max(lo, 0); j <= std::min(hi, n - 1); ++j)
            {
              T const v = line[static_cast<std::size_t>(j)];
              if (erode ? v < result : result < v)
                result = v;
            }
            first[i * step] = result;
          }
        }
      }
    }
  } // namespace

  MorphologicalOperationsAlgorithm::MorphologicalOperationsAlgorithm() = default;

  MorphologicalOperationsAlgorithm::MorphologicalOperationsAlgorithm(SharedImageSet* input)
    : m_input(input)
  {
  }

  MorphologicalOperationsAlgorithm::~MorphologicalOperationsAlgorithm() = default;

  bool MorphologicalOperationsAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return AlgorithmUtils::createForSingleImageSet<MorphologicalOperationsAlgorithm>(data, algorithm);
  }

  bool MorphologicalOperationsAlgorithm::validSettings() const
  {
    if (p_opMode != Dilation && p_opMode != Erosion)
    {
      Log::write(Log::Error, kMorphologyCategory, "Unknown operation mode {}", p_opMode.value());
      return false;
    }
    if (p_opSize < 0)
    {
      Log::write(Log::Error, kMorphologyCategory, "Invalid operation size {}", p_opSize.value());
      return false;
    }
    return true;
  }

  bool MorphologicalOperationsAlgorithm::processImage(MemImage const& input, MemImage& output) const
  {
    if (!validSettings())
      return false;
    ImageDescriptor const& d = input.descriptor();
    // The filter writes through the output with the input's size, type and channel count, so a
    // mismatch must stop here.
    if (!d.isValid() || !input.compatible(output, false, false, true))
    {
      Log::write(Log::Error, kMorphologyCategory,
                 "The output must have the input's size, element type and channel count");
      return false;
    }
    // Skipped when both are the same image, since memcpy must not be given overlapping ranges.
    if (&output != &input)
      std::memcpy(output.data(), input.data(), d.byteSize());
    visitPixelType(d.pixelType,
                   [&](auto tag)
                   {
                     using T = typename decltype(tag)::type;
                     // Each pass works on the result of the one before, so three line filters add
                     // up to the full box: size 1 covers 3 x 3 x 3 voxels.
                     for (int axis = 0; axis < 3; ++axis)
                       filterAxis(static_cast<T*>(output.data()), d.size(), d.channels, axis, p_opSize,
                                  p_opMode == Erosion);
                   });
    return true;
  }

  bool MorphologicalOperationsAlgorithm::processImage(GlImage const& input, GlImage& output) const
  {
    // The downloaded pixels serve as both input and output, which avoids a second buffer.
    std::unique_ptr<MemImage> pixels = input.toMemImage();
    if (!pixels || !processImage(*pixels, *pixels))
      return false;
    return output.upload(*pixels);
  }

  void MorphologicalOperationsAlgorithm::compute()
  {
    m_output.clear();
    if (!m_input || m_input->empty())
    {
      Log::write(Log::Error, kMorphologyCategory, "No image to process");
      setStatus(InvalidInput);
      return;
    }
    // Tested before the loop so that bad settings yield InvalidInput rather than the Error of a
    // failed frame.
    if (!validSettings())
    {
      setStatus(InvalidInput);
      return;
    }
    // Stays null when working in place; the code below uses that to tell the two modes apart.
    std::unique_ptr<SharedImageSet> created;
    if (!p_inPlace)
      created = m_input->clone(SharedImageSet::CloneWithoutFrames);
    for (int i = 0; i < m_input->size(); ++i)
    {
      SharedImage& frame = *m_input->get(i);
      MemImage const* pixels = frame.mem();
      // Working on a clone keeps the frame's own pixels unchanged until its result is complete.
      std::unique_ptr<MemImage> result = pixels ? pixels->clone() : nullptr;
      if (!result || !processImage(*result, *result))
      {
        Log::write(Log::Error, kMorphologyCategory, "Frame {} could not be processed", i);
        setStatus(Error);
        return;
      }
      if (created)
      {
        auto image = std::make_shared<SharedImage>(std::move(result));
        image->setMatrix(frame.matrix());
        image->setModality(frame.modality());
        image->setMask(frame.sharedMask());
        image->setDeformation(frame.sharedDeformation());
        created->add(std::move(image));
        // Follows the add, so that frame i already exists in the new set.
        if (m_input->hasTimestamps())
          created->setTimestamp(m_input->timestamp(i), i);
      }
      else
        frame.assign(std::move(result));
    }
    // In place there is nothing to hand over, and takeOutput returns an empty list although the
    // status is Success.
    if (created)
    {
      created->setSelection(m_input->selection());
      m_output.add(std::move(created));
    }
    setStatus(Success);
  }

  OwningDataList MorphologicalOperationsAlgorithm::takeOutput()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix
