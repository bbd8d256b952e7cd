// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace Tarvonix
{
  class GlDenseDeformation;
  class SharedImage;

  /// An affine map of 3-D points in float, taken from a homogeneous matrix, for per-voxel loops.
  struct CpuAffineMap
  {
    Eigen::Matrix3f linear = Eigen::Matrix3f::Identity();
    Eigen::Vector3f offset = Eigen::Vector3f::Zero();

    static CpuAffineMap of(Eigen::Matrix4d const& m)
    {
      return {m.topLeftCorner<3, 3>().cast<float>(), m.topRightCorner<3, 1>().cast<float>()};
    }
    Eigen::Vector3f operator()(Eigen::Vector3f const& p) const { return linear * p + offset; }
  };

  /// A displacement field in CPU memory, for the demons iteration on the CPU: one vector in world millimetres per
  /// voxel of a grid (z is 0 in a 2-D field), and the field operations that iteration needs. Each is the CPU twin of
  /// a GPU pass and reads the field as that pass does: linearly between voxels, clamped to the border voxels.
  ///
  /// Loops run on all OpenMP threads, slice by slice (row by row in 2-D).
  class TARVONIX_REG_EXPORT CpuDisplacementField
  {
  public:
    /// One voxel's vector (x, y, z, 0): four floats, so that the loops work on whole SIMD registers.
    using Vector = Eigen::Vector4f;

    /// Runs row(y, z) for every row of voxels of a grid of `size`, the rows spread over the OpenMP threads.
    static void forEachRow(Eigen::Vector3i const& size, std::function<void(int y, int z)> const& row);

    /// A zero field of `size` voxels placed by `worldToPixel`; `is2D` fields keep z at 0.
    CpuDisplacementField(Eigen::Vector3i const& size, Eigen::Matrix4d const& worldToPixel, bool is2D);

    /// The field of a `GlDenseDeformation`'s displacement image (2 or 3 channels, any element type, read as original
    /// values from its CPU copy); nothing when the image is not such a field.
    static std::optional<CpuDisplacementField> read(SharedImage const& field);
    /// Writes the vectors into `field` (the image `read` took, or one of its layout) and marks its GPU copy stale;
    /// false when the layouts differ.
    bool write(SharedImage& field) const;

    Eigen::Vector3i const& size() const { return m_size; }
    std::size_t voxelCount() const { return m_vectors.size(); }
    bool is2D() const { return m_is2D; }
    Eigen::Matrix4d const& worldToPixel() const { return m_worldToPixel; }
    Eigen::Matrix4d const& pixelToWorld() const { return m_pixelToWorld; }
    /// The smallest spacing in millimetres over the axes the field spans.
    double minSpacingMm() const;

    std::size_t index(int x, int y, int z) const
    {
      return (static_cast<std::size_t>(z) * m_size.y() + static_cast<std::size_t>(y)) * m_size.x() +
             static_cast<std::size_t>(x);
    }
    Vector& operator[](std::size_t i) { return m_vectors[i]; }
    Vector const& operator[](std::size_t i) const { return m_vectors[i]; }
    std::vector<Vector>& vectors() { return m_vectors; }
    std::vector<Vector> const& vectors() const { return m_vectors; }

    /// `p` clamped to [0, n − 1]; NaN reads as 0, so that no position reads outside.
    static float clampedPixel(float p, int n)
    {
      float const last = float(n - 1);
      return p >= 0.0f ? (p <= last ? p : last) : 0.0f;
    }
    /// Linear interpolation at pixel position `pixel` (voxel centres at integers) of `values` laid out x fastest on
    /// a grid of `size`, clamped to the border voxels; for scalars and vectors alike.
    template <typename T>
    [[gnu::always_inline]] static T linearAt(T const* values, Eigen::Vector3i const& size, Eigen::Vector3f const& pixel)
    {
      float const px = clampedPixel(pixel.x(), size.x());
      float const py = clampedPixel(pixel.y(), size.y());
      float const pz = clampedPixel(pixel.z(), size.z());
      int const x0 = static_cast<int>(px);
      int const y0 = static_cast<int>(py);
      int const z0 = static_cast<int>(pz);
      std::size_t const dx = x0 + 1 < size.x() ? 1 : 0;
      std::size_t const dy = y0 + 1 < size.y() ? std::size_t(size.x()) : 0;
      std::size_t const dz = z0 + 1 < size.z() ? std::size_t(size.x()) * std::size_t(size.y()) : 0;
      float const fx = px - float(x0);
      float const fy = py - float(y0);
      float const fz = pz - float(z0);
      T const* const p = values + (static_cast<std::size_t>(z0) * size.y() + static_cast<std::size_t>(y0)) * size.x() +
                         static_cast<std::size_t>(x0);
      T const c00 = p[0] + fx * (p[dx] - p[0]);
      T const c10 = p[dy] + fx * (p[dy + dx] - p[dy]);
      T const c01 = p[dz] + fx * (p[dz + dx] - p[dz]);
      T const c11 = p[dz + dy] + fx * (p[dz + dy + dx] - p[dz + dy]);
      T const c0 = c00 + fy * (c10 - c00);
      T const c1 = c01 + fy * (c11 - c01);
      return c0 + fz * (c1 - c0);
    }
    /// The vector at pixel position `pixel`, linear between voxels, clamped (`linearAt`).
    [[gnu::always_inline]] Vector linear(Eigen::Vector3f const& pixel) const
    {
      return linearAt(m_vectors.data(), m_size, pixel);
    }
    /// Whether `other` lies on the same grid.
    bool sameGrid(CpuDisplacementField const& other) const;

    /// v := exp(u) of this field u by scaling and squaring: v_0 = u / 2^n, then n times v := v + v ∘ (id + v).
    /// n is the least number of squarings that brings the largest scaled vector to at most `maxScaledVoxels` of the
    /// smallest spacing, capped at `maxSquarings`. Returns n.
    /// `scratch` holds intermediate fields.
    int exponentialInto(CpuDisplacementField& v, CpuDisplacementField& scratch, int maxSquarings,
                        double maxScaledVoxels) const;
    /// output(q) := v(q) + d(q + v(q)) with this field as v and `current` as d (both read at world positions);
    /// `output` lies on this field's grid.
    void composeInto(CpuDisplacementField const& current, CpuDisplacementField& output) const;
    /// output := this field + `other` (all three on one grid).
    void addInto(CpuDisplacementField const& other, CpuDisplacementField& output) const;
    /// The normalised Gaussian of the dense iterations' smoothing (that of `GlSmoothingFilter` with kernel size
    /// 2 h + 1), with h = `halfKernelSize` clamped to what this field can use: a wider kernel only costs time, since
    /// clamping already repeats the border voxels.
    std::vector<float> smoothingKernel(int halfKernelSize) const;
    /// Convolves every component with a normalised Gaussian of `weights` (odd count, centred) along each axis the
    /// field spans, reading outside voxels as the nearest border voxel; `scratch` holds an intermediate result.
    void smooth(std::vector<float> const& weights, CpuDisplacementField& scratch);

  private:
    Eigen::Vector3i m_size;
    Eigen::Matrix4d m_worldToPixel;
    Eigen::Matrix4d m_pixelToWorld;
    bool m_is2D;
    std::vector<Vector> m_vectors;
  };

  /// Writes a CPU field back into a dense deformation's displacement image when it goes out of scope, however the
  /// scope ends (a level that was cancelled or threw keeps its field too).
  class TARVONIX_REG_EXPORT CpuFieldWriteBack
  {
  public:
    CpuFieldWriteBack(CpuDisplacementField const& field, GlDenseDeformation& deformation)
      : m_field(field)
      , m_deformation(deformation)
    {
    }
    ~CpuFieldWriteBack();
    CpuFieldWriteBack(CpuFieldWriteBack const&) = delete;
    CpuFieldWriteBack& operator=(CpuFieldWriteBack const&) = delete;

  private:
    CpuDisplacementField const& m_field;
    GlDenseDeformation& m_deformation;
  };
} // namespace Tarvonix
