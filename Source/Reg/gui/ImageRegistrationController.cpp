// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/ImageRegistrationController.h"

#include "ui_ImageRegistrationController.h"

#include "Reg/core/AbstractImageRegistration.h"
#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/features/RegistrationInitAlgorithm.h"
#include "Reg/gui/ParametricImageRegistrationController.h"
#include "Reg/results/RegistrationResultsAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixGL/Interactive.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/AnnotationModel.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/DefaultAlgorithmController.h"
#include "TarvonixLib/gui/DeformationEditor.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/GlPointBasedAnnotation.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/MessageBoxes.h"
#include "TarvonixLib/gui/OptimizationDialog.h"
#include "TarvonixLib/gui/QtHelpers.h"
#include "TarvonixLib/gui/ScopedPoseUnlink.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include <QMetaObject>

#include <algorithm>
#include <exception>

namespace Tarvonix
{
  // Lets the user choose a transformation model, the moving image and the preprocessing, and runs
  // the registration with them. The form stays the same while m_modelController, the panel for the
  // current model, is dropped and rebuilt whenever the model or the moving image changes. A run
  // unlinks the poses, takes the optimizer from that panel's dialog, computes, and offers the
  // outcome to an open results panel. The optional intermediate view shows preprocessed images
  // held by the registration, so it is emptied or removed before they are computed again.
  ImageRegistrationController::ImageRegistrationController(ImageRegistration* registration, QWidget* parent)
    : QWidget(parent)
    , AlgorithmController(registration)
    , m_form(std::make_unique<Ui_ImageRegistrationController>())
    , m_registration(registration)
  {
    m_form->setupUi(this);
  }

  ImageRegistrationController::~ImageRegistrationController()
  {
    // The view and the model panel go first, while m_form is still there to reach the group box
    // that holds the panel; the form is released last.
    removeIntermediateView();
    if (m_modelController)
    {
      if (auto* widget = dynamic_cast<QWidget*>(m_modelController.get()))
        m_form->advancedSettingsGroupBox->layout()->removeWidget(widget);
      m_modelController.reset();
    }
    m_form.reset();
  }

  ParametricImageRegistrationController* ImageRegistrationController::parametricController() const
  {
    // Null when the current model is not parametric or no panel exists, so callers test the
    // result.
    return dynamic_cast<ParametricImageRegistrationController*>(m_modelController.get());
  }

  ImageView2D* ImageRegistrationController::intermediateView() const
  {
    return m_intermediateView.data();
  }

  void ImageRegistrationController::init()
  {
    SharedImageSet* image1 = m_registration->image1();
    SharedImageSet* image2 = m_registration->image2();
    // Lists only the models that suit this image pair, so a position in the combo box is not a
    // position in the registered list.
    for (ImageRegistration::TransformationModel model : ImageRegistration::registeredTransformationModels())
      if (ImageRegistration::isTransformationModelCompatible(model, image1, image2))
        m_form->transformationComboBox->addItem(
            QString::fromStdString(ImageRegistration::transformationModelName(model)));

    updateRegistrationController();
    // The current model is selected before the combo box is connected further down. Otherwise this
    // selection would call setTransformationModel and rebuild the panel just created.
    if (m_modelController && m_registration->registrationObject())
      QtHelpers::setCurrentText(
          m_form->transformationComboBox,
          QString::fromStdString(ImageRegistration::transformationModelName(m_registration->transformationModel())));

    m_form->movingComboBox->addItems(QtHelpers::describePair(image1, image2));
    // Index 0 stands for the first image and 1 for the second, the same convention setMoving uses.
    // It is set before connecting, so it does not trigger setMoving.
    m_form->movingComboBox->setCurrentIndex(m_registration->moving() != image1 ? 1 : 0);

    connect(m_form->movingComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ImageRegistrationController::setMoving);
    connect(m_form->preprocessingComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ImageRegistrationController::setPreprocessingMode);
    connect(m_form->maxVramSpinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
            &ImageRegistrationController::setMaximumMemory);
    connect(m_form->maxVramCheckBox, &QCheckBox::toggled, this, &ImageRegistrationController::setRestrictMemoryEnabled);
    connect(m_form->filteringCheckBox, &QCheckBox::toggled, this, &ImageRegistrationController::setFilteringEnabled);
    connect(m_form->adjustSpacingCheckBox, &QCheckBox::toggled, this,
            &ImageRegistrationController::setAdjustSpacingEnabled);
    connect(m_form->normalizeCheckBox, &QCheckBox::toggled, this,
            &ImageRegistrationController::setNormalizationEnabled);
    connect(m_form->cacheResultsCheckBox, &QCheckBox::toggled, this, &ImageRegistrationController::setCachingEnabled);

    // The options select the mode; the mode shows the options (the connections above write them back unchanged).
    int const options = m_registration->preprocessingOptions();
    // No options give mode 0, the default set gives 1, and any other combination gives 2, the
    // custom mode. The default set is tested first.
    int const mode = options == ImageRegistration::defaultPreprocessingOptions() ? 1 : (options != 0 ? 2 : 0);
    // Qt reports an index change only when the index differs. If the box already shows the right
    // mode, the handler must be called directly, or the check boxes would not be filled.
    if (m_form->preprocessingComboBox->currentIndex() == mode)
      setPreprocessingMode(mode);
    else
      m_form->preprocessingComboBox->setCurrentIndex(mode);

    connect(m_form->resetButton, &QPushButton::clicked, this, &ImageRegistrationController::reset);
    connect(m_form->initButton, &QPushButton::clicked, this, &ImageRegistrationController::regInit);
    connect(m_form->registerButton, &QPushButton::clicked, this, &ImageRegistrationController::run);
    connect(m_form->transformationComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ImageRegistrationController::setTransformationModel);
    connect(m_form->showIntermediateCheckBox, &QCheckBox::toggled, this,
            &ImageRegistrationController::showIntermediateImages);

    m_form->intermediateWidget->setVisible(m_form->showIntermediateCheckBox->isChecked());
    connect(m_form->intermediateComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ImageRegistrationController::selectIntermediate);
    connect(m_form->exportPreProcessingButton, &QPushButton::clicked, this,
            &ImageRegistrationController::exportPreprocessing);

    QtHelpers::makeExpandable(m_form->advancedSettingsGroupBox);
    m_form->advancedSettingsGroupBox->setChecked(false);
    m_form->showIntermediateCheckBox->hide();
  }

