// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResults.h"

#include "ResultsTestSupport.h"
#include "TarvonixLib/DeformationTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/PointsStorageComponent.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/Tensor.h"
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Tarvonix;
using Testing::resultsImage;

namespace RegistrationResultsTestFile
{
  namespace
  {
    // Translation (4, -2, 7) and rotation (5, 10, -15) have no zero and no repeated value, so an
    // approximate match with this matrix fails for an identity pose or for swapped axes.
    Eigen::Matrix4d const kPose = Pose::eulerToMat(Eigen::Vector3d(4.0, -2.0, 7.0), Eigen::Vector3d(5.0, 10.0, -15.0));

    // GoogleTest builds a new fixture object for each test, so every test starts with an empty
    // model and two unmoved images. The model's records hold raw pointers to the images, and
    // because the model is declared last it is destroyed first, while the images are still alive.
    // The seeds 1 and 2 give the images different content, which keeps their hashes apart.
    class RegistrationResultsModel : public ::testing::Test
    {
    protected:
      std::unique_ptr<SharedImageSet> m_fixed = resultsImage(1, "fixed");
      std::unique_ptr<SharedImageSet> m_moving = resultsImage(2, "moving");
      RegistrationResults m_model;
      // The order is fixed because the tests rely on it: record 0 of a result added from this list
      // is the fixed image, record 1 the moving one. The list only points to the images; the
      // fixture keeps ownership.
      DataList pair() const { return {m_fixed.get(), m_moving.get()}; }
    };
  } // namespace

  TEST_F(RegistrationResultsModel, AddsOnceAndNamesByCountNotByCalls)
  {
    Log::ScopedCapture log;
    // With an empty name the model builds one from the result's number and the names of the data,
    // here "1: fixed - moving".
    m_model.add(pair(), "", false, Properties());
    // Same images, same poses: this call is refused with a warning, and the list stays at one
    // result.
    m_model.add(pair(), "", false, Properties());
    ASSERT_EQ(m_model.results.size(), 1u);
    EXPECT_EQ(m_model.results[0].name, "1: fixed - moving");
    EXPECT_TRUE(log.sink().contains(Log::Warning, "RegistrationResults",
                                    "Not adding '1: fixed - moving' because it is already present"));

    // A new pose of the moving image is enough to make the same pair a different result, so this
    // add is accepted.
    m_moving->setMatrix(kPose);
    m_model.add(pair(), "second", false, Properties());
    ASSERT_TRUE(m_model.remove(0));
    // The number in a generated name comes from the results present, not from the calls made. One
    // result is left after the removal, so this fourth call to add gets number 2, and an empty
    // list leaves nothing after the prefix: "2: ".
    m_model.add(DataList(), "", false, Properties());
    ASSERT_EQ(m_model.results.size(), 2u);
    EXPECT_EQ(m_model.results[1].name, "2: ");
    // Two results mean valid indexes 0 and 1, so 2 is the first one past the end. A bad index is
    // answered with false.
    EXPECT_FALSE(m_model.remove(2));
    EXPECT_FALSE(m_model.remove(-1));
  }

  TEST_F(RegistrationResultsModel, RecordsPoseHashModalityAndBindsTheData)
  {
    // Pose and modality have to be set before add, because the record takes the values the image
    // has at that moment.
    m_moving->setMatrix(kPose);
    m_moving->setModality(Data::MRI);
    // Starting at -1 tells a signal that reports index 0 apart from a signal that never came.
    int added = -1;
    m_model.resultAdded.connect([&](int index) { added = index; });
    m_model.add(pair(), "r", false, Properties());
    EXPECT_EQ(added, 0);
    auto const& moving = m_model.results[0].dataResults[1];
    EXPECT_EQ(moving.data, m_moving.get());
    EXPECT_TRUE(moving.pose.isApprox(kPose, 1e-12));
    EXPECT_EQ(moving.hash, DataHashAlgorithm::compute(*m_moving));
    EXPECT_EQ(moving.modality, Data::MRI);
    EXPECT_TRUE(moving.deformationID.empty());
    EXPECT_EQ(m_model.findResult(pair()), 0);
    // A result is found by its whole list of data; the fixed image alone is only part of the
    // recorded pair and gives -1.
    EXPECT_EQ(m_model.findResult(DataList{m_fixed.get()}), -1);
  }

