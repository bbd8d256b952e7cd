// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SelfSimilarity.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Channel 0 of an image as doubles, x fastest, then y, then z.
    std::vector<double> firstChannel(MemImage const& image)
    {
      int const width = image.width();
      int const height = image.height();
      int const slices = image.slices();
      // The cast widens the first factor, so the whole product is formed in std::size_t and a
      // large volume does not overflow int.
      std::vector<double> values(static_cast<std::size_t>(width) * height * slices);
      std::size_t i = 0;
      for (int z = 0; z < slices; ++z)
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
            values[i++] = image.valueDouble(x, y, z, 0);
      return values;
    }
  } // namespace

  SelfSimilarity::SelfSimilarity(SharedImageSet& input)
    : m_input(input)
  {
  }

  SelfSimilarity::~SelfSimilarity() = default;

  bool SelfSimilarity::createCompatible(DataList const& data, Algorithm** output)
  {
    // Both tests come before anything is built, so a refusal leaves `output` untouched.
    if (data.size() != 1)
      return false;
    SharedImageSet* const set = data.getImage(Data::Image3D, Data::NoModality);
    if (!set)
      return false;
    // A null `output` turns the call into a mere question whether the data fit. Otherwise the
    // caller receives a bare pointer to the new object, which refers to the set without owning it.
    if (output)
      *output = new SelfSimilarity(*set);
    return true;
  }

  void SelfSimilarity::configure(Properties const* properties)
  {
    if (!properties)
      return;
    // The patch size is taken as it comes, negative or huge; compute() brings it into range on a
    // local copy, so patchSize() still reports what was set.
    properties->param("patchSize", m_patchSize);
    properties->param("zeroMask", m_zeroMask);
  }

  void SelfSimilarity::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    // The last arguments equal the members' initial values in the class, so the two places have to
    // change together.
    properties->setParam("patchSize", m_patchSize, 1);
    properties->setParam("zeroMask", m_zeroMask, true);
  }

  void SelfSimilarity::compute()
  {
    // A failed run must not leave an earlier result to be taken for its own.
    m_output.reset();
    MemImage const* const input = m_input.mem(-1);
    if (!input)
    {
      Log::write(Log::Error, "", "Self-similarity needs an image in main memory");
      setStatus(InvalidInput);
      return;
    }
    int const width = input->width();
    int const height = input->height();
    int const slices = input->slices();
    std::unique_ptr<TypedImage<float>> output;
    std::vector<double> values;
    try
    {
      // Both large allocations happen here, before the parallel loop. A shortage of memory
      // therefore ends the run with m_output still empty.
      output = std::make_unique<TypedImage<float>>(width, height, slices, 3);
      values = firstChannel(*input);
    }
    catch (std::bad_alloc const&)
    {
      Log::write(Log::Error, "", "Not enough memory for the self-similarity image");
      setStatus(Error);
      return;
    }
    output->setSpacing(input->spacing(), input->isSpacingMetric());

    // Beyond the largest extent a larger patch changes nothing (no partner lies inside), and every negative one
    // leaves the neighbourhood empty; the bounds keep the arithmetic in range.
    int const p = std::clamp(m_patchSize, -1, std::max({width, height, slices}));
    // The shift equals the side of the cube, so the two cubes touch without overlapping: p = 1
    // gives s = 3, and columns x-1 to x+1 are paired with x+2 to x+4. For p = -1 the neighbour
    // loops run from z+1 to z-1, that is, not at all.
    int const s = 2 * p + 1;
    bool const zeroMask = m_zeroMask;
    // Uses the order in which firstChannel() filled the buffer and checks no bounds: the clipped
    // loops and the `+ s <` tests below keep the indices inside.
    auto const at = [&](int x, int y, int z) { return values[(static_cast<std::size_t>(z) * height + y) * width + x]; };

    // Every pixel is computed alone, so sharing rows among the threads leaves the result unchanged. The team takes
    // the pixels' neighbours, each `kWorkPerNeighbour` light elements.
    long long const work =
        static_cast<long long>(values.size()) * std::min(s, width) * std::min(s, height) * std::min(s, slices);
#pragma omp parallel for collapse(2) schedule(static) num_threads(ImageSampling::loopThreads(work, kWorkPerNeighbour))
    for (int z = 0; z < slices; ++z)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
          // The axes need separate counts because near a border, or beside masked pixels, they
          // lose different numbers of pairs.
          double sums[3] = {0.0, 0.0, 0.0};
          int counts[3] = {0, 0, 0};
          // Adds one pair to its axis. A masked partner drops the pair from the count as well as
          // from the sum, so it does not pull the mean down.
          auto const pair = [&](int direction, double v, double u)
          {
            if (zeroMask && u == 0.0)
              return;
            sums[direction] += std::abs(v - u);
            ++counts[direction];
          };
          // The cube is clipped, not mirrored: with p = 1 and x = 0, m runs over 0 and 1 only.
          for (int k = std::max(0, z - p); k <= std::min(slices - 1, z + p); ++k)
            for (int l = std::max(0, y - p); l <= std::min(height - 1, y + p); ++l)
              for (int m = std::max(0, x - p); m <= std::min(width - 1, x + p); ++m)
              {
                double const v = at(m, l, k);
                // A masked pixel in the cube takes part in none of the three axes, so it is
                // dropped before a partner is looked up.
                if (zeroMask && v == 0.0)
                  continue;
                // This body is reached only for p >= 0, where s is at least 1, so the upper border
                // alone needs testing. With width 10 and s = 3, m = 6 is paired with 9 and m = 7
                // has no partner.
                if (m + s < width)
                  pair(0, v, at(m + s, l, k));
                if (l + s < height)
                  pair(1, v, at(m, l + s, k));
                if (k + s < slices)
                  pair(2, v, at(m, l, k + s));
              }
          // The count is tested first because an axis without pairs would otherwise give 0 / 0, a
          // NaN. Differences of 1, 2 and 3 give 6 / 3 = 2.
          for (int d = 0; d < 3; ++d)
            output->setValue(counts[d] > 0 ? static_cast<float>(sums[d] / counts[d]) : 0.0f, x, y, z, d);
        }

    // The set takes over the image and leaves `output` null, so the pose is written through the
    // set afterwards.
    m_output = std::make_unique<SharedImageSet>(std::move(output));
    m_output->get(0)->setMatrix(m_input.matrix());
    setStatus(Success);
  }

  OwningDataList SelfSimilarity::takeOutput()
  {
    OwningDataList list;
    // The move empties m_output, so a result is handed over once and a second call finds none
    // until compute() has run again.
    list.add(std::move(m_output));
    return list;
  }
} // namespace Tarvonix
