// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/DeformationVisualizer.h"

#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Properties.h"

namespace Tarvonix
{
  namespace
  {
    // Wraps a drawable deformation grid as an algorithm. The factory accepts a list holding just
    // one image set and builds the object around it. The grid holds the settings itself: configure
    // pushes the values it finds into the grid, and configuration reads them back under the same
    // keys, so both directions must use the constants below. There is nothing to calculate, so
    // compute only reports success.
    constexpr char const* kGridPoints = "numberOfGridPoints";
    constexpr char const* kAdvanced = "Advanced";
    constexpr char const* kDownsample = "downsampleFactor";
    constexpr char const* kInterval = "updateInterval";
  } // namespace

  DeformationVisualizer::DeformationVisualizer(SharedImageSet const* image)
    : m_image(image)
    , m_grid(std::make_unique<Interactive<GlDeformationGrid, Manipulator>>(std::make_unique<GlDeformationGrid>(image),
                                                                           nullptr, true))
  {
  }

  DeformationVisualizer::~DeformationVisualizer() = default;

  bool DeformationVisualizer::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    SharedImageSet* set = data.size() == 1 ? data.getImage() : nullptr;
    if (!set)
      return false;
    // A null `algorithm` asks only whether the data fits; otherwise the caller takes over the new
    // object.
    if (algorithm)
      *algorithm = new DeformationVisualizer(set);
    return true;
  }

  void DeformationVisualizer::compute()
  {
    setStatus(Success);
  }

  void DeformationVisualizer::configure(Properties const* properties)
  {
    if (!properties)
      return;
    GlDeformationGrid& grid = *m_grid->object();
    // A setting that is not in the properties leaves the grid's current value alone, so a partial
    // tree changes only what it names.
    if (int lines = 0; properties->param(kGridPoints, lines))
      grid.setNumGridPoints(lines);
    Properties const* advanced = properties->subProperties(kAdvanced);
    if (!advanced)
      return;
    if (int factor = 0; advanced->param(kDownsample, factor))
      grid.setDownsamplingFactor(factor);
    // The product is formed in 64 bits, since 3,000,000 s would already overflow a 32-bit int as
    // milliseconds. A value of 3 becomes 3000 ms.
    if (int seconds = 0; advanced->param(kInterval, seconds))
      grid.setUpdateInterval(std::chrono::milliseconds(std::int64_t{seconds} * 1000));
  }

  void DeformationVisualizer::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    GlDeformationGrid const& grid = *m_grid->object();
    properties->setParam(kGridPoints, grid.numGridPoints());
    properties->setParamAttributes(kGridPoints, "min: 3, max: 100, label: 'Number of grid points'");
    Properties* advanced = properties->addSubProperties(kAdvanced);
    advanced->setAttribute("collapsible", "1");
    advanced->setParam(kDownsample, grid.downsamplingFactor());
    advanced->setParamAttributes(kDownsample, "min: 1, max: 5, label: 'Downsample factor'");
    // Stored in whole seconds: 1500 ms is written as 1.
    advanced->setParam(kInterval, static_cast<std::int64_t>(grid.updateInterval().count() / 1000));
    advanced->setParamAttributes(kInterval, "min: 0, max: 20, suffix: 's', label: 'Update interval'");
  }
} // namespace Tarvonix