  TEST_F(RegistrationResultsModel, DataWithoutASourceIsSaidOnlyWhenANewResultRecordsIt)
  {
    {
      // The inner scope ends this capture before the second one starts, so the check at the end of
      // the test sees only what resolveData logs.
      Log::ScopedCapture log;
      m_model.add(pair(), "r", false, Properties());
      EXPECT_TRUE(log.sink().contains(Log::Warning, "RegistrationResults",
                                      "Data 'moving' doesn't contain source information"));
    }
    // Bound to a result read before, the data is found by its content: where it came from does not matter.
    RegistrationResults read;
    // The copied records keep their hashes, and clearing the pointers leaves them as unbound
    // records. The loop takes the records by reference; with copies the old bindings would stay
    // and the test would pass without resolving anything.
    read.results = m_model.results;
    for (RegistrationResults::DataResult& r : read.results[0].dataResults)
      r.data = nullptr;
    Log::ScopedCapture log;
    read.resolveData(pair());
    EXPECT_EQ(read.results[0].dataResults[1].data, m_moving.get());
    EXPECT_FALSE(log.sink().containsText("doesn't contain source information"));
  }

  TEST_F(RegistrationResultsModel, DataResultsAreEqualWithinOneNanoOfPose)
  {
    RegistrationResults::DataResult a;
    a.hash = 5;
    // A difference of 1e-9 still counts as equal and 5e-9 does not. NaN must come out as unequal,
    // which a test of the form "difference greater than tolerance" would miss, since comparisons
    // with NaN are false. Only the first element spells out std::pair; it fixes the element type
    // for the braces that follow.
    for (auto const& [delta, equal] : {std::pair{1e-9, true}, {5e-9, false}, {std::nan(""), false}})
    {
      RegistrationResults::DataResult b = a;
      // Copying the whole record first leaves this one matrix element, the y translation, as the
      // only difference.
      b.pose(1, 3) += delta;
      EXPECT_EQ(a == b, equal) << delta;
    }
    // The reverse case: the pose is identical and the hash alone makes the records unequal.
    RegistrationResults::DataResult other = a;
    other.hash = 6;
    EXPECT_FALSE(a == other);
  }

  TEST_F(RegistrationResultsModel, IsTheSameLooksAtThePixelsAsTheyAreNow)
  {
    m_model.add(pair(), "r", false, Properties());
    EXPECT_TRUE(m_model.results[0].isTheSame(pair()));
    EXPECT_FALSE(m_model.results[0].isTheSame(DataList{m_fixed.get()}));
    // One changed pixel has to be enough to change the hash.
    static_cast<float*>(m_moving->mem()->data())[0] += 1.0f;
    // The write above went through a raw pointer, so the image has to be told afterwards that its
    // main memory has changed.
    m_moving->get()->setDirtyMem();
    EXPECT_FALSE(m_model.results[0].isTheSame(pair()));

    // Recording the changed image again keeps the hash it is known under.
    Log::ScopedCapture log;
    // The new pose keeps the second result distinct from the first, even though its record ends up
    // with the same hash.
    m_moving->setMatrix(kPose);
    m_model.add(pair(), "again", false, Properties());
    EXPECT_TRUE(log.sink().contains(Log::Warning, "RegistrationResults",
                                    "Data hash changed between results. Ignoring the new hash."));
    // One image keeps one hash across all results of the model. If the second record took the
    // newly computed hash, the two records would no longer refer to the same data when they are
    // resolved by hash.
    EXPECT_EQ(m_model.results[1].dataResults[1].hash, m_model.results[0].dataResults[1].hash);
  }

  TEST_F(RegistrationResultsModel, DeletedDataIsForgottenByResultsAndSources)
  {
    // The source is attached before add, so that the model has a source to record for this image
    // and the loop over dataSources below has something to check.
    Testing::addSource(*m_moving, "/nowhere/moving.tvf", "IO.TarvonixFile");
    // The moving image is listed twice and fills records 0 and 2, which shows how far one deletion
    // reaches.
    m_model.add({m_moving.get(), m_fixed.get(), m_moving.get()}, "twice", false, Properties());
    std::vector<int> changed;
    m_model.resultChanged.connect([&](int index) { changed.push_back(index); });

    // The returned indexes and the resultChanged signals have to agree: one result was touched, so
    // both give just index 0.
    EXPECT_EQ(m_model.dataDeleted(m_moving.get()), std::vector<int>{0});
    EXPECT_EQ(changed, std::vector<int>{0});
    auto const& results = m_model.results[0].dataResults;
    EXPECT_EQ(results[0].data, nullptr);
    EXPECT_EQ(results[2].data, m_moving.get()); // only the first binding goes
    for (auto const& [hash, source] : m_model.dataSources)
      EXPECT_NE(source.data, m_moving.get());
    // One unbound record is enough for this, although records 1 and 2 are still bound.
    EXPECT_TRUE(m_model.someDataMissing());
  }

