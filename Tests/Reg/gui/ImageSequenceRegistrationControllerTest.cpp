// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ImageSequenceRegistration.h"
#include "Reg/frame/RegAlgorithmControllerFactory.h"
#include "Reg/gui/ImageRegistrationController.h"
#include "Reg/gui/ImageSequenceRegistrationController.h"

#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/gui/ControllerDecorator.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace ImageSequenceRegistrationControllerTestFile
{
  namespace
  {
    // The grid spans 32 voxels times 2.0 on each axis, 64 in all, so the largest shift from
    // `frameTruth`, about 5 for frame 4, stays small against it.
    Eigen::Vector3i const kSize(32, 32, 32);
    Eigen::Vector3d const kSpacing(2.0, 2.0, 2.0);

    /// The translation under which frame i was sampled.
    Eigen::Matrix4d frameTruth(int i)
    {
      // Frame 0 gets the identity, which lets it serve as the fixed reference. Frame 4 gets (3.6,
      // -2.8, 2.0).
      return Pose::translation(static_cast<double>(i) * Eigen::Vector3d(0.9, -0.7, 0.5));
    }

    class SequencePanel : public PanelTest
    {
    protected:
      void SetUp() override
      {
        // The base fixture is set up before the capture starts. The capture is a local, so it ends
        // with this method and does not swallow what the test bodies log.
        PanelTest::SetUp();
        Log::ScopedCapture quiet;
        RegAlgorithmFactory::registerTransformationModels();
      }

      /// Five frames of the phantom, frame i sampled under `frameTruth(i)`, in the data model.
      SharedImageSet* addShiftedSequence()
      {
        RegistrationPhantom const phantom(kSize.cast<double>().cwiseProduct(kSpacing));
        auto sequence = std::make_unique<SharedImageSet>();
        for (int i = 0; i < 5; ++i)
          sequence->add(std::shared_ptr<SharedImage>(phantom.sample<float>(kSize, kSpacing, frameTruth(i), 100.0)));
        sequence->setName("Sequence");
        // Ownership moves into the window's data model and the caller keeps a plain pointer, valid
        // while that model holds the set. The cast is unchecked and relies on `add` handing back
        // the object it was given.
        return static_cast<SharedImageSet*>(window.dataModel()->add(std::move(sequence)));
      }

      // Three frames with the same small pattern and no shift between them, for the tests that
      // look at the panel's state and lifetime rather than at a registration result.
      SharedImageSet* addSmallSequence()
      {
        auto sequence = std::make_unique<SharedImageSet>();
        for (int i = 0; i < 3; ++i)
          sequence->add(std::shared_ptr<SharedImage>(makeImage<float>(8, 8, 6, smoothPattern)));
        return static_cast<SharedImageSet*>(window.dataModel()->add(std::move(sequence)));
      }
    };
  } // namespace

  TEST_F(SequencePanel, RegistersEveryFrameOfAShiftedSequenceToTheFixedFrame)
  {
    if (std::string const reason = openGl(); !reason.empty())
      return Testing::reportMissingPart(reason);
    SharedImageSet* sequence = addShiftedSequence();
    ImageSequenceRegistration registration(sequence);
    // The panel keeps working on `registration` through a pointer, so it is declared after it and
    // destroyed before it.
    ImageSequenceRegistrationController panel(&registration);
    panel.setMainWindowBase(&window);

    child<QComboBox>(panel, "reference")->setCurrentIndex(0);
    child<QSpinBox>(panel, "referenceFrame")->setValue(0);
    // `click()` runs the connected slots before it returns, and the status is read straight
    // afterwards, so the whole run has to finish within this call.
    child<QPushButton>(panel, "registerButton")->click();

    ASSERT_EQ(registration.status(), Algorithm::Success);
    // Even frame 1 starts about 1.24 away from its truth, the length of (0.9, -0.7, 0.5), so
    // frames 1 to 4 cannot meet the 0.5 limit by staying at the identity.
    for (int i = 0; i < 5; ++i)
      EXPECT_LT(centreErrorMm(sequence->get(i)->matrix(), frameTruth(i)), 0.5) << "frame " << i;

    child<QPushButton>(panel, "resetButton")->click();
    EXPECT_TRUE(sequence->get(4)->matrix().isIdentity(1e-12)) << "reset restores the initial matrices";
  }

  TEST_F(SequencePanel, EmbedsACollapsedImageRegistrationPanelWithoutMovingChoice)
  {
    SharedImageSet* sequence = addSmallSequence();
    ImageSequenceRegistration registration(sequence);
    ImageSequenceRegistrationController panel(&registration);
    panel.setMainWindowBase(&window);

    ImageRegistrationController* embedded = panel.registrationController();
    ASSERT_NE(embedded, nullptr);
    // Compares addresses: the embedded panel must edit the very object the sequence registration
    // uses, not a second one with equal settings.
    EXPECT_EQ(embedded->registration(), registration.registrationObject());
    // The expected nesting is panel, then decorator, then embedded panel. The cast gives null if
    // the direct parent is another kind of widget.
    auto* decorator = qobject_cast<DefaultControllerDecorator*>(embedded->parentWidget());
    ASSERT_NE(decorator, nullptr);
    EXPECT_EQ(decorator->parentWidget(), &panel);
    EXPECT_EQ(decorator->titleText(), "Individual Registration Settings");
    EXPECT_FALSE(decorator->isExpanded());
    // The panel is not shown at this point, so `isVisible()` would be false for every child.
    // `isHidden()` tells a child that was explicitly hidden from one merely waiting for its parent
    // to be shown.
    EXPECT_TRUE(child<QComboBox>(*embedded, "movingComboBox")->isHidden());
    EXPECT_TRUE(child<QWidget>(*embedded, "movingComboBoxLabel")->isHidden());
    EXPECT_EQ(
        savePanelScreenshot(panel, "ImageSequenceRegistrationController", *child<QPushButton>(panel, "registerButton"))
            .toStdString(),
        "");
  }

  TEST_F(SequencePanel, ShowsTheStateAndWritesOnlyWhatTheUserChanges)
  {
    SharedImageSet* sequence = addSmallSequence();
    ImageSequenceRegistration registration(sequence);
    // Both values are set before the panel exists, so it has to read them from the algorithm. 150
    // is chosen to lie above the spin box's maximum of 99.
    registration.setReferenceFrame(150);
    registration.setBackwards(true);
    ImageSequenceRegistrationController panel(&registration);
    panel.setMainWindowBase(&window);

    EXPECT_EQ(child<QSpinBox>(panel, "referenceFrame")->value(), 99) << "the spin box clamps";
    EXPECT_EQ(registration.referenceFrame(), 150) << "showing the value does not write it back";
    EXPECT_TRUE(child<QCheckBox>(panel, "backwards")->isChecked());

    // From here on the widgets change as a user would change them, and each change must reach the
    // algorithm.
    child<QComboBox>(panel, "reference")->setCurrentIndex(1);
    EXPECT_EQ(registration.referenceMode(), ImageSequenceRegistration::PreviousFrame);
    // The frame number stays editable in `PreviousFrame` mode too, and the next step relies on
    // that mode still accepting it.
    EXPECT_TRUE(child<QSpinBox>(panel, "referenceFrame")->isEnabled());
    child<QSpinBox>(panel, "referenceFrame")->setValue(2);
    EXPECT_EQ(registration.referenceFrame(), 2);
    // The box was shown checked, so one click clears it.
    child<QCheckBox>(panel, "backwards")->click();
    EXPECT_FALSE(registration.isBackwards());
  }

  TEST_F(SequencePanel, PanelAndMainWindowMayGoInEitherOrder)
  {
    SharedImageSet* sequence = addSmallSequence();
    ImageSequenceRegistration registration(sequence);
    {
      SCOPED_TRACE("the panel first");
      MainWindowBase local;
      auto panel = std::make_unique<ImageSequenceRegistrationController>(&registration);
      panel->setMainWindowBase(&local);
      // A `QPointer` turns null when its object is destroyed, so the deletion can be observed
      // without owning the widget or reading a dangling pointer.
      QPointer<ImageRegistrationController> embedded(panel->registrationController());
      panel.reset();
      EXPECT_TRUE(embedded.isNull()) << "the embedded panel went with its decorator";
    }
    {
      SCOPED_TRACE("the main window first");
      auto local = std::make_unique<MainWindowBase>();
      auto panel = std::make_unique<ImageSequenceRegistrationController>(&registration);
      panel->setMainWindowBase(local.get());
      // Turns the intermediate display on first, so that the main window has a view to take along
      // when it goes.
      panel->registrationController()->showIntermediateImages(true);
      local.reset();
      EXPECT_EQ(panel->mainWindowBase(), nullptr);
      EXPECT_EQ(panel->registrationController()->intermediateView(), nullptr) << "the display took its view along";
      // Destroying the panel after its window is the point of this block: its destructor has to
      // cope with a main window that no longer exists.
      panel.reset();
    }
    {
      SCOPED_TRACE("opened by the main window through the plugin's factory");
      // The registry is global, so the factory is registered under `this` as its key and removed
      // by the same key at the end of the block. Otherwise it would stay for later tests.
      FactoryRegistry::get().addFactories(this, nullptr, std::make_unique<RegAlgorithmControllerFactory>());
      auto local = std::make_unique<MainWindowBase>();
      auto owned = std::make_unique<ImageSequenceRegistration>(sequence);
      Algorithm* opened = local->addAlgorithm(std::move(owned));
      auto* panel = dynamic_cast<ImageSequenceRegistrationController*>(local->controller(opened));
      // An `EXPECT`, not an `ASSERT`, so that a failure still reaches the removal of the factory
      // below.
      EXPECT_NE(panel, nullptr);
      // The window was given the algorithm, so `opened` and `panel` must not be used after this
      // line.
      local.reset();
      FactoryRegistry::get().removeFactoriesOf(this);
    }
    {
      SCOPED_TRACE("without a main window");
      ImageSequenceRegistrationController panel(&registration);
      panel.setMainWindowBase(nullptr);
      ASSERT_NE(panel.registrationController(), nullptr);
      // With no main window the embedded panel is a direct child of the panel, with no decorator
      // in between.
      EXPECT_EQ(panel.registrationController()->parentWidget(), &panel);
    }
  }
} // namespace ImageSequenceRegistrationControllerTestFile
