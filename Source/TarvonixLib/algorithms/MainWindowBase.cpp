// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/MainWindowBase.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <algorithm>

namespace Tarvonix
{
  // Owns the algorithms opened in the window and finds them by factory name or address. The
  // lookups hand out plain pointers, which stay valid until removeAlgorithm or the window's
  // destruction deletes the algorithm.
  MainWindowBase::MainWindowBase(QWidget* parent)
    : QMainWindow(parent)
  {
  }

  MainWindowBase::~MainWindowBase() = default;

  void MainWindowBase::addAlgorithm(std::unique_ptr<Algorithm> algorithm, int /*flags*/)
  {
    // Null is dropped here, so the lookup by name can dereference the entries unchecked.
    if (algorithm)
      m_algorithms.push_back(std::move(algorithm));
  }

  std::vector<Algorithm*> MainWindowBase::algorithms() const
  {
    std::vector<Algorithm*> result;
    for (auto const& a : m_algorithms)
      result.push_back(a.get());
    return result;
  }

  Algorithm* MainWindowBase::algorithm(std::string const& name) const
  {
    for (auto const& a : m_algorithms)
      if (a->factoryInfo().name == name)
        return a.get();
    return nullptr;
  }

  bool MainWindowBase::removeAlgorithm(Algorithm const* algorithm)
  {
    auto const it = std::find_if(m_algorithms.begin(), m_algorithms.end(),
                                 [algorithm](auto const& a) { return a.get() == algorithm; });
    if (it == m_algorithms.end())
      return false;
    // Erasing the entry deletes the algorithm, so the caller's pointer dangles from here on.
    m_algorithms.erase(it);
    return true;
  }
} // namespace Tarvonix
