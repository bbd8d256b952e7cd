// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/RegistrationAssistantAlgorithm.h"

#include "PanelTestSupport.h"

#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/TransformationStashDataComponent.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  // Tests the registration assistant without its panel, on images owned by the window's data
  // model. The progress of a pair lives in the moving image's transformation stash: a successful
  // stage appends tagged poses, the state is read from the last tag, and undo drops the last entry
  // and restores the pose before it. Most tests fill the stash by hand or stop before a stage
  // runs. The last one runs a complete shift on a phantom and needs a GL context.
  class RegistrationAssistant : public PanelTest
  {
  protected:
    void SetUp() override
    {
      PanelTest::SetUp();
      // Swallows the log output of the registration below and ends with this function, so the
      // tests log normally again.
      Log::ScopedCapture quiet;
      RegAlgorithmFactory::registerTransformationModels();
    }

    // Dereferences the component unchecked, so the image set must carry a stash. The reference is
    // looked up anew on each call, which matters once a test replaces the component.
    TransformationStashDataComponent& stashOf(SharedImageSet* set)
    {
      return *set->components().get<TransformationStashDataComponent>();
    }
  };
} // namespace

// The order of the two extents does not matter: 100 against 400 and 400 against 100 both give 31.
// Differences of 300 and 420 give 31 and 43 samples, one per 10 units plus one; a difference of 60
// still gives 21, and one of 40 gives no search.
TEST_F(RegistrationAssistant, CountsZSamplesOnlyForClearlyDifferentExtents)
{
  struct Case
  {
    double referenceZ;
    double movingZ;
    int samples;
  };
  for (Case const c : {Case{100, 400, 31}, Case{100, 160, 21}, Case{100, 140, 0}, Case{400, 100, 31}, Case{100, 100, 0},
                       Case{10, 430, 43}})
  {
    EXPECT_EQ(RegistrationAssistantAlgorithm::zSearchSamples(c.referenceZ, c.movingZ), c.samples)
        << c.referenceZ << " / " << c.movingZ;
  }
}

// Only the digit after "RA" counts, and text behind it is ignored. A digit outside the known
// stages, another character, no digit at all or another prefix gives state 0.
TEST_F(RegistrationAssistant, ReadsItsStateFromTheLastStashName)
{
  SharedImageSet* moving = addPattern({6, 6, 6}, 1.0, "moving");
  RegistrationAssistantAlgorithm assistant;
  EXPECT_EQ(assistant.currentState(), 0) << "no moving image";
  assistant.setMovingImage(moving);
  EXPECT_EQ(assistant.currentState(), 0) << "an empty stash";
  struct Case
  {
    char const* name;
    int state;
  };
  for (Case const c : {Case{"RA1", 1}, Case{"RA3", 3}, Case{"RA4 by hand", 4}, Case{"RA0", 0}, Case{"RA5", 0},
                       Case{"RAx", 0}, Case{"RA", 0}, Case{"XA2", 0}})
  {
    // The entries pile up in one stash, so a row also shows that older tags are ignored: "RA0"
    // gives 0 although "RA4 by hand" lies right below it. The pose plays no part, hence the
    // identity.
    stashOf(moving).append(Eigen::Matrix4d::Identity(), c.name);
    EXPECT_EQ(assistant.currentState(), c.state) << c.name;
  }
  EXPECT_EQ(RegistrationAssistantAlgorithm::proposedMode(0), RegistrationAssistantAlgorithm::Shift);
  // State 1 still proposes a shift, because a shift that ran to its end leaves "RA2" as the last
  // tag.
  EXPECT_EQ(RegistrationAssistantAlgorithm::proposedMode(1), RegistrationAssistantAlgorithm::Shift);
  EXPECT_EQ(RegistrationAssistantAlgorithm::proposedMode(2), RegistrationAssistantAlgorithm::Rigid);
  EXPECT_EQ(RegistrationAssistantAlgorithm::proposedMode(4), RegistrationAssistantAlgorithm::Rigid);
}

