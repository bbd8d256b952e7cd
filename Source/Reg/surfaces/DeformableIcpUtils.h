// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/surfaces/CgWithReusedCholeskyPreconditioning.h"

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace Tarvonix
{
  class Mesh;
  class NearestNeighborSearch;
  class PointCloud;

  /// Numerical pieces of the deformable ICP code: the weighted similarity fit after Umeyama and its RANSAC variant,
  /// the radial-basis-function Laplacian of a point set, thin wrappers of the nearest-neighbour search, and the
  /// conversions between host point clouds and meshes and the n x 3 point matrices (one point per row) of the ICP
  /// code.
  ///
  /// Fitted similarities are triples (R, s, t) for row vectors: a moving point m maps to s · m · R + t.
  namespace DeformableIcpUtils
  {
    using MatX3 = Eigen::MatrixX3d;
    using Similarity = std::tuple<Eigen::Matrix3d, double, Eigen::Vector3d>;

    /// Weighted least-squares similarity (with `withScaling`) or rigid transformation mapping the moving rows onto
    /// the fixed rows (Umeyama 1991, closed form through the SVD of the cross-covariance). `weights` (null for none)
    /// take part only when there is one per row and their sum is at least 1e-9; otherwise the error is logged and
    /// the fit is unweighted. Sets of different sizes or without rows give the identity. A cross-covariance of
    /// rank below 3 (coincident, collinear or coplanar points, tested absolutely with 1e-9) gives the translation
    /// between the means only. Without `allowReflection` the result is a proper rotation.
    TARVONIX_REG_EXPORT Similarity umeyama(MatX3 const& fixedPoints, MatX3 const& movingPoints,
                                           Eigen::VectorXd const* weights, bool withScaling, bool allowReflection);

    /// `umeyama` made robust against wrong pairs: fits hypotheses to `sampleSize` random pairs (seed 42 at every
    /// call, so equal inputs give equal results), counts the pairs that a hypothesis maps closer than
    /// `inlierThreshold` (strictly) to their partner, keeps the hypothesis of most inliers and refits it on them.
    /// Without any hypothesis (sample size not positive or above the number of pairs, no iterations) the error is
    /// logged and the identity returned; a best hypothesis without inliers is returned as it is.
    TARVONIX_REG_EXPORT Similarity umeyamaRansac(int sampleSize, double inlierThreshold, MatX3 const& fixedPoints,
                                                 MatX3 const& movingPoints, Eigen::VectorXd const* weights,
                                                 bool withScaling, bool allowReflection, int maxIterations);

    /// Why the rows cannot anchor a registration, in words: "all lie at one point (x, y, z)" or "all lie on one
    /// line" (the scatter's second eigenvalue at most 1e-12 of its largest, a spread across the line of 1e-6 of the
    /// spread along it); empty when they hold three distinct points not on one line. An empty set lies at no point:
    /// the caller refuses it before.
    TARVONIX_REG_EXPORT std::string spanDefect(MatX3 const& points);

    /// The refusal of points that `spanDefect` finds wanting, as "The <what> (<count>) <defect>: <needer> needs three
    /// distinct points not all on one line"; empty when they span a plane (or hold coordinates that are not finite,
    /// which are refused elsewhere).
    TARVONIX_REG_EXPORT std::string spanRefusal(MatX3 const& points, std::string_view what, std::string_view needer);

    /// Applies a similarity to every row.
    TARVONIX_REG_EXPORT MatX3 applySimilarity(Similarity const& similarity, MatX3 const& points);

    /// Discrete Laplacian of a point set from the triharmonic kernel r³ over the k nearest neighbours of every
    /// point (the point itself first): row i holds the weights w solving K · w = 9 · D(·, 0), K the kernel of the
    /// neighbours' distances D. An empty set, or one the search cannot index, gives an empty n x n matrix.
    TARVONIX_REG_EXPORT Eigen::SparseMatrix<double> triharmonicRbfLaplacian(MatX3 const& points, int k);

    /// An exact nearest-neighbour index over the rows; null when the host cannot build one (no rows, or a
    /// non-finite coordinate).
    TARVONIX_REG_EXPORT std::unique_ptr<NearestNeighborSearch> nnsBuild(MatX3 const& points);
    /// For every query row the index of its nearest indexed row; empty when the search fails.
    TARVONIX_REG_EXPORT Eigen::VectorXi nnsFind(NearestNeighborSearch const& index, MatX3 const& queries);
    /// Column j: the indices of the k nearest indexed rows of query j, nearest first; empty when the search fails.
    TARVONIX_REG_EXPORT Eigen::MatrixXi nnsFind(NearestNeighborSearch const& index, int k, MatX3 const& queries);

    // Conversions. With `toWorld` / `fromWorld` set, coordinates pass through the object's pose (normals through
    // its 3x3 block, without renormalising) unless that pose is the identity to 1e-12.
    TARVONIX_REG_EXPORT MatX3 pointCloudPointsToMatX3(PointCloud const& cloud, bool toWorld);
    TARVONIX_REG_EXPORT void matX3ToPointCloudPoints(MatX3 const& points, PointCloud& cloud, bool fromWorld);
    TARVONIX_REG_EXPORT MatX3 pointCloudNormalsToMatX3(PointCloud const& cloud, bool toWorld);
    TARVONIX_REG_EXPORT MatX3 meshVerticesToMatX3(Mesh const& mesh, bool toWorld);
    /// Writes all vertices in one update of the mesh, recomputing the vertex normals (weighted by face angle).
    TARVONIX_REG_EXPORT void matX3ToMeshVertices(MatX3 const& vertices, Mesh& mesh, bool fromWorld);
    TARVONIX_REG_EXPORT MatX3 meshVertexNormalsToMatX3(Mesh const& mesh, bool toWorld);
    TARVONIX_REG_EXPORT Eigen::MatrixX3i meshFacesToMatX3i(Mesh const& mesh);
    TARVONIX_REG_EXPORT Eigen::VectorXi meshVertexLabelsToVecXi(Mesh const& mesh);
    TARVONIX_REG_EXPORT std::vector<Eigen::Vector3d> matX3ToVecVec3(MatX3 const& points);
    TARVONIX_REG_EXPORT Eigen::VectorXi vecIntToVecXi(std::vector<int> const& values);
    /// The positions whose entry equals `value`, ascending.
    TARVONIX_REG_EXPORT Eigen::VectorXi findInVecXi(Eigen::VectorXi const& values, int value);
  } // namespace DeformableIcpUtils
} // namespace Tarvonix
