// SPDX-License-Identifier: Apache-2.0
#include "Reg/surfaces/DeformableIcpUtils.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/geometry/NearestNeighborSearch.h"
#include "TarvonixLib/geometry/RANSAC.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <fmt/format.h>

#include <cmath>

namespace Tarvonix::DeformableIcpUtils
{
  namespace
  {
    // Fits similarity or rigid transforms between paired point sets, builds a sparse Laplacian
    // from nearest neighbours, and converts host clouds and meshes to and from matrices with one
    // point per row. The fits pass a (R, s, t) triple around; the RANSAC variant forms its
    // hypotheses by calling the closed-form fit on subsets, so that fit's fallbacks apply there
    // too. The Laplacian gets its neighbours through the two search wrappers. The functions keep
    // no state between calls. A caller reads coordinates out, computes on the matrix and writes it
    // back, using the world flag the same way in both directions.
    Similarity identity()
    {
      return {Eigen::Matrix3d::Identity(), 1.0, Eigen::Vector3d::Zero()};
    }

    /// Pairs of the RANSAC run, with their own copies of the points and weights (1.0 each when none are given).
    struct RansacDataset
    {
      // Row i here, row i of movingPoints and entry i of weights describe one pair, so the three
      // must stay in the same order.
      MatX3 fixedPoints;
      MatX3 movingPoints;
      Eigen::VectorXd weights;

      // The pair count is the length of the weights, so there has to be one weight per row.
      int size() const { return static_cast<int>(weights.size()); }
    };

    // Copies the listed rows in the order of the list; an index that occurs twice gives two equal
    // rows. The result has rows.size() rows, so points, partners and weights picked with one list
    // stay aligned.
    template <class Rows>
    MatX3 pickRows(MatX3 const& points, Rows const& rows)
    {
      MatX3 picked(static_cast<Eigen::Index>(rows.size()), 3);
      for (Eigen::Index i = 0; i < picked.rows(); ++i)
        picked.row(i) = points.row(rows[static_cast<std::size_t>(i)]);
      return picked;
    }

    // Factors with matrix = U · diag(sigma) · Vᵀ. U and V are orthogonal but may each have
    // determinant −1, which is why the caller has to check for a reflection itself.
    struct Decomposition
    {
      Eigen::Matrix3d U;
      Eigen::Vector3d sigma; ///< decreasing
      Eigen::Matrix3d V;
    };

    /// Full SVD by two-sided Jacobi rotations. Kept out of line: inlined, GCC 12 takes the fixed-size singular
    /// values for possibly uninitialised.
    [[gnu::noinline]] Decomposition decompose(Eigen::Matrix3d const& matrix)
    {
      Eigen::JacobiSVD<Eigen::Matrix3d> const svd(matrix, Eigen::ComputeFullU | Eigen::ComputeFullV);
      return {svd.matrixU(), svd.singularValues(), svd.matrixV()};
    }

    // Normals ask with linearOnly because a translation does not change a direction: a pose that
    // only shifts by (10, 0, 0) needs applying to points but not to normals. Skipping a
    // near-identity pose hands the stored coordinates on without rounding.
    bool needsPose(Eigen::Matrix4d const& m, bool linearOnly)
    {
      return linearOnly ? !m.topLeftCorner<3, 3>().isIdentity(1e-12) : !m.isIdentity(1e-12);
    }

    MatX3 toMatX3(std::vector<Eigen::Vector3d> const& points, Eigen::Matrix4d const& pose, bool usePose)
    {
      MatX3 result(static_cast<Eigen::Index>(points.size()), 3);
      for (std::size_t i = 0; i < points.size(); ++i)
      {
        // The homogeneous 1 lets the translation take part. The fourth component is dropped
        // without a division, which is right for affine poses, whose last row is 0, 0, 0, 1.
        Eigen::Vector3d const p = usePose ? Eigen::Vector3d((pose * points[i].homogeneous()).head<3>()) : points[i];
        result.row(static_cast<Eigen::Index>(i)) = p.transpose();
      }
      return result;
    }

    MatX3 normalsToMatX3(std::vector<Eigen::Vector3d> const& normals, Eigen::Matrix4d const& pose, bool usePose)
    {
      // Only the 3x3 block is applied, so the translation cannot leak into directions. A block
      // that scales therefore changes the length of the normals too.
      Eigen::Matrix3d const linear = pose.topLeftCorner<3, 3>();
      MatX3 result(static_cast<Eigen::Index>(normals.size()), 3);
      for (std::size_t i = 0; i < normals.size(); ++i)
      {
        Eigen::Vector3d const n = usePose ? Eigen::Vector3d(linear * normals[i]) : normals[i];
        result.row(static_cast<Eigen::Index>(i)) = n.transpose();
      }
      return result;
    }
  } // namespace

