// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/ApplyRegistration.h"
#include "Reg/results/RegistrationResultsAlgorithm.h"
#include "Reg/results/RegistrationResultsIoAlgorithm.h"
#include "Reg/results/ResetLinkedPose.h"

#include "ResultsTestSupport.h"
#include "Support/QtApplication.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/PoseIO.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/optimization/CostFunction.h"
#include "TarvonixLib/optimization/ErrorFunction.h"
#include "TarvonixLib/optimization/OptimizerNL.h"

#include <QApplication>
#include <QClipboard>

#include <gtest/gtest.h>

using namespace Tarvonix;
using Testing::resultsImage;

namespace ResultsAlgorithmsTestFile
{
  namespace
  {
    // Each of its six parameters is nonzero and different from the others. The clipboard test also
    // reads the translation part back as text.
    Eigen::Matrix4d const kPose = Pose::eulerToMat(Eigen::Vector3d(4.0, -2.0, 7.0), Eigen::Vector3d(5.0, 10.0, -15.0));

    // Passing null as the second argument asks only whether the list is accepted. The
    // ResetLinkedPose test passes the address of a pointer there instead and gets an algorithm it
    // has to own.
    template <typename T>
    bool compatible(DataList const& data)
    {
      return T::createCompatible(data, nullptr);
    }
  } // namespace

  TEST(ResultsAlgorithms, CreateCompatibleAcceptsTheirData)
  {
    auto a = resultsImage(1);
    auto b = resultsImage(2);
    // Only b is moved, so lists of the same two images in different order differ in whether their
    // first item has an identity pose.
    b->setMatrix(kPose);
    PointCloud cloud;
    DataList const none;
    DataList const one{a.get()};
    DataList const movedFirst{b.get(), a.get()};
    DataList const identityFirst{a.get(), b.get()};
    DataList const withCloud{b.get(), &cloud};
    struct Row
    {
      char const* data;
      DataList list;
      bool results, io, apply, reset;
    };
    // The first two algorithms accept the empty list and none of the others here. Applying accepts
    // each list that has data, even with a point cloud in it. Resetting accepts only the two
    // images with the moved one first: a single image has nothing linked to it, and with an
    // identity first there is nothing to reset.
    for (Row const& row : {Row{"none", none, true, true, false, false}, Row{"one", one, false, false, true, false},
                           Row{"moved first", movedFirst, false, false, true, true},
                           Row{"identity first", identityFirst, false, false, true, false},
                           Row{"with cloud", withCloud, false, false, true, false}})
    {
      EXPECT_EQ(compatible<RegistrationResultsAlgorithm>(row.list), row.results) << row.data;
      EXPECT_EQ(compatible<RegistrationResultsIoAlgorithm>(row.list), row.io) << row.data;
      EXPECT_EQ(compatible<ApplyRegistration>(row.list), row.apply) << row.data;
      EXPECT_EQ(compatible<ResetLinkedPose>(row.list), row.reset) << row.data;
    }
    EXPECT_EQ(RegistrationResultsIoAlgorithm().supportedFileExtensions(), std::vector<std::string>{"vqr"});
  }

