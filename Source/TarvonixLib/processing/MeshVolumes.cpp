// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/MeshVolumes.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/geometry/TriangleTree.h"
#include "TarvonixLib/processing/DistanceTransform.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

namespace Tarvonix::MeshVolumes
{
  namespace
  {
    /// Mesh coordinates of voxel (0, 0, 0)'s centre: the grid is centred on the mesh's box.
    Eigen::Vector3d firstVoxelCentre(ImageDescriptorWorld const& grid, Mesh const& mesh)
    {
      Eigen::Matrix4d const pixelToMesh = mesh.matrix() * grid.pixelToWorldMatrix();
      return (pixelToMesh * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
    }

    /// The narrow band of `signedDistance`: which voxels get exact distances, and the estimate of the others.
    ///
    /// Any point p of a triangle has a voxel centre within h = √3/2 · s of it, and that centre lies in the
    /// triangle's box widened by h · s: those centres are the seeds. A voxel within the band width B of the surface
    /// is therefore within B + h · s of a seed, which is how the band is found without searching the surface.
    /// Beyond it, B + e(x), with e the Euclidean distance to the nearest band voxel whose exact distance is at most
    /// B, bounds the true distance d from above (d ≤ e + B by the triangle inequality) and exceeds it by at most
    /// 2 h · s (the voxel centre nearest to the point at B − h · s from the surface along x's shortest path is such
    /// a voxel).
    struct BandEstimate
    {
      double widthMm;
      std::vector<std::size_t> voxels; ///< the voxels to compute exactly

      static std::optional<BandEstimate> around(Mesh const& mesh, ImageDescriptorWorld const& grid,
                                                Eigen::Vector3d const& origin, int bandVoxels)
      {
        Eigen::Vector3i const size = grid.descriptor.size();
        double const s = grid.descriptor.spacing.x();
        double const halfDiagonal = 0.5 * std::sqrt(3.0);
        TypedImage<unsigned char> seeds(size.x(), size.y(), size.z(), 1);
        seeds.setSpacing(grid.descriptor.spacing, true);
        seeds.fill(0);
        std::vector<Eigen::Vector3d> const& v = mesh.vertices();
        for (Eigen::Vector3i const& f : mesh.faces())
        {
          if (f.minCoeff() < 0 || f.maxCoeff() >= static_cast<int>(v.size()))
            continue;
          Eigen::AlignedBox3d box(v[f[0]]);
          box.extend(v[f[1]]).extend(v[f[2]]);
          Eigen::Vector3i low, high;
          for (int a = 0; a < 3; ++a)
          {
            low[a] = std::max(0, static_cast<int>(std::ceil((box.min()[a] - origin[a]) / s - halfDiagonal)));
            high[a] =
                std::min(size[a] - 1, static_cast<int>(std::floor((box.max()[a] - origin[a]) / s + halfDiagonal)));
          }
          for (int k = low.z(); k <= high.z(); ++k)
            for (int j = low.y(); j <= high.y(); ++j)
              for (int i = low.x(); i <= high.x(); ++i)
                seeds.setValue(1, i, j, k);
        }
        std::unique_ptr<TypedImage<float>> const toSeeds = DistanceTransform::computeExact(seeds, false, 0);
        if (!toSeeds)
          return std::nullopt;
        BandEstimate band{bandVoxels * s, {}};
        double const reach = band.widthMm + halfDiagonal * s;
        float const* const near = toSeeds->pointer();
        for (std::size_t i = 0; i < grid.descriptor.numberOfPixels(); ++i)
          if (near[i] <= reach)
            band.voxels.push_back(i);
        return band;
      }

      /// Writes the estimate into every voxel outside the band, once the band holds its exact distances.
      void fillBeyond(TypedImage<float>& distance, TypedImage<unsigned char> const& inside) const
      {
        std::size_t const count = distance.descriptor().numberOfPixels();
        TypedImage<unsigned char> core(distance.descriptor().width, distance.descriptor().height,
                                       distance.descriptor().slices, 1);
        core.setSpacing(distance.descriptor().spacing, true);
        core.fill(0);
        std::vector<bool> computed(count, false);
        for (std::size_t i : voxels)
        {
          computed[i] = true;
          core.pointer()[i] = std::abs(distance.pointer()[i]) <= widthMm ? 1 : 0;
        }
        std::unique_ptr<TypedImage<float>> const toCore = DistanceTransform::computeExact(core, false, 0);
        float* const values = distance.pointer();
        unsigned char const* const insideValues = inside.pointer();
        float const far = std::numeric_limits<float>::max();
#pragma omp parallel for schedule(static)                                                                              \
    num_threads(ImageSampling::loopThreads(static_cast <long long>(count), kBandFillWork))
        for (long i = 0; i < static_cast<long>(count); ++i)
        {
          std::size_t const index = static_cast<std::size_t>(i);
          if (computed[index])
            continue;
          float const estimate = toCore ? static_cast<float>(widthMm) + toCore->pointer()[index] : far;
          values[index] = insideValues[index] ? -estimate : estimate;
        }
      }
    };
  } // namespace

