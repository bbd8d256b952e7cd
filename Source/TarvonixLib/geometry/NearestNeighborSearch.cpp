// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/geometry/NearestNeighborSearch.h"

#include <Eigen/Geometry>
#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    // Finds nearest neighbours with a nanoflann k-d tree over a private, already mapped copy of
    // the points. Building must succeed before a search can: it replaces any earlier index, and
    // the tree reads coordinates through the stored list. A search gives each query a fixed block
    // of the output, so OpenMP threads can fill the blocks independently. One failed query
    // discards the results of all.
    constexpr std::ptrdiff_t kParallelQueries = 16384;

    /// The point list as nanoflann reads it.
    struct PointList
    {
      std::vector<Eigen::Vector3d> points;

      std::size_t kdtree_get_point_count() const { return points.size(); }
      double kdtree_get_pt(std::size_t index, std::size_t dim) const { return points[index][static_cast<int>(dim)]; }
      template <class Box>
      bool kdtree_get_bbox(Box& /*box*/) const
      {
        // False makes nanoflann compute the bounding box from the points itself.
        return false;
      }
    };

    using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointList>, PointList, 3,
                                                     std::uint32_t>;
  } // namespace

  struct NearestNeighborSearch::Index
  {
    explicit Index(std::vector<Eigen::Vector3d> points)
      : list{std::move(points)}
      , tree(3, list, nanoflann::KDTreeSingleIndexAdaptorParams(16))
    {
    }

    // Must stay declared before the tree: members are initialised in declaration order, and the
    // tree holds a reference to this list.
    PointList list;
    Tree tree;
  };

  NearestNeighborSearch::NearestNeighborSearch() = default;
  // Defined here because unique_ptr needs the complete Index type to delete it.
  NearestNeighborSearch::~NearestNeighborSearch() = default;

  bool NearestNeighborSearch::buildIndex(std::vector<Eigen::Vector3d> const& points, Eigen::Matrix4d const& matrix)
  {
    // Dropped first, so that a failed build cannot leave the previous points searchable.
    m_index.reset();
    if (points.empty())
      return false;
    std::vector<Eigen::Vector3d> mapped(points.size());
    // Zero tolerance: only an exact identity skips the multiplication, and the points are then
    // copied unchanged.
    bool const identity = matrix.isIdentity(0.0);
    for (std::size_t i = 0; i < points.size(); ++i)
    {
      mapped[i] = identity ? points[i] : Eigen::Vector3d((matrix * points[i].homogeneous()).head<3>());
      // Checked after the mapping, which also catches a non-finite matrix or an overflow in the
      // product.
      if (!mapped[i].allFinite())
        return false;
    }
    m_index = std::make_unique<Index>(std::move(mapped));
    return true;
  }

  int NearestNeighborSearch::size() const
  {
    return m_index ? static_cast<int>(m_index->list.points.size()) : 0;
  }

  bool NearestNeighborSearch::findNearestNeighbors(std::vector<Eigen::Vector3d> const& queries, int k,
                                                   std::vector<int>& indices,
                                                   std::vector<double>* squaredDistances) const
  {
    indices.clear();
    if (squaredDistances)
      squaredDistances->clear();
    if (!m_index || k < 1)
      return false;
    int const found = std::min(k, size());
    auto const queryCount = static_cast<std::ptrdiff_t>(queries.size());
    indices.resize(queries.size() * static_cast<std::size_t>(found));
    if (squaredDistances)
      squaredDistances->resize(indices.size());
    Tree const& tree = m_index->tree;
    // A non-finite query has no nearest point; the whole search then fails rather than answer with garbage.
    bool complete = true;
    // A few thousand queries take well under a millisecond: starting threads for them costs more than it saves.
#pragma omp parallel reduction(&& : complete) if (queryCount >= kParallelQueries)
    {
      // Scratch buffers, one pair per thread, reused for all queries that thread handles.
      std::vector<std::uint32_t> near(static_cast<std::size_t>(found));
      std::vector<double> distances(static_cast<std::size_t>(found));
#pragma omp for schedule(static)
      for (std::ptrdiff_t q = 0; q < queryCount; ++q)
      {
        Eigen::Vector3d const& query = queries[static_cast<std::size_t>(q)];
        if (!query.allFinite() || tree.knnSearch(query.data(), static_cast<std::size_t>(found), near.data(),
                                                 distances.data()) != static_cast<std::size_t>(found))
        {
          // Clears this thread's own copy; the reduction combines the copies at the end. An OpenMP
          // loop cannot be left with break, so the remaining queries still run.
          complete = false;
          continue;
        }
        // With 5 points and k = 8, found is 5, and query 2 fills entries 10 to 14.
        std::size_t const offset = static_cast<std::size_t>(q) * static_cast<std::size_t>(found);
        for (std::size_t j = 0; j < near.size(); ++j)
        {
          indices[offset + j] = static_cast<int>(near[j]);
          if (squaredDistances)
            (*squaredDistances)[offset + j] = distances[j];
        }
      }
    }
    if (!complete)
    {
      // A failed query's block still holds the zeros from resize, which would read as valid hits
      // on point 0.
      indices.clear();
      if (squaredDistances)
        squaredDistances->clear();
    }
    return complete;
  }
} // namespace Tarvonix