  TEST_F(RegistrationResultsModel, AppliesPosesAndSkipsMissingOrUnusablePoses)
  {
    m_moving->setMatrix(kPose);
    m_model.add(pair(), "r", false, Properties());
    // Moving the image away from its recorded pose first makes the effect of apply visible.
    m_moving->setMatrix(Eigen::Matrix4d::Identity());
    EXPECT_EQ(m_model.apply(0).size(), 2);
    EXPECT_TRUE(m_moving->matrix().isApprox(kPose, 1e-12));
    // One result exists, so index 1 is past the end; apply then returns an empty list and changes
    // nothing.
    EXPECT_TRUE(m_model.apply(1).empty());

    Log::ScopedCapture log;
    // The two poses cover both reasons for skipping: a NaN element is not finite, and a zero
    // matrix cannot be inverted. Each image keeps the matrix it had, kPose from the apply above
    // for the moving one and identity for the fixed one.
    m_model.results[0].dataResults[1].pose(0, 0) = std::nan("");
    m_model.results[0].dataResults[0].pose.setZero();
    m_model.apply(0);
    EXPECT_TRUE(m_moving->matrix().isApprox(kPose, 1e-12));
    EXPECT_TRUE(m_fixed->matrix().isIdentity());
    EXPECT_TRUE(log.sink().containsText("not finite or not invertible"));

    // dataDeleted only removes the binding; the images themselves live on in the fixture. With
    // both records unbound, apply has nothing to act on.
    m_model.dataDeleted(m_moving.get());
    m_model.dataDeleted(m_fixed.get());
    EXPECT_TRUE(m_model.apply(0).empty());
  }

  TEST_F(RegistrationResultsModel, ReusesADeformationOfTheSameKindWithoutImageAndReplacesOneWithImage)
  {
    auto ffd = Testing::sampleFreeForm(*m_moving->get());
    m_moving->setDeformation(std::shared_ptr<Deformation>(std::move(ffd)), -1);
    m_model.add({m_moving.get()}, "ffd", false, Properties());
    ASSERT_EQ(m_model.results[0].dataResults[0].deformationID, "FreeFormDeformation");
    // The address is kept to check identity: for a free form record without an image, apply must
    // go on using the deformation object already on the image, not swap in a new one of the same
    // kind.
    Deformation* before = m_moving->deformation(-1);
    m_model.apply(0);
    EXPECT_EQ(m_moving->deformation(-1), before);

    auto other = resultsImage(3, "dense");
    other->setDeformation(std::shared_ptr<Deformation>(Testing::sampleDense(*other->get())), -1);
    m_model.add({other.get()}, "dense", false, Properties());
    // The recorded deformation image is what separates this case from the one above: apply now has
    // to put a new object in place, so the address differs while the kind stays the same.
    ASSERT_TRUE(m_model.results[1].dataResults[0].deformationImage);
    Deformation* dense = other->deformation(-1);
    m_model.apply(1);
    // This has to be an ASSERT, because the id is read through this pointer below.
    ASSERT_NE(other->deformation(-1), nullptr);
    EXPECT_NE(other->deformation(-1), dense);
    EXPECT_EQ(other->deformation(-1)->id(), "GlDenseDeformation");

    // An empty ID records that the image had no deformation, so apply removes the one it has now
    // instead of leaving it.
    m_model.results[1].dataResults[0].deformationID.clear();
    m_model.apply(1);
    EXPECT_EQ(other->deformation(-1), nullptr);
  }

