// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/TimestampDataComponent.h"
#include "TarvonixLib/image/TypedImage.h"

#include "../TestDeformation.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  // Frames are 4 x 3 pixels. The pose is set on the shared image itself, so it stays with the
  // frame when a set takes it in.
  std::shared_ptr<SharedImage> frame(Eigen::Matrix4d const& pose, int slices = 1, float value = 0.0f)
  {
    auto pixels = TypedImage<float>::create(4, 3, slices);
    pixels->fill(value);
    auto image = std::make_shared<SharedImage>(std::move(pixels));
    image->setMatrix(pose);
    return image;
  }

  // Built anew on each call, so a test can still compare with the original poses after it has
  // moved its frames.
  std::vector<Eigen::Matrix4d> poses()
  {
    return {Pose::eulerToMat({1, 2, 3}, {5, 0, 0}), Pose::eulerToMat({-4, 0, 9}, {0, 30, 10}),
            Pose::eulerToMat({0, 7, -2}, {-20, 5, 45})};
  }

  /// Counts a set's pose signals and remembers the old matrices.
  struct PoseSignals
  {
    explicit PoseSignals(Data& data)
    {
      // Both handlers hold a pointer to this object, so it must not be copied or moved and has to
      // stay alive as long as the data may emit.
      data.signalMatrixChanged.connect([this](Data const*, Eigen::Matrix4d const& old) { olds.push_back(old); });
      data.signalTransformationChanged.connect([this](Data const*) { ++transformations; });
    }
    // The matrix from before each change, in the order of the signals; its size also serves as the
    // count of matrix signals.
    std::vector<Eigen::Matrix4d> olds;
    int transformations = 0;
  };
} // namespace

TEST(SharedImageSet, SetMatrixMovesAllFramesAndKeepsTheirPosesRelativeToTheFocusedOne)
{
  SharedImageSet set;
  for (Eigen::Matrix4d const& pose : poses())
    set.add(frame(pose));
  // The focus is set before the signals are connected, so the counts below cover only the move.
  set.setFocus(1);
  PoseSignals signals(set);

  Eigen::Matrix4d const target = Pose::eulerToMat({10, -10, 4}, {3, 60, -15});
  set.setMatrix(target);

  EXPECT_EQ(set.matrix(), target) << "the focused frame gets the matrix exactly";
  EXPECT_EQ(set.get(1)->matrix(), target);
  for (int i : {0, 2})
  {
    // Poses are compared relative to the focused frame as M_i * M_1^-1. To keep this product, a
    // move to the target T must turn M_i into M_i * M_1^-1 * T, which for the focused frame itself
    // is T.
    Eigen::Matrix4d const before = poses()[static_cast<std::size_t>(i)] * poses()[1].inverse();
    Eigen::Matrix4d const after = set.matrix(i) * set.matrix(1).inverse();
    EXPECT_LT((before - after).norm(), 1e-12) << "frame " << i;
  }
  // Three frames move, but listeners of the set must hear of it once, with the old matrix of the
  // focused frame.
  ASSERT_EQ(signals.olds.size(), 1u) << "one signal for the whole move";
  EXPECT_EQ(signals.olds[0], poses()[1]);
  EXPECT_EQ(signals.transformations, 1);

  set.setMatrix(target);
  EXPECT_EQ(signals.olds.size(), 1u) << "an unchanged pose emits nothing";
}

TEST(SharedImageSet, PerFrameSetterMovesOneFrameOrAllAndReportsWhatChanged)
{
  SharedImageSet set;
  for (Eigen::Matrix4d const& pose : poses())
    set.add(frame(pose));
  PoseSignals signals(set);

  Eigen::Matrix4d const moved = Pose::translation({0, 0, 50});
  // With false only frame 2 moves. The focus is on frame 0, so the set's own matrix is unchanged
  // and just the general transformation signal is sent.
  set.setMatrix(moved, 2, false);
  EXPECT_EQ(set.matrix(2), moved);
  EXPECT_EQ(set.matrix(0), poses()[0]);
  EXPECT_EQ(set.matrix(1), poses()[1]);
  EXPECT_TRUE(signals.olds.empty()) << "the focused frame did not move";
  EXPECT_EQ(signals.transformations, 1);

  // This sets the inverse of the stored matrix, so matrix(2) becomes the inverse of `moved`. With
  // true the other frames follow.
  set.setMatrixToWorld(moved, 2, true);
  EXPECT_TRUE(set.matrixToWorld(2).isApprox(moved));
  // Frame 2 already stood at `moved` from the first call, so the relation to keep is poses()[0] *
  // moved^-1 and not the one between the original poses.
  EXPECT_LT((set.matrix(0) * set.matrix(2).inverse() - poses()[0] * moved.inverse()).norm(), 1e-12);
  EXPECT_EQ(signals.olds.size(), 1u) << "moving all frames moved the focused one";
}