// Walks the stash back from two entries to none: the pose goes from x = 2 to x = 1 and then to the
// pose the image had before the first entry.
TEST_F(RegistrationAssistant, UndoGoesBackOneStashEntry)
{
  SharedImageSet* moving = addPattern({6, 6, 6}, 1.0, "moving");
  Eigen::Matrix4d const start = moving->matrix();
  Eigen::Matrix4d const first = Pose::translation({1, 0, 0});
  Eigen::Matrix4d const second = Pose::translation({2, 0, 0});
  RegistrationAssistantAlgorithm assistant;
  assistant.setMovingImage(moving);
  EXPECT_FALSE(assistant.undo()) << "nothing stashed";

  stashOf(moving).append(first, "RA1");
  stashOf(moving).append(second, "RA2");
  // Puts the image where a finished stage would leave it, at the pose of the last entry. Appending
  // to the stash does not replace this step in the test.
  moving->setMatrix(second);
  ASSERT_TRUE(assistant.undo());
  EXPECT_EQ(moving->matrix(), first);
  EXPECT_EQ(stashOf(moving).names(), std::vector<std::string>{"RA1"});
  ASSERT_TRUE(assistant.undo());
  EXPECT_EQ(moving->matrix(), start) << "the stash's starting pose";
  EXPECT_EQ(stashOf(moving).numStored(), 0);

  // A stash without a starting pose erases the entry but has nothing to restore.
  moving->components().remove(&stashOf(moving));
  // This new component knows no starting pose, unlike the one the image came with.
  moving->components().add(std::make_unique<TransformationStashDataComponent>());
  stashOf(moving).append(first, "RA1");
  // A false result does not mean that nothing changed: the entry is gone, only no pose was
  // restored.
  EXPECT_FALSE(assistant.undo());
  EXPECT_EQ(stashOf(moving).numStored(), 0);
}

// Validation needs a complete pair and is recorded once per pair, so the second call must not add
// a second result.
TEST_F(RegistrationAssistant, ValidatesAPairOnce)
{
  SharedImageSet* reference = addPattern({6, 6, 6}, 1.0, "reference");
  SharedImageSet* moving = addPattern({6, 6, 5}, 1.0, "moving");
  RegistrationAssistantAlgorithm assistant(reference);
  assistant.setValidated();
  EXPECT_TRUE(assistant.validatedResults().results.empty()) << "no moving image";
  assistant.setMovingImage(moving);
  EXPECT_FALSE(assistant.isValidated());
  assistant.setValidated();
  assistant.setValidated();
  EXPECT_TRUE(assistant.isValidated());
  EXPECT_EQ(assistant.validatedResults().results.size(), 1u);
}

// With a null second argument the call only answers whether the data fit; with an address it also
// creates the algorithm. No data or a single volume fits, while a single slice or two volumes do
// not.
TEST_F(RegistrationAssistant, AcceptsNoneOrOneVolumeAsReference)
{
  SharedImageSet* volume = addPattern({6, 6, 6}, 1.0, "volume");
  SharedImageSet* slice = addPattern({6, 6, 1}, 1.0, "slice");
  Algorithm* created = nullptr;
  EXPECT_TRUE(RegistrationAssistantAlgorithm::createCompatible({}, nullptr));
  EXPECT_FALSE(RegistrationAssistantAlgorithm::createCompatible({slice}, nullptr));
  EXPECT_FALSE(RegistrationAssistantAlgorithm::createCompatible({volume, volume}, nullptr));
  ASSERT_TRUE(RegistrationAssistantAlgorithm::createCompatible({volume}, &created));
  // Takes ownership at once, so the object is also freed when an assertion below ends the test
  // early.
  std::unique_ptr<Algorithm> owned(created);
  auto* assistant = dynamic_cast<RegistrationAssistantAlgorithm*>(created);
  ASSERT_NE(assistant, nullptr);
  EXPECT_EQ(assistant->referenceImage(), volume);
  EXPECT_EQ(assistant->factoryInfo().data.getAll(), std::vector<Data*>{volume});
}

// The moving image is left out on purpose. compute reports this through its status,
// createRegistration through a null pointer.
TEST_F(RegistrationAssistant, WithoutBothImagesAStageFailsAsInvalidInput)
{
  SharedImageSet* reference = addPattern({6, 6, 6}, 1.0, "reference");
  RegistrationAssistantAlgorithm assistant(reference);
  assistant.compute(RegistrationAssistantAlgorithm::Rigid);
  EXPECT_EQ(assistant.status(), 2);
  EXPECT_EQ(assistant.createRegistration(RegistrationAssistantAlgorithm::Rigid), nullptr);
}

