// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/LabelOverlapController.h"

#include "Reg/dense/LabelOverlapAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/MainWindowBase.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include <exception>

namespace Tarvonix
{
  // Shows overlap statistics as a line of text and offers them to the clipboard and the data
  // model. `init()` builds the widgets and subscribes to the transformation signal of each input
  // image set. Each display or copy computes the Dice values afresh, so no result is cached that a
  // moved map could make stale. The add button takes a separate path: it runs the whole algorithm
  // and hands over its output.
  LabelOverlapController::LabelOverlapController(LabelOverlapAlgorithm* algorithm)
    : AlgorithmController(algorithm)
    , m_algorithm(algorithm)
  {
  }

  LabelOverlapController::~LabelOverlapController() = default;

  void LabelOverlapController::init()
  {
    auto* grid = new QGridLayout(this);
    m_statistics = new QLabel(this);
    m_statistics->setObjectName("statistics");
    grid->addWidget(m_statistics, 0, 0, 1, 2);
    // An empty result leaves the label blank at the start instead of printing statistics without
    // values.
    if (m_algorithm)
      if (std::vector<double> const values = m_algorithm->computeDice(); !values.empty())
        m_statistics->setText(QString::fromStdString(m_algorithm->printStats(values, true)));

    m_addButton = new QPushButton(tr("Add Dice to DataModel"), this);
    m_addButton->setObjectName("addDiceButton");
    grid->addWidget(m_addButton, 1, 0);
    m_copyButton = new QPushButton("Copy", this);
    m_copyButton->setObjectName("copyButton");
    grid->addWidget(m_copyButton, 1, 1);
    connect(m_addButton, &QPushButton::clicked, this, &LabelOverlapController::onCompute);
    connect(
        m_copyButton, &QPushButton::clicked, m_copyButton, [this] { copyStatistics(); }, Qt::DirectConnection);

    // Each set gets its own connection, tied to `m_receiver`. The callback recomputes the whole
    // line, so it does not matter which set moved.
    if (m_algorithm)
      for (SharedImageSet* set : m_algorithm->factoryInfo().data.getImages())
        set->signalTransformationChanged.connect(&m_receiver,
                                                 [this](Data const* data) { onTransformationChanged(data); });
  }

  void LabelOverlapController::onTransformationChanged(Data const* /*data*/)
  {
    // The label is null until `init()` has created it.
    if (!m_algorithm || !m_statistics)
      return;
    m_statistics->setText(QString::fromStdString(m_algorithm->printStats(m_algorithm->computeDice(), true)));
  }

  void LabelOverlapController::copyStatistics()
  {
    if (!m_algorithm)
      return;
    // Computed again instead of read from the label, because the label holds the form printed with
    // `true` and the clipboard gets the one printed with `false`.
    std::string const text = m_algorithm->printStats(m_algorithm->computeDice(), false);
    Log::write(Log::Info, "", "{}", text);
    Log::write(Log::Info, "", "Copied statistics to clipboard.");
    QApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
  }

  void LabelOverlapController::onCompute()
  {
    if (!m_algorithm)
      return;
    // An exception must not escape from a slot into Qt's event loop. It is logged and the
    // algorithm is closed; that call comes last, so no member is used after it.
    try
    {
      m_algorithm->compute();
      OwningDataList output = m_algorithm->takeOutput();
      if (MainWindowBase* window = mainWindowBase())
        window->dataModel()->add(std::move(output), "", -1);
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Error, "", "{}", e.what());
      closeAlgorithm();
    }
  }
} // namespace Tarvonix
