// SPDX-License-Identifier: Apache-2.0
#include "App/settings/KeyPaths.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::App;

namespace
{
  /// A front end's tree: two models whose measures and deformations name their keys from their own blocks.
  Properties frontEnd()
  {
    Properties tree;
    tree.setParam("Mode", std::string("FFD"));
    Properties* ffd = tree.addSubProperties("FFD");
    ffd->addSubProperties("Deformation")->setParam("subdivisions", 3);
    // SimilarityMeasure/model now ends two paths once the second model is added below, whereas
    // Deformation/subdivisions ends just one.
    ffd->addSubProperties("SimilarityMeasureFactory")->addSubProperties("SimilarityMeasure")->setParam("model", 1);
    Properties* greedy = tree.addSubProperties("Greedy Demons");
    greedy->addSubProperties("SimilarityMeasureFactory")->addSubProperties("SimilarityMeasure")->setParam("model", 2);
    greedy->setParam("sigma", 1.0);
    return tree;
  }
} // namespace

// qualify extends a partial path when a single parameter of the tree ends with it. With several
// candidates the given block decides, and without a block the text stays as it is, as do full
// paths and keys of one part.
TEST(KeyPaths, KeysNamedFromTheirOwnBlockAreNamedFromTheRoot)
{
  Properties const tree = frontEnd();
  struct Case
  {
    char const* name;
    char const* text;
    // Path of the block used to choose among several candidates; empty when there is none to go
    // by.
    char const* block;
    char const* expected;
  };
  // In the third row two paths end in SimilarityMeasure/model, but only the one below Greedy
  // Demons/SimilarityMeasureFactory lies under the given block, so that one is taken. The colon
  // and the full stop in the second row do not belong to the key and stay in place.
  Case const cases[] = {
      {"the only parameter that ends so", "set Deformation/subdivisions to 4", "",
       "set FFD/Deformation/subdivisions to 4"},
      {"at the end of a sentence and before a colon",
       "Deformation/subdivisions: too many; see Deformation/subdivisions.", "",
       "FFD/Deformation/subdivisions: too many; see FFD/Deformation/subdivisions."},
      {"two that end so, one under the block", "set SimilarityMeasure/model", "Greedy Demons/SimilarityMeasureFactory",
       "set Greedy Demons/SimilarityMeasureFactory/SimilarityMeasure/model"},
      {"two that end so, no block", "set SimilarityMeasure/model", "", "set SimilarityMeasure/model"},
      {"a full path", "set FFD/Deformation/subdivisions", "", "set FFD/Deformation/subdivisions"},
      {"a full path whose block name has a blank", "set Greedy Demons/sigma", "", "set Greedy Demons/sigma"},
      {"a block, not a parameter", "the block FFD/Deformation", "", "the block FFD/Deformation"},
      {"words that are no keys", "name/acronym and a file /tmp/a/b.xml", "", "name/acronym and a file /tmp/a/b.xml"},
      {"a single key", "set subdivisions", "", "set subdivisions"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(KeyPaths::qualify(c.text, tree, c.block), c.expected) << c.name;
}

TEST(KeyPaths, ValuesAreFoundAndRemovedByTheirPaths)
{
  Properties tree = frontEnd();
  // Mode, subdivisions, sigma and the two model parameters make five; the blocks themselves are
  // not counted.
  EXPECT_EQ(KeyPaths::of(tree).size(), 5u);
  EXPECT_EQ(KeyPaths::valueText(tree, "FFD/Deformation/subdivisions"), "3");
  EXPECT_EQ(KeyPaths::valueText(tree, "Mode"), "FFD");
  // A missing parameter and, in the next line, a missing block give the same nullopt.
  EXPECT_EQ(KeyPaths::valueText(tree, "FFD/Deformation/missing"), std::nullopt);
  EXPECT_EQ(KeyPaths::valueText(tree, "Missing/subdivisions"), std::nullopt);

  // The last path does not exist and is passed over without disturbing the others. Two of five
  // parameters go, which leaves the three below.
  KeyPaths::remove(tree, {"FFD/Deformation/subdivisions", "Greedy Demons/sigma", "No/such/key"});
  EXPECT_EQ(KeyPaths::of(tree),
            (std::set<std::string>{"Mode", "FFD/SimilarityMeasureFactory/SimilarityMeasure/model",
                                   "Greedy Demons/SimilarityMeasureFactory/SimilarityMeasure/model"}));
}
