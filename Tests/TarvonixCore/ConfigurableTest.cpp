// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Configurable.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/PropertiesIO.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Tarvonix;
using PropertiesDetail::ParamType;

namespace
{
  /// A type without native storage, kept as text through a converter specialisation.
  struct Celsius
  {
    double degrees = 0;
    bool operator==(Celsius const&) const = default;
  };
} // namespace

// Keeps a Celsius as text, so Celsius{21.5} is held as "21.5 °C" and read back through fromStored.
// The specialisation has to be declared before Engine, whose Parameter<Celsius> member would
// otherwise instantiate the primary template.
template <>
struct Tarvonix::PropertiesDetail::ParamConverter<Celsius>
{
  using Stored = std::string;
  static ParamType type() { return String; }
  // fmt prints a double with the fewest digits that still read back as the same double, so the
  // round trip through text loses nothing.
  static Stored toStored(Celsius const& c) { return fmt::format("{} °C", c.degrees); }
  static bool fromStored(Stored const& text, Celsius& c)
  {
    // Without the unit, find returns npos and substr(0, npos) yields the whole text, so the parse
    // on the next line stays well defined and the npos check can wait until after it.
    auto const unit = text.find(" °C");
    std::optional<Value> number = parseText(text.substr(0, unit), Double);
    // Number and unit are both required: "hot" has neither, and a bare "21.5" is refused too.
    // Since c is written only below this check, a refused text leaves the caller's value as it
    // was.
    if (unit == std::string::npos || !number)
      return false;
    c.degrees = std::get<double>(*number);
    return true;
  }
};

namespace
{
  // The numbers are what a configuration stores, and the "values" attribute set in Engine lists
  // its labels in this same order. Renumbering or reordering would change the meaning of
  // configurations already saved.
  enum class CorrespondenceMode
  {
    FixedInMoving = 0,
    MovingInFixed = 1,
    Bidirectional = 2,
  };

  // The parameters register with their owner in declaration order. Tests rely on it: maxIter must
  // come before conjGradTolerance in the written keys, and the optional relaxationLogLambda, unset
  // by default, is left out of them.
  class Advanced : public Configurable
  {
  public:
    Parameter<std::optional<double>> p_relaxationLogLambda = {"relaxationLogLambda", std::nullopt, this,
                                                              "Relaxation log(lambda)"};
    Parameter<int> p_maxIter = {"maxIter", 200, this, "Maximum iterations"};
    Parameter<double> p_tolerance = {"conjGradTolerance", 0.001, this};
  };

  // Engine holds this block as an optional one, so an instance exists only after emplace() or
  // after configuring from a tree that contains the block.
  class Ransac : public Configurable
  {
  public:
    Parameter<int> p_subsetSize = {"subsetSize", 32, this};
    Parameter<double> p_inlierThreshold = {"inlierThreshold", 20.0, this};
  };

  /// An engine with one parameter of every kind.
  class Engine : public Configurable
  {
  public:
    // Runs after the member initialisers, so the parameters are already registered when their
    // ranges and attributes are set. The implicit copy constructor does not run this body; a
    // copied engine has these settings only as far as its members carry them over.
    Engine()
    {
      p_lambdaReduction.setRange(0, 1);
      p_maxLevel.setRange(1, 10);
      // configure() falls back to this key only if "maxLevel" is absent, and logs a warning when
      // it does.
      p_maxLevel.addDeprecatedName("numLevels");
      // One label per enumerator, in the order of the values 0, 1 and 2.
      p_mode.setAttribute("values", "Nearest of fixed in moving,Nearest of moving in fixed,Nearest bidirectional");
      p_verbose.setAttribute("hidden", "true");
      // Set on a block rather than a value, this ends up as an attribute of the "advanced"
      // sub-tree.
      p_advanced.setAttribute("collapsible", "false");
    }

