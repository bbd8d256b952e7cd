// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/PhantomFeatures.h"

#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"
#include "Reg/gui/FeatureMapsRegistrationController.h"

#include <QPushButton>

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// A feature-map registration with a flat cost computed on the host: searches run without a device, and every
  /// explored start is its own optimum, so the search returns as many results as its population (up to five).
  /// `failing` makes every batch fail (a search without result).
  class FlatRegistration final : public FeatureMapsRegistrationAlgorithm
  {
  public:
    using FeatureMapsRegistrationAlgorithm::FeatureMapsRegistrationAlgorithm;

    // Skips the preparation of the base class, so a search goes straight to batchEval() below.
    bool prepare() override { return true; }

    // Returns one row for each candidate, with 1 + parameters().size() zeros in it. Since all rows
    // are equal, no candidate beats another and the optimiser has no direction to move in. An
    // empty outer vector stands for a failed batch.
    std::vector<std::vector<double>> batchEval(std::vector<std::vector<double>> const& vectors) override
    {
      if (failing)
        return {};
      return std::vector<std::vector<double>>(vectors.size(), std::vector<double>(1 + parameters().size(), 0.0));
    }

    bool failing = false;
  };

  class FeatureMapsPanel : public PanelTest
  {
  protected:
    // Unlike the other panel fixtures here, this one asks for no graphics device, because
    // FlatRegistration computes its cost on the host. It also attaches the panel to the window at
    // once.
    void SetUp() override
    {
      PanelTest::SetUp();
      // Writes both channels, which must agree with the channel count of 2 passed to
      // sampleFeatures() below.
      auto constant = [](Eigen::Vector3d const&, float* c) { c[0] = c[1] = 1.0f; };
      for (auto* set : {&fixed, &moving})
        *set = sampleFeatures(constant, 2, {4, 4, 4}, Eigen::Vector3d::Ones(), Eigen::Matrix4d::Identity(),
                              Eigen::Matrix4d::Identity());
      algorithm = std::make_unique<FlatRegistration>(*fixed, *moving, nullptr);
      panel = std::make_unique<FeatureMapsRegistrationController>(algorithm.get());
      panel->setMainWindowBase(&window);
    }

    void TearDown() override
    {
      // The fixture owns `fixed` and `moving` itself. They are destroyed with the fixture, after
      // this method, so the algorithm's references to them hold until its own reset.
      panel.reset();
      algorithm.reset();
      PanelTest::TearDown();
    }

    void press(char const* name) { child<QPushButton>(*panel, name)->click(); }
    bool enabled(char const* name) { return child<QPushButton>(*panel, name)->isEnabled(); }
    // isHidden() looks at the widget's own state. isVisible() would also be false whenever the
    // window around it is not on screen.
    bool stepsShown() { return !child<QWidget>(*panel, "stepButtons")->isHidden(); }
    /// Whether result k of the list is the one applied last.
    bool applied(int k) const
    {
      // Compares the parameters exactly, which works because applying a result should copy them
      // unchanged. `k` is not checked and must be a valid index into the results.
      return algorithm->currentParameters() == panel->results()[static_cast<std::size_t>(k)].first;
    }

    std::unique_ptr<SharedImageSet> fixed, moving;
    std::unique_ptr<FlatRegistration> algorithm;
    std::unique_ptr<FeatureMapsRegistrationController> panel;
  };
} // namespace

TEST_F(FeatureMapsPanel, OneResultDisablesBothStepButtons)
{
  // One trial gives one result, which is the first and the last at once, so neither step button
  // has anywhere to go.
  algorithm->p_searchTrials = 1;
  press("globalSearchButton");
  ASSERT_EQ(panel->results().size(), 1u);
  EXPECT_TRUE(stepsShown());
  EXPECT_FALSE(enabled("previousButton"));
  EXPECT_FALSE(enabled("nextButton"));
  EXPECT_TRUE(applied(0));
}

TEST_F(FeatureMapsPanel, StepsThroughThreeResultsAndClampsAtTheEnds)
{
  algorithm->p_searchTrials = 3;
  press("globalSearchButton");
  ASSERT_EQ(panel->results().size(), 3u);
  EXPECT_FALSE(enabled("previousButton"));
  EXPECT_TRUE(enabled("nextButton"));
  // One press more than there are steps. The index goes from 0 to 1 to 2, and the third press must
  // leave it at 2.
  for (int i = 0; i < 3; ++i)
    press("nextButton");
  EXPECT_EQ(panel->currentIndex(), 2);
  EXPECT_TRUE(enabled("previousButton"));
  EXPECT_FALSE(enabled("nextButton"));
  EXPECT_TRUE(applied(2));
  press("previousButton");
  EXPECT_EQ(panel->currentIndex(), 1);
  EXPECT_TRUE(enabled("previousButton"));
  EXPECT_TRUE(enabled("nextButton"));
  EXPECT_TRUE(applied(1));
}

TEST_F(FeatureMapsPanel, ResetPoseKeepsTheListAndTheButtons)
{
  Eigen::Matrix4d const initial = moving->matrix();
  algorithm->p_searchTrials = 3;
  press("globalSearchButton");
  ASSERT_EQ(panel->results().size(), 3u);
  // The reset acts on the pose and leaves the list alone. The index is still 0 afterwards, so the
  // next step leads to result 1.
  press("resetPoseButton");
  EXPECT_TRUE(moving->matrix().isApprox(initial));
  EXPECT_EQ(panel->results().size(), 3u);
  EXPECT_FALSE(enabled("previousButton"));
  EXPECT_TRUE(enabled("nextButton"));
  press("nextButton");
  EXPECT_TRUE(applied(1));
}

TEST_F(FeatureMapsPanel, ASearchWithoutResultHidesTheStepsAndAppliesNothing)
{
  Eigen::Matrix4d const initial = moving->matrix();
  algorithm->failing = true;
  Log::ScopedCapture quiet;
  press("globalSearchButton");
  EXPECT_TRUE(panel->results().empty());
  EXPECT_FALSE(stepsShown());
  EXPECT_TRUE(moving->matrix().isApprox(initial));
  // Asks for a result directly, past the hidden buttons. With an empty list this must change
  // nothing and not read out of range.
  panel->selectResult(1);
  EXPECT_TRUE(moving->matrix().isApprox(initial));
}

TEST_F(FeatureMapsPanel, Screenshot)
{
  EXPECT_EQ(savePanelScreenshot(*panel, "FeatureMapsRegistrationController",
                                *child<QPushButton>(*panel, "globalSearchButton"))
                .toStdString(),
            "");
}
