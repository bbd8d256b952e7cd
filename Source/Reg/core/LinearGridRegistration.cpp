// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/LinearGridRegistration.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasureImpl.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"

#include <cmath>
#include <exception>

namespace Tarvonix
{
  namespace
  {
    /// The tile count of the one non-square mosaic the registration knows: 5 columns of 14 rows.
    constexpr int kWideGridTiles = 70;
    constexpr int kWideGridColumns = 5;
    constexpr double kContentThreshold = 0.025;
    constexpr double kWideGridContentThreshold = 0.0005;

    int integerSquareRoot(int n)
    {
      int root = static_cast<int>(std::sqrt(static_cast<double>(n)));
      while (root * root > n)
        --root;
      while ((root + 1) * (root + 1) <= n)
        ++root;
      return root;
    }

    /// The linear parameter count of rigid tiles like `tile`: 3 for 2-D tiles, 6 for volumes.
    int rigidParameterCount(SharedImageSet const* tile)
    {
      return tile && tile->kind() == Data::Image2D ? 3 : 6;
    }

    /// Takes a progress away from an optimiser for as long as it lives, so that the tile runs do not open tasks
    /// of their own beside the grid's; gives it back on every exit.
    class ProgressLoan
    {
    public:
      explicit ProgressLoan(Optimizer& optimizer)
        : m_optimizer(optimizer)
        , m_progress(optimizer.progress())
      {
        m_optimizer.setProgress(nullptr);
      }
      ~ProgressLoan() { m_optimizer.setProgress(m_progress); }
      ProgressLoan(ProgressLoan const&) = delete;
      ProgressLoan& operator=(ProgressLoan const&) = delete;

      Progress* progress() const { return m_progress; }

    private:
      Optimizer& m_optimizer;
      Progress* m_progress;
    };

    /// The translation part of T replaced by the mean of the translations of T and U.
    Eigen::Matrix4d withMeanTranslation(Eigen::Matrix4d t, Eigen::Matrix4d const& u)
    {
      t.block<3, 1>(0, 3) = 0.5 * (t.block<3, 1>(0, 3) + u.block<3, 1>(0, 3));
      return t;
    }
  } // namespace

  GridLayout::GridLayout(int tiles)
    : m_tiles(tiles)
    , m_columns(tiles == kWideGridTiles ? kWideGridColumns : integerSquareRoot(tiles))
  {
  }

  int GridLayout::leftNeighbour(int tile) const
  {
    return tile >= 1 && m_columns > 0 && tile % m_columns != 0 ? tile - 1 : -1;
  }

  int GridLayout::upperNeighbour(int tile) const
  {
    return m_columns > 0 && tile >= m_columns ? tile - m_columns : -1;
  }

  namespace LinearGridDetail
  {
    TileSets::TileSets(SharedImageSet* grid)
    {
      auto const tileSet = [grid](int frame)
      {
        if (grid && frame < grid->size())
          return std::make_unique<SharedImageSet>(grid->getShared(frame));
        return std::make_unique<SharedImageSet>();
      };
      first = tileSet(0);
      second = tileSet(1);
    }

    TileSets::~TileSets() = default;
  } // namespace LinearGridDetail

  LinearGridRegistration::LinearGridRegistration(SharedImageSet* grid)
    : LinearGridDetail::TileSets(grid)
    // The default optimiser has the grid's own parameter count: 3 for 2-D tiles, which the run insists on.
    , ParametricImageRegistration(first.get(), second.get(), rigidParameterCount(first.get()))
    , m_grid(grid)
  {
    if (m_grid)
      for (int k = 0; k < m_grid->size(); ++k)
        m_constructionMatrices.push_back(m_grid->matrix(k));
    configureDefaults();
  }

  LinearGridRegistration::~LinearGridRegistration()
  {
    // The measure may hold GL objects of the tiles; release it before the transformers.
    m_measure.reset();
    m_leftTransformer.reset();
    m_upperTransformer.reset();
  }

