// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

// Complete types for the signal arguments; moc itself need not (and cannot) parse them.
#ifndef Q_MOC_RUN
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/Data.h"
#endif

#include "TarvonixLib/data/DataList.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

class QVBoxLayout;

namespace Tarvonix
{
  class Algorithm;
  class AlgorithmController;
  class AnnotationModel;
  class Controller;
  class ControllerDecorator;
  class Data;
  class DataModel;
  class DisplayWidgetMulti;
  class MessageBoxes;
  class Progress;

  /// The application's main window as algorithms and panels reach it: the data model with its pose links, the
  /// annotation model, the selection, the display, the status bar, a progress reporter, the modal message boxes and
  /// the open algorithms with their panels.
  ///
  /// Ownership: the window owns its data, annotations and open algorithms, and the panels it opened for them (each
  /// in a decorator in the panel column). Panels that others create and give this window (`setMainWindowBase`) are
  /// only registered for selection notices; they unregister when destroyed. On destruction the window deletes its
  /// panels first, then its algorithms, then its data.
  class TARVONIX_LIB_EXPORT MainWindowBase : public QMainWindow
  {
    Q_OBJECT

  public:
    explicit MainWindowBase(QWidget* parent = nullptr);
    ~MainWindowBase() override;

    DataModel* dataModel() const { return m_dataModel; }
    AnnotationModel* annotationModel() const { return m_annotationModel; }
    DisplayWidgetMulti* display() const { return m_display; }
    /// Reports long operations in the status bar.
    Progress* progress() const;
    /// Shows a message in the status bar until the next one.
    void showMessage(QString const& text);
    /// Where modal questions and warnings go; tests replace it to answer them.
    MessageBoxes& messageBoxes() const { return *m_messageBoxes; }
    void setMessageBoxes(std::unique_ptr<MessageBoxes> messageBoxes);

    DataList const& selectedData() const { return m_selection; }
    /// Makes exactly these items the selection, shows them in the display and notifies the panels.
    void selectData(DataList data);

    /// Takes the algorithm over and opens it with the panel the panel factories give (the default panel when none
    /// does), framed in a decorator in the panel column. Returns the algorithm, null for null. `flags` are
    /// reserved (0).
    Algorithm* addAlgorithm(std::unique_ptr<Algorithm> algorithm, int flags = 0);
    /// The open algorithms in the order they were added.
    std::vector<Algorithm*> algorithms() const;
    /// The open algorithms whose input (`Algorithm::factoryInfo().data`) holds the data item.
    std::vector<Algorithm*> algorithms(Data const* data) const;
    /// The first open algorithm whose factory name (`Algorithm::factoryInfo().name`) is `name`; null when none.
    Algorithm* algorithm(std::string const& name) const;
    /// The panel of an open algorithm; null when it has none (any more) or is not open here.
    AlgorithmController* controller(Algorithm const* algorithm) const;
    /// The panel of the first open algorithm named `name`; null when none.
    AlgorithmController* controller(std::string const& name) const;
    /// Closes an open algorithm together with its panel; false when it is not open here.
    bool removeAlgorithm(Algorithm const* algorithm);

    /// Frames a panel in a decorator placed where the panel's parent widget lays out its children (in the panel
    /// column when the panel has no parent), gives the panel this window and returns the decorator, which owns the
    /// panel from then on.
    ControllerDecorator* decorateController(AlgorithmController* controller);

    /// Registers a panel for selection notices (done by `Controller::setMainWindowBase`).
    void registerController(Controller* controller);
    /// Forgets a panel before it is deleted: no notices reach it and no lookup returns it any more.
    void removeController(Controller* controller);

    /// Tells the listeners that an algorithm finished a run.
    void notifyAlgorithmFinished(Algorithm* algorithm);

  signals:
    void selectionChanged();
    void algorithmAdded(Tarvonix::Algorithm* algorithm);
    void algorithmFinished(Tarvonix::Algorithm* algorithm);

  private:
    struct OpenAlgorithm
    {
      std::unique_ptr<Algorithm> algorithm;
      QPointer<ControllerDecorator> decorator;
      AlgorithmController* controller = nullptr;
    };
    class StatusBarProgress;

    void onDataDeleting(Data* data);

    DataModel* m_dataModel;
    AnnotationModel* m_annotationModel;
    DisplayWidgetMulti* m_display;
    QVBoxLayout* m_panelColumn;
    std::unique_ptr<StatusBarProgress> m_progress;
    std::unique_ptr<MessageBoxes> m_messageBoxes;
    DataList m_selection;
    std::vector<OpenAlgorithm> m_open;
    std::vector<Controller*> m_controllers;
  };
} // namespace Tarvonix