  void ImageRegistrationController::updateRegistrationController()
  {
    // An existing panel is kept, so a caller that wants a new one must call dropModelController
    // first.
    if (m_modelController)
      return;
    if (ParametricImageRegistration* parametric = m_registration->parametric())
    {
      auto panel = std::make_unique<ParametricImageRegistrationController>(parametric, true, this);
      panel->setMainWindowBase(mainWindowBase());
      panel->connectPointCorrespondences(m_registration);
      connect(panel.get(), &ParametricImageRegistrationController::similarityMeasureChanged, this,
              &ImageRegistrationController::recalculatePreProcessing);
      if (OptimizationDialog* dialog = panel->optimizerDialog())
      {
        // The dialog's run signal is led to this class instead of the model panel, so a start from
        // the dialog also unlinks the poses, renews the optimizer and offers the result.
        disconnect(dialog, &OptimizationDialog::run, panel.get(), &ParametricImageRegistrationController::run);
        connect(dialog, &OptimizationDialog::run, this, &ImageRegistrationController::run);
      }
      m_modelController = std::move(panel);
    }
    else
    {
      // A model that is not parametric gets the panel its factory provides, or else the generic
      // one. The generic panel's compute button is hidden because a start there would bypass
      // run().
      AlgorithmController* found = FactoryRegistry::get().createController(m_registration->registrationObject());
      if (!found)
        found = new DefaultAlgorithmController(m_registration->registrationObject(), "", false, false);
      m_modelController.reset(found);
      m_modelController->setMainWindowBase(mainWindowBase());
      if (auto* plain = dynamic_cast<DefaultAlgorithmController*>(found))
        plain->hideComputeButton(true);
    }
    // The controller type is not itself a widget, so the cast finds the widget side of the panel;
    // a controller without one is kept but not laid out.
    if (auto* widget = dynamic_cast<QWidget*>(m_modelController.get()))
      m_form->advancedSettingsGroupBox->layout()->addWidget(widget);
    openDeformationEditor();
  }

  void ImageRegistrationController::dropModelController()
  {
    if (!m_modelController)
      return;
    // The main window is told to drop the controller while the object still exists.
    if (MainWindowBase* window = mainWindowBase())
      window->removeController(m_modelController.get());
    m_modelController.reset();
  }

