// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ControlPointLimit.h"

#include <gtest/gtest.h>

#include <string>

using namespace Tarvonix;

namespace
{
  // Bytes in a GiB, as a double so that multiples in the TiB range stay exact and cannot overflow
  // an int.
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

  // Looks for a fragment anywhere in the text, so the tests pin the numbers and key phrases of a
  // refusal but not its full wording.
  bool contains(std::string const& text, std::string const& part)
  {
    return text.find(part) != std::string::npos;
  }
} // namespace

TEST(ControlPointLimit, AFreeFormGridHasThreeMorePointsPerAxisThanIntervalsAndOneLayerWhenPlanar)
{
  // 3 intervals give 6 points per axis, and 6³ = 216.
  EXPECT_EQ(ControlPointLimit::freeFormPoints({3, 3, 3}, false), 216.0);
  EXPECT_EQ(ControlPointLimit::freeFormPoints({1, 2, 5}, false), 4.0 * 5.0 * 8.0);
  EXPECT_EQ(ControlPointLimit::freeFormPoints({3, 3, 7}, true), 36.0) << "the z value of a planar grid is unused";
  // Far beyond any int: the count must not wrap around into something small.
  EXPECT_GT(ControlPointLimit::freeFormPoints({2000000000, 2000000000, 2000000000}, false), 1e27);
}

TEST(ControlPointLimit, GridsAndSplinesBeyondTheLimitAreRefusedWithTheEstimateTheLimitAndWhatFits)
{
  // An explicit limit keeps the expected numbers independent of the machine's memory; its
  // description must reappear in the refusal.
  ControlPointLimit const limit(1.0 * kGiB, "a test limit");
  // 1 GiB holds 357913 control points of a free-form grid (3 kB each): a cube of 71³ points, 68 intervals.
  struct Case
  {
    char const* name;
    Eigen::Vector3i subdivisions;
    bool planar;
    std::vector<std::string> parts; ///< of the refusal; none when the grid fits
  };
  // The boundaries follow from 357913 points. In a volume, 68 intervals give 71³ = 357911 points,
  // which fit, and 69 give 72³ = 373248, which do not. In a plane, 595 intervals give 598² =
  // 357604, which fit, while 596 would give 599² = 358801. The same 595 × 595 × 1 grid taken as a
  // volume has four layers, 1430416 points, and is refused.
  Case const cases[] = {
      {"the default grid", {3, 3, 3}, false, {}},
      {"the largest cube that fits", {68, 68, 68}, false, {}},
      {"one interval more", {69, 69, 69}, false, {"Deformation/subdivisions 69 69 69", "373248 control points",
                                                   "1.0 GiB it may take (a test limit)", "at most 357913 control points fit",
                                                   "such as subdivisions 68 68 68"}},
      {"a grid of a billion points",
       {1000, 1000, 1000},
       false,
       {"1009027027 control points", "about 2.8 TiB", "parameters, optimiser history, gradient sums"}},
      {"a planar grid", {595, 595, 1}, false, {"such as subdivisions 68 68 68"}},
      {"a planar grid that fits", {595, 595, 1}, true, {}},
      {"a planar grid too wide", {1000, 1000, 1}, true, {"1006009 control points", "such as subdivisions 595 595 1"}},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string const refusal = limit.refuseFreeFormGrid(c.subdivisions, c.planar);
    // An empty text means that the grid fits, so a case without parts expects exactly that.
    EXPECT_EQ(refusal.empty(), c.parts.empty()) << refusal;
    for (std::string const& part : c.parts)
      EXPECT_TRUE(contains(refusal, part)) << part << "\n" << refusal;
  }
}

TEST(ControlPointLimit, ASplineIsLimitedByItsDenseSystems)
{
  ControlPointLimit const limit(1.0 * kGiB, "a test limit");
  // 3.0 GiB over 10000² is about 32 bytes per pair of points, so the estimate grows with the
  // square of the count. At the free-form grid's 3 kB per point the same count would need only
  // about 30 MB.
  std::string const refusal = limit.refuseSpline(10000);
  EXPECT_TRUE(contains(refusal, "a thin-plate spline of 10000 control points would hold about 3.0 GiB")) << refusal;
  EXPECT_TRUE(contains(refusal, "more than the 1.0 GiB it may take (a test limit)")) << refusal;

  // The count the refusal offers fits, and one more does not.
  std::string const fits = "at most ";
  std::size_t const at = refusal.find(fits);
  ASSERT_NE(at, std::string::npos) << refusal;
  // stod reads the number after the phrase and stops at the first character that cannot belong to
  // it.
  double const most = std::stod(refusal.substr(at + fits.size()));
  EXPECT_GT(most, 1000.0);
  EXPECT_EQ(limit.refuseSpline(most), "");
  EXPECT_NE(limit.refuseSpline(most + 1.0), "");
  EXPECT_EQ(limit.refuseSpline(27), "") << "the default lattice";
}

TEST(ControlPointLimit, TheMachinesLimitIsHalfItsMemoryAtMost)
{
  ControlPointLimit const machine;
  EXPECT_GT(machine.limitBytes(), 0.0);
  // The default grid fits any machine the tests run on; a billion control points none.
  EXPECT_EQ(machine.refuseFreeFormGrid({3, 3, 3}, false), "");
  // The estimate is about 2.8 TiB, so this holds while the machine's limit is below that.
  EXPECT_TRUE(contains(machine.refuseFreeFormGrid({1000, 1000, 1000}, false), "of memory"));
  EXPECT_EQ(ControlPointLimit::bytesText(512.0 * 1024 * 1024), "512 MiB");
  EXPECT_EQ(ControlPointLimit::bytesText(1.5 * kGiB), "1.5 GiB");
  // 2048 GiB must move up to the next unit instead of being printed as a four-digit GiB value.
  EXPECT_EQ(ControlPointLimit::bytesText(2048.0 * kGiB), "2.0 TiB");
}
