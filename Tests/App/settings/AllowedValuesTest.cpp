// SPDX-License-Identifier: Apache-2.0
#include "App/settings/AllowedValues.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Tarvonix;
using namespace Tarvonix::App;

namespace
{
  /// One parameter of each kind of allowed set, as algorithms write them.
  Properties schema()
  {
    // The parameters added here come back in the rows of the first test, and the second test
    // copies the whole tree into a block. A change to a default type or an attribute therefore has
    // to be matched in both.
    Properties tree;
    tree.setParam("device", 1);
    // Names without keys are numbered from 0 in the order listed, so CPU is 0 and GL is 1, and the
    // value 1 above stands for GL.
    tree.setParamAttribute("device", "values", "CPU, GL");
    tree.setParam("sparse", 16);
    // Keys pair with the names by position, low with 4 and high with 16. The text 1 is therefore
    // refused and not taken as the index of high.
    tree.setParamAttributes("sparse", "values: 'low, high', keys: '4, 16'");
    tree.setParam("mode", std::string("NCC"));
    // A parameter of this type holds the name itself: SSD comes back as SSD and not as an index,
    // and ssd comes back in the declared spelling.
    tree.setParamType("mode", PropertiesDetail::Choice);
    tree.setParamAttribute("mode", "values", "SAD,SSD,NCC");
    tree.setParam("type", 34);
    // Both ends belong to the range, so 0 and 45 pass while -1 and 46 are refused. The meaning
    // does not enter the description, which stays "0 to 45".
    tree.setParamAttributes("type", "min: 0, max: 45, meaning: 'BOBYQA'");
    tree.setParam("ratio", 0.5);
    tree.setParamAttributes("ratio", "min: 0, max: 1");
    tree.setParam("free", 3);
    tree.setParam("flag", true);
    // A bool is judged by its own four spellings, so this text must show up neither in what is
    // accepted nor in the description.
    tree.setParamAttribute("flag", "values", "ignored for a bool");
    return tree;
  }
} // namespace

// Each row builds the allowed set of one key and checks both sides of it: what accept returns and
// how describe words it. For device=gl the result is 1, because a name is turned into the number
// the parameter stores, whatever its case.
TEST(AllowedValues, AcceptsTheDeclaredSetAndNamesItWhenRefusing)
{
  struct Case
  {
    char const* key;
    char const* text;
    // The text in the form to be stored, which may differ from the one given, as low becomes 4;
    // nullopt stands for a refusal.
    std::optional<std::string> accepted;
    // Empty when nothing restricts the value, and also for a key the tree does not hold, whose
    // text then passes unchanged.
    char const* described;
  };
  Case const cases[] = {
      {"device", "1", "1", "0 (CPU), 1 (GL)"},
      {"device", "gl", "1", "0 (CPU), 1 (GL)"},
      {"device", "7", std::nullopt, "0 (CPU), 1 (GL)"},
      {"device", "Metal", std::nullopt, "0 (CPU), 1 (GL)"},
      {"sparse", "16", "16", "4 (low), 16 (high)"},
      {"sparse", "low", "4", "4 (low), 16 (high)"},
      {"sparse", "1", std::nullopt, "4 (low), 16 (high)"},
      {"mode", "SSD", "SSD", "SAD, SSD, NCC"},
      {"mode", "ssd", "SSD", "SAD, SSD, NCC"},
      {"mode", "XYZ", std::nullopt, "SAD, SSD, NCC"},
      {"type", "0", "0", "0 to 45"},
      {"type", "45", "45", "0 to 45"},
      {"type", "46", std::nullopt, "0 to 45"},
      {"type", "-1", std::nullopt, "0 to 45"},
      {"type", "many", "many", "0 to 45"}, // no number: the parameter's type refuses it
      {"ratio", "1.5", std::nullopt, "0 to 1"},
      {"ratio", "0.25", "0.25", "0 to 1"},
      {"free", "-12", "-12", ""},
      {"flag", "false", "false", "true, false, 1, 0"},
      {"flag", "maybe", std::nullopt, "true, false, 1, 0"},
      {"absent", "x", "x", ""},
  };
  Properties const tree = schema();
  for (Case const& c : cases)
  {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    AllowedValues const allowed = AllowedValues::of(tree, c.key);
    EXPECT_EQ(allowed.accept(c.text), c.accepted);
    EXPECT_EQ(allowed.describe(), c.described);
  }
}

// The first tree supplies the allowed sets and the second the values to be judged. An empty result
// means that no value was refused.
TEST(AllowedValues, FindsTheFirstDisallowedValueOfATreeByItsPath)
{
  Properties algorithm;
  algorithm.setParam("free", 1);
  Properties* factory = algorithm.addSubProperties("Factory");
  // The schema sits one block down, so the message has to name Factory/device and not just device.
  factory->copyFrom(schema());

  Properties file;
  file.setParam("free", 99);
  file.setParam("unknownKey", 5);
  Properties* fileFactory = file.addSubProperties("Factory");
  fileFactory->setParam("mode", std::string("SSD"));
  // The value 9 is outside the 0 and 1 of device, but no block of this name exists in the
  // algorithm to judge it by.
  file.addSubProperties("UnknownBlock")->setParam("device", 9);
  EXPECT_EQ(findDisallowedValue(algorithm, file), "") << "keys and blocks the algorithm lacks are not judged";

  // SSD remains a valid mode, so this 7 is the only value left to report.
  fileFactory->setParam("device", 7);
  EXPECT_EQ(findDisallowedValue(algorithm, file),
            "'7' is not a valid value for Factory/device; valid values: 0 (CPU), 1 (GL)");
}

