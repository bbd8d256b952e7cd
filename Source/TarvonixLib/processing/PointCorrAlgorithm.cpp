// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/PointCorrAlgorithm.h"

#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <Eigen/SVD>

namespace Tarvonix
{
  namespace
  {
    // Finds the rigid pose of the moving set that best lays its points on the fixed ones, and
    // exchanges the point pairs with a property tree. `configure` and `configuration` load and
    // save `m_pairs` in its stored coordinates; `compute` reads the pairs in world coordinates,
    // fits a rotation and a translation through an SVD and writes them to the moving set. Its
    // checks all come before that write, so a refused run leaves the pose as it was.
    constexpr char const* kPointCorrCategory = "PointCorrAlgorithm";
  } // namespace

  PointCorrAlgorithm::PointCorrAlgorithm(SharedImageSet* fixed, SharedImageSet* moving, bool attachToImages)
    : m_fixed(fixed)
    , m_moving(moving)
    , m_pairs(fixed, moving, attachToImages)
  {
  }

  PointCorrAlgorithm::~PointCorrAlgorithm() = default;

  void PointCorrAlgorithm::configure(Properties const* properties)
  {
    if (!properties)
      return;
    // Seeded with the current pairs, so that a tree naming only one of the lists can be joined
    // with the other as it stands.
    std::vector<Eigen::Vector3d> fixedPoints = m_pairs.fixedLocalPoints();
    std::vector<Eigen::Vector3d> movingPoints = m_pairs.movingLocalPoints();
    bool const hasFixed = properties->param("fixedPoints", fixedPoints);
    bool const hasMoving = properties->param("movingPoints", movingPoints);
    if (!hasFixed && !hasMoving)
      return;
    if (fixedPoints.size() != movingPoints.size())
      Log::write(Log::Warning, kPointCorrCategory, "{} fixed and {} moving points given; only {} pairs are used",
                 fixedPoints.size(), movingPoints.size(), std::min(fixedPoints.size(), movingPoints.size()));
    m_pairs.setLocalPoints(std::move(fixedPoints), std::move(movingPoints));
  }

  void PointCorrAlgorithm::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    properties->setParam("fixedPoints", m_pairs.fixedLocalPoints());
    properties->setParam("movingPoints", m_pairs.movingLocalPoints());
  }

  void PointCorrAlgorithm::compute()
  {
    if (!m_fixed || !m_moving)
    {
      Log::write(Log::Error, kPointCorrCategory, "Both image sets are needed for a point-based registration");
      setStatus(IncompleteInput);
      return;
    }
    int const n = m_pairs.size();
    if (n < 3)
    {
      Log::write(Log::Error, kPointCorrCategory, "A rigid point-based registration needs 3 point pairs, got {}", n);
      setStatus(IncompleteInput);
      return;
    }

    // Least-squares rigid fit (Kabsch): the world → image matrix A of the moving set that brings each fixed world
    // point p onto its moving point q in the moving set's own coordinates, A p ≈ q.
    Eigen::Matrix4d const current = m_moving->matrix();
    Eigen::Matrix3Xd p(3, n);
    Eigen::Matrix3Xd q(3, n);
    for (int i = 0; i < n; ++i)
    {
      p.col(i) = m_pairs.fixedWorld(i);
      // For attached points this undoes the step to world and gives back the stored coordinates;
      // detached points get their image coordinates here.
      q.col(i) = (current * m_pairs.movingWorld(i).homogeneous()).head<3>();
    }
    Eigen::Vector3d const pMean = p.rowwise().mean();
    Eigen::Vector3d const qMean = q.rowwise().mean();
    // Subtracting the means takes the translation out of the fit; h sums (p − pMean)(q − qMean)ᵀ
    // over the pairs and is all the rotation depends on.
    Eigen::Matrix3d const h = (p.colwise() - pMean) * (q.colwise() - qMean).transpose();
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // Eigen sorts these in decreasing order. The test below is negated so that a NaN is refused
    // too, and its 1.0 keeps the limit at 1e-9 or more: coinciding points give s = 0, and 0 > 1e-9
    // fails.
    Eigen::Vector3d const s = svd.singularValues();
    // Points on one line leave the rotation about that line open: the second singular value vanishes.
    if (!(s[1] > 1e-9 * std::max(s[0], 1.0)))
    {
      Log::write(Log::Error, kPointCorrCategory, "The point pairs lie on one line; the rotation cannot be determined");
      setStatus(InvalidInput);
      return;
    }
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    // V Uᵀ has determinant 1 or −1, and −1 would mirror the points. Flipping the axis of the
    // smallest singular value restores a rotation at the least cost in squared error. Three pairs
    // always span a plane at most, so their third singular value is about 0 and the flip costs
    // next to nothing.
    d(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0.0 ? -1.0 : 1.0;
    Eigen::Matrix3d const rotation = svd.matrixV() * d * svd.matrixU().transpose();

    Eigen::Matrix4d fitted = Eigen::Matrix4d::Identity();
    fitted.topLeftCorner<3, 3>() = rotation;
    // Lays the means on each other: R · pMean + (qMean − R · pMean) = qMean.
    fitted.block<3, 1>(0, 3) = qMean - rotation * pMean;
    m_moving->setMatrix(fitted);
    setStatus(Success);
  }
} // namespace Tarvonix
