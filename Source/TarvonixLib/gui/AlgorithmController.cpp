// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/AlgorithmController.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/MainWindowBase.h"

namespace Tarvonix
{
  // Supplies a panel's title and passes its requests to the main window: closing the algorithm and
  // adding the data it produced. The window is looked up at each request, since a panel may have
  // none.
  AlgorithmController::AlgorithmController(Algorithm* algorithm)
    : m_algorithm(algorithm)
  {
  }

  AlgorithmController::~AlgorithmController() = default;

  QString AlgorithmController::title() const
  {
    // With neither an override nor an algorithm the title is empty.
    if (!m_title.isEmpty() || !m_algorithm)
      return m_title;
    return QString::fromStdString(m_algorithm->factoryInfo().name);
  }

  bool AlgorithmController::closeAlgorithm()
  {
    MainWindowBase* window = mainWindowBase();
    // Closing may take this panel with it, so no member is used after the call.
    return window && m_algorithm && window->removeAlgorithm(m_algorithm);
  }

  int AlgorithmController::addToDataAndAnnotationModels(OwningDataList data)
  {
    MainWindowBase* window = mainWindowBase();
    if (!window)
      return 0;
    int added = 0;
    // Taking the front item each time keeps the order; the loop ends because each extraction
    // shortens the list.
    while (!data.empty())
      if (window->dataModel()->add(data.extractItem(0)))
        ++added;
    return added;
  }
} // namespace Tarvonix