  Similarity umeyama(MatX3 const& fixedPoints, MatX3 const& movingPoints, Eigen::VectorXd const* weights,
                     bool withScaling, bool allowReflection)
  {
    // Rows are paired by index, so different counts leave no pairing to fit. This test comes first
    // because the later products assume equal row counts.
    if (fixedPoints.rows() != movingPoints.rows())
    {
      Log::log(Log::Error, "",
               "DeformableIcpUtils::umeyama(): Number of fixed and moving points must be the same. Returning "
               "identity transform.");
      return identity();
    }
    Eigen::Index const n = fixedPoints.rows();
    bool weighted = weights != nullptr;
    if (weighted && weights->size() != n)
    {
      Log::log(Log::Error, "",
               "DeformableIcpUtils::umeyama(): Number of weights and points must be the same. Ignoring weights.");
      weighted = false;
    }
    // The negated comparison also catches a NaN sum, which would pass a plain "less than" test and
    // then spoil both means.
    if (weighted && !(weights->sum() >= 1e-9))
    {
      Log::log(Log::Error, "", "DeformableIcpUtils::umeyama(): Sum of weights is (almost) zero. Ignoring weights.");
      weighted = false;
    }
    // Without rows there is nothing to fit; the plain means would be 0 / 0.
    if (n == 0)
      return identity();

    Eigen::RowVector3d meanFixed;
    Eigen::RowVector3d meanMoving;
    MatX3 centredFixed;
    MatX3 centredMoving;
    if (weighted)
    {
      double const sum = weights->sum();
      meanFixed = (weights->transpose() * fixedPoints) / sum;
      meanMoving = (weights->transpose() * movingPoints) / sum;
      // Each side gets the square root of the weight, so the product of the two sides in the
      // covariance carries the full weight once: with weight 4, both rows are doubled and their
      // product counts four times. The squared norm used for the scale is weighted the same way.
      Eigen::VectorXd const root = weights->cwiseSqrt();
      centredFixed = root.asDiagonal() * (fixedPoints.rowwise() - meanFixed);
      centredMoving = root.asDiagonal() * (movingPoints.rowwise() - meanMoving);
    }
    else
    {
      meanFixed = fixedPoints.colwise().mean();
      meanMoving = movingPoints.colwise().mean();
      centredFixed = fixedPoints.rowwise() - meanFixed;
      centredMoving = movingPoints.rowwise() - meanMoving;
    }

    // Moving points as the left factor: R maximises trace(Rᵀ C) for the row form s · m · R + t.
    Eigen::Matrix3d const covariance = centredMoving.transpose() * centredFixed;
    // For the row form the best rotation follows from this decomposition as U · Vᵀ. Swapping the
    // factors of the covariance would give the inverse rotation.
    Decomposition const svd = decompose(covariance);
    Eigen::Vector3d sigma = svd.sigma;
    // Centring n points leaves rank n − 1 at most, so fewer than four pairs end here, up to
    // rounding, and give a translation only, even with scaling requested. The singular values are
    // sums of coordinate products: shrinking both sets tenfold makes them a hundred times smaller
    // against this fixed limit.
    if ((sigma.array().abs() <= 1e-9).any())
    {
      Eigen::Vector3d const t = (meanFixed - meanMoving).transpose();
      return {Eigen::Matrix3d::Identity(), 1.0, t};
    }
    Eigen::Matrix3d V = svd.V;
    // A negative determinant means that U · Vᵀ would mirror. Flipping the third column, which
    // belongs to the smallest singular value, gives a proper rotation at the least loss of fit.
    // The sign of sigma[2] has to change with it for the scale: values 5, 3, 1 then sum to 7
    // instead of 9.
    if (!allowReflection && covariance.determinant() < 0.0)
    {
      sigma[2] = -sigma[2];
      V.col(2) = -V.col(2);
    }
    Eigen::Matrix3d const R = svd.U * V.transpose();
    // Least-squares scale for the rotation just found. If the fixed points are the moving ones
    // doubled, the singular values sum to twice the squared norm of the centred moving points, and
    // s is 2.
    double const s = withScaling ? sigma.sum() / centredMoving.squaredNorm() : 1.0;
    // Makes the moving mean land exactly on the fixed mean, so it needs the final R and s. With
    // means (1, 0, 0) and (5, 0, 0), s = 2 and no rotation, t is (3, 0, 0).
    Eigen::Vector3d const t = (meanFixed - s * meanMoving * R).transpose();
    return {R, s, t};
  }

