// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/AlgorithmController.h"

#include "TarvonixCore/Signal.h"

#include <QWidget>

#include <memory>

class QGroupBox;
class QPushButton;
class QVBoxLayout;

namespace Tarvonix
{
  class Data;
  class DescriptorsRegistrationAlgorithm;
  class PointsOnDataManipulator;
  class PointsOnImage;
  class PropertiesWidget;
  class SharedImageSet;

  /// The panel of `DescriptorsRegistrationAlgorithm`. It drives the algorithm's actions instead of its `compute`:
  /// pose initialisation, local and global registration, undo and redo through the pose history, the export of the
  /// descriptor images, and a similarity heatmap of a point the user places on the moving image. The main
  /// parameters and the "globalRegistration" block are edited in two separate parameter widgets, both applied to
  /// the algorithm before every action.
  ///
  /// The data model holds at most one heatmap per panel: later heatmaps overwrite the pixels of the first one, until
  /// the user deletes it.
  class TARVONIX_REG_EXPORT DescriptorsRegistrationController : public QWidget,
                                                                public AlgorithmController,
                                                                public SignalReceiver
  {
    Q_OBJECT

  public:
    explicit DescriptorsRegistrationController(DescriptorsRegistrationAlgorithm* algorithm);
    ~DescriptorsRegistrationController() override;

    /// Builds the widgets (once) and the point handlers when they are missing.
    void init() override;

    /// Takes over the point set and its manipulator, attaches the manipulator to the display and recomputes the
    /// heatmap whenever a point is placed or moved.
    void setPointHandlers(std::unique_ptr<PointsOnImage> points, std::unique_ptr<PointsOnDataManipulator> manipulator);
    /// Shows the algorithm's configuration in the two parameter widgets.
    void updatePropertiesWidgets();
    /// Applies both parameter widgets to the algorithm.
    void updateAlgorithmConfiguration();
    /// "Undo" and "Redo" follow the pose history.
    void updateUndoRedoButtons();
    /// Hides or shows the algorithm's expert parameters; builds the widgets first when needed.
    void setSimplifiedMode(bool simplified);
    /// The heatmap of the first placed point; the shown heatmap set is updated in place when there is one.
    void updateHeatmap();

    PointsOnImage* points() const { return m_points.get(); }
    PointsOnDataManipulator* manipulator() const { return m_manipulator.get(); }
    /// The heatmap set in the data model, null before the first heatmap and after the user deleted it.
    SharedImageSet* heatmapSet() const { return m_heatmapSet; }

  public slots:
    void exportDescriptors();
    void localRegistration();
    void globalRegistration();

  private:
    void buildWidgets();
    void showHeatmapToggled(bool on);
    void onDataDeleting(Data* data);
    /// Ends an action that may have moved the moving image.
    void afterPoseChange();
    void redraw() const;

    DescriptorsRegistrationAlgorithm* m_algorithm;
    QVBoxLayout* m_layout = nullptr;
    PropertiesWidget* m_mainParameters = nullptr;
    QPushButton* m_initializeButton = nullptr;
    QPushButton* m_undoButton = nullptr;
    QPushButton* m_redoButton = nullptr;
    QPushButton* m_heatmapButton = nullptr;
    QPushButton* m_exportButton = nullptr;
    QPushButton* m_localButton = nullptr;
    QGroupBox* m_globalBox = nullptr;
    PropertiesWidget* m_globalParameters = nullptr;
    QPushButton* m_globalButton = nullptr;
    // The manipulator refers to the point set: it is declared after it, so it goes first.
    std::unique_ptr<PointsOnImage> m_points;
    std::unique_ptr<PointsOnDataManipulator> m_manipulator;
    SharedImageSet* m_heatmapSet = nullptr; // owned by the data model
  };
} // namespace Tarvonix
