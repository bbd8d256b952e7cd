// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/ParametricImageRegistrationController.h"

#include "ui_ParametricImageRegistrationController.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/ImageRegistration.h"
#include "Reg/core/LinearImageRegistration.h"
#include "Reg/core/ParametricDeformableRegistration.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/ParametricDeformation.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/OptimizationDialog.h"
#include "TarvonixLib/gui/QtHelpers.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/processing/PointCorrAlgorithm.h"

#include <QLocale>
#include <QSignalBlocker>

namespace Tarvonix
{
  namespace
  {
    /// The data an algorithm works on: what its factory gave it, else the image pair of a registration.
    DataList inputData(Algorithm* algorithm)
    {
      if (!algorithm)
        return {};
      // Data from the factory takes precedence. The casts below serve algorithms without it: the
      // front end and the registration models each give their image pair through their own type.
      if (!algorithm->factoryInfo().data.empty())
        return algorithm->factoryInfo().data;
      if (auto* front = dynamic_cast<ImageRegistration*>(algorithm))
        return {front->image1(), front->image2()};
      if (auto* registration = dynamic_cast<AbstractImageRegistration*>(algorithm))
        return {registration->image1(), registration->image2()};
      return {};
    }

    QString shortest(double value)
    {
      // Gives the fewest digits that still read back as the same double: 0.5 becomes "0.5", not
      // "0.500000".
      return QString::number(value, 'g', QLocale::FloatingPointShortest);
    }
  } // namespace

  // Keeps the same registration under up to three pointers. `m_linear` and `m_deformable` are null
  // when the model is not of that kind, and the methods choose their branch by them. The
  // registration's settings are not read before `init()`.
  ParametricImageRegistrationController::ParametricImageRegistrationController(
      ParametricImageRegistration* registration, bool embedded, QWidget* parent)
    : QWidget(parent)
    , AlgorithmController(registration)
    , m_form(std::make_unique<Ui_ParametricImageRegistrationController>())
    , m_registration(registration)
    , m_linear(dynamic_cast<LinearImageRegistration*>(registration))
    , m_deformable(dynamic_cast<ParametricDeformableRegistration*>(registration))
    , m_embedded(embedded)
  {
    m_form->setupUi(this);
  }

  ParametricImageRegistrationController::~ParametricImageRegistrationController()
  {
    // The dialog is a child of the main window, not of this panel, so it has to be deleted here.
    // It goes first because its signals are connected to this panel and its check box.
    delete m_dialog.data();
    m_form.reset();
    // The connected lambda captures `this`, so it must be cut off before the panel is gone, as the
    // deformation can live longer.
    m_deformationConnection.disconnect();
  }

  OptimizationDialog* ParametricImageRegistrationController::optimizerDialog() const
  {
    return m_dialog.data();
  }

