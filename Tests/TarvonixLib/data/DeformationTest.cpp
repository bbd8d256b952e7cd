// SPDX-License-Identifier: Apache-2.0
#include "../DeformationTestSupport.h"
#include "../TestDeformation.h"

#include "TarvonixLib/deformations/DeformationFactory.h"
#include "TarvonixLib/deformations/IdentityDeformation.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

TEST(Deformation, ChangeEventsNameTheDeformationAndClonesStartWithoutListeners)
{
  TestDeformation deformation(Eigen::Vector3d(0, 2, 0));
  std::vector<DeformationEvent> events;
  deformation.signalDeformationChanged.connect([&](DeformationEvent const& e) { events.push_back(e); });

  // The listener stays with the original. Resetting the clone therefore adds no event here, and it
  // leaves the original's displacement alone.
  std::unique_ptr<Deformation> copy = deformation.clone();
  EXPECT_EQ(copy->signalDeformationChanged.connectionCount(), 0u);
  copy->setIdentity();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(deformation.isIdentity()) << "the clone is independent";

  deformation.setIdentity();
  ASSERT_EQ(events.size(), 1u);
  // The event identifies its sender by address, so a listener connected to several deformations
  // can tell which one changed.
  EXPECT_EQ(events[0].deformation, &deformation);
  EXPECT_EQ(events[0].type, 1);
  EXPECT_TRUE(deformation.isIdentity());
}

TEST(Deformation, IdentityDeformationDisplacesNothing)
{
  IdentityDeformation const identity;
  std::unique_ptr<Deformation> copy = identity.clone();
  EXPECT_TRUE(copy->isIdentity());
  EXPECT_EQ(copy->id(), "IdentityDeformation");
  EXPECT_EQ(copy->displacement(Eigen::Vector3d(4, 5, 6)), Eigen::Vector3d::Zero());
}

TEST(Deformation, EveryKindClonesIndependentlyAndReportsItsReset)
{
  // One image and one fixed set of points serve every kind, so original and clone are always
  // compared at the same places.
  std::shared_ptr<SharedImage> const image = Testing::deformedImage(4);
  std::vector<Eigen::Vector3d> const points = Testing::samplePoints(*image, 12, 17u);
  for (Testing::DeformationKind const& kind : Testing::deformationKinds())
  {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<Deformation> const original = kind.make(*image);
    std::vector<DeformationEvent> events;
    original->signalDeformationChanged.connect([&](DeformationEvent const& e) { events.push_back(e); });
    std::unique_ptr<Deformation> const copy = original->clone();
    EXPECT_EQ(copy->id(), original->id());
    EXPECT_EQ(copy->signalDeformationChanged.connectionCount(), 0u);
    // Exact equality is expected here, with no tolerance: a clone has to compute the same
    // displacements as its original.
    for (Eigen::Vector3d const& p : points)
      EXPECT_EQ(copy->displacement(p), original->displacement(p));

    // Read before the clone is reset, so that a reset leaking into the original would show as a
    // difference.
    bool const wasIdentity = original->isIdentity();
    copy->setIdentity();
    EXPECT_TRUE(copy->isIdentity());
    EXPECT_EQ(original->isIdentity(), wasIdentity) << "the original is untouched";
    EXPECT_TRUE(events.empty());
    for (Eigen::Vector3d const& p : points)
    {
      // After a reset, the displacement is exactly zero and displacePoint gives back the point
      // itself, not merely something close to it.
      EXPECT_EQ(copy->displacement(p), Eigen::Vector3d::Zero());
      EXPECT_EQ(copy->displacePoint(p), p);
    }

    original->setIdentity();
    EXPECT_TRUE(original->isIdentity());
    // The identity kind has nothing to reset, so whether it sends an event is left open. The
    // conversion to a string makes this a comparison of text.
    if (kind.name != std::string("identity"))
    {
      EXPECT_FALSE(wasIdentity);
      // Stops the test here if the event is missing, since the next lines read the first element.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].deformation, original.get());
      EXPECT_EQ(events[0].type, 1);
    }
  }
}

TEST(Deformation, TheFactoryRebuildsEveryKindFromItsIdConfigurationAndImages)
{
  std::shared_ptr<SharedImage> const image = Testing::deformedImage(3);
  std::vector<Eigen::Vector3d> const points = Testing::samplePoints(*image, 25, 19u);
  DeformationFactory const& factory = DeformationFactory::get();
  // Lists every built-in id in order, so registering another one in the shared factory means
  // extending this list.
  EXPECT_EQ(factory.ids(), (std::vector<std::string>{"FreeFormDeformation", "GlDenseDeformation", "GlTPSDeformation",
                                                     "IdentityDeformation"}));
  for (Testing::DeformationKind const& kind : Testing::deformationKinds())
  {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<Deformation> const original = kind.make(*image);
    Properties configuration;
    original->configuration(&configuration);
    std::shared_ptr<SharedImageSet> const images = original->supportingImages();
    // Kinds without supporting images give null, which is passed on as null. Cloning the set means
    // the rebuilt deformation reads a copy, as it would after loading from storage.
    std::unique_ptr<SharedImageSet> const stored = images ? images->clone() : nullptr;
    std::unique_ptr<Deformation> const rebuilt =
        factory.createDeformation(original->id(), stored.get(), &configuration);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->id(), original->id());
    // A small tolerance is allowed because the values have passed through a configuration and
    // possibly an image on the way.
    for (Eigen::Vector3d const& p : points)
      EXPECT_LT((rebuilt->displacement(p) - original->displacement(p)).norm(), 1e-12);
  }

  // Opened only after the successful rebuilds, and before the two failing calls whose messages are
  // checked.
  Log::ScopedCapture capture;
  EXPECT_FALSE(factory.createDeformation("NoSuchDeformation"));
  EXPECT_TRUE(capture.sink().contains(Log::Error, "DeformationFactory", "Unknown deformation 'NoSuchDeformation'"));
  // The id is known, but no images are given, so creation fails with a message of its own and
  // returns null.
  EXPECT_FALSE(factory.createDeformation("GlDenseDeformation"));
  EXPECT_TRUE(capture.sink().containsText("needs its displacement field"));
}