  TEST(ResultsAlgorithms, SelectionFollowsAddingAndIsStoredOnlyWhenValid)
  {
    auto a = resultsImage(1, "a");
    auto b = resultsImage(2, "b");
    RegistrationResultsAlgorithm algorithm;
    Properties tree;
    // Without results no selection is valid, so the key is left out; the storage folder is written
    // all the same.
    algorithm.configuration(&tree);
    EXPECT_FALSE(tree.hasParam("selected"));
    EXPECT_TRUE(tree.hasParam("deformationStorageDir"));

    // add returns whether a result was really added, and a new result becomes the selected one.
    // The repeat below returns false because neither data nor poses have changed.
    EXPECT_TRUE(algorithm.add({a.get(), b.get()}, true, "first"));
    EXPECT_EQ(algorithm.selected(), 0);
    EXPECT_FALSE(algorithm.add({a.get(), b.get()}, true, "again"));
    b->setMatrix(kPose);
    EXPECT_TRUE(algorithm.add({a.get(), b.get()}, true, ""));
    EXPECT_EQ(algorithm.selected(), 1);

    Properties stored;
    algorithm.configuration(&stored);
    // The fallback of -1 would show up here if the key had not been written.
    EXPECT_EQ(stored.paramOr("selected", -1), 1);
    RegistrationResultsAlgorithm restored;
    restored.configure(&stored);
    EXPECT_EQ(restored.results().results.size(), 2u);
    EXPECT_EQ(restored.selected(), 1);
    Properties withoutKey;
    // A configuration without the key leaves the selection alone instead of resetting it.
    restored.configure(&withoutKey);
    EXPECT_EQ(restored.selected(), 1);

    // Two results exist, so index 2 selects nothing: there are no selected data and no record for
    // a.
    algorithm.setSelected(2);
    EXPECT_TRUE(algorithm.selectedData().empty());
    EXPECT_EQ(algorithm.getCurrentDataResult(a.get()), nullptr);
    // Selecting a result also applies it. Result 0 was recorded before b was moved, so b goes back
    // to identity, and the two data it acted on are returned.
    EXPECT_EQ(algorithm.setSelected(0).size(), 2);
    EXPECT_TRUE(b->matrix().isIdentity());
    EXPECT_EQ(algorithm.selectedData().size(), 2);
  }

