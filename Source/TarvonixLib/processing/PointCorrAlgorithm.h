// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/processing/PointCorr.h"

#include <memory>

namespace Tarvonix
{
  class SharedImageSet;

  /// Point correspondences between a fixed and a moving image set, set up from a parameter tree, and the rigid
  /// registration they define.
  ///
  /// Parameters: "fixedPoints" and "movingPoints", lists of points in the coordinates of their set (world
  /// coordinates for detached points, see `PointCorr`); pair i joins point i of both lists, and the surplus of the
  /// longer list is dropped with a warning.
  ///
  /// `compute` moves the moving set rigidly so that its points come as close to the fixed points as possible (least
  /// squares over all pairs, without mirroring). It needs both sets and three pairs that do not lie on one line
  /// (status IncompleteInput or InvalidInput otherwise, with a log line).
  class TARVONIX_LIB_EXPORT PointCorrAlgorithm : public Algorithm
  {
  public:
    /// `attachToImages`: whether the points follow the poses of their sets (see `PointCorr`).
    PointCorrAlgorithm(SharedImageSet* fixed, SharedImageSet* moving, bool attachToImages);
    ~PointCorrAlgorithm() override;

    /// Nothing for null; lists that are both absent leave the pairs as they are.
    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    void compute() override;

    /// The pairs; owned by this algorithm and alive as long as it is.
    PointCorr* pointCorrespondences() { return &m_pairs; }
    PointCorr const* pointCorrespondences() const { return &m_pairs; }

  private:
    SharedImageSet* m_fixed;
    SharedImageSet* m_moving;
    PointCorr m_pairs;
  };
} // namespace Tarvonix
