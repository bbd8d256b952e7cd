// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixLib/data/OwningDataList.h"

namespace Tarvonix
{
  // Holds the defaults of the algorithm base and its list of named actions. `registerAction` keeps
  // ids unique, so the first match in `runAction` is the only one.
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

  void Algorithm::registerAction(std::string id, std::string text, std::function<int()> operation)
  {
    for (Action& existing : m_actions)
      if (existing.id == id)
      {
        // Replacing in place keeps the action's position in the list that front ends read.
        existing = Action{std::move(id), std::move(text), std::move(operation)};
        return;
      }
    m_actions.push_back(Action{std::move(id), std::move(text), std::move(operation)});
  }

  bool Algorithm::runAction(std::string_view id)
  {
    for (Action const& action : m_actions)
      if (action.id == id)
      {
        // An action without a function sets the status to `Error` instead of throwing
        // `std::bad_function_call`; the answer is still true because the id was found.
        setStatus(action.operation ? action.operation() : static_cast<int>(Error));
        return true;
      }
    return false;
  }
} // namespace Tarvonix
