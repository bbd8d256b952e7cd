// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Tarvonix
{
  /// Exact k-nearest-neighbour search over a fixed set of 3-D points (a k-d tree).
  ///
  /// The index keeps its own copy of the points, so the caller's list may change after `buildIndex`. Queries do
  /// not change the index: several threads may search one index at once, and `findNearestNeighbors` answers its
  /// queries in parallel.
  class TARVONIX_LIB_EXPORT NearestNeighborSearch
  {
  public:
    NearestNeighborSearch();
    ~NearestNeighborSearch();
    NearestNeighborSearch(NearestNeighborSearch const&) = delete;
    NearestNeighborSearch& operator=(NearestNeighborSearch const&) = delete;

    /// Indexes the points, each mapped by `matrix` (a 4x4 affine transformation) first. False, leaving no index,
    /// for an empty set or one with a non-finite coordinate.
    bool buildIndex(std::vector<Eigen::Vector3d> const& points,
                    Eigen::Matrix4d const& matrix = Eigen::Matrix4d::Identity());
    /// Number of indexed points; 0 without an index.
    int size() const;

    /// For every query, the min(k, size()) nearest indexed points, nearest first (ties in any order): their indices
    /// go to `indices` query after query, and with `squaredDistances` their squared distances alike. False, with
    /// both outputs cleared, without an index, for k < 1 or for a non-finite query.
    bool findNearestNeighbors(std::vector<Eigen::Vector3d> const& queries, int k, std::vector<int>& indices,
                              std::vector<double>* squaredDistances = nullptr) const;

  private:
    struct Index;
    std::unique_ptr<Index> m_index;
  };
} // namespace Tarvonix
