// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixCore/Parameter.h"

#include <Eigen/Core>

namespace Tarvonix
{
  class SharedImageSet;

  /// The settings of the divergence display of a poly-rigid deformation: whether the divergence map is overlaid,
  /// its threshold and its two colours. The map itself is computed and shown by the algorithm's panel, which
  /// follows the parameters' change signals; this class only holds them.
  class TARVONIX_REG_EXPORT DeformationDivergenceAlgorithm : public Algorithm
  {
  public:
    explicit DeformationDivergenceAlgorithm(SharedImageSet const& image);
    ~DeformationDivergenceAlgorithm() override;

    /// Exactly one image set in the list (other items are not looked at) whose focused frame carries a poly-rigid
    /// deformation.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    SharedImageSet const& image() const { return m_image; }

    /// Nothing to compute: the panel draws the map.
    void compute() override;

    Parameter<bool> p_showOverlay = {"showOverlay", true, this};
    Parameter<double> p_threshold = {"thresh", 0.5, this};
    Parameter<Eigen::Vector4d> p_color1 = {"color1", Eigen::Vector4d(1.0, 0.0, 0.0, 1.0), this};
    Parameter<Eigen::Vector4d> p_color2 = {"color2", Eigen::Vector4d(0.0, 0.0, 1.0, 1.0), this};

  private:
    SharedImageSet const& m_image;
  };
} // namespace Tarvonix
