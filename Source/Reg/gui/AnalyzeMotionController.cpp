// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/AnalyzeMotionController.h"

#include "Reg/motion/AnalyzeMotion.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/PlotView.h"
#include "TarvonixLib/gui/PropertiesWidget.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace Tarvonix
{
  // Lets the user set the parameters of a motion analysis, run it and look at one column of the
  // resulting table. A run copies the edited properties into the algorithm, passes its output to
  // the main window's data model, refills the column box from the motion table and then draws.
  // Choosing another column or moving the selection in the input sequence only redraws from the
  // table the algorithm still holds. The plot is created by the first drawing that finds a valid
  // column and is reused afterwards.
  AnalyzeMotionController::AnalyzeMotionController(AnalyzeMotion* algorithm)
    : AlgorithmController(algorithm)
    , m_algorithm(algorithm)
    , m_properties(new PropertiesWidget(this))
    , m_columns(new QComboBox(this))
  {
    auto* layout = new QVBoxLayout(this);
    m_properties->setObjectName("properties");
    layout->addWidget(m_properties);
    auto* compute = new QPushButton(tr("Compute"), this);
    compute->setObjectName("computeButton");
    layout->addWidget(compute);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(tr("Plot:"), this);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(label);
    m_columns->setObjectName("columns");
    m_columns->setEnabled(false);
    row->addWidget(m_columns, 1);
    layout->addLayout(row);

    connect(m_properties, &PropertiesWidget::parameterChanged, this, &AnalyzeMotionController::onParameterChanged);
    connect(compute, &QPushButton::clicked, this, &AnalyzeMotionController::onCompute);
    connect(m_columns, qOverload<int>(&QComboBox::currentIndexChanged), this, &AnalyzeMotionController::onUpdatePlot);
  }

  AnalyzeMotionController::~AnalyzeMotionController()
  {
    // m_plot is a QPointer and turns null if the plot was already deleted elsewhere, so it is not
    // deleted twice. It leaves the display first, while the object still exists.
    if (m_plot)
    {
      if (DisplayWidgetMulti* widget = display())
        widget->removeWidget(m_plot);
      delete m_plot.data();
    }
  }

  PlotView* AnalyzeMotionController::plotView() const
  {
    return m_plot;
  }

  void AnalyzeMotionController::init()
  {
    if (m_algorithm)
      if (SharedImageSet* images = m_algorithm->factoryInfo().data.getImage(0, 0))
        images->signalSelectionChanged.connect(&m_receiver, [this] { onUpdatePlot(); });
    onUpdatePropertiesWidget();
  }

  void AnalyzeMotionController::onUpdatePropertiesWidget()
  {
    Properties shown;
    if (m_algorithm)
      m_algorithm->configuration(&shown);
    m_properties->setProperties(shown);
  }

  void AnalyzeMotionController::onParameterChanged(std::string name)
  {
    // Only the mode is passed on at once; other edits stay in the widget until onCompute() reads
    // them. The whole set is configured here because the rebuild shows what the algorithm reports,
    // and pending edits of other parameters would otherwise be lost.
    if (name != "mode" || !m_algorithm)
      return;
    Properties const edited = m_properties->properties();
    m_algorithm->configure(&edited);
    // Rebuilt once the editor that reported the change has returned: it belongs to the widget being rebuilt.
    QTimer::singleShot(0, this, &AnalyzeMotionController::onUpdatePropertiesWidget);
  }

  void AnalyzeMotionController::onCompute()
  {
    if (!m_algorithm)
      return;
    Properties const edited = m_properties->properties();
    m_algorithm->configure(&edited);
    m_algorithm->compute();
    // The output is taken even without a main window; the table is read separately below, so the
    // plot works in either case.
    OwningDataList output = m_algorithm->takeOutput();
    if (MainWindowBase* window = mainWindowBase())
    {
      window->dataModel()->add(std::move(output), "", -1);
      window->notifyAlgorithmFinished(m_algorithm);
    }

    Table const& table = m_algorithm->motionTable();
    {
      // Clearing and refilling the box would emit currentIndexChanged while the list is
      // incomplete. With the signals blocked, the single onUpdatePlot() below draws once. The
      // first item added to an empty box becomes current, so each run starts again at column 0.
      QSignalBlocker const quiet(m_columns);
      m_columns->setEnabled(table.cols() > 0);
      m_columns->clear();
      for (int i = 0; i < table.cols(); ++i)
        m_columns->addItem(QString::fromStdString(table.colName(i)));
    }
    onUpdatePlot();
  }

  void AnalyzeMotionController::onUpdatePlot()
  {
    if (!m_algorithm)
      return;
    Table const& table = m_algorithm->motionTable();
    int const column = m_columns->currentIndex();
    // The index is -1 while the box is empty, as before the first run; no plot is created then.
    if (column < 0 || column >= table.cols())
      return;

    DisplayWidgetMulti* widget = display();
    if (!m_plot)
    {
      m_plot = new PlotView;
      m_plot->setObjectName("motionPlot");
      // The plot is created without a parent; if there is no display to take it, it appears as a
      // window of its own.
      if (widget)
        widget->addWidget(m_plot);
      m_plot->setTitle("Motion Analysis");
    }
    m_plot->setVisible(true);
    m_plot->clear();

    std::string const name = table.colName(column);
    std::vector<double> const values = table.numData(name);
    // A column without numbers leaves the plot cleared, with neither curve nor axis titles.
    if (!values.empty())
    {
      m_plot->addPlot2d(values, "r-", false, true);
      if (SharedImageSet* images = m_algorithm->factoryInfo().data.getImage(0, 0))
      {
        int const count = static_cast<int>(values.size());
        // A column of frame pairs has one value less than the sequence has frames: pair m ends at frame m + 1.
        int const m = images->size() > count ? images->focus() - 1 : images->focus();
        // With 10 frames and 9 values, focus 4 marks value 3, while focus 0 gives -1 and no marker
        // because no pair ends at the first frame. With 10 values the focus is the index itself.
        if (m >= 0 && m < count)
        {
          double const x = m;
          double const y = values[static_cast<std::size_t>(m)];
          m_plot->addPlot2d(1, &x, &y, "y*n", false, true);
        }
      }
      m_plot->setAxisTitles("frame", QString::fromStdString(name));
    }
    if (widget)
      widget->update();
  }
} // namespace Tarvonix
