// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/OptimizingAlgorithm.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/optimization/ErrorFunction.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Tarvonix
{
  class DataList;
  class Mesh;
  class SharedImageSet;

  /// Rigid alignment of a surface mesh with a 3-D image: searches the six rigid pose parameters of the mesh that
  /// maximise the mean edge strength of the image at the mesh's vertices, and writes the result into the mesh's
  /// matrix. The edge strength is the smoothed gradient magnitude of the image, computed once and cached until the
  /// smoothing changes. The optimiser is exchangeable (a derivative-free one: no gradient is computed).
  ///
  /// Voxels that are not finite are left out: the gradients that reach them are unknown, and the smoothing averages
  /// the known ones only, so that one NaN voxel does not blank the edges around it.
  class TARVONIX_REG_EXPORT MeshVolumeRegistrationAlgorithm : public OptimizingAlgorithm, public ErrorFunction
  {
  public:
    /// Neither input is owned.
    MeshVolumeRegistrationAlgorithm(Mesh* mesh, SharedImageSet* image);
    ~MeshVolumeRegistrationAlgorithm() override;

    /// Exactly two items: one 3-D image set and one mesh.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription() { return "one volume and one mesh"; }

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    /// A vertex that is not finite or lies beyond `PointPositionCheck::kMaxCoordinateMm`, named with its index: the
    /// mean edge strength cannot sample there.
    std::string inputRefusal() const override;
    /// Status 3 without mesh or image; 2 for a mesh without vertices, one `inputRefusal` refuses, an image without
    /// two finite values (no edge) and a mesh none of whose vertices lies in the image; 1 when no edge reaches the
    /// vertices wherever the search went (the mesh keeps its pose); else 0 after the optimisation. Each failure is
    /// logged with its reason.
    void compute() override;
    std::shared_ptr<Optimizer> createDefaultOptimizer() const override;
    /// After a successful run: the mean edge strength at the vertices before and after it.
    ResultValues resultValues() const override;
    /// After a successful run: the mesh's new world-to-mesh matrix, as translation and Euler angles too.
    std::string resultSummary() const override;

    /// Mean edge strength at the vertices of the mesh moved by the rigid parameters x (relative to its matrix).
    double evaluate(int n, double const* x, double* gradient) override;
    /// No per-sample errors: always empties the list.
    void evaluateError(std::vector<double>& errors) override;

    /// The mesh that the registration moves.
    Mesh* mesh() const { return m_mesh; }
    int diffusionKernelHalfSize() const { return m_halfKernelSize; }
    /// Negative values count as 0; a new value drops the cached edge map.
    void setDiffusionKernelHalfSize(int halfSize);

    /// Builds the edge map of the current image (needs a GL context); false when the image cannot be filtered.
    bool computeEdgeMap();
    SharedImageSet const* edgeMap() const { return m_edgeMap.get(); }
    /// The gradient magnitude of the current image before smoothing, for checks against the GPU result: of the
    /// intensities mapped onto [0, 1] by the range of the finite ones; NaN where a derivative reaches a voxel that
    /// is not finite.
    std::unique_ptr<TypedImage<float>> computeGradientMagnitude() const;
    /// The magnitude's loop: an element is a voxel's three derivatives read and their norm stored, a 20th of a light
    /// element (`ImageSampling::loopThreads`).
    static constexpr double kMagnitudeWork = 0.05;

    Eigen::Matrix4d const& pose() const { return m_pose; }

  private:
    /// Why the image has no edge: no finite voxel, or one value over all of them; empty when it has edges.
    std::string edgelessImageProblem() const;
    /// Why the vertices meet no voxel of the image at the mesh's current pose (with both boxes); empty when one does.
    std::string overlapProblem() const;

    Mesh* m_mesh = nullptr;
    SharedImageSet* m_image = nullptr;
    std::unique_ptr<SharedImageSet> m_edgeMap;
    Eigen::Matrix4d m_pose = Eigen::Matrix4d::Identity();
    int m_halfKernelSize = 10;
    double m_firstValue = 0.0; ///< mean edge strength at the start of the last run
    double m_bestValue = 0.0;  ///< and at its end
  };
} // namespace Tarvonix