  std::optional<ImageDescriptorWorld> gridOf(Mesh const& mesh, double spacing, int marginVoxels, PixelType pixelType)
  {
    if (mesh.numberOfVertices() == 0 || !(spacing > 0.0) || !std::isfinite(spacing))
      return std::nullopt;
    Eigen::AlignedBox3d box = mesh.boundingBox();
    double const margin = std::max(marginVoxels, 0) * spacing;
    box.min().array() -= margin;
    box.max().array() += margin;
    Eigen::Vector3i size;
    for (int a = 0; a < 3; ++a)
    {
      double const n = std::ceil((box.max()[a] - box.min()[a]) / spacing) + 1.0;
      if (n > 1e6)
        return std::nullopt;
      size[a] = std::max(1, static_cast<int>(n));
    }
    ImageDescriptorWorld grid;
    grid.descriptor = ImageDescriptor(pixelType, size.x(), size.y(), size.z(), 1);
    grid.descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift.block<3, 1>(0, 3) = -box.center();
    grid.matrix = shift * mesh.matrix();
    return grid;
  }

  bool fitsLimit(std::size_t bytes, std::optional<std::uint64_t> limitMB)
  {
    if (!limitMB)
      return true;
    if (*limitMB >= (std::uint64_t(1) << 44))
      return true; // beyond any allocation
    return bytes <= (*limitMB << 20);
  }

  std::unique_ptr<TypedImage<unsigned char>> insideLabels(Mesh const& mesh, ImageDescriptorWorld const& grid)
  {
    Eigen::Vector3i const size = grid.descriptor.size();
    double const s = grid.descriptor.spacing.x();
    Eigen::Vector3d const origin = firstVoxelCentre(grid, mesh);
    auto labels = std::make_unique<TypedImage<unsigned char>>(size.x(), size.y(), size.z(), 1);
    labels->setSpacing(grid.descriptor.spacing, true);
    labels->fill(0);

    // Rows along x through the voxel centres, nudged off the lattice by an irrational fraction so that a row
    // never passes exactly through a vertex or an edge of the surface.
    double const nudgeY = 1e-6 * std::numbers::sqrt2, nudgeZ = 1e-6 * std::numbers::sqrt3;
    std::vector<std::vector<double>> crossings(static_cast<std::size_t>(size.y()) * size.z());
    std::vector<Eigen::Vector3d> const& v = mesh.vertices();
    for (Eigen::Vector3i const& f : mesh.faces())
    {
      Eigen::Vector3d const a = (v[f[0]] - origin) / s, b = (v[f[1]] - origin) / s, c = (v[f[2]] - origin) / s;
      double const yMin = std::min({a.y(), b.y(), c.y()}), yMax = std::max({a.y(), b.y(), c.y()});
      double const zMin = std::min({a.z(), b.z(), c.z()}), zMax = std::max({a.z(), b.z(), c.z()});
      int const j0 = std::max(0, static_cast<int>(std::ceil(yMin - nudgeY)));
      int const j1 = std::min(size.y() - 1, static_cast<int>(std::floor(yMax - nudgeY)));
      int const k0 = std::max(0, static_cast<int>(std::ceil(zMin - nudgeZ)));
      int const k1 = std::min(size.z() - 1, static_cast<int>(std::floor(zMax - nudgeZ)));
      // Twice the signed area of the triangle projected on (y, z); 0 for faces parallel to the rows.
      auto edge = [](Eigen::Vector3d const& p, Eigen::Vector3d const& q, double y, double z)
      { return (q.y() - p.y()) * (z - p.z()) - (q.z() - p.z()) * (y - p.y()); };
      double const area = edge(a, b, c.y(), c.z());
      if (area == 0.0)
        continue;
      for (int k = k0; k <= k1; ++k)
        for (int j = j0; j <= j1; ++j)
        {
          double const y = j + nudgeY, z = k + nudgeZ;
          double const wa = edge(b, c, y, z) / area, wb = edge(c, a, y, z) / area, wc = edge(a, b, y, z) / area;
          if (wa < 0.0 || wb < 0.0 || wc < 0.0)
            continue;
          crossings[static_cast<std::size_t>(k) * size.y() + j].push_back(wa * a.x() + wb * b.x() + wc * c.x());
        }
    }

    auto const voxels = static_cast<long long>(grid.descriptor.numberOfPixels());
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(voxels, kInsideFillWork))
    for (int k = 0; k < size.z(); ++k)
      for (int j = 0; j < size.y(); ++j)
      {
        std::vector<double>& row = crossings[static_cast<std::size_t>(k) * size.y() + j];
        std::sort(row.begin(), row.end());
        for (std::size_t i = 0; i + 1 < row.size(); i += 2)
        {
          int const x0 = std::max(0, static_cast<int>(std::ceil(row[i])));
          int const x1 = std::min(size.x() - 1, static_cast<int>(std::floor(row[i + 1])));
          for (int x = x0; x <= x1; ++x)
            labels->setValue(1, x, j, k);
        }
      }
    return labels;
  }

