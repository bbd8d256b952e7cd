// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/geometry/BestNSelector.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Multinomial.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  /// Random sample consensus: fits models to random minimal samples of a data set, scores each over the data and
  /// keeps the best, then refits on the inliers of the best.
  ///
  /// `Dataset` offers `int size() const`; `Model` is copyable. Scores are per data point and summed, higher is
  /// better (an inlier count when the score is 1 for an inlier and 0 otherwise).
  template <class Dataset, class Model>
  class RANSAC
  {
  public:
    /// Fits a model to the points of `sample` (indices into the data); false when the sample admits no model.
    using FitFunction = std::function<bool(Dataset const& data, std::vector<int> const& sample, Model& model)>;
    /// Score of one data point under a model, given the threshold of the settings.
    using ScoreFunction = std::function<double(Dataset const& data, int index, Model const& model, double threshold)>;

    struct Settings
    {
      int sampleSize = 1;     ///< data points per hypothesis, drawn without repetition
      double threshold = 1.0; ///< handed to the score function
      int maxIterations = 1000;
      std::uint64_t seed = 42; ///< every run starts the sampler from this seed
      /// Data points scored per hypothesis, the first ones in index order; −1 scores all.
      int scoredPerHypothesis = -1;
      /// Stop drawing once a hypothesis reaches this score; −1 means the number of scored points.
      double targetScore = -1.0;
      /// Stop scoring a hypothesis once it cannot beat the best one any more, assuming scores in [0, 1] (changes
      /// no result).
      bool earlyTermination = true;
      std::size_t keepBest = 1; ///< hypotheses kept by the selector
    };

    struct Result
    {
      Model model;
      double score = 0.0;
      /// One score per scored data point; shorter while a scoring was cut short.
      std::vector<double> scores;
    };

    RANSAC(Dataset const& data, FitFunction fit, ScoreFunction score, Settings settings)
      : m_data(data)
      , m_fit(std::move(fit))
      , m_score(std::move(score))
      , m_settings(settings)
      , m_selector(settings.keepBest)
    {
    }

    /// Draws and scores hypotheses. False, with the reason logged (category "RANSAC"), when none was produced.
    bool run()
    {
      m_selector = BestNSelector<Result>(m_settings.keepBest);
      int const n = m_data.size();
      if (m_settings.sampleSize <= 0)
      {
        Log::write(Log::Error, "RANSAC", "sampleSize must be greater than zero, got {}", m_settings.sampleSize);
        return false;
      }
      if (n < m_settings.sampleSize)
      {
        Log::write(Log::Error, "RANSAC", "Got dataset size {} < sample size {}", n, m_settings.sampleSize);
        return false;
      }
      int const scored = m_settings.scoredPerHypothesis < 0 ? n : std::min(n, m_settings.scoredPerHypothesis);
      double const target = m_settings.targetScore < 0.0 ? static_cast<double>(scored) : m_settings.targetScore;
      Multinomial sampler(std::vector<double>(static_cast<std::size_t>(n), 1.0));
      sampler.setSeed(m_settings.seed);
      for (int iteration = 0; iteration < m_settings.maxIterations; ++iteration)
      {
        Result hypothesis;
        if (!m_fit(m_data, sampler.multisample(m_settings.sampleSize, true), hypothesis.model))
          continue;
        scoreHypothesis(hypothesis, scored);
        m_selector.offer(hypothesis, hypothesis.score);
        if (m_selector.bestScore() >= target)
          break;
      }
      if (m_selector.empty())
        return false;
      // A scoring cut short knew it could not win; the kept ones may still lack their last scores.
      for (auto& [kept, keptScore] : m_selector.kept())
      {
        completeScores(kept, scored);
        keptScore = kept.score;
      }
      return true;
    }

    /// Refits the best hypothesis on its data points whose score exceeds `inlierScoreThreshold` and rescores it;
    /// the refit replaces the hypothesis whatever its score. False (best unchanged) without a hypothesis, without
    /// inliers or when the refit fails.
    bool refine(double inlierScoreThreshold)
    {
      if (m_selector.empty())
        return false;
      Result& best = m_selector.kept().front().first;
      std::vector<int> inliers;
      for (std::size_t i = 0; i < best.scores.size(); ++i)
        if (best.scores[i] > inlierScoreThreshold)
          inliers.push_back(static_cast<int>(i));
      Result refined;
      if (inliers.empty() || !m_fit(m_data, inliers, refined.model))
        return false;
      int const scored = static_cast<int>(best.scores.size());
      refined.scores.reserve(static_cast<std::size_t>(scored));
      for (int i = 0; i < scored; ++i)
        refined.scores.push_back(m_score(m_data, i, refined.model, m_settings.threshold));
      for (double s : refined.scores)
        refined.score += s;
      best = std::move(refined);
      m_selector.kept().front().second = best.score;
      return true;
    }

    /// The best hypothesis; null before a successful `run`.
    Result const* best() const { return m_selector.empty() ? nullptr : &m_selector.kept().front().first; }
    BestNSelector<Result> const& selector() const { return m_selector; }

  private:
    void scoreHypothesis(Result& hypothesis, int scored) const
    {
      hypothesis.scores.reserve(static_cast<std::size_t>(scored));
      double const best = m_selector.bestScore();
      for (int i = 0; i < scored; ++i)
      {
        double const s = m_score(m_data, i, hypothesis.model, m_settings.threshold);
        hypothesis.scores.push_back(s);
        hypothesis.score += s;
        // With scores of at most 1 per point, the rest cannot lift it above the best any more.
        if (m_settings.earlyTermination && !m_selector.empty() && best > hypothesis.score + (scored - i - 1))
          return;
      }
    }

    void completeScores(Result& result, int scored) const
    {
      for (int i = static_cast<int>(result.scores.size()); i < scored; ++i)
      {
        double const s = m_score(m_data, i, result.model, m_settings.threshold);
        result.scores.push_back(s);
        result.score += s;
      }
    }

    Dataset const& m_data;
    FitFunction m_fit;
    ScoreFunction m_score;
    Settings m_settings;
    BestNSelector<Result> m_selector;
  };
} // namespace Tarvonix
