// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/ScopedLogLevel.h"

#include "Reg/dense/LabelOverlapAlgorithm.h"
#include "Reg/gui/LabelOverlapController.h"

#include "TarvonixLib/data/Pose.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdint>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// Two ball-shaped label maps of 20³ voxels in the data model, and the overlap panel on them.
  class LabelOverlapPanel : public PanelTest
  {
  protected:
    void SetUp() override
    {
      PanelTest::SetUp();
      if (std::string const reason = openGl(); !reason.empty())
        GTEST_SKIP() << reason;
      map1 = addBall();
      map2 = addBall();
      algorithm = std::make_unique<LabelOverlapAlgorithm>(*map1, *map2, false);
      algorithm->setFactoryInfo({"LabelOverlap", "Label Overlap", DataList({map1, map2})});
      panel = std::make_unique<LabelOverlapController>(algorithm.get());
      panel->setMainWindowBase(&window);
    }

    void TearDown() override
    {
      panel.reset();
      algorithm.reset();
      PanelTest::TearDown();
    }

    SharedImageSet* addBall()
    {
      auto ball = [](int x, int y, int z)
      { return (Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(9.5)).norm() < 6.0 ? 1.0 : 0.0; };
      auto set =
          std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(makeImage<std::uint8_t>(20, 20, 20, ball)));
      return static_cast<SharedImageSet*>(window.dataModel()->add(std::move(set)));
    }

    QString statistics() { return child<QLabel>(*panel, "statistics")->text(); }

    SharedImageSet* map1 = nullptr;
    SharedImageSet* map2 = nullptr;
    std::unique_ptr<LabelOverlapAlgorithm> algorithm;
    std::unique_ptr<LabelOverlapController> panel;
  };
} // namespace

TEST_F(LabelOverlapPanel, MovingAMapUpdatesTheTextOnceToTheComputedDice)
{
  EXPECT_TRUE(statistics().startsWith("Dice similarity coefficient = 100 %"));
  QLabel* label = child<QLabel>(*panel, "statistics");
  // QLabel has no text signal: read the text after every pose signal of the moved map (the panel's slot ran
  // first) and count the changes.
  QString previous = label->text();
  int changes = 0;
  map2->signalTransformationChanged.connect(
      [&](Data const*)
      {
        changes += label->text() != previous;
        previous = label->text();
      });
  map2->setMatrix(Pose::translation({2.0, 0.0, 0.0}));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(statistics().toStdString(), algorithm->printStats(algorithm->computeDice(), true));
  EXPECT_FALSE(statistics().startsWith("Dice similarity coefficient = 100 %"));
}

TEST_F(LabelOverlapPanel, CopyLeavesTheLongFormAndLogsTwoInfoLines)
{
  ScopedLogLevel const info(Log::Info);
  Log::ScopedCapture capture;
  child<QPushButton>(*panel, "copyButton")->click();
  QString const copied = QApplication::clipboard()->text();
  EXPECT_TRUE(copied.startsWith("Dice similarity coefficient (DSC)"));
  EXPECT_TRUE(copied.contains("volumes: 1 = "));
  EXPECT_TRUE(capture.sink().contains(Log::Info, "", copied.toStdString()));
  EXPECT_TRUE(capture.sink().contains(Log::Info, "", "Copied statistics to clipboard."));
  EXPECT_EQ(capture.sink().records().size(), 2u);
}

TEST_F(LabelOverlapPanel, EveryPressAddsOneStatisticsImage)
{
  Log::ScopedCapture quiet;
  auto const before = window.dataModel()->getAll().size();
  QPushButton* add = child<QPushButton>(*panel, "addDiceButton");
  add->click();
  add->click();
  EXPECT_EQ(window.dataModel()->getAll().size(), before + 2);
}

TEST_F(LabelOverlapPanel, Screenshot)
{
  EXPECT_EQ(savePanelScreenshot(*panel, "LabelOverlapController", *child<QLabel>(*panel, "statistics")).toStdString(),
            "");
}