  void ParametricImageRegistrationController::init()
  {
    // Created before the null check, so `optimizerDialog()` gives a dialog even for a panel
    // without a registration.
    m_dialog = new OptimizationDialog(mainWindowBase());
    if (!m_registration)
      return;
    if (std::shared_ptr<Optimizer> optimizer = m_registration->optimizer())
    {
      // Searching, one sample: the optimiser optimises when run from here.
      optimizer->setMode(Optimizer::Optimize, optimizer->sampleRange(), 1, optimizer->keepBestSample());
      m_dialog->setOptimizer(optimizer);
    }
    else
      m_dialog->setOnlyUpdateIfBetter(true);

    updateComboBoxes();

    SimilarityMeasureFactory& factory = m_registration->similarityMeasureFactory();
    // Each row carries its mode as item data, so the slot does not depend on the order of the
    // rows.
    for (SimilarityMeasureFactory::Mode mode : SimilarityMeasureFactory::availableModes())
      m_form->simMeasureComboBox->addItem(QString::fromStdString(SimilarityMeasureFactory::acronym(mode)),
                                          static_cast<int>(mode));
    QtHelpers::setCurrentText(m_form->simMeasureComboBox,
                              QString::fromStdString(SimilarityMeasureFactory::acronym(factory.mode())));
    // Both calls read the factory, and the devices on offer depend on its current mode.
    updateSimilarityMeasureDevices();
    updateSimilarityMeasurePropertiesWidget();

    QtHelpers::makeExpandable(m_form->propertiesGroubBox);
    m_form->propertiesGroubBox->setChecked(false);
    m_form->preApplyCheckBox->setChecked(m_registration->preApplyTransformation());

    // Smoothness exists for the FFD model alone, so the other models hide the field.
    if (auto* ffd = dynamic_cast<FFDImageRegistration*>(m_registration))
      m_form->smoothnessSpinBox->setValue(ffd->smoothness());
    else
    {
      m_form->smoothnessSpinBox->hide();
      m_form->smoothnessLabel->hide();
    }

    if (m_deformable)
    {
      // The third row stands for a deformable model without a linear part. With `useLinear()`
      // false row 2 is selected; with it true, row 1 means affine and row 0 not affine.
      // `setTransformationType()` decodes the same numbers.
      m_form->dofComboBox->addItem(tr("None"));
      m_form->dofComboBox->setCurrentIndex(m_deformable->useLinear() ? (m_deformable->isAffine() ? 1 : 0) : 2);
      m_form->rotateImageCenterCheckBox->setEnabled(m_deformable->useLinear());
      // `setReferenceImage()` ignores deformable models, so the choice is not offered for them.
      m_form->referenceLabel->hide();
      m_form->referenceComboBox->hide();
      if (std::shared_ptr<ParametricDeformation> deformation = m_deformable->deformation())
        m_deformationConnection = deformation->signalDeformationChanged.connect([this](DeformationEvent const& event)
                                                                                { onDeformationEvent(event); });
    }
    else if (m_linear)
      m_form->dofComboBox->setCurrentIndex(m_linear->isAffine() ? 1 : 0);

    // The check box shows the opposite of the stored flag, and `setRotateAroundImageCenter()`
    // inverts it again on the way back.
    m_form->rotateImageCenterCheckBox->setChecked(!m_registration->isRelativeToWorld());

    // An existing optimizer was loaded into the dialog above. Rebuilding the list here would clear
    // it and replace that optimizer with a new one.
    if (!m_registration->optimizer())
      updateOptimizerDialog();

    // An embedded panel leaves starting a run to its host, and it does not search for point
    // correspondences here.
    if (m_embedded)
      m_form->registerButton->hide();
    else
      connectPointCorrespondences(m_registration);

    // The connections follow the filling of the widgets. Made earlier, they would send the loaded
    // values through the slots, and a change of the transformation type would replace the
    // optimizer.
    connect(m_form->referenceComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ParametricImageRegistrationController::setReferenceImage);
    connect(m_form->resetButton, &QPushButton::clicked, this, &ParametricImageRegistrationController::reset);
    connect(m_form->dofComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ParametricImageRegistrationController::setTransformationType);
    connect(m_form->smoothnessSpinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
            &ParametricImageRegistrationController::setSmoothness);
    connect(m_form->preApplyCheckBox, &QCheckBox::toggled, this,
            &ParametricImageRegistrationController::setPreApplyTransformation);
    connect(m_form->rotateImageCenterCheckBox, &QCheckBox::toggled, this,
            &ParametricImageRegistrationController::setRotateAroundImageCenter);
    connect(m_form->showOptDialogCheckBox, &QCheckBox::toggled, this,
            &ParametricImageRegistrationController::showOptimizationDialog);
    // Closing the dialog by itself clears the check box, which in turn enables the Register button
    // again. Hiding it through the check box does not emit `finished`, so the two do not toggle
    // each other endlessly.
    connect(m_dialog, &QDialog::finished, m_form->showOptDialogCheckBox, &QCheckBox::toggle);
    connect(m_dialog, &OptimizationDialog::run, this, &ParametricImageRegistrationController::run);
    connect(m_form->registerButton, &QPushButton::clicked, this, &ParametricImageRegistrationController::run);
    connect(m_form->simMeasureComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ParametricImageRegistrationController::setSimilarityMeasureMode);
    connect(m_form->simMeasureDeviceComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ParametricImageRegistrationController::setSimilarityMeasureDevice);
    connect(m_form->similarityMeasureProperties, &PropertiesWidget::parameterChanged, this,
            &ParametricImageRegistrationController::updateSimilarityMeasureProperties);
  }

