// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  // Three different poses, so a member that fails to move cannot match by chance. They are
  // computed during static initialisation, before any test runs.
  Eigen::Matrix4d const kPoseA = Pose::eulerToMat({1, 2, 3}, {10, 0, 5});
  Eigen::Matrix4d const kPoseB = Pose::eulerToMat({-6, 0, 4}, {0, -25, 40});
  Eigen::Matrix4d const kPoseC = Pose::eulerToMat({0, 9, 0}, {70, 10, 0});

  std::unique_ptr<SharedImageSet> imageAt(Eigen::Matrix4d const& pose)
  {
    auto set = std::make_unique<SharedImageSet>(TypedImage<float>::create(3, 3, 3));
    set->setMatrix(pose);
    return set;
  }

  std::unique_ptr<PointCloud> cloudAt(Eigen::Matrix4d const& pose)
  {
    auto cloud = std::make_unique<PointCloud>();
    cloud->setMatrix(pose);
    return cloud;
  }

  /// The relative pose that a link must keep.
  Eigen::Matrix4d relative(Data const& a, Data const& b)
  {
    // Stays the same when both poses are multiplied on the right by the same matrix T, since (a
    // T)(b T)^-1 = a b^-1. A link can therefore keep it by applying the change of one member,
    // old^-1 * new, to the others.
    return a.matrix() * b.matrix().inverse();
  }
} // namespace

TEST(LinkPose, APoseSetOnEitherMemberMovesTheOthersAndKeepsRelativePoses)
{
  auto image = imageAt(kPoseA);
  auto cloud = cloudAt(kPoseB);
  Mesh mesh;
  mesh.setMatrix(kPoseC);
  LinkPose link(DataList{image.get(), cloud.get(), &mesh});
  // Recorded once before the first move, so both moves are measured against the same start and
  // drift between them would show.
  Eigen::Matrix4d const imageToCloud = relative(*image, *cloud);
  Eigen::Matrix4d const meshToCloud = relative(mesh, *cloud);

  Eigen::Matrix4d const first = Pose::eulerToMat({20, 0, 0}, {0, 0, 90});
  image->setMatrix(first);
  // The member that was set must hold exactly the given pose; only the poses derived for the
  // others get a tolerance.
  EXPECT_EQ(image->matrix(), first);
  EXPECT_LT((relative(*image, *cloud) - imageToCloud).norm(), 1e-12);
  EXPECT_LT((relative(mesh, *cloud) - meshToCloud).norm(), 1e-12);

  Eigen::Matrix4d const second = Pose::eulerToMat({0, -3, 1}, {12, 34, 56});
  // Sets the pose through the other matrix accessor and on another member, so neither the setter
  // nor the first member of the link is special.
  cloud->setMatrixToWorld(second);
  EXPECT_TRUE(cloud->matrixToWorld().isApprox(second));
  EXPECT_LT((relative(*image, *cloud) - imageToCloud).norm(), 1e-12);
  EXPECT_LT((relative(mesh, *cloud) - meshToCloud).norm(), 1e-12);
}