    // Declaration order is registration order and therefore the order of the written keys. Moving
    // a member breaks the key list that the registration order test expects.
    Parameter<bool> p_alignCentroids = {"firstAlignCentroids", true, this, "First align centroids"};
    Parameter<double> p_lambdaReduction = {"lambdaReductionFactor", 0.8, this, "Lambda reduction factor"};
    Parameter<int> p_maxLevel = {"maxLevel", 5, this};
    Parameter<std::uint32_t> p_seed = {"seed", 7u, this};
    // 2^64 - 1 fits neither a signed 64-bit integer nor a double, which would round it to 2^64, so
    // a detour through either type would show up in the round trip.
    Parameter<std::uint64_t> p_hash = {"hash", std::numeric_limits<std::uint64_t>::max(), this};
    Parameter<CorrespondenceMode> p_mode = {"correspondenceMode", CorrespondenceMode::Bidirectional, this};
    Parameter<std::string> p_name = {"name", "engine", this};
    Parameter<Eigen::Vector3d> p_offset = {"offset", Eigen::Vector3d(0.1, 0.2, 0.3), this};
    Parameter<Eigen::Matrix4d> p_pose = {"pose", Eigen::Matrix4d::Identity(), this};
    Parameter<std::vector<double>> p_weights = {"channelWeights", {}, this};
    Parameter<Celsius> p_temperature = {"temperature", Celsius{21.5}, this};
    Parameter<float> p_scale = {"scale", 0.5f, this};
    Parameter<bool> p_verbose = {"verbose", false, this};
    SubProperty<Advanced> p_advanced = {"advanced", this};
    SubProperty<std::optional<Ransac>> p_ransac = {"preAlignmentRansac", this};
  };

  // Starts from an empty tree, so the result holds only what c writes. Writing into an existing
  // tree would also reuse or delete entries already there.
  Properties configurationOf(Configurable const& c)
  {
    Properties p;
    c.configuration(&p);
    return p;
  }

  /// Gives every parameter of an engine a value other than its default.
  void changeEverything(Engine& e)
  {
    e.p_alignCentroids = false;
    e.p_lambdaReduction = 0.1;
    e.p_maxLevel = 3;
    // Above the largest 32-bit signed int, 2147483647, yet within the range of uint32.
    e.p_seed = 4000000000u;
    e.p_hash = 1;
    e.p_mode = CorrespondenceMode::MovingInFixed;
    // The outer whitespace, the quotes and the markup characters must come through XML unchanged,
    // which needs escaping when written and no trimming when read.
    e.p_name = " spaced 'name' <&>\n";
    // A subnormal number, a negative zero and a NaN. NaN is unequal to itself under plain ==, so
    // the tree comparison in the round trip has to accept NaN against NaN.
    e.p_offset = Eigen::Vector3d(1e-310, -0.0, std::numeric_limits<double>::quiet_NaN());
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // One third has no finite binary or decimal form; up to 17 significant digits are needed to
    // read back the same double.
    pose(0, 3) = 1.0 / 3.0;
    e.p_pose = pose;
    e.p_weights = std::vector<double>{0.5, 2};
    e.p_temperature = Celsius{-40};
    e.p_scale = 0.25f;
    e.p_verbose = true;
    // Giving the optional a value makes its key appear in the written tree, which the default
    // state does not cover.
    e.p_advanced->p_relaxationLogLambda = -1.5;
    e.p_advanced->p_maxIter = 17;
    // emplace() creates the block with its defaults and returns it, so subsetSize becomes 64 while
    // inlierThreshold stays at 20.0.
    e.p_ransac.emplace().p_subsetSize = 64;
  }

  /// Counts emissions of a signal without arguments or with one.
  struct Counter
  {
    // A copy would count on its own, so the tests call their counter from lambdas that capture it
    // by reference.
    int count = 0;
    template <class... Args>
    void operator()(Args const&...)
    {
      ++count;
    }
  };
} // namespace

