// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/MainWindowBase.h"

#include "TarvonixCore/Progress.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/gui/AnnotationModel.h"
#include "TarvonixLib/gui/ControllerDecorator.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/DefaultAlgorithmController.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/MessageBoxes.h"

#include <QDockWidget>
#include <QProgressBar>
#include <QScrollArea>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  /// Shows the overall completion in a progress bar of the status bar. Tasks may change on worker threads: the bar
  /// is updated through the window's event loop.
  class MainWindowBase::StatusBarProgress final : public Progress
  {
  public:
    // Ties together the open algorithms, their panels, the selection and the display. Opening an
    // algorithm adds an entry to m_open, which the lookups search and which closing takes out
    // again. Selection changes go to the display first, then to the registered panels, then out as
    // a signal. When data is about to be deleted, the algorithms that cannot do without it are
    // closed before the selection shrinks. Panels point to algorithms, so a panel has to be
    // deleted before its algorithm.
    explicit StatusBarProgress(QProgressBar* bar)
      : m_bar(bar)
    {
    }

  protected:
    void onTasksChanged() override
    {
      // Both values are read on the calling thread, so the lambda carries plain numbers and does
      // not touch the task list later. A fraction of 0.256 shows as 26.
      int const percent = static_cast<int>(std::lround(100.0 * fraction()));
      bool const busy = !tasks().empty();
      if (!m_bar)
        return;
      // The bar is the context object: the lambda runs at once when called on the bar's thread and
      // is queued to it otherwise. The bar may go in between, hence the second test inside.
      QMetaObject::invokeMethod(
          m_bar,
          [bar = m_bar, percent, busy]
          {
            if (!bar)
              return;
            bar->setValue(percent);
            bar->setVisible(busy);
          },
          Qt::AutoConnection);
    }

  private:
    QPointer<QProgressBar> m_bar;
  };

  MainWindowBase::MainWindowBase(QWidget* parent)
    : QMainWindow(parent)
    , m_dataModel(new DataModel(this))
    , m_annotationModel(new AnnotationModel(this))
    , m_display(new DisplayWidgetMulti(this))
    , m_messageBoxes(std::make_unique<MessageBoxes>())
  {
    setCentralWidget(m_display);
    auto* column = new QWidget;
    m_panelColumn = new QVBoxLayout(column);
    // The stretch stays the last item and pushes the panels to the top. New panels are therefore
    // inserted at count() - 1: with only the stretch present that is index 0.
    m_panelColumn->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setWidget(column);
    auto* dock = new QDockWidget(tr("Algorithms"), this);
    // QMainWindow::saveState and restoreState identify a dock by its object name.
    dock->setObjectName("algorithmsDock");
    dock->setWidget(scroll);
    addDockWidget(Qt::RightDockWidgetArea, dock);

    auto* bar = new QProgressBar;
    bar->setRange(0, 100);
    bar->setVisible(false);
    statusBar()->addPermanentWidget(bar);
    m_progress = std::make_unique<StatusBarProgress>(bar);

    // Slots run in the order they were connected, so the annotation model hears of the deletion
    // before this window closes algorithms.
    connect(m_dataModel, &DataModel::dataDeleting, m_annotationModel, &AnnotationModel::onDataDeleting);
    connect(m_dataModel, &DataModel::dataDeleting, this, &MainWindowBase::onDataDeleting);
  }

  MainWindowBase::~MainWindowBase()
  {
    // Panels refer to their algorithms, algorithms to the data: in that order.
    for (OpenAlgorithm& open : m_open)
      delete open.decorator.data();
    m_open.clear();
    // Left to Qt's child cleanup, the model would go only after the members of this class, which
    // onDataDeleting uses.
    delete m_dataModel;
    m_dataModel = nullptr;
  }

  Progress* MainWindowBase::progress() const
  {
    return m_progress.get();
  }

  void MainWindowBase::showMessage(QString const& text)
  {
    statusBar()->showMessage(text);
  }

  void MainWindowBase::setMessageBoxes(std::unique_ptr<MessageBoxes> messageBoxes)
  {
    // Null is ignored because messageBoxes() dereferences the pointer without a test.
    if (messageBoxes)
      m_messageBoxes = std::move(messageBoxes);
  }

  // The new selection is stored and displayed before anyone is told, so listeners read the new
  // state. A panel registered during the round is not in the copy and gets no notice from it.
  void MainWindowBase::selectData(DataList data)
  {
    m_selection = std::move(data);
    m_display->setVisibleData(m_selection);
    // A panel may unregister others while being notified: walk a copy, skipping those gone meanwhile.
    std::vector<Controller*> const listeners = m_controllers;
    for (Controller* c : listeners)
      if (std::find(m_controllers.begin(), m_controllers.end(), c) != m_controllers.end())
        c->onSelectedDataChanged();
    emit selectionChanged();
  }

  Algorithm* MainWindowBase::addAlgorithm(std::unique_ptr<Algorithm> algorithm, int /*flags*/)
  {
    if (!algorithm)
      return nullptr;
    Algorithm* added = algorithm.get();
    // Entered before the panel is created, so that lookups already find the algorithm; its
    // controller is null until then.
    m_open.push_back({std::move(algorithm), nullptr, nullptr});
    AlgorithmController* controller = FactoryRegistry::get().createController(added);
    if (!controller)
      controller = new DefaultAlgorithmController(added);
    m_open.back().controller = controller;
    auto* decorator = new DefaultControllerDecorator(controller);
    m_open.back().decorator = decorator;
    m_panelColumn->insertWidget(m_panelColumn->count() - 1, decorator);
    connect(decorator, &DefaultControllerDecorator::closeRequested, this, [this, added] { removeAlgorithm(added); });
    // Comes after the entry and the layout are complete, so that a panel asking the window about
    // its algorithm finds both.
    controller->setMainWindowBase(this);
    emit algorithmAdded(added);
    return added;
  }

  std::vector<Algorithm*> MainWindowBase::algorithms() const
  {
    std::vector<Algorithm*> result;
    for (OpenAlgorithm const& open : m_open)
      result.push_back(open.algorithm.get());
    return result;
  }

  std::vector<Algorithm*> MainWindowBase::algorithms(Data const* data) const
  {
    std::vector<Algorithm*> result;
    for (OpenAlgorithm const& open : m_open)
      if (open.algorithm->factoryInfo().data.contains(data))
        result.push_back(open.algorithm.get());
    return result;
  }

  Algorithm* MainWindowBase::algorithm(std::string const& name) const
  {
    for (OpenAlgorithm const& open : m_open)
      if (open.algorithm->factoryInfo().name == name)
        return open.algorithm.get();
    return nullptr;
  }

  AlgorithmController* MainWindowBase::controller(Algorithm const* algorithm) const
  {
    for (OpenAlgorithm const& open : m_open)
      if (open.algorithm.get() == algorithm)
        return open.controller;
    return nullptr;
  }

  AlgorithmController* MainWindowBase::controller(std::string const& name) const
  {
    // An unknown name passes null on, which matches no entry, since addAlgorithm refuses null.
    return controller(algorithm(name));
  }

  bool MainWindowBase::removeAlgorithm(Algorithm const* algorithm)
  {
    auto const it = std::find_if(m_open.begin(), m_open.end(),
                                 [algorithm](OpenAlgorithm const& open) { return open.algorithm.get() == algorithm; });
    if (it == m_open.end())
      return false;
    // Out of the list before anything is deleted, so that nothing called meanwhile finds it half gone.
    OpenAlgorithm closing = std::move(*it);
    m_open.erase(it);
    // The algorithm lives in the local entry until the function returns, so the panel can still
    // use it while being destroyed.
    delete closing.decorator.data();
    return true;
  }

  // There are three placements: into the parent's layout, as a plain child of a parent without a
  // layout, or into the panel column when there is no parent.
  ControllerDecorator* MainWindowBase::decorateController(AlgorithmController* controller)
  {
    if (!controller)
      return nullptr;
    auto* widget = dynamic_cast<QWidget*>(controller);
    // Read before framing, because the decorator takes the panel over.
    QWidget* host = widget ? widget->parentWidget() : nullptr;
    auto* decorator = new DefaultControllerDecorator(controller, host);
    if (host && host->layout())
      host->layout()->addWidget(decorator);
    else if (!host)
      m_panelColumn->insertWidget(m_panelColumn->count() - 1, decorator);
    controller->setMainWindowBase(this);
    // A child added to an already visible parent without a layout stays hidden until shown.
    decorator->show();
    return decorator;
  }

  // A panel is entered once however often it registers, so it gets one notice per selection
  // change.
  void MainWindowBase::registerController(Controller* controller)
  {
    if (controller && std::find(m_controllers.begin(), m_controllers.end(), controller) == m_controllers.end())
      m_controllers.push_back(controller);
  }

  // The entry in m_open stays with a null controller: the algorithm remains open without a panel.
  // As no entry is erased, the destructor can call this indirectly while looping over m_open.
  void MainWindowBase::removeController(Controller* controller)
  {
    std::erase(m_controllers, controller);
    for (OpenAlgorithm& open : m_open)
      if (open.controller == controller)
        open.controller = nullptr;
  }

  void MainWindowBase::notifyAlgorithmFinished(Algorithm* algorithm)
  {
    emit algorithmFinished(algorithm);
  }

  void MainWindowBase::onDataDeleting(Data* data)
  {
    // Collected first, because removeAlgorithm erases from m_open and would invalidate the loop
    // above it.
    std::vector<Algorithm const*> closing;
    for (OpenAlgorithm const& open : m_open)
      if (open.algorithm->factoryInfo().data.contains(data) && !open.algorithm->survivesDataDeletion(data))
        closing.push_back(open.algorithm.get());
    for (Algorithm const* a : closing)
      removeAlgorithm(a);
    if (m_selection.contains(data))
    {
      DataList remaining;
      for (Data* d : m_selection)
        if (d != data)
          remaining.add(d);
      // Runs after the closing, so panels that have just gone are not notified, and the display
      // lets go of the item too.
      selectData(std::move(remaining));
    }
  }
} // namespace Tarvonix
