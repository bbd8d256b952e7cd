// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/FrameMatching.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace Tarvonix
{
  namespace
  {
    using Partners = std::vector<std::pair<int, int>>; // (partner, count)

    /// The current partners of frame i before it (backward) or after it.
    Partners sidePartners(FrameVotes& votes, int i, bool backward)
    {
      Partners side;
      for (auto const& [partner, count] : votes[i])
        if (backward ? partner < i : partner > i)
          side.emplace_back(partner, count);
      return side;
    }

    /// Phase 1 on one side: only the partners with the highest count stay.
    void keepStrongest(FrameVotes& votes, int i, bool backward)
    {
      if (votes[i].size() < 2)
        return;
      Partners side = sidePartners(votes, i, backward);
      if (side.size() < 2)
        return;
      int const highest =
          std::max_element(side.begin(), side.end(), [](auto const& a, auto const& b) { return a.second < b.second; })
              ->second;
      for (auto const& [partner, count] : side)
        if (count != highest)
          votes[i].erase(partner);
    }

    /// Phase 2 with one side as reference: with exactly one reference partner r, the candidates whose distance
    /// from i differs least from |r − i| stay.
    void keepSymmetric(FrameVotes& votes, int i, bool referenceBackward)
    {
      Partners const reference = sidePartners(votes, i, referenceBackward);
      Partners candidates = sidePartners(votes, i, !referenceBackward);
      if (candidates.size() < 2 || reference.size() != 1)
        return;
      int const d = std::abs(reference.front().first - i);
      auto const mismatch = [&](int a) { return std::abs(std::abs(a - i) - d); };
      std::stable_sort(candidates.begin(), candidates.end(),
                       [&](auto const& a, auto const& b) { return mismatch(a.first) < mismatch(b.first); });
      int const best = mismatch(candidates.front().first);
      for (std::size_t c = 1; c < candidates.size(); ++c)
        if (mismatch(candidates[c].first) > best)
          votes[i].erase(candidates[c].first);
    }

    /// The mean similarity of frames first … n − 1 to the frames before them (NaN when none is known).
    double neighbourScore(std::function<double(int, int)> const& similarity, int first, int n)
    {
      double sum = 0.0;
      int count = 0;
      for (int i = std::max(first, 1); i < n; ++i)
        if (double const s = similarity(i, 1); std::isfinite(s))
          sum += s, ++count;
      return count > 0 ? sum / count : std::numeric_limits<double>::quiet_NaN();
    }

    void addPairingImage(SharedImageSet* debugSet, FrameVotes& votes, int n)
    {
      if (debugSet)
        debugSet->add(std::shared_ptr<Image>(framePairingsToImage(votes, n)));
    }
  } // namespace

  void voteForPair(FrameVotes& votes, int a, int b)
  {
    ++votes[a][b];
    ++votes[b][a];
  }

  void voteForNeighbours(FrameVotes& votes, int c, std::vector<int> places, int minimalPhases)
  {
    if (std::find(places.begin(), places.end(), c) == places.end())
    {
      places.push_back(c);
      std::sort(places.begin(), places.end());
    }
    int const g = static_cast<int>(std::find(places.begin(), places.end(), c) - places.begin());
    int const p = minimalPhases;
    if (g - p >= 0)
      voteForPair(votes, c, places[static_cast<std::size_t>(g - p)]);
    if (g + p < static_cast<int>(places.size()))
      voteForPair(votes, c, places[static_cast<std::size_t>(g + p)]);
  }

  FrameMatches cleanMatchingFrameCandidates(FrameVotes& votes, int n, SharedImageSet* debugSet)
  {
    for (int i = 0; i < n; ++i)
      if (votes[i].size() >= 2)
      {
        keepStrongest(votes, i, true);
        keepStrongest(votes, i, false);
      }
    addPairingImage(debugSet, votes, n);

    for (int i = 0; i < n; ++i)
      if (votes[i].size() >= 2)
      {
        keepSymmetric(votes, i, true);
        keepSymmetric(votes, i, false);
      }
    addPairingImage(debugSet, votes, n);

    // The most common offset per side; a later (greater) offset wins only with a strictly higher count.
    std::map<int, int> offsets;
    for (auto const& [i, partners] : votes)
      for (auto const& [j, count] : partners)
        ++offsets[j - i];
    int dominant[2] = {-1, -1};
    int dominantCount[2] = {0, 0};
    for (auto const& [offset, count] : offsets)
    {
      int const side = offset > 0 ? 1 : 0;
      if (count > dominantCount[side])
        dominant[side] = offset, dominantCount[side] = count;
    }
    float const tolerance[2] = {0.2f * static_cast<float>(std::abs(dominant[0])),
                                0.2f * static_cast<float>(std::abs(dominant[1]))};

    FrameMatches result(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i)
    {
      // The markers −2 and 2n stand for "nothing chosen" and take part in the comparison like frames.
      int choice[2] = {-2, 2 * n};
      for (auto const& [u, count] : votes[i])
      {
        int const side = u > i ? 1 : 0;
        int const delta = std::abs((u - i) - dominant[side]);
        int const current = std::abs(std::abs(choice[side] - i) - std::abs(dominant[side]));
        if (static_cast<float>(delta) <= tolerance[side] && delta < current)
          choice[side] = u;
      }
      result[static_cast<std::size_t>(i)] = {choice[0] == -2 ? i + dominant[0] : choice[0],
                                             choice[1] == 2 * n ? i + dominant[1] : choice[1]};
    }
    return result;
  }

  std::unique_ptr<TypedImage<unsigned char>> framePairingsToImage(FrameVotes& votes, int n)
  {
    auto image = TypedImage<unsigned char>::create(n, n, 1, 1);
    image->fill(0);
    for (int i = 0; i < n; ++i)
    {
      image->setValue(1, i, i);
      for (auto const& [j, count] : votes[i])
        if (j >= 0 && j < n)
          image->setValue(static_cast<unsigned char>(count & 0xff), j, i);
    }
    return image;
  }

  int mostSimilarStep(std::vector<double> const& means)
  {
    int result = 0;
    double best = 0.0;
    for (std::size_t j = 0; j < means.size(); ++j)
      if (means[j] > best)
        best = means[j], result = static_cast<int>(j) + 1;
    return result;
  }

  MatchedPeriods matchedPeriods(FrameMatches const& matches)
  {
    int const n = static_cast<int>(matches.size());
    MatchedPeriods periods{0.0, n, 0};
    double sum = 0.0;
    int count = 0;
    for (int j = 0; j < n; ++j)
    {
      int const next = matches[static_cast<std::size_t>(j)][1];
      if (next >= n)
        continue;
      int const p = next - j;
      sum += p, ++count;
      periods.smallest = std::min(periods.smallest, p);
      periods.largest = std::max(periods.largest, p);
    }
    periods.mean = count > 0 ? sum / count : 0.0;
    return periods;
  }

  double asAlikeAllowance(double score, double neighbours)
  {
    return 0.1 * std::max(1.0 - score, 0.0) + 0.25 * std::max(score - neighbours, 0.0) + 0.01;
  }

  PeriodCheck checkPeriod(double meanPeriod, std::function<double(int, int)> const& similarity, int n)
  {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    if (!(meanPeriod >= 2.0))
      return {};
    // One tolerance for every spacing, so that no spacing gets more frames to choose its best from.
    int const tolerance = std::max(1, static_cast<int>(std::lround(0.2 * meanPeriod)));
    auto const score = [&](double spacing, int first)
    {
      int const centre = static_cast<int>(std::lround(spacing));
      double sum = 0.0;
      int count = 0;
      for (int i = first; i < n; ++i)
      {
        double best = nan;
        for (int k = std::max(1, centre - tolerance); k <= centre + tolerance; ++k)
          if (double const s = similarity(i, k); std::isfinite(s) && !(s <= best))
            best = s;
        if (std::isfinite(best))
          sum += best, ++count;
      }
      return count >= 3 ? sum / count : nan;
    };
    // Both spacings are scored on the same frames, those that reach back the longer one.
    auto const beats = [&](double spacing, double share) -> bool
    {
      int const first = static_cast<int>(std::lround(std::max(spacing, meanPeriod))) + tolerance;
      double const own = score(meanPeriod, first);
      double const other = score(spacing, first);
      return std::isfinite(own) && std::isfinite(other) && other > own + share * std::max(1.0 - own, 0.0) + 0.01;
    };
    if (beats(2.0 * meanPeriod, 0.25))
      return {PeriodCheck::Verdict::Multiple, 2, 2.0 * meanPeriod};
    for (double fraction : {0.5, 2.0 / 3.0})
      if (fraction * meanPeriod >= 2.0 && beats(fraction * meanPeriod, 0.5))
        return {PeriodCheck::Verdict::Ambiguous, 1, fraction * meanPeriod};
    // A period is a period of the motion when frames that far apart match; of a period and its double, whose frames
    // match alike, the smaller one is the motion's own. A half period of no whole number of frames pairs frames half
    // a frame apart in phase at best: the similarity falls with the square of the shift, so that costs about a
    // quarter of what neighbouring frames lack to frames one period apart.
    if (double const half = 0.5 * meanPeriod; half >= 2.0)
    {
      int const first = static_cast<int>(std::lround(meanPeriod)) + tolerance;
      double const own = score(meanPeriod, first);
      double const other = score(half, first);
      double const neighbours = neighbourScore(similarity, first, n);
      if (std::isfinite(own) && std::isfinite(other) && std::isfinite(neighbours) &&
          other >= own - asAlikeAllowance(own, neighbours))
        return {PeriodCheck::Verdict::Multiplied, 2, half};
    }
    return {};
  }
} // namespace Tarvonix
