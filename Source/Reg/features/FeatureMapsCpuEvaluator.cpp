// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/FeatureMapsCpuEvaluator.h"

#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// The image's elements as floats: its own memory when it stores floats, else a converted copy in `owned`.
    float const* elementsOf(MemImage const& image, std::vector<float>& owned)
    {
      // No copy is made here, so a float image must outlive the returned pointer; otherwise the
      // pointer is valid only while `owned` is neither resized nor destroyed.
      if (image.descriptor().pixelType == PixelType::Float)
        return static_cast<float const*>(image.data());
      owned.resize(image.descriptor().numberOfElements());
      for (std::size_t i = 0; i < owned.size(); ++i)
        owned[i] = static_cast<float>(image.valueDouble(i));
      return owned.data();
    }

    /// One axis of the interpolation cell, as the kernel's axisCell.
    struct AxisCell
    {
      // Lower and upper neighbour on the axis; they coincide when a clamped axis has size 1.
      int index[2];
      bool inside[2];
      // Position between the neighbours: weight t for the upper one, 1 − t for the lower.
      double t;
      // 1 when a change of q changes the sampled position, 0 when clamping holds it at the edge.
      double moves;
    };

    // Clamped, with size 10 and q = 11.3: position 9, indices 8 and 9, t = 1, moves = 0.
    // Unclamped, with q = −0.25: indices −1 and 0, t = 0.75, and only the upper neighbour is
    // inside, so the value fades to zero across the border.
    AxisCell axisCell(double q, int size, bool clampToEdge)
    {
      AxisCell c{};
      if (clampToEdge)
      {
        double const clamped = std::clamp(q, 0.0, static_cast<double>(size - 1));
        c.moves = q == clamped ? 1.0 : 0.0;
        // The cell starts at size − 2 at the latest, so q = size − 1 gives t = 1 in the last cell
        // instead of an index past the end. For size 1 both indices become 0.
        c.index[0] = std::min(static_cast<int>(std::floor(clamped)), std::max(size - 2, 0));
        c.index[1] = std::min(c.index[0] + 1, size - 1);
        c.t = clamped - c.index[0];
        c.inside[0] = c.inside[1] = true;
      }
      else
      {
        // `floor` rather than a plain cast, which would round negative positions towards zero and
        // pick the wrong cell.
        double const lower = std::floor(q);
        c.moves = 1.0;
        c.index[0] = static_cast<int>(lower);
        c.index[1] = c.index[0] + 1;
        c.t = q - lower;
        for (int k = 0; k < 2; ++k)
          c.inside[k] = c.index[k] >= 0 && c.index[k] < size;
      }
      return c;
    }
  } // namespace

  // The copy members are filled while the pointers are initialised, so they must be declared
  // before them in the class. The channel count comes from the moving image and also strides the
  // fixed one, so both images need the same number of channels.
  FeatureMapsCpuEvaluator::FeatureMapsCpuEvaluator(MemImage const& moving, MemImage const& fixed,
                                                   std::vector<FeatureVoxelList::Entry> entries, bool squaredDistance)
    : m_moving(elementsOf(moving, m_movingCopy))
    , m_fixed(elementsOf(fixed, m_fixedCopy))
    , m_movingSize(moving.descriptor().size())
    , m_fixedSize(fixed.descriptor().size())
    , m_channels(moving.descriptor().channels)
    , m_entries(std::move(entries))
    , m_squaredDistance(squaredDistance)
  {
  }

  std::vector<std::vector<double>> FeatureMapsCpuEvaluator::evaluate(std::vector<Eigen::Matrix4d> const& matrices,
                                                                     int poseCount) const
  {
    // Each vector takes two transforms followed by one derivative matrix per pose parameter. With
    // 6 parameters that is 8 matrices, so 16 matrices give 2 vectors and two result rows of 7: the
    // value, then 6 derivatives. Matrices left over after the last whole vector are ignored.
    std::size_t const perVector = static_cast<std::size_t>(poseCount) + 2;
    std::size_t const count = matrices.size() / perVector;
    std::vector<std::vector<double>> results(count, std::vector<double>(1 + poseCount, 0.0));
    int const entryCount = static_cast<int>(m_entries.size());
    int const outChannels = 1 + poseCount;
    int const vectors = static_cast<int>(count);
    // An entry interpolates every channel and projects on every pose derivative, each `kWorkPerEntryTerm`.
    long long const entryWork = static_cast<long long>(entryCount) * (m_channels + poseCount);
    if (vectors > 1)
    {
      // Whole vectors per thread: no reduction, and each sum keeps the voxel-list order.
#pragma omp parallel for schedule(dynamic)                                                                             \
    num_threads(ImageSampling::loopThreads(vectors* entryWork, kWorkPerEntryTerm))
      for (int b = 0; b < vectors; ++b)
        for (int i = 0; i < entryCount; ++i)
          accumulate(&matrices[b * perVector], poseCount, m_entries[i], results[b].data());
      return results;
    }
    // One vector: the list in blocks of a fixed length, each summed in list order, the blocks' sums added in block
    // order; the sums then do not depend on the threads.
    constexpr int kBlockEntries = 4096;
    // Rounds up: 10000 entries give 3 blocks, the last holding 1808. An empty list gives no blocks
    // and leaves the sums at 0.
    int const blocks = (entryCount + kBlockEntries - 1) / kBlockEntries;
    // One row of sums per block, so threads never write to the same element.
    std::vector<double> partial(static_cast<std::size_t>(blocks) * static_cast<std::size_t>(outChannels));
    for (std::size_t b = 0; b < count; ++b)
    {
      Eigen::Matrix4d const* m = &matrices[b * perVector];
      std::fill(partial.begin(), partial.end(), 0.0);
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(entryWork, kWorkPerEntryTerm))
      for (int k = 0; k < blocks; ++k)
      {
        double* const sums = partial.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(outChannels);
        for (int i = k * kBlockEntries; i < std::min(entryCount, (k + 1) * kBlockEntries); ++i)
          accumulate(m, poseCount, m_entries[i], sums);
      }
      // Added on one thread in block order, since floating-point sums depend on the order of
      // addition.
      double* const sums = results[b].data();
      for (int k = 0; k < blocks; ++k)
        for (int c = 0; c < outChannels; ++c)
          sums[c] += partial[static_cast<std::size_t>(k) * static_cast<std::size_t>(outChannels) +
                             static_cast<std::size_t>(c)];
    }
    return results;
  }

  // Maps the entry's voxel into the fixed grid, interpolates the fixed descriptor there
  // trilinearly, and adds the weighted similarity and its pose derivatives to `sums`. It only
  // adds, so the caller must zero `sums` first, and concurrent calls need separate `sums`.
  void FeatureMapsCpuEvaluator::accumulate(Eigen::Matrix4d const* matrices, int poseCount,
                                           FeatureVoxelList::Entry const& entry, double* sums) const
  {
    Eigen::Matrix4d const& w = matrices[0];
    Eigen::Matrix4d const& f = matrices[1];
    Eigen::Vector4d const p(entry.x, entry.y, entry.z, 1.0);
    // `w` acts first, then `f`. The fourth coordinate is never divided out, so both must be
    // affine.
    Eigen::Vector4d const q = f * (w * p);

    // Squared distance clamps to the edge, because zeros outside the image would count as a real
    // difference of m²; in the product they simply add nothing.
    AxisCell const cells[3] = {axisCell(q.x(), m_fixedSize.x(), m_squaredDistance),
                               axisCell(q.y(), m_fixedSize.y(), m_squaredDistance),
                               axisCell(q.z(), m_fixedSize.z(), m_squaredDistance)};
    std::size_t offset[8];
    double weight[8];
    Eigen::Vector3d derivative[8];
    for (int n = 0; n < 8; ++n)
    {
      // The bits of n select the corner: n = 5 takes the upper neighbour in x and z and the lower
      // in y.
      int const corner[3] = {n & 1, (n >> 1) & 1, (n >> 2) & 1};
      bool inside = true;
      double wAxis[3], dAxis[3];
      for (int a = 0; a < 3; ++a)
      {
        inside = inside && cells[a].inside[corner[a]];
        wAxis[a] = corner[a] ? cells[a].t : 1.0 - cells[a].t;
        dAxis[a] = corner[a] ? 1.0 : -1.0;
      }
      double const on = inside ? 1.0 : 0.0;
      // Channels are interleaved and x runs fastest. A corner outside gets offset 0, a valid
      // address to read, and its zero weight cancels the value.
      offset[n] =
          inside
              ? ((static_cast<std::size_t>(cells[2].index[corner[2]]) * m_fixedSize.y() + cells[1].index[corner[1]]) *
                     m_fixedSize.x() +
                 cells[0].index[corner[0]]) *
                    m_channels
              : 0;
      weight[n] = on * wAxis[0] * wAxis[1] * wAxis[2];
      // Product rule: along one axis (1 − t)·a + t·b has the slope b − a, hence the factors −1 and
      // +1 in place of that axis's weight.
      derivative[n] = on * Eigen::Vector3d(dAxis[0] * wAxis[1] * wAxis[2], wAxis[0] * dAxis[1] * wAxis[2],
                                           wAxis[0] * wAxis[1] * dAxis[2]);
    }

    // Used without a bounds check, so each entry must name a voxel inside the moving grid.
    std::size_t const movingOffset =
        ((static_cast<std::size_t>(entry.z) * m_movingSize.y() + entry.y) * m_movingSize.x() + entry.x) * m_channels;
    double term = 0.0;
    Eigen::Vector3d dTermdQ = Eigen::Vector3d::Zero();
    for (int c = 0; c < m_channels; ++c)
    {
      double value = 0.0;
      Eigen::Vector3d gradient = Eigen::Vector3d::Zero();
      for (int n = 0; n < 8; ++n)
      {
        double const fixedValue = m_fixed[offset[n] + c];
        value += weight[n] * fixedValue;
        gradient += derivative[n] * fixedValue;
      }
      double const m = m_moving[movingOffset + c];
      if (m_squaredDistance)
      {
        // With m = 3 and value = 1 the term grows by 4 and the derivative by −4 times the
        // gradient.
        double const difference = m - value;
        term += difference * difference;
        dTermdQ -= 2.0 * difference * gradient;
      }
      else
      {
        term += m * value;
        dTermdQ += m * gradient;
      }
    }
    double const voxelWeight = entry.weight;
    // On a clamped axis the sampled value stays constant as q moves, so `moves` removes that
    // component of the derivative.
    dTermdQ = voxelWeight * dTermdQ.cwiseProduct(Eigen::Vector3d(cells[0].moves, cells[1].moves, cells[2].moves));
    sums[0] += voxelWeight * term;
    // Chain rule: the matrix is applied directly to p, so it must be the derivative of the whole
    // product f · w with respect to parameter k, not of `w` alone.
    for (int k = 0; k < poseCount; ++k)
      sums[1 + k] += dTermdQ.dot((matrices[2 + k] * p).head<3>());
  }
} // namespace Tarvonix
