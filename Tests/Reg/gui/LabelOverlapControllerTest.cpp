// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/RequiredParts.h"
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
  /// Two ball-shaped label maps of 20³ voxels of 1 mm in the data model, both about the grid centre, map 2's ball
  /// smaller, and the overlap panel on them. Maps of different volumes tell the Dice coefficient from the other
  /// overlap measures.
  class LabelOverlapPanel : public PanelTest
  {
  protected:
    static constexpr int kSize = 20;
    static constexpr double kRadius1 = 6.0;
    static constexpr double kRadius2 = 4.5;

    void SetUp() override
    {
      PanelTest::SetUp();
      if (std::string const reason = openGl(); !reason.empty())
        return Testing::reportMissingPart(reason);
      map1 = addBall(kRadius1);
      map2 = addBall(kRadius2);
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

    static bool inBall(int x, int y, int z, double radius)
    {
      return (Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(9.5)).norm() < radius;
    }

    SharedImageSet* addBall(double radius)
    {
      auto const ball = [radius](int x, int y, int z) { return inBall(x, y, z, radius) ? 1.0 : 0.0; };
      auto set = std::make_unique<SharedImageSet>(
          std::shared_ptr<SharedImage>(makeImage<std::uint8_t>(kSize, kSize, kSize, ball)));
      return static_cast<SharedImageSet*>(window.dataModel()->add(std::move(set)));
    }

    /// The voxels of each map, and those they share when map 2 is moved by `shift` voxels along x: counted voxel by
    /// voxel, so that a whole-voxel move compares the maps exactly.
    struct VoxelCounts
    {
      int map1 = 0;
      int map2 = 0;
      int shared = 0;

      double dicePercent() const { return 100.0 * 2.0 * shared / (map1 + map2); }
    };
    static VoxelCounts countVoxels(int shift)
    {
      VoxelCounts counts;
      for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y)
          for (int x = 0; x < kSize; ++x)
          {
            counts.map1 += inBall(x, y, z, kRadius1);
            counts.map2 += inBall(x, y, z, kRadius2);
            counts.shared += inBall(x, y, z, kRadius1) && inBall(x - shift, y, z, kRadius2);
          }
      return counts;
    }

    /// The panel's line for these counts: Dice in percent and the shared volume in cm³, three digits each.
    static QString shortForm(VoxelCounts const& counts)
    {
      return QString("Dice similarity coefficient = %1 %, overlap volume %2 cm³")
          .arg(QString::number(counts.dicePercent(), 'g', 3), QString::number(counts.shared / 1000.0, 'g', 3));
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
  VoxelCounts const before = countVoxels(0);
  ASSERT_EQ(before.shared, before.map2) << "map 2 lies inside map 1";
  EXPECT_EQ(statistics(), shortForm(before));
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
  VoxelCounts const after = countVoxels(2);
  ASSERT_LT(after.shared, before.shared) << "moved partly out of map 1";
  EXPECT_EQ(statistics(), shortForm(after));
}

TEST_F(LabelOverlapPanel, CopyLeavesTheLongFormAndLogsTwoInfoLines)
{
  ScopedLogLevel const info(Log::Info);
  Log::ScopedCapture capture;
  child<QPushButton>(*panel, "copyButton")->click();
  QString const copied = QApplication::clipboard()->text();
  // Map 2 lies inside map 1: it overlaps wholly relative to the smaller label. Six digits each.
  VoxelCounts const counts = countVoxels(0);
  auto const number = [](double value) { return QString::number(value, 'g', 6); };
  EXPECT_EQ(copied, QString("Dice similarity coefficient (DSC) = %1 %, relative overlap 100 %, volumes: 1 = %2 cm³, "
                            "2 = %3 cm³, overlap = %3 cm³")
                        .arg(number(counts.dicePercent()), number(counts.map1 / 1000.0), number(counts.map2 / 1000.0)));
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