TEST(SharedImageSet, MovingAFrameDirectlyIsReportedBySetsThatShareIt)
{
  auto shared = frame(poses()[0]);
  // The set `a` holds the shared frame at index 0, which is also its focus, so moving that frame
  // changes the matrix of the set.
  SharedImageSet a(shared);
  a.add(frame(poses()[1]));
  PoseSignals signals(a);
  {
    // A second set over the same frame, living only to the end of this block. Moving it moves the
    // frame itself, and `a` has to notice although nobody called it.
    SharedImageSet temporary(shared);
    temporary.setMatrix(Eigen::Matrix4d::Identity());
    EXPECT_EQ(a.matrix(), Eigen::Matrix4d::Identity()) << "frames are shared, not copied";
    EXPECT_EQ(a.matrix(1), poses()[1]) << "the other set moves only its own frames";
  }
  // The move came in through the other set, yet it must arrive here once and with the old pose of
  // the frame.
  ASSERT_EQ(signals.olds.size(), 1u);
  EXPECT_EQ(signals.olds[0], poses()[0]);

  // The temporary set is gone; moving the frame must not reach it.
  shared->setMatrix(poses()[2]);
  EXPECT_EQ(signals.olds.size(), 2u);
  a.get(1)->setMatrix(poses()[0]);
  EXPECT_EQ(signals.olds.size(), 2u) << "frame 1 is not focused";
  // Three moves so far: through the temporary set, of the shared frame directly, and of frame 1.
  // All count as transformations, but only the first two changed the focused frame.
  EXPECT_EQ(signals.transformations, 3);

  a.remove(0);
  // The frame lives on through `shared`, so this move would still be counted if remove() left the
  // connection in place.
  shared->setMatrix(poses()[1]);
  EXPECT_EQ(signals.transformations, 3) << "a removed frame is no longer watched";
}

TEST(SharedImageSet, ChangingTheFocusChangesTheMatrixWithoutMovingAnything)
{
  SharedImageSet set;
  for (Eigen::Matrix4d const& pose : poses())
    set.add(frame(pose));
  PoseSignals signals(set);
  // Switching the focus gives the set another matrix, but no frame moved, so no matrix signal may
  // be sent.
  set.setFocus(2);
  EXPECT_EQ(set.matrix(), poses()[2]);
  EXPECT_EQ(set.get(), set.get(2));
  EXPECT_TRUE(signals.olds.empty());

  Selection selection = Selection::fromFirstLastSkip(0, 2, 1);
  selection.setFocus(0);
  // The focus was 2 before. Passing a whole selection replaces it with the one stored there, 0.
  set.setSelection(selection);
  EXPECT_EQ(set.focus(), 0) << "the focus is part of the selection";

  // This removes the focused frame itself. The focus stays at index 0, which now holds the former
  // frame 1.
  set.remove(0);
  EXPECT_EQ(set.focus(), 0);
  // The two frames left have poses 1 and 2, and the focus goes to the second. Removing the first
  // one must shift the focus index from 1 to 0 so that it still means the same frame.
  set.setFocus(1);
  set.remove(0);
  EXPECT_EQ(set.matrix(), poses()[2]) << "removing an earlier frame keeps the focused one";
}

TEST(SharedImageSet, EmptySetKeepsAPoseThatPlainImagesTakeOver)
{
  SharedImageSet set;
  EXPECT_EQ(set.get(), nullptr);
  EXPECT_EQ(set.kind(), Data::AnyKind);
  // Without frames the set stores the pose itself.
  set.setMatrix(poses()[0]);
  // A plain image has no pose of its own to defend, so it takes the one of the set; the shared
  // image added next brings its own.
  set.add(TypedImage<float>::create(2, 2, 1));
  EXPECT_EQ(set.matrix(0), poses()[0]);
  set.add(frame(poses()[1]));
  EXPECT_EQ(set.matrix(1), poses()[1]) << "a shared image keeps its own pose";

  // The focus moves to the second frame so that the pose kept by clear() can be told from the
  // first one, poses()[0].
  set.setFocus(1);
  set.clear();
  EXPECT_EQ(set.matrix(), poses()[1]) << "clearing keeps the pose the set had";
}