  TEST(ResultsAlgorithms, ClipboardTakesThePoseOrItsParameters)
  {
    // The clipboard belongs to the Qt application, so the application has to exist before the
    // first access.
    Testing::qtApplication();
    auto a = resultsImage(1);
    a->setMatrix(kPose);
    RegistrationResultsAlgorithm algorithm;
    algorithm.add({a.get()}, false, "r");
    // Known text in the clipboard shows that what is read next came from the copy.
    QApplication::clipboard()->setText("before");
    algorithm.copyToClipboard(a.get(), false);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), PoseIO::poseToText(kPose));
    algorithm.copyToClipboard(a.get(), true);
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix and leaves the remaining lines open.
    EXPECT_EQ(QApplication::clipboard()->text().toStdString().rfind("translation: 4 -2 7\n", 0), 0u)
        << QApplication::clipboard()->text().toStdString();
    // There is only result 0, so index 1 leaves no pose to copy, and the clipboard must keep its
    // text rather than be emptied.
    algorithm.setSelected(1);
    QApplication::clipboard()->setText("untouched");
    algorithm.copyToClipboard(a.get(), false);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "untouched");
  }

  TEST(ResultsAlgorithms, SetOnOtherDataGivesMatchingDataTheSelectedPose)
  {
    auto a = resultsImage(1);
    auto b = resultsImage(2);
    auto c = resultsImage(3);
    auto mr = resultsImage(4);
    // Its modality differs from that of the other images, which makes it the item that is refused
    // below.
    mr->setModality(Data::MRI);
    a->setMatrix(kPose);
    RegistrationResultsAlgorithm algorithm;
    algorithm.add({a.get()}, false, "r");

    // With true as the last argument the call only tells whether it would work; b still has its
    // identity pose afterwards.
    EXPECT_TRUE(algorithm.setOnOtherData(a.get(), {b.get(), c.get()}, true));
    EXPECT_TRUE(b->matrix().isIdentity());
    // The list is worked through in order and not rolled back: b has its new pose already when mr
    // fails, and c is never reached.
    EXPECT_FALSE(algorithm.setOnOtherData(a.get(), {b.get(), mr.get(), c.get()}, false));
    EXPECT_TRUE(b->matrix().isApprox(kPose, 1e-12)); // before the failing item
    EXPECT_TRUE(c->matrix().isIdentity());
    // Three further refusals: the source as its own target, an empty list, and a source image that
    // the selected result has no record of.
    EXPECT_FALSE(algorithm.setOnOtherData(a.get(), {a.get()}, true));
    EXPECT_FALSE(algorithm.setOnOtherData(a.get(), {}, true));
    EXPECT_FALSE(algorithm.setOnOtherData(b.get(), {c.get()}, true));
  }

  TEST(ResultsAlgorithms, MoveOtherResultsKeepsTheirRelativePoses)
  {
    auto fixed = resultsImage(1, "fixed");
    auto moving = resultsImage(2, "moving");
    Eigen::Matrix4d const otherFixed = Pose::eulerToMat(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0, 30));
    Eigen::Matrix4d const otherMoving = Pose::eulerToMat(Eigen::Vector3d(0, 5, 0), Eigen::Vector3d(10, 0, 0));
    RegistrationResultsAlgorithm algorithm;
    // Each add records the poses of that moment, so the images are moved between the calls. Result
    // 0 holds the "other" poses, result 1 identity and kPose, and result 2 only the moving image.
    fixed->setMatrix(otherFixed);
    moving->setMatrix(otherMoving);
    algorithm.add({fixed.get(), moving.get()}, false, "other");
    fixed->setMatrix(Eigen::Matrix4d::Identity());
    moving->setMatrix(kPose);
    algorithm.add({fixed.get(), moving.get()}, false, "selected");
    algorithm.add({moving.get()}, false, "same pose");
    // Selecting result 1 applies it, so the images show identity and kPose when the move is tried.
    algorithm.setSelected(1);

    // With true the call only counts. Result 0 is the one other result that records the fixed
    // image, and at a different pose; result 2 has no record of it.
    EXPECT_EQ(algorithm.moveOtherResults(fixed.get(), true), 1);
    EXPECT_TRUE(fixed->matrix().isIdentity());
    EXPECT_TRUE(moving->matrix().isApprox(kPose, 1e-12));

    EXPECT_EQ(algorithm.moveOtherResults(fixed.get(), false), 1);
    auto const& moved = algorithm.results().results[0].dataResults;
    // The fixed image takes its pose from the selected result, which is identity. To keep their
    // relation, the moving pose of this result becomes otherMoving · otherFixed⁻¹.
    EXPECT_TRUE(moved[0].pose.isApprox(Eigen::Matrix4d::Identity(), 1e-9));
    // The link kept moving · fixed⁻¹ of the other result.
    EXPECT_TRUE((moved[1].pose * moved[0].pose.inverse()).isApprox(otherMoving * otherFixed.inverse(), 1e-9));
    EXPECT_TRUE(moving->matrix().isApprox(kPose, 1e-9)); // the selected result is shown again
    // After the move, result 0 agrees with the selected result on the fixed image, so nothing is
    // left to count.
    EXPECT_EQ(algorithm.moveOtherResults(fixed.get(), true), 0);
  }

  TEST(ResultsAlgorithms, ApplyRegistrationAppliesTheSelectedOrTheLargestResult)
  {
    auto a = resultsImage(1, "a");
    auto b = resultsImage(2, "b");
    auto c = resultsImage(3, "c");
    RegistrationResults stored;
    // The poses are set step by step so that the results can be told apart: "one" has a alone,
    // "three" has a and b at kPose with c still at identity, and "three again" has all three at
    // kPose.
    a->setMatrix(kPose);
    stored.add({a.get()}, "one", false, Properties());
    b->setMatrix(kPose);
    stored.add({a.get(), b.get(), c.get()}, "three", false, Properties());
    c->setMatrix(kPose);
    stored.add({a.get(), b.get(), c.get()}, "three again", false, Properties());
    Properties tree;
    stored.configuration(tree, {});

    // Back to identity, so that a pose found after compute must have come from the applied result.
    for (Data* d : {static_cast<Data*>(a.get()), static_cast<Data*>(b.get()), static_cast<Data*>(c.get())})
      d->setMatrix(Eigen::Matrix4d::Identity());
    ApplyRegistration apply({a.get(), b.get(), c.get()});
    apply.configure(&tree);
    // No selection was stored, so compute picks the result with the most data. Two results have
    // three records each and the earlier one wins, which c shows by staying at identity.
    EXPECT_EQ(apply.selected(), -1);
    Log::ScopedCapture log;
    // The log level is global to the process, so the old value is kept and put back below for the
    // tests that follow.
    int const level = Log::g_globalLevel;
    Log::g_globalLevel = Log::Info;
    apply.compute();
    EXPECT_EQ(apply.status(), 0);
    EXPECT_TRUE(b->matrix().isApprox(kPose, 1e-9));
    EXPECT_TRUE(c->matrix().isIdentity()); // the second result, not the third
    EXPECT_TRUE(log.sink().contains(Log::Info, "", "Applied registration \"three\" on data a; b; c"));

    tree.setParam("selected", 0);
    ApplyRegistration selected({b.get()});
    selected.configure(&tree);
    // Result 0 is selected explicitly this time, so compute must not fall back to a larger result
    // that does contain b.
    selected.compute();
    // Result "one" records only a: nothing to apply on b is a failure that names the hashes, no silent success.
    EXPECT_EQ(selected.status(), Algorithm::InvalidInput);
    EXPECT_TRUE(log.sink().containsText("No input matches the data of registration result \"one\""));
    EXPECT_TRUE(b->matrix().isApprox(kPose, 1e-9)) << "b stays as it was";

    Log::g_globalLevel = level;

    // Without configure there are no results at all, which is reported with a different status
    // than results that do not match the input.
    ApplyRegistration empty({a.get()});
    empty.compute();
    EXPECT_EQ(empty.status(), Algorithm::IncompleteInput);
    EXPECT_TRUE(log.sink().contains(Log::Error, "", "The registration results hold no result to apply"));
  }

  TEST(ResultsAlgorithms, TheFileReaderNeedsAMainWindowAndAReadableFile)
  {
    Filesystem::TemporaryDirectory folder("tarvonix-results-reader");
    std::string const file = folder.directory().string() + "/r.vqr";
    auto a = resultsImage(1);
    RegistrationResults model;
    model.add({a.get()}, "r", false, Properties());
    // The reader at the end of the test opens this file, so there is no point in going on if it
    // was not written.
    ASSERT_TRUE(model.save(file, false));

    Testing::qtApplication();
    Log::ScopedCapture log;
    // This part has to run before a main window is created below; afterwards the reader would find
    // one.
    RegistrationResultsIoAlgorithm noWindow;
    noWindow.setLocation(file);
    noWindow.compute();
    EXPECT_EQ(noWindow.status(), 1);
    EXPECT_TRUE(log.sink().contains(Log::Error, "RegistrationResultsIoAlgorithm",
                                    "No main window found, cannot create registration results algorithm."));

    // The window is never handed to the readers; it only has to exist, and they find it
    // themselves.
    MainWindowBase window;
    RegistrationResultsIoAlgorithm unreadable;
    // The missing file gives its own status, 2 instead of 1, and must not leave an empty algorithm
    // behind in the window.
    unreadable.setLocation(file + ".missing");
    unreadable.compute();
    EXPECT_EQ(unreadable.status(), 2);
    EXPECT_TRUE(window.algorithms().empty());

    RegistrationResultsIoAlgorithm reader;
    reader.setLocation(file);
    reader.compute();
    EXPECT_EQ(reader.status(), 0);
    // The reader does not return what it read but adds a new algorithm to the window, which is
    // looked up by name here. The cast gives null for a missing entry or another type, hence the
    // ASSERT before it is used.
    auto* opened = dynamic_cast<RegistrationResultsAlgorithm*>(window.algorithm("Registration Results"));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->results().results.size(), 1u);
  }

  TEST(ResultsAlgorithms, ResetLinkedPoseKeepsPosesRelativeToTheFirst)
  {
    auto first = resultsImage(1);
    auto second = resultsImage(2);
    auto third = resultsImage(3);
    Eigen::Matrix4d const m0 = Pose::eulerToMat(Eigen::Vector3d(3, -1, 2), Eigen::Vector3d(0, 0, 90));
    Eigen::Matrix4d const m1 = Pose::eulerToMat(Eigen::Vector3d(-4, 2, 0), Eigen::Vector3d(20, 0, 0));
    first->setMatrix(m0);
    second->setMatrix(m1);
    third->setMatrix(Pose::translation({1, 2, 3}));
    // createCompatible hands back a plain pointer, which the unique_ptr below takes over, so the
    // algorithm is deleted even if a later check fails.
    Algorithm* created = nullptr;
    ASSERT_TRUE(ResetLinkedPose::createCompatible({first.get(), second.get(), third.get()}, &created));
    std::unique_ptr<Algorithm> reset(created);
    reset->compute();
    EXPECT_TRUE(first->matrix().isIdentity(1e-12));
    // Every matrix is multiplied from the right by the inverse of the first one. The first becomes
    // identity, and the relation second · first⁻¹ is the same as before, since the two factors of
    // m0⁻¹ cancel.
    EXPECT_TRUE(second->matrix().isApprox(m1 * m0.inverse(), 1e-12));
    EXPECT_TRUE((second->matrix() * first->matrix().inverse()).isApprox(m1 * m0.inverse(), 1e-12));
    // The third image is related to the first as well, not to the one before it.
    EXPECT_TRUE(third->matrix().isApprox(Pose::translation({1, 2, 3}) * m0.inverse(), 1e-12));
  }

  namespace
  {
    /// A concave cost of one parameter: 0.5 at the start x = 0, its maximum 0.87654321 at x = 0.8; it can stop the
    /// optimiser at its first evaluation.
    class PeakCost : public CostFunction
    {
    public:
      double evaluate(int, double const* x, double*) override
      {
        // The stop is requested from inside an evaluation, while execute is running. It needs both
        // members set, so a plain PeakCost never stops anything.
        if (m_stopAt && m_optimizer)
          m_optimizer->stop();
        double const d = x[0] - 0.8;
        // At x = 0, d² is 0.64 and cancels the divisor, which leaves 0.87654321 - 0.37654321 =
        // 0.5. At x = 0.8, d is 0 and the maximum remains.
        return 0.87654321 - (0.87654321 - 0.5) / 0.64 * d * d;
      }
      // Not owned; it stays null until a test sets it.
      Optimizer* m_optimizer = nullptr;
      bool m_stopAt = false;
    };

    /// An error of 0.0123456 at every evaluation.
    class FixedError : public ErrorFunction
    {
    public:
      // The value has more digits than the name shows, so the shortening to 0.0123 is tested too.
      void evaluateError(std::vector<double>& errors) override { errors = {0.0123456}; }
    };
  } // namespace

  TEST(ResultsAlgorithms, SuggestedNamesFollowTheOptimizersOutcome)
  {
    // Without an optimizer there is no outcome to describe, so the name is empty. The same holds
    // further down when measured values are passed along with the null.
    EXPECT_EQ(RegistrationResultsAlgorithm::suggestedName(nullptr), "");

    PeakCost cost;
    OptimizerNL optimizer(1, OptimizerNL::Bobyqa, &cost);
    optimizer.setStepSize(0.2);
    std::vector<double> x{0.0};
    optimizer.execute(x);
    // The name gives the similarity at the start and the one reached, the latter shortened from
    // 0.87654321 to 0.87654.
    EXPECT_EQ(RegistrationResultsAlgorithm::suggestedName(&optimizer), "Similarity 0.5 > 0.87654");
    // A registration that measured its values itself gives them in place of the optimiser's.
    EXPECT_EQ(RegistrationResultsAlgorithm::suggestedName(&optimizer, 0.25, 0.75), "Similarity 0.25 > 0.75");
    EXPECT_EQ(RegistrationResultsAlgorithm::suggestedName(nullptr, 0.25, 0.75), "");

    FixedError error;
    optimizer.setErrorFunction(&error);
    // x goes back to 0 before each run, so the first similarity is 0.5 again and not that of an
    // optimum found earlier.
    x = {0.0};
    optimizer.execute(x);
    EXPECT_EQ(RegistrationResultsAlgorithm::suggestedName(&optimizer), "Error 0.0123, similarity 0.5 > 0.87654");
    // Measured values replace only the similarities; the error still comes from the optimizer.
    EXPECT_EQ(RegistrationResultsAlgorithm::suggestedName(&optimizer, 0.25, 0.75),
              "Error 0.0123, similarity 0.25 > 0.75");

    // From here on the cost stops the optimizer at its first evaluation. A stopped run has no
    // outcome worth a name, so the name stays empty even when measured values are given.
    cost.m_optimizer = &optimizer;
    cost.m_stopAt = true;
    x = {0.0};
    optimizer.execute(x);
    EXPECT_EQ(optimizer.status(), Optimizer::Stopped);
    EXPECT_EQ(RegistrationResultsAlgorithm::suggestedName(&optimizer), "");
    EXPECT_EQ(RegistrationResultsAlgorithm::suggestedName(&optimizer, 0.25, 0.75), "");
  }
} // namespace ResultsAlgorithmsTestFile