TEST(Configurable, ConfigurationThenConfigureThenConfigurationIsTheIdentity)
{
  // The default state has no preAlignmentRansac block and no relaxationLogLambda key; the changed
  // state has both. The two passes thus cover the absent and the present form of the optional
  // entries.
  for (bool changed : {false, true})
  {
    Engine source;
    if (changed)
      changeEverything(source);
    Properties const first = configurationOf(source);

    // A fresh engine holds the defaults, so in the changed pass a value that configure() fails to
    // carry over makes the two trees differ.
    Engine target;
    target.configure(&first);
    Properties const second = configurationOf(target);
    EXPECT_TRUE(second.compareWith(first, Properties::CompareAll)) << (changed ? "changed" : "defaults") << "\n"
                                                                   << PropertiesIO::toXMLString(first) << "\n"
                                                                   << PropertiesIO::toXMLString(second);

    // Through XML as well, as a saved configuration is restored.
    auto reread = PropertiesIO::fromXMLString(PropertiesIO::toXMLString(first));
    // ASSERT leaves the test here if parsing failed; the pointer is handed to configure() below,
    // which accepts null and would leave the defaults in place.
    ASSERT_TRUE(reread);
    Engine fromFile;
    fromFile.configure(reread.get());
    EXPECT_TRUE(configurationOf(fromFile).compareWith(first, Properties::CompareAll));
  }
}

TEST(Configurable, ConfigurationWritesKeysInRegistrationOrderWithTypesDefaultsAndAttributes)
{
  Engine e;
  Properties const p = configurationOf(e);
  // Compares the order as well as the names. The two sub-blocks are not among these keys; they are
  // reached through subProperties().
  EXPECT_EQ(p.keys(), (std::vector<std::string>{"firstAlignCentroids", "lambdaReductionFactor", "maxLevel", "seed",
                                                "hash", "correspondenceMode", "name", "offset", "pose",
                                                "channelWeights", "temperature", "scale", "verbose"}));
  EXPECT_EQ(p.paramType("correspondenceMode"), PropertiesDetail::Enum);
  EXPECT_EQ(std::get<int>(*p.value("correspondenceMode")), 2) << "enumerations are stored as int";
  EXPECT_EQ(p.paramType("seed"), PropertiesDetail::UInt);
  EXPECT_EQ(p.paramType("temperature"), PropertiesDetail::String);
  EXPECT_EQ(p.paramText("temperature"), "21.5 °C");
  EXPECT_EQ(p.paramAttribute("firstAlignCentroids", "label"), "First align centroids");
  // The range of a double is written with six decimals, that of an int without any, as maxLevel
  // shows below.
  EXPECT_EQ(p.paramAttribute("lambdaReductionFactor", "min"), "0.000000");
  EXPECT_EQ(p.paramAttribute("lambdaReductionFactor", "max"), "1.000000");
  EXPECT_EQ(p.paramAttribute("maxLevel", "max"), "10");
  EXPECT_EQ(p.paramAttribute("correspondenceMode", "values"),
            "Nearest of fixed in moving,Nearest of moving in fixed,Nearest bidirectional");
  // Starts at a value other than 0.8, so the comparison proves that defaultParam() filled it in.
  double d = 0;
  EXPECT_TRUE(p.defaultParam("lambdaReductionFactor", d));
  EXPECT_EQ(d, 0.8);

  Properties const* advanced = p.subProperties("advanced");
  ASSERT_NE(advanced, nullptr);
  EXPECT_EQ(advanced->attribute("collapsible"), "false");
  EXPECT_EQ(advanced->keys(), (std::vector<std::string>{"maxIter", "conjGradTolerance"}))
      << "an unset optional value is not written";
  EXPECT_EQ(p.subProperties("preAlignmentRansac"), nullptr) << "an absent optional block is not written";
}

TEST(Configurable, MissingOrWronglyTypedKeysLeaveParametersUnchanged)
{
  Engine e;
  // Starting from changed values makes a wrongful reset to a default visible, not just a wrongful
  // assignment.
  changeEverything(e);
  Properties const before = configurationOf(e);
  Properties p;
  p.setParam("firstAlignCentroids", "perhaps");
  // A fraction does not become an int, a negative number does not become unsigned, and two
  // components do not fill a vector of three.
  p.setParam("maxLevel", 2.5);
  p.setParam("seed", -1);
  p.setParam("offset", Eigen::Vector2d(1, 2));
  p.setParam("temperature", "hot");
  // The block itself must be present, since configuring from a tree without it would remove the
  // engine's optional block. Its unreadable "many" then leaves subsetSize at 64.
  p.addSubProperties("preAlignmentRansac")->setParam("subsetSize", "many");
  e.configure(&p);
  EXPECT_TRUE(configurationOf(e).compareWith(before, Properties::CompareAll));
  // Null is accepted in both directions; the calls only have to return.
  e.configure(nullptr);
  e.configuration(nullptr);
}

