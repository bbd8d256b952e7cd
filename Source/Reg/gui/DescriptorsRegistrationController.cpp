// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/DescriptorsRegistrationController.h"

#include "Reg/features/DescriptorsRegistrationAlgorithm.h"

#include "TarvonixGL/GlColormap.h"
#include "TarvonixLib/data/DisplayOptions.h"
#include "TarvonixLib/data/PointsOnImage.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/PointsOnDataManipulator.h"
#include "TarvonixLib/gui/PropertiesWidget.h"

#include "TarvonixCore/Properties.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Tarvonix
{
  namespace
  {
    // Connects a panel of buttons and two parameter widgets to a descriptor registration
    // algorithm. Registration and export first copy the widgets into the algorithm's
    // configuration, then run; pose changes end in afterPoseChange, which refreshes undo and redo
    // and redraws. The heatmap takes another path: its button starts point placing, the point
    // signals call updateHeatmap, and the result lives in one set owned by the data model, which
    // m_heatmapSet merely points to. The widgets exist only after init, so methods that may run
    // earlier test their pointers first.
    constexpr char const* kGlobalBlock = "globalRegistration";

    QPushButton* makeButton(char const* text, char const* name, QWidget* parent)
    {
      auto* button = new QPushButton(text, parent);
      // The object name lets the button be found through Qt's findChild; the parent widget owns
      // the button, so the raw pointers kept by the panel need no deletion.
      button->setObjectName(name);
      return button;
    }
  } // namespace

  // Stores the algorithm and nothing else. The widgets wait for init, and setPointHandlers or
  // setSimplifiedMode may be called before it.
  DescriptorsRegistrationController::DescriptorsRegistrationController(DescriptorsRegistrationAlgorithm* algorithm)
    : QWidget(nullptr)
    , AlgorithmController(algorithm)
    , m_algorithm(algorithm)
  {
  }

  DescriptorsRegistrationController::~DescriptorsRegistrationController()
  {
    m_manipulator.reset();
    m_points.reset();
  }

  void DescriptorsRegistrationController::init()
  {
    // m_layout doubles as the "already built" flag. Without it a repeated init would connect the
    // buttons again, and one click would run its action twice.
    if (!m_layout)
    {
      buildWidgets();
      updatePropertiesWidgets();
      connect(m_localButton, &QPushButton::clicked, this, &DescriptorsRegistrationController::localRegistration);
      // Pose initialisation, undo and redo act on the pose directly and skip
      // updateAlgorithmConfiguration, so edits still waiting in the parameter widgets stay
      // unapplied.
      connect(m_initializeButton, &QPushButton::clicked, this,
              [this]
              {
                if (m_algorithm)
                  m_algorithm->initializePose();
                afterPoseChange();
              });
      connect(m_undoButton, &QPushButton::clicked, this,
              [this]
              {
                if (m_algorithm)
                  m_algorithm->poseHistory().undo();
                afterPoseChange();
              });
      connect(m_redoButton, &QPushButton::clicked, this,
              [this]
              {
                if (m_algorithm)
                  m_algorithm->poseHistory().redo();
                afterPoseChange();
              });
      connect(m_exportButton, &QPushButton::clicked, this, &DescriptorsRegistrationController::exportDescriptors);
      connect(m_heatmapButton, &QPushButton::toggled, this, [this](bool on) { showHeatmapToggled(on); });
      connect(m_globalButton, &QPushButton::clicked, this, &DescriptorsRegistrationController::globalRegistration);
    }

    // A heatmap the user deletes must not be written to afterwards.
    if (MainWindowBase* window = mainWindowBase())
      connect(window->dataModel(), &DataModel::dataDeleting, this, &DescriptorsRegistrationController::onDataDeleting,
              Qt::UniqueConnection);

    if (!m_algorithm)
      return;
    // Handlers given through setPointHandlers before init are kept. If either half is missing,
    // both are created anew, because a manipulator has to be built on the very point set it edits.
    if (!m_points || !m_manipulator)
    {
      auto points = std::make_unique<PointsOnImage>(&m_algorithm->moving());
      auto manipulator = std::make_unique<PointsOnImageManipulator>(*points, false);
      setPointHandlers(std::move(points), std::move(manipulator));
    }
    else if (m_manipulator->display() != display())
      m_manipulator->attachTo(display()); // built before the panel had a main window
  }

  void DescriptorsRegistrationController::buildWidgets()
  {
    m_layout = new QVBoxLayout(this);
    m_mainParameters = new PropertiesWidget(this);
    m_mainParameters->setObjectName("mainParameters");
    m_layout->addWidget(m_mainParameters);
    m_localButton = makeButton("Run Local Registration", "localRegistrationButton", this);
    m_layout->addWidget(m_localButton);

    auto* buttons = new QWidget(this);
    auto* grid = new QGridLayout(buttons);
    grid->setContentsMargins(0, 0, 0, 0);
    m_initializeButton = makeButton("Initialize Pose", "initializePoseButton", buttons);
    m_undoButton = makeButton("Undo", "undoButton", buttons);
    m_redoButton = makeButton("Redo", "redoButton", buttons);
    m_exportButton = makeButton("Export Descriptors", "exportDescriptorsButton", buttons);
    m_heatmapButton = makeButton("Show Heatmap", "showHeatmapButton", buttons);
    m_heatmapButton->setCheckable(true);
    // Both start disabled, and from then on updateUndoRedoButtons sets them from the pose history.
    m_undoButton->setEnabled(false);
    m_redoButton->setEnabled(false);
    // The grid has four columns: "Initialize Pose" spans columns 0 and 1, "Undo" takes 2 and
    // "Redo" 3. The second row splits the same width into two halves.
    grid->addWidget(m_initializeButton, 0, 0, 1, 2);
    grid->addWidget(m_undoButton, 0, 2);
    grid->addWidget(m_redoButton, 0, 3);
    grid->addWidget(m_exportButton, 1, 0, 1, 2);
    grid->addWidget(m_heatmapButton, 1, 2, 1, 2);
    m_layout->addWidget(buttons);

    m_globalBox = new QGroupBox("Global Registration", this);
    m_globalBox->setObjectName("globalRegistrationBox");
    auto* global = new QVBoxLayout(m_globalBox);
    m_globalParameters = new PropertiesWidget(m_globalBox);
    m_globalParameters->setObjectName("globalParameters");
    m_globalButton = makeButton("Run Global Registration", "globalRegistrationButton", m_globalBox);
    global->addWidget(m_globalParameters);
    global->addWidget(m_globalButton);
    m_layout->addWidget(m_globalBox);
  }

  void DescriptorsRegistrationController::setPointHandlers(std::unique_ptr<PointsOnImage> points,
                                                           std::unique_ptr<PointsOnDataManipulator> manipulator)
  {
    // The old manipulator must go before the assignment to m_points, which destroys the set it
    // refers to.
    m_manipulator.reset();
    m_points = std::move(points);
    m_manipulator = std::move(manipulator);
    if (m_manipulator)
    {
      // The display may still be null here when the panel has no main window yet; init attaches
      // the manipulator again once the two differ.
      m_manipulator->attachTo(display());
      // The button is null before init. If the heatmap is already switched on, the new manipulator
      // takes over placing at once, so the user need not toggle it again.
      if (m_heatmapButton && m_heatmapButton->isChecked())
        m_manipulator->startPlacing();
    }
    if (m_points)
    {
      m_points->signalPointsAdded.connect(this, [this](int, int) { updateHeatmap(); });
      m_points->signalPointsChanged.connect(this, [this](int, int) { updateHeatmap(); });
    }
  }

  // Fills the widgets from the algorithm and replaces what they hold; call
  // updateAlgorithmConfiguration first if pending edits must survive.
  void DescriptorsRegistrationController::updatePropertiesWidgets()
  {
    if (!m_algorithm || !m_mainParameters)
      return;
    Properties tree;
    m_algorithm->configuration(&tree);
    // The global block is copied to its own widget before it is deleted from the tree below,
    // otherwise it would be lost or shown twice. Without such a block the global widget is
    // emptied.
    if (Properties const* global = tree.subProperties(kGlobalBlock))
      m_globalParameters->setProperties(*global);
    else
      m_globalParameters->setProperties(Properties());
    tree.deleteSubProperty(kGlobalBlock);
    m_mainParameters->setProperties(tree);
  }

  // The reverse of updatePropertiesWidgets: joins the two widgets into one tree again and
  // configures the algorithm with it.
  void DescriptorsRegistrationController::updateAlgorithmConfiguration()
  {
    if (!m_algorithm || !m_mainParameters)
      return;
    Properties tree = m_mainParameters->properties();
    Properties* global = tree.subProperties(kGlobalBlock);
    // The main widget was filled without the global block, so the block normally has to be added
    // here before the global values are copied in.
    if (!global)
      global = tree.addSubProperties(kGlobalBlock);
    global->copyFrom(m_globalParameters->properties());
    m_algorithm->p_globalRegistration->configure(global);
    m_algorithm->configure(&tree);
  }

  void DescriptorsRegistrationController::exportDescriptors()
  {
    if (!m_algorithm)
      return;
    // Edits in the widgets reach the algorithm here and not while typing, so the export must apply
    // them before it asks for the descriptors.
    updateAlgorithmConfiguration();
    addToDataAndAnnotationModels(m_algorithm->takeDescriptors());
  }

  void DescriptorsRegistrationController::localRegistration()
  {
    if (!m_algorithm)
      return;
    updateAlgorithmConfiguration();
    m_algorithm->localRegistration();
    afterPoseChange();
  }

  void DescriptorsRegistrationController::globalRegistration()
  {
    if (!m_algorithm)
      return;
    updateAlgorithmConfiguration();
    m_algorithm->globalRegistration();
    afterPoseChange();
  }

  void DescriptorsRegistrationController::updateUndoRedoButtons()
  {
    // Undo and redo buttons are built together, so testing one covers both. The test allows calls
    // before init.
    if (!m_algorithm || !m_undoButton)
      return;
    m_undoButton->setEnabled(m_algorithm->poseHistory().canUndo());
    m_redoButton->setEnabled(m_algorithm->poseHistory().canRedo());
  }

  void DescriptorsRegistrationController::setSimplifiedMode(bool simplified)
  {
    // The mode is set before the widgets are refilled, since they show whatever configuration the
    // algorithm reports at that moment.
    if (m_algorithm)
      m_algorithm->setSimplifiedMode(simplified);
    if (!m_layout)
      init();
    updatePropertiesWidgets();
  }

  void DescriptorsRegistrationController::showHeatmapToggled(bool on)
  {
    if (!m_points || !m_manipulator)
      return;
    if (on)
      m_manipulator->startPlacing();
    else
    {
      // Switching off stops placing and clears the points, but the heatmap set stays in the data
      // model until the user deletes it.
      m_manipulator->stopPlacing();
      m_points->removeAllPoints();
    }
  }

  void DescriptorsRegistrationController::updateHeatmap()
  {
    // An empty point set, as after switching the heatmap off, leaves the last heatmap unchanged.
    // Past this test, reading point 0 is valid.
    if (!m_algorithm || !m_points || m_points->empty())
      return;
    std::unique_ptr<SharedImageSet> heatmap = m_algorithm->heatmap(m_points->worldPoint(0));
    if (!heatmap || !heatmap->get())
      return;
    // The colormap is applied to the new set before it may be moved into the data model; after the
    // move the local pointer is null.
    showWithColormap(*heatmap, GlColormap(kHeatColormapPreset, 256), 1.0, 0.5);

    if (m_heatmapSet)
    {
      if (SharedImage* shown = m_heatmapSet->get())
      {
        // Overwriting the pixels keeps the same set in the data model, so dragging a point does
        // not add a new entry for each move. The change is flagged after the copy.
        shown->assign(*heatmap->get());
        shown->setDirtyMem();
      }
    }
    else if (MainWindowBase* window = mainWindowBase())
      m_heatmapSet = static_cast<SharedImageSet*>(window->dataModel()->add(std::move(heatmap), "", -1));
    redraw();
  }

  void DescriptorsRegistrationController::onDataDeleting(Data* data)
  {
    // Once the pointer is forgotten, the next updateHeatmap adds a fresh set instead of writing
    // into the deleted one.
    if (data && data == m_heatmapSet)
      m_heatmapSet = nullptr;
  }

  void DescriptorsRegistrationController::afterPoseChange()
  {
    updateUndoRedoButtons();
    redraw();
  }

  void DescriptorsRegistrationController::redraw() const
  {
    if (DisplayWidgetMulti* widget = display())
      widget->update();
  }
} // namespace Tarvonix