  std::unique_ptr<TypedImage<float>> signedDistance(Mesh const& mesh, ImageDescriptorWorld const& grid,
                                                    TypedImage<unsigned char> const& inside, int exactBandVoxels)
  {
    Eigen::Vector3i const size = grid.descriptor.size();
    double const s = grid.descriptor.spacing.x();
    Eigen::Vector3d const origin = firstVoxelCentre(grid, mesh);
    TriangleTree const tree(mesh.vertices(), mesh.faces());
    auto distance = std::make_unique<TypedImage<float>>(size.x(), size.y(), size.z(), 1);
    distance->setSpacing(grid.descriptor.spacing, true);
    float* const values = distance->pointer();
    unsigned char const* const insideValues = inside.pointer();
    auto const voxelCentre = [&](std::size_t index)
    {
      std::size_t const w = static_cast<std::size_t>(size.x()), h = static_cast<std::size_t>(size.y());
      return Eigen::Vector3d(origin + s * Eigen::Vector3d(static_cast<double>(index % w),
                                                          static_cast<double>((index / w) % h),
                                                          static_cast<double>(index / (w * h))));
    };
    auto const computeExact = [&](std::vector<std::size_t> const& voxels)
    {
      long const n = static_cast<long>(voxels.size());
#pragma omp parallel
      {
        // Neighbouring voxels mostly share their nearest triangle: the last one found starts the next search.
        int hint = -1;
#pragma omp for schedule(dynamic, 256)
        for (long v = 0; v < n; ++v)
        {
          std::size_t const index = voxels[static_cast<std::size_t>(v)];
          TriangleTree::Nearest const nearest = tree.nearest(voxelCentre(index), hint);
          hint = nearest.face;
          values[index] = static_cast<float>(insideValues[index] ? -nearest.distance : nearest.distance);
        }
      }
    };

    std::size_t const count = grid.descriptor.numberOfPixels();
    std::optional<BandEstimate> band;
    if (exactBandVoxels > 0)
      band = BandEstimate::around(mesh, grid, origin, exactBandVoxels);
    if (!band)
    {
      std::vector<std::size_t> all(count);
      std::iota(all.begin(), all.end(), std::size_t(0));
      computeExact(all);
      return distance;
    }
    computeExact(band->voxels);
    band->fillBeyond(*distance, inside);
    return distance;
  }
} // namespace Tarvonix::MeshVolumes