TEST(Configurable, ConfigureConvertsReadableValues)
{
  Engine e;
  Properties p;
  // Conversions that lose nothing are accepted: text to int, int to double, text to enumeration,
  // and an integer vector to a double vector of equal length.
  p.setParam("maxLevel", std::string("4"));
  p.setParam("lambdaReductionFactor", 1);
  p.setParam("correspondenceMode", std::string("0"));
  p.setParam("offset", Eigen::Vector3i(1, 2, 3));
  e.configure(&p);
  EXPECT_EQ(e.p_maxLevel, 4);
  EXPECT_EQ(e.p_lambdaReduction, 1.0);
  EXPECT_EQ(e.p_mode.value(), CorrespondenceMode::FixedInMoving);
  EXPECT_EQ(e.p_offset.value(), Eigen::Vector3d(1, 2, 3));
}

TEST(Configurable, ConfigureDefaultsResetsEveryParameterAndSubBlock)
{
  Engine e;
  Properties const defaults = configurationOf(e);
  changeEverything(e);
  // Guards the check below: had the changes not shown up in the tree, equality after the reset
  // would prove nothing.
  ASSERT_FALSE(configurationOf(e).compareWith(defaults));
  e.configureDefaults();
  EXPECT_TRUE(configurationOf(e).compareWith(defaults, Properties::CompareAll));
  // The reset removes an optional block altogether instead of keeping it with default values.
  EXPECT_FALSE(e.p_ransac.hasValue());
  EXPECT_FALSE(e.p_advanced->p_relaxationLogLambda.value().has_value());
}