  bool LinearGridRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() != 1)
      return false;
    std::vector<SharedImageSet*> const sets = data.getImages(Data::ImageSet3D);
    if (sets.size() != 1 || !sets[0])
      return false;
    int const n = sets[0]->size();
    // The registration pairs tiles 0 and 1 from the start: a grid needs two tiles at least.
    bool const square = integerSquareRoot(n) * integerSquareRoot(n) == n;
    if (n < 2 || (n != kWideGridTiles && !square))
      return false;
    if (algorithm)
      *algorithm = new LinearGridRegistration(sets[0]);
    return true;
  }

  std::string LinearGridRegistration::inputDescription()
  {
    return "one image set whose frames are the tiles of a mosaic, row by row: a square number of tiles (4, 9, "
           "16, ...) or 70 tiles in 5 columns";
  }

  void LinearGridRegistration::reset()
  {
    if (!m_grid)
      return;
    int const count = std::min(m_grid->size(), static_cast<int>(m_constructionMatrices.size()));
    for (int k = 0; k < count; ++k)
      m_grid->setMatrix(m_constructionMatrices[static_cast<std::size_t>(k)], k, false);
  }

  void LinearGridRegistration::compute()
  {
    setStatus(Error);
    std::shared_ptr<Optimizer> const optimizer = this->optimizer();
    if (!optimizer)
      return;
    if (optimizer->dimension() != numberOfLinearParameters())
    {
      Log::write(Log::Warning, "", "Optimizer has wrong number of parameters");
      return;
    }

    int const n = m_grid ? m_grid->size() : 0;
    GridLayout const layout(n);
    if (n == kWideGridTiles)
      m_contentThreshold = kWideGridContentThreshold;
    std::vector<Eigen::Matrix4d> start;
    for (int k = 0; k < n; ++k)
      start.push_back(m_grid->matrix(k));

    ProgressLoan const loan(*optimizer);
    Progress::Task task(loan.progress(), n - 1, "Registering...");
    for (int tile = 1; tile < n; ++tile)
    {
      if (!prepareTile(tile, layout))
        return;
      Eigen::Matrix4d const before = m_grid->matrix(tile);
      applyNeighbourMotion(tile, layout, start);
      setInitialMatrix(m_grid->matrix(tile));
      if (!optimizeTile(tile))
      {
        // A failed tile moves nothing; the tiles after it are not registered.
        m_grid->setMatrix(before, tile, false);
        return;
      }
      task.setCurrentStep(tile);
      if (task.wasCanceled())
      {
        Log::write(Log::Info, "", "Registration cancelled after tile {}", tile);
        break;
      }
    }
    setStatus(Success);
  }

  bool LinearGridRegistration::prepareTile(int tile, GridLayout const& layout)
  {
    m_leftTransformer.reset();
    m_upperTransformer.reset();
    SharedImage* const image = m_grid->get(tile);
    int const left = layout.leftNeighbour(tile);
    int const upper = layout.upperNeighbour(tile);
    if (left >= 0)
      m_leftTransformer = std::make_unique<ImageTransformer>(m_grid->get(left), image);
    if (upper >= 0)
      m_upperTransformer = std::make_unique<ImageTransformer>(m_grid->get(upper), image);

    // One measure serves every tile; a tile of another geometry, which it refuses, gets a new one.
    if (m_measure && !m_measure->setImage2(image))
      m_measure.reset();
    if (!m_measure)
    {
      SharedImage* const neighbour = m_grid->get(left >= 0 ? left : upper);
      try
      {
        m_measure = similarityMeasureFactory().generate(neighbour, image);
      }
      catch (std::exception const& e)
      {
        Log::write(Log::Error, "", "Failed to create Similarity Measure because of internal error: {}", e.what());
      }
    }
    if (!m_measure)
    {
      Log::write(Log::Error, "", "Could not generate Similarity Measure for the given configuration");
      return false;
    }
    // A neighbour that does not overlap the tile counts as blank (see `evaluate`): no failure of the measure.
    m_measure->setPoseFailuresTolerated(true);
    return true;
  }

  void LinearGridRegistration::applyNeighbourMotion(int tile, GridLayout const& layout,
                                                    std::vector<Eigen::Matrix4d> const& start) const
  {
    // How far a neighbour moved during this run, as a motion of the world: start⁻¹ · cur. Composed onto a tile's
    // world → image matrix it keeps the tile where it was relative to the neighbour; the reverse order, cur ·
    // start⁻¹, is the motion in the neighbour's image coordinates and would turn the tile about the world origin,
    // many pixels off for tiles far from it.
    auto const motion = [&](int k)
    { return Eigen::Matrix4d(start[static_cast<std::size_t>(k)].inverse() * m_grid->matrix(k)); };
    int const left = layout.leftNeighbour(tile);
    int const upper = layout.upperNeighbour(tile);
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    if (left >= 0)
      t = motion(left);
    if (upper >= 0)
      t = left >= 0 ? withMeanTranslation(t, motion(upper)) : motion(upper);
    m_grid->setMatrix(m_grid->matrix(tile) * t, tile, false);
  }

  bool LinearGridRegistration::optimizeTile(int tile)
  {
    Optimizer& optimizer = *this->optimizer();
    std::vector<double> x(static_cast<std::size_t>(optimizer.dimension()), 0.0);
    optimizer.setRecordStudy(false);
    optimizer.setCostFunction(this);
    m_firstEvaluation = true;
    m_neighbourWeight = 0.5;
    std::string reason;
    try
    {
      optimizer.execute(x);
      if (optimizer.status() == Optimizer::Failed)
        reason = fmt::format("{} failed: {}", optimizer.name(), optimizer.outcome());
    }
    catch (std::exception const& e)
    {
      reason = fmt::format("the optimisation ended with an exception: {}", e.what());
    }
    if (reason.empty())
      return true;
    Log::write(Log::Error, "", "Optimization Failed");
    Log::write(Log::Error, "", "Reason (tile {}): {}", tile, reason);
    return false;
  }

  double LinearGridRegistration::lastContent() const
  {
    auto const* ncc = dynamic_cast<SimilarityMeasureNCC_GL const*>(m_measure.get());
    if (!ncc)
      return 0.0;
    double const sigma1 = ncc->sigma1();
    double const sigma2 = ncc->sigma2();
    // A deviation that is not a number (a negative variance in single precision) means a flat image.
    if (std::isnan(sigma1) || std::isnan(sigma2))
      return 0.0;
    return std::min(sigma1, sigma2);
  }

  void LinearGridRegistration::weighNeighbours(double leftContent, double upperContent)
  {
    if (m_leftTransformer && leftContent < m_contentThreshold)
    {
      m_leftTransformer.reset();
      Log::write(Log::Info, "", "Image 1 removed due to little content");
    }
    if (m_upperTransformer && upperContent < m_contentThreshold)
    {
      m_upperTransformer.reset();
      Log::write(Log::Info, "", "Image 2 removed due to little content");
    }
    if (m_leftTransformer && m_upperTransformer)
    {
      m_neighbourWeight = leftContent / (leftContent + upperContent);
      Log::write(Log::Info, "", "Weighting two images with {}", m_neighbourWeight);
    }
  }

  double LinearGridRegistration::evaluate(int n, double const* x, double* /*gradient*/)
  {
    if (!m_measure)
      return 0.0;
    if (SharedImage* const tile = m_measure->image2())
      tile->setMatrix(updateLinearTransform(n, x));

    bool const weighContent =
        m_firstEvaluation && dynamic_cast<SimilarityMeasureNCC_GL const*>(m_measure.get()) != nullptr;
    // The similarity to one neighbour and the content of their overlap; a neighbour that does not overlap the
    // tile leaves the measure's statistics of the previous pair, so it counts as blank.
    auto const compare = [this](ImageTransformer const& transformer, double& content)
    {
      m_measure->setImage1(transformer.image1());
      unsigned long overlap = 0;
      double const value = m_measure->compute(&transformer, &overlap);
      content = overlap > 0 ? lastContent() : 0.0;
      return value;
    };
    double leftValue = 0.0, upperValue = 0.0, leftContent = 0.0, upperContent = 0.0;
    if (m_leftTransformer)
      leftValue = compare(*m_leftTransformer, leftContent);
    if (m_upperTransformer)
      upperValue = compare(*m_upperTransformer, upperContent);
    if (weighContent)
      weighNeighbours(leftContent, upperContent);
    m_firstEvaluation = false;

    if (m_leftTransformer && m_upperTransformer)
      return leftValue * m_neighbourWeight + upperValue * (1.0 - m_neighbourWeight);
    if (m_leftTransformer || m_upperTransformer)
      return leftValue + upperValue;
    // Nothing left to compare the tile with: end its run where it started.
    if (std::shared_ptr<Optimizer> const optimizer = this->optimizer())
      optimizer->stop();
    return 0.0;
  }
} // namespace Tarvonix
