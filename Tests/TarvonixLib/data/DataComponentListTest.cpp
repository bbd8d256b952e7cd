// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/DataComponentList.h"
#include "TarvonixLib/data/DataComponentFactory.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/LabelDataComponent.h"
#include "TarvonixLib/data/PointsStorageComponent.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tarvonix;

namespace
{
  /// A specialised gating component: it must never be found as plain GatingMetadata.
  class ExtendedGating : public GatingMetadata
  {
  public:
    // Needed in each derived component: a clone made by the base class could not produce an
    // ExtendedGating, and copied lists would lose the type.
    std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<ExtendedGating>(*this); }
    int extra = 0;
  };

  class Note : public DataComponent<Note>
  {
  public:
    Note() = default;
    // Persistence is chosen per object, so a list can mix persistent and erasable components of
    // one type, told apart by id.
    Note(int id, bool persistent)
      : id(id)
      , persistent(persistent)
    {
    }
    bool isPersistent() const override { return persistent; }
    int id = 0;
    bool persistent = false;
  };
} // namespace

TEST(DataComponentList, LookupIsByExactTypeSoADerivedComponentIsNotItsBase)
{
  DataComponentList list;
  // add takes ownership and returns a pointer to the stored component as its base type, hence the
  // cast back.
  auto* extended = static_cast<ExtendedGating*>(list.add(std::make_unique<ExtendedGating>()));
  EXPECT_EQ(list.get<GatingMetadata>(), nullptr);
  EXPECT_EQ(list.get<ExtendedGating>(), extended);

  // getOrCreate therefore adds a plain one next to the derived one, once.
  GatingMetadata& plain = list.getOrCreate<GatingMetadata>();
  // The cast to the common type makes the two addresses comparable. The second getOrCreate call
  // then finds the plain component, so the size stays at 2.
  EXPECT_NE(static_cast<GatingMetadata*>(extended), &plain);
  EXPECT_EQ(&list.getOrCreate<GatingMetadata>(), &plain);
  EXPECT_EQ(list.size(), 2);
  EXPECT_EQ(list.get<GatingMetadata>(), &plain);
}

TEST(DataComponentList, EraseRemovesTheFirstNonPersistentComponentOfExactlyThatType)
{
  DataComponentList list;
  list.add(std::make_unique<Note>(1, true));
  list.add(std::make_unique<ExtendedGating>());
  list.add(std::make_unique<Note>(2, false));
  list.add(std::make_unique<Note>(3, false));

  // Skips the persistent note 1 and removes note 2. Note 3 thereby moves from index 3 to index 2,
  // which the check on at(2) relies on.
  EXPECT_TRUE(list.erase<Note>());
  EXPECT_EQ(list.size(), 3);
  EXPECT_EQ(list.get<Note>()->id, 1) << "the persistent one stays first";
  EXPECT_EQ(static_cast<Note*>(list.at(2))->id, 3) << "only the first non-persistent one went";

  EXPECT_TRUE(list.erase<Note>());
  EXPECT_FALSE(list.erase<Note>()) << "only a persistent one is left";
  EXPECT_FALSE(list.erase<GatingMetadata>()) << "the derived gating component is not a GatingMetadata";
  EXPECT_EQ(list.size(), 2);
  // remove goes by pointer and ignores persistence, unlike erase, which goes by type and respects
  // it.
  EXPECT_TRUE(list.remove(list.get<Note>())) << "remove takes persistent components too";
}

TEST(DataComponentList, CopiesAreIndependentAndKeepTheDynamicTypes)
{
  DataComponentList original;
  original.add(std::make_unique<ExtendedGating>());
  original.getOrCreate<GatingMetadata>().period = 12.0;

  DataComponentList copy = original;
  // The copy holds its own objects, yet each still has its dynamic type, so the lookup by exact
  // type works in the copy as well.
  ASSERT_NE(copy.get<ExtendedGating>(), nullptr);
  EXPECT_NE(copy.get<ExtendedGating>(), original.get<ExtendedGating>());
  copy.get<GatingMetadata>()->period = 3.0;
  EXPECT_EQ(original.get<GatingMetadata>()->period, 12.0);

  // Assignment replaces the old contents instead of adding to them, and the list copied from keeps
  // both of its components.
  copy = DataComponentList();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(original.size(), 2);
  EXPECT_EQ(original.add(nullptr), nullptr);
}

