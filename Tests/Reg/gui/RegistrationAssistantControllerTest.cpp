// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/RegistrationAssistantController.h"

#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/gui/RegistrationAssistantAlgorithm.h"

#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/TransformationStashDataComponent.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace RegistrationAssistantControllerTestFile
{
  namespace
  {
    // Operates the assistant's panel as a user would, through the window's selection, the mode box
    // and the buttons, and reads the outcome from the labels, the assistant and the moving image's
    // stash. The first selected image becomes the reference by a button; after that, the one other
    // image in a selection becomes the moving one. Registering runs the stage shown in the mode
    // box, after which the panel shows the new state and proposes a mode. Two tests run real
    // stages and need a GL context, the third needs only selections, links and deletions.
    Eigen::Vector3i const kSize(40, 40, 40);
    Eigen::Vector3d const kSpacing(2.0, 2.0, 2.0);

    // The panel works on the fixture's assistant through a plain pointer, so the assistant is
    // declared first and destroyed last.
    class RegistrationAssistantPanel : public PanelTest
    {
    protected:
      void SetUp() override
      {
        PanelTest::SetUp();
        {
          // The inner block ends the capture before the panel is built, so only the registration
          // of the models is silenced.
          Log::ScopedCapture quiet;
          RegAlgorithmFactory::registerTransformationModels();
        }
        panel = std::make_unique<RegistrationAssistantController>(&assistant);
        panel->setMainWindowBase(&window);
      }

      void TearDown() override
      {
        // The panel goes first, while the window and the shader repository that the base class
        // releases next still exist.
        panel.reset();
        PanelTest::TearDown();
      }

      // Widgets are found by object name. findChild returns null for an unknown name, so renaming
      // a label in the panel makes this crash instead of failing with a message.
      QString text(char const* label) const { return panel->findChild<QLabel*>(label)->text(); }
      QPushButton* button(char const* name) const { return panel->findChild<QPushButton*>(name); }
      QComboBox* mode() const { return panel->findChild<QComboBox*>("comboBoxMode"); }

      /// Selects `reference` alone and makes it the panel's reference.
      void setReference(SharedImageSet* reference)
      {
        // The button acts on the current selection, so selecting has to come before the click.
        window.selectData({reference});
        button("pushButtonSetReference")->click();
      }

      RegistrationAssistantAlgorithm assistant;
      std::unique_ptr<RegistrationAssistantController> panel;
    };
  } // namespace

  // Takes one pair through shift, rigid, undo, rigid again and validation. The steps build on one
  // another: each click relies on the mode the panel proposed after the previous one.
  TEST_F(RegistrationAssistantPanel, RunsTheStagesOfAPhantomPairAndShowsTheirStates)
  {
    if (std::string const reason = openGl(); !reason.empty())
      return Testing::reportMissingPart(reason);
    // The phantom fills the image exactly: 40 voxels of 2 mm make 80 mm along each axis.
    RegistrationPhantom const phantom = RegistrationPhantom::textured(kSize.cast<double>().cwiseProduct(kSpacing));
    Eigen::Matrix4d const truth = poseMatrix(4.0, {0.0, 0.0, 12.0});
    auto* reference = static_cast<SharedImageSet*>(
        window.dataModel()->add(std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
                                    phantom.sample<float>(kSize, kSpacing, Eigen::Matrix4d::Identity(), 100.0))),
                                "Reference"));
    auto* moving = static_cast<SharedImageSet*>(
        window.dataModel()->add(std::make_unique<SharedImageSet>(
                                    std::shared_ptr<SharedImage>(phantom.sample<float>(kSize, kSpacing, truth, 100.0))),
                                "Moving"));
    EXPECT_EQ(text("labelReference"), "No reference image chosen yet");

    setReference(reference);
    EXPECT_EQ(text("labelReference"), "Reference");
    // The reference is part of the selection but does not count as a candidate, which leaves
    // "Moving" as the only other image.
    window.selectData({reference, moving});
    EXPECT_EQ(text("labelSelection"), "Moving");
    EXPECT_EQ(text("labelStatus"), "Not registered");
    EXPECT_EQ(mode()->currentText(), "Shift");
    EXPECT_EQ(savePanelScreenshot(*panel, "RegistrationAssistantController-BeforeShift", *button("pushButtonRegister"))
                  .toStdString(),
              "");

    Log::ScopedCapture quiet;
    // click() calls the connected code directly, so the stage is finished when it returns and the
    // status can be read at once.
    button("pushButtonRegister")->click();
    ASSERT_EQ(assistant.status(), 0);
    EXPECT_EQ(text("labelStatus"), "Shift registered");
    EXPECT_EQ(mode()->currentText(), "Rigid");
    EXPECT_EQ(savePanelScreenshot(*panel, "RegistrationAssistantController-AfterShift",
                                  *panel->findChild<QLabel*>("labelStatus"))
                  .toStdString(),
              "");

    // The same button now runs the rigid stage, since the panel switched the mode box after the
    // shift.
    button("pushButtonRegister")->click();
    ASSERT_EQ(assistant.status(), 0);
    EXPECT_EQ(text("labelStatus"), "Rigid registered");
    // Half a millimetre is a quarter of a voxel.
    EXPECT_LT(centreErrorMm(moving->matrix(), truth), 0.5) << moving->matrix();
    EXPECT_LT(rotationErrorDegrees(moving->matrix(), truth), 0.5) << moving->matrix();

    auto const* stash = moving->components().get<TransformationStashDataComponent>();
    ASSERT_EQ(stash->names(), (std::vector<std::string>{"RA1", "RA2", "RA3"}));
    // Entry 1 belongs to "RA2", the end of the shift. The matrix is copied before undo changes the
    // stash.
    Eigen::Matrix4d const shifted = stash->transformations()[1];
    button("pushButtonUndo")->click();
    // Exact equality is justified because undo puts back the stored matrix instead of computing a
    // pose.
    EXPECT_EQ(moving->matrix(), shifted) << "the pose stored under RA2, exactly";
    EXPECT_EQ(text("labelStatus"), "Shift registered");

    button("pushButtonRegister")->click();
    EXPECT_EQ(text("labelStatus"), "Rigid registered");
    EXPECT_EQ(text("labelValidated"), "");
    button("pushButtonValidate")->click();
    // The second click must not add another result for the same pair.
    button("pushButtonValidate")->click();
    EXPECT_EQ(assistant.validatedResults().results.size(), 1u);
    EXPECT_EQ(text("labelValidated"), "Validated");
  }

  // A deformation has no state of its own: after it the pair still counts as rigidly registered.
  TEST_F(RegistrationAssistantPanel, ADeformStageRunsGreedyDemonsAndKeepsTheRigidState)
  {
    if (std::string const reason = openGl(); !reason.empty())
      return Testing::reportMissingPart(reason);
    // Small images: the stage runs greedy demons with their default iterations.
    Eigen::Vector3i const size(12, 12, 12);
    RegistrationPhantom const phantom = RegistrationPhantom::textured(size.cast<double>().cwiseProduct(kSpacing));
    auto* reference = static_cast<SharedImageSet*>(window.dataModel()->add(std::make_unique<SharedImageSet>(
        std::shared_ptr<SharedImage>(phantom.sample<float>(size, kSpacing, Eigen::Matrix4d::Identity(), 100.0)))));
    auto* moving = static_cast<SharedImageSet*>(window.dataModel()->add(std::make_unique<SharedImageSet>(
        std::shared_ptr<SharedImage>(phantom.sample<float>(size, kSpacing, poseMatrix(1.0, {0.5, 0, 0}), 100.0)))));
    auto* stash = moving->components().get<TransformationStashDataComponent>();
    // Stands in for the earlier stages, so the test can start at the rigid state without running
    // them. It is appended before the images are selected, so that the selection already finds it.
    stash->append(moving->matrix(), "RA3");
    setReference(reference);
    window.selectData({reference, moving});
    EXPECT_EQ(text("labelStatus"), "Rigid registered");

    // The mode is chosen by hand, because after a rigid stage the panel proposes "Rigid".
    mode()->setCurrentText("Deform");
    Log::ScopedCapture quiet;
    button("pushButtonRegister")->click();
    ASSERT_EQ(assistant.status(), 0);
    EXPECT_NE(moving->deformation(), nullptr) << "greedy demons leave a dense deformation";
    // The stage appends a second "RA3" instead of a new tag, which keeps the state at 3 and still
    // gives undo an entry to take back.
    EXPECT_EQ(stash->names(), (std::vector<std::string>{"RA3", "RA3"}));
    EXPECT_EQ(text("labelStatus"), "Rigid registered");
    EXPECT_EQ(mode()->currentText(), "Rigid");
  }

  // Runs through the selections the panel has to tell apart, in one sequence where later steps
  // rely on the reference set earlier.
  TEST_F(RegistrationAssistantPanel, FollowsTheSelectionLinksAndDeletions)
  {
    SharedImageSet* reference = addPattern({6, 6, 6}, 1.0, "Reference");
    SharedImageSet* first = addPattern({6, 6, 6}, 1.0, "First");
    SharedImageSet* second = addPattern({6, 6, 6}, 1.0, "Second");
    SharedImageSet* flat = addPattern({6, 6, 1}, 1.0, "Flat");

    window.selectData({first});
    EXPECT_EQ(text("labelSelection"), "No other image selected") << "nothing happens without a reference";
    // Setting a single slice as reference leaves the assistant without one, just as before the
    // click.
    setReference(flat);
    EXPECT_EQ(assistant.referenceImage(), nullptr) << "a 2-D image is no reference";
    setReference(reference);
    ASSERT_EQ(assistant.referenceImage(), reference);

    // Two candidates besides the reference are ambiguous, so the assistant gets no moving image
    // rather than the first of them.
    window.selectData({reference, first, second});
    EXPECT_EQ(text("labelSelection"), "Multiple images selected");
    EXPECT_EQ(text("labelStatus"), "");
    EXPECT_EQ(assistant.movingImage(), nullptr);

    // The reference comes second here, which shows that the role does not depend on the order of
    // selection.
    window.selectData({first, reference});
    EXPECT_EQ(assistant.movingImage(), first) << "the one other image moves";
    EXPECT_EQ(text("labelStatus"), "Not registered");

    // "Advanced" hands the prepared registration to the main window.
    {
      Log::ScopedCapture quiet;
      button("pushButtonAdvanced")->click();
    }
    // Has to hold before front() is called, which is undefined on an empty list.
    ASSERT_EQ(window.algorithms().size(), 1u);
    auto const* prepared = dynamic_cast<ImageRegistration*>(window.algorithms().front());
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(prepared->factoryInfo().name, "Image Registration");
    EXPECT_EQ(prepared->moving(), first);
    // Takes the registration out of the window again; the pointer is not used after this.
    window.removeAlgorithm(prepared);

    // "Deform" differs from the "Shift" that an unregistered pair gets as its proposal, so a
    // proposal made for the linked pair would show.
    mode()->setCurrentText("Deform");
    window.dataModel()->linkData<LinkPose>({reference, first});
    window.selectData({reference, first});
    EXPECT_EQ(text("labelStatus"), "Linked");
    EXPECT_EQ(mode()->currentText(), "Deform") << "a linked pair leaves the proposal alone";

    // With "Show" on, the reference joins every selection.
    button("pushButtonShowReference")->setChecked(true);
    // Switching "Show" on reduces the selection of two images to the reference alone.
    EXPECT_EQ(window.selectedData().getAll(), std::vector<Data*>{reference});
    window.selectData({second});
    // The reference is put in front of the image that was selected, and the pair is complete with
    // a single choice.
    EXPECT_EQ(window.selectedData().getAll(), (std::vector<Data*>{reference, second}));
    EXPECT_EQ(assistant.movingImage(), second);

    // The assistant holds plain pointers to both images, so it has to drop each one when the data
    // model removes it. The moving image goes first, then the reference, and the labels return to
    // their initial texts.
    window.dataModel()->remove(second);
    EXPECT_EQ(assistant.movingImage(), nullptr);
    EXPECT_EQ(text("labelSelection"), "No other image selected");
    window.dataModel()->remove(reference);
    EXPECT_EQ(assistant.referenceImage(), nullptr);
    EXPECT_EQ(text("labelReference"), "No reference image chosen yet");
  }
} // namespace RegistrationAssistantControllerTestFile
