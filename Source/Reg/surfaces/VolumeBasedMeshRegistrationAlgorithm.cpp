// SPDX-License-Identifier: Apache-2.0
#include "Reg/surfaces/VolumeBasedMeshRegistrationAlgorithm.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/LinearImageRegistration.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/features/RegistrationInitAlgorithm.h"
#include "Reg/surfaces/DeformableIcpUtils.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/geometry/MeshProcessing.h"
#include "TarvonixLib/geometry/PointPositionCheck.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/processing/DistanceTransformAlgorithm.h"
#include "TarvonixLib/processing/DistanceVolumeAlgorithm.h"
#include "TarvonixLib/processing/ImagePyramid.h"
#include "TarvonixLib/processing/MeshToLabelMapAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace Tarvonix
{
  namespace
  {
    // Registers two closed meshes by way of images: both are turned into label and signed distance
    // volumes, the distance volumes are registered, and the displacement field moves the moving
    // mesh and its optional landmarks. Setting a mesh builds its volumes; once both sides stand, a
    // nested demons registration is created on them. compute restores the undeformed state,
    // rebuilds volumes whose settings changed, initialises, and then runs the nested stage. The
    // field is attached to the fixed volumes but takes moving-space points to the fixed mesh, and
    // vertices are recomputed from a saved undeformed copy.
    constexpr char const* kVolumeBasedMeshCategory = "Reg.VolumeBasedMeshRegistration";
    constexpr char const* kNestedBlock = "NestedDemonsRegistration";
    // Returned by meshError when there is no distance to report. Being the largest double, it
    // ranks behind any finite error when results are compared.
    constexpr double kUnknownError = std::numeric_limits<double>::max();

    std::uint64_t wholeMB(std::size_t bytes)
    {
      // Rounds down: 1,500,000 bytes count as 1 MB, and anything below 1,048,576 bytes as 0.
      return bytes >> 20;
    }

    Eigen::Vector3d transformPoint(Eigen::Matrix4d const& m, Eigen::Vector3d const& p)
    {
      Eigen::Vector4d const q = m * p.homogeneous();
      // The division by w makes the result right for matrices with a projective row too; for rigid
      // and affine ones w is 1.
      return q.head<3>() / q.w();
    }

    /// Applies a world-space map to every vertex of the mesh (kept in its own coordinates).
    void transformMesh(Mesh& mesh, Eigen::Matrix4d const& worldMap)
    {
      Eigen::Matrix4d const b = mesh.matrixToWorld();
      // The vertices are stored in mesh coordinates, so the world map is wrapped: mesh to world,
      // the map, and back to mesh. The mesh's matrix stays as it is and the whole change goes into
      // the vertices.
      Eigen::Matrix4d const full = b.inverse() * worldMap * b;
      mesh.beginUpdate();
      for (int i = 0; i < mesh.numberOfVertices(); ++i)
        mesh.setVertex(i, transformPoint(full, mesh.vertices()[static_cast<std::size_t>(i)]));
      mesh.endUpdate();
      // The stored normals belong to the old vertex positions, so both kinds are computed again
      // once the vertices are final.
      mesh.computeFaceNormals();
      mesh.computeVertexNormals(Mesh::FaceAngleArea);
    }

    void transformCloud(PointCloud& cloud, Eigen::Matrix4d const& worldMap)
    {
      Eigen::Matrix4d const c = cloud.matrixToWorld();
      // The same wrapping as for the mesh, so that landmarks and mesh undergo the same world
      // movement even if their matrices differ.
      Eigen::Matrix4d const full = c.inverse() * worldMap * c;
      std::vector<Eigen::Vector3d> points = cloud.points();
      for (Eigen::Vector3d& p : points)
        p = transformPoint(full, p);
      cloud.setPoints(std::move(points));
    }

    /// Voxel volume times the count of voxels above 0 of a label set's current image.
    double enclosedVolume(SharedImageSet const& labels)
    {
      MemImage const* image = labels.mem();
      if (!image)
        return 0.0;
      // One sample per pixel is tested, the first channel, which is why the index is multiplied by
      // the channel count.
      double count = 0.0;
      for (std::size_t i = 0; i < image->descriptor().numberOfPixels(); ++i)
        count += image->valueDouble(i * static_cast<std::size_t>(image->channels())) > 0.0 ? 1.0 : 0.0;
      // 1000 voxels above 0 at a spacing of 2 mm along each axis give 8000 cubic millimetres.
      return count * image->descriptor().spacing.prod();
    }

    /// The faces of `mesh` that have an area. Faces of zero area (a repeated vertex, three vertices on a line)
    /// enclose nothing and cross no ray, so a mesh is closed also when it is so without them.
    std::vector<Eigen::Vector3i> facesWithArea(Mesh const& mesh)
    {
      std::vector<Eigen::Vector3i> faces;
      // The test is for a normal of exactly zero. A very thin face with a non-zero normal stays in
      // and takes part in the edge count.
      for (int f = 0; f < mesh.numberOfFaces(); ++f)
        if (!mesh.faceNormal(f).isZero(0.0))
          faces.push_back(mesh.faceVertices(f));
      return faces;
    }

    /// Why `mesh` does not enclose its volume, in words naming it as `role` ("moving mesh \"liver\""): the edges of
    /// its faces with an area that lie in one face only (the rims of holes) or in more than two; empty when every
    /// edge lies in two faces.
    std::string openingsOf(Mesh const& mesh, std::string const& role)
    {
      // The quick test decides the common case. The count below is for meshes that fail it, which
      // may still be closed once their faces without area are left out.
      if (mesh.isWatertight(false))
        return {};
      std::vector<Eigen::Vector3i> const faces = facesWithArea(mesh);
      if (faces.empty())
        return fmt::format("the {} has no face with an area, so it encloses nothing", role);
      std::map<std::pair<int, int>, int> facesPerEdge;
      // The vertex pair is sorted, so the edge 3-7 of one face and 7-3 of its neighbour share one
      // entry. A tetrahedron that lacks a face has three faces and six edges: the three around the
      // hole are counted once, the other three twice.
      for (Eigen::Vector3i const& f : faces)
        for (int corner = 0; corner < 3; ++corner)
          ++facesPerEdge[std::minmax(f[corner], f[(corner + 1) % 3])];
      std::size_t open = 0;
      std::size_t shared = 0;
      for (auto const& [edge, count] : facesPerEdge)
        open += count == 1 ? 1 : 0, shared += count > 2 ? 1 : 0;
      // Closed without the faces that have no area, so there is nothing to report.
      if (open == 0 && shared == 0)
        return {};
      std::vector<std::string> parts;
      if (open > 0)
        parts.push_back(String::counted(open, "edge") + (open == 1 ? " lies" : " lie") +
                        " in one face only (the rim of a hole)");
      if (shared > 0)
        parts.push_back(String::counted(shared, "edge") + (shared == 1 ? " lies" : " lie") +
                        " in more than two faces");
      return fmt::format("the {} is not closed (watertight): {} of its {} edges; volume-based mesh registration "
                         "takes closed meshes only",
                         role, String::join(parts, " and "), facesPerEdge.size());
    }
  } // namespace

  VolumeBasedMeshRegistrationAlgorithm::VolumeBasedMeshRegistrationAlgorithm()
  {
    p_distCutOff.setAttribute("min", "0");
    p_initMode.setAttribute("values", "RigidScaling, Affine, FFD, None");
    // The actions run parts of the work on the current state: initialize stops before the nested
    // registration, and runOnlyDeformable skips scaling and alignment.
    registerAction("initialize", "Initialize", [this] { return initialize(); });
    registerAction("runOnlyDeformable", "Run deformable sub-algorithm",
                   [this] { return runImageBasedDeformableRegistration(); });
    registerAction("resetDeformation", "Reset Deformation", [this] { return resetDeformation(); });
  }

  VolumeBasedMeshRegistrationAlgorithm::VolumeBasedMeshRegistrationAlgorithm(Mesh& fixed, Mesh& moving,
                                                                             PointCloud* landmarks)
    : VolumeBasedMeshRegistrationAlgorithm()
  {
    // With the first mesh set, setupDemonsRegistration returns at once for want of the other
    // side's distance volume; the nested registration comes into being after the second.
    setMoving(moving);
    setFixed(fixed);
    m_landmarks = landmarks;
    setupDemonsRegistration();
  }

  VolumeBasedMeshRegistrationAlgorithm::~VolumeBasedMeshRegistrationAlgorithm()
  {
    // Our own releases below must not call back into a half-destroyed object.
    disconnectAll();
    m_savedLandmarks.reset();
    m_savedMesh.reset();
    // The nested registration holds plain pointers to the distance volumes and therefore goes
    // before them.
    m_demons.reset();
    m_ownedMovingLabel.reset();
    m_ownedFixedLabel.reset();
    m_ownedMovingDistance.reset();
    m_ownedFixedDistance.reset();
  }

  bool VolumeBasedMeshRegistrationAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() < 2 || data.size() > 3)
      return false;
    std::vector<Mesh*> const meshes = data.getSurfaces();
    if (meshes.size() != 2)
      return false;
    if (algorithm)
    {
      // The order of the list decides the roles: the first mesh is fixed, the second is the one
      // that moves. Without a point cloud in the list the landmarks stay null. The caller takes
      // over the new object.
      auto* created = new VolumeBasedMeshRegistrationAlgorithm();
      created->setMoving(*meshes[1]);
      created->setFixed(*meshes[0]);
      std::vector<PointCloud*> const clouds = data.getPointClouds();
      created->m_landmarks = clouds.empty() ? nullptr : clouds.front();
      created->setupDemonsRegistration();
      *algorithm = created;
    }
    return true;
  }

  void VolumeBasedMeshRegistrationAlgorithm::configure(Properties const* properties)
  {
    Algorithm::configure(properties);
    if (!properties)
      return;
    // The nested block can be applied while the nested registration exists, that is, after both
    // meshes have been accepted.
    if (Properties const* nested = properties->subProperties(kNestedBlock); nested && m_demons)
      m_demons->configure(nested);
  }

  void VolumeBasedMeshRegistrationAlgorithm::configuration(Properties* properties) const
  {
    Algorithm::configuration(properties);
    if (!properties || !m_demons)
      return;
    Properties* nested = properties->addSubProperties(kNestedBlock);
    // The nested settings are written in any case; the attribute tells a front end whether to show
    // them.
    nested->setAttribute("hidden", p_debugMode ? "false" : "true");
    m_demons->configuration(nested);
  }

  // ---- volumes -------------------------------------------------------------------------------------------------

  std::pair<std::unique_ptr<SharedImageSet>, std::unique_ptr<SharedImageSet>>
  VolumeBasedMeshRegistrationAlgorithm::computeLabelAndDistanceMaps(Mesh const* mesh, double spacing, bool subVoxel,
                                                                    std::optional<std::uint64_t> limitMB,
                                                                    int exactBandVoxels)
  {
    if (!mesh)
      return {};
    // Two ways to the same pair: with sub-voxel precision the distances come from the mesh and the
    // labels are derived from them, otherwise the labels are made first and the distances are
    // derived from those.
    if (subVoxel)
    {
      DistanceVolumeAlgorithm distanceAlgorithm(mesh);
      distanceAlgorithm.setMemoryLimitMB(limitMB);
      distanceAlgorithm.setSpacing(spacing);
      distanceAlgorithm.setUnsigned(false);
      distanceAlgorithm.setMarginVoxels(20);
      distanceAlgorithm.setExactBandVoxels(exactBandVoxels);
      distanceAlgorithm.compute();
      std::unique_ptr<SharedImageSet> distance = distanceAlgorithm.takeOutput().extractFirstImage();
      // An empty pair tells buildVolumes that the side has failed; it resets both volumes and logs
      // the error.
      if (!distance)
        return {};
      if (limitMB)
      {
        std::uint64_t const m = wholeMB(distance->get()->descriptor().byteSize());
        // The limit has to hold the distance volume and a label map of a quarter of its size, one
        // byte per voxel against four. With a limit of 100 MB, a distance volume of 80 MB passes
        // (20 left, 20 needed) and one of 84 MB does not (16 left, 21 needed).
        if (*limitMB < m || *limitMB - m < m / 4)
        {
          if (*limitMB >= m)
            Log::write(Log::Error, kVolumeBasedMeshCategory, "Not enough memory to allocate label map");
          return {};
        }
      }
      // The label map is the distance volume's inside (distance ≤ 0), on its grid.
      MemImage const& d = *distance->mem();
      Eigen::Vector3i const size = d.descriptor().size();
      auto labels = std::make_unique<TypedImage<unsigned char>>(size.x(), size.y(), size.z(), 1);
      labels->setSpacing(d.descriptor().spacing, true);
      // The distances are converted from stored to original values before the comparison, since a
      // descriptor with a shift would move the zero level. A voxel exactly on the surface counts
      // as inside.
      for (std::size_t i = 0; i < d.descriptor().numberOfPixels(); ++i)
        labels->pointer()[i] = d.descriptor().storedToOriginal(d.valueDouble(i)) <= 0.0 ? 1 : 0;
      auto labelSet = std::make_unique<SharedImageSet>(std::move(labels));
      labelSet->setModality(Data::LabelMap);
      // Size, spacing and matrix all match the distance volume; initializeScaling relies on this
      // when it scales both with one factor.
      labelSet->setMatrix(distance->matrix());
      return {std::move(labelSet), std::move(distance)};
    }
    MeshToLabelMapAlgorithm labelAlgorithm(mesh);
    labelAlgorithm.setMemoryLimitMB(limitMB);
    labelAlgorithm.setSpacing(spacing);
    labelAlgorithm.compute();
    std::unique_ptr<SharedImageSet> labels = labelAlgorithm.takeOutput().extractFirstImage();
    if (!labels)
      return {};
    // The float distance map needs four times the label map's bytes.
    if (limitMB && *limitMB < 4 * wholeMB(labels->get()->descriptor().byteSize()))
      return {};
    DistanceTransformAlgorithm transform(labels.get());
    transform.setMode(DistanceTransformAlgorithm::Signed);
    transform.compute();
    std::unique_ptr<SharedImageSet> distance = transform.takeOutput().extractFirstImage();
    if (!distance)
      return {};
    // The distance volume takes over the label map's pose, so that the two coincide in world
    // space.
    distance->setMatrix(labels->matrix());
    return {std::move(labels), std::move(distance)};
  }

  // Makes the side invalid by clearing its pointers and settings. The owned volumes are left to
  // the caller, and the remembered input mesh stays, so inputRefusal can still examine it.
  void VolumeBasedMeshRegistrationAlgorithm::clearSide(Side side)
  {
    // The nested registration works on both sides' distance volumes: it goes with either side.
    m_demons.reset();
    (side == Side::Moving ? m_movingSettings : m_fixedSettings).reset();
    if (side == Side::Moving)
    {
      m_movingLabel = m_movingDistance = nullptr;
      m_moving = nullptr;
    }
    else
    {
      m_fixedLabel = m_fixedDistance = nullptr;
      m_fixed = nullptr;
    }
  }

  // Builds the label and distance volume of one mesh and makes them that side's current ones. The
  // input pointer is set before any check, so a mesh refused here is still the one compute
  // examines and refuses by name. Such an early refusal returns before the side's existing volumes
  // are touched.
  bool VolumeBasedMeshRegistrationAlgorithm::buildVolumes(Mesh const& mesh, Side side)
  {
    bool const moving = side == Side::Moving;
    (moving ? m_movingInput : m_fixedInput) = &mesh;
    // No grid covers such a vertex; `inputRefusal` names it, and `compute` refuses to run.
    if (!PointPositionCheck::problem(mesh, moving ? "moving" : "fixed").empty())
    {
      setStatus(InvalidInput);
      return false;
    }
    if (std::string const openings =
            openingsOf(mesh, fmt::format("{} mesh \"{}\"", moving ? "moving" : "fixed", mesh.name()));
        !openings.empty())
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "Volume-based mesh registration: {}", openings);
      setStatus(2);
      return false;
    }
    if (mesh.numberOfVertices() <= 3 || mesh.numberOfFaces() <= 3)
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "{}",
                 moving ? "Moving mesh is either empty or not watertight."
                        : "Fixed mesh is either empty or not watertight.");
      setStatus(2);
      return false;
    }
    // Distances are clamped to the cut-off before they are registered: exact ones are needed up to there.
    double const ratio = p_resolution > 0.0 ? p_distCutOff / p_resolution : 0.0;
    double const cutOffVoxels = ratio >= 0.0 ? std::min(ratio, 1000.0) : 0.0;
    int const bandVoxels =
        std::max(MeshVolumes::kDefaultExactBandVoxels, static_cast<int>(std::ceil(cutOffVoxels)) + 1);
    auto [labels, distance] =
        computeLabelAndDistanceMaps(&mesh, p_resolution, p_subVoxelPrecision, p_memoryLimitMB, bandVoxels);
    std::unique_ptr<SharedImageSet>& ownedLabel = moving ? m_ownedMovingLabel : m_ownedFixedLabel;
    std::unique_ptr<SharedImageSet>& ownedDistance = moving ? m_ownedMovingDistance : m_ownedFixedDistance;
    // Read before clearSide sets the pointers to null. They are needed to take the old sizes off
    // the memory counter.
    SharedImageSet* const oldLabel = moving ? m_movingLabel : m_fixedLabel;
    SharedImageSet* const oldDistance = moving ? m_movingDistance : m_fixedDistance;
    // The old volumes are released now: nothing may keep pointing at them.
    clearSide(side);
    if (oldLabel && oldDistance)
    {
      // The old volumes still exist at this point, as the owning pointers are replaced further
      // down. Moving this block below those assignments would read deleted images.
      std::uint64_t const oldBytes =
          oldLabel->get()->descriptor().byteSize() + oldDistance->get()->descriptor().byteSize();
      // The counter is unsigned. Taking off at most its own value stops it at 0, where a plain
      // subtraction could wrap round to a huge number.
      m_memoryCounter -= std::min(m_memoryCounter, oldBytes);
    }
    ownedLabel = std::move(labels);
    ownedDistance = std::move(distance);
    // Both volumes or neither: one without the other is discarded, so that label and distance
    // always belong together.
    if (!ownedLabel || !ownedDistance)
    {
      ownedLabel.reset();
      ownedDistance.reset();
      Log::write(Log::Error, kVolumeBasedMeshCategory, "{}",
                 moving ? "Error computing moving distance transform" : "Error computing fixed distance transform");
      setStatus(1);
      return false;
    }
    (moving ? m_movingLabel : m_fixedLabel) = ownedLabel.get();
    (moving ? m_movingDistance : m_fixedDistance) = ownedDistance.get();
    // The moving mesh is stored without const because scaling and deformation write to its
    // vertices. setMoving takes it as a non-const reference, so the cast gives back what the
    // caller granted.
    if (moving)
      m_moving = const_cast<Mesh*>(&mesh);
    else
      m_fixed = &mesh;
    if (checkOutOfMemory(ownedLabel->get()->descriptor().byteSize() + ownedDistance->get()->descriptor().byteSize()))
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "{}",
                 moving ? "Out of memory in vertebra mapping after computing moving distance transform"
                        : "Out of memory in vertebra mapping after computing fixed distance transform");
      clearSide(side);
      return false;
    }
    (moving ? m_movingSettings : m_fixedSettings) = volumeSettings();
    // Reached when both volumes stand. clearSide emptied the settings before, so a side whose
    // build failed after that point does not match the wanted settings.
    return true;
  }

  VolumeBasedMeshRegistrationAlgorithm::VolumeSettings VolumeBasedMeshRegistrationAlgorithm::volumeSettings() const
  {
    return {p_resolution, p_subVoxelPrecision, p_memoryLimitMB};
  }

  bool VolumeBasedMeshRegistrationAlgorithm::rebuildVolumesForChangedSettings()
  {
    VolumeSettings const wanted = volumeSettings();
    // Resolution, sub-voxel precision and memory limit are compared for both sides, which may have
    // been built at different times.
    if (m_movingSettings == wanted && m_fixedSettings == wanted)
      return true;
    Log::write(Log::Info, kVolumeBasedMeshCategory, "Rebuilding the mesh volumes at a resolution of {} mm", wanted.resolution);
    // Has to be read before buildVolumes, since clearSide empties the settings it looks at.
    bool const subVoxelChanged = !m_movingSettings || m_movingSettings->subVoxelPrecision != wanted.subVoxelPrecision;
    // The rebuild destroys the nested registration, so its configuration is saved here and given
    // to the new one below.
    Properties nested;
    if (m_demons)
      m_demons->configuration(&nested);
    // The member pointers are set to null during the rebuild; the references keep hold of the two
    // meshes.
    Mesh& moving = *m_moving;
    Mesh const& fixed = *m_fixed;
    if (!buildVolumes(moving, Side::Moving) || !buildVolumes(fixed, Side::Fixed))
      return false;
    // Both sides were built without error, so this creates the nested registration and the calls
    // on it below have an object.
    setupDemonsRegistration();
    // The nested registration keeps what it was configured with, except the final smoothing, which follows the
    // sub-voxel setting when that changed.
    m_demons->configure(&nested);
    // Comes after the saved configuration has been restored, because that still contains the final
    // smoothing of the previous sub-voxel setting and would overwrite it.
    if (subVoxelChanged)
    {
      Properties finalStep;
      finalStep.setParam("noSmoothingFinalStep", wanted.subVoxelPrecision);
      m_demons->configure(&finalStep);
    }
    return true;
  }

  void VolumeBasedMeshRegistrationAlgorithm::setMoving(Mesh& moving)
  {
    if (buildVolumes(moving, Side::Moving))
      setupDemonsRegistration();
  }

  void VolumeBasedMeshRegistrationAlgorithm::setFixed(Mesh const& fixed)
  {
    if (buildVolumes(fixed, Side::Fixed))
      setupDemonsRegistration();
  }

  bool VolumeBasedMeshRegistrationAlgorithm::checkOutOfMemory(std::uint64_t bytes)
  {
    // Compared by subtraction, since adding first could wrap round and make a huge request look
    // small.
    if (bytes > std::numeric_limits<std::uint64_t>::max() - m_memoryCounter)
    {
      // An estimate beyond 64 bits is beyond any memory.
      Log::write(Log::Error, kVolumeBasedMeshCategory,
                 "Memory counter would overflow when adding {} bytes to current usage of {} bytes", bytes,
                 m_memoryCounter);
      setStatus(1);
      return true;
    }
    m_memoryCounter += bytes;
    std::optional<std::uint64_t> const limit = p_memoryLimitMB.value();
    // Shifting a limit of 2^44 MB or more to bytes would not fit into 64 bits, and no 64-bit
    // counter can exceed it, so it counts as no limit. A limit of 1024 MB becomes 1,073,741,824
    // bytes.
    if (limit && (*limit >= (std::uint64_t(1) << 44) ? false : m_memoryCounter > (*limit << 20)))
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "Estimated total memory consumption of {} bytes exceeds limit of {} MB",
                 m_memoryCounter, *limit);
      setStatus(1);
      return true;
    }
    return false;
  }

  void VolumeBasedMeshRegistrationAlgorithm::setupDemonsRegistration()
  {
    // Called after either mesh is set, so one side may still be missing; the call for the other
    // side then does the work.
    if (!m_movingDistance || !m_fixedDistance)
      return;
    m_demons = std::make_unique<DemonsImageRegistration>(m_movingDistance, m_fixedDistance, false);
    Properties settings;
    // Starts from the nested registration's own configuration and changes two entries, so the rest
    // keeps its defaults.
    m_demons->configuration(&settings);
    settings.setParam("noSmoothingFinalStep", p_subVoxelPrecision.value());
    settings.setParam("restrictToInputs", false);
    m_demons->configure(&settings);
  }

  bool VolumeBasedMeshRegistrationAlgorithm::isStateValid() const
  {
    // The nested registration is part of the condition. As clearSide removes it, the loss of
    // either side makes the state invalid until that side is built again.
    return m_fixed && m_moving && m_fixedDistance && m_movingDistance && m_fixedLabel && m_movingLabel && m_demons;
  }

  GlDenseDeformation* VolumeBasedMeshRegistrationAlgorithm::deformation() const
  {
    // Null when there is no field or when the field is not a dense one.
    return m_fixedDistance ? dynamic_cast<GlDenseDeformation*>(m_fixedDistance->deformation()) : nullptr;
  }

  // ---- initialisation ------------------------------------------------------------------------------------------

  void VolumeBasedMeshRegistrationAlgorithm::clampDistances(SharedImageSet& volume) const
  {
    MemImage* image = volume.mem();
    double const cut = p_distCutOff;
    // Values are converted to original units for the clamp and back for storing. The running index
    // is split into coordinates: with width 4 and height 3, element 17 is x = 1, y = 1, z = 1.
    // This takes the volume to have one channel.
    ImageDescriptor const& d = image->descriptor();
    for (std::size_t i = 0; i < d.numberOfElements(); ++i)
      image->setValueDouble(d.originalToStored(std::clamp(d.storedToOriginal(image->valueDouble(i)), -cut, cut)),
                            static_cast<int>(i % d.width), static_cast<int>((i / d.width) % d.height),
                            static_cast<int>(i / (static_cast<std::size_t>(d.width) * d.height)));
    volume.get()->setDirtyMem();
  }

  bool VolumeBasedMeshRegistrationAlgorithm::initializeScaling()
  {
    if (!isStateValid())
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "initializeScaling called in invalid state");
      return false;
    }
    // In mode None the meshes keep their size, and the distances are still clamped below.
    if (p_initMode != None)
    {
      double const fixedVolume = enclosedVolume(*m_fixedLabel);
      double const movingVolume = enclosedVolume(*m_movingLabel);
      // Stretching is a length ratio, so its cube bounds the volume ratio: 1.5 allows volumes to
      // differ by a factor of up to 3.375 either way. An empty fixed or moving label map fails the
      // test as well, which keeps the division below away from 0.
      double const e = std::pow(p_maximumStretching.value(), 3.0);
      if (!(movingVolume > 0.0) || movingVolume > fixedVolume * e || fixedVolume > e * movingVolume)
      {
        Log::write(Log::Error, kVolumeBasedMeshCategory, "Relative mesh scaling exceeds maximum stretching parameter");
        return false;
      }
      // Fixed and moving volumes of 8000 and 1000 give s = 2, the factor for lengths.
      double const s = std::cbrt(fixedVolume / movingVolume);
      Log::write(Log::Info, kVolumeBasedMeshCategory, "Expanding moving mesh by {}", s);
      // Distances scale with the geometry; the volumes' spacing grows about their centres.
      SharedImage& distance = *m_movingDistance->get();
      MemImage& values = *distance.mem();
      // Larger spacing alone would leave the old millimetre values in the volume: a point 3 mm
      // from the surface is 6 mm away after scaling by 2. The cast takes the distance volume to
      // hold floats.
      for (std::size_t i = 0; i < values.descriptor().numberOfElements(); ++i)
        static_cast<float*>(values.data())[i] *= static_cast<float>(s);
      // Must be taken before the spacing changes, because it describes where the texture lay in
      // the unscaled volume.
      Eigen::Matrix4d const worldToTexture = distance.worldToTextureMatrix();
      for (SharedImageSet* set : {m_movingDistance, m_movingLabel})
      {
        SharedImage& image = *set->get();
        image.mem()->setSpacing(image.descriptor().spacing * s, true);
        // An existing GL copy of the image carries its own spacing, which is brought in line with
        // the new one.
        if (image.hasGl())
          image.gl()->setSpacing(image.descriptor().spacing, true);
        image.setDirtyMem();
      }
      // The old world position goes to texture coordinates and from there to the world through the
      // enlarged volume. Mesh and landmarks so follow exactly the scaling about the centre that
      // the volume has undergone.
      Eigen::Matrix4d const scaling = distance.textureToWorldMatrix() * worldToTexture;
      transformMesh(*m_moving, scaling);
      if (m_landmarks)
        transformCloud(*m_landmarks, scaling);
    }
    // Comes after the scaling, so the cut-off applies to millimetres at the final size. With a
    // cut-off of 10, distances of 25 and -25 become 10 and -10.
    clampDistances(*m_movingDistance);
    clampDistances(*m_fixedDistance);
    return true;
  }

  void VolumeBasedMeshRegistrationAlgorithm::saveWithoutDeformationIfEmpty()
  {
    // An existing copy is kept, since the mesh may already be deformed by then. Callers that want
    // a new reference state reset the copies first.
    if (m_moving && !m_savedMesh)
      m_savedMesh = m_moving->clone();
    if (m_landmarks && !m_savedLandmarks)
      m_savedLandmarks = m_landmarks->clone();
  }

  int VolumeBasedMeshRegistrationAlgorithm::initialize()
  {
    if (!initializeScaling())
      return 1;
    resetDeformation();
    if (p_initMode == None)
    {
      // Drops the reference of an earlier run, so that the current mesh and landmarks become the
      // undeformed state.
      m_savedMesh.reset();
      m_savedLandmarks.reset();
      saveWithoutDeformationIfEmpty();
      return 0;
    }
    std::vector<Data*> linked{m_movingDistance, m_movingLabel, m_moving};
    if (m_landmarks)
      linked.push_back(m_landmarks);
    // Ties the label map, the mesh and the landmarks to the moving distance volume while it is
    // being aligned; the object has to live through the registrations that follow.
    LinkPose const link(linked);

    RegistrationInitAlgorithm centring(*m_fixedDistance, *m_movingDistance);
    centring.compute();

    // Rigid stage on the clamped distance volumes, compared by squared differences. Both hold
    // millimetres, so equal values mean equal distance from the surface.
    LinearImageRegistration registration(m_fixedDistance, m_movingDistance);
    registration.setSimilarityMeasure(SimilarityMeasureFactory::SSD);
    registration.setAffine(false);
    registration.compute();

    // Both are read before the affine stage, which moves the fixed volume and has to be expressed
    // relative to this position.
    Eigen::Matrix4d const textureToWorldBefore = m_fixedDistance->get(0)->textureToWorldMatrix();
    Eigen::Matrix4d const fixedPose = m_fixedDistance->matrix();
    // The reference copies are made anew after the rigid stage: the field is defined for the
    // rigidly aligned mesh, and applying it to an earlier copy would mix the two steps.
    m_savedMesh.reset();
    m_savedLandmarks.reset();
    saveWithoutDeformationIfEmpty();

    if (p_initMode == Affine)
    {
      if (int const result = initializeAffine(registration, textureToWorldBefore, fixedPose); result != 0)
        return result;
    }
    else if (p_initMode == FFD)
    {
      if (int const result = initializeFreeForm(); result != 0)
        return result;
    }
    // The affine and free-form modes leave a field behind that the mesh has to follow. After the
    // purely rigid mode there is normally none and the mesh is already in place.
    if (m_fixedLabel->deformation())
      applyDeformationToMeshAndLandmarks();
    return 0;
  }

  int VolumeBasedMeshRegistrationAlgorithm::initializeAffine(LinearImageRegistration& registration,
                                                             Eigen::Matrix4d const& textureToWorldBefore,
                                                             Eigen::Matrix4d const& fixedPose)
  {
    registration.setAffine(true);
    registration.setSimilarityMeasure(SimilarityMeasureFactory::SSD);
    if (auto* nl = dynamic_cast<OptimizerNL*>(registration.optimizer().get()))
      nl->setStepSize(4.0);
    // Swapped roles: the fixed distance volume moves onto the (rigidly aligned) moving one.
    registration.setImage1(m_movingDistance);
    registration.setImage2(m_fixedDistance);
    registration.setProgress(progress());
    registration.compute();
    // Read before the pose is put back in the next statement. The fixed volume returns to its
    // place and the affine movement lives on in the field alone.
    Eigen::Matrix4d const textureToWorldAfter = m_fixedDistance->get(0)->textureToWorldMatrix();
    m_fixedDistance->setMatrix(fixedPose);

    GlDenseDeformation* field = dynamic_cast<GlDenseDeformation*>(m_fixedLabel->deformation());
    if (!field)
    {
      if (int const code = createEmptyDeformation(); code != 0)
      {
        Log::write(Log::Error, kVolumeBasedMeshCategory, "Failed to create empty deformation");
        return code;
      }
      field = dynamic_cast<GlDenseDeformation*>(m_fixedLabel->deformation());
    }
    // u(y) = D · (y, 1) with D = T_old · T_new⁻¹ − I: a moving-space point y goes to the fixed position that the
    // affine registration laid onto it.
    Eigen::Matrix4d const d = textureToWorldBefore * textureToWorldAfter.inverse() - Eigen::Matrix4d::Identity();
    SharedImage& image = field->displacementField();
    MemImage& values = *image.mem();
    Eigen::Matrix4d const pixelToWorld = image.pixelToWorldMatrix();
    Eigen::Vector3i const size = values.descriptor().size();
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          // Field voxels are evaluated at their world position, and the displacement is in world
          // millimetres, which is how applyDeformationToMeshAndLandmarks adds it.
          Eigen::Vector4d const world = pixelToWorld * Eigen::Vector4d(x, y, z, 1.0);
          Eigen::Vector4d const u = d * world;
          for (int c = 0; c < 3; ++c)
            values.setValueDouble(values.descriptor().originalToStored(u[c]), x, y, z, c);
        }
    // The values were written to main memory directly, so the image and the field are both told of
    // the change.
    image.setDirtyMem();
    field->setChanged();
    return 0;
  }

  int VolumeBasedMeshRegistrationAlgorithm::initializeFreeForm()
  {
    if (int const code = createEmptyDeformation(); code != 0)
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "Failed to create empty deformation");
      return code;
    }
    // This shared pointer keeps the dense field alive while both fixed sets are detached from it
    // below. The free-form result is copied into it at the end.
    std::shared_ptr<Deformation> const field = m_fixedLabel->sharedDeformation();
    ImagePyramid movingPyramid(m_movingDistance->getShared(), false, false, true);
    ImagePyramid fixedPyramid(m_fixedDistance->getShared(), false, false, true);
    movingPyramid.createLevels(2);
    fixedPyramid.createLevels(2);
    std::shared_ptr<SharedImage> const movingCoarse = movingPyramid.sharedLevel(movingPyramid.numberOfLevels() - 1);
    std::shared_ptr<SharedImage> const fixedCoarse = fixedPyramid.sharedLevel(fixedPyramid.numberOfLevels() - 1);
    // The registration works on the coarse level, so each pyramid needs at least one level beyond
    // the full resolution.
    if (movingPyramid.numberOfLevels() < 2 || fixedPyramid.numberOfLevels() < 2 || !movingCoarse || !fixedCoarse)
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "Failed to create image pyramid for FFD initialization");
      return 1;
    }
    SharedImageSet movingSet(movingCoarse);
    SharedImageSet fixedSet(fixedCoarse);
    m_fixedLabel->setDeformation(nullptr);
    m_fixedDistance->setDeformation(nullptr);

    int status = 1;
    {
      FFDImageRegistration registration(&movingSet, &fixedSet);
      registration.setSmoothness(0.0);
      registration.initializeTransformationModel();
      if (std::shared_ptr<FreeFormDeformation> const ffd = registration.deformation())
        ffd->setSubdivisions(Eigen::Vector3i(2, 2, 2), true);
      registration.setDefaultOptimizer();
      if (std::shared_ptr<Optimizer> const search = registration.optimizer())
      {
        search->setStepSize(5.0);
        // The tolerance is set in relation to the step: 0.1 / 5 = 0.02, so tolerance times step
        // stays 0.1 if the step is changed.
        search->setTolerance(0.1 / search->stepSize());
      }
      registration.setProgress(progress());
      registration.compute();
      status = registration.status();
      if (status == 0 && fixedSet.deformation())
      {
        // The field came from createEmptyDeformation, which makes a dense one, so the cast holds.
        // Attaching the same object to label and distance volume keeps the two in step.
        auto* dense = dynamic_cast<GlDenseDeformation*>(field.get());
        dense->copyFrom(*fixedSet.deformation());
        m_fixedLabel->setDeformation(field);
        m_fixedDistance->setDeformation(field);
        return 0;
      }
    }
    Log::write(Log::Error, kVolumeBasedMeshCategory, "Failed to compute FFD registration");
    // A run that reports success without leaving a deformation still counts as a failure, so 0 is
    // turned into 1.
    return status == 0 ? 1 : status;
  }

  int VolumeBasedMeshRegistrationAlgorithm::fieldGridSize(double extentMm, double spacingMm)
  {
    // The result is odd and has at least one voxel more than the extent needs: 10 mm at 1 mm gives
    // 11, and 9 mm gives 11 too. The small subtraction keeps a quotient like 10.0000000001 from
    // being rounded up to 11.
    int const n = static_cast<int>(std::ceil(extentMm / spacingMm - 1e-9));
    return n % 2 == 0 ? n + 1 : n + 2;
  }

  // Creates a dense field that covers the moving volume and the fixed one at their current poses,
  // and attaches it to the fixed distance and label volumes. The grid follows the axes and the
  // spacing of the moving volume.
  int VolumeBasedMeshRegistrationAlgorithm::createEmptyDeformation()
  {
    SharedImage const& moving = *m_movingDistance->get();
    SharedImage const& fixed = *m_fixedDistance->get();
    Eigen::Vector3d const em = moving.descriptor().extent();
    Eigen::Vector3d const ef = fixed.descriptor().extent();
    Eigen::AlignedBox3d box(-em / 2, em / 2);
    // Fixed image coordinates to world, then world to moving image coordinates. The box starts as
    // the moving volume centred on its origin and is widened by the eight fixed corners.
    Eigen::Matrix4d const fixedToMoving = moving.matrix() * fixed.matrixToWorld();
    for (int corner = 0; corner < 8; ++corner)
    {
      Eigen::Vector3d const c((corner & 1 ? 0.5 : -0.5) * ef.x(), (corner & 2 ? 0.5 : -0.5) * ef.y(),
                              (corner & 4 ? 0.5 : -0.5) * ef.z());
      box.extend(transformPoint(fixedToMoving, c));
    }
    double const s = moving.descriptor().spacing.x();
    Eigen::Vector3i dims;
    for (int a = 0; a < 3; ++a)
      dims[a] = fieldGridSize(box.max()[a] - box.min()[a], s);
    // The centre snapped onto the moving volume's voxel lattice (truncated toward zero, as 32-bit integers).
    Eigen::Vector3d const firstVoxel = (moving.pixelToImageMatrix() * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
    Eigen::Vector3d centre = box.center();
    // With the first voxel at -9.5, a spacing of 1 and a box centre of 0.3, the quotient 9.8 is
    // cut to 9 and the centre lands on -0.5, a voxel centre. As the field has an odd number of
    // voxels, its middle voxel sits there and the whole grid coincides with the moving lattice.
    // The voxels added by fieldGridSize make up for the shift.
    for (int a = 0; a < 3; ++a)
      centre[a] = firstVoxel[a] + s * static_cast<std::int32_t>((centre[a] - firstVoxel[a]) / s);
    Eigen::Matrix4d translation = Eigen::Matrix4d::Identity();
    translation.block<3, 1>(0, 3) = centre;
    Eigen::Matrix4d const gridToWorld = moving.matrixToWorld() * translation;

    // Pixel type and the remaining properties are those of the moving distance volume; size,
    // channel count and spacing are replaced, with one channel for each displacement component.
    ImageDescriptor descriptor = moving.descriptor();
    descriptor.width = dims.x();
    descriptor.height = dims.y();
    descriptor.slices = dims.z();
    descriptor.channels = 3;
    descriptor.setSpacing(Eigen::Vector3d::Constant(s), true);
    if (checkOutOfMemory(descriptor.byteSize()))
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "Out of memory check failed during creating empty deformation");
      return 4;
    }
    auto field = std::make_shared<GlDenseDeformation>(descriptor);
    // The field takes a world-to-grid matrix, as the other objects here do with theirs, hence the
    // inverse.
    field->setTransformation(gridToWorld.inverse());
    m_fixedDistance->setDeformation(field);
    m_fixedLabel->setDeformation(field);
    return 0;
  }

  // ---- deformable stage and application ------------------------------------------------------------------------

  std::string VolumeBasedMeshRegistrationAlgorithm::inputRefusal() const
  {
    // Works on the meshes as they were given, not on those accepted by buildVolumes, so the reason
    // for a refusal can still be named. Positions come first, because the span and edge tests make
    // sense for usable coordinates only.
    for (auto const& [data, role] : {std::pair<Data const*, char const*>{m_fixedInput, "fixed"},
                                     std::pair<Data const*, char const*>{m_movingInput, "moving"},
                                     std::pair<Data const*, char const*>{m_landmarks, "landmark"}})
      if (data)
        if (std::string problem = PointPositionCheck::problem(*data, role); !problem.empty())
          return problem;
    // A mesh collapsed onto a line or a point encloses no volume: its label map and distance volume hold nothing.
    for (auto const& [mesh, role] : {std::pair{m_fixedInput, "fixed mesh's vertices"},
                                     std::pair{m_movingInput, "moving mesh's vertices"}})
      if (mesh)
        if (std::string refusal = DeformableIcpUtils::spanRefusal(DeformableIcpUtils::meshVerticesToMatX3(*mesh, true),
                                                                  role, "volume-based mesh registration");
            !refusal.empty())
          return refusal;
    for (auto const& [mesh, role] : {std::pair{m_fixedInput, "fixed"}, std::pair{m_movingInput, "moving"}})
      if (mesh)
        if (std::string openings = openingsOf(*mesh, fmt::format("{} mesh \"{}\"", role, mesh->name()));
            !openings.empty())
          return openings;
    return {};
  }

  void VolumeBasedMeshRegistrationAlgorithm::compute()
  {
    if (std::string const refusal = inputRefusal(); !refusal.empty())
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "Volume-based mesh registration: {}", refusal);
      setStatus(InvalidInput);
      return;
    }
    // Stands for the early returns below unless a later step sets a more specific status.
    setStatus(1);
    if (!isStateValid())
      return;
    // Precedes the rebuild, so that new volumes are made from the undeformed mesh and not from the
    // result of the last run.
    resetDeformation();
    if (!rebuildVolumesForChangedSettings())
      return;
    if (initialize() != 0)
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "Initialization failed");
      setStatus(1);
      return;
    }
    setStatus(runImageBasedDeformableRegistration());
  }

  int VolumeBasedMeshRegistrationAlgorithm::runImageBasedDeformableRegistration()
  {
    if (!isStateValid())
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "Algorithm has not been initialized correctly");
      return 1;
    }
    // Matters when this stage is started on its own: without a saved copy
    // applyDeformationToMeshAndLandmarks would leave the mesh where it is.
    saveWithoutDeformationIfEmpty();
    // After an affine or free-form initialisation a field exists and the nested registration goes
    // on from it; otherwise an empty one is created.
    if (!m_fixedDistance->deformation())
    {
      if (int const code = createEmptyDeformation(); code != 0)
      {
        Log::write(Log::Error, kVolumeBasedMeshCategory, "Failed to create empty deformation");
        return code;
      }
    }
    Deformation* field = m_fixedDistance->deformation();
    // Lets mesh and landmarks follow while the nested registration runs, both when the field
    // changes and, through the second connection, when the image reports a changed deformation.
    SignalConnection const changed = field->signalDeformationChanged.connect(this, [this](DeformationEvent const&)
                                                                             { applyDeformationToMeshAndLandmarks(); });
    SignalConnection const replaced = m_fixedDistance->get()->signalDeformationChanged.connect(
        this, [this](SharedImage const*) { applyDeformationToMeshAndLandmarks(); });
    m_demons->setProgress(progress());
    m_demons->compute();
    // The connections are const, so a copy is disconnected. Left in place, the handlers would go
    // on moving the mesh on later field changes outside this stage.
    SignalConnection(changed).disconnect();
    SignalConnection(replaced).disconnect();
    // Brings the mesh to the final field, whichever updates were signalled on the way. The normals
    // follow once here, since the repeated updates do not compute them.
    applyDeformationToMeshAndLandmarks();
    m_moving->computeFaceNormals();
    m_moving->computeVertexNormals(Mesh::FaceAngleArea);
    return m_demons->status();
  }

  void VolumeBasedMeshRegistrationAlgorithm::applyDeformationToMeshAndLandmarks()
  {
    // Starts from the saved copies and not from the current vertices, so that repeated calls
    // replace the result and do not add one displacement to another.
    Deformation const* field = m_fixedDistance ? m_fixedDistance->deformation() : nullptr;
    if (!field)
      return;
    if (m_moving && m_savedMesh)
    {
      Eigen::Matrix4d const savedToWorld = m_savedMesh->matrixToWorld();
      Eigen::Matrix4d const worldToMoving = m_moving->matrix();
      // The smaller count keeps both vertex lists in range if the mesh was changed after the copy
      // was made.
      int const n = std::min(m_moving->numberOfVertices(), m_savedMesh->numberOfVertices());
      m_moving->beginUpdate();
      for (int i = 0; i < n; ++i)
      {
        // The field is looked up at the undeformed world position p, and the vertex goes to p +
        // u(p): p = (12, 0, 0) with u = (-5, 0, 0) gives (7, 0, 0), which is then written in the
        // moving mesh's own coordinates.
        Eigen::Vector3d const p = transformPoint(savedToWorld, m_savedMesh->vertices()[static_cast<std::size_t>(i)]);
        m_moving->setVertex(i, transformPoint(worldToMoving, p + field->displacement(p)));
      }
      m_moving->endUpdate();
    }
    if (m_landmarks && m_savedLandmarks)
    {
      Eigen::Matrix4d const savedToWorld = m_savedLandmarks->matrixToWorld();
      Eigen::Matrix4d const worldToCloud = m_landmarks->matrix();
      std::vector<Eigen::Vector3d> points;
      points.reserve(m_savedLandmarks->points().size());
      for (Eigen::Vector3d const& q : m_savedLandmarks->points())
      {
        Eigen::Vector3d const p = transformPoint(savedToWorld, q);
        points.push_back(transformPoint(worldToCloud, p + field->displacement(p)));
      }
      m_landmarks->setPoints(std::move(points));
    }
  }

  int VolumeBasedMeshRegistrationAlgorithm::resetDeformation()
  {
    // Returns 1 and changes nothing unless both sides are complete, which also ensures the
    // pointers used below.
    if (!isStateValid())
      return 1;
    // The saved copies are kept after restoring, so a further reset or run starts from the same
    // state.
    if (m_savedMesh)
      *m_moving = *m_savedMesh;
    if (m_savedLandmarks && m_landmarks)
      *m_landmarks = *m_savedLandmarks;
    if (auto* dense = dynamic_cast<GlDenseDeformation*>(m_fixedDistance->deformation()))
    {
      SharedImage const* fieldImage = &dense->displacementField();
      // createEmptyDeformation has added the field's bytes to the memory counter; they come off
      // when its image is destroyed. The list prevents a second handler for the same image, which
      // would subtract them twice.
      if (std::find(m_watchedFields.begin(), m_watchedFields.end(), fieldImage) == m_watchedFields.end())
      {
        // Taken now and captured by value, because the image is already being destroyed when the
        // handler runs. The handler also removes the address from the list, as a later field may
        // be allocated at the same place.
        std::uint64_t const bytes = fieldImage->descriptor().byteSize();
        m_watchedFields.push_back(fieldImage);
        dense->displacementField().signalDestroyed.connect(this,
                                                           [this, bytes](SharedImage const* released)
                                                           {
                                                             m_memoryCounter -= std::min(m_memoryCounter, bytes);
                                                             std::erase(m_watchedFields, released);
                                                           });
      }
    }
    // Detaching may destroy the field at once, so the handler above has to be connected by then.
    for (SharedImageSet* set : {m_fixedDistance, m_fixedLabel, m_movingDistance, m_movingLabel})
      set->setDeformation(nullptr);
    return 0;
  }

  double VolumeBasedMeshRegistrationAlgorithm::meshError()
  {
    if (!m_moving || !m_fixed)
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "Not in mesh mode");
      return kUnknownError;
    }
    // The result is the largest of the computed distances between the moving and the fixed mesh as
    // they are now; an empty list gives 0.
    std::vector<double> distances;
    if (!MeshProcessing::Geometry::meshDistance(*m_moving, *m_fixed, distances, true, false))
    {
      Log::write(Log::Error, kVolumeBasedMeshCategory, "Failed to compute mesh-mesh distances");
      return kUnknownError;
    }
    double largest = 0.0;
    for (double d : distances)
      if (std::isnan(d) || !(d <= largest))
        largest = d;
    return largest;
  }

  void VolumeBasedMeshRegistrationAlgorithm::forgetVolume(Data const* volume)
  {
    // The pointer is compared and not followed, since the volume is in the middle of its
    // destruction. Label or distance, the loss of one invalidates the whole side.
    if (volume == m_fixedDistance || volume == m_fixedLabel)
      clearSide(Side::Fixed);
    else if (volume == m_movingDistance || volume == m_movingLabel)
      clearSide(Side::Moving);
  }

  void VolumeBasedMeshRegistrationAlgorithm::watchDestruction(SharedImageSet* volume)
  {
    // Needed for volumes that belong to someone else; those still owned here are replaced through
    // buildVolumes, which updates the pointers itself.
    volume->signalDestroyed.connect(this, [this](Data const* data) { forgetVolume(data); });
  }

  // Hands the volumes over to the caller while the registration goes on using them through its
  // plain pointers. A second call returns an empty list unless volumes have been built again in
  // the meantime.
  OwningDataList VolumeBasedMeshRegistrationAlgorithm::takeDebugVolumes()
  {
    if (m_ownedMovingDistance)
      m_ownedMovingDistance->setName("Distance volume moving mesh");
    if (m_ownedFixedDistance)
      m_ownedFixedDistance->setName("Distance volume fixed mesh");
    OwningDataList list;
    for (std::unique_ptr<SharedImageSet>* owned :
         {&m_ownedMovingDistance, &m_ownedFixedDistance, &m_ownedMovingLabel, &m_ownedFixedLabel})
      if (*owned)
      {
        // The new owner may delete it while we still refer to it.
        watchDestruction(owned->get());
        list.add(std::move(*owned));
      }
    return list;
  }
} // namespace Tarvonix
