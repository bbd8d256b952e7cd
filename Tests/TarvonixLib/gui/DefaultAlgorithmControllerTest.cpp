// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/DefaultAlgorithmController.h"
#include "Support/PanelScreenshot.h"
#include "Support/QtApplication.h"
#include "TarvonixCore/Parameter.h"
#include "TarvonixLib/algorithms/Algorithm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace DefaultAlgorithmControllerTestFile
{
  namespace
  {
    // Drives the default algorithm panel through its child widgets, as a user would, with a small
    // algorithm that records its runs. Its parameters cover an integer, a real number, a flag, a
    // text, an enum and a hidden value. Each test creates the Qt application, then the algorithm,
    // then the panel, and calls init before it looks up editors by parameter name. The tests then
    // tell apart three behaviours: computing on the button, computing on each edit, and only
    // configuring on each edit.
    enum class Mode
    {
      Fast,
      Precise,
    };

    class Recorder : public Algorithm
    {
    public:
      Recorder()
      {
        // The texts follow the order of the enum, so combo index 1 stands for Mode::Precise.
        p_mode.setAttribute("values", "Fast, Precise");
        p_secret.setAttribute("hidden", "true");
      }
      void compute() override
      {
        ++runs;
        // More than 100 iterations end in Error, which lets a test see that a status other than
        // Success is passed on.
        setStatus(p_iterations.value() > 100 ? Error : Success);
      }

      // The first text is also the object name of the editor, which the tests pass to findChild;
      // renaming a parameter makes those lookups return null.
      Parameter<int> p_iterations = {"maxIterations", 10, this, "Iterations"};
      Parameter<double> p_step = {"stepSize", 0.5, this};
      Parameter<bool> p_verbose = {"verbose", true, this};
      Parameter<std::string> p_name = {"name", "first", this};
      Parameter<Mode> p_mode = {"mode", Mode::Fast, this};
      Parameter<int> p_secret = {"secret", 1, this};
      int runs = 0;
    };
  } // namespace

  TEST(DefaultAlgorithmController, ShowsOneEditorPerVisibleParameterAndComputesWithTheEditedValues)
  {
    Testing::qtApplication();
    Recorder algorithm;
    // The panel keeps working on the algorithm by pointer, so the algorithm is declared first and
    // destroyed last.
    DefaultAlgorithmController panel(&algorithm, {}, true, false);
    panel.init();

    EXPECT_FALSE(panel.findChild<QSpinBox*>("secret")) << "hidden parameters get no editor";
    auto* iterations = panel.findChild<QSpinBox*>("maxIterations");
    auto* step = panel.findChild<QDoubleSpinBox*>("stepSize");
    auto* verbose = panel.findChild<QCheckBox*>("verbose");
    auto* name = panel.findChild<QLineEdit*>("name");
    auto* mode = panel.findChild<QComboBox*>("mode");
    ASSERT_TRUE(iterations && step && verbose && name && mode);
    EXPECT_EQ(iterations->value(), 10);
    EXPECT_EQ(mode->count(), 2);

    // If the signal never arrives, the start value stays and the comparison with Error fails.
    int reported = -99;
    QObject::connect(&panel, &DefaultAlgorithmController::computed, [&](int status) { reported = status; });
    iterations->setValue(500);
    step->setValue(0.25);
    verbose->setChecked(false);
    name->setText("second");
    mode->setCurrentIndex(1);
    panel.findChild<QPushButton*>("computeButton")->click();

    // Five edits and one click give a single run, because this panel does not compute on change.
    EXPECT_EQ(algorithm.runs, 1);
    EXPECT_EQ(algorithm.p_iterations.value(), 500);
    EXPECT_EQ(algorithm.p_step.value(), 0.25);
    EXPECT_FALSE(algorithm.p_verbose.value());
    EXPECT_EQ(algorithm.p_name.value(), "second");
    EXPECT_EQ(algorithm.p_mode.value(), Mode::Precise);
    EXPECT_EQ(reported, Algorithm::Error);
  }

  TEST(DefaultAlgorithmController, ComputeOnChangeRunsAfterEveryEdit)
  {
    Testing::qtApplication();
    Recorder algorithm;
    // The last argument turns on computing after each edit, so no click is needed below.
    DefaultAlgorithmController panel(&algorithm, "Title", false, true);
    panel.init();
    panel.findChild<QCheckBox*>("verbose")->setChecked(false);
    EXPECT_EQ(algorithm.runs, 1);
  }

  TEST(DefaultAlgorithmController, HidesItsComputeButtonConfiguresOnChangeAndLooksLikeAPanel)
  {
    Testing::qtApplication();
    Recorder algorithm;
    DefaultAlgorithmController panel(&algorithm, "Recorder", false, false);
    panel.init();
    EXPECT_EQ(
        Testing::savePanelScreenshot(panel, "DefaultAlgorithmController", *panel.findChild<QSpinBox*>("maxIterations"))
            .toStdString(),
        "");
    panel.hideComputeButton(true);
    // The panel is never shown, so isVisible would be false for every child; isHidden reports that
    // the button itself was hidden.
    EXPECT_TRUE(panel.findChild<QPushButton*>("computeButton")->isHidden());

    // Configuring on change writes the edited value into the algorithm but leaves compute to the
    // caller.
    panel.setConfigureOnChanged(true);
    panel.findChild<QSpinBox*>("maxIterations")->setValue(42);
    EXPECT_EQ(algorithm.p_iterations.value(), 42) << "configured at once";
    EXPECT_EQ(algorithm.runs, 0) << "but not run";

    algorithm.p_iterations = 7;
    // A value set in code reaches the editor through this refresh.
    panel.updatePropertiesWidget();
    EXPECT_EQ(panel.findChild<QSpinBox*>("maxIterations")->value(), 7);
  }
} // namespace DefaultAlgorithmControllerTestFile
