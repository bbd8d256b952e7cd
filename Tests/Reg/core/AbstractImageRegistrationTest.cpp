// SPDX-License-Identifier: Apache-2.0
#include "../RegTestSupport.h"

#include "Reg/core/AbstractImageRegistration.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/processing/PointCorrAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace AbstractImageRegistrationTestFile
{
  namespace
  {
    /// The smallest registration: the base's behaviour and nothing else.
    class BareRegistration : public AbstractImageRegistration
    {
    public:
      using AbstractImageRegistration::AbstractImageRegistration;
      // The stubs leave the status alone, so a status other than the initial one was set by the
      // base class.
      void compute() override {}
      void initializeTransformationModel() override {}
      // The fixed set, because the constructor's first argument is what image1() returns.
      SharedImageSet* reference() const override { return image1(); }
      void reset() override {}
      bool isDeformable() const override { return false; }
      double bestSimilarityValue() const override { return 0.0; }
    };

    // A 4 × 4 × 4 float volume. Each call allocates a new set, so the tests can tell the fixed,
    // the moving and a third set apart by address.
    std::unique_ptr<SharedImageSet> volume()
    {
      return std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(makeImage<float>(4, 4, 4, smoothPattern)));
    }

    // Builds the block that configure() looks for: two parallel lists in which the entries of
    // equal index form a pair. Two lists of two points therefore give two correspondences, not
    // four.
    Properties withPoints(std::vector<Eigen::Vector3d> const& fixed, std::vector<Eigen::Vector3d> const& moving)
    {
      Properties tree;
      // The block lives inside `tree`, so the pointer is used only to fill it, before the tree is
      // returned.
      Properties* block = tree.addSubProperties("Point Correspondences");
      block->setParam("fixedPoints", fixed);
      block->setParam("movingPoints", moving);
      return tree;
    }

    // The registration is handed raw pointers, so the order of these members matters: both sets
    // are built before it and, since members are destroyed in reverse order, outlive it. Each test
    // gets a fixture of its own, so neither a status nor a deformation carries over to the next
    // test.
    struct AbstractImageRegistrationTest : ::testing::Test
    {
      std::unique_ptr<SharedImageSet> fixed = volume();
      std::unique_ptr<SharedImageSet> moving = volume();
      BareRegistration registration{fixed.get(), moving.get()};
    };
  } // namespace

  TEST_F(AbstractImageRegistrationTest, StartsNotFinishedWithFixedAsImage1AndMovingAsImage2)
  {
    EXPECT_EQ(registration.status(), Algorithm::NotFinished);
    EXPECT_EQ(registration.image1(), fixed.get());
    EXPECT_EQ(registration.image2(), moving.get());
    EXPECT_EQ(registration.requiredPreprocessingFilter(), 0);
    EXPECT_EQ(registration.pointCorrespondenceAlgorithm(), nullptr);
  }

  TEST_F(AbstractImageRegistrationTest, SetImagesStoreTheSetsAndNothingElse)
  {
    auto other = volume();
    registration.setImage1(other.get());
    // Null is stored like any other pointer, and the status does not change because of it.
    registration.setImage2(nullptr);
    EXPECT_EQ(registration.image1(), other.get());
    EXPECT_EQ(registration.image2(), nullptr);
    EXPECT_EQ(registration.status(), Algorithm::NotFinished);
  }

  TEST_F(AbstractImageRegistrationTest, ConfigurationWithoutPointCorrespondencesWritesNoBlock)
  {
    Properties tree;
    registration.configuration(&tree);
    EXPECT_EQ(tree.subProperties("Point Correspondences"), nullptr);
    // Stricter than the missing block: no other key may have been written either.
    EXPECT_TRUE(tree.isEmpty());
  }

  TEST_F(AbstractImageRegistrationTest, PointCorrespondenceBlockCreatesAnAlgorithmOverBothSetsAndWritesItBack)
  {
    std::vector<Eigen::Vector3d> const points = {{1, 2, 3}, {-1, 0, 2}};
    Properties const tree = withPoints(points, points);
    registration.configure(&tree);
    PointCorrAlgorithm* algorithm = registration.pointCorrespondenceAlgorithm();
    // Fatal on failure, because the next lines dereference the pointer.
    ASSERT_NE(algorithm, nullptr);
    EXPECT_EQ(algorithm->pointCorrespondences()->size(), 2);
    EXPECT_TRUE(algorithm->pointCorrespondences()->isAttachedToImages());

    // The configuration goes into a fresh tree, so points read from it can only have come through
    // the algorithm, not from the input tree.
    Properties written;
    registration.configuration(&written);
    Properties const* block = written.subProperties("Point Correspondences");
    ASSERT_NE(block, nullptr);
    std::vector<Eigen::Vector3d> read;
    ASSERT_TRUE(block->param("movingPoints", read));
    EXPECT_EQ(read, points);
  }

  TEST_F(AbstractImageRegistrationTest, ConfigureWithoutTheBlockOrWithNullKeepsTheAlgorithm)
  {
    Properties const tree = withPoints({{1, 1, 1}}, {{2, 2, 2}});
    registration.configure(&tree);
    // The pointer itself is compared at the end; an algorithm rebuilt elsewhere with equal pairs
    // would fail the test.
    PointCorrAlgorithm const* first = registration.pointCorrespondenceAlgorithm();
    ASSERT_NE(first, nullptr);

    registration.configure(nullptr);
    Properties unrelated;
    // Makes the tree non-empty, so that the missing block is what is tested and not an empty
    // configuration.
    unrelated.setParam("something", 1);
    registration.configure(&unrelated);
    EXPECT_EQ(registration.pointCorrespondenceAlgorithm(), first);
  }

  TEST_F(AbstractImageRegistrationTest, ASecondBlockReplacesTheAlgorithm)
  {
    Properties const one = withPoints({{1, 1, 1}}, {{2, 2, 2}});
    // The differing sizes tell replacing from appending: after one pair and then two, a replaced
    // algorithm holds 2 and an appended one would hold 3.
    Properties const two = withPoints({{1, 1, 1}, {3, 3, 3}}, {{2, 2, 2}, {4, 4, 4}});
    registration.configure(&one);
    registration.configure(&two);
    ASSERT_NE(registration.pointCorrespondenceAlgorithm(), nullptr);
    EXPECT_EQ(registration.pointCorrespondenceAlgorithm()->pointCorrespondences()->size(), 2)
        << "only the second configuration's pairs are alive";
  }

  TEST_F(AbstractImageRegistrationTest, FixedImageWithoutDeformationIsNoComplaintOnAFreshObject)
  {
    Log::ScopedCapture capture;
    EXPECT_FALSE(registration.complainAboutDeformationOnFixedImage());
    EXPECT_EQ(registration.status(), Algorithm::NotFinished);
    EXPECT_TRUE(capture.sink().records().empty());
  }

  TEST_F(AbstractImageRegistrationTest, FixedImageWithDeformationIsRefusedWithOneErrorPerCall)
  {
    fixed->setDeformation(std::make_shared<WavyDeformation>());
    // On the second pass the status is already InvalidInput, yet the error must be logged again
    // because the deformation is still there.
    for (int call = 0; call < 2; ++call)
    {
      // A new capture for each pass makes the expected count of 1 hold per call; one capture
      // around the loop would hold 2 records after the second pass.
      Log::ScopedCapture capture;
      EXPECT_TRUE(registration.complainAboutDeformationOnFixedImage());
      EXPECT_EQ(registration.status(), Algorithm::InvalidInput);
      ASSERT_EQ(capture.sink().records().size(), 1u);
      EXPECT_TRUE(capture.sink().contains(Log::Error, "",
                                          "Cannot register with a deformation on the fixed image. Either make it the "
                                          "moving one or remove this deformation."));
    }
  }

  TEST_F(AbstractImageRegistrationTest, AnEarlierComplaintIsRememberedAfterTheDeformationIsGone)
  {
    fixed->setDeformation(std::make_shared<WavyDeformation>());
    ASSERT_TRUE(registration.complainAboutDeformationOnFixedImage());
    // With the deformation gone, only the status left by the first call can still make the answer
    // true. The capture starts after that first complaint, so its error is not counted and the
    // second call must stay silent.
    fixed->setDeformation(nullptr);
    Log::ScopedCapture capture;
    EXPECT_TRUE(registration.complainAboutDeformationOnFixedImage()) << "the status is still 2";
    EXPECT_TRUE(capture.sink().records().empty());
  }

  TEST_F(AbstractImageRegistrationTest, TheMovingImagesDeformationIsNeverTested)
  {
    // The moving set is where a deformable registration keeps its result, so a deformation there
    // must not block a run.
    moving->setDeformation(std::make_shared<WavyDeformation>());
    EXPECT_FALSE(registration.complainAboutDeformationOnFixedImage());
    EXPECT_EQ(registration.status(), Algorithm::NotFinished);
  }
} // namespace AbstractImageRegistrationTestFile
