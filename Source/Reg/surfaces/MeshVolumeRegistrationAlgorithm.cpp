// SPDX-License-Identifier: Apache-2.0
#include "Reg/surfaces/MeshVolumeRegistrationAlgorithm.h"

#include "Reg/measures/FiniteVoxels.h"
#include "Reg/surfaces/DeformableIcpUtils.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/geometry/PointPositionCheck.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/processing/GlFilterSet.h"
#include "TarvonixLib/processing/ImageProcessing.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Moves a mesh rigidly until its vertices lie on strong image edges. compute first turns away
    // inputs that cannot give an answer, then builds the edge map unless one is cached, and
    // registers this object with the optimiser as its cost function. For a trial pose, evaluate
    // maps the vertices into pixel positions and averages the edge map there. The mesh's own
    // matrix stays at the start pose during the search, because evaluate reads it and applies the
    // parameters relative to it. The found pose is written to the mesh afterwards, and taken back
    // if it meets no edge at all.
    constexpr char const* kMeshVolumeCategory = "Reg.MeshVolumeRegistration";
    constexpr char const* kHalfSizeKey = "diffusionKernelHalfSize";
    /// Below this share of its weight a smoothed edge voxel is taken as having no finite voxel within reach.
    constexpr float kMinimumFiniteWeight = 1e-6f;

    /// The world box spanned by points, as "[x0, x1] × [y0, y1] × [z0, z1] mm".
    std::string spanText(std::vector<Eigen::Vector3d> const& points)
    {
      // The box starts inverted, so the first point sets both ends. An empty list would print
      // infinite bounds; overlapProblem passes the vertices of a mesh that compute found
      // non-empty, and eight corners.
      Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
      Eigen::Vector3d hi = -lo;
      for (Eigen::Vector3d const& p : points)
      {
        lo = lo.cwiseMin(p);
        hi = hi.cwiseMax(p);
      }
      return fmt::format("[{:.4g}, {:.4g}] × [{:.4g}, {:.4g}] × [{:.4g}, {:.4g}] mm", lo.x(), hi.x(), lo.y(), hi.y(),
                         lo.z(), hi.z());
    }

    /// Trilinear value of channel 0 at a continuous pixel position (voxel centres at integers); 0 outside the
    /// image's box, border voxels reaching its edge.
    double sampleLinear(TypedImage<float> const& image, Eigen::Vector3d const& p)
    {
      Eigen::Vector3i const size = image.descriptor().size();
      Eigen::Vector3i base;
      Eigen::Vector3d frac;
      for (int a = 0; a < 3; ++a)
      {
        // With 10 voxels along an axis, positions from -0.5 to 9.5 count as inside, and 9.6 gives
        // 0.
        if (p[a] < -0.5 || p[a] > size[a] - 0.5)
          return 0.0;
        // In the outer half voxel there is no second voxel to blend with, so the position is
        // pulled to the border centre: 9.3 of 10 voxels becomes 9.0 and takes the border value.
        double const c = std::clamp(p[a], 0.0, static_cast<double>(size[a] - 1));
        // The base stops at size - 2 so that its upper neighbour exists: c = 9.0 of 10 voxels
        // gives base 8 and fraction 1, which puts the full weight on voxel 9. An axis of a single
        // voxel gives base 0 and fraction 0.
        base[a] = std::min(static_cast<int>(std::floor(c)), std::max(size[a] - 2, 0));
        frac[a] = size[a] > 1 ? c - base[a] : 0.0;
      }
      double sum = 0.0;
      // The three bits of corner choose lower or upper neighbour per axis: corner 5 (binary 101)
      // is upper in x and z and lower in y, with weight fx * (1 - fy) * fz.
      for (int corner = 0; corner < 8; ++corner)
      {
        double weight = 1.0;
        Eigen::Vector3i q = base;
        for (int a = 0; a < 3; ++a)
        {
          bool const upper = (corner >> a) & 1;
          weight *= upper ? frac[a] : 1.0 - frac[a];
          if (upper)
            q[a] = std::min(q[a] + 1, size[a] - 1);
        }
        // Corners without weight are not read: a NaN there would make the sum NaN even when
        // multiplied by 0.
        if (weight != 0.0)
          sum += weight * image.value(q.x(), q.y(), q.z());
      }
      return sum;
    }
  } // namespace

  MeshVolumeRegistrationAlgorithm::MeshVolumeRegistrationAlgorithm(Mesh* mesh, SharedImageSet* image)
    : m_mesh(mesh)
    , m_image(image)
  {
  }

  MeshVolumeRegistrationAlgorithm::~MeshVolumeRegistrationAlgorithm() = default;

  bool MeshVolumeRegistrationAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    // A pair of two images or two meshes fails further down, because the second item finds its
    // slot taken and the other one stays null.
    if (data.size() != 2)
      return false;
    SharedImageSet* image = nullptr;
    Mesh* mesh = nullptr;
    for (Data* item : data)
    {
      if (auto* set = dynamic_cast<SharedImageSet*>(item); set && set->kind() == Data::Image3D && !image)
        image = set;
      else if (auto* surface = dynamic_cast<Mesh*>(item); surface && !mesh)
        mesh = surface;
    }
    if (!image || !mesh)
      return false;
    // With a null algorithm pointer the call is a pure compatibility test. Otherwise the caller
    // receives a new object through a raw pointer and has to delete it.
    if (algorithm)
      *algorithm = new MeshVolumeRegistrationAlgorithm(mesh, image);
    return true;
  }

  void MeshVolumeRegistrationAlgorithm::configure(Properties const* properties)
  {
    // Without properties or without the key the current kernel size is kept; the 0 here is not
    // used as a default.
    int halfSize = 0;
    if (properties && properties->param(kHalfSizeKey, halfSize))
      setDiffusionKernelHalfSize(halfSize);
  }

  void MeshVolumeRegistrationAlgorithm::configuration(Properties* properties) const
  {
    if (properties)
      properties->setParam(kHalfSizeKey, m_halfKernelSize);
  }

  void MeshVolumeRegistrationAlgorithm::setDiffusionKernelHalfSize(int halfSize)
  {
    // Clamping comes before the comparison, so -3 on top of a current 0 counts as no change and
    // keeps the cached edge map.
    halfSize = std::max(halfSize, 0);
    if (halfSize == m_halfKernelSize)
      return;
    m_halfKernelSize = halfSize;
    // The cached map was smoothed with the old kernel. Dropping it makes the next compute build a
    // new one; until then evaluate returns 0.
    m_edgeMap.reset();
  }

  std::shared_ptr<Optimizer> MeshVolumeRegistrationAlgorithm::createDefaultOptimizer() const
  {
    // Six parameters for a rigid move. BOBYQA needs function values alone, which fits evaluate, as
    // that leaves its gradient argument untouched.
    auto optimizer = std::make_shared<OptimizerNL>(6, OptimizerNL::Bobyqa);
    // Parameters are millimetres and degrees: stop when the pose is settled to a hundredth of a step.
    optimizer->setTolerance(0.01);
    optimizer->setMinimize(false);
    optimizer->setProgress(progress());
    return optimizer;
  }

  void MeshVolumeRegistrationAlgorithm::compute()
  {
    // Failure is the standing status until the search has succeeded, so the return at the end for
    // a mesh that meets no edge can leave it as it is.
    setStatus(1);
    if (!m_mesh || !m_image || m_image->empty())
    {
      setStatus(3);
      return;
    }
    if (m_mesh->numberOfVertices() == 0)
    {
      // The cost is a mean over the vertices: there is nothing to align.
      Log::write(Log::Error, kMeshVolumeCategory, "The mesh has no vertices");
      setStatus(2);
      return;
    }
    // Unusable vertex positions have to be ruled out before overlapProblem, which maps the
    // vertices into the image and prints their span.
    if (std::string const refusal = inputRefusal(); !refusal.empty())
    {
      Log::write(Log::Error, kMeshVolumeCategory, "Mesh-to-volume registration: {}", refusal);
      setStatus(2);
      return;
    }
    if (std::string const problem = edgelessImageProblem(); !problem.empty())
    {
      Log::write(Log::Error, kMeshVolumeCategory, "{}", problem);
      setStatus(2);
      return;
    }
    if (std::string const problem = overlapProblem(); !problem.empty())
    {
      Log::write(Log::Error, kMeshVolumeCategory, "{}", problem);
      setStatus(2);
      return;
    }
    // A map kept from an earlier run is used again; it depends on the image and the kernel size
    // and not on the mesh's pose.
    if (!m_edgeMap && !computeEdgeMap())
    {
      Log::write(Log::Error, kMeshVolumeCategory, "Failed to compute the edge map of the image");
      setStatus(1);
      return;
    }
    if (!optimizer())
      setOptimizer(createDefaultOptimizer());
    std::shared_ptr<Optimizer> const opt = optimizer();
    // An optimiser set from outside may be configured to minimise. The cost here is an edge
    // strength, so the direction is forced on each run.
    opt->setMinimize(false);
    opt->setCostFunction(this);
    opt->setErrorFunction(this);

    // Kept to put the mesh back if the search ends without meeting any edge.
    Eigen::Matrix4d const start = m_mesh->matrix();
    m_pose = start;
    std::vector<double> x(6, 0.0);
    m_firstValue = evaluate(6, x.data(), nullptr); // x holds no move yet
    opt->execute(x);
    // execute leaves the found parameters in x. The product has the same order as in evaluate,
    // matrix times parameter move; swapping the factors would give a pose other than the one that
    // was scored.
    m_pose = m_pose * Pose::eulerToMat(x);
    m_mesh->setMatrix(m_pose);
    // The mesh's matrix now contains the move, so the final value is taken with zero parameters.
    // Passing x again would apply the move twice.
    std::vector<double> const unmoved(6, 0.0); // relative to the new pose
    m_bestValue = evaluate(6, unmoved.data(), nullptr);
    // Written as a negated comparison so that a NaN value is treated as a failure too.
    if (!(m_bestValue > 0.0))
    {
      // Nowhere the search went did a vertex meet an edge: the pose it ends at says nothing.
      m_mesh->setMatrix(start);
      m_pose = start;
      Log::write(Log::Error, kMeshVolumeCategory,
                 "No edge of the image reaches the mesh's vertices (mean edge strength {:g} at the start and at the "
                 "end): the mesh lies in a flat region of the image, too far from any edge to be aligned",
                 m_firstValue);
      return;
    }
    setStatus(0);
  }

  std::string MeshVolumeRegistrationAlgorithm::inputRefusal() const
  {
    // No reason is given for a missing mesh, since compute has its own status for that case.
    if (!m_mesh)
      return {};
    if (std::string problem = PointPositionCheck::problem(*m_mesh, ""); !problem.empty())
      return problem;
    // Vertices on one line leave the turn about it free, at one point every turn: the search would end anywhere.
    return DeformableIcpUtils::spanRefusal(DeformableIcpUtils::meshVerticesToMatX3(*m_mesh, true), "mesh's vertices",
                                           "mesh-to-volume registration");
  }

  std::string MeshVolumeRegistrationAlgorithm::edgelessImageProblem() const
  {
    // compute has already made sure that the image set is not null or empty before this is called.
    MemImage const* pixels = m_image->mem();
    if (!pixels)
      return "The image has no pixels to compute edges from";
    FiniteVoxels const voxels = FiniteVoxels::of(*pixels);
    if (voxels.finiteCount() == 0)
      return "The image has no finite voxel, so no edge to align the mesh with";
    if (voxels.isConstant())
    {
      // The minimum is in stored pixel values; the conversion reports it in the image's original
      // units.
      double const value = pixels->descriptor().storedToOriginal(voxels.minimum());
      return fmt::format("The image has no edge to align the mesh with: it is constant (every finite voxel is {:g})",
                         value);
    }
    return {};
  }

  std::string MeshVolumeRegistrationAlgorithm::overlapProblem() const
  {
    // The vertices where the cost samples them, against the image's voxel box (each voxel reaching half a voxel
    // beyond its centre).
    Eigen::Matrix4d const meshToWorld = m_mesh->matrix().inverse();
    // The same chain as in evaluate, mesh to world to pixel, so a vertex counted as inside here is
    // also one that sampleLinear accepts at the start pose.
    Eigen::Matrix4d const worldToPixel = m_image->get()->worldToPixelMatrix();
    Eigen::Vector3d const size = m_image->get()->descriptor().size().cast<double>();
    std::vector<Eigen::Vector3d> world;
    world.reserve(m_mesh->vertices().size());
    for (Eigen::Vector3d const& v : m_mesh->vertices())
    {
      // The world positions are collected for the message. One vertex inside the image ends the
      // loop early, so the list is complete exactly when it is needed.
      world.push_back((meshToWorld * v.homogeneous()).head<3>());
      Eigen::Vector3d const p = (worldToPixel * world.back().homogeneous()).head<3>();
      if ((p.array() >= -0.5).all() && (p.array() <= size.array() - 0.5).all())
        return {};
    }
    Eigen::Matrix4d const pixelToWorld = m_image->get()->pixelToWorldMatrix();
    std::vector<Eigen::Vector3d> corners;
    for (int corner = 0; corner < 8; ++corner)
    {
      // The bits of corner pick the low or high end per axis: with 10 voxels these are the outer
      // faces at -0.5 and 9.5 and not the voxel centres. For a rotated image the printed span is
      // the world box around these corners, so the two spans may overlap although no vertex is
      // inside.
      Eigen::Vector4d const p((corner & 1) ? size.x() - 0.5 : -0.5, (corner & 2) ? size.y() - 0.5 : -0.5,
                              (corner & 4) ? size.z() - 0.5 : -0.5, 1.0);
      corners.push_back((pixelToWorld * p).head<3>());
    }
    return fmt::format("The mesh does not overlap the image: its vertices span {}, the image {} (world coordinates)",
                       spanText(world), spanText(corners));
  }

  ResultValues MeshVolumeRegistrationAlgorithm::resultValues() const
  {
    ResultValues result;
    // After a failed run the stored values can stem from an unfinished or earlier run, so none are
    // reported.
    if (status() != Success)
      return result;
    result.values.push_back({"mean edge strength at the vertices, first", m_firstValue});
    result.values.push_back({"mean edge strength at the vertices, final", m_bestValue});
    return result;
  }

  std::string MeshVolumeRegistrationAlgorithm::resultSummary() const
  {
    if (status() != Success)
      return {};
    std::string text = "mesh world-to-mesh matrix:\n";
    for (int r = 0; r < 4; ++r)
      text += fmt::format("  {:>14.8f} {:>14.8f} {:>14.8f} {:>14.8f}\n", m_pose(r, 0), m_pose(r, 1), m_pose(r, 2),
                          m_pose(r, 3));
    // The matrix maps world to mesh, and so do the translation and angles taken from it.
    Eigen::Vector3d translation, angles;
    Pose::matToEuler(m_pose, translation, angles);
    text += fmt::format("mesh pose: translation (mm) {:.4f} {:.4f} {:.4f}, Euler angles (deg) {:.4f} {:.4f} {:.4f} "
                        "(M = T(t) Rz(rz) Ry(ry) Rx(rx), the rotation about x applied first)",
                        translation.x(), translation.y(), translation.z(), angles.x(), angles.y(), angles.z());
    return text;
  }

  double MeshVolumeRegistrationAlgorithm::evaluate(int n, double const* x, double* /*gradient*/)
  {
    // 0 is the lowest value a mean of gradient magnitudes can take, so under maximisation an
    // evaluation that cannot be done does not look like a good pose.
    if (!m_mesh || !m_image || !m_edgeMap || n < 6 || m_mesh->numberOfVertices() == 0)
      return 0.0;
    auto const* edges = dynamic_cast<TypedImage<float> const*>(m_edgeMap->mem());
    if (!edges)
      return 0.0;
    // The move is applied to the mesh's current matrix, so six zeros score the pose the mesh has
    // now. compute relies on this for its first and final values.
    Eigen::Matrix4d const moved = m_mesh->matrix() * Pose::eulerToMat(std::vector<double>(x, x + 6));
    // The mesh's matrix maps world to mesh coordinates, so a vertex goes to world by the inverse.
    Eigen::Matrix4d const toPixel = m_image->get()->worldToPixelMatrix() * moved.inverse();
    double sum = 0.0;
    for (Eigen::Vector3d const& v : m_mesh->vertices())
      sum += sampleLinear(*edges, (toPixel * v.homogeneous()).head<3>());
    // Divides by the number of all vertices, those outside the image included. They add 0 to the
    // sum, so a pose that pushes vertices out of the image gains nothing by it.
    return sum / m_mesh->numberOfVertices();
  }

  void MeshVolumeRegistrationAlgorithm::evaluateError(std::vector<double>& errors)
  {
    errors.clear();
  }

  std::unique_ptr<TypedImage<float>> MeshVolumeRegistrationAlgorithm::computeGradientMagnitude() const
  {
    if (!m_image || m_image->empty() || !m_image->mem())
      return nullptr;
    // The original values mapped onto [0, 1] by the range of the finite ones (so the edge strength does not depend
    // on the image's scale); a voxel that is not finite stays NaN, as does every derivative that reaches it.
    MemImage const& image = *m_image->mem();
    ImageDescriptor const& in = image.descriptor();
    // Size and geometry come from the input. The pixel type becomes float with shift 0 and scale
    // 1, so that the normalised numbers can be written to memory without conversion.
    ImageDescriptor out = in;
    out.pixelType = PixelType::Float;
    out.shift = 0.0;
    out.scale = 1.0;
    auto normalized = std::make_unique<TypedImage<float>>(out);
    std::size_t const count = in.numberOfElements();
    auto const value = [&](std::size_t i) { return in.storedToOriginal(image.valueDouble(i)); };
    // The range is taken over finite values alone; one infinite voxel would otherwise squeeze all
    // the others onto a single value.
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (std::size_t i = 0; i < count; ++i)
      if (double const v = value(i); std::isfinite(v))
      {
        low = std::min(low, v);
        high = std::max(high, v);
      }
    // A range of -1000 to 3000 gives the factor 1/4000, so 1000 becomes 0.5. A constant image gets
    // the factor 0 in place of a division by zero.
    double const factor = high > low ? 1.0 / (high - low) : 0.0;
    float* dst = normalized->pointer();
    for (std::size_t i = 0; i < count; ++i)
    {
      double const v = value(i);
      dst[i] = std::isfinite(v) ? static_cast<float>((v - low) * factor) : std::numeric_limits<float>::quiet_NaN();
    }
    Eigen::Vector3i const size = normalized->descriptor().size();
    TypedImage<float> gx(size.x(), size.y(), size.z()), gy(size.x(), size.y(), size.z()),
        gz(size.x(), size.y(), size.z());
    if (!ImageProcessing::computeGradient3D(*normalized, gx, gy, gz))
      return nullptr;
    auto magnitude = std::make_unique<TypedImage<float>>(normalized->descriptor());
#pragma omp parallel for schedule(static)                                                                              \
    num_threads(ImageSampling::loopThreads(static_cast <long long>(count), kMagnitudeWork))
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int xi = 0; xi < size.x(); ++xi)
        {
          // A NaN in any of the three derivatives makes the magnitude NaN, and computeEdgeMap
          // recognises unknown voxels by that. The iterations write to separate voxels, so the
          // outer loop can run in parallel.
          float const a = gx.value(xi, y, z), b = gy.value(xi, y, z), c = gz.value(xi, y, z);
          magnitude->setValue(std::sqrt(a * a + b * b + c * c), xi, y, z);
        }
    return magnitude;
  }

  bool MeshVolumeRegistrationAlgorithm::computeEdgeMap()
  {
    // Cleared first, so that a failure below leaves no map in place of an outdated one.
    m_edgeMap.reset();
    std::unique_ptr<TypedImage<float>> magnitude = computeGradientMagnitude();
    if (!magnitude)
      return false;
    std::size_t const count = magnitude->descriptor().numberOfElements();
    float const* const values = magnitude->pointer();
    // Counted before the magnitude image is moved into a set below.
    std::size_t const unknown =
        static_cast<std::size_t>(std::count_if(values, values + count, [](float v) { return !std::isfinite(v); }));
    GlFilterSet filter(GlFilterSet::Smoothing);
    filter.setHalfKernelSize(m_halfKernelSize);
    if (unknown == 0)
    {
      SharedImageSet magnitudeSet(std::move(magnitude));
      // The set gets the image's matrix, so that the map lies where the image does.
      magnitudeSet.setMatrix(m_image->matrix());
      magnitudeSet.get()->setDirtyMem();
      m_edgeMap = filter.compute(magnitudeSet);
      return m_edgeMap != nullptr;
    }

    // Edge strengths that reach a voxel that is not finite are left out of the smoothing rather than summed: the
    // known ones and their weights are smoothed alike (two channels), and each voxel takes their ratio, the mean of
    // the known strengths within reach. A voxel with none within reach has no edge.
    Log::write(Log::Info, kMeshVolumeCategory,
               "The edge map leaves out {} voxels whose gradient reaches a voxel that is not finite", unknown);
    ImageDescriptor pairDescriptor = magnitude->descriptor();
    pairDescriptor.channels = 2;
    auto knownAndWeight = std::make_unique<TypedImage<float>>(pairDescriptor);
    float* const pair = knownAndWeight->pointer();
    // The pixels are interleaved, strength then weight. An unknown strength enters as 0 with
    // weight 0, so it adds to neither channel.
    for (std::size_t i = 0; i < count; ++i)
    {
      bool const known = std::isfinite(values[i]);
      pair[2 * i] = known ? values[i] : 0.0f;
      pair[2 * i + 1] = known ? 1.0f : 0.0f;
    }
    SharedImageSet pairSet(std::move(knownAndWeight));
    pairSet.setMatrix(m_image->matrix());
    pairSet.get()->setDirtyMem();
    std::unique_ptr<SharedImageSet> const smoothed = filter.compute(pairSet);
    // The ratio below reads two floats per voxel, so a result of another pixel type or channel
    // count is refused.
    auto const* sums = smoothed ? dynamic_cast<TypedImage<float> const*>(smoothed->mem()) : nullptr;
    if (!sums || sums->channels() != 2)
      return false;
    auto edges = std::make_unique<TypedImage<float>>(magnitude->descriptor());
    float const* const sum = sums->pointer();
    float* const edge = edges->pointer();
    // Three neighbours of equal weight with strengths 0.8, 0.4 and unknown smooth to the sum 0.4
    // and the weight 2/3; the ratio is 0.6, the mean of the two known ones. The threshold keeps
    // the division away from weights near 0.
    for (std::size_t i = 0; i < count; ++i)
      edge[i] = sum[2 * i + 1] > kMinimumFiniteWeight ? sum[2 * i] / sum[2 * i + 1] : 0.0f;
    m_edgeMap = std::make_unique<SharedImageSet>(std::move(edges));
    m_edgeMap->setMatrix(m_image->matrix());
    return true;
  }
} // namespace Tarvonix