  void ParametricImageRegistrationController::updateComboBoxes()
  {
    // Clearing and refilling change the current row; unblocked, a later refill would write a wrong
    // reference into the registration.
    QSignalBlocker const block(m_form->referenceComboBox);
    m_form->referenceComboBox->clear();
    m_form->referenceComboBox->addItems(QtHelpers::describePair(m_registration->image1(), m_registration->image2()));
    m_form->referenceComboBox->setCurrentIndex(m_registration->reference() != m_registration->image1() ? 1 : 0);
  }

  void ParametricImageRegistrationController::updateSimilarityMeasureDevices()
  {
    // This also runs after the signals are connected. While the list is cleared the index becomes
    // -1, whose missing item data reads as 0, and the slot would switch the factory to that
    // device.
    QSignalBlocker const block(m_form->simMeasureDeviceComboBox);
    QComboBox* devices = m_form->simMeasureDeviceComboBox;
    devices->clear();
    SimilarityMeasureFactory const& factory = m_registration->similarityMeasureFactory();
    // Devices other than OpenGL and CPU get no row. The item data is cast back to `Device` in the
    // slot, so 1 and 0 must stay equal to the enumeration's values.
    for (Device device : SimilarityMeasureFactory::availableDevices(factory.mode()))
    {
      if (device == Device::GL)
        devices->addItem(tr("OpenGL"), 1);
      else if (device == Device::CPU)
        devices->addItem(tr("CPU"), 0);
    }
    // The row is found by its data, not by its position, because a mode may offer one device. If
    // there is no matching row, `findData()` gives -1 and nothing is selected.
    devices->setCurrentIndex(devices->findData(factory.device() != Device::CPU ? 1 : 0));
  }

  // Fills the widget from the factory; `updateSimilarityMeasureProperties()` carries edits the
  // other way. It must run again after a change of mode or device, so that the widget shows the
  // present measure's configuration.
  void ParametricImageRegistrationController::updateSimilarityMeasurePropertiesWidget()
  {
    Properties tree;
    m_registration->similarityMeasureFactory().similarityMeasureConfiguration(&tree, true);
    m_form->similarityMeasureProperties->setProperties(tree);
  }

  void ParametricImageRegistrationController::updateSimilarityMeasureProperties()
  {
    Properties const tree = m_form->similarityMeasureProperties->properties();
    m_registration->similarityMeasureFactory().configureSimilarityMeasure(&tree);
  }

  // Setting the check box is enough: when its state changes, `toggled` passes the value to the
  // registration. A choice the user made by hand is overwritten whenever the mode or the device
  // changes.
  void ParametricImageRegistrationController::checkPreApplyForDevice()
  {
    // Sampling a transformed moving image on the CPU is slow: pre-applying the pose into a buffer pays there.
    m_form->preApplyCheckBox->setChecked(m_registration->similarityMeasureFactory().device() == Device::CPU);
  }

  // The factory must have the new mode before the other steps, because the properties, the device
  // list and the pre-apply choice are read from it. The signal comes last, when the panel has been
  // brought up to date.
  void ParametricImageRegistrationController::setSimilarityMeasureMode(int index)
  {
    int const mode = m_form->simMeasureComboBox->itemData(index).toInt();
    m_registration->similarityMeasureFactory().setMode(static_cast<SimilarityMeasureFactory::Mode>(mode));
    updateSimilarityMeasurePropertiesWidget();
    updateSimilarityMeasureDevices();
    checkPreApplyForDevice();
    emit similarityMeasureChanged(mode);
  }