  void ImageRegistrationController::setTransformationModel(int index)
  {
    QString const name = m_form->transformationComboBox->itemText(index);
    // Matches by name because incompatible models are left out of the box. With models A, B and C
    // registered and B incompatible, index 1 in the box is C.
    for (ImageRegistration::TransformationModel model : ImageRegistration::registeredTransformationModels())
      if (ImageRegistration::transformationModelName(model) == name.toStdString())
      {
        // The panel was built on the current registration object, so it goes before the model
        // changes. It must be gone anyway for updateRegistrationController to build a new one.
        dropModelController();
        m_registration->setTransformationModel(model);
        updateRegistrationController();
        return;
      }
    Log::write(Log::Error, "", "Invalid transformation model: {}", name.toStdString());
  }

  void ImageRegistrationController::setMoving(int which)
  {
    // Qt reports -1 when a combo box has no selection; such an index is ignored and the current
    // panel stays.
    if (which != 0 && which != 1)
      return;
    dropModelController();
    m_registration->setMoving(which == 1 ? m_registration->image2() : m_registration->image1());
    updateRegistrationController();
    openDeformationEditor();
  }

  void ImageRegistrationController::showMovingComboBox(bool show)
  {
    m_form->movingComboBox->setVisible(show);
    m_form->movingComboBoxLabel->setVisible(show);
  }

  // Modes 0 and 1 overwrite the options, while mode 2 keeps them as the starting point for custom
  // edits. The form is then filled from the registration.
  void ImageRegistrationController::setPreprocessingMode(int mode)
  {
    if (mode == 1)
      m_registration->setPreprocessingOptions(ImageRegistration::defaultPreprocessingOptions());
    else if (mode == 0)
      m_registration->setPreprocessingOptions(0);

    m_form->preprocessingBox->setVisible(m_form->preprocessingComboBox->currentIndex() == 2);
    // Works on a copy of the options. Each check box that changes below writes its own bit back
    // through setOption, with the value it was just given, so the stored options end up unchanged.
    int const options = m_registration->preprocessingOptions();
    m_form->maxVramCheckBox->setChecked(options & ImageRegistration::RestrictMemory);
    // The flag means "no filtering" while the box means "filter", so the value is inverted here
    // and again in setFilteringEnabled.
    m_form->filteringCheckBox->setChecked(!(options & ImageRegistration::NoFiltering));
    m_form->adjustSpacingCheckBox->setChecked(options & ImageRegistration::AdjustSpacing);
    m_form->normalizeCheckBox->setChecked(options & ImageRegistration::Normalization);
    m_form->cacheResultsCheckBox->setChecked(options & ImageRegistration::Caching);
    m_form->maxVramSpinBox->setValue(m_registration->maximumMemory());
    if (AbstractImageRegistration const* object = m_registration->registrationObject())
      m_form->filteringLineEdit->setText(object->requiredPreprocessingFilter() == 1 ? tr("LC2 Gradient Magnitude")
                                                                                    : tr("None"));
  }

  void ImageRegistrationController::setOption(int option, bool enable)
  {
    int options = m_registration->preprocessingOptions();
    // Changes one option and leaves the others. With options 5 and option 4, enabling gives 5 | 4
    // = 5 and disabling gives 5 & ~4 = 1.
    options = enable ? (options | option) : (options & ~option);
    m_registration->setPreprocessingOptions(options);
  }

  void ImageRegistrationController::setRestrictMemoryEnabled(bool enable)
  {
    setOption(ImageRegistration::RestrictMemory, enable);
  }

  void ImageRegistrationController::setFilteringEnabled(bool enable)
  {
    setOption(ImageRegistration::NoFiltering, !enable);
  }

  void ImageRegistrationController::setAdjustSpacingEnabled(bool enable)
  {
    setOption(ImageRegistration::AdjustSpacing, enable);
  }

  void ImageRegistrationController::setNormalizationEnabled(bool enable)
  {
    setOption(ImageRegistration::Normalization, enable);
  }

  void ImageRegistrationController::setCachingEnabled(bool enable)
  {
    setOption(ImageRegistration::Caching, enable);
  }

  void ImageRegistrationController::setMaximumMemory(double sizeInMB)
  {
    // The registration takes whole megabytes, so the fraction is cut off: 512.7 becomes 512.
    m_registration->setMaximumMemory(static_cast<int>(sizeInMB));
  }

  void ImageRegistrationController::reset()
  {
    m_registration->reset();
    updateDisplay();
  }

  void ImageRegistrationController::removeIntermediateView()
  {
    ImageView2D* view = m_intermediateView.data();
    // With no view there is nothing to do, so the destructor, run() and the check box can each
    // call this without asking first.
    if (!view)
      return;
    // The display gives up the view before it is deleted, so it is not left with a pointer to a
    // destroyed view.
    if (DisplayWidgetMulti* widget = display())
      widget->removeView(view);
    delete view;
    m_intermediateView = nullptr;
  }

