// SPDX-License-Identifier: Apache-2.0
#include "Reg/surfaces/DeformableIcp.h"

#include "TarvonixLib/geometry/NearestNeighborSearch.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* kDeformableIcpCategory = "Reg.DeformableIcp";
    constexpr char const* kConfigureCategory = "DeformableIcp::configure";

    using MatX3 = DeformableIcp::MatX3;

    /// Row k: p_k moved along n_k onto the plane through q_k with normal n_k (normals taken as they are).
    MatX3 pointToPlaneProjection(MatX3 const& p, MatX3 const& q, MatX3 const& n)
    {
      // The projection is exact for unit normals. With p = (0,0,0), q = (1,2,3) and n = (0,0,1),
      // along is 3 and the result is (0,0,3). With n = (0,0,2), along is 6 and the result is
      // (0,0,12), past the plane, because the step grows with the squared length of n.
      Eigen::VectorXd const along = ((q - p).cwiseProduct(n)).rowwise().sum();
      return p + n.cwiseProduct(along.replicate(1, 3));
    }

    MatX3 pickRows(MatX3 const& points, Eigen::VectorXi const& rows)
    {
      // Keeps the order of rows and copies a point again for each repeat, which happens when
      // several queries match the same point. Indices are not range-checked here.
      MatX3 picked(rows.size(), 3);
      for (Eigen::Index i = 0; i < rows.size(); ++i)
        picked.row(i) = points.row(rows[i]);
      return picked;
    }

    /// Σ_k ‖targets_k − P[rows_k]‖².
    double squaredDistanceSum(MatX3 const& targets, MatX3 const& P, Eigen::VectorXi const* rows)
    {
      // A null rows pairs row k of targets with row k of P. Callers divide the sum by a
      // correspondence count to turn it into a mean.
      double sum = 0.0;
      for (Eigen::Index k = 0; k < targets.rows(); ++k)
        sum += (targets.row(k) - P.row(rows ? (*rows)[k] : static_cast<int>(k))).squaredNorm();
      return sum;
    }

    std::string modeName(DeformableIcp::CorrespondenceMode mode)
    {
      switch (mode)
      {
      case DeformableIcp::NearestOfFixedInMoving:
        return "nearest of fixed in moving";
      case DeformableIcp::NearestOfMovingInFixed:
        return "nearest of moving in fixed";
      case DeformableIcp::NearestBidirectional:
        return "nearest bidirectional";
      }
      // Reached for a value outside the three enumerators. The switch has no default label, so a
      // compiler can warn when a new mode is added but not named here.
      return "unknown";
    }

    /// A double in the default stream format, as the configuration messages quote values.
    std::string streamText(double value)
    {
      // The default stream precision is six significant digits, so 0.1234567 is quoted as
      // 0.123457.
      std::ostringstream out;
      out << value;
      return out.str();
    }

    /// Selection of the evaluated moving points `rows` (one row each), times E when given: n_side x n.
    Eigen::SparseMatrix<double> selection(Eigen::VectorXi const& rows, Eigen::Index evaluatedCount,
                                          Eigen::SparseMatrix<double> const* extraction)
    {
      // Each row of S holds a single 1 in the column of its point, so S times the points lists the
      // matched points in correspondence order. A point matched twice appears in two rows.
      std::vector<Eigen::Triplet<double>> entries;
      entries.reserve(static_cast<std::size_t>(rows.size()));
      for (Eigen::Index k = 0; k < rows.size(); ++k)
        entries.emplace_back(static_cast<int>(k), rows[k], 1.0);
      Eigen::SparseMatrix<double> S(rows.size(), evaluatedCount);
      S.setFromTriplets(entries.begin(), entries.end());
      // Row k of the product is row rows[k] of the extraction matrix. The result therefore acts
      // directly on the full moving points instead of the evaluated ones; pruned() drops entries
      // that are zero.
      if (extraction)
        return (S * *extraction).pruned();
      return S;
    }
  } // namespace

  DeformableIcp::AdvancedProperties::AdvancedProperties()
  {
    p_relaxationLogLambda.setAttribute("step", "1");
    // Held in percent and divided by 100 in prepareIteration, so a value of 0.1 stops at a
    // relative error of 0.001. The same holds for p_stoppingRelRmseDiff.
    p_stoppingRelRmse.setRange(0.0, 100.0);
    p_stoppingRelRmse.setAttribute("step", "0.1");
    p_stoppingRelRmse.setAttribute("suffix", " %");
    p_stoppingRelRmseDiff.setRange(0.0, 100.0);
    p_stoppingRelRmseDiff.setAttribute("step", "0.0001");
    p_stoppingRelRmseDiff.setAttribute("suffix", " %");
    // Compared with the iteration counter of the current stage, which restarts at 0, so the limit
    // applies to each stage separately and not to their sum.
    p_maxIter.setRange(0, 10000);
    p_maxIter.setAttribute("step", "100");
    p_conjGradTolerance.setAttribute("hidden", "true");
    p_conjGradMaxIterations.setAttribute("hidden", "true");
  }

  DeformableIcp::DeformableIcp()
  {
    p_preAlignment.setAttribute("values", "None,Rigid,Rigid then rigid and scaling");
    p_initLogLambda.setAttribute("step", "1");
    // This range includes both ends, which the iteration cannot use, hence the stricter test in
    // configure().
    p_lambdaReductionFactor.setRange(0.0, 1.0);
    p_lambdaReductionFactor.setAttribute("step", "0.1");
    p_stoppingLogLambda.setAttribute("step", "1");
    // The order of these names has to follow the numbers 0, 1, 2 that correspondenceModePerRegion
    // uses for the same modes.
    p_correspondenceMode.setAttribute("values",
                                      "Nearest of fixed in moving,Nearest of moving in fixed,Nearest bidirectional");
    p_advanced.setAttribute("collapsible", "false");
    p_preAlignmentRansac.setAttribute("doNotDeleteIfEmpty", "1");
  }

  DeformableIcp::~DeformableIcp() = default;

  void DeformableIcp::configure(Properties const* properties)
  {
    if (!properties)
      return;
    // Remembered before the base class overwrites the property, so that an unusable new factor can
    // be rolled back without touching the other settings just read.
    double const previousFactor = p_lambdaReductionFactor;
    Configurable::configure(properties);
    // λ must fall: a factor of 1 never reaches the stopping value (and log₁₀ 1 = 0 divides the step count), one of
    // 0 or below makes λ vanish or flip sign.
    if (!(p_lambdaReductionFactor > 0.0 && p_lambdaReductionFactor < 1.0))
    {
      Log::write(Log::Error, kConfigureCategory,
                 "lambdaReductionFactor must lie strictly between 0 and 1, got {}. Keeping {}.",
                 p_lambdaReductionFactor.value(), previousFactor);
      p_lambdaReductionFactor = previousFactor;
    }

    std::vector<int> modes;
    if (properties->param("correspondenceModePerRegion", modes))
    {
      // An odd count leaves it unclear which value is a region and which a mode, so the whole list
      // is refused and the previous map stays in force.
      if (modes.size() % 2 != 0)
        Log::log(Log::Error, kConfigureCategory,
                 "Number of values in correspondenceModePerRegion must be a multiple of 2 (pairs of region and "
                 "direction). Not configuring this parameter.");
      else
      {
        // An accepted list replaces the map instead of adding to it: an empty list removes all
        // overrides, and if a region occurs twice, the last valid pair wins.
        m_modePerRegion.clear();
        for (std::size_t i = 0; i < modes.size(); i += 2)
        {
          int const region = modes[i];
          int const mode = modes[i + 1];
          if (mode >= 0 && mode <= 2)
            m_modePerRegion[region] = static_cast<CorrespondenceMode>(mode);
          else
            Log::write(Log::Error, kConfigureCategory,
                       "correspondenceModePerRegion contains pair \"{} {}\" with invalid direction (must be pairs of "
                       "region and direction {{0, 1, 2}}). Ignoring this pair.",
                       region, mode);
        }
      }
    }

    std::vector<double> weights;
    if (properties->param("weightPerRegion", weights))
    {
      if (weights.size() % 2 != 0)
        Log::log(Log::Error, kConfigureCategory,
                 "Number of values in weightPerRegion must be a multiple of 2 (pairs of region and weight). Not "
                 "configuring this parameter.");
      else
      {
        // As with the modes, the new list replaces the old map. Regions left out fall back to a
        // factor of 1 in weightForRegion().
        m_weightPerRegion.clear();
        for (std::size_t i = 0; i < weights.size(); i += 2)
        {
          // Regions and weights share one list of doubles, so the region id arrives as a double
          // and must be shown to be a whole number: 2.0 is accepted, 2.5 is rejected.
          double const region = weights[i];
          double const weight = weights[i + 1];
          // The range test comes first: converting a double outside the range of int is undefined.
          bool const integral = std::isfinite(region) && region >= std::numeric_limits<int>::min() &&
                                region <= std::numeric_limits<int>::max() &&
                                region == static_cast<double>(static_cast<int>(region));
          // The weight test further down is written as a negated comparison so that NaN is
          // rejected too. A weight of 0 passes and takes the region's influence away; compute()
          // checks that the weights of the regions in use do not all vanish.
          if (!integral)
            Log::write(Log::Error, kConfigureCategory,
                       "weightPerRegion contains pair \"{} {}\" with invalid region (must be pairs of region and "
                       "weight). Ignoring this pair.",
                       streamText(region), streamText(weight));
          else if (!(weight >= 0.0) || !std::isfinite(weight))
            Log::write(Log::Error, kConfigureCategory,
                       "weightPerRegion contains pair \"{} {}\" with invalid weight (must be finite and not "
                       "negative). Ignoring this pair.",
                       streamText(region), streamText(weight));
          else
            m_weightPerRegion[static_cast<int>(region)] = weight;
        }
      }
    }
  }

  void DeformableIcp::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    Configurable::configuration(properties);
    std::vector<int> modes;
    // Written as flat pairs, the same layout that configure() reads back. An empty map is written
    // as an empty list, which configure() takes as "no overrides".
    for (auto const& [region, mode] : m_modePerRegion)
    {
      modes.push_back(region);
      modes.push_back(static_cast<int>(mode));
    }
    properties->setParam("correspondenceModePerRegion", modes);
    properties->setParamAttributes(
        "correspondenceModePerRegion",
        "label: 'Corresp. mode per region', tooltip: 'Whitespace-separated pairs of region and correspondence mode "
        "(0, 1, 2: Nearest of fixed in moving, nearest of moving in fixed, nearest bidirectional)'");
    std::vector<double> weights;
    for (auto const& [region, weight] : m_weightPerRegion)
    {
      // Each int of the usual 32 bits has an exact double value, so the region id passes the
      // whole-number test when it is read again.
      weights.push_back(static_cast<double>(region));
      weights.push_back(weight);
    }
    properties->setParam("weightPerRegion", weights);
    properties->setParamAttributes("weightPerRegion",
                                   "label: 'Weight per region', tooltip: 'Whitespace-separated pairs of region and "
                                   "weight'");
  }

  void DeformableIcp::setRegions(Eigen::VectorXi const* fixedRegions, Eigen::VectorXi const* movingRegions)
  {
    // Keeps the pointers and not the labels, so both vectors must stay alive and unchanged through
    // compute(). Sizes and shared labels are checked there, in prepareRegions().
    m_fixedRegions = fixedRegions;
    m_movingRegions = movingRegions;
  }

  void DeformableIcp::setCorrespondenceModePerRegion(std::map<int, CorrespondenceMode> const& modes)
  {
    // Skips the copy when the caller hands back this object's own map.
    if (&modes != &m_modePerRegion)
      m_modePerRegion = modes;
  }

  void DeformableIcp::setWeightPerRegion(std::map<int, double> const& weights)
  {
    if (&weights != &m_weightPerRegion)
      m_weightPerRegion = weights;
  }

  void DeformableIcp::setCustomTerm(CustomMatrixPart matrixPart, CustomRhsPart rhsPart)
  {
    // Both parts are evaluated in every deformable iteration and added to the matrix and the
    // right-hand side. The unknown of that system is the displacement from the positions at the
    // start of the stage, so the custom parts must be stated for that displacement and not for the
    // positions. Either may be empty and is then left out.
    m_customMatrix = std::move(matrixPart);
    m_customRhs = std::move(rhsPart);
  }

  DeformableIcp::CorrespondenceMode DeformableIcp::correspondenceModeForRegion(int region) const
  {
    // A region without an entry of its own follows the global mode, so changing the property also
    // changes those regions.
    auto const it = m_modePerRegion.find(region);
    return it != m_modePerRegion.end() ? it->second : p_correspondenceMode.value();
  }

  double DeformableIcp::weightForRegion(int region) const
  {
    // A bidirectional region enters the system twice, once per direction, and the factor 0.5 keeps
    // its total influence level with a one-way region. A configured weight of 3 thus gives 1.5 for
    // each direction.
    double weight = correspondenceModeForRegion(region) == NearestBidirectional ? 0.5 : 1.0;
    if (auto const it = m_weightPerRegion.find(region); it != m_weightPerRegion.end())
      weight *= it->second;
    return weight;
  }

  // ---- Correspondences -----------------------------------------------------------------------------------------

  void DeformableIcp::prepareRegions(MatX3 const& F, MatX3 const& P)
  {
    // These counts stand for whole point sets and remain valid if regions are ignored below. A
    // direction that the mode does not use has count 0, and later steps skip it on that basis.
    CorrespondenceMode const mode = p_correspondenceMode;
    m_fixedCorrespondenceCount = mode != NearestOfMovingInFixed ? static_cast<int>(F.rows()) : 0;
    m_movingCorrespondenceCount = mode != NearestOfFixedInMoving ? static_cast<int>(P.rows()) : 0;
    m_regionIds.clear();
    m_regionsActive = false;

    if (!m_fixedRegions && !m_movingRegions)
      return;
    if (!m_fixedRegions || !m_movingRegions)
    {
      Log::log(Log::Warning, kDeformableIcpCategory,
               "Regions must be provided for both sets of points or for none. Ignoring regions.");
      return;
    }
    if (m_fixedRegions->size() != F.rows() || m_movingRegions->size() != P.rows())
    {
      Log::log(Log::Warning, kDeformableIcpCategory, "Size of regions array must match number of points. Ignoring regions.");
      return;
    }
    // The sets remove duplicates and sort the labels, which fixes the region order for the whole
    // run. Negative labels take no part: fixed labels {-1, 0, 2} and moving labels {0, 2, 3} leave
    // regions 0 and 2.
    std::set<int> const fixedLabels(m_fixedRegions->begin(), m_fixedRegions->end());
    std::set<int> const movingLabels(m_movingRegions->begin(), m_movingRegions->end());
    for (int label : fixedLabels)
      if (label >= 0 && movingLabels.contains(label))
        m_regionIds.push_back(label);
    if (m_regionIds.empty())
    {
      Log::log(Log::Warning, kDeformableIcpCategory,
               "Intersection between regions of fixed and moving points is empty. Ignoring regions.");
      return;
    }

    // Lists the point indices region after region, with offsets marking the borders: region i
    // occupies offsets[i] up to but excluding offsets[i + 1]. Labels (1, 0, 1) with regions 0 and
    // 1 give offsets 0, 1, 3, so region 0 has one point and region 1 has two.
    auto const group = [this](Eigen::VectorXi const& labels, Eigen::VectorXi& indices, std::vector<int>& offsets)
    {
      std::vector<int> all;
      offsets.assign(1, 0);
      for (int region : m_regionIds)
      {
        Eigen::VectorXi const found = DeformableIcpUtils::findInVecXi(labels, region);
        all.insert(all.end(), found.begin(), found.end());
        offsets.push_back(static_cast<int>(all.size()));
      }
      indices = DeformableIcpUtils::vecIntToVecXi(all);
    };
    group(*m_fixedRegions, m_fixedRegionIndices, m_fixedRegionOffsets);
    group(*m_movingRegions, m_movingRegionIndices, m_movingRegionOffsets);

    if (p_verbose)
      Log::write(Log::Info, kDeformableIcpCategory, "Using {} region{}:", m_regionIds.size(), m_regionIds.size() >= 2 ? "s" : "");

    // The counts are rebuilt from the regions, since points with other labels and directions
    // switched off by a region's mode yield no correspondences.
    m_fixedCorrespondenceCount = 0;
    m_movingCorrespondenceCount = 0;
    // Sized for the case that every region uses both directions; the unused tail is cut off after
    // the loop.
    m_fixedCorrespondenceWeights.resize(m_fixedRegionIndices.size());
    m_movingCorrespondenceWeights.resize(m_movingRegionIndices.size());
    m_movingCorrespondenceIndices.resize(m_movingRegionIndices.size());
    for (std::size_t i = 0; i < m_regionIds.size(); ++i)
    {
      CorrespondenceMode const regionMode = correspondenceModeForRegion(m_regionIds[i]);
      double const weight = weightForRegion(m_regionIds[i]);
      int const fixedCount = m_fixedRegionOffsets[i + 1] - m_fixedRegionOffsets[i];
      int const movingCount = m_movingRegionOffsets[i + 1] - m_movingRegionOffsets[i];
      if (regionMode != NearestOfMovingInFixed)
      {
        // Blocks are appended in region order. prepareIteration() fills matches and targets in the
        // same order, and that is what makes entry k of the weights belong to correspondence k.
        m_fixedCorrespondenceWeights.segment(m_fixedCorrespondenceCount, fixedCount).setConstant(weight);
        m_fixedCorrespondenceCount += fixedCount;
      }
      if (regionMode != NearestOfFixedInMoving)
      {
        m_movingCorrespondenceWeights.segment(m_movingCorrespondenceCount, movingCount).setConstant(weight);
        // Records which moving point each moving-side correspondence belongs to, because skipped
        // regions make this list shorter than m_movingRegionIndices.
        m_movingCorrespondenceIndices.segment(m_movingCorrespondenceCount, movingCount) =
            m_movingRegionIndices.segment(m_movingRegionOffsets[i], movingCount);
        m_movingCorrespondenceCount += movingCount;
      }
      if (p_verbose)
        Log::write(Log::Info, kDeformableIcpCategory, "Region {}: {} fixed and {} moving points, {}, weight {}", m_regionIds[i],
                   fixedCount, movingCount, modeName(regionMode), weight);
    }
    // conservativeResize keeps the values already written, which a plain resize would not
    // guarantee.
    m_fixedCorrespondenceWeights.conservativeResize(m_fixedCorrespondenceCount);
    m_movingCorrespondenceWeights.conservativeResize(m_movingCorrespondenceCount);
    m_movingCorrespondenceIndices.conservativeResize(m_movingCorrespondenceCount);
    // Set last, so each early return above leaves the run in the mode without regions.
    m_regionsActive = true;
  }

  bool DeformableIcp::prepareNnsFixed(MatX3 const& F)
  {
    m_nnsTimer.resume();
    // Fixed points do not move, so their search indexes are built once per run, while those for
    // the moving points are rebuilt in each search. Slot i belongs to region i and stays null for
    // a region whose mode does not search the fixed points.
    m_fixedIndexSearches.clear();
    bool built = true;
    if (m_regionsActive)
    {
      m_fixedIndexSearches.resize(m_regionIds.size());
      for (std::size_t i = 0; i < m_regionIds.size() && built; ++i)
      {
        if (correspondenceModeForRegion(m_regionIds[i]) == NearestOfFixedInMoving)
          continue;
        Eigen::VectorXi const rows = m_fixedRegionIndices.segment(m_fixedRegionOffsets[i], m_fixedRegionOffsets[i + 1] -
                                                                                               m_fixedRegionOffsets[i]);
        m_fixedIndexSearches[i] = DeformableIcpUtils::nnsBuild(pickRows(F, rows));
        if (!m_fixedIndexSearches[i])
        {
          Log::log(Log::Error, kDeformableIcpCategory,
                   fmt::format("Failed to build nearest neighbor search index for region {} of fixed points.",
                               m_regionIds[i]));
          // Ends the loop through its condition instead of returning, so that the timer is still
          // paused below.
          built = false;
        }
      }
    }
    else if (p_correspondenceMode != NearestOfFixedInMoving)
    {
      m_fixedIndexSearches.push_back(DeformableIcpUtils::nnsBuild(F));
      if (!m_fixedIndexSearches.front())
      {
        Log::log(Log::Error, kDeformableIcpCategory, "Failed to build nearest neighbor search index for fixed points.");
        built = false;
      }
    }
    m_nnsTimer.pause();
    return built;
  }

  bool DeformableIcp::checkSearch(Eigen::VectorXi const& matches, Eigen::Index expected, char const* what)
  {
    // Every query needs its match: a failed search must not leave correspondences to stale or missing points.
    if (matches.size() == expected)
      return true;
    // Callers answer a false result by returning code 1, which ends the whole run.
    Log::write(Log::Error, kDeformableIcpCategory, "Nearest neighbor search for {} failed.", what);
    return false;
  }

  MatX3 DeformableIcp::fixedSideTargets(MatX3 const& F, Eigen::VectorXi const* fixedRows, MatX3 const& P,
                                        Eigen::VectorXi const& matches)
  {
    // A null fixedRows means all fixed points in their own order. Row k of the result belongs to
    // matches[k], a row of the whole P.
    MatX3 const fixedPoints = fixedRows ? pickRows(F, *fixedRows) : F;
    // The hook takes precedence over normals and decides the targets itself. Without a hook,
    // m_fixedNormals must be set, which the callers ensure before they call this.
    if (m_processing)
      return m_processing(m_info, fixedPoints, P, &matches);
    // The matched moving point is projected onto the tangent plane of its fixed point, so sliding
    // along the surface costs nothing and only the distance along the normal counts.
    MatX3 const normals = fixedRows ? pickRows(*m_fixedNormals, *fixedRows) : *m_fixedNormals;
    return pointToPlaneProjection(pickRows(P, matches), fixedPoints, normals);
  }

  MatX3 DeformableIcp::movingSideTargets(MatX3 const& F, MatX3 const& P, Eigen::VectorXi const* movingRows,
                                         Eigen::VectorXi const& matches)
  {
    // Here the moving point is the query and matches holds rows of the whole F, so normals are
    // looked up through matches too. A null movingRows pairs row k of P with matches[k].
    MatX3 const matched = pickRows(F, matches);
    if (m_processing)
      return m_processing(m_info, matched, P, movingRows);
    if (m_fixedNormals)
      return pointToPlaneProjection(movingRows ? pickRows(P, *movingRows) : P, matched,
                                    pickRows(*m_fixedNormals, matches));
    // Without hook or normals the target is the matched fixed point itself, which gives
    // point-to-point distances.
    return matched;
  }

  int DeformableIcp::prepareIteration(MatX3 const& F, MatX3 const& P)
  {
    // The first iteration of a stage after another reuses what the last iteration of that stage found.
    if (m_info.iteration == 0 && std::isfinite(m_info.rmse))
      return 0;
    // Finds correspondences and targets for the current P, updates the error in m_info and runs
    // the stop tests. The return value says whether the run can go on (0), failed (1) or was
    // cancelled (8); a regular end of the stage is reported through m_info.stopReason instead.
    m_nnsTimer.resume();
    struct PauseOnExit
    {
      // Pauses the timer on each way out, including the error returns in the middle of the search.
      Timer& timer;
      ~PauseOnExit() { timer.pause(); }
    } const pause{m_nnsTimer};

    // Saved before m_info.rmse is overwritten, because the change between iterations is one of the
    // stop tests.
    double const previousRmse = m_info.rmse;
    double squaredError = 0.0;
    bool const useTargetsOfHook = static_cast<bool>(m_processing);
    bool const useNormals = !useTargetsOfHook && m_fixedNormals;

    if (!m_regionsActive)
    {
      CorrespondenceMode const mode = p_correspondenceMode;
      if (mode != NearestOfMovingInFixed)
      {
        // Built anew for each search because P has moved since the last one.
        std::unique_ptr<NearestNeighborSearch> const movingIndex = DeformableIcpUtils::nnsBuild(P);
        if (!movingIndex)
        {
          Log::log(Log::Error, kDeformableIcpCategory, "Failed to build nearest neighbor search index for moving points.");
          return 1;
        }
        m_fixedMatches = DeformableIcpUtils::nnsFind(*movingIndex, F);
        if (!checkSearch(m_fixedMatches, F.rows(), "fixed points"))
          return 1;
        if (useTargetsOfHook || useNormals)
        {
          m_fixedTargets = fixedSideTargets(F, nullptr, P, m_fixedMatches);
          // m_fixedTargetSource lets later steps read the targets without knowing where they are
          // held. Plain point-to-point runs aim it at F itself and save a copy per iteration.
          m_fixedTargetSource = &m_fixedTargets;
        }
        else
          m_fixedTargetSource = &F;
        squaredError += squaredDistanceSum(*m_fixedTargetSource, P, &m_fixedMatches) / m_fixedCorrespondenceCount;
      }
      if (mode != NearestOfFixedInMoving)
      {
        // This index exists because prepareNnsFixed() builds it under the same condition on the
        // mode.
        Eigen::VectorXi const matches = DeformableIcpUtils::nnsFind(*m_fixedIndexSearches.front(), P);
        if (!checkSearch(matches, P.rows(), "moving points"))
          return 1;
        m_movingTargets = movingSideTargets(F, P, nullptr, matches);
        squaredError += squaredDistanceSum(m_movingTargets, P, nullptr) / m_movingCorrespondenceCount;
        // The two means were added above, so halving gives their average and keeps the error
        // comparable with that of a one-way search.
        if (mode == NearestBidirectional)
          squaredError /= 2.0;
      }
    }
    else
    {
      // The sizes come from prepareRegions(), and the blocks written below fill them exactly as
      // long as both loops visit the regions in the same order and under the same mode tests.
      m_fixedMatches.resize(m_fixedCorrespondenceCount);
      m_fixedTargets.resize(m_fixedCorrespondenceCount, 3);
      m_movingTargets.resize(m_movingCorrespondenceCount, 3);
      m_fixedTargetSource = &m_fixedTargets;
      Eigen::Index fixedPosition = 0;
      Eigen::Index movingPosition = 0;
      double regionSum = 0.0;
      double weightSum = 0.0;
      for (std::size_t i = 0; i < m_regionIds.size(); ++i)
      {
        int const region = m_regionIds[i];
        CorrespondenceMode const mode = correspondenceModeForRegion(region);
        double const weight = weightForRegion(region);
        Eigen::VectorXi const fixedRows = m_fixedRegionIndices.segment(
            m_fixedRegionOffsets[i], m_fixedRegionOffsets[i + 1] - m_fixedRegionOffsets[i]);
        Eigen::VectorXi const movingRows = m_movingRegionIndices.segment(
            m_movingRegionOffsets[i], m_movingRegionOffsets[i + 1] - m_movingRegionOffsets[i]);
        double contribution = 0.0;
        int directions = 0;
        if (mode != NearestOfMovingInFixed)
        {
          // Searching only among points of the same region is what keeps a match from crossing a
          // region border.
          std::unique_ptr<NearestNeighborSearch> const movingIndex =
              DeformableIcpUtils::nnsBuild(pickRows(P, movingRows));
          if (!movingIndex)
          {
            Log::log(
                Log::Error, kDeformableIcpCategory,
                fmt::format("Failed to build nearest neighbor search index for region {} of moving points.", region));
            return 1;
          }
          Eigen::VectorXi const found = DeformableIcpUtils::nnsFind(*movingIndex, pickRows(F, fixedRows));
          if (!checkSearch(found, fixedRows.size(), "fixed points"))
            return 1;
          // The search numbers points within the region, so its results must be translated to rows
          // of the whole set. With movingRows = (4, 7, 9), a found index of 1 becomes row 7.
          Eigen::VectorXi matches(found.size());
          for (Eigen::Index k = 0; k < found.size(); ++k)
            matches[k] = movingRows[found[k]];
          m_fixedMatches.segment(fixedPosition, matches.size()) = matches;
          MatX3 const block =
              (useTargetsOfHook || useNormals) ? fixedSideTargets(F, &fixedRows, P, matches) : pickRows(F, fixedRows);
          m_fixedTargets.middleRows(fixedPosition, block.rows()) = block;
          fixedPosition += block.rows();
          // Divides by the correspondence count of all regions and not of this one, so the
          // regional parts add up to a mean over all fixed-side correspondences.
          contribution = weight * squaredDistanceSum(block, P, &matches) / m_fixedCorrespondenceCount;
          directions = 1;
        }
        if (mode != NearestOfFixedInMoving)
        {
          Eigen::VectorXi const found = DeformableIcpUtils::nnsFind(*m_fixedIndexSearches[i], pickRows(P, movingRows));
          if (!checkSearch(found, movingRows.size(), "moving points"))
            return 1;
          // The same translation for the other direction, this time from positions within the
          // region to rows of F.
          Eigen::VectorXi matches(found.size());
          for (Eigen::Index k = 0; k < found.size(); ++k)
            matches[k] = fixedRows[found[k]];
          MatX3 const block = movingSideTargets(F, P, &movingRows, matches);
          m_movingTargets.middleRows(movingPosition, block.rows()) = block;
          movingPosition += block.rows();
          contribution += weight * squaredDistanceSum(block, P, &movingRows) / m_movingCorrespondenceCount;
          directions += 1;
        }
        // Each mode takes at least one of the two branches, so directions is 1 or 2 and the
        // division is valid.
        regionSum += contribution / directions;
        weightSum += weight;
      }
      // Removes the overall size of the weights from the error. One bidirectional region has
      // weight 0.5; with direction means a and b the sum is 0.5(a + b) / 2 = 0.25(a + b), and the
      // factor 1 / 0.5 gives (a + b) / 2, the same as a run without regions. compute() has made
      // sure that weightSum is positive.
      squaredError = regionSum * (static_cast<double>(m_regionIds.size()) / weightSum);
    }

    m_info.rmse = std::sqrt(squaredError);
    // Dividing by the spread of the fixed points makes the stop thresholds independent of the unit
    // of length.
    m_info.relRmse = m_info.rmse / m_scale;
    m_info.relRmseDiff = std::abs(previousRmse - m_info.rmse) / m_scale; // +infinity at the first iteration

    // Stop tests; the first that matches wins, an earlier reason of the stage stays when none matches.
    AdvancedProperties const& advanced = *p_advanced;
    // λ is set in the deformable stage alone, so the first test is skipped during pre-alignment.
    // Without a relaxation limit the stage ends once λ has fallen to the stopping value; with one
    // it ends when λ, growing again, reaches that limit. The test on the change of the error is
    // left out in phase 4, where a small change between two values of λ does not mean that the
    // schedule is finished.
    if (m_info.lambda &&
        ((!advanced.p_relaxationLogLambda.value() && *m_info.lambda <= std::pow(10.0, p_stoppingLogLambda.value())) ||
         (advanced.p_relaxationLogLambda.value() && m_lambdaFactor > 1.0 &&
          *m_info.lambda >= std::pow(10.0, *advanced.p_relaxationLogLambda.value()))))
      m_info.stopReason = 1;
    else if (m_info.relRmse <= advanced.p_stoppingRelRmse / 100.0)
      m_info.stopReason = 2;
    else if (m_info.phase != 4 && m_info.relRmseDiff <= advanced.p_stoppingRelRmseDiff / 100.0)
      m_info.stopReason = 3;
    else if (m_info.iteration >= advanced.p_maxIter)
      m_info.stopReason = 4;

    // The callback comes first in the condition, so it also sees the final iteration of a stage.
    // Its refusal counts only if no other reason to stop was found.
    if (m_callback && !m_callback(m_info) && m_info.stopReason == 0)
      m_info.stopReason = 5;
    // Cancellation goes out as a result code and not as a stop reason, so it ends the whole run
    // and not just this stage. The moving points keep their last completed update.
    if (task()->wasCanceled())
      return 8;
    // Iteration 0 evaluates the starting position before this stage has moved anything, so it is
    // no progress step.
    if (m_info.iteration > 0)
      task()->incrementStep(1);
    return 0;
  }

  // ---- Stages --------------------------------------------------------------------------------------------------

  int DeformableIcp::checkInputs(MatX3 const& F, MatX3 const& X)
  {
    if (F.rows() == 0 || X.rows() == 0)
    {
      Log::log(Log::Error, kDeformableIcpCategory, "Fixed and moving points must not be empty.");
      return 2;
    }
    // Rejects NaN and infinity up front, since a single such coordinate would spread through
    // centroids, scale and error.
    if (!F.allFinite() || !X.allFinite())
    {
      Log::log(Log::Error, kDeformableIcpCategory, "Fixed and moving points must have finite coordinates.");
      return 2;
    }
    if (m_fixedNormals)
    {
      if (m_processing)
        Log::log(Log::Warning, kDeformableIcpCategory,
                 "Normals and pre-iteration processing of fixed points cannot be used both. Using pre-iteration "
                 "processing only.");
      // Checked even when the hook replaces the normals, so a mismatch ends the run in both cases.
      if (m_fixedNormals->rows() != F.rows())
      {
        Log::log(Log::Error, kDeformableIcpCategory, "Number of rows in fixed normals must be equal to number of fixed points.");
        return 2;
      }
    }
    if (m_extraction)
    {
      // The matrix maps the moving points to the points that take part in the matching: one column
      // per moving point and one row per evaluated point. The number of rows may therefore differ
      // from the number of moving points.
      if (m_extraction->cols() != X.rows())
      {
        Log::log(Log::Error, kDeformableIcpCategory,
                 "Number of columns in extraction-or-interpolation matrix must be equal to number of moving points.");
        return 2;
      }
      if (m_extraction->rows() == 0)
      {
        Log::log(Log::Error, kDeformableIcpCategory, "The extraction-or-interpolation matrix must have rows.");
        return 2;
      }
    }
    return 0;
  }

  int DeformableIcp::compute(MatX3 const& fixedPoints, MatX3& movingPoints)
  {
    // Order of a run: check inputs, prepare regions and fixed indexes, optionally align centroids,
    // optionally pre-align, then deform. Returns 0 on success, 1 for a failed search or solve, 2
    // for unusable input and 8 when cancelled. movingPoints is updated in place, so after a later
    // failure it holds the last position reached.
    for (Timer* timer : {&m_nnsTimer, &m_umeyamaTimer, &m_assemblyTimer, &m_solveTimer})
    {
      timer->reset();
      timer->pause();
    }
    m_cgSolves = 0;
    m_factorizations = 0;
    std::unique_ptr<Progress::Task> ownTask;
    if (!m_ownerTask)
      ownTask = std::make_unique<Progress::Task>(nullptr, 0, "Preparing...");
    m_task = m_ownerTask ? m_ownerTask : ownTask.get();
    // Clears m_task on every return. It is declared after ownTask and so destroyed before it,
    // which means the member does not outlive a task owned by this call.
    struct ForgetTask
    {
      Progress::Task*& task;
      ~ForgetTask() { task = nullptr; }
    } const forget{m_task};

    // Working copy of the factor, because the deformable stage inverts it when relaxation begins
    // while the property must keep the configured value.
    m_lambdaFactor = p_lambdaReductionFactor;
    // The fresh info carries an infinite error, which makes the first prepareIteration() of the
    // run search for correspondences instead of reusing those of an earlier run.
    m_info = IterationInfo{};
    if (int const invalid = checkInputs(fixedPoints, movingPoints); invalid != 0)
      return invalid;
    if (m_extraction)
      updateExtracted(movingPoints);
    // P is a reference to the points that are matched: the extracted points if there is a matrix,
    // otherwise movingPoints itself. Changes to X therefore show up in P directly or after
    // updateExtracted(), without rebinding it.
    MatX3 const& P = m_extraction ? m_extractedMovingPoints : movingPoints;

    prepareRegions(fixedPoints, P);
    if (m_regionsActive)
    {
      // Region weights are the owner's to set; a run without positive total weight has no error to minimise.
      double total = 0.0;
      bool negative = false;
      for (int region : m_regionIds)
      {
        total += weightForRegion(region);
        negative = negative || weightForRegion(region) < 0.0;
      }
      // The negated comparison also catches a NaN total. Single regions may have weight 0 as long
      // as another shared region has a positive one.
      if (negative || !(total > 0.0))
      {
        Log::log(Log::Error, kDeformableIcpCategory, "Region weights must not be negative and must not all be zero.");
        return 2;
      }
    }
    if (!prepareNnsFixed(fixedPoints))
      return 1;

    Eigen::RowVector3d const centroid = fixedPoints.colwise().mean();
    // Root mean square distance of the fixed points from their centroid. Points (0,0,0) and
    // (2,0,0) have centroid (1,0,0) and scale sqrt((1 + 1) / 2) = 1, so an error of 0.01 counts as
    // 1 %.
    m_scale = std::sqrt((fixedPoints.rowwise() - centroid).rowwise().squaredNorm().sum() /
                        static_cast<double>(fixedPoints.rows()));
    m_info = IterationInfo{};

    if (p_firstAlignCentroids)
      if (int const result = alignCentroids(fixedPoints, movingPoints, P); result != 0)
        return result;
    task()->setNumSteps(p_advanced->p_maxIter);
    if (p_preAlignment != None)
    {
      if (int const result = alignIteratively(fixedPoints, movingPoints, P, false); result != 0)
        return result;
      if (p_preAlignment == RigidThenRigidAndScaling)
      {
        // The rigid stage ended with a stop reason. The next stage reuses that last evaluation
        // without testing again, so without this reset it would return before its first update.
        m_info.stopReason = 0;
        if (int const result = alignIteratively(fixedPoints, movingPoints, P, true); result != 0)
          return result;
      }
    }
    // Returns before the regularization matrix is looked at, so a pure pre-alignment works without
    // one.
    if (p_onlyPreAlignment)
      return 0;
    int const result = deformIteratively(fixedPoints, movingPoints, P);
    if (result == 0 && p_verbose)
    {
      Log::log(Log::Info, kDeformableIcpCategory, "Nearest neighbor search: " + m_nnsTimer.formatPassed());
      Log::log(Log::Info, kDeformableIcpCategory, "Umeyama: " + m_umeyamaTimer.formatPassed());
      Log::log(Log::Info, kDeformableIcpCategory, "Matrix assembly: " + m_assemblyTimer.formatPassed());
      Log::log(Log::Info, kDeformableIcpCategory, "Linear solve: " + m_solveTimer.formatPassed());
    }
    return result;
  }

  void DeformableIcp::updateExtracted(MatX3 const& X)
  {
    // Must follow each change of X when a matrix is set; otherwise the next search would use
    // outdated points. Without a matrix P is X and there is nothing to refresh.
    if (m_extraction)
      m_extractedMovingPoints = *m_extraction * X;
  }

  void DeformableIcp::setTaskStage(std::string const& description)
  {
    task()->setDescription(description);
    task()->setCurrentStep(0);
    if (p_verbose)
      Log::log(Log::Info, kDeformableIcpCategory, description);
  }

  int DeformableIcp::alignCentroids(MatX3 const& F, MatX3& X, MatX3 const& P)
  {
    m_info.phase = 1;
    setTaskStage("Registering (centroids)...");
    Eigen::RowVector3d fixedCentroid;
    Eigen::RowVector3d movingCentroid;
    if (m_regionsActive)
    {
      // Uses all points of the shared regions, whatever their mode or weight, so points outside
      // these regions do not pull on the offset.
      fixedCentroid = pickRows(F, m_fixedRegionIndices).colwise().mean();
      movingCentroid = pickRows(P, m_movingRegionIndices).colwise().mean();
    }
    else
    {
      fixedCentroid = F.colwise().mean();
      movingCentroid = P.colwise().mean();
    }
    // The offset is measured on P but applied to X. With an extraction matrix, P shifts by the
    // same amount when the rows of that matrix sum to 1.
    X.rowwise() += fixedCentroid - movingCentroid;
    updateExtracted(X);
    // Evaluates the shifted points right away; the following stage starts from these
    // correspondences instead of searching again.
    return prepareIteration(F, P);
  }

  int DeformableIcp::alignIteratively(MatX3 const& F, MatX3& X, MatX3 const& P, bool withScaling)
  {
    m_info.phase = withScaling ? 3 : 2;
    setTaskStage(std::string("Registering  (rigid") + (withScaling ? " + scaling)..." : ")..."));
    // The loop has no condition and ends through the returns below: an error or cancellation, or a
    // stop reason.
    for (m_info.iteration = 0;; ++m_info.iteration)
    {
      if (int const result = prepareIteration(F, P); result != 0)
        return result;
      // Tested before the next update, so on leaving, the stored matches and targets still belong
      // to the current X. The next stage relies on this when it reuses them.
      if (m_info.stopReason != 0)
        return 0;

      m_umeyamaTimer.resume();
      // Correspondences of both directions are stacked into one fit, fixed side first, with row k
      // of targets paired with row k of sources.
      Eigen::Index const nF = m_fixedCorrespondenceCount;
      Eigen::Index const nM = m_movingCorrespondenceCount;
      MatX3 targets(nF + nM, 3);
      MatX3 sources(nF + nM, 3);
      Eigen::VectorXd weights;
      if (nF > 0)
      {
        targets.topRows(nF) = *m_fixedTargetSource;
        sources.topRows(nF) = pickRows(P, m_fixedMatches);
      }
      if (nM > 0)
      {
        targets.bottomRows(nM) = m_movingTargets;
        // Without regions each moving point is a query, so P is already in correspondence order.
        sources.bottomRows(nM) = m_regionsActive ? pickRows(P, m_movingCorrespondenceIndices) : P;
      }
      if (nF > 0 && nM > 0)
      {
        // Both directions weigh the same in total.
        double const total = static_cast<double>(nF + nM);
        // Each side is weighted with the size of the other. For 100 fixed-side and 300 moving-side
        // pairs the weights are 0.75 and 0.25, and both sides total 75. Region weights are
        // multiplied on top.
        weights.resize(nF + nM);
        weights.head(nF).setConstant(static_cast<double>(nM) / total);
        weights.tail(nM).setConstant(static_cast<double>(nF) / total);
        if (m_regionsActive)
        {
          weights.head(nF) = weights.head(nF).cwiseProduct(m_fixedCorrespondenceWeights);
          weights.tail(nM) = weights.tail(nM).cwiseProduct(m_movingCorrespondenceWeights);
        }
      }
      else if (m_regionsActive)
        weights = nF > 0 ? m_fixedCorrespondenceWeights : m_movingCorrespondenceWeights;
      // weights stays empty for a one-way run without regions, and the null pointer then stands
      // for an unweighted fit.
      Eigen::VectorXd const* weightsOrNone = weights.size() > 0 ? &weights : nullptr;

      // The RANSAC group is optional, and a null pointer selects the plain fit over all pairs.
      RansacProperties const* ransac = p_preAlignmentRansac.get();
      DeformableIcpUtils::Similarity const similarity =
          ransac ? DeformableIcpUtils::umeyamaRansac(ransac->p_subsetSize, ransac->p_inlierThreshold, targets, sources,
                                                     weightsOrNone, withScaling, false, ransac->p_maxIterations)
                 : DeformableIcpUtils::umeyama(targets, sources, weightsOrNone, withScaling, false);
      // The transform is fitted to the evaluated points but applied to all moving points; P is
      // then derived again from the result.
      X = DeformableIcpUtils::applySimilarity(similarity, X);
      updateExtracted(X);
      m_umeyamaTimer.pause();
    }
  }

  void DeformableIcp::addDataTerm(Eigen::VectorXi const& rows, Eigen::VectorXd const* weights, MatX3 const& targets,
                                  double count, MatX3 const& X0, Eigen::VectorXd& diagonal, SparseMatrix& A,
                                  MatX3& B) const
  {
    // Adds one direction of the data term to the normal equations. Without an extraction matrix
    // the quadratic part goes into diagonal and A is left alone; with one it goes straight into A
    // and diagonal is not touched.
    if (!m_extraction)
    {
      // Sᵀ W S is diagonal and Sᵀ W (T − S X₀) a scatter of the residuals when S only selects points.
      for (Eigen::Index k = 0; k < rows.size(); ++k)
      {
        // Dividing by the number of correspondences turns the sum into a mean, so the balance
        // against λ does not shift with the number of points.
        double const w = (weights ? (*weights)[k] : 1.0) / count;
        diagonal[rows[k]] += w;
        // Adds up because one point can be matched several times: two of 4 unweighted pairs on row
        // 5 give diagonal[5] = 0.25 + 0.25 = 0.5. The residual is taken from X0 and not from the
        // current position, since the unknown is the whole displacement since X0.
        B.row(rows[k]) += w * (targets.row(k) - X0.row(rows[k]));
      }
      return;
    }
    SparseMatrix const S = selection(rows, m_extraction->rows(), m_extraction);
    Eigen::VectorXd const w =
        weights ? Eigen::VectorXd(*weights / count) : Eigen::VectorXd::Constant(rows.size(), 1.0 / count).eval();
    // weighted is W S, so its transpose is Sᵀ W and serves the right-hand side as well.
    SparseMatrix const weighted = w.asDiagonal() * S;
    A += SparseMatrix(S.transpose() * weighted);
    B += weighted.transpose() * (targets - S * X0);
  }

  int DeformableIcp::deformIteratively(MatX3 const& F, MatX3& X, MatX3 const& P)
  {
    m_info.phase = 4;
    AdvancedProperties const& advanced = *p_advanced;
    // Number of solves until λ reaches its stopping value. From 10³ down to 10⁻² with factor 0.5
    // this is ceil(-5 / -0.301) + 1 = 18: solve 18 uses 1000 · 0.5¹⁷ ≈ 0.0076, the first value not
    // above 0.01.
    double const steps =
        std::ceil((p_stoppingLogLambda - p_initLogLambda) / std::log10(p_lambdaReductionFactor.value())) + 1.0;
    // The count is negative when the stopping value lies well above the start value, hence the
    // lower bound of 0.
    task()->setNumSteps(static_cast<int>(std::clamp(steps, 0.0, static_cast<double>(advanced.p_maxIter.value()))));

    Eigen::Index const n = X.rows();
    if (!m_regularization)
    {
      Log::log(Log::Error, kDeformableIcpCategory, "Regularization matrix not available.");
      return 2;
    }
    if (m_regularization->cols() != n)
    {
      Log::log(Log::Error, kDeformableIcpCategory,
               "Number of columns in regularization matrix must be equal to number of moving "
               "points.");
      return 2;
    }
    // One weight per row of L: Lᵀ · diag(w) · L needs exactly that many.
    if (m_regularizationWeights && m_regularizationWeights->size() != m_regularization->rows())
    {
      Log::log(Log::Error, kDeformableIcpCategory,
               "Number of regularization weights must be equal to number of rows of the "
               "regularization matrix.");
      return 2;
    }
    setTaskStage("Registering (deformable)...");

    // Reference for the whole stage. Each iteration solves for the displacement from here, so the
    // regularization acts on the total deformation and not on the step since the last iteration.
    MatX3 const X0 = X;
    SparseMatrix const& L = *m_regularization;
    // Does not depend on the positions, so it is formed once and merely scaled by λ in each
    // iteration.
    SparseMatrix const regulariser = m_regularizationWeights
                                         ? SparseMatrix(L.transpose() * m_regularizationWeights->asDiagonal() * L)
                                         : SparseMatrix(L.transpose() * L);
    m_info.lambda = std::pow(10.0, p_initLogLambda.value());
    // Clears the reason left by pre-alignment, which would otherwise end this stage before its
    // first solve.
    m_info.stopReason = 0;
    MatX3 D = MatX3::Zero(n, 3);
    // Lives for the whole stage, so its solve and factorization counts cover all iterations and
    // are read once at the end.
    DeformableIcpUtils::CgWithReusedCholeskyPreconditioning solver;
    solver.setTolerance(advanced.p_conjGradTolerance);
    solver.setMaxIterations(advanced.p_conjGradMaxIterations);
    // Copies the counts on every way out, also after a failed solve or a cancellation. Declared
    // after solver, it is destroyed first and can still read it.
    struct CountSolves
    {
      DeformableIcp& icp;
      DeformableIcpUtils::CgWithReusedCholeskyPreconditioning const& solver;
      ~CountSolves()
      {
        icp.m_cgSolves = solver.cgSolveCount();
        icp.m_factorizations = solver.factorizationCount();
      }
    } const count{*this, solver};

    for (m_info.iteration = 0;; ++m_info.iteration)
    {
      if (int const result = prepareIteration(F, P); result != 0)
        return result;
      if (m_info.stopReason != 0)
        return 0;
      if (m_info.iteration > 0)
      {
        // Gets this far with λ at its stopping value only if a relaxation limit is set, as the
        // stop test would have ended the stage otherwise. With factor 0.5 and stopping value 0.01,
        // λ = 0.0076 turns the factor into 2 and the next λ is 0.0153. The test for a factor below
        // 1 lets the inversion happen once.
        if (*m_info.lambda <= std::pow(10.0, p_stoppingLogLambda.value()) && m_lambdaFactor < 1.0)
          m_lambdaFactor = 1.0 / m_lambdaFactor; // relaxation: from now on λ grows again
        *m_info.lambda *= m_lambdaFactor;
      }

      m_assemblyTimer.resume();
      // System of this iteration: (λ Lᵀ L + Sᵀ W S) D = Sᵀ W (T − S X0), with Lᵀ L weighted if
      // weights are set and the data parts summed over the directions in use.
      SparseMatrix A = *m_info.lambda * regulariser;
      MatX3 B = MatX3::Zero(n, 3);
      Eigen::VectorXd diagonal = Eigen::VectorXd::Zero(n);
      if (m_fixedCorrespondenceCount > 0)
        addDataTerm(m_fixedMatches, m_regionsActive ? &m_fixedCorrespondenceWeights : nullptr, *m_fixedTargetSource,
                    m_fixedCorrespondenceCount, X0, diagonal, A, B);
      if (m_movingCorrespondenceCount > 0)
      {
        // Without regions, row k of m_movingTargets belongs to row k of P, so the row list is
        // simply 0, 1, 2 and so on.
        Eigen::VectorXi const allRows = Eigen::VectorXi::LinSpaced(P.rows(), 0, static_cast<int>(P.rows()) - 1);
        addDataTerm(m_regionsActive ? m_movingCorrespondenceIndices : allRows,
                    m_regionsActive ? &m_movingCorrespondenceWeights : nullptr, m_movingTargets,
                    m_movingCorrespondenceCount, X0, diagonal, A, B);
      }
      if (!m_extraction)
      {
        // Points that no correspondence touches get no entry here. Their displacement follows from
        // the regularization and any custom matrix part alone.
        SparseMatrix dataMatrix(n, n);
        dataMatrix.reserve(Eigen::VectorXi::Ones(n));
        for (Eigen::Index i = 0; i < n; ++i)
          if (diagonal[i] != 0.0)
            dataMatrix.insert(i, i) = diagonal[i];
        A += dataMatrix;
      }
      if (m_customMatrix)
        A += m_customMatrix(m_info, X);
      if (m_customRhs)
        B += m_customRhs(m_info, X);
      m_assemblyTimer.pause();

      m_solveTimer.resume();
      int const status = solver.solve(A, B, D);
      // X is assigned after this test, so a failed solve leaves the moving points at the result of
      // the previous iteration.
      if (status != 0)
      {
        m_solveTimer.pause();
        Log::log(Log::Error, kDeformableIcpCategory, fmt::format("Solver failed with Eigen::ComputationInfo = {}.", status));
        return 1;
      }
      // D is the full displacement, so it is added to X0; adding it to X would count earlier
      // iterations again.
      X = X0 + D;
      updateExtracted(X);
      m_solveTimer.pause();
    }
  }
} // namespace Tarvonix