TEST(GatingMetadata, PhasesAreKnownPerFrameAndConsistentWithAFrameCount)
{
  GatingMetadata gating;
  EXPECT_FALSE(gating.hasPhase(0));
  // Setting frame 2 on an empty list grows it to three entries; frames 0 and 1 are filled with a
  // value that reads as unknown.
  gating.setPhase(2, 0.25);
  // The argument is a frame count, not a frame index: three stored phases fit a set of three
  // frames.
  EXPECT_TRUE(gating.hasPhase(3));
  EXPECT_FALSE(gating.hasPhase(4)) << "phases of three frames do not fit a set of four";
  EXPECT_FALSE(gating.isPhaseKnown(0)) << "frames skipped when growing have no phase";
  EXPECT_EQ(gating.phase(0), -1.0);
  EXPECT_EQ(gating.phase(2), 0.25);
  // A frame past the end gives the same -1 as a frame without a phase, so callers need no range
  // check of their own.
  EXPECT_EQ(gating.phase(5), -1.0);
  // Written straight into the vector, past setPhase, to show that phase also treats a NaN as
  // unknown.
  gating.phases[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(gating.phase(1), -1.0);

  // The offset moves every phase back, wrapping around the cycle.
  gating.phaseOffset = 0.5;
  // 0.25 - 0.5 = -0.25, which wraps around to 0.75.
  EXPECT_DOUBLE_EQ(gating.phase(2), 0.75);
  gating.phaseOffset = -0.25;
  // Subtracting a negative offset moves the phase forward: 0.25 + 0.25 = 0.5.
  EXPECT_DOUBLE_EQ(gating.phase(2), 0.5);
  gating.phaseOffset = 0.25;
  // An offset equal to the phase gives exactly 0, a valid phase that must stay distinct from the
  // -1 for unknown.
  EXPECT_EQ(gating.phase(2), 0.0);
  EXPECT_EQ(gating.phase(1), -1.0) << "a frame without phase stays without";
  gating.phaseOffset = 0.0;

  gating.period = 10.0;
  // Clearing resets the period along with the phases.
  gating.clear();
  EXPECT_TRUE(gating.phases.empty());
  EXPECT_EQ(gating.period, 0.0);

  Log::ScopedCapture capture;
  // A negative frame is rejected with one log record and stores nothing. The capture has to be
  // open before the call to see that record.
  gating.setPhase(-1, 0.5);
  EXPECT_TRUE(gating.phases.empty());
  EXPECT_EQ(capture.sink().records().size(), 1u);
}

TEST(GatingMetadata, IsAConfigurableOfAllItsMembersAndCreatedByItsId)
{
  GatingMetadata gating;
  gating.phaseOffset = 0.2;
  gating.period = 19.5;
  gating.bandWidth = 20;
  gating.shiftCorrected = true;
  gating.phases = {0.0, 0.5};
  gating.similaritySignal = {1.0};
  gating.normalizedSignal = {2.0};
  gating.cycleStarts = {1.0, 0.0};

  Properties description;
  static_cast<Configurable const&>(gating).configuration(&description);
  std::vector<std::string> keys;
  for (auto const& entry : description.entries())
    keys.push_back(entry.key);
  // The order is compared as well as the names, so the entries have to be written in this
  // sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{"phaseOffset", "period", "bandWidth", "shiftCorrected", "phases",
                                            "similaritySignal", "normalizedSignal", "cycleStarts"}));

  // The factory returns the base type, so the cast confirms that the id led to the right class
  // before the description is read into it.
  std::unique_ptr<DataComponentBase> created = DataComponentFactory::create(gating.id());
  auto* restored = dynamic_cast<GatingMetadata*>(created.get());
  ASSERT_NE(restored, nullptr);
  restored->configure(description);
  EXPECT_EQ(restored->period, 19.5);
  EXPECT_EQ(restored->phases, gating.phases);
  EXPECT_EQ(restored->cycleStarts, gating.cycleStarts);

  GatingMetadata assigned;
  // Assigns through the Configurable base first and then the whole object; the checks look at the
  // state after both.
  static_cast<Configurable&>(assigned) = gating;
  assigned = gating;
  EXPECT_EQ(assigned.bandWidth, 20);
  EXPECT_TRUE(assigned.shiftCorrected);
  EXPECT_EQ(assigned.normalizedSignal, gating.normalizedSignal);
}

TEST(PointsStorageComponent, ListsKeepTheirCreationOrderAndAreFoundByName)
{
  PointsStorageComponent storage;
  storage.setPoints("b", {Eigen::Vector3d(1, 2, 3)});
  storage.getOrCreate("a").push_back(Eigen::Vector3d(4, 5, 6));
  // The list named b exists already, so this appends to it. The order stays b, a, and b ends with
  // two points.
  storage.getOrCreate("b").push_back(Eigen::Vector3d(7, 8, 9));
  EXPECT_EQ(storage.names(), (std::vector<std::string>{"b", "a"}));
  ASSERT_NE(storage.points("b"), nullptr);
  EXPECT_EQ(storage.points("b")->size(), 2u);
  // points only looks up and returns null for an unknown name, where getOrCreate would add a list.
  EXPECT_EQ(storage.points("c"), nullptr);
  EXPECT_TRUE(storage.remove("b"));
  EXPECT_FALSE(storage.has("b"));
}

TEST(LabelDataComponent, LabelsWithoutConfigurationShowTheirDefault)
{
  LabelDataComponent labels;
  auto config = LabelDataComponent::defaultLabelConfig(2);
  EXPECT_EQ(config.name, "Label 2");
  EXPECT_NE(config.color, LabelDataComponent::defaultLabelConfig(1).color);
  config.name = "Gall Bladder";
  labels.setLabelConfig(2, config);
  EXPECT_EQ(labels.labelConfig(2)->name, "Gall Bladder");
  // labelConfig reports only what was set, while labelConfigOrDefault fills the gap. Asking for
  // label 3 does not store it, so labels still lists just 2.
  EXPECT_FALSE(labels.labelConfig(3).has_value());
  EXPECT_EQ(labels.labelConfigOrDefault(3), LabelDataComponent::defaultLabelConfig(3));
  EXPECT_EQ(labels.labels(), std::vector<int>{2});
}
