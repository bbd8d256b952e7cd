// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/FrameMatching.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tarvonix;

namespace
{
  /// The vote count of (frame, partner) in a pairing image.
  int pairing(SharedImageSet const& set, int image, int frame, int partner)
  {
    auto const& pixels = dynamic_cast<TypedImage<unsigned char> const&>(*set.mem(image));
    return pixels.value(partner, frame);
  }

  TEST(FrameMatching, VotesGoToTheMaximaMinimalPhasesPlacesAway)
  {
    FrameVotes votes;
    voteForNeighbours(votes, 30, {10, 20, 30, 40, 50}, 2);
    EXPECT_EQ(votes[30], (std::map<int, int>{{10, 1}, {50, 1}}));
    EXPECT_EQ(votes[10], (std::map<int, int>{{30, 1}})) << "a vote counts for both frames";

    votes.clear();
    voteForNeighbours(votes, 30, {25, 34, 60}, 1); // 30 is inserted between 25 and 34
    EXPECT_EQ(votes[30], (std::map<int, int>{{25, 1}, {34, 1}}));

    votes.clear();
    voteForNeighbours(votes, 7, {}, 1); // fewer than 3 maxima leave only the frame itself
    EXPECT_TRUE(votes[7].empty());
  }

  TEST(FrameMatching, CleaningKeepsTheStrongestAndTheSymmetricPartners)
  {
    int const n = 60;
    FrameVotes votes;
    // Phase 1: backward partners 12 (2 votes), 15 (2 votes) and 18 (1 vote) of frame 30.
    for (int partner : {12, 12, 15, 15, 18})
      ++votes[30][partner];
    // Phase 2: frame 50 with one backward partner 40 and forward partners 59, 58 and 54.
    for (int partner : {40, 59, 58, 54})
      ++votes[50][partner];
    SharedImageSet debug;
    cleanMatchingFrameCandidates(votes, n, &debug);
    ASSERT_EQ(debug.size(), 2);
    EXPECT_EQ(pairing(debug, 0, 30, 12), 2);
    EXPECT_EQ(pairing(debug, 0, 30, 15), 2);
    EXPECT_EQ(pairing(debug, 0, 30, 18), 0);
    EXPECT_EQ(pairing(debug, 0, 12, 30), 0) << "only the frame's own entry changes";
    EXPECT_EQ(pairing(debug, 1, 50, 40), 1);
    EXPECT_EQ(pairing(debug, 1, 50, 59), 1) << "δ 1, the best match of the distance 10";
    EXPECT_EQ(pairing(debug, 1, 50, 58), 0) << "δ 2";
    EXPECT_EQ(pairing(debug, 1, 50, 54), 0) << "δ 6";
  }

  TEST(FrameMatching, DistanceSymmetryKeepsTheCandidatesOfEqualMismatch)
  {
    FrameVotes votes;
    for (int partner : {20, 39, 40, 44})
      ++votes[30][partner];
    SharedImageSet debug;
    cleanMatchingFrameCandidates(votes, 50, &debug);
    EXPECT_EQ(pairing(debug, 1, 30, 40), 1);
    EXPECT_EQ(pairing(debug, 1, 30, 39), 0) << "δ 1 against δ 0";
    EXPECT_EQ(pairing(debug, 1, 30, 44), 0);
    EXPECT_EQ(pairing(debug, 1, 30, 20), 1);
  }

  TEST(FrameMatching, DominantOffsetsChooseAndPredictPartners)
  {
    int const n = 60;
    FrameVotes votes;
    for (int i = 0; i + 10 < n; ++i)
      if (i != 5 && i != 20 && i != 30)
        voteForPair(votes, i, i + 10);
    voteForPair(votes, 30, 41);
    voteForPair(votes, 30, 43);
    voteForPair(votes, 0, 8); // offset −8 for frame 8: within the tolerance, but no better than its marker
    FrameMatches const matches = cleanMatchingFrameCandidates(votes, n, nullptr);
    EXPECT_EQ(matches[30], (std::array<int, 2>{20, 41})) << "43 lies 3 frames off, beyond the tolerance of 2";
    EXPECT_EQ(matches[5], (std::array<int, 2>{-5, 15})) << "no partners: both predicted";
    EXPECT_EQ(matches[8][0], -2) << "||−2 − 8| − 10| = 0 keeps the marker";
    EXPECT_EQ(matches[8][1], 18);
    EXPECT_EQ(matches[35], (std::array<int, 2>{25, 45}));

    FrameVotes none;
    EXPECT_EQ(cleanMatchingFrameCandidates(none, 3, nullptr), (FrameMatches{{-1, -1}, {0, 0}, {1, 1}}))
        << "without offsets both sides keep −1";
  }