// With equal sizes the assistant's reference image supplies the grid. An 8 x 8 x 7 moving image
// has 448 voxels against 512, so it takes over that role, although it remains the image that
// moves.
TEST_F(RegistrationAssistant, MeasuresOnTheGridOfTheSmallerImage)
{
  SharedImageSet* reference = addPattern({8, 8, 8}, 1.0, "reference");
  SharedImageSet* same = addPattern({8, 8, 8}, 1.0, "same size");
  SharedImageSet* smaller = addPattern({8, 8, 7}, 1.0, "smaller");
  RegistrationAssistantAlgorithm assistant(reference);
  Log::ScopedCapture quiet;
  assistant.setMovingImage(same);
  std::unique_ptr<ImageRegistration> registration = assistant.createRegistration(RegistrationAssistantAlgorithm::Rigid);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->factoryInfo().name, "Image Registration");
  EXPECT_EQ(registration->moving(), same);
  EXPECT_EQ(registration->parametric()->reference(), reference);
  assistant.setMovingImage(smaller);
  registration = assistant.createRegistration(RegistrationAssistantAlgorithm::Shift);
  EXPECT_EQ(registration->parametric()->reference(), smaller);
  // The flags follow the parameter order of a rigid 3-D pose, three translations and then three
  // rotations.
  EXPECT_EQ(registration->optimizer()->selection(), (std::vector<bool>{true, true, true, false, false, false}))
      << "a shift optimises the translations only";
}

TEST_F(RegistrationAssistant, AFailedStageAddsNoTag)
{
  SharedImageSet* reference = addPattern({8, 8, 8}, 1.0, "reference");
  // An empty moving image has no centre of mass: the shift's initialisation fails.
  auto empty = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(TypedImage<float>::create(8, 8, 8, 1)));
  auto* moving = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(empty)));
  RegistrationAssistantAlgorithm assistant(reference);
  assistant.setMovingImage(moving);
  Log::ScopedCapture quiet;
  assistant.compute(RegistrationAssistantAlgorithm::Shift);
  EXPECT_NE(assistant.status(), 0);
  // Not even "RA1" may remain. A leftover tag would change the state and give undo an entry for a
  // stage that did not succeed.
  EXPECT_EQ(stashOf(moving).numStored(), 0);
  EXPECT_EQ(assistant.currentState(), 0);
}

// Checks that a shift does not settle for matching the centres of mass when the volumes differ
// widely in height.
TEST_F(RegistrationAssistant, TheZSearchBringsATallVolumeWithinOneVoxel)
{
  if (std::string const reason = openGl(); !reason.empty())
    return Testing::reportMissingPart(reason);
  // At 2 mm per voxel the reference measures 80 x 80 x 40 mm, exactly the phantom's size, and the
  // moving volume is 120 mm tall.
  Eigen::Vector3d const spacing(2.0, 2.0, 2.0);
  RegistrationPhantom const phantom(Eigen::Vector3d(80.0, 80.0, 40.0));
  auto* reference = static_cast<SharedImageSet*>(window.dataModel()->add(std::make_unique<SharedImageSet>(
      std::shared_ptr<SharedImage>(phantom.sample<float>({40, 40, 20}, spacing, Eigen::Matrix4d::Identity(), 100.0)))));
  // Three times the reference's z extent, showing the phantom 30 mm off, with a bright slab at the far end that
  // pulls the centre of mass away from it.
  Eigen::Matrix4d const truth = poseMatrix(0.0, {0.0, 0.0, 30.0});
  std::unique_ptr<SharedImage> tall = phantom.sample<float>({40, 40, 60}, spacing, truth, 100.0);
  auto* values = static_cast<TypedImage<float>*>(tall->mem())->pointer();
  // Fills 5 slices of 20 x 20 voxels, a slab 10 mm thick. x runs fastest, so the first voxel
  // written is (52 * 40 + 10) * 40 + 10 = 83610 of 96000. This has to happen before the image
  // moves into its set below.
  for (int z = 52; z < 57; ++z)
    for (int y = 10; y < 30; ++y)
      for (int x = 10; x < 30; ++x)
        values[(z * 40 + y) * 40 + x] = 100.0f;
  auto* moving = static_cast<SharedImageSet*>(
      window.dataModel()->add(std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(tall)))));

  RegistrationAssistantAlgorithm assistant(reference);
  assistant.setMovingImage(moving);
  Log::ScopedCapture quiet;
  assistant.compute(RegistrationAssistantAlgorithm::Shift);
  ASSERT_EQ(assistant.status(), 0);
  // One shift leaves two tags, and the state follows the second.
  EXPECT_EQ(stashOf(moving).names(), (std::vector<std::string>{"RA1", "RA2"}));
  EXPECT_EQ(assistant.currentState(), 2);
  // Takes the translation columns of the inverted poses. Only z is limited, to less than one voxel
  // of 2 mm.
  Eigen::Vector3d const error = moving->matrix().inverse().block<3, 1>(0, 3) - truth.inverse().block<3, 1>(0, 3);
  EXPECT_LT(std::abs(error.z()), spacing.z()) << moving->matrix();
}
