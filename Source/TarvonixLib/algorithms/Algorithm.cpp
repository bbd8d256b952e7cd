// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixLib/data/OwningDataList.h"

namespace Tarvonix
{
  Algorithm::FactoryInfo::FactoryInfo(std::string id_, std::string name_, DataList data_)
    : id(std::move(id_))
    , name(std::move(name_))
    , data(std::move(data_))
  {
  }

  Algorithm::Algorithm() = default;
  Algorithm::~Algorithm() = default;

  OwningDataList Algorithm::takeOutput()
  {
    return {};
  }

  void Algorithm::setProgress(Progress* progress)
  {
    m_progress = progress;
  }

  bool Algorithm::survivesDataDeletion(Data const*) const
  {
    return false;
  }
} // namespace Tarvonix