  void ImageRegistrationController::showIntermediateImages(bool show)
  {
    if (!show)
    {
      removeIntermediateView();
      return;
    }
    if (!m_intermediateView)
    {
      DisplayWidgetMulti* widget = display();
      m_intermediateView = widget ? widget->addView2D(true, true) : nullptr;
      if (!m_intermediateView)
        return;
    }
    // The view shows the registration's own preprocessed sets by pointer; it is emptied first
    // because computing may replace them.
    m_intermediateView->setImageData(nullptr);
    m_registration->computePreprocessing();
    selectIntermediate(m_form->intermediateComboBox->currentIndex());
    // Clearing makes the box report index -1, which selectIntermediate ignores.
    m_form->intermediateComboBox->clear();
    // The item data, 1 or 2, names the image, since either one may be absent. If only the second
    // was preprocessed, it sits at index 0 with data 2.
    if (m_registration->image1Preprocessed())
      m_form->intermediateComboBox->addItem(QString::fromStdString(m_registration->image1()->name()), 1);
    if (m_registration->image2Preprocessed())
      m_form->intermediateComboBox->addItem(QString::fromStdString(m_registration->image2()->name()), 2);
    m_form->intermediateComboBox->setCurrentIndex(0);
    m_intermediateView->setVisible(true);
  }

  void ImageRegistrationController::selectIntermediate(int index)
  {
    // The index is negative while the box is empty, and the view may have been removed since the
    // box was filled.
    if (index < 0 || !m_intermediateView)
      return;
    bool const first = m_form->intermediateComboBox->itemData(index).toInt() == 1;
    m_intermediateView->setImageData(first ? m_registration->image1Preprocessed()
                                           : m_registration->image2Preprocessed());
    m_intermediateView->setVisible(true);
    updateDisplay();
  }

  void ImageRegistrationController::updatePreprocessing()
  {
    if (m_intermediateView)
      m_intermediateView->setImageData(nullptr);
    // Computes even when no view is open, unlike recalculatePreProcessing, which spares the work
    // unless the result is being shown.
    m_registration->computePreprocessing();
    selectIntermediate(m_form->intermediateComboBox->currentIndex());
  }

  void ImageRegistrationController::recalculatePreProcessing()
  {
    // Reached when the similarity measure changes. Without an open view nobody sees the images, so
    // nothing is computed here.
    if (!m_intermediateView)
      return;
    m_intermediateView->setImageData(nullptr);
    m_registration->computePreprocessing();
    selectIntermediate(m_form->intermediateComboBox->currentIndex());
  }

  void ImageRegistrationController::exportPreprocessing()
  {
    int const index = m_form->intermediateComboBox->currentIndex();
    if (index < 0)
      return;
    SharedImageSet const* copy = m_form->intermediateComboBox->itemData(index).toInt() == 1
                                     ? m_registration->image1Preprocessed()
                                     : m_registration->image2Preprocessed();
    MainWindowBase* window = mainWindowBase();
    if (!copy || !window)
      return;
    // The registration keeps its preprocessed set, so the data model receives a clone that it can
    // own and the user can delete.
    window->dataModel()->add(copy->clone(), "", -1);
  }

  void ImageRegistrationController::openDeformationEditor()
  {
    MainWindowBase* window = mainWindowBase();
    SharedImageSet* moving = m_registration->moving();
    // An editor is opened only for a deformable registration whose moving image is in the data
    // model.
    if (!window || !m_registration->isDeformable() || !window->dataModel()->contains(moving))
      return;
    std::vector<Algorithm*> const open = window->algorithms(moving);
    // At most one editor is opened per moving image: an editor already among its open algorithms
    // ends the method. This matters because the method runs after every panel rebuild.
    if (std::any_of(open.begin(), open.end(), [](Algorithm* a) { return dynamic_cast<DeformationEditor*>(a); }))
      return;
    auto editor = std::make_unique<DeformationEditor>(moving);
    editor->setFactoryInfo({"", "Deformation Editor", DataList{moving}});
    window->addAlgorithm(std::move(editor));
  }

  void ImageRegistrationController::createOptimizer()
  {
    // Takes the dialog's settings at the moment of the run. Models without a parametric panel or
    // dialog keep the optimizer the registration already has.
    if (ParametricImageRegistrationController* panel = parametricController())
      if (OptimizationDialog* dialog = panel->optimizerDialog())
        m_registration->setOptimizer(dialog->createOptimizer(true));
  }

