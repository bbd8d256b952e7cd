// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/dense/GlDeformationGrid.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixGL/Interactive.h"

#include <memory>

namespace Tarvonix
{
  class SharedImageSet;

  /// Shows the deformation of an image set as a deformed grid in the slice views: owns the grid's interactive
  /// object, which its panel places into the views, and maps the grid's settings onto its parameter tree.
  class TARVONIX_REG_EXPORT DeformationVisualizer : public Algorithm
  {
  public:
    explicit DeformationVisualizer(SharedImageSet const* image);
    ~DeformationVisualizer() override;

    /// Exactly one item, an image set (of any kind, with or without a deformation).
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription() { return "one image set, with or without a deformation"; }

    SharedImageSet const* image() const { return m_image; }
    Interactive<GlDeformationGrid, Manipulator>& grid() { return *m_grid; }

    /// Sets the status to 0: the grid draws itself.
    void compute() override;
    /// "numberOfGridPoints" at the top, "downsampleFactor" and "updateInterval" (whole seconds) in "Advanced".
    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

  private:
    SharedImageSet const* m_image;
    std::unique_ptr<Interactive<GlDeformationGrid, Manipulator>> m_grid;
  };
} // namespace Tarvonix