TEST(SharedImageSet, KindFollowsTheFocusedImageAndTheFrameCount)
{
  struct Case
  {
    int frames, slices;
    Data::Kind kind;
  };
  // The number of slices decides between 2D and 3D, the number of frames between image and image
  // set: one frame of 6 slices is a 3D image, three of them a 3D set.
  for (Case const c : {Case{1, 1, Data::Image2D}, Case{1, 6, Data::Image3D}, Case{3, 1, Data::ImageSet2D},
                       Case{3, 6, Data::ImageSet3D}})
  {
    SharedImageSet set;
    for (int i = 0; i < c.frames; ++i)
      set.add(frame(Eigen::Matrix4d::Identity(), c.slices));
    EXPECT_EQ(set.kind(), c.kind) << c.frames << " frames of " << c.slices << " slices";
  }
}

TEST(SharedImageSet, NeverSetSelectionCoversEveryFrameUnderTheAllPolicy)
{
  SharedImageSet set;
  for (int i = 0; i < 3; ++i)
    set.add(frame(Eigen::Matrix4d::Identity()));
  EXPECT_EQ(set.selectedIndices(Selection::AllIfNone), (std::vector<int>{0, 1, 2}));
  for (int i = 0; i < set.size(); ++i)
    EXPECT_TRUE(set.selection().isSelected(i, Selection::AllIfNone));
  // The focus was never set and is 0, so under the focus policy only the first frame comes back,
  // and under the empty policy none.
  EXPECT_EQ(set.selectedImages(Selection::FocusIfNone), std::vector<SharedImage*>{set.get(0)});
  EXPECT_TRUE(set.selectedImages(Selection::EmptyIfNone).empty());
}

TEST(SharedImageSet, CloneIsADeepCopyOfEverything)
{
  SharedImageSet set;
  set.setName("sweep");
  // The frames get different fill values; the 1 of frame 0 is checked at the end to show that
  // writing to the copy left it alone.
  set.add(frame(poses()[0], 1, 1.0f));
  set.add(frame(poses()[1], 1, 2.0f));
  set.setModality(Data::Ultrasound);
  set.setTimestamp(0.5, 0);
  set.setTimestamp(0.75, 1);
  set.setFocus(1);
  // The mask is converted from the pixels of frame 0 and belongs to that frame only.
  set.setMask(ExplicitMask::convert(*set.mem(0)), 0);
  set.setDeformation(std::make_shared<TestDeformation>(Eigen::Vector3d(1, 1, 1)), 1);
  set.components().getOrCreate<GatingMetadata>().period = 8.0;
  set.properties().setParam("peaks", std::vector<int>{1});
  // Attached to frame 1 alone, so the clone has to keep the component at the right frame as well
  // as copy it.
  set.elementwiseComponents().element(1).add(std::make_unique<TimestampDataComponent>(5, 6));

  std::unique_ptr<SharedImageSet> copy = set.clone();
  ASSERT_EQ(copy->size(), 2);
  EXPECT_EQ(copy->name(), "sweep");
  EXPECT_EQ(copy->modality(), Data::Ultrasound);
  EXPECT_EQ(copy->get(0)->modality(), Data::Ultrasound);
  EXPECT_EQ(copy->focus(), 1);
  EXPECT_EQ(copy->timestamp(1), 0.75);
  EXPECT_TRUE(copy->hasTimestamps());
  EXPECT_EQ(copy->matrix(0), poses()[0]);
  EXPECT_EQ(copy->mask(0), set.mask(0)) << "masks are shared";
  ASSERT_NE(copy->deformation(1), nullptr);
  // Unlike masks, deformations are cloned: the copy has one, but it is another object.
  EXPECT_NE(copy->deformation(1), set.deformation(1));
  EXPECT_EQ(copy->components().get<GatingMetadata>()->period, 8.0);
  EXPECT_EQ(copy->properties(), set.properties());
  ASSERT_NE(copy->elementwiseComponents().element(1).get<TimestampDataComponent>(), nullptr);
  EXPECT_NE(copy->elementwiseComponents().element(1).get<TimestampDataComponent>(),
            set.elementwiseComponents().element(1).get<TimestampDataComponent>());

  // From here on only the copy is changed. Pixels, pose and components are each written once and
  // then checked in the original, which must still have 1.0, poses()[1] and 8.0.
  copy->mem(0)->setValueDouble(42.0, 0, 0, 0);
  copy->setMatrix(Eigen::Matrix4d::Identity());
  copy->components().get<GatingMetadata>()->period = 1.0;
  EXPECT_EQ(set.mem(0)->valueDouble(0, 0, 0), 1.0);
  EXPECT_EQ(set.matrix(), poses()[1]);
  EXPECT_EQ(set.components().get<GatingMetadata>()->period, 8.0);

  // Without frames there is no focused image to supply a matrix, so the clone has to store the
  // pose of the focused frame, poses()[1], as its own.
  std::unique_ptr<SharedImageSet> bare = set.clone(SharedImageSet::CloneWithoutFrames);
  EXPECT_TRUE(bare->empty());
  EXPECT_EQ(bare->name(), "sweep");
  EXPECT_EQ(bare->matrix(), poses()[1]);
  EXPECT_EQ(bare->properties(), set.properties());
  EXPECT_EQ(bare->elementwiseComponents().size(), 0) << "frame components go with the frames";
}