  void ParametricImageRegistrationController::setSimilarityMeasureDevice(int device)
  {
    // Despite its name the argument is a row of the combo box; the device is in the item data.
    int const value = m_form->simMeasureDeviceComboBox->itemData(device).toInt();
    m_registration->similarityMeasureFactory().setDevice(static_cast<Device>(value));
    checkPreApplyForDevice();
    updateSimilarityMeasurePropertiesWidget();
  }

  void ParametricImageRegistrationController::setReferenceImage(int which)
  {
    if (m_registration->isDeformable())
      return;
    m_registration->setReference(which != 0 ? m_registration->image2() : m_registration->image1());
  }

  // Row 0 is linear and not affine, row 1 is affine and row 2 drops the linear part. Row 1 thus
  // calls `setUseLinear(true)` on a deformable model and then `setAffine(true)`. Row 2 leaves the
  // affine flag untouched. The optimizer dialog is updated last because it reads the parameter
  // counts that these calls change.
  void ParametricImageRegistrationController::setTransformationType(int val)
  {
    if (m_deformable)
      m_deformable->setUseLinear(val < 2);
    if (val < 2)
      m_registration->setAffine(val == 1);
    m_form->rotateImageCenterCheckBox->setEnabled(val < 2);
    updateOptimizerDialog();
  }

  void ParametricImageRegistrationController::setPreApplyTransformation(bool enable)
  {
    m_registration->setPreApplyTransformation(enable);
  }

  void ParametricImageRegistrationController::setRotateAroundImageCenter(bool enable)
  {
    m_registration->setRelativeToWorld(!enable);
  }

  void ParametricImageRegistrationController::setSmoothness(double val)
  {
    if (auto* ffd = dynamic_cast<FFDImageRegistration*>(m_registration))
      ffd->setSmoothness(val);
  }

  void ParametricImageRegistrationController::showOptimizationDialog(bool show)
  {
    if (m_dialog)
      m_dialog->setVisible(show);
    // While the dialog is open, runs start from there, so the panel's own button is disabled.
    m_form->registerButton->setEnabled(!show);
  }

  void ParametricImageRegistrationController::onDeformationEvent(DeformationEvent const& event)
  {
    // Events of other types leave the dialog and the optimizer as they are.
    if (event.type == 0)
      updateOptimizerDialog();
  }

  // Rebuilds the dialog's parameter list to fit the current model and gives the registration a new
  // optimizer made from it. The linear parameters come first, then the control points. Values the
  // user had set in the old list are lost through `clear()`.
  void ParametricImageRegistrationController::updateOptimizerDialog()
  {
    if (!m_dialog)
      return;
    // For a model that is not deformable every parameter is linear. A deformable one is split: 312
    // parameters with 12 linear ones leave 300 for control points, and without a linear part all
    // 312 are.
    int linear = m_registration->numberOfParameters();
    int deformable = 0;
    if (m_deformable)
    {
      linear = m_deformable->useLinear() ? m_deformable->numberOfLinearParameters() : 0;
      deformable = m_deformable->numberOfParameters() - linear;
    }

    m_dialog->clear();
    auto const add = [this](QString const& name) { m_dialog->addParameter(name, false, true); };
    // The count alone does not settle the case: 6 parameters are a 2D affine model if the
    // registration is affine, and otherwise a 3D rigid one, which the last branch handles.
    // Swapping the tests would give a 2D affine model the 3D names. A count of 0 adds nothing.
    if (linear == 3)
      for (char const* name : {"Translation X", "Translation Y", "Rotation"})
        add(name);
    else if (linear == 6 && m_registration->isAffine())
      for (char const* name : {"Translation X", "Translation Y", "Rotation", "Scale X", "Scale Y", "Shear"})
        add(name);
    else if (linear != 0)
    {
      // A 3D affine model has 12 parameters: the rigid ones from this call and the six scales and
      // shears below.
      m_dialog->addRigidParameters(true);
      if (linear >= 7)
        for (char const* name : {"Scale X", "Scale Y", "Scale Z", "Shear XY", "Shear XZ", "Shear YZ"})
          add(name);
    }

    SharedImage const* moving = m_registration->image2() ? m_registration->image2()->get(-1) : nullptr;
    // A moving image with at least two slices has three values for each control point; a single
    // slice or a missing image counts as 2D. With three axes, index 4 gives 4 / 3 + 1 = 2 and 4 %
    // 3 = 1, hence "Control Point 2 Y".
    int const axes = moving && moving->descriptor().slices >= 2 ? 3 : 2;
    for (int i = 0; i < deformable; ++i)
      add(QString("Control Point %1 %2").arg(i / axes + 1).arg(QChar('X' + i % axes)));

    // The former optimizer was made for the old parameter list, so it is replaced at once instead
    // of at the next run.
    m_registration->setOptimizer(m_dialog->createOptimizer(true));
  }