TEST(LinkPose, EachMemberIsMovedOnceThroughRepeatedChainedAndCyclicLinks)
{
  auto a = cloudAt(kPoseA);
  auto b = cloudAt(kPoseB);
  auto c = cloudAt(kPoseC);
  LinkPose forward({a.get(), b.get()});
  LinkPose backward({b.get(), a.get()}); // the same pair again must not ping-pong
  LinkPose chained({b.get(), c.get()});
  LinkPose closing({c.get(), a.get()}); // a cycle a-b-c-a
  std::vector<int> changes(3, 0);
  // The conditional yields a reference, so the listener is connected to the object itself. The
  // index is captured by value because the loop variable changes, while the counters are shared by
  // reference.
  for (int i = 0; i < 3; ++i)
    (i == 0   ? *a
     : i == 1 ? *b
              : *c)
        .signalMatrixChanged.connect([&changes, i](Data const*, Eigen::Matrix4d const&) { ++changes[i]; });
  Eigen::Matrix4d const ab = relative(*a, *b);
  Eigen::Matrix4d const bc = relative(*b, *c);

  a->setMatrix(kPoseC);
  // Cloud b can be reached from a over several links, and the cycle leads back to a, yet each
  // cloud signals a single change.
  EXPECT_EQ(changes, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(a->matrix(), kPoseC);
  EXPECT_LT((relative(*a, *b) - ab).norm(), 1e-12);
  EXPECT_LT((relative(*b, *c) - bc).norm(), 1e-12);

  c->setMatrix(kPoseA);
  // The counters add up, so 2 means one further change each, this time starting from the other end
  // of the chain.
  EXPECT_EQ(changes, (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(c->matrix(), kPoseA);
  EXPECT_LT((relative(*a, *b) - ab).norm(), 1e-12);
  EXPECT_LT((relative(*b, *c) - bc).norm(), 1e-12);
}

TEST(LinkPose, NothingIsPassedOnAfterUnlinkOrDestruction)
{
  auto a = cloudAt(kPoseA);
  auto b = cloudAt(kPoseB);
  {
    LinkPose link({a.get(), b.get()});
    // The link object is still alive here, so unlink alone has to stop the passing on.
    link.unlink();
    EXPECT_TRUE(link.members().empty());
    a->setMatrix(kPoseC);
    EXPECT_EQ(b->matrix(), kPoseB);
  }
  {
    LinkPose link({a.get(), b.get()});
    EXPECT_TRUE(link.remove(b.get()));
    // A member that was already removed is reported as not found.
    EXPECT_FALSE(link.remove(b.get()));
    a->setMatrix(kPoseA);
    EXPECT_EQ(b->matrix(), kPoseB);
    // Added again so that the link is destroyed with both members still in it.
    link.add(b.get());
  }
  // Moves a from kPoseA to kPoseB. A link still at work would have to shift b away from kPoseB.
  a->setMatrix(kPoseB);
  EXPECT_EQ(b->matrix(), kPoseB) << "the destroyed link passes nothing on";
}

TEST(LinkPose, AMemberDestroyedWhileLinkedIsSkipped)
{
  auto a = cloudAt(kPoseA);
  auto b = imageAt(kPoseB);
  auto c = cloudAt(kPoseC);
  LinkPose link({a.get(), b.get(), c.get()});
  Eigen::Matrix4d const ac = relative(*a, *c);

  // Destroys the middle member while it is linked. The link must drop it and keep the order of the
  // others, or the next move would touch a dead object.
  b.reset();
  EXPECT_EQ(link.members(), (std::vector<Data*>{a.get(), c.get()}));
  a->setMatrix(Eigen::Matrix4d::Identity());
  EXPECT_LT((relative(*a, *c) - ac).norm(), 1e-12);
}

TEST(LinkPose, FollowsTheFocusedFrameOfAnImageSet)
{
  SharedImageSet set;
  set.add(TypedImage<float>::create(2, 2, 1));
  set.add(TypedImage<float>::create(2, 2, 1));
  set.setMatrix(kPoseA);
  auto cloud = cloudAt(kPoseB);
  LinkPose link({&set, cloud.get()});
  // matrix() of the set gives the pose of its focused frame, which is the one the link follows.
  Eigen::Matrix4d const setToCloud = relative(set, *cloud);

  // Moving the focused frame through its shared image moves the linked data too.
  set.get(-1)->setMatrix(kPoseC);
  // The set's own setter was not called, so the change must have travelled from the shared image
  // through the set to the link.
  EXPECT_LT((relative(set, *cloud) - setToCloud).norm(), 1e-12);
  // Another frame alone does not.
  Eigen::Matrix4d const cloudBefore = cloud->matrix();
  // Frame 1 is not the focused one, so its pose changes while the link stays quiet and the cloud's
  // matrix remains exactly the same.
  set.setMatrix(Eigen::Matrix4d::Identity(), 1, false);
  EXPECT_EQ(cloud->matrix(), cloudBefore);
}