TEST(SharedImageSet, RemovingAFrameRemovesItsOwnComponents)
{
  SharedImageSet set;
  for (int i = 0; i < 3; ++i)
  {
    set.add(frame(poses()[i], 1, 1.0f));
    // The frame index serves as the device timestamp, which makes it visible later which component
    // moved where.
    set.elementwiseComponents().element(i).add(std::make_unique<TimestampDataComponent>(i, 0));
  }
  ASSERT_TRUE(set.remove(1));
  // After frame 1 is removed, the former frame 2 sits at index 1 and must bring its own component
  // along, hence the timestamp 2.
  EXPECT_EQ(set.elementwiseComponents().element(1).get<TimestampDataComponent>()->deviceTimestamp, 2u);
  EXPECT_TRUE(set.elementwiseComponents().element(2).empty()) << "no list beyond the frames";
  set.clear();
  EXPECT_TRUE(set.elementwiseComponents().empty());
}

TEST(SharedImageSet, TimestampsCountOnlyWhenEveryFrameHasOne)
{
  SharedImageSet set;
  EXPECT_FALSE(set.hasTimestamps());
  set.add(frame(Eigen::Matrix4d::Identity()));
  set.add(frame(Eigen::Matrix4d::Identity()));
  set.setTimestamp(1.5, 0);
  EXPECT_FALSE(set.hasTimestamps());
  // A missing timestamp reads as 0.0, which looks the same as a real time of zero; use
  // hasTimestamps() to tell whether the values count.
  EXPECT_EQ(set.timestamp(1), 0.0);
  set.setTimestamp(2.0, 1);
  EXPECT_TRUE(set.hasTimestamps());

  // The new frame brings another pose, but the time belongs to the place in the set and stays 1.5.
  set.replace(0, frame(Pose::translation({1, 0, 0})));
  EXPECT_EQ(set.timestamp(0), 1.5) << "replacing a frame keeps its timestamp";
}

TEST(SharedImageSet, BadFrameIndicesAreReportedAndChangeNothing)
{
  SharedImageSet set(frame(poses()[0]));
  Log::ScopedCapture capture;
  EXPECT_EQ(set.get(3), nullptr);
  EXPECT_EQ(set.mem(-2), nullptr);
  EXPECT_FALSE(set.remove(1));
  EXPECT_FALSE(set.replace(0, nullptr));
  // The flag asks to move all frames, but with an index that does not exist there is no reference
  // frame, so nothing may move.
  set.setMatrix(Eigen::Matrix4d::Identity(), 5, true);
  set.setFocus(4);
  set.add(std::shared_ptr<SharedImage>());
  EXPECT_EQ(set.size(), 1);
  EXPECT_EQ(set.matrix(), poses()[0]);
  // One record for each of the seven bad calls above, from get() to add(); none may fail silently
  // or report twice.
  EXPECT_EQ(capture.sink().records().size(), 7u);
}

TEST(SharedImageSet, FramesTakeTheSetsModalityWhenTheyHaveNone)
{
  SharedImageSet set;
  set.setModality(Data::MRI);
  // A plain image carries no modality, so it takes MRI from the set, while the CT frame below
  // keeps its own when added.
  set.add(TypedImage<unsigned char>::create(2, 2, 1));
  auto ct = frame(Eigen::Matrix4d::Identity());
  ct->setModality(Data::CT);
  set.add(ct);
  EXPECT_EQ(set.get(0)->modality(), Data::MRI);
  EXPECT_EQ(set.get(1)->modality(), Data::CT);
  // Setting the modality on the set afterwards is stronger than adding: it also overwrites the CT
  // that frame 1 came with.
  set.setModality(Data::LabelMap);
  EXPECT_EQ(set.get(1)->modality(), Data::LabelMap);
}