TEST(Deformation, PluginsAddTheirKindsToAFactory)
{
  // A local factory keeps the registration out of the shared one, which the last check confirms.
  DeformationFactory factory;
  // The creator must cope with a null configuration, since callers may leave it out; the
  // translation then stays zero.
  factory.registerDeformation("TestDeformation",
                              [](SharedImageSet const*, Properties const* configuration)
                              {
                                Eigen::Vector3d t = Eigen::Vector3d::Zero();
                                if (configuration)
                                  configuration->param("translation", t);
                                return std::make_unique<TestDeformation>(t);
                              });
  Properties configuration;
  configuration.setParam("translation", Eigen::Vector3d(1, 2, 3));
  std::unique_ptr<Deformation> const made = factory.createDeformation("TestDeformation", nullptr, &configuration);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->displacement(Eigen::Vector3d::Zero()), Eigen::Vector3d(1, 2, 3));
  EXPECT_TRUE(factory.unregisterDeformation("TestDeformation"));
  EXPECT_FALSE(factory.knows("TestDeformation"));
  EXPECT_FALSE(DeformationFactory::get().knows("TestDeformation")) << "a factory of its own leaves the application's";
}

TEST(Deformation, ParametersOfTheWrongCountAreReportedAndChangeNothing)
{
  std::shared_ptr<SharedImage> const image = Testing::deformedImage(3);
  // Both kinds are held by their parametric base, so the same checks on count, rejection and
  // change run on each of them.
  std::unique_ptr<ParametricDeformation> const kinds[] = {Testing::sampleFreeForm(*image),
                                                          Testing::sampleThinPlate(*image)};
  for (auto const& deformation : kinds)
  {
    SCOPED_TRACE(deformation->id());
    std::vector<double> const before = deformation->parameters();
    ASSERT_EQ(static_cast<int>(before.size()), deformation->numberOfParameters());
    int events = 0;
    deformation->signalDeformationChanged.connect([&](DeformationEvent const&) { ++events; });
    Log::ScopedCapture capture;
    // One value too many. The whole call is refused: the message names both counts, the old
    // parameters stay and no listener is told.
    deformation->setParameters(std::vector<double>(before.size() + 1, 1.0));
    EXPECT_TRUE(capture.sink().containsText(
        fmt::format("{} parameters given where the deformation has {}", before.size() + 1, before.size())));
    EXPECT_EQ(deformation->parameters(), before);
    EXPECT_EQ(events, 0);

    std::vector<double> changed = before;
    // Index 4 requires at least five parameters, which both sample deformations must have.
    changed[4] += 1.0;
    deformation->setParameters(changed);
    EXPECT_EQ(deformation->parameters(), changed);
    EXPECT_EQ(events, 1);
    // There is one displacement vector per control point, not one per parameter.
    EXPECT_EQ(deformation->displacements().size(), static_cast<std::size_t>(deformation->numberOfControlPoints()));
  }
}

TEST(Deformation, EveryChangeEventAdvancesTheChangeCountAndACloneStartsAtZero)
{
  std::shared_ptr<SharedImage> const image = Testing::deformedImage(3);
  for (Testing::DeformationKind const& kind : Testing::deformationKinds())
  {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<Deformation> const deformation = kind.make(*image);
    // Building the deformation may already have advanced the count, so everything below is
    // measured relative to this value.
    std::uint64_t const start = deformation->changeCount();
    std::uint64_t events = 0;
    deformation->signalDeformationChanged.connect(
        [&](DeformationEvent const& e)
        {
          ++events;
          // The counter is raised first, so the second event expects start + 2. This holds only if
          // the deformation advances its count before it signals; listeners may thus use the count
          // to detect stale data.
          EXPECT_EQ(e.deformation->changeCount(), start + events) << "the count moves before listeners hear of it";
        });

    Properties configuration;
    deformation->configuration(&configuration);
    // Reading its own configuration back may or may not send events, depending on the kind. The
    // test therefore asks for at least one in total and for a count that matches.
    deformation->configure(&configuration);
    deformation->setIdentity();
    EXPECT_GE(events, 1u);
    EXPECT_EQ(deformation->changeCount(), start + events);
    // The clone starts at 0 even though its original has advanced, so counts of different objects
    // cannot be compared.
    EXPECT_EQ(deformation->clone()->changeCount(), 0u);
  }
}
