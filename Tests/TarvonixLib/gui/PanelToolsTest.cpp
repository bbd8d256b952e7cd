// SPDX-License-Identifier: Apache-2.0
// The editors panels are built from: the parameter-tree editor, the default panel, the optimiser dialog and the
// deformation editor.
#include "Support/PanelScreenshot.h"
#include "Support/QtApplication.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/gui/DeformationEditor.h"
#include "TarvonixLib/gui/OptimizationDialog.h"
#include "TarvonixLib/gui/PropertiesWidget.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"
#include "TarvonixLib/optimization/OptimizerNL.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>

#include <gtest/gtest.h>

using namespace Tarvonix;

// Tests the building blocks of panels: the editor for a tree of parameters, the optimiser dialog
// and the deformation editor. The first two are driven through child widgets found by parameter
// name, and the edited values are read back from the result, not from the input. The deformation
// editor is used without widgets: it writes its configuration into a parameter tree, takes a
// changed tree back and applies it in compute.
TEST(PropertiesWidget, ShowsSubBlocksAndReadsEditedValuesBack)
{
  Testing::qtApplication();
  Properties tree;
  // The type of a value decides its editor: the integer 10 gets a QSpinBox and 3.5 a
  // QDoubleSpinBox.
  tree.setParam("iterations", 10);
  Properties* sub = tree.addSubProperties("SimilarityMeasure");
  sub->setParam("patchSize", 3.5);

  PropertiesWidget widget;
  widget.setProperties(tree);
  QSignalSpy changed(&widget, &PropertiesWidget::parameterChanged);
  auto* patch = widget.findChild<QDoubleSpinBox*>("patchSize");
  ASSERT_NE(patch, nullptr);
  patch->setValue(5.0);
  widget.findChild<QSpinBox*>("iterations")->setValue(20);
  ASSERT_EQ(changed.count(), 2);
  // The signal carries the bare parameter name, without the name of the sub-block it sits in.
  EXPECT_EQ(changed[0][0].value<std::string>(), "patchSize");

  Properties const edited = widget.properties();
  // The fallback 0 differs from the edited 20, so a value missing from the tree would fail the
  // check.
  EXPECT_EQ(edited.paramOr("iterations", 0), 20);
  ASSERT_NE(edited.subProperties("SimilarityMeasure"), nullptr);
  EXPECT_EQ(edited.subProperties("SimilarityMeasure")->paramOr("patchSize", 0.0), 5.0);
}

TEST(OptimizationDialog, NamesParametersAndMakesTheChosenOptimizer)
{
  Testing::qtApplication();
  OptimizationDialog dialog;
  // The two flags are fixed and selected. Only a parameter that is selected and not fixed counts
  // as chosen for the optimisation.
  dialog.addParameter("Translation X", false, true);
  dialog.addParameter("Translation Y", false, false);
  dialog.addParameter("Locked", true, true);
  // Three translations and three rotations follow the three parameters above, nine in total, with
  // Rotation Z last at index 8.
  dialog.addRigidParameters(true);
  ASSERT_EQ(dialog.parameterNames().size(), 9u);
  EXPECT_EQ(dialog.parameterNames()[8], "Rotation Z");
  EXPECT_EQ(dialog.selection()[1], false);
  EXPECT_EQ(dialog.selection()[2], false) << "a fixed parameter is never optimised";

  ASSERT_TRUE(dialog.setType(29)) << "NLopt subplex";
  auto* stepSize = dialog.findChild<QDoubleSpinBox*>("stepSize");
  ASSERT_NE(stepSize, nullptr);
  stepSize->setValue(0.25);
  std::shared_ptr<Optimizer> optimizer = dialog.createOptimizer(true);
  ASSERT_NE(optimizer, nullptr);
  EXPECT_EQ(optimizer->type(), 29);
  // Unselected parameters still count towards the dimension; they are only marked as not selected.
  EXPECT_EQ(optimizer->dimension(), 9);
  EXPECT_EQ(optimizer->stepSize(), 0.25);
  EXPECT_EQ(optimizer->parameterNames(), dialog.parameterNames());
  EXPECT_FALSE(optimizer->isSelected(1));
  // With false the selection is ignored and all parameters are optimised, even number 1, which was
  // not chosen.
  EXPECT_TRUE(dialog.createOptimizer(false)->isSelected(1));

  dialog.clear();
  EXPECT_TRUE(dialog.parameterNames().empty());
  // An unknown type is refused.
  EXPECT_FALSE(dialog.setType(-7));

  QSignalSpy run(&dialog, &OptimizationDialog::run);
  QSignalSpy finished(&dialog, &QDialog::finished);
  dialog.findChild<QPushButton*>("runButton")->click();
  EXPECT_EQ(run.count(), 1);
  dialog.show();
  // Closing a shown dialog by rejecting it must report finished exactly once.
  dialog.reject();
  EXPECT_EQ(finished.count(), 1);
}