  Similarity umeyamaRansac(int sampleSize, double inlierThreshold, MatX3 const& fixedPoints, MatX3 const& movingPoints,
                           Eigen::VectorXd const* weights, bool withScaling, bool allowReflection, int maxIterations)
  {
    // The eval() turns the row of ones into a plain vector, so both branches of the conditional
    // have the same type.
    RansacDataset data{fixedPoints, movingPoints,
                       weights ? *weights : Eigen::VectorXd::Ones(fixedPoints.rows()).eval()};
    // Reports success for every sample, because umeyama answers degenerate ones with a translation
    // or the identity instead of failing. Such weak hypotheses are left to lose on their inlier
    // count.
    auto const fit =
        [withScaling, allowReflection](RansacDataset const& d, std::vector<int> const& sample, Similarity& model)
    {
      Eigen::VectorXd sampleWeights(static_cast<Eigen::Index>(sample.size()));
      for (Eigen::Index i = 0; i < sampleWeights.size(); ++i)
        sampleWeights[i] = d.weights[sample[static_cast<std::size_t>(i)]];
      model = umeyama(pickRows(d.fixedPoints, sample), pickRows(d.movingPoints, sample), &sampleWeights, withScaling,
                      allowReflection);
      return true;
    };
    // Each pair counts 1 or 0 whatever its weight; the weights influence only the fits. A
    // threshold of 0 accepts no pair, since the comparison is strict.
    auto const score = [](RansacDataset const& d, int index, Similarity const& model, double threshold)
    {
      auto const& [R, s, t] = model;
      Eigen::RowVector3d const mapped = s * d.movingPoints.row(index) * R + t.transpose();
      return (mapped - d.fixedPoints.row(index)).norm() < threshold ? 1.0 : 0.0;
    };
    RANSAC<RansacDataset, Similarity>::Settings settings;
    settings.sampleSize = sampleSize;
    settings.threshold = inlierThreshold;
    settings.maxIterations = maxIterations;
    settings.seed = 42;
    RANSAC<RansacDataset, Similarity> ransac(data, fit, score, settings);
    if (!ransac.run())
    {
      Log::log(Log::Error, "",
               "DeformableIcpUtils::umeyamaRansac(): No hypothesis could be formed. Returning identity transform.");
      return identity();
    }
    // Without inliers the refit has nothing to fit: the best hypothesis stays.
    ransac.refine(0.5);
    return ransac.best()->model;
  }

  std::string spanDefect(MatX3 const& points)
  {
    if (points.rows() == 0)
      return {};
    Eigen::RowVector3d const mean = points.colwise().mean();
    MatX3 const centred = points.rowwise() - mean;
    // The scatter is not divided by the number of points: the tests below use only its sign and a
    // ratio, which that would not change.
    Eigen::Matrix3d const scatter = centred.transpose() * centred;
    Eigen::Vector3d const eigenvalues =
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(scatter, Eigen::EigenvaluesOnly).eigenvalues(); // ascending
    // Has to precede the line test, whose ratio says nothing when the largest eigenvalue is 0. Two
    // points (0, 0, 0) and (2, 0, 0) pass here with eigenvalues 0, 0, 2 and are then reported as
    // lying on a line.
    if (!(eigenvalues(2) > 0.0))
      return fmt::format("all lie at one point ({:g}, {:g}, {:g})", mean.x(), mean.y(), mean.z());
    // Computed eigenvalues carry errors of about 1e-16 of the largest: a line's second one is far below 1e-12.
    if (eigenvalues(1) <= 1e-12 * eigenvalues(2))
      return "all lie on one line";
    return {};
  }

  std::string spanRefusal(MatX3 const& points, std::string_view what, std::string_view needer)
  {
    // Coordinates that are not finite skip the span test, since their NaN eigenvalues could be
    // reported as a single point.
    std::string const defect = points.allFinite() ? spanDefect(points) : std::string();
    if (defect.empty())
      return {};
    return fmt::format("The {} ({}) {}: {} needs three distinct points not all on one line", what, points.rows(),
                       defect, needer);
  }

