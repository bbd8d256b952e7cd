// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/CoordinatesGl.h"

#include <typeinfo>

namespace Tarvonix::ImageMath::internal
{
  CoordinatesGl::~CoordinatesGl() = default;

  std::string CoordinatesGl::evalString(bool tag) const
  {
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    return m_glName;
  }

  void CoordinatesGl::tagAndAssignNames(TagMap&, TypeCounters& counters, std::string const& prefix) const
  {
    int& counter = counters[std::type_index(typeid(CoordinatesGl))];
    m_glName = prefix + "coordinates" + std::to_string(counter++);
    m_flags = 1;
  }

  void CoordinatesGl::getUniformDefinitionList(std::string&, std::vector<int> const&, std::string const&) const {}

  void CoordinatesGl::getVariableDefinitionList(std::string&, std::vector<int> const&, std::string const&) const {}

  bool CoordinatesGl::setArguments(GL::Program&, std::vector<int> const&, std::string const&) const
  {
    return false;
  }
} // namespace Tarvonix::ImageMath::internal