TEST(OptimizationDialog, ShowsAGivenOptimizerAndKeepsItsSettings)
{
  Testing::qtApplication();
  auto given = std::shared_ptr<Optimizer>(OptimizerFactory::create(OptimizerNL::Bobyqa, 3));
  // An unusual limit, so that its return below shows the setting was carried over.
  given->setMaxEvaluations(77);
  OptimizationDialog dialog;
  dialog.setOptimizer(given);
  dialog.setOnlyUpdateIfBetter(true);
  EXPECT_TRUE(dialog.onlyUpdateIfBetter());
  EXPECT_EQ(dialog.type(), OptimizerNL::Bobyqa);
  EXPECT_EQ(dialog.parameterNames(), (std::vector<std::string>{"Parameter 1", "Parameter 2", "Parameter 3"}))
      << "an optimiser without names gets numbered parameters";
  // Clearing removes the parameters but keeps the optimiser type and its settings. The new
  // optimiser therefore has dimension 1 for the one parameter added, and still the limit of 77.
  dialog.clear();
  dialog.addParameter("a", false, true);
  std::shared_ptr<Optimizer> made = dialog.createOptimizer(true);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made, given) << "a new optimiser";
  EXPECT_EQ(made->maxEvaluations(), 77);
  EXPECT_EQ(made->dimension(), 1);

  dialog.addParameter("b", false, true);
  dialog.addParameter("c", false, true);
  EXPECT_EQ(Testing::savePanelScreenshot(dialog, "OptimizationDialog", *dialog.findChild<QPushButton*>("runButton"))
                .toStdString(),
            "");
}

TEST(DeformationEditor, EditsTheDeformationOfItsImage)
{
  SharedImageSet plain(TypedImage<float>::create(4, 4, 4));
  DeformationEditor none(&plain);
  Properties empty;
  // An image without a deformation has nothing to edit, so the tree stays empty and compute
  // reports incomplete input.
  none.configuration(&empty);
  EXPECT_TRUE(empty.isEmpty());
  none.compute();
  EXPECT_EQ(none.status(), Algorithm::IncompleteInput);
  // The editor depends on its own image only: deleting that image ends it.
  EXPECT_TRUE(none.survivesDataDeletion(nullptr));
  EXPECT_FALSE(none.survivesDataDeletion(&plain));

  SharedImageSet deformed(TypedImage<float>::create(4, 4, 4));
  // The test keeps a share of the deformation to see later that the editor changes this very
  // object and does not replace it.
  auto grid = std::make_shared<FreeFormDeformation>(*deformed.get(-1));
  deformed.setDeformation(grid);
  DeformationEditor editor(&deformed);
  Properties shown;
  editor.configuration(&shown);
  ASSERT_NE(shown.subProperties("Deformation"), nullptr);
  // Editing a copy of the shown tree mimics a panel that sends its values back through configure.
  Properties edited = shown;
  edited.subProperties("Deformation")->setParam("subdivisions", Eigen::Vector3i(2, 2, 2));
  editor.configure(&edited);
  editor.compute();
  EXPECT_EQ(editor.status(), Algorithm::Success);
  EXPECT_EQ(grid->subdivisions(), Eigen::Vector3i(2, 2, 2));
}
