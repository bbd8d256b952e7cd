// SPDX-License-Identifier: Apache-2.0
// The free-form model's smoothness weight as a user sets it on the bundled example pair: every weight from 0 to 1
// registers (exit 0), and a heavier weight never ends with a better cost (the similarity minus the weighted bending
// penalty) than a lighter one. The weight once made the analytic-gradient run fail at its start, where the penalty's
// norms have no slope. A weight that outweighs every step leaves the grid at its start (on this pair from 0.1 on),
// which the run says without --verbose and in its summary. The summary's "final similarity" is the measure's value,
// with the penalty and the cost beside it: it once printed the cost under that name, well below the similarity of
// the deformed image.
#include "TarvonixCore/Filesystem.h"

#include "Support/TextFiles.h"
#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace FreeFormSmoothnessCommandTestFile
{
  namespace
  {
    std::string const kExamples = TARVONIX_EXAMPLES_DIR;
    std::string const kPenalty = "bending penalty (mm)";
    std::string const kCost = "cost (similarity - smoothness x bending penalty)";
  } // namespace

  TEST(FreeFormSmoothnessCommand, EveryWeightFromZeroToOneRegistersTheExamplePairAndAHeavierOneEndsNoHigher)
  {
    Filesystem::TemporaryDirectory const folder{"tarvonix-smoothness"};
    ASSERT_TRUE(folder.isValid());
    double previous = std::numeric_limits<double>::infinity();
    struct Weight
    {
      char const* weight;
      bool keepsStart;
    };
    for (auto const& [weight, keepsStart] :
         {Weight{"0", false}, Weight{"0.001", false}, Weight{"0.01", false}, Weight{"0.1", true}, Weight{"1", true}})
    {
      SCOPED_TRACE(weight);
      std::string const output = (folder.directory() / fmt::format("w{}", weight)).string();
      CommandRun const run = tarvonix(fmt::format(
          "run Reg.ImageRegistration {} {} --set Mode=FFD --set 'FFD/Deformation/subdivisions=2 2 2' --set "
          "FFD/smoothness={} --output {}",
          quoted(kExamples + "/fixed.nii.gz"), quoted(kExamples + "/moving.nii.gz"), weight, quoted(output)));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
      double const similarity = Testing::summaryValue(run.output, "final similarity");
      ASSERT_TRUE(std::isfinite(similarity)) << run.output;
      double cost = similarity;
      if (std::string(weight) == "0")
      {
        EXPECT_EQ(run.output.find(kPenalty), std::string::npos) << "no penalty without a weight\n" << run.output;
        EXPECT_EQ(run.output.find(kCost), std::string::npos) << run.output;
      }
      else
      {
        double const penalty = Testing::summaryValue(run.output, kPenalty);
        cost = Testing::summaryValue(run.output, kCost);
        ASSERT_TRUE(std::isfinite(penalty) && std::isfinite(cost)) << run.output;
        // Six significant digits printed.
        EXPECT_NEAR(cost, similarity - std::stod(weight) * penalty, 2e-6) << run.output;
        if (keepsStart)
          EXPECT_EQ(penalty, 0.0) << "the grid stayed at its start, which costs nothing";
        else
          EXPECT_GT(similarity, cost + 1e-4) << "the grid bent: the similarity is the cost plus its penalty";
      }
      EXPECT_LE(cost, previous + 1e-6);
      previous = cost;

      std::string const kept = fmt::format("The free-form grid kept its start: with smoothness {}, every bending "
                                           "tried cost more in penalty than it gained in similarity",
                                           weight);
      EXPECT_EQ(run.output.find("[warning] " + kept) != std::string::npos, keepsStart) << run.output;
      EXPECT_EQ(Testing::readText(output + "/summary.txt").find("\n" + kept) != std::string::npos, keepsStart);
    }
  }
} // namespace FreeFormSmoothnessCommandTestFile
