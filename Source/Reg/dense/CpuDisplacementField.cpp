// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/CpuDisplacementField.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/image/MemImage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    /// The work of a voxel of the field's row loops (sampling, smoothing, a force), counted as light elements: a
    /// slice's rows are shared among a few threads.
    constexpr long long kRowWorkPerVoxel = 8;

    /// Runs body(x, y, z) over every voxel of `size`, rows spread over the OpenMP threads.
    template <typename Body>
    void forEachVoxel(Eigen::Vector3i const& size, Body const& body)
    {
      int const rows = size.y() * size.z();
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(kRowWorkPerVoxel * rows * size.x()))
      // Each index stands for one row of voxels, so a single slice still divides among the
      // threads. With size.y() of 3, row 4 is y = 1, z = 1. Rows run at the same time, so `body`
      // may write only to its own voxel.
      for (int row = 0; row < rows; ++row)
      {
        int const y = row % size.y();
        int const z = row / size.y();
        for (int x = 0; x < size.x(); ++x)
          body(x, y, z);
      }
    }
  } // namespace

  void CpuDisplacementField::forEachRow(Eigen::Vector3i const& size, std::function<void(int y, int z)> const& row)
  {
    // The rows are split as in `forEachVoxel`, but the std::function is called once per row, which
    // keeps its indirect call out of the loop over x.
    int const rows = size.y() * size.z();
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(kRowWorkPerVoxel * rows * size.x()))
    for (int r = 0; r < rows; ++r)
      row(r % size.y(), r / size.y());
  }

  // The vector count comes from `m_size`, which must stay declared before `m_vectors`, since
  // members initialise in declaration order. Clamping to 1 gives an axis of extent 0 one voxel.
  // `worldToPixel` must be invertible.
  CpuDisplacementField::CpuDisplacementField(Eigen::Vector3i const& size, Eigen::Matrix4d const& worldToPixel,
                                             bool is2D)
    : m_size(size.cwiseMax(1))
    , m_worldToPixel(worldToPixel)
    , m_pixelToWorld(worldToPixel.inverse())
    , m_is2D(is2D)
    , m_vectors(static_cast<std::size_t>(m_size.prod()), Vector::Zero())
  {
  }

  std::optional<CpuDisplacementField> CpuDisplacementField::read(SharedImage const& field)
  {
    MemImage const* mem = field.mem();
    if (!mem)
      return std::nullopt;
    ImageDescriptor const& d = mem->descriptor();
    if (d.channels != 2 && d.channels != 3)
      return std::nullopt;
    bool const is2D = d.channels == 2 || d.slices == 1;
    CpuDisplacementField result(d.size(), field.worldToPixelMatrix(), is2D);
    // A three-channel image of one slice is read as 2-D: its third component is skipped and stays
    // at the constructor's 0.
    int const components = std::min(d.channels, is2D ? 2 : 3);
    for (std::size_t i = 0; i < result.voxelCount(); ++i)
      for (int c = 0; c < components; ++c)
      {
        // Channels are interleaved: component 1 of voxel 5 in a three-channel image is element 5 *
        // 3 + 1 = 16.
        double const stored = mem->valueDouble(i * static_cast<std::size_t>(d.channels) + static_cast<std::size_t>(c));
        result.m_vectors[i][c] = static_cast<float>(d.storedToOriginal(stored));
      }
    return result;
  }

  bool CpuDisplacementField::write(SharedImage& field) const
  {
    MemImage* mem = field.mem();
    // Both layout checks come before the first write, so a refused image keeps its contents.
    if (!mem || mem->descriptor().size() != m_size)
      return false;
    ImageDescriptor const& d = mem->descriptor();
    if (d.channels != 2 && d.channels != 3)
      return false;
    // Raw floats may be copied only where stored and original values are the same number. Any
    // other element type, shift or scale needs the conversion by `originalToStored` below.
    if (d.pixelType == PixelType::Float && d.shift == 0.0 && d.scale == 1.0)
    {
      auto* out = static_cast<float*>(mem->data());
      std::size_t const channels = static_cast<std::size_t>(d.channels);
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(static_cast <long long>(m_vectors.size())))
      for (std::size_t i = 0; i < m_vectors.size(); ++i)
        for (std::size_t c = 0; c < channels; ++c)
          out[i * channels + c] = m_vectors[i][static_cast<int>(c)];
    }
    else
    {
      for (int z = 0; z < m_size.z(); ++z)
        for (int y = 0; y < m_size.y(); ++y)
          for (int x = 0; x < m_size.x(); ++x)
            for (int c = 0; c < d.channels; ++c)
              mem->setValueDouble(d.originalToStored(m_vectors[index(x, y, z)][c]), x, y, z, c);
    }
    field.setDirtyMem();
    return true;
  }

  double CpuDisplacementField::minSpacingMm() const
  {
    // Column k of the linear part is the world step of one voxel along axis k, so its length is
    // the spacing even on a rotated grid. A 2-D field leaves out the third column, so slice
    // thickness cannot set the result.
    Eigen::Vector3d const spacing = m_pixelToWorld.topLeftCorner<3, 3>().colwise().norm();
    return m_is2D ? spacing.head<2>().minCoeff() : spacing.minCoeff();
  }

  bool CpuDisplacementField::sameGrid(CpuDisplacementField const& other) const
  {
    return m_size == other.m_size && m_worldToPixel.isApprox(other.m_worldToPixel, 1e-12);
  }

  int CpuDisplacementField::exponentialInto(CpuDisplacementField& v, CpuDisplacementField& scratch, int maxSquarings,
                                            double maxScaledVoxels) const
  {
    maxSquarings = std::max(0, maxSquarings);
    // A `maxScaledVoxels` of 0 or less skips the measurement and uses the full `maxSquarings`.
    int squarings = maxSquarings;
    if (maxScaledVoxels > 0.0)
    {
      float largest = 0.0f;
#pragma omp parallel for reduction(max : largest) schedule(static) \
    num_threads(ImageSampling::loopThreads(static_cast <long long>(m_vectors.size())))
      for (std::size_t i = 0; i < m_vectors.size(); ++i)
        largest = std::max(largest, m_vectors[i].norm());
      // The ratio is the longest vector over the longest allowed one. With 3 mm, 0.5 voxels and 1
      // mm spacing it is 6; log2 is about 2.58, so 3 squarings scale the vector to 0.375 mm.
      double const ratio = largest / (maxScaledVoxels * minSpacingMm());
      // An infinite ratio keeps `maxSquarings`, as its logarithm has no int value. Ratios up to 1,
      // a zero field's included, return 0 before the logarithm is taken.
      if (std::isfinite(ratio))
        squarings = ratio <= 1.0 ? 0 : std::min(maxSquarings, static_cast<int>(std::ceil(std::log2(ratio))));
    }
    // Buffers are allocated anew only when the grid differs, so a caller that passes the same
    // fields again reuses their memory.
    if (!v.sameGrid(*this))
      v = CpuDisplacementField(m_size, m_worldToPixel, m_is2D);
    v.m_vectors = m_vectors;
    if (squarings == 0)
      return 0;
    // Pixel offset of a world displacement on this grid.
    Eigen::Matrix3f const toPixel = m_worldToPixel.topLeftCorner<3, 3>().cast<float>();
    float const scale = static_cast<float>(std::ldexp(1.0, -squarings));
    if (!scratch.sameGrid(*this))
      scratch = CpuDisplacementField(m_size, m_worldToPixel, m_is2D);
    CpuDisplacementField& next = scratch;
    for (int k = 0; k < squarings; ++k)
    {
      // The first pass also does the scaling by 1 / 2^n. Interpolation is linear, so scaling the
      // sampled vector equals sampling a scaled field, and no separate pass is needed.
      float const factor = k == 0 ? scale : 1.0f;
      forEachVoxel(m_size,
                   [&](int x, int y, int z)
                   {
                     std::size_t const i = index(x, y, z);
                     Vector const own = factor * v.m_vectors[i];
                     // Only the linear part of the matrix applies to a displacement; the voxel
                     // index already holds the position.
                     Eigen::Vector3f const moved =
                         Eigen::Vector3f(float(x), float(y), float(z)) + toPixel * own.head<3>();
                     next.m_vectors[i] = own + factor * v.linear(moved);
                   });
      // Each step reads neighbours in `v` while writing `next`, so `v` and `scratch` must be
      // different objects. The swap makes the new step the input of the next one.
      std::swap(v.m_vectors, next.m_vectors);
    }
    return squarings;
  }

  void CpuDisplacementField::composeInto(CpuDisplacementField const& current, CpuDisplacementField& output) const
  {
    if (!output.sameGrid(*this))
      output = CpuDisplacementField(m_size, m_worldToPixel, m_is2D);
    // The two fields may lie on different grids: this maps a voxel of this grid through world
    // space to a pixel position in `current`. `output` must not be `current`, which is sampled
    // while `output` is written.
    CpuAffineMap const toCurrent = CpuAffineMap::of(current.m_worldToPixel * m_pixelToWorld);
    Eigen::Matrix3f const worldToCurrent = current.m_worldToPixel.topLeftCorner<3, 3>().cast<float>();
    forEachVoxel(m_size,
                 [&](int x, int y, int z)
                 {
                   std::size_t const i = index(x, y, z);
                   Vector const& own = m_vectors[i];
                   Eigen::Vector3f const at =
                       toCurrent(Eigen::Vector3f(float(x), float(y), float(z))) + worldToCurrent * own.head<3>();
                   output.m_vectors[i] = own + current.linear(at);
                 });
  }

  void CpuDisplacementField::smooth(std::vector<float> const& weights, CpuDisplacementField& scratch)
  {
    // Five weights give radius 2. One weight gives radius 0 and leaves the field as it is.
    int const radius = static_cast<int>(weights.size()) / 2;
    if (radius == 0)
      return;
    if (!scratch.sameGrid(*this))
      scratch = CpuDisplacementField(m_size, m_worldToPixel, m_is2D);
    int const axes = m_is2D || m_size.z() == 1 ? 2 : 3;
    for (int axis = 0; axis < axes; ++axis)
    {
      // Along an axis of one voxel every clamped neighbour is the voxel itself, so normalised
      // weights would change nothing.
      if (m_size[axis] == 1)
        continue;
      // Neighbours along x, y and z lie 1, nx and nx * ny elements apart.
      std::size_t const stride =
          axis == 0 ? 1 : (axis == 1 ? std::size_t(m_size.x()) : std::size_t(m_size.x()) * m_size.y());
      int const n = m_size[axis];
      forEachVoxel(m_size,
                   [&](int x, int y, int z)
                   {
                     int const position = axis == 0 ? x : (axis == 1 ? y : z);
                     std::size_t const i = index(x, y, z);
                     Vector sum = Vector::Zero();
                     for (int k = -radius; k <= radius; ++k)
                     {
                       // Positions past the border repeat the border voxel: at position 0, k = -2
                       // gives j = 0. The offset is signed because j may lie before the position.
                       int const j = std::clamp(position + k, 0, n - 1);
                       std::ptrdiff_t const offset = static_cast<std::ptrdiff_t>(j - position) * std::ptrdiff_t(stride);
                       sum += weights[std::size_t(k + radius)] * m_vectors[std::size_t(std::ptrdiff_t(i) + offset)];
                     }
                     scratch.m_vectors[i] = sum;
                   });
      // The next axis must filter this axis's result. The swap exchanges the buffers themselves,
      // so a data pointer taken before `smooth` may belong to `scratch` afterwards.
      std::swap(m_vectors, scratch.m_vectors);
    }
  }
  void CpuDisplacementField::addInto(CpuDisplacementField const& other, CpuDisplacementField& output) const
  {
    // Unlike `composeInto`, this does not resize `output`, whose size sets the loop count. Each
    // element depends on its own index alone, so `output` may be one of the operands.
    std::vector<Vector>& out = output.m_vectors;
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(static_cast <long long>(out.size())))
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = m_vectors[i] + other.m_vectors[i];
  }

  std::vector<float> CpuDisplacementField::smoothingKernel(int halfKernelSize) const
  {
    // A radius of n - 1 already reaches from one border to the other. On a grid whose longest axis
    // has 5 voxels, a request for 10 becomes 4: 9 weights, and a second argument of 2.0, which
    // also follows the clamped value.
    int const half = std::min(halfKernelSize, std::max(1, m_size.maxCoeff() - 1));
    return GlSmoothingFilter::gaussianWeights(2 * half + 1, (2.0 * half) / 4.0);
  }

  CpuFieldWriteBack::~CpuFieldWriteBack()
  {
    // Both objects are held by reference and must outlive this guard. The change is announced only
    // after the vectors have been written.
    m_field.write(m_deformation.displacementField());
    m_deformation.setChanged();
  }
} // namespace Tarvonix
