// SPDX-License-Identifier: Apache-2.0
#include "App/output/InputSnapshot.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/TimestampDataComponent.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Tarvonix;
using App::InputSnapshot;

namespace
{
  // Checks which changes to a SharedImageSet make a later InputSnapshot differ from an earlier
  // one. A table pairs a change, held as a function on the set, with whether it must be noticed.
  // The single test builds a new set for each row, takes a snapshot, applies the change, takes a
  // second snapshot and compares the two, so no change carries over into the next row.
  struct ChangeCase
  {
    char const* name;
    std::function<void(SharedImageSet&)> change;
    bool noticed;
  };

  /// A component that data files do not keep.
  struct Scratch : DataComponent<Scratch>
  {
  };

  // The set starts with a deformation and device times, so that rows can alter them in place as
  // well as replace or remove them. The image has to be in the set first, since the deformation is
  // built from it.
  std::unique_ptr<SharedImageSet> deformedSet()
  {
    auto set = std::make_unique<SharedImageSet>(TypedImage<float>::create(8, 8, 8));
    set->setDeformation(std::make_shared<FreeFormDeformation>(*set->get(-1)));
    set->elementwiseComponents().element(0).add(std::make_unique<TimestampDataComponent>(1, 2));
    return set;
  }
} // namespace

TEST(InputSnapshot, TellsAMovedDeformedOrAnnotatedInputFromAnUntouchedOne)
{
  // The first two rows guard against false alarms: doing nothing and reading a displacement must
  // leave the snapshots equal.
  ChangeCase const cases[] = {
      {"nothing", [](SharedImageSet&) {}, false},
      {"reading the deformation",
       [](SharedImageSet& s) {
         (void)s.deformation(-1)->displacement({1, 2, 3});
       },
       false},
      {"a control point moved in place",
       [](SharedImageSet& s)
       {
         auto* grid = dynamic_cast<FreeFormDeformation*>(s.deformation(-1));
         // A failed assertion here leaves the lambda, not the test, so the remaining rows still
         // run.
         ASSERT_NE(grid, nullptr);
         grid->setControlPointDisplacement({1, 1, 1}, {0.5, 0.0, 0.0});
       },
       true},
      {"the same parameters written again in place",
       [](SharedImageSet& s)
       {
         auto* grid = dynamic_cast<FreeFormDeformation*>(s.deformation(-1));
         ASSERT_NE(grid, nullptr);
         // The values written equal those already there, yet the row expects a difference, so
         // comparing parameter values alone would not pass.
         grid->setParameters(grid->parameters());
       },
       true},
      {"another deformation",
       [](SharedImageSet& s) { s.setDeformation(std::make_shared<FreeFormDeformation>(*s.get(-1))); }, true},
      {"the deformation removed", [](SharedImageSet& s) { s.setDeformation(nullptr); }, true},
      {"a new pose",
       [](SharedImageSet& s)
       {
         Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
         moved(0, 3) = 1.0;
         s.get(-1)->setMatrix(moved);
       },
       true},
      {"a new selection", [](SharedImageSet& s) { s.setSelection(Selection::fromFirstLastSkip(0, 0, 0)); }, true},
      {"a property", [](SharedImageSet& s) { s.properties().setParam("peaks", std::vector<int>{3}); }, true},
      {"a component of the set", [](SharedImageSet& s) { s.components().add(std::make_unique<Scratch>()); }, true},
      {"a frame's device times changed in place",
       [](SharedImageSet& s)
       { s.elementwiseComponents().element(0).get<TimestampDataComponent>()->deviceTimestamp = 9; },
       true},
  };
  for (ChangeCase const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SharedImageSet> const set = deformedSet();
    InputSnapshot const before = InputSnapshot::of(*set);
    c.change(*set);
    EXPECT_EQ(!(InputSnapshot::of(*set) == before), c.noticed);
  }
}
