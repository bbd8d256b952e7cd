// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/deformations/ParametricDeformation.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  ParametricDeformation::ParametricDeformation(ParametricDeformation const&) = default;

  ParametricDeformation::~ParametricDeformation() = default;

  std::vector<double> ParametricDeformation::parameters() const
  {
    std::vector<double> values;
    parameters(values);
    return values;
  }

  bool ParametricDeformation::setDisplacement(std::vector<Eigen::Vector3f> const& displacements)
  {
    if (static_cast<int>(displacements.size()) != numberOfControlPoints())
    {
      Log::write(Log::Error, id(), "{} displacements given for {} control points", displacements.size(),
                 numberOfControlPoints());
      return false;
    }
    std::vector<double> values;
    values.reserve(displacements.size() * 3);
    for (Eigen::Vector3f const& d : displacements)
      for (int a = 0; a < 3; ++a)
        values.push_back(d[a]);
    setParameters(values);
    return true;
  }

  bool ParametricDeformation::checkParameterCount(std::vector<double> const& parameters,
                                                  std::string_view category) const
  {
    if (static_cast<int>(parameters.size()) == numberOfParameters())
      return true;
    Log::write(Log::Error, category, "{} parameters given where the deformation has {}", parameters.size(),
               numberOfParameters());
    return false;
  }
} // namespace Tarvonix
