// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/Signal.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/processing/MeshVolumes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace Tarvonix
{
  class DataList;
  class DemonsImageRegistration;
  class GlDenseDeformation;
  class Mesh;
  class PointCloud;
  class SharedImage;
  class SharedImageSet;

  /// Registers a closed moving mesh onto a closed fixed mesh through volumes: each mesh becomes an inside label map
  /// and a signed distance map on a grid of spacing "resolution"; the moving side is scaled to the fixed enclosed
  /// volume, centred and aligned rigidly, optionally initialised affinely or by a coarse free-form registration,
  /// and a nested demons registration of the two distance maps refines a dense deformation. That deformation lives
  /// on the fixed volumes and maps moving-space world points to fixed space; it is applied to the saved undeformed
  /// copies of the moving mesh and landmarks, so applying again never accumulates.
  class TARVONIX_REG_EXPORT VolumeBasedMeshRegistrationAlgorithm : public Algorithm, public SignalReceiver
  {
  public:
    enum InitializationMode : int
    {
      RigidScaling = 0,
      Affine = 1,
      FFD = 2,
      None = 3,
    };

    VolumeBasedMeshRegistrationAlgorithm();
    /// Builds both sides' volumes and the nested registration; neither mesh nor the landmarks are owned.
    VolumeBasedMeshRegistrationAlgorithm(Mesh& fixed, Mesh& moving, PointCloud* landmarks);
    ~VolumeBasedMeshRegistrationAlgorithm() override;

    /// Two or three items of which exactly two are meshes (first fixed, second moving); a point cloud among them
    /// becomes the landmarks.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription()
    {
      return "two meshes (fixed, then moving), optionally with a point cloud of landmarks";
    }

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    /// A vertex of either mesh or a landmark that is not finite or lies beyond `PointPositionCheck::kMaxCoordinateMm`,
    /// named with its index: no volume can hold it, and the deformation cannot be sampled there.
    std::string inputRefusal() const override;
    /// Reset, initialisation, demons stage; status 2 for inputs `inputRefusal` refuses (logged, nothing changed), 1
    /// for another invalid state or a failed initialisation. Volumes built
    /// with another "resolution", "subVoxelPrecision" or "memoryLimitMB" than the current ones (set after the
    /// meshes, as the host does when it configures a created algorithm) are rebuilt first.
    void compute() override;
    /// The largest distance of the moving mesh's vertices to the fixed surface; the largest double when unknown.
    virtual double meshError();

    void setMoving(Mesh& moving);
    void setFixed(Mesh const& fixed);
    void setLandmarks(PointCloud* landmarks) { m_landmarks = landmarks; }
    Mesh* moving() const { return m_moving; }
    PointCloud* landmarks() const { return m_landmarks; }
    void setupDemonsRegistration();
    /// Adds bytes to the running memory estimate; true when the estimate exceeds "memoryLimitMB" (or overflows).
    bool checkOutOfMemory(std::uint64_t bytes);
    std::uint64_t memoryCounter() const { return m_memoryCounter; }

    bool isStateValid() const;
    int initialize();
    bool initializeScaling();
    int createEmptyDeformation();
    /// Voxels along one axis of the dense field's grid for a box of `extentMm`: n = ⌈extent / spacing⌉ intervals,
    /// then n + 1 points when n is even and n + 2 when it is odd, so that the grid has a centre voxel.
    static int fieldGridSize(double extentMm, double spacingMm);
    void saveWithoutDeformationIfEmpty();
    int runImageBasedDeformableRegistration();
    int resetDeformation();
    void applyDeformationToMeshAndLandmarks();
    /// Hands over the four volumes; the algorithm drops its references to a volume once its new owner destroys it.
    OwningDataList takeDebugVolumes();

    /// The label volume (first) and signed distance volume (second) of a mesh on one grid, or nothing. With
    /// sub-voxel precision the distances are exact within `exactBandVoxels` of the surface and estimated (at most a
    /// voxel diagonal too far) beyond it; without, they are those of the label map's Euclidean transform.
    static std::pair<std::unique_ptr<SharedImageSet>, std::unique_ptr<SharedImageSet>>
    computeLabelAndDistanceMaps(Mesh const* mesh, double spacing, bool subVoxel, std::optional<std::uint64_t> limitMB,
                                int exactBandVoxels = MeshVolumes::kDefaultExactBandVoxels);

    SharedImageSet* fixedDistanceVolume() const { return m_fixedDistance; }
    SharedImageSet* movingDistanceVolume() const { return m_movingDistance; }
    SharedImageSet* fixedLabelVolume() const { return m_fixedLabel; }
    SharedImageSet* movingLabelVolume() const { return m_movingLabel; }
    DemonsImageRegistration* nestedRegistration() const { return m_demons.get(); }
    /// The dense deformation on the fixed distance volume, when there is one.
    GlDenseDeformation* deformation() const;
    Mesh const* savedMesh() const { return m_savedMesh.get(); }

    Parameter<bool> p_debugMode = {"debugMode", false, this, "Debug Mode"};
    Parameter<double> p_distCutOff = {"distCutOff", 4.0, this, "Distance cut-off"};
    Parameter<bool> p_subVoxelPrecision = {"subVoxelPrecision", true, this};
    Parameter<double> p_resolution = {"resolution", 1.0, this};
    Parameter<std::optional<std::uint64_t>> p_memoryLimitMB = {"memoryLimitMB", std::nullopt, this};
    Parameter<InitializationMode> p_initMode = {"initMode", Affine, this, "Initialization Mode"};
    Parameter<double> p_maximumStretching = {"maximumStretching", 5.0, this};

  private:
    enum class Side
    {
      Fixed,
      Moving
    };
    /// What a side's volumes were built with.
    struct VolumeSettings
    {
      double resolution = 0.0;
      bool subVoxelPrecision = false;
      std::optional<std::uint64_t> memoryLimitMB;
      bool operator==(VolumeSettings const&) const = default;
    };
    VolumeSettings volumeSettings() const;
    /// Rebuilds both sides' volumes and the nested registration (keeping its settings) when the parameters that
    /// shape the volumes changed since they were built; false when that fails (the state is invalid then).
    bool rebuildVolumesForChangedSettings();
    bool buildVolumes(Mesh const& mesh, Side side);
    void clearSide(Side side);
    void watchDestruction(SharedImageSet* volume);
    void forgetVolume(Data const* volume);
    void clampDistances(SharedImageSet& volume) const;
    int initializeAffine(class LinearImageRegistration& registration, Eigen::Matrix4d const& textureToWorldBefore,
                         Eigen::Matrix4d const& fixedPose);
    int initializeFreeForm();

    /// The meshes as given, also when their volumes could not be built.
    Mesh const* m_fixedInput = nullptr;
    Mesh const* m_movingInput = nullptr;
    Mesh const* m_fixed = nullptr;
    Mesh* m_moving = nullptr;
    PointCloud* m_landmarks = nullptr;
    SharedImageSet* m_fixedLabel = nullptr;
    SharedImageSet* m_movingLabel = nullptr;
    SharedImageSet* m_fixedDistance = nullptr;
    SharedImageSet* m_movingDistance = nullptr;
    std::unique_ptr<SharedImageSet> m_ownedFixedDistance;
    std::unique_ptr<SharedImageSet> m_ownedMovingDistance;
    std::unique_ptr<SharedImageSet> m_ownedFixedLabel;
    std::unique_ptr<SharedImageSet> m_ownedMovingLabel;
    std::unique_ptr<DemonsImageRegistration> m_demons;
    std::unique_ptr<Mesh> m_savedMesh;
    std::unique_ptr<PointCloud> m_savedLandmarks;
    std::optional<VolumeSettings> m_fixedSettings;
    std::optional<VolumeSettings> m_movingSettings;
    std::uint64_t m_memoryCounter = 0;
    /// Field images whose release gives back their bytes to the memory estimate, each counted once.
    std::vector<SharedImage const*> m_watchedFields;
  };
} // namespace Tarvonix