TEST(Configurable, DeprecatedNamesAreReadOnlyWhenTheKeyIsAbsent)
{
  Engine e;
  Properties p;
  p.setParam("numLevels", 8);
  {
    // The inner scope ends this capture before the second one starts, so the warning logged here
    // cannot appear in the later check for an empty record list.
    Log::ScopedCapture capture;
    e.configure(&p);
    EXPECT_TRUE(
        capture.sink().contains(Log::Warning, "Core.Parameter",
                                "Using deprecated parameter name 'numLevels'. Please use: 'maxLevel' instead."));
  }
  EXPECT_EQ(e.p_maxLevel, 8);
  // Both keys are present now, 8 under the old name and 6 under the current one; the current one
  // wins and no warning is logged.
  p.setParam("maxLevel", 6);
  Log::ScopedCapture capture;
  e.configure(&p);
  EXPECT_EQ(e.p_maxLevel, 6);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(Configurable, OptionalSubBlockExistsExactlyWhenTheTreeHoldsIt)
{
  Engine e;
  Properties with;
  // Only one of the two values is given. The block is created with 20.0 and 32, then the threshold
  // is overwritten with 5.0.
  with.addSubProperties("preAlignmentRansac")->setParam("inlierThreshold", 5.0);
  e.configure(&with);
  ASSERT_TRUE(e.p_ransac.hasValue());
  EXPECT_EQ(e.p_ransac.get()->p_inlierThreshold, 5.0);
  EXPECT_EQ(e.p_ransac.get()->p_subsetSize, 32) << "created with its defaults";

  Properties out;
  // The target tree already has the block, so a count of one after writing shows that it was
  // filled in place rather than added a second time.
  out.addSubProperties("preAlignmentRansac");
  e.p_ransac.setAttribute("doNotDeleteIfEmpty", "1");
  e.configuration(&out);
  EXPECT_EQ(out.subPropertiesAll("preAlignmentRansac").size(), 1u) << "an existing block is reused";
  EXPECT_EQ(out.subProperties("preAlignmentRansac")->attribute("doNotDeleteIfEmpty"), "1");

  Properties without;
  // A tree without the block destroys the engine's instance, so a pointer taken from get() earlier
  // must not be used after this call.
  e.configure(&without);
  EXPECT_FALSE(e.p_ransac.hasValue());
  e.configuration(&out);
  EXPECT_EQ(out.subProperties("preAlignmentRansac"), nullptr) << "configuration deletes a stale block";
}

TEST(Configurable, OptionalValueIsRemovedFromTheTreeWhileUnset)
{
  Advanced a;
  Properties p;
  p.setParam("relaxationLogLambda", 2.0);
  a.configure(&p);
  EXPECT_EQ(a.p_relaxationLogLambda.value(), 2.0);
  a.p_relaxationLogLambda = std::nullopt;
  // The tree still holds the 2.0 from above, so the key must be erased, not merely skipped;
  // otherwise the next configure() would bring the old value back.
  a.configuration(&p);
  EXPECT_FALSE(p.hasParam("relaxationLogLambda"));
}

TEST(Parameter, ChangeSignalFiresOnlyOnRealChanges)
{
  Engine e;
  Counter valueChanges;
  Counter ownerChanges;
  std::vector<std::string> changedKeys;
  e.p_lambdaReduction.signalValueChanged.connect([&](double const& v) { valueChanges(v); });
  e.signalParametersChanged.connect(
      [&](ParameterBase const* p)
      {
        ownerChanges();
        changedKeys.push_back(p->key());
      });

  e.p_lambdaReduction = 0.8; // the current value
  EXPECT_EQ(valueChanges.count, 0);
  e.p_lambdaReduction = 0.5;
  EXPECT_EQ(valueChanges.count, 1);
  e.p_lambdaReduction.setValue(0.5);
  // The second real change after 0.5, so the count reaches 2; repeating NaN on the next line must
  // not raise it, although NaN != NaN is true.
  e.p_lambdaReduction = std::numeric_limits<double>::quiet_NaN();
  e.p_lambdaReduction = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(valueChanges.count, 2) << "NaN to NaN is no change";

  // These three assign what the parameters already hold, so the owner's count stays at the two
  // changes of lambdaReductionFactor.
  e.p_pose = Eigen::Matrix4d::Identity();
  e.p_name = std::string("engine");
  e.p_mode = CorrespondenceMode::Bidirectional;
  EXPECT_EQ(ownerChanges.count, 2);

  Properties const same = configurationOf(e);
  // The tree contains the NaN set above, so the no-change rule has to hold for values arriving
  // through configure() too.
  e.configure(&same);
  EXPECT_EQ(ownerChanges.count, 2) << "configuring the current values changes nothing";

  e.p_advanced->p_maxIter = 1;
  EXPECT_EQ(changedKeys.back(), "advanced") << "changes inside a sub-block are forwarded";
  // Creating the block is a change in itself, and a parameter inside the new block is forwarded
  // too: 2 earlier changes, 1 in advanced, 1 for emplace and 1 for subsetSize make 5.
  e.p_ransac.emplace();
  EXPECT_EQ(changedKeys.back(), "preAlignmentRansac");
  e.p_ransac.get()->p_subsetSize = 1;
  EXPECT_EQ(ownerChanges.count, 5);
  EXPECT_EQ(changedKeys, (std::vector<std::string>{"lambdaReductionFactor", "lambdaReductionFactor", "advanced",
                                                   "preAlignmentRansac", "preAlignmentRansac"}));
}

TEST(Parameter, ValueDefaultResetAndTypeBehaveAsDocumented)
{
  Parameter<int> standalone("iterations", 100);
  EXPECT_EQ(standalone.owner(), nullptr);
  EXPECT_TRUE(standalone.isDefault());
  standalone = 5;
  EXPECT_EQ(standalone + 1, 6) << "converts to its value";
  EXPECT_EQ(standalone.defaultValue(), 100);
  // Replacing the default leaves the current value at 5; only reset() takes over the new default
  // of 7.
  standalone.setDefaultValue(7);
  EXPECT_EQ(standalone.value(), 5);
  standalone.reset();
  EXPECT_EQ(standalone.value(), 7);

  // An int may be labelled as an enumeration, since both are stored as int. Double is refused, and
  // the refusal leaves the type at Enum, as the written tree shows.
  EXPECT_TRUE(standalone.setType(PropertiesDetail::Enum));
  EXPECT_FALSE(standalone.setType(PropertiesDetail::Double));
  Properties p;
  standalone.configuration(p);
  EXPECT_EQ(p.paramType("iterations"), PropertiesDetail::Enum);

  Parameter<std::string> mode("mode", "NCC");
  EXPECT_TRUE(mode.setType(PropertiesDetail::Choice));
  mode.setLabel("Mode");
  EXPECT_EQ(mode.label(), "Mode");
  mode.configuration(p);
  EXPECT_EQ(p.paramType("mode"), PropertiesDetail::Choice);
  EXPECT_EQ(p.paramAttributes("mode"), "label: Mode");
}

TEST(Configurable, CopiesRegisterTheirOwnMembers)
{
  Engine original;
  changeEverything(original);
  // The registry refers to member objects, so the copy has to register its own. Entries taken over
  // from the original would make the copy read and write the original's values.
  Engine copy(original);
  ASSERT_EQ(copy.parameters().size(), original.parameters().size());
  for (std::size_t i = 0; i < copy.parameters().size(); ++i)
  {
    EXPECT_EQ(copy.parameters()[i]->owner(), &copy);
    EXPECT_EQ(copy.parameters()[i]->key(), original.parameters()[i]->key());
  }
  EXPECT_TRUE(configurationOf(copy).compareWith(configurationOf(original), Properties::CompareAll));
  EXPECT_EQ(copy.p_advanced->parameters().front()->owner(), &copy.p_advanced.value());
  EXPECT_EQ(copy.p_ransac.get()->parameters().front()->owner(), copy.p_ransac.get());

  copy.p_maxLevel = 9;
  copy.p_advanced->p_maxIter = 1;
  EXPECT_EQ(original.p_maxLevel, 3);
  EXPECT_EQ(original.p_advanced->p_maxIter, 17);
  EXPECT_EQ(configurationOf(copy).paramOr("maxLevel", 0), 9);

  Counter changes;
  // Connected after the edits above, so the count starts at zero and exactly one forwarded signal
  // is expected.
  copy.signalParametersChanged.connect([&](ParameterBase const*) { changes(); });
  copy.p_advanced->p_maxIter = 2;
  EXPECT_EQ(changes.count, 1) << "the copy's sub-block forwards to the copy";

  // Copying a parameter must not enlarge the registry of the engine it came from, which the size
  // comparison below checks.
  Parameter<int> loose(original.p_maxLevel);
  EXPECT_EQ(loose.owner(), nullptr) << "a parameter copied on its own has no owner";
  EXPECT_EQ(original.parameters().size(), copy.parameters().size());
}

TEST(Configurable, AssignmentCopiesValuesAndSignalsTheChanges)
{
  Engine source;
  changeEverything(source);
  Engine target;
  Counter changes;
  // Connected before the assignment: target keeps its own listeners and tells them about values
  // that change. The test asks for at least one signal, not for a fixed number.
  target.signalParametersChanged.connect([&](ParameterBase const*) { changes(); });
  target = source;
  EXPECT_TRUE(configurationOf(target).compareWith(configurationOf(source), Properties::CompareAll));
  EXPECT_GT(changes.count, 0);
  for (ParameterBase const* p : target.parameters())
    EXPECT_EQ(p->owner(), &target);
}

TEST(Configurable, ParametersLeaveTheRegistryWhenDestroyed)
{
  Configurable owner;
  {
    Parameter<int> a("a", 1, &owner);
    // Held by pointer so that its destruction can be triggered while the owner and a are still
    // alive.
    auto b = std::make_unique<Parameter<double>>("b", 2.0, &owner);
    EXPECT_EQ(owner.parameters().size(), 2u);
    EXPECT_EQ(owner.parameter("b"), b.get());
    b.reset();
    EXPECT_EQ(owner.parameters().size(), 1u);
    EXPECT_EQ(owner.parameter("b"), nullptr);
  }
  EXPECT_TRUE(owner.parameters().empty());

  // The reverse order: the owner dies first and has to clear the parameter's back pointer, or the
  // later destruction of outlives would reach into a dead object.
  auto shortLived = std::make_unique<Configurable>();
  Parameter<int> outlives("x", 1, shortLived.get());
  shortLived.reset();
  EXPECT_EQ(outlives.owner(), nullptr);
}