  // Searches the algorithms open on the input data for a point correspondence panel and uses its
  // points as the error function. The search ends at the first match, so further panels are
  // ignored.
  void ParametricImageRegistrationController::connectPointCorrespondences(Algorithm* algorithm)
  {
    MainWindowBase* window = mainWindowBase();
    if (!window)
      return;
    for (Data* data : inputData(algorithm))
      for (Algorithm* open : window->algorithms(data))
      {
        // An algorithm without a panel is skipped, because the panel's `destroyed` signal is what
        // tells this class to let go of the correspondences.
        auto* points = dynamic_cast<PointCorrAlgorithm*>(open);
        auto* panel = points ? dynamic_cast<QObject*>(window->controller(points)) : nullptr;
        if (!panel)
          continue;
        // Clears the pointer once the other panel closes, so that a later run does not use its
        // points. With `this` as context the connection also ends if this panel goes first.
        connect(panel, &QObject::destroyed, this, [this] { m_registration->setPointCorrespondences(nullptr); });
        m_registration->setPointCorrespondences(points->pointCorrespondences());
        Log::write(Log::Info, "", "Using point correspondences as image registration error function");
        return;
      }
  }

  // For example, 250 evaluations in 500 ms are 0.5 s and a rate of 500 evaluations/s.
  QString ParametricImageRegistrationController::runSummary(int evaluations, double milliseconds)
  {
    double const seconds = milliseconds / 1000.0;
    // A run too short for the timer has no meaningful rate: dividing by zero would show "inf".
    QString const rate = seconds > 0.0 ? shortest(evaluations / seconds) : QString("n/a");
    return QString("Total time: %1s, Total evaluations %2, %3 evaluations/s")
        .arg(shortest(seconds))
        .arg(evaluations)
        .arg(rate);
  }

  void ParametricImageRegistrationController::run()
  {
    // The optimizer is made anew for each run, so edits in the dialog take effect. Without a
    // dialog the registration keeps the one it has.
    if (m_dialog)
      m_registration->setOptimizer(m_dialog->createOptimizer(true));
    Timer timer;
    m_registration->compute();
    // Read directly after `compute()`, so that the message and the redraw do not count towards the
    // time.
    double const milliseconds = timer.getPassedMs();
    if (std::shared_ptr<Optimizer> optimizer = m_registration->optimizer())
      if (MainWindowBase* window = mainWindowBase())
        window->showMessage(runSummary(optimizer->numberOfEvaluations(), milliseconds));
    updateDisplay();
  }

  void ParametricImageRegistrationController::reset()
  {
    m_registration->reset();
    updateDisplay();
  }

  void ParametricImageRegistrationController::updateDisplay()
  {
    // There may be no display, for instance without a main window, and then there is nothing to
    // redraw.
    if (DisplayWidgetMulti* view = display())
      view->update();
  }
} // namespace Tarvonix