  MatX3 applySimilarity(Similarity const& similarity, MatX3 const& points)
  {
    // R multiplies from the right because points are rows, and t is stored as a column, hence the
    // transpose. With s = 2, no rotation and t = (0, 0, 5), the row (1, 0, 0) becomes (2, 0, 5).
    auto const& [R, s, t] = similarity;
    return ((s * points * R).rowwise() + t.transpose()).eval();
  }

  Eigen::SparseMatrix<double> triharmonicRbfLaplacian(MatX3 const& points, int k)
  {
    Eigen::Index const n = points.rows();
    Eigen::SparseMatrix<double> laplacian(n, n);
    // A set smaller than k uses all its points as neighbours. The early returns below hand back a
    // matrix without entries that still has n rows and columns, so products with it keep their
    // sizes.
    int const neighbours = static_cast<int>(std::min<Eigen::Index>(n, k));
    if (n == 0 || neighbours < 1)
      return laplacian;
    std::unique_ptr<NearestNeighborSearch> index = nnsBuild(points);
    if (!index)
      return laplacian;
    Eigen::MatrixXi const near = nnsFind(*index, neighbours, points);
    if (near.size() == 0)
      return laplacian;
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(static_cast<std::size_t>(n * neighbours));
    for (Eigen::Index i = 0; i < n; ++i)
    {
      // Distances among the neighbours of point i, in the order of the search. Column 0 holds the
      // distances to the nearest one, the point itself, and supplies the right-hand side.
      Eigen::MatrixXd distances(neighbours, neighbours);
      for (int r = 0; r < neighbours; ++r)
        for (int c = 0; c < neighbours; ++c)
          distances(r, c) = (points.row(near(r, i)) - points.row(near(c, i))).norm();
      // The diagonal is zero, so the kernel is not positive definite and needs an LU with pivoting
      // rather than a Cholesky factorisation. For two points 2 apart, the off-diagonal entries are
      // 8 and the right-hand side is (0, 18), giving the weights (2.25, 0).
      Eigen::MatrixXd const kernel = distances.array().pow(3.0).matrix();
      // The Laplacian of r³ is 9 r in two dimensions (the surfaces sampled here are two-dimensional).
      Eigen::VectorXd const w = kernel.partialPivLu().solve(9.0 * distances.col(0));
      for (int j = 0; j < neighbours; ++j)
        entries.emplace_back(static_cast<int>(i), near(j, i), w[j]);
    }
    laplacian.setFromTriplets(entries.begin(), entries.end());
    return laplacian;
  }

  std::unique_ptr<NearestNeighborSearch> nnsBuild(MatX3 const& points)
  {
    auto index = std::make_unique<NearestNeighborSearch>();
    // The rows are indexed with an identity pose, so queries have to be in the same coordinates as
    // these points.
    if (!index->buildIndex(matX3ToVecVec3(points), Eigen::Matrix4d::Identity()))
      return nullptr;
    return index;
  }

  Eigen::VectorXi nnsFind(NearestNeighborSearch const& index, MatX3 const& queries)
  {
    std::vector<int> found;
    // A result count other than one per query is treated as a failed search, so entry i of a
    // non-empty result belongs to query i.
    if (!index.findNearestNeighbors(matX3ToVecVec3(queries), 1, found) ||
        found.size() != static_cast<std::size_t>(queries.rows()))
      return {};
    return Eigen::Map<Eigen::VectorXi>(found.data(), static_cast<Eigen::Index>(found.size()));
  }

  Eigen::MatrixXi nnsFind(NearestNeighborSearch const& index, int k, MatX3 const& queries)
  {
    std::vector<int> found;
    // Testing for no queries here also keeps the division below from dividing by zero.
    if (!index.findNearestNeighbors(matX3ToVecVec3(queries), k, found) || queries.rows() == 0)
      return {};
    // The flat result holds the neighbours of query 0, then those of query 1, and so on, which
    // matches the column-major layout of the map. The return copies it out of the local vector.
    Eigen::Index const perQuery = static_cast<Eigen::Index>(found.size()) / queries.rows();
    return Eigen::Map<Eigen::MatrixXi>(found.data(), perQuery, queries.rows());
  }

  MatX3 pointCloudPointsToMatX3(PointCloud const& cloud, bool toWorld)
  {
    Eigen::Matrix4d const pose = cloud.matrixToWorld();
    return toMatX3(cloud.points(), pose, toWorld && needsPose(pose, false));
  }

