// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/AbstractInclude.h"
#include "TarvonixGL/MultiIncludable.h"
#include "TarvonixGL/Program.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::GL;

namespace IncludeTestFile
{
  namespace
  {
    /// An include whose text is set by the test.
    class TextInclude : public AbstractInclude
    {
    public:
      TextInclude(std::string text, std::string defineName, std::string prefix = {})
        : AbstractInclude({}, std::move(defineName), std::move(prefix))
        , m_text(std::move(text))
      {
      }
      std::optional<std::string> source() const override { return m_text; }
      IncludeList dependentIncludes() const override { return m_dependents; }

      std::string m_text;
      IncludeList m_dependents;
    };

    /// An includable snippet like a mask: one text, emitted under several prefixes.
    class Snippet : public AbstractInclude, public MultiIncludable<Snippet>
    {
    public:
      explicit Snippet(std::string text, std::string prefix = {})
        : AbstractInclude({}, "SNIPPET", std::move(prefix))
        , m_text(std::move(text))
      {
      }
      std::optional<std::string> source() const override { return m_text; }
      IncludeList dependentIncludes() const override { return m_dependents; }
      int setIncludeArguments(Program&, std::string const& prefix) const override
      {
        m_prefixesSet.push_back(prefix);
        return 1;
      }

      std::string m_text;
      IncludeList m_dependents;
      mutable std::vector<std::string> m_prefixesSet;
    };
  } // namespace

  TEST(IncludeTest, TheTextComesFromTheResourceWithTheSubstitutionAndPrefixApplied)
  {
    Resource::MemoryRepository shaders("IncludeRepo", {{"Mask.glh", "uniform float ${prefix}Scale;\n"}});
    Resource::addRepository(&shaders);

    AbstractInclude plain("IncludeRepo/Mask.glh");
    EXPECT_EQ(plain.defineName(), "INCLUDE_MASK");
    EXPECT_EQ(plain.generate(""), "uniform float Scale;\n");
    EXPECT_EQ(plain.generate("deform"), "uniform float deformScale;\n");

    class Counted : public AbstractInclude
    {
    public:
      Counted()
        : AbstractInclude("IncludeRepo/Mask.glh", "COUNTED", "m")
      {
      }
      Substitution includeCodeSubstitution() const override
      {
        return [](std::string const& s) { return "#define COUNT 3\n" + s; };
      }
    };
    Counted counted;
    EXPECT_EQ(counted.generate(counted.prefix()), "#define COUNT 3\nuniform float mScale;\n");
  }

  TEST(IncludeTest, DefineNamesDerivedFromIncludeNamesAreValidMacros)
  {
    EXPECT_EQ(AbstractInclude::defineNameFor("TarvonixReg/PolyRigidDefDistVol.glh"), "INCLUDE_POLYRIGIDDEFDISTVOL");
    EXPECT_EQ(AbstractInclude::defineNameFor("a-b c.glsl.in"), "INCLUDE_A_B_C");
    EXPECT_EQ(MultiIncludableBase::multiIncludeDefine("maskRef"), "INCLUDE_maskRef");
  }

  TEST(IncludeTest, DependenciesComeFirstUnderGuardsAndFollowTheIncludersPrefix)
  {
    auto shared = std::make_shared<TextInclude>("int ${prefix}Shared;\n", "SHARED", "mask");
    auto expression = std::make_shared<TextInclude>("float ${prefix}Value;\n", "EXPR", "maskExpr");
    Snippet mask("float ${prefix}Mask;\n", "mask");
    mask.m_dependents = {expression, shared};

    EXPECT_EQ(mask.generate("mask"), "#ifndef EXPR\n#define EXPR\nfloat maskExprValue;\n\n#endif\n"
                                     "#ifndef SHARED\n#define SHARED\nint maskShared;\n\n#endif\n"
                                     "float maskMask;\n");
    // Emitted as "mask1", the dependencies named after the includer's prefix move along.
    auto const asMask1 = mask.generate("mask1").value();
    EXPECT_NE(asMask1.find("#ifndef EXPR_mask1Expr\n#define EXPR_mask1Expr\nfloat mask1ExprValue;"), std::string::npos)
        << asMask1;
    EXPECT_NE(asMask1.find("#ifndef SHARED_mask1\n"), std::string::npos) << asMask1;
    EXPECT_NE(asMask1.find("float mask1Mask;"), std::string::npos) << asMask1;
  }

  TEST(IncludeTest, AMissingTextOrADependencyCycleGivesNoText)
  {
    Log::ScopedCapture capture;
    AbstractInclude missing("IncludeRepo/DoesNotExist.glh");
    EXPECT_FALSE(missing.generate(""));
    EXPECT_EQ(missing.fingerprint(), 0u);

    auto a = std::make_shared<TextInclude>("a\n", "A");
    auto b = std::make_shared<TextInclude>("b\n", "B");
    a->m_dependents = {b};
    b->m_dependents = {a};
    EXPECT_FALSE(a->generate(""));
    b->m_dependents.clear(); // the test's own cycle of owners would otherwise never be freed
    EXPECT_TRUE(capture.sink().containsText("'IncludeRepo/DoesNotExist.glh' not found"));
    EXPECT_TRUE(capture.sink().containsText("a cycle?"));
  }

  TEST(IncludeTest, TheFingerprintFollowsTheText)
  {
    TextInclude include("float a;\n", "FP");
    auto const before = include.fingerprint();
    EXPECT_EQ(include.fingerprint(), before);
    include.m_text = "float b;\n";
    EXPECT_NE(include.fingerprint(), before);
  }

  TEST(IncludeTest, MultiIncludesEmitTheirIncludableUnderTheirOwnPrefixAndDetachWhenItDies)
  {
    auto mask = std::make_unique<Snippet>("float ${prefix}Value();\n");
    auto first = mask->createMultiInclude("mask1");
    auto second = mask->createMultiInclude("mask2");
    EXPECT_EQ(first->defineName(), "INCLUDE_mask1");
    EXPECT_EQ(first->generate(first->prefix()), "float mask1Value();\n");
    EXPECT_EQ(second->generate(second->prefix()), "float mask2Value();\n");
    EXPECT_EQ(mask->liveMultiIncludes(), 2u);

    // Setting arguments needs no GL here: the snippet only records the prefix it was asked for,
    // and a program that is never built touches no GL either.
    Program program({}, {}, Program::Compilation::Manual);
    EXPECT_EQ(first->setIncludeArguments(program), 1);
    EXPECT_EQ(mask->m_prefixesSet, std::vector<std::string>{"mask1"});

    second.reset();
    EXPECT_EQ(mask->liveMultiIncludes(), 1u);
    mask.reset();
    EXPECT_FALSE(first->isValid());
    EXPECT_EQ(first->include(), nullptr);
    EXPECT_EQ(first->setIncludeArguments(program), 0);
    EXPECT_FALSE(first->generate("mask1"));
    EXPECT_EQ(first->defineName(), "INCLUDE_mask1") << "still removable from programs by name";
  }

  TEST(IncludeTest, ACopiedIncludableHandsOutItsOwnIncludes)
  {
    Snippet original("x\n");
    auto include = original.createMultiInclude("p");
    {
      Snippet copy(original);
      EXPECT_EQ(copy.liveMultiIncludes(), 0u);
      auto other = copy.createMultiInclude("q");
      EXPECT_EQ(other->include(), &copy);
    }
    EXPECT_TRUE(include->isValid());
    EXPECT_EQ(include->include(), &original);
  }
} // namespace IncludeTestFile
