// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tarvonix
{
  class Table;
  template <typename T>
  class TypedImage;

  /// Reduces a motion field (a float image whose first two channels are the x and y displacement of every pixel, in
  /// pixels) to one motion vector, robustly against the still background: the mean of the moving pixels, the
  /// per-component median or the per-component mode of a 32-bin histogram. Fields with fewer than two channels hold
  /// no motion vectors and give (0, 0).
  class TARVONIX_REG_EXPORT MotionEstimator
  {
  public:
    /// Bits chosen by "estimatorMode": 0 mean, 1 median, 2 mode, 3 all three; other values choose none.
    enum Estimators : int
    {
      Mean = 1,
      Median = 2,
      Mode = 4,
    };
    static int estimatorsOf(int estimatorMode);

    /// Mean over the pixels moving more than 0.01 px in x or y; (0, 0) when none does.
    static Eigen::Vector2d mean(TypedImage<float> const& field);
    /// Per component: the upper median of the values larger than 0.1 px in magnitude; 0 when there is none.
    static Eigen::Vector2d median(TypedImage<float> const& field);
    /// Per component: the centre of the fullest of 32 bins over the range of the values larger than 0.1 px in
    /// magnitude (at least -0.1 .. 0.1); ties go to the lower bin; 0 when there is no such value.
    static Eigen::Vector2d mode(TypedImage<float> const& field);

    /// Appends the chosen estimates of a field to the table: "Motion X " + name for each chosen estimator in the
    /// order Mean, Median, Mode, then "Motion Y " + name in the same order. Nothing for a field of fewer than two
    /// channels, whose pixels hold no motion vectors.
    static void appendEstimates(Table& table, TypedImage<float> const& field, int estimatorMode);
  };
} // namespace Tarvonix