  ImageRegistrationController::TransformationCentre ImageRegistrationController::transformationCentre() const
  {
    TransformationCentre centre;
    MainWindowBase* window = mainWindowBase();
    if (!window)
      return centre;
    std::vector<GlPoint*> points;
    for (InteractiveObject* annotation : window->annotationModel()->getAnnotations(m_registration->moving(), true))
      if (auto* point = dynamic_cast<GlPoint*>(annotation->glObject()); point && !point->points().empty())
        points.push_back(point);
    // The centre must be unambiguous: with no point annotation or with two, the default centre is
    // returned without a label. Annotations that hold no point were left out above.
    if (points.size() != 1)
      return centre;
    // The point becomes the translation column of the 4x4 frame: a point at (10, 20, 5) puts 10,
    // 20 and 5 in the last column and leaves the rotation part alone.
    centre.frame.block<3, 1>(0, 3) = points.front()->points().front();
    centre.label = points.front()->name();
    return centre;
  }

  bool ImageRegistrationController::computeRegistration()
  {
    // Exceptions derived from std::exception and a status other than success both end as false, so
    // run() has one failure path to handle.
    try
    {
      m_registration->compute();
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Error, "", "Registration failed: {}", e.what());
      return false;
    }
    return m_registration->status() == Algorithm::Success;
  }

  void ImageRegistrationController::run()
  {
    bool succeeded = false;
    {
      // Relinks when the run ends, however it ends, and before any message is shown.
      ScopedPoseUnlink const unlink(m_registration->fixed(), m_registration->moving(), mainWindowBase());
      // Computing may replace the preprocessed images the view points to, so the view goes before
      // the run.
      removeIntermediateView();
      createOptimizer();
      if (ParametricImageRegistration* parametric = m_registration->parametric())
      {
        TransformationCentre const centre = transformationCentre();
        // Set on every run, also with the default frame, so a centre from an earlier run does not
        // linger after its label was deleted.
        parametric->setReferenceCoordinateSystem(centre.frame);
        if (centre.label)
          Log::write(Log::Info, "", "Using label {} as transformation center", *centre.label);
      }
      succeeded = computeRegistration();
    }
    if (!succeeded)
    {
      if (MainWindowBase* window = mainWindowBase())
        window->messageBoxes().warning(this, title(), tr("Could not compute registration!"));
      // A failed run neither offers a result nor refreshes the display.
      return;
    }
    offerResult();
    updateDisplay();
  }

  void ImageRegistrationController::offerResult()
  {
    MainWindowBase* window = mainWindowBase();
    // Looks the results panel up by its title. If it is not open, the result is not offered and
    // the run still counts as successful.
    auto* results = window ? dynamic_cast<QWidget*>(window->controller(std::string("Registration Results"))) : nullptr;
    if (!results)
      return;
    std::shared_ptr<Optimizer> const optimizer = m_registration->optimizer();
    ParametricImageRegistration const* const parametric = m_registration->parametric();
    // A parametric registration also passes its first and best similarity, so the suggested name
    // can draw on them.
    std::string const name =
        parametric ? RegistrationResultsAlgorithm::suggestedName(optimizer.get(), parametric->firstSimilarityValue(),
                                                                 parametric->bestSimilarityValue())
                   : RegistrationResultsAlgorithm::suggestedName(optimizer.get());
    // The slot is called by name through Qt's meta-object system, so renaming "onAdd" or changing
    // its QString parameter breaks this call without a compile error. An empty name adds nothing.
    if (!name.empty())
      QMetaObject::invokeMethod(results, "onAdd", Q_ARG(QString, QString::fromStdString(name)));
  }

  void ImageRegistrationController::regInit()
  {
    {
      // The inner block ends the unlinking before the display is refreshed. Both images must be
      // set, as they are dereferenced here.
      ScopedPoseUnlink const unlink(m_registration->fixed(), m_registration->moving(), mainWindowBase());
      RegistrationInitAlgorithm initialisation(*m_registration->fixed(), *m_registration->moving());
      initialisation.mode = 1;
      initialisation.compute();
    }
    updateDisplay();
  }

  void ImageRegistrationController::updateDisplay()
  {
    // The display is null while the panel has no main window; the call then does nothing.
    if (DisplayWidgetMulti* widget = display())
      widget->update();
  }
} // namespace Tarvonix