TEST(AllowedValues, RangesAdmitOnlyFiniteNumbersAndVectorsTakeTheirNumberOfValues)
{
  Properties tree;
  tree.setParam("step", 1.0);
  // greaterThan leaves its bound out, so step refuses 0 and takes 0.001; min includes it, so
  // weight takes 0.
  tree.setParamAttribute("step", "greaterThan", "0");
  tree.setParam("weight", 2.0);
  tree.setParamAttribute("weight", "min", "0");
  tree.setParam("count", 100);
  tree.setParamAttribute("count", "min", "1");
  // The bound holds for each component: "2, 0, 2" fails on its middle value alone.
  tree.setParam("cells", Eigen::Vector3i(2, 2, 2));
  tree.setParamAttribute("cells", "min", "1");
  // A list has no fixed length, so three values are accepted although the default holds one.
  tree.setParam("steps", std::vector<double>{0.5});
  tree.setParamAttribute("steps", "greaterThan", "0");
  tree.setParam("open", 1.0);
  tree.setParam("bounds", std::vector<double>{0.0, 1.0});
  tree.setParam("unbounded", 1.0);
  // Lifts the rule that a double must be finite: nan and inf pass, and the description becomes
  // empty.
  tree.setParamAttribute("unbounded", "nonFinite", "allowed");
  tree.setParam("missing", std::numeric_limits<double>::quiet_NaN()); // holds NaN already, so it takes it
  tree.setParam("whole", 3);
  tree.setParam("point", Eigen::Vector3d(0.0, 0.0, 0.0));
  // Integer components need no word on finiteness, so only their number is described, where point
  // adds "all finite".
  tree.setParam("plane", Eigen::Vector2i(1, 1));
  // eval turns Eigen's Identity expression into a real matrix, so that setParam receives a
  // Matrix3d.
  tree.setParam("pose", Eigen::Matrix3d::Identity().eval());

  struct Case
  {
    char const* key;
    char const* text;
    bool accepted;
    char const* described;
  };
  Case const cases[] = {
      {"step", "0.001", true, "above 0 (finite)"},
      {"step", "0", false, "above 0 (finite)"},
      {"step", "-1", false, "above 0 (finite)"},
      {"step", "nan", false, "above 0 (finite)"},
      {"step", "inf", false, "above 0 (finite)"},
      {"weight", "0", true, "at least 0 (finite)"},
      {"weight", "NaN", false, "at least 0 (finite)"},
      {"count", "1", true, "at least 1"},
      {"count", "-5", false, "at least 1"},
      {"cells", "1 3 1", true, "three values, each at least 1"},
      {"cells", "0 0 0", false, "three values, each at least 1"},
      {"cells", "2, 0, 2", false, "three values, each at least 1"},
      {"cells", "12 14", false, "three values, each at least 1"}, // a vector of three takes three
      {"cells", "1 2 3 4", false, "three values, each at least 1"},
      {"point", "1 2 3", true, "three values, all finite"},
      {"point", "1 2", false, "three values, all finite"},
      {"point", "1 nan 3", false, "three values, all finite"},
      {"plane", "1 2", true, "two values"},
      {"plane", "1", false, "two values"},
      {"pose", "1 0 0 0 1 0 0 0 1", true, "nine values (a 3 x 3 matrix, row by row)"},
      {"pose", "1 0 0 0 1 0", false, "nine values (a 3 x 3 matrix, row by row)"},
      {"steps", "0.5 1 2", true, "each value above 0 (finite)"},
      {"steps", "0.5 nan", false, "each value above 0 (finite)"},
      {"steps", "", true, "each value above 0 (finite)"}, // an empty list: nothing to judge
      {"open", "2.5", true, "a finite number"}, // no range declared: still finite only
      {"open", "nan", false, "a finite number"},
      {"open", "-inf", false, "a finite number"},
      {"bounds", "0 1e300", true, "finite numbers"},
      {"bounds", "0 nan", false, "finite numbers"},
      {"bounds", "inf 1", false, "finite numbers"},
      {"unbounded", "inf", true, ""},
      {"unbounded", "nan", true, ""},
      {"missing", "nan", true, ""},
      {"whole", "7", true, ""}, // integers cannot be NaN: their type refuses it
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    AllowedValues const allowed = AllowedValues::of(tree, c.key);
    // Only acceptance is compared, not the returned text, so the spelling in which a vector comes
    // back is left open.
    EXPECT_EQ(allowed.accept(c.text).has_value(), c.accepted);
    EXPECT_EQ(allowed.describe(), c.described);
  }
}
