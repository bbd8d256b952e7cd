// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/FFDImageRegistration.h"

#include "Reg/core/ControlPointLimit.h"
#include "Reg/core/FreeFormCoarseToFine.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* kSmoothness = "smoothness";

    /// The displacements of a grid of `size` points, with zero outside it.
    class ControlGrid
    {
    public:
      ControlGrid(std::vector<Eigen::Vector3f> const& displacements, Eigen::Vector3i const& size)
        : m_displacements(displacements)
        , m_size(size)
      {
      }

      Eigen::Vector3f operator()(Eigen::Vector3i const& p) const
      {
        if ((p.array() < 0).any() || (p.array() >= m_size.array()).any())
          return Eigen::Vector3f::Zero();
        return m_displacements[static_cast<std::size_t>(p.x() + m_size.x() * (p.y() + m_size.y() * p.z()))];
      }

    private:
      std::vector<Eigen::Vector3f> const& m_displacements;
      Eigen::Vector3i m_size;
    };

    /// A control point of a bending term and its coefficient in it.
    using BendingTap = std::pair<Eigen::Vector3i, double>;

    /// Calls `visit(term, taps)` for every term of the bending penalty: at each control point the second difference
    /// along each axis and the mixed difference of each pair of axes (in the plane of a planar grid only), with the
    /// control points the term is made of and their coefficients, so that the penalty and its gradient read one
    /// stencil.
    template <typename Visit>
    void forEachBendingTerm(ControlGrid const& d, Eigen::Vector3i const& size, Visit&& visit)
    {
      bool const planar = size.z() == 1;
      std::array<Eigen::Vector3i, 3> const axes = {Eigen::Vector3i::UnitX(), Eigen::Vector3i::UnitY(),
                                                   Eigen::Vector3i::UnitZ()};
      int const axisCount = planar ? 2 : 3;
      std::vector<std::pair<int, int>> axisPairs = {{0, 1}};
      if (!planar)
        axisPairs.insert(axisPairs.end(), {{0, 2}, {1, 2}});
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector3i const p(x, y, z);
            Eigen::Vector3f const centre = d(p);
            for (int a = 0; a < axisCount; ++a)
            {
              Eigen::Vector3i const& e = axes[static_cast<std::size_t>(a)];
              visit(d(p + e) + d(p - e) - 2.0f * centre, {BendingTap{p + e, 1.0}, {p - e, 1.0}, {p, -2.0}});
            }
            for (auto const& [a, b] : axisPairs)
            {
              Eigen::Vector3i const& e1 = axes[static_cast<std::size_t>(a)];
              Eigen::Vector3i const& e2 = axes[static_cast<std::size_t>(b)];
              visit(0.25f * (d(p + e1 + e2) - d(p + e1 - e2) - d(p - e1 + e2) + d(p - e1 - e2)),
                    {BendingTap{p + e1 + e2, 0.25}, {p + e1 - e2, -0.25}, {p - e1 + e2, -0.25}, {p - e1 - e2, 0.25}});
            }
          }
    }
  } // namespace

  FFDImageRegistration::FFDImageRegistration(SharedImageSet* fixed, SharedImageSet* moving)
    : ParametricDeformableRegistration(fixed, moving)
  {
    // The bases made their optimisers before this class existed.
    setOptimizer(FFDImageRegistration::createDefaultOptimizer(0));
  }

  std::shared_ptr<Optimizer> FFDImageRegistration::createDefaultOptimizer(int n) const
  {
    return createGradientOptimizer(n, defaultStepMm, gradientToleranceMm, gradientFunctionTolerance,
                                   gradientMaxEvaluations);
  }

  std::shared_ptr<Optimizer> FFDImageRegistration::createDerivativeFreeOptimizer(int n) const
  {
    std::shared_ptr<Optimizer> search = ParametricDeformableRegistration::createDerivativeFreeOptimizer(n);
    search->setStepSize(defaultStepMm);
    search->setTolerance(convergedBelowMm / defaultStepMm);
    search->setMaxEvaluations(maxEvaluations);
    search->setMaxIterations(maxEvaluations);
    return search;
  }

  FFDImageRegistration::~FFDImageRegistration() = default;

  bool FFDImageRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return ParametricDeformableRegistration::createCompatible<FreeFormDeformation, FFDImageRegistration>(data,
                                                                                                         algorithm);
  }

  std::shared_ptr<FreeFormDeformation> FFDImageRegistration::deformation() const
  {
    return image2() ? std::dynamic_pointer_cast<FreeFormDeformation>(image2()->sharedDeformation(-1)) : nullptr;
  }

  void FFDImageRegistration::configure(Properties const* properties)
  {
    if (!properties)
      return;
    properties->param(kSmoothness, m_smoothness);
    if (int levels = m_levels; properties->param(FreeFormLevelSchedule::levelsKey, levels))
      setLevels(levels);
    ParametricDeformableRegistration::configure(properties);
  }

  std::string FFDImageRegistration::deformationTooLarge(Properties const& block) const
  {
    std::shared_ptr<FreeFormDeformation> const grid = deformation();
    bool planar = grid && grid->dimension() == 2;
    block.param("planar", planar);
    if (std::string refusal = regionBeyondImages(block, planar); !refusal.empty())
      return refusal;
    Eigen::Vector3i subdivisions = Eigen::Vector3i::Zero();
    if (!block.param("subdivisions", subdivisions))
      return {}; // the grid keeps its size
    return ControlPointLimit().refuseFreeFormGrid(subdivisions, planar);
  }

  std::string FFDImageRegistration::regionBeyondImages(Properties const& block, bool planar) const
  {
    Eigen::Vector3d extent = Eigen::Vector3d::Zero();
    if (!block.param("regionExtent", extent))
      return {};
    // The largest side of the images the grid deforms; without images only values that are no size are refused.
    double imagesMm = 0.0;
    for (SharedImageSet const* set : {image1(), image2()})
      if (SharedImage const* const image = set ? set->get(-1) : nullptr)
        imagesMm = std::max(imagesMm, image->descriptor().extent().maxCoeff());
    double const largestMm = imagesMm > 0.0 ? kLargestRegionPerImageSide * imagesMm
                                            : std::numeric_limits<double>::max();
    int const axes = planar ? 2 : 3;
    bool const fits = extent.head(axes).array().isFinite().all() && (extent.head(axes).array() <= largestMm).all();
    if (fits)
      return {};
    std::string const limit =
        imagesMm > 0.0 ? fmt::format("at most {:g} times the largest side of the images ({:g} mm), {:g} mm",
                                     kLargestRegionPerImageSide, imagesMm, largestMm)
                       : std::string("finite sizes");
    // Over a box that much larger every voxel lies deep inside one cell: the control points cannot bend the image,
    // and its position in the grid is lost in the rounding of the B-spline's coordinates.
    return fmt::format("Deformation/regionExtent {:g} {:g} {:g} is beyond the size a free-form grid over these images "
                       "can have ({}): its cells would be far larger than the images, which no control point could "
                       "bend; leave regionExtent out to lay the grid over the images",
                       extent.x(), extent.y(), extent.z(), limit);
  }

  void FFDImageRegistration::setLevels(int levels)
  {
    if (levels < 0)
    {
      Log::write(Log::Warning, "", "{} free-form levels make no sense: registering at full resolution only", levels);
      levels = 1;
    }
    m_levels = levels;
  }

  void FFDImageRegistration::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    properties->setParam(kSmoothness, m_smoothness, 0.0);
    properties->setParam(FreeFormLevelSchedule::levelsKey, m_levels, FreeFormLevelSchedule::automatic);
    FreeFormLevelSchedule::describeLevels(*properties, FreeFormLevelSchedule::levelsKey);
    properties->setParamAttribute(kSmoothness, "min", "0"); // a weight of a penalty: below 0 it rewards folding
    ParametricDeformableRegistration::configuration(properties);
    FreeFormLevelSchedule::describeLimitsPerLevel(*properties, optimizerBlock);
  }

  void FFDImageRegistration::compute()
  {
    m_keptStart.clear();
    std::shared_ptr<FreeFormDeformation> const start = deformation();
    std::vector<Eigen::Vector3f> const startDisplacements =
        start ? start->displacements() : std::vector<Eigen::Vector3f>();
    computeCoarseToFine([this] { return m_levels == 1 ? 1 : FreeFormCoarseToFine(*this).runCoarseLevels(m_levels); });

    // A weight that outweighs every step leaves the grid as it was: a result that looks like a registration but
    // deformed nothing, which the user must hear of without --verbose.
    std::shared_ptr<FreeFormDeformation> const grid = deformation();
    if (!m_reportsKeptStart || status() != Success || m_smoothness <= 0.0 || !grid)
      return;
    std::vector<Eigen::Vector3f> const displacements = grid->displacements();
    bool const kept = start ? displacements == startDisplacements
                            : std::all_of(displacements.begin(), displacements.end(),
                                          [](Eigen::Vector3f const& d) { return d.isZero(0.0f); });
    if (!kept)
      return;
    m_keptStart = fmt::format("The free-form grid kept its start: with smoothness {:g}, every bending tried cost more "
                              "in penalty than it gained in similarity; a smaller smoothness lets the grid deform",
                              m_smoothness);
    Log::write(Log::Warning, "", "{}", m_keptStart);
  }

  void FFDImageRegistration::initializeTransformationModel()
  {
    if (complainAboutDeformationOnFixedImage())
      return;
    SharedImageSet* const moving = image2();
    if (deformation())
      return;
    SharedImage const* const movingImage = moving ? moving->get(-1) : nullptr;
    SharedImage const* const fixedImage = image1() ? image1()->get(-1) : nullptr;
    if (!movingImage || !fixedImage)
    {
      Log::write(Log::Error, "", "A free-form deformation needs a fixed and a moving image");
      setStatus(InvalidInput);
      return;
    }
    if (moving->deformation(-1))
      Log::write(Log::Debug, "", "Replacing existing deformation of moving image");

    auto grid = std::make_shared<FreeFormDeformation>(*movingImage);
    grid->setSubdivisions(Eigen::Vector3i::Constant(3), true);
    // The grid covers the smaller of the two boxes: the fixed one, unless the moving image is smaller somewhere.
    // Boxes that differ by the round-off of a pose stored in single precision are equal: a linear run's result read
    // back from its NIfTI header has voxels of 0.99999997 mm where it had 1 mm, and its grid must still run along
    // the fixed pixels as the same run in one process lays it.
    constexpr double kRoundOff = 1e-6;
    bool const movingCoversFixed = (movingImage->descriptor().extent().array() >=
                                    (1.0 - kRoundOff) * fixedImage->descriptor().extent().array())
                                       .all();
    grid->fitGridToContent(movingCoversFixed ? *fixedImage : *movingImage);
    moving->setDeformation(std::move(grid), -1);
  }

  double FFDImageRegistration::evaluate(int n, double const* x, double* gradient)
  {
    return penalisedValue(n, x, gradient, 0.0);
  }

  double FFDImageRegistration::penalisedValue(int n, double const* x, double* gradient, double smoothingMm)
  {
    std::shared_ptr<FreeFormDeformation> const grid = deformation();
    if (!grid)
    {
      Log::write(Log::Error, "", "No deformation found!");
      return 0.0;
    }
    double value = ParametricDeformableRegistration::evaluate(n, x, gradient);
    if (m_smoothness == 0.0)
      return value;
    std::vector<Eigen::Vector3f> const displacements = grid->displacements();
    // Without an analytic gradient the optimiser estimates the whole gradient from values, penalty included.
    int const count = static_cast<int>(3 * displacements.size());
    bool const withGradient = gradient && hasAnalyticGradient() && n >= count;
    if (smoothingMm > 0.0)
      value -= m_smoothness * bendingPenalty(displacements, smoothingMm, withGradient ? &m_regularizationGradient : nullptr);
    else
    {
      value -= m_smoothness * evaluateRegularization(displacements);
      if (withGradient)
        evaluateRegularizationGradient(displacements, m_regularizationGradient);
    }
    if (withGradient)
    {
      double* const deformationGradient = gradient + (n - count);
      for (std::size_t i = 0; i < m_regularizationGradient.size(); ++i)
        for (std::size_t a = 0; a < 3; ++a)
          deformationGradient[3 * i + a] -= m_smoothness * m_regularizationGradient[i][static_cast<Eigen::Index>(a)];
    }
    return value;
  }

  double FFDImageRegistration::bendingPenalty(std::vector<Eigen::Vector3f> const& displacements, double smoothingMm,
                                              std::vector<Eigen::Vector3d>* gradient) const
  {
    if (gradient)
      gradient->clear();
    std::shared_ptr<FreeFormDeformation> const grid = deformation();
    if (!grid || displacements.empty())
      return 0.0;
    Eigen::Vector3i const size = grid->gridSize();
    if ((size.array() < 1).any())
      return 0.0;
    if (static_cast<std::size_t>(size.prod()) != displacements.size())
    {
      Log::write(Log::Error, "", "{} displacements do not fit a grid of {} control points", displacements.size(),
                 size.prod());
      return 0.0;
    }
    if (gradient)
      gradient->assign(displacements.size(), Eigen::Vector3d::Zero());

    auto const inside = [&size](Eigen::Vector3i const& p)
    { return (p.array() >= 0).all() && (p.array() < size.array()).all(); };
    auto const index = [&size](Eigen::Vector3i const& p)
    { return static_cast<std::size_t>(p.x() + size.x() * (p.y() + size.y() * p.z())); };
    double const perPoint = 1.0 / static_cast<double>(displacements.size());
    double const epsilonSquared = smoothingMm * smoothingMm;
    double sum = 0.0;
    forEachBendingTerm(ControlGrid(displacements, size), size,
                       [&](Eigen::Vector3f const& term, std::initializer_list<BendingTap> taps)
                       {
                         // The norm is taken in single precision, as the term is formed; the smoothed one in double.
                         double const norm =
                             smoothingMm > 0.0 ? std::sqrt(term.cast<double>().squaredNorm() + epsilonSquared)
                                               : static_cast<double>(term.norm());
                         sum += smoothingMm > 0.0 ? norm - smoothingMm : norm;
                         if (!gradient || !(norm > 0.0))
                           return;
                         // d|v|/dv = v / |v| (and v / sqrt(|v|² + ε²) smoothed); each control point of the term gets
                         // it times its coefficient.
                         Eigen::Vector3d const direction = term.cast<double>() * (perPoint / norm);
                         for (auto const& [point, coefficient] : taps)
                           if (inside(point))
                             (*gradient)[index(point)] += coefficient * direction;
                       });
    return sum * perPoint;
  }

  double FFDImageRegistration::evaluateRegularization(std::vector<Eigen::Vector3f> const& displacements) const
  {
    return bendingPenalty(displacements, 0.0, nullptr);
  }

  void FFDImageRegistration::evaluateRegularizationGradient(std::vector<Eigen::Vector3f> const& displacements,
                                                            std::vector<Eigen::Vector3d>& gradient) const
  {
    bendingPenalty(displacements, 0.0, &gradient);
  }

  double FFDImageRegistration::smoothingMm() const
  {
    std::shared_ptr<FreeFormDeformation> const grid = deformation();
    if (!grid)
      return 0.0;
    Eigen::Matrix4d const gridToWorld = grid->gridToWorld();
    int const axes = grid->dimension();
    double interval = 0.0;
    for (int a = 0; a < axes; ++a)
      interval += gridToWorld.block<3, 1>(0, a).norm() / axes;
    return m_smoothingShare * interval;
  }

  double FFDImageRegistration::evaluateSmoothed(int n, double const* x, double* gradient)
  {
    return penalisedValue(n, x, gradient, smoothingMm());
  }

  bool FFDImageRegistration::sharpenOptimisedCost()
  {
    if (&optimisedCost() == this || m_smoothingShare <= lastSmoothingShare * 1.5)
      return false;
    m_smoothingShare *= 0.1;
    return true;
  }

  void FFDImageRegistration::beginRun()
  {
    m_smoothingShare = firstSmoothingShare;
    m_penaltyAtResult.reset();
    std::shared_ptr<FreeFormDeformation> const grid = deformation();
    m_startPenalty = m_smoothness != 0.0 && grid ? evaluateRegularization(grid->displacements()) : 0.0;
    ParametricDeformableRegistration::beginRun();
  }

  void FFDImageRegistration::endRun()
  {
    ParametricDeformableRegistration::endRun();
    std::shared_ptr<FreeFormDeformation> const grid = deformation();
    // Until here the run's values are those of the cost, penalty included.
    double const cost = bestSimilarityValue();
    if (m_smoothness == 0.0 || !grid || !std::isfinite(cost))
      return;
    double const penalty = evaluateRegularization(grid->displacements());
    double const similarity = cost + m_smoothness * penalty;
    Log::write(Log::Info, "",
               "Free-form result: similarity {:.6g} minus smoothness {:g} x bending penalty {:.4g} mm = cost {:.6g}",
               similarity, m_smoothness, penalty, cost);
    setMeasuredValues(firstSimilarityValue() + m_smoothness * m_startPenalty, similarity);
    m_penaltyAtResult = PenaltyAtResult{m_smoothness, penalty};
  }

  ResultValues FFDImageRegistration::resultValues() const
  {
    ResultValues result = ParametricDeformableRegistration::resultValues();
    double const similarity = bestSimilarityValue();
    if (!m_penaltyAtResult || result.values.empty() || !std::isfinite(similarity))
      return result;
    auto const [smoothness, penalty] = *m_penaltyAtResult;
    result.values.push_back({"bending penalty (mm)", penalty});
    result.values.push_back({"cost (similarity - smoothness x bending penalty)", similarity - smoothness * penalty});
    return result;
  }

  CostFunction& FFDImageRegistration::optimisedCost()
  {
    // Only a gradient needs the slope; a derivative-free search follows the cost itself.
    return m_smoothness != 0.0 && hasAnalyticGradient() ? static_cast<CostFunction&>(m_smoothedCost) : *this;
  }

  double FFDImageRegistration::SmoothedCost::evaluate(int n, double const* x, double* gradient)
  {
    return m_registration.evaluateSmoothed(n, x, gradient);
  }
} // namespace Tarvonix