  void matX3ToPointCloudPoints(MatX3 const& points, PointCloud& cloud, bool fromWorld)
  {
    // Writing back uses matrix(), whereas the reading functions use matrixToWorld().
    Eigen::Matrix4d const pose = cloud.matrix();
    bool const usePose = fromWorld && needsPose(pose, false);
    std::vector<Eigen::Vector3d> stored(static_cast<std::size_t>(points.rows()));
    for (Eigen::Index i = 0; i < points.rows(); ++i)
    {
      Eigen::Vector3d const p = points.row(i).transpose();
      stored[static_cast<std::size_t>(i)] = usePose ? Eigen::Vector3d((pose * p.homogeneous()).head<3>()) : p;
    }
    // Normals, colours and labels stay: setPoints keeps them for an unchanged count.
    cloud.setPoints(std::move(stored));
  }

  MatX3 pointCloudNormalsToMatX3(PointCloud const& cloud, bool toWorld)
  {
    Eigen::Matrix4d const pose = cloud.matrixToWorld();
    return normalsToMatX3(cloud.normals(), pose, toWorld && needsPose(pose, true));
  }

  MatX3 meshVerticesToMatX3(Mesh const& mesh, bool toWorld)
  {
    Eigen::Matrix4d const pose = mesh.matrixToWorld();
    return toMatX3(mesh.vertices(), pose, toWorld && needsPose(pose, false));
  }

  void matX3ToMeshVertices(MatX3 const& vertices, Mesh& mesh, bool fromWorld)
  {
    Eigen::Matrix4d const pose = mesh.matrix();
    bool const usePose = fromWorld && needsPose(pose, false);
    // With unequal counts only the common leading part is written: surplus rows are ignored and
    // surplus vertices keep their positions.
    Eigen::Index const n = std::min<Eigen::Index>(vertices.rows(), mesh.numberOfVertices());
    mesh.beginUpdate();
    for (Eigen::Index i = 0; i < n; ++i)
    {
      Eigen::Vector3d const p = vertices.row(i).transpose();
      mesh.setVertex(static_cast<int>(i), usePose ? Eigen::Vector3d((pose * p.homogeneous()).head<3>()) : p);
    }
    // Runs after the loop because a vertex normal depends on neighbouring vertices too, and before
    // endUpdate() so that positions and normals change within one update.
    mesh.computeVertexNormals(Mesh::FaceAngle);
    mesh.endUpdate();
  }

  MatX3 meshVertexNormalsToMatX3(Mesh const& mesh, bool toWorld)
  {
    Eigen::Matrix4d const pose = mesh.matrixToWorld();
    return normalsToMatX3(mesh.vertexNormals(), pose, toWorld && needsPose(pose, true));
  }

  Eigen::MatrixX3i meshFacesToMatX3i(Mesh const& mesh)
  {
    Eigen::MatrixX3i faces(mesh.numberOfFaces(), 3);
    // Row f keeps the vertex order of face f, and the indices refer to the rows that
    // meshVerticesToMatX3 returns.
    for (int f = 0; f < mesh.numberOfFaces(); ++f)
      faces.row(f) = mesh.faceVertices(f).transpose();
    return faces;
  }

  Eigen::VectorXi meshVertexLabelsToVecXi(Mesh const& mesh)
  {
    return vecIntToVecXi(mesh.vertexLabels());
  }

  std::vector<Eigen::Vector3d> matX3ToVecVec3(MatX3 const& points)
  {
    std::vector<Eigen::Vector3d> result(static_cast<std::size_t>(points.rows()));
    for (Eigen::Index i = 0; i < points.rows(); ++i)
      result[static_cast<std::size_t>(i)] = points.row(i).transpose();
    return result;
  }

  Eigen::VectorXi vecIntToVecXi(std::vector<int> const& values)
  {
    // The map only views the vector's memory; the conversion to the return type copies it, so the
    // result outlives the input. findInVecXi relies on this for its local list.
    return Eigen::Map<Eigen::VectorXi const>(values.data(), static_cast<Eigen::Index>(values.size()));
  }

  // For the values (3, 5, 3) and value 3 the result is (0, 2); without a match it has size zero.
  Eigen::VectorXi findInVecXi(Eigen::VectorXi const& values, int value)
  {
    std::vector<int> positions;
    for (Eigen::Index i = 0; i < values.size(); ++i)
      if (values[i] == value)
        positions.push_back(static_cast<int>(i));
    return vecIntToVecXi(positions);
  }
} // namespace Tarvonix::DeformableIcpUtils
