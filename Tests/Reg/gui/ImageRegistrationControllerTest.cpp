// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"
#include "Support/ScopedLogLevel.h"

#include "Reg/core/AbstractImageRegistration.h"
#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/features/RegistrationInitAlgorithm.h"
#include "Reg/frame/RegAlgorithmControllerFactory.h"
#include "Reg/gui/ImageRegistrationController.h"
#include "Reg/gui/ParametricImageRegistrationController.h"
#include "Reg/results/RegistrationResultsAlgorithm.h"

#include "TarvonixGL/Interactive.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/gui/AnnotationModel.h"
#include "TarvonixLib/gui/DefaultAlgorithmController.h"
#include "TarvonixLib/gui/DeformationEditor.h"
#include "TarvonixLib/gui/DisplayView.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/GlPointBasedAnnotation.h"
#include "TarvonixLib/gui/OptimizationDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace ImageRegistrationControllerTestFile
{
  namespace
  {
    /// Stands in for the results panel: an open algorithm named "Registration Results" whose panel has the slot
    /// the image registration panel invokes by name.
    class ResultsStandIn : public Algorithm
    {
    public:
      // The second string is the name under which the end-to-end test looks up this algorithm's
      // controller, so the two must stay the same.
      ResultsStandIn() { setFactoryInfo({"Test.Results", "Registration Results", {}}); }
      void compute() override {}
    };

    // The macro below is needed because onAdd() is found by name through the meta-object. As the
    // class lives in a source file, the .moc include at the end of the file has to stay.
    class ResultsPanelStandIn : public QWidget, public AlgorithmController
    {
      Q_OBJECT

    public:
      explicit ResultsPanelStandIn(Algorithm* algorithm)
        : AlgorithmController(algorithm)
      {
      }

      QStringList added;

    public slots:
      // Records each call in order, so a test can check both the name and that it arrived once. A
      // call by name is matched by its argument types, so changing the signature would break it
      // without a compile error.
      void onAdd(QString name) { added << name; }
    };

    class StandInPanels : public AlgorithmControllerFactory
    {
    public:
      StandInPanels()
        : AlgorithmControllerFactory("Test")
      {
      }
      AlgorithmController* create(Algorithm* algorithm) const override
      {
        // Null for every other algorithm, so this factory does not take over the panels that the
        // tests are about.
        return dynamic_cast<ResultsStandIn*>(algorithm) ? new ResultsPanelStandIn(algorithm) : nullptr;
      }
    };

    /// A transformation model whose run throws.
    class ThrowingRegistration : public AbstractImageRegistration
    {
    public:
      using AbstractImageRegistration::AbstractImageRegistration;
      // The exception is the purpose of this class: the panel's run has to catch it and report it.
      // The remaining overrides are the least that makes the class concrete.
      void compute() override { throw std::runtime_error("the model broke"); }
      void initializeTransformationModel() override {}
      SharedImageSet* reference() const override { return image1(); }
      void reset() override {}
      bool isDeformable() const override { return false; }
      double bestSimilarityValue() const override { return 0.0; }
    };
    // The number serves as a key for registering and removing the model, so it must not coincide
    // with a model that is registered already.
    constexpr auto kThrowingModel = static_cast<ImageRegistration::TransformationModel>(41);

    Eigen::Vector3i const kSize(40, 40, 40);
    Eigen::Vector3d const kSpacing(2.0, 2.0, 2.0);
    // The moving phantom is sampled under this pose while its own matrix does not tell of it, so a
    // correct registration ends with a matrix close to this one.
    Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(3.0, -2.5, 4.0), Eigen::Vector3d(4.0, -3.0, 5.0));

    class ImageRegistrationPanel : public PanelTest
    {
    protected:
      // Does not check for OpenGL, because some tests of this fixture run without that check. The
      // tests that need it ask for it themselves.
      void SetUp() override
      {
        PanelTest::SetUp();
        {
          Log::ScopedCapture quiet;
          // Runs again for each test of the process. The capture around it keeps any messages of
          // the registration out of the test output.
          RegAlgorithmFactory::registerTransformationModels();
        }
        FactoryRegistry::get().addFactories(this, nullptr, std::make_unique<RegAlgorithmControllerFactory>());
        FactoryRegistry::get().addFactories(&m_standIns, nullptr, std::make_unique<StandInPanels>());
      }

      void TearDown() override
      {
        FactoryRegistry::get().removeFactoriesOf(this);
        FactoryRegistry::get().removeFactoriesOf(&m_standIns);
        PanelTest::TearDown();
      }

      /// The phantom and its copy sampled under the true pose, in the data model.
      void addPhantomPair()
      {
        // The phantom spans 40 * 2 = 80 mm along each axis, the extent of the sampled grid. Both
        // sets end up owned by the data model, and the members are plain pointers to them.
        RegistrationPhantom const phantom(kSize.cast<double>().cwiseProduct(kSpacing));
        fixed = static_cast<SharedImageSet*>(window.dataModel()->add(std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sample<float>(kSize, kSpacing, Eigen::Matrix4d::Identity(), 100.0)))));
        fixed->setName("Fixed");
        moving = static_cast<SharedImageSet*>(window.dataModel()->add(std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sample<float>(kSize, kSpacing, kTruth, 100.0)))));
        moving->setName("Moving");
      }

      /// Opens an image registration through the main window, as the host does; image 1 is `first`.
      ImageRegistrationController* open(SharedImageSet* first, SharedImageSet* second, bool image2IsMoving = true)
      {
        auto algorithm = std::make_unique<ImageRegistration>(first, second, ImageRegistration::Linear, image2IsMoving);
        // The information is set before the algorithm is handed over, so the window sees it when
        // it opens the panel. The raw pointer has to be kept before the move as well, since the
        // unique pointer is empty afterwards.
        algorithm->setFactoryInfo({"Reg.ImageRegistration", "Image Registration", DataList{first, second}});
        registration = algorithm.get();
        window.addAlgorithm(std::move(algorithm));
        // Null if the window has no controller for the algorithm or one of another type, which is
        // why the callers assert the result before they use it.
        return dynamic_cast<ImageRegistrationController*>(window.controller(registration));
      }

      /// A pattern pair in the data model (`fixed`, `moving`), opened as an image registration.
      ImageRegistrationController* openPatternPair(Eigen::Vector3i const& size)
      {
        fixed = addPattern(size, 1.0, "fixed");
        moving = addPattern(size, 1.0, "moving");
        return open(fixed, moving);
      }

      /// Replaces the linear model's optimiser by one that evaluates the identity twice, ending with `code`.
      std::shared_ptr<ScriptedOptimizer> scriptRuns(int code = Optimizer::Success)
      {
        // The vectors have six entries each, so this fits a model with six parameters. A model
        // with another number would disagree with the count passed alongside.
        auto scripted =
            std::make_shared<ScriptedOptimizer>(registration->parametric()->numberOfParameters(),
                                                std::vector<std::vector<double>>(2, std::vector<double>(6, 0.0)));
        scripted->resultCode = code;
        // Only the registration receives the optimiser here. Tests that go on to run the panel
        // also pass it to the optimizer dialog, so that both hold the same one.
        registration->parametric()->setOptimizer(scripted);
        return scripted;
      }

      SharedImageSet* fixed = nullptr;
      SharedImageSet* moving = nullptr;
      // Not owned: the main window takes the algorithm in open(), and the two images above belong
      // to the data model.
      ImageRegistration* registration = nullptr;

    private:
      int m_standIns = 0;
    };

    // `name` becomes the suffix of the test name and has to be a valid identifier part, while
    // `device` is the text searched for in the device box.
    struct DeviceCase
    {
      char const* name;
      char const* device;
    };

    // GoogleTest finds this overload by argument lookup and prints the name instead of the raw
    // bytes of the struct.
    void PrintTo(DeviceCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    class ImageRegistrationPanelEndToEnd : public ImageRegistrationPanel,
                                           public ::testing::WithParamInterface<DeviceCase>
    {
    };
  } // namespace

  TEST_P(ImageRegistrationPanelEndToEnd, RegistersAPhantomPairThroughThePanelAndOffersTheResult)
  {
    if (std::string const reason = openGl(); !reason.empty())
      return Testing::reportMissingPart(reason);
    addPhantomPair();
    auto results = std::make_unique<ResultsStandIn>();
    // The results panel is opened before the registration runs, so it is there to receive the name
    // when the run ends.
    window.addAlgorithm(std::move(results));
    auto* resultsPanel = dynamic_cast<ResultsPanelStandIn*>(window.controller(std::string("Registration Results")));
    ASSERT_NE(resultsPanel, nullptr);

    // Image 1 is the moving phantom: the user picks it in the moving box.
    ImageRegistrationController* panel = open(moving, fixed);
    ASSERT_NE(panel, nullptr) << "the plugin's factory gives the image registration panel";
    ASSERT_EQ(registration->moving(), fixed);
    // Image 2 counts as the moving one by default, so opening the pair as (moving, fixed) starts
    // with the roles reversed. Entry 0 stands for image 1, and choosing it makes the sampled
    // phantom the moving image.
    child<QComboBox>(*panel, "movingComboBox")->setCurrentIndex(0);
    ASSERT_EQ(registration->moving(), moving);

    // Entry 2 is the mode that shows the single options, one of which is switched on next.
    child<QComboBox>(*panel, "preprocessingComboBox")->setCurrentIndex(2);
    child<QCheckBox>(*panel, "normalizeCheckBox")->setChecked(true);
    EXPECT_TRUE(registration->preprocessingOptions() & ImageRegistration::Normalization);

    ParametricImageRegistrationController* embedded = panel->parametricController();
    ASSERT_NE(embedded, nullptr);
    auto* mode = child<QComboBox>(*embedded, "simMeasureComboBox");
    mode->setCurrentIndex(mode->findText("NCC"));
    auto* device = child<QComboBox>(*embedded, "simMeasureDeviceComboBox");
    device->setCurrentIndex(device->findText(GetParam().device));
    // Choosing the device sets this box as a side effect: on for the CPU, off for OpenGL. The
    // check covers both the widget and the registration behind it.
    EXPECT_EQ(child<QCheckBox>(*embedded, "preApplyCheckBox")->isChecked(), std::string(GetParam().device) == "CPU");
    EXPECT_EQ(registration->parametric()->preApplyTransformation(), std::string(GetParam().device) == "CPU");

    child<QPushButton>(*panel, "registerButton")->click();
    // Asserted first, because the pose errors below mean nothing after a failed run.
    ASSERT_EQ(registration->status(), Algorithm::Success);
    EXPECT_TRUE(messageBoxes->warnings.empty());
    // Half a millimetre is a quarter of the 2 mm voxel, so the run has to reach subvoxel accuracy.
    EXPECT_LT(centreErrorMm(moving->matrix(), kTruth), 0.5) << moving->matrix();
    EXPECT_LT(rotationErrorDegrees(moving->matrix(), kTruth), 0.5) << moving->matrix();

    std::string const suggested = RegistrationResultsAlgorithm::suggestedName(registration->optimizer().get());
    ASSERT_FALSE(suggested.empty());
    // Comparing the whole list also rules out a second call for the same run.
    EXPECT_EQ(resultsPanel->added, QStringList{QString::fromStdString(suggested)});
  }

  INSTANTIATE_TEST_SUITE_P(Devices, ImageRegistrationPanelEndToEnd,
                           ::testing::Values(DeviceCase{"CPU", "CPU"}, DeviceCase{"OpenGL", "OpenGL"}),
                           [](auto const& info) { return std::string(info.param.name); });

  TEST_F(ImageRegistrationPanel, AcceptingTheUnlinkKeepsTheFixedPoseAndRelinksDecliningCarriesTheChange)
  {
    if (std::string const reason = openGl(); !reason.empty())
      return Testing::reportMissingPart(reason);
    ImageRegistrationController* panel = openPatternPair({12, 12, 10});
    ASSERT_NE(panel, nullptr);
    window.dataModel()->linkData<LinkPose>({fixed, moving});

    // Both passes share one panel and one link. The answer, the recorded questions and the pose of
    // the fixed image are therefore set anew at the start of each pass.
    for (bool accept : {true, false})
    {
      SCOPED_TRACE(accept ? "accepted" : "declined");
      messageBoxes->answer = accept;
      messageBoxes->questions.clear();
      fixed->setMatrix(Eigen::Matrix4d::Identity());
      // The scripted run writes a candidate 2 mm along x onto the moving image, then ends there.
      auto scripted = std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{{2, 0, 0, 0, 0, 0}});
      registration->parametric()->setOptimizer(scripted);
      // The dialog gets the same optimiser as the registration, so the run goes through the
      // scripted candidate whichever of the two it is taken from.
      panel->parametricController()->optimizerDialog()->setOptimizer(scripted);
      // Read after the fixed image was reset, because the link between the two may carry that
      // change over to the moving image.
      Eigen::Matrix4d const movingBefore = moving->matrix();
      panel->run();
      ASSERT_EQ(messageBoxes->questions.size(), 1);
      EXPECT_FALSE(moving->matrix().isApprox(movingBefore)) << "the moving image moved";
      // With the link removed for the run, the fixed image stays at the identity. With the link
      // kept, the 2 mm shift of the moving image reaches the fixed one too, so it is no longer the
      // identity.
      EXPECT_EQ(fixed->matrix().isIdentity(1e-12), accept);
      EXPECT_TRUE(window.dataModel()->hasLink<LinkPose>({fixed, moving})) << "the link is in place after the run";
    }

    // The embedded panel's optimizer dialog runs this panel's run, which asks about the link; its own would not.
    messageBoxes->questions.clear();
    // Emits the dialog's signal directly, as if its run had been requested. One question shows
    // that the outer panel's run answered it, and that it did so once.
    emit panel->parametricController()->optimizerDialog()->run();
    EXPECT_EQ(messageBoxes->questions.size(), 1);
  }

  TEST_F(ImageRegistrationPanel, OnePointAnnotationCentresTheTransformationTwoGiveTheIdentity)
  {
    if (std::string const reason = openGl(); !reason.empty())
      return Testing::reportMissingPart(reason);
    ImageRegistrationController* panel = openPatternPair({12, 12, 10});
    ASSERT_NE(panel, nullptr);
    // Adds a named point to the moving image. The annotation model takes ownership, so points pile
    // up over the test: one during the first run, two during the second.
    auto const addPoint = [&](Eigen::Vector3d const& p, std::string name)
    {
      window.annotationModel()->add(
          std::make_unique<Interactive<GlPoint>>(std::make_unique<GlPoint>(p, std::move(name)), nullptr, true), moving,
          0);
    };
    addPoint({10, 20, 30}, "tip");
    // Annotations of the fixed image do not count.
    window.annotationModel()->add(std::make_unique<Interactive<GlPoint>>(
                                      std::make_unique<GlPoint>(Eigen::Vector3d::Zero(), "other"), nullptr, true),
                                  fixed, 0);

    // The message looked for below has the level Info, so that level must be enabled for the
    // captures to see it. The guard lives until the end of the test.
    ScopedLogLevel const infoLines(Log::Info);
    {
      Log::ScopedCapture capture;
      scriptRuns();
      panel->parametricController()->optimizerDialog()->setOptimizer(registration->parametric()->optimizer());
      panel->run();
      // The expected frame is the identity with the point (10, 20, 30) in its translation column,
      // so the transformation turns about the point without a change of axes.
      Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
      expected.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 30);
      EXPECT_TRUE(registration->parametric()->referenceCoordinateSystem().isApprox(expected));
      EXPECT_TRUE(capture.sink().contains(Log::Info, "", "Using label tip as transformation center"));
    }
    addPoint({-1, -2, -3}, "second");
    {
      Log::ScopedCapture capture;
      // The optimiser of the first run is still in place, so only the second point differs. The
      // frame must return to the identity and not keep the centre of the run before.
      panel->run();
      EXPECT_TRUE(registration->parametric()->referenceCoordinateSystem().isIdentity());
      EXPECT_FALSE(capture.sink().contains(Log::Info, "", "Using label second as transformation center"));
      EXPECT_FALSE(capture.sink().contains(Log::Info, "", "Using label tip as transformation center"));
    }
  }

  TEST_F(ImageRegistrationPanel, InitAlignsTheCentresOfMass)
  {
    addPhantomPair();
    // Moves the two centres apart first. Without this offset the check at the end could pass with
    // a button that does little.
    moving->setMatrix(Pose::translation({6.0, -4.0, 3.0}));
    ImageRegistrationController* panel = open(fixed, moving);
    ASSERT_NE(panel, nullptr);
    child<QPushButton>(*panel, "initButton")->click();
    auto const worldCentre = [](SharedImageSet& set)
    {
      Eigen::Vector3d const local = RegistrationInitAlgorithm::centerOfMass(*set.get(-1));
      // homogeneous() appends a 1, so the translation of the matrix takes effect. eval() turns the
      // result into a plain vector. Without it the lambda would return an Eigen expression that
      // refers to temporaries already destroyed.
      return (set.matrixToWorld() * local.homogeneous()).head<3>().eval();
    };
    EXPECT_LT((worldCentre(*fixed) - worldCentre(*moving)).norm(), 1e-3);
  }

  TEST_F(ImageRegistrationPanel, AFailedRunWarnsOnceThroughTheSeamWithTheLinksRestored)
  {
    // The model is registered before the panel opens, so the panel's model box lists it and
    // findText() below can find it.
    ImageRegistration::registerTransformationModel(
        kThrowingModel, "Throwing",
        [](SharedImageSet* f, SharedImageSet* m) -> AbstractImageRegistration*
        { return new ThrowingRegistration(f, m); },
        [](SharedImageSet*, SharedImageSet*) { return true; });
    struct Unregister
    {
      // Done in a destructor so that the model also disappears when the test leaves early, through
      // the OpenGL check or a failed assertion. It would otherwise stay registered for later
      // tests.
      ~Unregister() { ImageRegistration::unregisterTransformationModel(kThrowingModel); }
    } const unregister;

    if (std::string const reason = openGl(); !reason.empty())
      return Testing::reportMissingPart(reason);
    ImageRegistrationController* panel = openPatternPair({12, 12, 10});
    ASSERT_NE(panel, nullptr);
    window.dataModel()->linkData<LinkPose>({fixed, moving});

    {
      SCOPED_TRACE("a run ending with a failure status");
      Log::ScopedCapture quiet;
      scriptRuns(Optimizer::Failure);
      panel->parametricController()->optimizerDialog()->setOptimizer(registration->parametric()->optimizer());
      // An intermediate view is opened first, so that the check after the run shows that a failing
      // run removes it too.
      panel->showIntermediateImages(true);
      panel->run();
      EXPECT_NE(registration->status(), Algorithm::Success);
      EXPECT_EQ(messageBoxes->warnings, QStringList{"Image Registration: Could not compute registration!"});
      EXPECT_EQ(panel->intermediateView(), nullptr) << "the run removed the intermediate view";
      EXPECT_TRUE(window.dataModel()->hasLink<LinkPose>({fixed, moving}));
    }
    {
      SCOPED_TRACE("a model that throws");
      // The first block left one warning behind. Clearing it makes the count of 1 below belong to
      // the second run alone.
      messageBoxes->warnings.clear();
      auto* models = child<QComboBox>(*panel, "transformationComboBox");
      models->setCurrentIndex(models->findText("Throwing"));
      ASSERT_EQ(registration->transformationModel(), kThrowingModel);
      // No panel is registered for this model, so the controller falls back to the default one.
      EXPECT_NE(dynamic_cast<DefaultAlgorithmController*>(panel->modelController()), nullptr);
      Log::ScopedCapture capture;
      panel->run();
      EXPECT_EQ(messageBoxes->warnings.size(), 1);
      // The exception must not leave run(). Its text goes to the log, the user gets one warning,
      // and the link is put back on this path as well.
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Registration failed: the model broke"));
      EXPECT_TRUE(window.dataModel()->hasLink<LinkPose>({fixed, moving}));
    }
  }

  TEST_F(ImageRegistrationPanel, OptionsSelectTheModeAndTheModeShowsTheOptions)
  {
    struct Case
    {
      char const* name;
      int options;
      int mode;
      bool boxVisible;
      bool maxVram;
      bool filtering;
    };
    // The fields are the option value, the expected mode entry, whether the box with the single
    // options shows, and two of its check boxes. Filtering is ticked for the value 0 because the
    // option behind it is NoFiltering, so the box shows the opposite of the flag.
    Case const cases[] = {
        {"the default", 17, 1, false, true, true},
        {"none", 0, 0, false, false, true},
        {"restricted memory without filtering", 5, 2, true, true, false},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      SharedImageSet* a = addPattern({8, 8, 6}, 1.0, "fixed");
      SharedImageSet* b = addPattern({8, 8, 6}, 1.0, "moving");
      // Declared before the panel that points to it, so it is destroyed after the panel at the end
      // of each pass.
      ImageRegistration front(a, b);
      // Has to come before the panel is built, because this test is about the panel taking its
      // state from existing options.
      front.setPreprocessingOptions(c.options);
      ImageRegistrationController panel(&front);
      panel.setMainWindowBase(&window);
      EXPECT_EQ(child<QComboBox>(panel, "preprocessingComboBox")->currentIndex(), c.mode);
      EXPECT_EQ(!child<QWidget>(panel, "preprocessingBox")->isHidden(), c.boxVisible);
      EXPECT_EQ(child<QCheckBox>(panel, "maxVramCheckBox")->isChecked(), c.maxVram);
      EXPECT_EQ(child<QCheckBox>(panel, "filteringCheckBox")->isChecked(), c.filtering);
      EXPECT_EQ(child<QLineEdit>(panel, "filteringLineEdit")->text(), "None");
      // Setting the widgets could trigger their own handlers and write half-updated options back.
      // The value must come through unchanged.
      EXPECT_EQ(front.preprocessingOptions(), c.options) << "showing the options writes them back unchanged";
      EXPECT_TRUE(child<QCheckBox>(panel, "showIntermediateCheckBox")->isHidden());
      EXPECT_FALSE(child<QGroupBox>(panel, "advancedSettingsGroupBox")->isChecked()) << "collapsed";
    }
  }

  TEST_F(ImageRegistrationPanel, ManualKeepsTheOptionsAndTheMemoryIsStoredInWholeMegabytes)
  {
    SharedImageSet* a = addPattern({8, 8, 6}, 1.0, "fixed");
    SharedImageSet* b = addPattern({8, 8, 6}, 1.0, "moving");
    ImageRegistration front(a, b);
    ImageRegistrationController panel(&front);
    panel.setMainWindowBase(&window);
    auto* modes = child<QComboBox>(panel, "preprocessingComboBox");
    // Goes through entry 0 first, which clears the options, and then to entry 2. The second change
    // may show the single options but must not set one of them.
    modes->setCurrentIndex(0);
    modes->setCurrentIndex(2);
    EXPECT_EQ(front.preprocessingOptions(), 0);
    EXPECT_FALSE(child<QWidget>(panel, "preprocessingBox")->isHidden());
    for (char const* box : {"maxVramCheckBox", "adjustSpacingCheckBox", "normalizeCheckBox", "cacheResultsCheckBox"})
      EXPECT_FALSE(child<QCheckBox>(panel, box)->isChecked()) << box;
    EXPECT_TRUE(child<QCheckBox>(panel, "filteringCheckBox")->isChecked());

    child<QCheckBox>(panel, "adjustSpacingCheckBox")->setChecked(true);
    child<QCheckBox>(panel, "filteringCheckBox")->setChecked(false);
    // Ticking one box adds its flag and unticking the filtering box adds NoFiltering. The result
    // is exactly these two flags.
    EXPECT_EQ(front.preprocessingOptions(), ImageRegistration::AdjustSpacing | ImageRegistration::NoFiltering);

    panel.setMaximumMemory(100.9);
    // The fraction is cut off and not rounded: 100.9 becomes 100. Below, 10 is raised to 64, so
    // small values end at that lower limit.
    EXPECT_EQ(front.maximumMemory(), 100);
    panel.setMaximumMemory(10.0);
    EXPECT_EQ(front.maximumMemory(), 64);
    EXPECT_EQ(savePanelScreenshot(panel, "ImageRegistrationController-Manual", *modes).toStdString(), "");

    // Called by name through Qt's meta-object, so renaming the slot would not be caught by the
    // compiler.
    QMetaObject::invokeMethod(&panel, "recalculatePreProcessing");
    EXPECT_EQ(front.image1Preprocessed(), nullptr) << "nothing is computed without an intermediate view";
  }

  TEST_F(ImageRegistrationPanel, ChangingTheMovingImageOrTheModelReplacesTheModelPanel)
  {
    ImageRegistrationController* panel = openPatternPair({8, 8, 6});
    ASSERT_NE(panel, nullptr);
    auto* models = child<QComboBox>(*panel, "transformationComboBox");
    EXPECT_EQ(models->currentText(), "Linear");
    // Checks each entry of the box: whichever registered model bears its name must accept this
    // pair of images. The inner loop is needed because the box gives the name and not the model.
    for (int i = 0; i < models->count(); ++i)
      for (ImageRegistration::TransformationModel model : ImageRegistration::registeredTransformationModels())
      {
        if (ImageRegistration::transformationModelName(model) == models->itemText(i).toStdString())
        {
          EXPECT_TRUE(ImageRegistration::isTransformationModelCompatible(model, fixed, moving)) << model;
        }
      }

    // Valid until the moving image changes below, when the model panel is replaced. After that the
    // test fetches the controller again each time.
    ParametricImageRegistrationController* first = panel->parametricController();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isEmbedded());
    EXPECT_TRUE(child<QPushButton>(*first, "registerButton")->isHidden());
    EXPECT_EQ(savePanelScreenshot(*panel, "ImageRegistrationController-Automatic", *models).toStdString(), "");
    // The embedded panel shows once the advanced settings are expanded in a window laid out on screen.
    child<QGroupBox>(*panel, "advancedSettingsGroupBox")->setChecked(true);
    // Showing the window and handling the pending events lets the layout take effect, so the
    // embedded panel has its real size in the picture.
    window.show();
    QApplication::processEvents();
    auto* measures = child<QComboBox>(*first, "simMeasureComboBox");
    EXPECT_EQ(savePanelScreenshot(*first, "ParametricImageRegistrationController-Embedded", *measures).toStdString(),
              "");

    // Swapping the roles gives a new inner registration object. The embedded panel has to point to
    // that one, as a panel kept from before would still refer to the old object.
    child<QComboBox>(*panel, "movingComboBox")->setCurrentIndex(0);
    EXPECT_EQ(registration->moving(), fixed);
    ASSERT_NE(panel->parametricController(), nullptr);
    EXPECT_EQ(panel->parametricController()->registration(), registration->parametric())
        << "a panel for the new registration object";

    int const ffd = models->findText("FFD");
    // findText() returns -1 for a missing entry, and setting that index would clear the selection
    // instead of failing clearly.
    ASSERT_GE(ffd, 0);
    models->setCurrentIndex(ffd);
    EXPECT_EQ(registration->transformationModel(), ImageRegistration::FFD);
    ASSERT_NE(panel->parametricController(), nullptr);
    EXPECT_EQ(panel->parametricController()->registration(), registration->parametric());

    // A deformable model opens one deformation editor on the moving image, and never a second.
    auto const editors = [&]
    {
      int count = 0;
      // Looks at `fixed` because it became the moving image when the first entry was chosen above.
      for (Algorithm* open : window.algorithms(fixed))
        count += dynamic_cast<DeformationEditor*>(open) ? 1 : 0;
      return count;
    };
    EXPECT_EQ(editors(), 1);
    // Leaves the deformable model and comes back to it. The editor opened the first time is still
    // there, so the count must stay at 1.
    models->setCurrentIndex(models->findText("Linear"));
    models->setCurrentIndex(ffd);
    EXPECT_EQ(editors(), 1);
    EXPECT_NE(window.algorithm("Deformation Editor"), nullptr);

    {
      Log::ScopedCapture capture;
      // Adds a name to the box that belongs to no registered model. Selecting it must log an error
      // and leave FFD as the model.
      models->addItem("Nonexistent");
      models->setCurrentIndex(models->count() - 1);
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Invalid transformation model: Nonexistent"));
      EXPECT_EQ(registration->transformationModel(), ImageRegistration::FFD);
    }
  }

  TEST_F(ImageRegistrationPanel, IntermediateImagesAreShownInAViewOfTheirOwnAndExported)
  {
    ImageRegistrationController* panel = openPatternPair({8, 8, 6});
    ASSERT_NE(panel, nullptr);
    // Set before the view is requested, so the preprocessing has something to compute when the
    // images are shown.
    registration->setPreprocessingOptions(ImageRegistration::Normalization);
    std::size_t const viewsBefore = window.display()->views().size();
    panel->showIntermediateImages(true);
    ASSERT_NE(panel->intermediateView(), nullptr);
    EXPECT_EQ(window.display()->views().size(), viewsBefore + 1);
    auto* copies = child<QComboBox>(*panel, "intermediateComboBox");
    ASSERT_EQ(copies->count(), 2);
    EXPECT_EQ(panel->intermediateView()->imageData(), registration->image1Preprocessed());
    // The box switches between the two preprocessed images inside the same view. Entry 0 is image
    // 1, entry 1 is image 2.
    copies->setCurrentIndex(1);
    EXPECT_EQ(panel->intermediateView()->imageData(), registration->image2Preprocessed());

    int const dataBefore = window.dataModel()->getAll().size();
    panel->exportPreprocessing();
    // One export adds one data set, although two preprocessed images exist.
    EXPECT_EQ(window.dataModel()->getAll().size(), dataBefore + 1);

    panel->showIntermediateImages(false);
    EXPECT_EQ(panel->intermediateView(), nullptr);
    // The count returns to its starting value, so the view was removed from the display and not
    // merely forgotten by the panel.
    EXPECT_EQ(window.display()->views().size(), viewsBefore);
  }

} // namespace ImageRegistrationControllerTestFile

#include "ImageRegistrationControllerTest.moc"
