// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/FeatureMapsRegistrationController.h"

#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"

#include "TarvonixLib/gui/DisplayWidgetMulti.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace Tarvonix
{
  // Adds pose reset, global search and stepping through the found optima to the host parameter
  // panel. A search replaces m_results and hands over to selectResult, which also serves the step
  // buttons and is the one place that applies a result. m_index is the position in that list and
  // stays within it while there are results.
  FeatureMapsRegistrationController::FeatureMapsRegistrationController(FeatureMapsRegistrationAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), true, false)
    , m_algorithm(algorithm)
  {
  }

  FeatureMapsRegistrationController::~FeatureMapsRegistrationController() = default;

  void FeatureMapsRegistrationController::init()
  {
    // The base class must build its panel first, because the buttons are appended to the layout it
    // leaves behind.
    DefaultAlgorithmController::init();
    auto* buttons = new QVBoxLayout;
    m_resetButton = new QPushButton("Reset Pose", this);
    m_resetButton->setObjectName("resetPoseButton");
    m_searchButton = new QPushButton("Global Search", this);
    m_searchButton->setObjectName("globalSearchButton");
    m_stepButtons = new QWidget(this);
    m_stepButtons->setObjectName("stepButtons");
    auto* steps = new QHBoxLayout(m_stepButtons);
    m_previousButton = new QPushButton("Previous", m_stepButtons);
    m_previousButton->setObjectName("previousButton");
    m_nextButton = new QPushButton("Next", m_stepButtons);
    m_nextButton->setObjectName("nextButton");
    steps->addWidget(m_previousButton);
    steps->addWidget(m_nextButton);
    buttons->addWidget(m_resetButton);
    buttons->addWidget(m_searchButton);
    buttons->addWidget(m_stepButtons);
    if (auto* panelLayout = qobject_cast<QBoxLayout*>(layout()))
      panelLayout->addLayout(buttons);

    connect(m_resetButton, &QPushButton::clicked, this, [this] { resetPose(); });
    connect(m_searchButton, &QPushButton::clicked, this, [this] { globalSearch(); });
    // The index may run one past either end here, as selectResult clamps it.
    connect(m_previousButton, &QPushButton::clicked, this, [this] { selectResult(m_index - 1); });
    connect(m_nextButton, &QPushButton::clicked, this, [this] { selectResult(m_index + 1); });
  }

  void FeatureMapsRegistrationController::selectResult(int k)
  {
    int const count = static_cast<int>(m_results.size());
    // Without results there is nothing to step through or apply.
    if (count == 0 || !m_algorithm)
    {
      if (m_stepButtons)
        m_stepButtons->setVisible(false);
      return;
    }
    // With three results, k = 5 gives v = 2 and index 2, while k = -1 gives v = -1 and index 0.
    // "Previous" is then off at index 0 and "Next" at index 2.
    int const v = std::min(count - 1, k);
    m_index = std::max(v, 0);
    if (m_stepButtons)
    {
      m_stepButtons->setVisible(true);
      m_previousButton->setEnabled(v > 0);
      m_nextButton->setEnabled(m_index < count - 1);
    }
    // Applies the parameter vector; the second member, the optimum's value, is not needed for the
    // pose.
    m_algorithm->applyRegistration(m_results[static_cast<std::size_t>(m_index)].first);
    redraw();
  }

  void FeatureMapsRegistrationController::resetPose()
  {
    if (!m_algorithm)
      return;
    m_algorithm->resetPose();
    redraw();
  }

  void FeatureMapsRegistrationController::globalSearch()
  {
    if (!m_algorithm)
      return;
    m_results = m_algorithm->globalSearch();
    m_index = 0;
    // Applies the first result at once. If the search found nothing, the same call hides the step
    // buttons and leaves the pose as the search left it.
    selectResult(0);
  }

  void FeatureMapsRegistrationController::redraw() const
  {
    if (DisplayWidgetMulti* widget = display())
      widget->update();
  }
} // namespace Tarvonix