  TEST_F(RegistrationResultsModel, RestoresPointSetsWithoutOverwritingUnlessAsked)
  {
    auto& points = m_moving->components().getOrCreate<PointsStorageComponent>();
    points.setPoints("landmarks", {{1, 2, 3}, {4, 5, 6}});
    // A set without points is not recorded, so it is missing from pointSetNames and cannot be
    // restored by name at the end.
    points.setPoints("empty", {});
    m_model.add({m_moving.get()}, "r", false, Properties());
    EXPECT_EQ(m_model.results[0].pointSetNames(), std::vector<std::string>{"landmarks"});

    // One point now stands against two recorded ones. apply leaves a set that holds points as it
    // is, so the size stays 1.
    points.setPoints("landmarks", {{9, 9, 9}});
    m_model.apply(0);
    EXPECT_EQ(points.points("landmarks")->size(), 1u);
    // An emptied set counts as missing, so apply fills it with the two recorded points.
    points.setPoints("landmarks", {});
    m_model.apply(0);
    EXPECT_EQ(points.points("landmarks")->size(), 2u);

    // Asking for a set by name does overwrite: the single point gives way to the two recorded
    // ones.
    points.setPoints("landmarks", {{9, 9, 9}});
    EXPECT_TRUE(m_model.results[0].restorePointSet("landmarks"));
    EXPECT_EQ(points.points("landmarks")->size(), 2u);
    EXPECT_FALSE(m_model.results[0].restorePointSet("empty"));

    auto stored = m_model.results[0].dataResults[0].points("");
    // The set is dereferenced below, so the test has to end here if none was made.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->image(), m_moving.get());
    EXPECT_EQ(stored->points().size(), 2u);

    Log::ScopedCapture log;
    // A default record is bound to no data, so there is no image to tie points to; the call gives
    // nothing and logs an error.
    RegistrationResults::DataResult unbound;
    EXPECT_FALSE(unbound.points("x"));
    EXPECT_TRUE(
        log.sink().contains(Log::Error, "RegistrationResults", "Cannot restore points without resolving data first"));
  }

  TEST_F(RegistrationResultsModel, CopiesKeepResultsButNotConnections)
  {
    m_model.add(pair(), "r", false, Properties());
    int calls = 0;
    m_model.resultAdded.connect([&](int) { ++calls; });

    // A copy takes the results but starts without listeners, so a change to it does not call
    // handlers that were connected to the original.
    RegistrationResults copy(m_model);
    EXPECT_EQ(copy.results.size(), 1u);
    EXPECT_EQ(copy.resultAdded.connectionCount(), 0u);

    RegistrationResults target;
    target.resultAdded.connect([&](int) { ++calls; });
    // Assignment also drops the connection that target had itself. The add below therefore reaches
    // neither lambda and calls stays 0, while the source of the assignment keeps its one
    // connection.
    target = m_model;
    EXPECT_EQ(target.resultAdded.connectionCount(), 0u);
    target.add(DataList(), "new", false, Properties());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(m_model.resultAdded.connectionCount(), 1u);
  }

  TEST_F(RegistrationResultsModel, NamesAndGroundTruthCheckTheirIndex)
  {
    m_model.add(pair(), "r", false, Properties());
    // The capture starts after add, because adding data without a source logs a warning of its own
    // and would upset the exact count of two below.
    Log::ScopedCapture log;
    EXPECT_EQ(m_model.name(3), "");
    m_model.setName(-1, "x");
    EXPECT_EQ(log.sink().records().size(), 2u);
    int changed = 0;
    m_model.resultChanged.connect([&](int) { ++changed; });
    // Only this first call changes the flag. The second sets the value it already has and the
    // third names a result that does not exist, so one signal is sent for three calls.
    m_model.setGroundTruth(0, true);
    m_model.setGroundTruth(0, true);
    m_model.setGroundTruth(5, true);
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(m_model.hasGroundTruth());
  }

  TEST_F(RegistrationResultsModel, ResolvesByHashAndOlderResultsByName)
  {
    m_moving->setMatrix(kPose);
    m_model.add(pair(), "r", false, Properties());
    // Unbinding the record gives resolveData something to find; its hash stays in the result.
    m_model.dataDeleted(m_moving.get());
    // This result has a record with a name and no hash, so only the name can bind it.
    RegistrationResults::Result older;
    RegistrationResults::DataResult byName;
    byName.name = "fixed";
    older.dataResults.push_back(byName);
    m_model.add(std::move(older));

    // Seed 2 gives the same pixels as the moving image under another name, so the record can only
    // be matched by its hash.
    auto reopened = resultsImage(2, "renamed");
    std::vector<int> changed;
    m_model.resultChanged.connect([&](int i) { changed.push_back(i); });
    m_model.resolveData({reopened.get(), m_fixed.get()});
    EXPECT_EQ(m_model.results[0].dataResults[1].data, reopened.get());
    EXPECT_EQ(m_model.results[1].dataResults[0].data, m_fixed.get());
    // Binding by name also fills in the hash, so from then on this record can be found by content
    // like the others.
    EXPECT_EQ(m_model.results[1].dataResults[0].hash, DataHashAlgorithm::compute(*m_fixed));
    std::sort(changed.begin(), changed.end()); // records of a name are bound before the others
    EXPECT_EQ(changed, (std::vector<int>{0, 1}));

    // A point set is recognised by its points; data of other kinds have no identity and bind to nothing.
    PointCloud cloud({{1, 2, 3}});
    EXPECT_EQ(m_model.dataHash(&cloud), DataHashAlgorithm::compute(cloud));
    EXPECT_NE(m_model.dataHash(&cloud), 0u);
    Tensor<1> values({3});
    values.setName("values");
    Log::ScopedCapture log;
    EXPECT_EQ(m_model.dataHash(&values), 0u);
    EXPECT_TRUE(log.sink().containsText("Data 'values' have no identity of their content"));
    // The record is put back to hash 0, the same value dataHash just returned for the tensor. Zero
    // means "no identity", so the two must not be taken for a match.
    m_model.results[1].dataResults[0].hash = 0;
    m_model.results[1].dataResults[0].data = nullptr;
    m_model.resolveData({&values});
    EXPECT_EQ(m_model.results[1].dataResults[0].data, nullptr) << "no identity matches no record without one";
  }