  TEST(FrameMatching, PairingImageHoldsTheLowBitsOfTheCounts)
  {
    FrameVotes votes;
    votes[0][2] = 300;
    votes[1][1] = 3;
    auto const image = framePairingsToImage(votes, 3);
    EXPECT_EQ(image->value(2, 0), 44);
    EXPECT_EQ(image->value(0, 0), 1);
    EXPECT_EQ(image->value(1, 1), 3) << "the diagonal is written first";
    EXPECT_EQ(image->value(2, 2), 1);
    EXPECT_EQ(image->value(0, 2), 0);
  }

  TEST(FrameMatching, MinimalPhasesAndPeriods)
  {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(mostSimilarStep({0.5, 0.7, 0.6}), 2);
    EXPECT_EQ(mostSimilarStep({0.7, 0.7, nan}), 1) << "a later step must be strictly greater";
    EXPECT_EQ(mostSimilarStep({-0.1, 0.0, nan}), 0);

    MatchedPeriods const periods = matchedPeriods({{0, 3}, {0, 2}, {0, 1}, {0, 9}});
    EXPECT_DOUBLE_EQ(periods.mean, 1.0) << "3, 1 and −1 count; the next match beyond n does not";
    EXPECT_EQ(periods.smallest, -1);
    EXPECT_EQ(periods.largest, 3);
    MatchedPeriods const empty = matchedPeriods({{0, 4}, {0, 9}});
    EXPECT_EQ(empty.mean, 0.0);
    EXPECT_EQ(empty.smallest, 2);
    EXPECT_EQ(empty.largest, 0);
  }
} // namespace

namespace
{
  TEST(FrameMatching, APeriodIsCheckedAgainstTwoPeriodsAndFractionsOfIt)
  {
    // Frames of a cos⁴ pulse of 10 frames, alike as far as their displacements are: the way in passes the frames of
    // the way out, so that matches chain at half cycles, and frames 5 apart are alike at some phases only.
    int const n = 40;
    auto const displacement = [](int frame)
    {
      double const phase = (frame % 10) / 10.0;
      return std::pow(std::cos(3.141592653589793 * (phase - 0.3)), 4.0);
    };
    auto const similarity = [&](int frame, int lag)
    {
      if (lag < 1 || frame - lag < 0 || frame >= n)
        return std::numeric_limits<double>::quiet_NaN();
      return 1.0 - std::abs(displacement(frame) - displacement(frame - lag));
    };
    struct Case
    {
      double period;
      PeriodCheck::Verdict verdict;
      double candidate;
    };
    for (Case const c :
         {Case{10.0, PeriodCheck::Verdict::Fundamental, 0.0}, Case{5.0, PeriodCheck::Verdict::Multiple, 10.0},
          // One and a half cycles: three of them are two such periods, which the caller matches with again.
          Case{15.0, PeriodCheck::Verdict::Multiple, 30.0}, Case{1.5, PeriodCheck::Verdict::Fundamental, 0.0},
          // Two cycles: frames one cycle apart match as well, and the smaller period is the motion's own.
          Case{20.0, PeriodCheck::Verdict::Multiplied, 10.0}})
    {
      PeriodCheck const check = checkPeriod(c.period, similarity, n);
      EXPECT_EQ(check.verdict, c.verdict) << c.period;
      if (c.candidate >= 0.0) // a fraction is found within a fifth of the period of it
      {
        EXPECT_DOUBLE_EQ(check.candidate, c.candidate) << c.period;
      }
    }
    // Too few frames to reach two periods back: frames about two thirds of it apart are more alike.
    EXPECT_EQ(checkPeriod(15.0, similarity, 30).verdict, PeriodCheck::Verdict::Ambiguous);
  }
} // namespace