  // Two inputs of equal content (an image and a copy of its pixels) have one hash: each takes one record, the inputs
  // in their order the records in theirs, whether they come in one list or one by one as data are opened.
  TEST_F(RegistrationResultsModel, InputsOfEqualContentEachTakeOneRecordInTheirOrder)
  {
    // Seed 1 again: the pixels equal those of the fixed image and only the name differs.
    auto const copy = resultsImage(1, "copy");
    ASSERT_EQ(DataHashAlgorithm::compute(*copy), DataHashAlgorithm::compute(*m_fixed));
    m_model.add(DataList{m_fixed.get(), copy.get()}, "r", false, Properties());
    m_model.add(pair(), "other", false, Properties());

    struct Case
    {
      char const* name;
      std::vector<DataList> calls; ///< the lists resolveData is given, one call each
      Data* first;                 ///< the input the first record of result "r" is bound to
      // The input that the second record of result "r", the one named "copy", is bound to.
      Data* second;
      Data* other; ///< the input the record of that content in the other result is bound to
    };
    // Each takes the record of its name, whatever the order; a record without a name (an older file) goes to the
    // inputs in their order.
    Case const cases[] = {
        {"one list", {DataList{m_fixed.get(), copy.get()}}, m_fixed.get(), copy.get(), m_fixed.get()},
        {"one list, turned", {DataList{copy.get(), m_fixed.get()}}, m_fixed.get(), copy.get(), m_fixed.get()},
        {"one by one", {DataList{copy.get()}, DataList{m_fixed.get()}}, m_fixed.get(), copy.get(), copy.get()},
        {"again, each keeps its own", {DataList{copy.get()}, DataList{m_fixed.get(), copy.get()}}, m_fixed.get(),
         copy.get(), copy.get()},
    };
    // In "one by one", copy arrives alone: it takes its own record in "r" and also the only record
    // of that content in "other". The fixed image then gets what is still free in "r" and does not
    // push copy out of "other". The last case offers copy a second time and must end the same way.
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // All cases share one model, so each has to start with every record unbound.
      for (RegistrationResults::Result& result : m_model.results)
        for (RegistrationResults::DataResult& r : result.dataResults)
          r.data = nullptr;
      // Bindings made by one call stay for the next, which is what the cases with several lists
      // depend on.
      for (DataList const& call : c.calls)
        m_model.resolveData(call);
      EXPECT_EQ(m_model.results[0].dataResults[0].data, c.first);
      EXPECT_EQ(m_model.results[0].dataResults[1].data, c.second);
      // In the other result only one record has that content: the input of its name takes it, else the first.
      EXPECT_EQ(m_model.results[1].dataResults[0].data, c.other);
    }
  }

  TEST_F(RegistrationResultsModel, CommonPathIsTheLeadingFolderOfAllSources)
  {
    EXPECT_TRUE(m_model.commonPath().isEmpty());
    Testing::addSource(*m_fixed, "/data/study/a/fixed.tvf", "IO.TarvonixFile");
    Testing::addSource(*m_moving, "file:///data/study/b/moving.tvf", "IO.TarvonixFile");
    m_model.registerDataSource(m_fixed.get(), 1, true);
    m_model.registerDataSource(m_moving.get(), 2, true);
    EXPECT_EQ(m_model.commonPath().string(), "/data/study");
  }
} // namespace RegistrationResultsTestFile
