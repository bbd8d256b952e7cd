// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/FreeFormJacobian.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    /// The fixed pixel → grid index mapping of a deformation's grid (affine rows 0 to 2).
    Eigen::Matrix<double, 3, 4> pixelToGrid(FreeFormDeformation const& deformation, FixedPixelGrid const& grid)
    {
      // The same inverse as the deformation's own world → grid matrix, so that both place a pixel alike.
      Eigen::Matrix4d const worldToGrid = deformation.gridToWorld().inverse();
      // The product is read from right to left: pixel to world, then world to grid. Dropping the
      // last row loses nothing as long as both matrices are affine, which isSeparable tests for
      // its own use.
      return (worldToGrid * grid.pixelToWorld).topRows<3>();
    }
  } // namespace

  BSplineTaps BSplineTaps::at(double g, int points)
  {
    BSplineTaps taps;
    if (points == 1)
    {
      // With a single control point the axis carries no spline: the point counts fully whatever g
      // is, so the displacement is constant along this axis.
      taps.weight[0] = 1.0;
      return taps;
    }
    // Far outside the grid every tap misses it (and the floor below must stay in int range).
    if (!std::isfinite(g) || std::abs(g) > 1e9 || points < 1)
      return taps;
    // g splits into a cell and a fraction t in [0, 1). For g = 5.5 the cell is 5 and t is 0.5, so
    // the taps are points 4 to 7 with weights 1/48, 23/48, 23/48 and 1/48, which add up to one.
    double const base = std::floor(g);
    double const t = g - base;
    double const s = 1.0 - t;
    double const t2 = t * t;
    double const t3 = t2 * t;
    std::array<double, 4> const w = {s * s * s / 6.0, (3.0 * t3 - 6.0 * t2 + 4.0) / 6.0,
                                     (-3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0) / 6.0, t3 / 6.0};
    int const first = static_cast<int>(base) - 1;
    for (std::size_t k = 0; k < 4; ++k)
    {
      int const index = first + static_cast<int>(k);
      bool const inside = index >= 0 && index < points;
      // A tap beyond the border gets a valid index and zero weight, so the loops can read all four
      // taps without a range test. For g = 0.25 the first tap would be −1; it becomes index 0 with
      // weight 0.
      taps.index[k] = std::clamp(index, 0, points - 1);
      taps.weight[k] = inside ? w[k] : 0.0;
    }
    return taps;
  }

  // Separable grids.

  bool SeparableFreeFormJacobian::isSeparable(FreeFormDeformation const& deformation, FixedPixelGrid const& grid)
  {
    Eigen::Vector3i const points = deformation.gridSize();
    if ((points.array() < 1).any() || (grid.size.array() < 1).any())
      return false;
    // The separable path works with affine rows 0 to 2 alone, so a last row other than (0, 0, 0,
    // 1) rules it out. The comparison is exact.
    Eigen::RowVector4d const affineRow(0.0, 0.0, 0.0, 1.0);
    if (grid.pixelToWorld.row(3) != affineRow || deformation.gridToWorld().row(3) != affineRow)
      return false;
    Eigen::Matrix<double, 3, 4> const a = pixelToGrid(deformation, grid);
    // A grid with one z layer ignores its z coordinate, so it does not matter how the pixels' x
    // and y affect that coordinate.
    int const gridAxes = points.z() == 1 ? 2 : 3;
    for (int axis = 0; axis < gridAxes; ++axis)
      for (int pixelAxis = 0; pixelAxis < 3; ++pixelAxis)
      {
        // An axis of one pixel stays at 0; over any other the grid coordinate may drift by a billionth of a cell.
        if (pixelAxis == axis || grid.size[pixelAxis] == 1)
          continue;
        // The product is about the drift over the whole pixel axis, in grid cells. Over 512 pixels
        // a coefficient of 1e-12 drifts by 5e-10 and passes, while 1e-11 drifts by 5e-9 and sends
        // the grid to the general path.
        if (std::abs(a(axis, pixelAxis)) * grid.size[pixelAxis] > 1e-9)
          return false;
      }
    return true;
  }

  // Expects a pair that isSeparable accepts: of the mapping, just the diagonal and the offset are
  // used. Taps and buffers are sized here once, so that the calls of each evaluation reuse them.
  // The thread numbers later given to rowDisplacements must be below threads.
  SeparableFreeFormJacobian::SeparableFreeFormJacobian(FreeFormDeformation const& deformation,
                                                       FixedPixelGrid const& grid, int threads)
    : m_points(deformation.gridSize())
    , m_fixedSize(grid.size)
  {
    Eigen::Matrix<double, 3, 4> const a = pixelToGrid(deformation, grid);
    auto const table = [&](int axis)
    {
      std::vector<BSplineTaps> taps(static_cast<std::size_t>(m_fixedSize[axis]));
      // Since grid axis and pixel axis coincide, one tap entry per pixel index serves every row or
      // slice that shares this index.
      for (int c = 0; c < m_fixedSize[axis]; ++c)
        taps[static_cast<std::size_t>(c)] = BSplineTaps::at(a(axis, axis) * c + a(axis, 3), m_points[axis]);
      return taps;
    };
    m_tapsX = table(0);
    m_tapsY = table(1);
    m_tapsZ = table(2);
    auto const cells = static_cast<std::size_t>(m_points.x()) * static_cast<std::size_t>(m_points.y());
    auto const slices = static_cast<std::size_t>(m_fixedSize.z());
    m_control.assign(static_cast<std::size_t>(m_points.prod()), Eigen::Vector3d::Zero());
    // One nx x ny layer per fixed slice: the control points already blended along z for that
    // slice.
    m_layers.assign(cells * slices, Eigen::Vector3d::Zero());
    m_rowScratch.assign(static_cast<std::size_t>(std::max(1, threads)) * static_cast<std::size_t>(m_points.x()),
                        Eigen::Vector3d::Zero());
    // Every fixed row has its own nx sums, so rows can be accumulated in parallel without sharing
    // a target.
    m_rowSums.assign(static_cast<std::size_t>(grid.rows()) * static_cast<std::size_t>(m_points.x()),
                     Eigen::Vector3d::Zero());
    m_sliceSums.assign(cells * slices, Eigen::Vector3d::Zero());
  }

  // Copies the control displacements and blends them along z for all fixed slices at once.
  // rowDisplacements reads these layers, so it has to run after this call to see the new
  // parameters.
  void SeparableFreeFormJacobian::setParameters(double const* parameters)
  {
    for (std::size_t i = 0; i < m_control.size(); ++i)
      m_control[i] = Eigen::Vector3d(parameters[3 * i], parameters[3 * i + 1], parameters[3 * i + 2]);
    int const nx = m_points.x();
    int const ny = m_points.y();
    auto const cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    int const slices = m_fixedSize.z();
    int const threads = ImageSampling::loopThreads(static_cast<long long>(cells) * slices, kBlendWork);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int z = 0; z < slices; ++z)
    {
      BSplineTaps const& tz = m_tapsZ[static_cast<std::size_t>(z)];
      // Each iteration writes its own layer and just reads the control points, so the slices need
      // no locking.
      Eigen::Vector3d* const layer = m_layers.data() + static_cast<std::size_t>(z) * cells;
      for (std::size_t c = 0; c < cells; ++c)
      {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (std::size_t n = 0; n < 4; ++n)
          sum += tz.weight[n] * m_control[c + cells * static_cast<std::size_t>(tz.index[n])];
        layer[c] = sum;
      }
    }
  }

  // Blends the slice's layer along y into one row of nx values, then blends that row along x for
  // each pixel. A pixel thus costs 4 terms, plus its share of the row, in place of the 64 of a
  // full tensor product. Calls running at the same time need different thread numbers, because the
  // row lives in that thread's scratch.
  void SeparableFreeFormJacobian::rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out)
  {
    int const nx = m_points.x();
    auto const cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(m_points.y());
    Eigen::Vector3d const* const layer = m_layers.data() + static_cast<std::size_t>(z) * cells;
    Eigen::Vector3d* const row = m_rowScratch.data() + static_cast<std::size_t>(thread) * static_cast<std::size_t>(nx);
    BSplineTaps const& ty = m_tapsY[static_cast<std::size_t>(y)];
    for (int i = 0; i < nx; ++i)
    {
      Eigen::Vector3d sum = Eigen::Vector3d::Zero();
      for (std::size_t m = 0; m < 4; ++m)
        sum += ty.weight[m] * layer[cell(i, ty.index[m])];
      row[i] = sum;
    }
    for (int x = 0; x < m_fixedSize.x(); ++x)
    {
      BSplineTaps const& tx = m_tapsX[static_cast<std::size_t>(x)];
      out[x] = tx.weight[0] * row[tx.index[0]] + tx.weight[1] * row[tx.index[1]] + tx.weight[2] * row[tx.index[2]] +
               tx.weight[3] * row[tx.index[3]];
    }
  }

  // First step of the transpose of rowDisplacements: each pixel's vector is spread onto its four
  // grid columns along x, with the weights that read them there. The block number is not needed,
  // as the row has a slot of its own.
  void SeparableFreeFormJacobian::accumulateRow(int y, int z, int /*block*/, Eigen::Vector3d const* u)
  {
    int const nx = m_points.x();
    auto const rowIndex =
        static_cast<std::size_t>(z) * static_cast<std::size_t>(m_fixedSize.y()) + static_cast<std::size_t>(y);
    Eigen::Vector3d* const sums = m_rowSums.data() + rowIndex * static_cast<std::size_t>(nx);
    // The slot is overwritten, not added to, so repeating a row does not count it twice.
    std::fill(sums, sums + nx, Eigen::Vector3d::Zero());
    for (int x = 0; x < m_fixedSize.x(); ++x)
    {
      BSplineTaps const& tx = m_tapsX[static_cast<std::size_t>(x)];
      Eigen::Vector3d const& ux = u[x];
      for (std::size_t l = 0; l < 4; ++l)
        sums[tx.index[l]] += tx.weight[l] * ux;
    }
  }

  // Carries the row sums back through y and then z, the reverse of how the displacements are
  // blended. It reads the slots of all fixed rows, so every accumulateRow call must have ended
  // before. gradient needs room for three numbers per control point and is overwritten.
  void SeparableFreeFormJacobian::finishGradient(double* gradient)
  {
    int const nx = m_points.x();
    int const ny = m_points.y();
    int const height = m_fixedSize.y();
    int const slices = m_fixedSize.z();
    auto const cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);

    // Along y, per fixed slice.
    int const alongY = ImageSampling::loopThreads(static_cast<long long>(height) * slices * nx, kBlendWork);
#pragma omp parallel for schedule(static) num_threads(alongY)
    for (int z = 0; z < slices; ++z)
    {
      // A slice writes into its own nx x ny sums, and its rows are added in order of y, so the
      // rounding does not depend on the number of threads.
      Eigen::Vector3d* const slice = m_sliceSums.data() + static_cast<std::size_t>(z) * cells;
      std::fill(slice, slice + cells, Eigen::Vector3d::Zero());
      for (int y = 0; y < height; ++y)
      {
        BSplineTaps const& ty = m_tapsY[static_cast<std::size_t>(y)];
        Eigen::Vector3d const* const sums =
            m_rowSums.data() +
            (static_cast<std::size_t>(z) * static_cast<std::size_t>(height) + static_cast<std::size_t>(y)) *
                static_cast<std::size_t>(nx);
        for (std::size_t m = 0; m < 4; ++m)
        {
          double const w = ty.weight[m];
          // Taps beyond the border have weight zero and a clamped index; skipping them saves a
          // pass over the row.
          if (w == 0.0)
            continue;
          Eigen::Vector3d* const target = slice + static_cast<std::size_t>(cell(0, ty.index[m]));
          for (int i = 0; i < nx; ++i)
            target[i] += w * sums[i];
        }
      }
    }

    // Along z into the control points, each (x, y) column of the grid on its own.
    std::fill(gradient, gradient + 3 * m_control.size(), 0.0);
    // The loop runs over grid columns and not over slices: neighbouring slices reach the same
    // control points, so threads that split the slices would write to the same numbers. A column
    // (x, y) owns its control points along z.
    auto const cellCount = static_cast<long long>(cells);
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(cellCount* slices, kBlendWork))
    for (long long c = 0; c < cellCount; ++c)
    {
      for (int z = 0; z < slices; ++z)
      {
        BSplineTaps const& tz = m_tapsZ[static_cast<std::size_t>(z)];
        Eigen::Vector3d const& b = m_sliceSums[static_cast<std::size_t>(z) * cells + static_cast<std::size_t>(c)];
        for (std::size_t n = 0; n < 4; ++n)
        {
          if (tz.weight[n] == 0.0)
            continue;
          double* const g =
              gradient + 3 * (static_cast<std::size_t>(c) + cells * static_cast<std::size_t>(tz.index[n]));
          g[0] += tz.weight[n] * b.x();
          g[1] += tz.weight[n] * b.y();
          g[2] += tz.weight[n] * b.z();
        }
      }
    }
  }

  // Any grid.

  namespace
  {
    // Both slow axes have cubic weights, and the product of two cubics has degree 6, hence the
    // seven coefficients filled in slowTapsAt.
    constexpr int kTerms = FreeFormJacobian::kDegree + 1;

    /// The polynomial of a column outside the grid.
    constexpr FreeFormJacobian::ColumnTerms kNoColumn{};

    /// The four cubic B-spline weights at t, as `BSplineTaps::at` computes them.
    [[gnu::always_inline]] inline void bSplineWeights(double t, double* w)
    {
      double const s = 1.0 - t;
      double const t2 = t * t;
      double const t3 = t2 * t;
      w[0] = s * s * s / 6.0;
      w[1] = (3.0 * t3 - 6.0 * t2 + 4.0) / 6.0;
      w[2] = (-3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0) / 6.0;
      w[3] = t3 / 6.0;
    }

    using Cubic = std::array<double, 4>; ///< coefficients of u⁰ … u³

    /// The four weights at t = t0 + slope·u as cubics in u: their Taylor expansions about t0.
    std::array<Cubic, 4> weightCubics(double t0, double slope)
    {
      // The weights' coefficients of t⁰ … t³, times 6.
      static constexpr std::array<Cubic, 4> kPowers = {
          {{1.0, -3.0, 3.0, -1.0}, {4.0, 0.0, -6.0, 3.0}, {1.0, 3.0, 3.0, -3.0}, {0.0, 0.0, 0.0, 1.0}}};
      std::array<Cubic, 4> cubics{};
      for (std::size_t k = 0; k < 4; ++k)
      {
        auto const& [c0, c1, c2, c3] = kPowers[k];
        // With h = slope·u the cubic is p + p'·h + p''/2·h² + p'''/6·h³, and second is already
        // half the second derivative. For the last weight t³/6 with t0 = 0.5 and slope 0.1 the
        // coefficients times 6 are 0.125, 0.075, 0.015 and 0.001; at u = 1 they add up to 0.216,
        // which is 0.6³.
        double const value = ((c3 * t0 + c2) * t0 + c1) * t0 + c0;
        double const first = (3.0 * c3 * t0 + 2.0 * c2) * t0 + c1;
        double const second = 3.0 * c3 * t0 + c2;
        cubics[k] = {value / 6.0, first * slope / 6.0, second * slope * slope / 6.0, c3 * slope * slope * slope / 6.0};
      }
      return cubics;
    }
  } // namespace

  /// The slow axes' taps of one piece of a row: up to 4 × 4 control points (without the fast axis) and their
  /// weights as polynomials in u, those outside the grid left out.
  struct FreeFormJacobian::SlowTaps
  {
    // Entries from count on are leftovers of an earlier piece or still zero, and are not to be
    // read.
    int count = 0;
    // Position of the control point relative to the start of its column, so one list serves every
    // column along the fast axis.
    std::array<int, 16> offset{};
    std::array<std::array<double, kTerms>, 16> weight{};
  };

  /// Walks a fixed row's pixels through the grid's cells: the grid coordinates advance by a constant step, and the
  /// cell of an axis is looked up again only when they leave it.
  class FreeFormJacobian::RowCells
  {
  public:
    // As a bit pattern −1 has every axis bit set, so callers have to test for it before they apply
    // a mask.
    static constexpr int kOutside = -1;

    RowCells(Eigen::Vector3d const& start, Eigen::Vector3d const& step, Eigen::Vector3i const& points,
             std::array<bool, 3> const& spline)
      : m_start(start)
      , m_step(step)
      , m_points(points)
      , m_spline(spline)
    {
    }

    /// Moves to pixel x, its grid coordinates into g. Returns the axes (bits) whose cell differs from the last
    /// pixel's inside the grid (all of them at the first, or after pixels outside), or `kOutside` where every tap
    /// of the pixel misses the grid.
    [[gnu::always_inline]] int moveTo(int x, Eigen::Vector3d& g)
    {
      // Computed from the row's start and not by adding steps, so rounding does not build up and
      // the caller may skip pixels.
      g = m_start + static_cast<double>(x) * m_step;
      // 7 is the bits of all three axes. An outside pixel may have moved the cell of one axis
      // before another axis turned it away, and that move went unreported; reporting everything at
      // the next inside pixel makes up for it.
      int changed = m_lost ? 7 : 0;
      for (int a = 0; a < 3; ++a)
      {
        if (!m_spline[static_cast<std::size_t>(a)] || (g[a] >= m_low[a] && g[a] < m_low[a] + 1.0))
          continue;
        // The taps ⌊g⌋ − 1 … ⌊g⌋ + 2 reach the grid for ⌊g⌋ in [−2, points]; the test also turns away a
        // coordinate that is not a number and keeps the conversion below in range.
        double const low = std::floor(g[a]);
        if (!(low >= -2.0 && low <= m_points[a]))
        {
          m_lost = true;
          return kOutside;
        }
        m_low[a] = low;
        m_cell[a] = static_cast<int>(low);
        changed |= 1 << a;
      }
      m_lost = false;
      return changed;
    }

    // Holds the current pixel's cell only if the last moveTo did not return kOutside.
    Eigen::Vector3i const& cell() const { return m_cell; }

  private:
    Eigen::Vector3d m_start;
    Eigen::Vector3d m_step;
    Eigen::Vector3i m_points;
    std::array<bool, 3> m_spline;
    // Comparisons with a value that is not a number are false, so the first pixel looks up the
    // cell of every spline axis.
    Eigen::Vector3d m_low = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    // An axis without a spline keeps cell 0, the index of its single control point.
    Eigen::Vector3i m_cell = Eigen::Vector3i::Zero();
    bool m_lost = true;
  };

  // Prepares what stays the same between parameter sets: the roles of the axes, the table of
  // powers and the scratch memory, which is per thread for displacements and per block of rows for
  // gradients. The control displacements are zero until setParameters.
  FreeFormJacobian::FreeFormJacobian(FreeFormDeformation const& deformation, FixedPixelGrid const& grid, int threads)
    : m_points(deformation.gridSize())
    , m_width(grid.size.x())
    , m_pixelToGrid(pixelToGrid(deformation, grid))
  {
    // The fast axis is the one the rows cross fastest: its cells change most often, so its taps are looked up per
    // pixel while the slow axes' change only between pieces.
    Eigen::Vector3d speed = m_pixelToGrid.col(0).cwiseAbs();
    for (int a = 0; a < 3; ++a)
    {
      m_axes.spline[static_cast<std::size_t>(a)] = m_points[a] > 1;
      // Usable speeds are zero or more, so −1 makes such an axis lose to any spline axis with a
      // finite step. With steps (0.02, 0.1, 0) on a three-dimensional grid the fast axis is 1 and
      // the slow ones are 2 and 0.
      if (m_points[a] <= 1 || !std::isfinite(speed[a]))
        speed[a] = -1.0;
    }
    speed.maxCoeff(&m_axes.fast);
    m_axes.slow = {(m_axes.fast + 1) % 3, (m_axes.fast + 2) % 3};
    m_axes.slowMask = (1 << m_axes.slow[0]) | (1 << m_axes.slow[1]);
    // Steps between neighbours in the control array. A grid of 10 x 8 x 6 points has strides 1, 10
    // and 80, so point (2, 3, 4) is entry 2 + 30 + 320 = 352.
    m_axes.stride = Eigen::Vector3i(1, m_points.x(), m_points.x() * m_points.y());

    // Row u of the table holds u⁰ to u⁶. u counts pixels from the start of a piece, so it stays
    // below the row's width.
    m_powers.resize(static_cast<std::size_t>(std::max(0, m_width)) * kTerms);
    for (int u = 0; u < m_width; ++u)
    {
      double power = 1.0;
      for (int d = 0; d < kTerms; ++d, power *= u)
        m_powers[static_cast<std::size_t>(u) * kTerms + static_cast<std::size_t>(d)] = power;
    }

    auto const columns = static_cast<std::size_t>(std::max(1, m_points[m_axes.fast]));
    m_control.assign(static_cast<std::size_t>(std::max(0, m_points.prod())), Eigen::Vector3d::Zero());
    auto const blocks = static_cast<std::size_t>(std::max(1, RowBlocks{grid.rows()}.count()));
    // Each block sums into a full-size copy of the grid, because rows of different blocks may
    // reach the same control points. This costs memory of blocks times control points.
    m_blockSums.assign(blocks, std::vector<Eigen::Vector3d>(m_control.size(), Eigen::Vector3d::Zero()));
    m_valueScratch.resize(static_cast<std::size_t>(std::max(1, threads)));
    for (ValueScratch& scratch : m_valueScratch)
    {
      scratch.columns.assign(columns, ColumnTerms{});
      // The mark 0 stands for a column not made yet: rowDisplacements raises pieces before it asks
      // for the first one.
      scratch.madeFor.assign(columns, 0);
    }
    m_gradientScratch.resize(blocks);
    for (GradientScratch& scratch : m_gradientScratch)
    {
      scratch.moments.assign(columns, ColumnTerms{});
      scratch.holds.assign(columns, 0);
      scratch.held.reserve(columns);
      // Room for a cell that covers the whole row: per pixel, four columns times three components
      // make 12 numbers.
      scratch.pending.resize(static_cast<std::size_t>(std::max(0, m_width)) * 12);
      scratch.pendingU.resize(static_cast<std::size_t>(std::max(0, m_width)));
    }
  }

  FreeFormJacobian::~FreeFormJacobian() = default;

  // The column polynomials cached in the scratch need no clearing here. The first inside pixel of
  // each row reports all axes as changed, which starts a new piece and outdates them.
  void FreeFormJacobian::setParameters(double const* parameters)
  {
    for (std::size_t i = 0; i < m_control.size(); ++i)
      m_control[i] = Eigen::Vector3d(parameters[3 * i], parameters[3 * i + 1], parameters[3 * i + 2]);
  }

  FreeFormJacobian::RowCells FreeFormJacobian::cellsOf(int y, int z) const
  {
    // The grid coordinates of pixel 0 of the row; column 0 of the mapping is then the step from
    // one pixel to the next.
    Eigen::Vector3d const start = m_pixelToGrid.col(1) * y + m_pixelToGrid.col(2) * z + m_pixelToGrid.col(3);
    return RowCells(start, m_pixelToGrid.col(0), m_points, m_axes.spline);
  }

  // Builds the slow axes' part of the tensor product for the piece that starts at the pixel with
  // coordinates g, where u = 0. It holds as long as neither slow axis leaves its cell.
  void FreeFormJacobian::slowTapsAt(Eigen::Vector3d const& g, Eigen::Vector3i const& cell, SlowTaps& taps) const
  {
    // Per slow axis its taps' first index, count and weights in u.
    std::array<std::array<Cubic, 4>, 2> weights{};
    std::array<int, 2> first{0, 0};
    std::array<int, 2> count{1, 1};
    for (std::size_t s = 0; s < 2; ++s)
    {
      int const a = m_axes.slow[s];
      if (!m_axes.spline[static_cast<std::size_t>(a)])
      {
        // An axis of one control point has a single tap at index 0 whose weight is the constant 1.
        weights[s][0] = {1.0, 0.0, 0.0, 0.0};
        continue;
      }
      weights[s] = weightCubics(g[a] - cell[a], m_pixelToGrid(a, 0));
      first[s] = cell[a] - 1;
      count[s] = 4;
    }
    int const a0 = m_axes.slow[0];
    int const a1 = m_axes.slow[1];
    taps.count = 0;
    for (int n = 0; n < count[1]; ++n)
    {
      int const i1 = first[1] + n;
      // Points beyond the border count as zero, so leaving them out gives the same sum with fewer
      // terms; near a corner far fewer than 16 remain.
      if (i1 < 0 || i1 >= m_points[a1])
        continue;
      for (int m = 0; m < count[0]; ++m)
      {
        int const i0 = first[0] + m;
        if (i0 < 0 || i0 >= m_points[a0])
          continue;
        auto const tap = static_cast<std::size_t>(taps.count++);
        Cubic const& w0 = weights[0][static_cast<std::size_t>(m)];
        Cubic const& w1 = weights[1][static_cast<std::size_t>(n)];
        std::array<double, kTerms>& product = taps.weight[tap];
        // Multiplies the two cubics: the coefficient of u^d collects the products w0[i]·w1[d − i].
        product = {w0[0] * w1[0],
                   w0[0] * w1[1] + w0[1] * w1[0],
                   w0[0] * w1[2] + w0[1] * w1[1] + w0[2] * w1[0],
                   w0[0] * w1[3] + w0[1] * w1[2] + w0[2] * w1[1] + w0[3] * w1[0],
                   w0[1] * w1[3] + w0[2] * w1[2] + w0[3] * w1[1],
                   w0[2] * w1[3] + w0[3] * w1[2],
                   w0[3] * w1[3]};
        taps.offset[tap] = i0 * m_axes.stride[a0] + i1 * m_axes.stride[a1];
      }
    }
  }

  // Sums the slow taps of column i along the fast axis into one polynomial in u per component,
  // with the coefficient of u^d for component k at 3d + k. The result is kept for the piece: a
  // step to the next cell along the fast axis shares three of its four columns, so just one is
  // new.
  double const* FreeFormJacobian::columnOf(int i, SlowTaps const& taps, ValueScratch& scratch) const
  {
    auto const column = static_cast<std::size_t>(i);
    ColumnTerms& terms = scratch.columns[column];
    if (scratch.madeFor[column] == scratch.pieces)
      return terms.data();
    // Marking the column with the current piece number makes later requests in this piece return
    // the stored terms.
    scratch.madeFor[column] = scratch.pieces;
    Eigen::Vector3d const* const base = m_control.data() + static_cast<std::ptrdiff_t>(i) * m_axes.stride[m_axes.fast];
    // Per power a sum over the taps in locals (sums kept in the array would be stored and reloaded every tap).
    for (std::size_t d = 0; d < kTerms; ++d)
    {
      double t0 = 0.0;
      double t1 = 0.0;
      double t2 = 0.0;
      for (int t = 0; t < taps.count; ++t)
      {
        Eigen::Vector3d const& phi = base[taps.offset[static_cast<std::size_t>(t)]];
        double const weight = taps.weight[static_cast<std::size_t>(t)][d];
        t0 += weight * phi.x();
        t1 += weight * phi.y();
        t2 += weight * phi.z();
      }
      terms[3 * d] = t0;
      terms[3 * d + 1] = t1;
      terms[3 * d + 2] = t2;
    }
    return terms.data();
  }

  // Within a piece, where the slow cells stay the same, the slow axes' part of the sum is a
  // polynomial in the pixel offset u. Each pixel evaluates the polynomials of four columns and
  // blends them with the fast axis' weights, in place of up to 64 control points. Calls running at
  // the same time need different thread numbers.
  void FreeFormJacobian::rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out)
  {
    ValueScratch& scratch = m_valueScratch[static_cast<std::size_t>(thread)];
    int const fast = m_axes.fast;
    bool const fastSpline = m_axes.spline[static_cast<std::size_t>(fast)];
    RowCells cells = cellsOf(y, z);
    SlowTaps taps;
    std::array<std::array<double, 12>, kTerms> cellTerms{};
    int pieceStart = 0;
    for (int x = 0; x < m_width; ++x)
    {
      Eigen::Vector3d g;
      int const changed = cells.moveTo(x, g);
      if (changed == RowCells::kOutside)
      {
        out[x].setZero();
        continue;
      }
      Eigen::Vector3i const& cell = cells.cell();
      if (changed & m_axes.slowMask)
      {
        // u restarts at 0 with the new piece, matching the point about which slowTapsAt expands
        // the weights.
        pieceStart = x;
        slowTapsAt(g, cell, taps);
        // Raising the number outdates all cached columns at once. It has to happen before columnOf
        // is called below, or columns of the last piece would be reused.
        ++scratch.pieces;
      }
      // If the fast axis has no spline, its one column gets weight 1 and the other three are the
      // zero polynomial.
      double weights[4] = {1.0, 0.0, 0.0, 0.0};
      if (fastSpline)
        bSplineWeights(g[fast] - cell[fast], weights);
      if (changed)
        // The cell's four columns side by side per power, so that a pixel's 12 sums run as one vector loop.
        for (std::size_t l = 0; l < 4; ++l)
        {
          // The four taps start one column before the cell: cell 0 asks for columns −1 to 2, and
          // −1 gets the zero polynomial.
          int const i = fastSpline ? cell[fast] - 1 + static_cast<int>(l) : static_cast<int>(l);
          double const* const terms = i >= 0 && i < m_points[fast] ? columnOf(i, taps, scratch) : kNoColumn.data();
          for (std::size_t d = 0; d < kTerms; ++d)
            for (std::size_t k = 0; k < 3; ++k)
              cellTerms[d][3 * l + k] = terms[3 * d + k];
        }
      // For a piece that starts at pixel 40, pixel 43 uses the powers of u = 3.
      double const* const power = m_powers.data() + static_cast<std::size_t>(x - pieceStart) * kTerms;
      // Sums in locals, unrolled: kept in memory the compiler would store and reload them every term.
      double v[12] = {};
#pragma GCC unroll 7
      for (std::size_t d = 0; d < kTerms; ++d)
      {
#pragma GCC unroll 12
        for (std::size_t j = 0; j < 12; ++j)
          v[j] += cellTerms[d][j] * power[d];
      }
      double sum0 = 0.0;
      double sum1 = 0.0;
      double sum2 = 0.0;
#pragma GCC unroll 4
      for (std::size_t l = 0; l < 4; ++l)
      {
        sum0 += weights[l] * v[3 * l];
        sum1 += weights[l] * v[3 * l + 1];
        sum2 += weights[l] * v[3 * l + 2];
      }
      out[x] = Eigen::Vector3d(sum0, sum1, sum2);
    }
  }

  // Has to run before the first accumulateRow of an evaluation, since the rows add to the block
  // sums and do not clear them.
  void FreeFormJacobian::beginGradient()
  {
    for (std::vector<Eigen::Vector3d>& sums : m_blockSums)
      std::fill(sums.begin(), sums.end(), Eigen::Vector3d::Zero());
  }

  // Transpose of columnOf: the moments of a column, sums of weighted pixel vectors times u^d, are
  // multiplied by each slow tap's polynomial and added to its control point. taps must still be
  // those of the piece in which the moments were gathered.
  void FreeFormJacobian::spreadMoments(SlowTaps const& taps, GradientScratch& scratch,
                                       std::vector<Eigen::Vector3d>& sums) const
  {
    for (int const i : scratch.held)
    {
      ColumnTerms& moments = scratch.moments[static_cast<std::size_t>(i)];
      Eigen::Vector3d* const base = sums.data() + static_cast<std::ptrdiff_t>(i) * m_axes.stride[m_axes.fast];
      for (int t = 0; t < taps.count; ++t)
      {
        std::array<double, kTerms> const& weight = taps.weight[static_cast<std::size_t>(t)];
        double total0 = 0.0;
        double total1 = 0.0;
        double total2 = 0.0;
#pragma GCC unroll 7
        for (std::size_t d = 0; d < kTerms; ++d)
        {
          total0 += weight[d] * moments[3 * d];
          total1 += weight[d] * moments[3 * d + 1];
          total2 += weight[d] * moments[3 * d + 2];
        }
        base[taps.offset[static_cast<std::size_t>(t)]] += Eigen::Vector3d(total0, total1, total2);
      }
      // Moments and mark go back to zero here, so the next piece starts empty without a pass over
      // all columns.
      moments.fill(0.0);
      scratch.holds[static_cast<std::size_t>(i)] = 0;
    }
    scratch.held.clear();
  }

  // columns are the four columns of the cell in which the pending pixels lie, with a null pointer
  // for one beyond the border, whose share is dropped. With nothing pending the call adds zeros,
  // so the first call of a row is harmless.
  void FreeFormJacobian::addPending(std::array<double*, 4> const& columns, GradientScratch& scratch) const
  {
    // Per power the sums of the four columns over the cell's pixels, in registers as one vector loop, then into
    // the columns' moments once.
    int const count = scratch.pendingCount;
    scratch.pendingCount = 0;
    for (std::size_t d = 0; d < kTerms; ++d)
    {
      double sums[12] = {};
      for (int p = 0; p < count; ++p)
      {
        double const power =
            m_powers[static_cast<std::size_t>(scratch.pendingU[static_cast<std::size_t>(p)]) * kTerms + d];
        double const* const v = scratch.pending.data() + 12 * static_cast<std::size_t>(p);
#pragma GCC unroll 12
        for (std::size_t j = 0; j < 12; ++j)
          sums[j] += v[j] * power;
      }
      for (std::size_t l = 0; l < 4; ++l)
        if (double* const moments = columns[l])
          for (std::size_t k = 0; k < 3; ++k)
            moments[3 * d + k] += sums[3 * l + k];
    }
  }

  // Transpose of rowDisplacements, gathered in three stages: pixels into the pending list, a
  // cell's pixels into its columns' moments, and a piece's moments into the block's control sums.
  // Scratch and sums belong to the block, so rows of one block must not run at the same time.
  void FreeFormJacobian::accumulateRow(int y, int z, int block, Eigen::Vector3d const* u)
  {
    std::vector<Eigen::Vector3d>& sums = m_blockSums[static_cast<std::size_t>(block)];
    GradientScratch& scratch = m_gradientScratch[static_cast<std::size_t>(block)];
    int const fast = m_axes.fast;
    bool const fastSpline = m_axes.spline[static_cast<std::size_t>(fast)];
    RowCells cells = cellsOf(y, z);
    SlowTaps taps;
    std::array<double*, 4> columns{};
    int pieceStart = 0;
    scratch.pendingCount = 0;
    for (int x = 0; x < m_width; ++x)
    {
      // A zero vector adds nothing to the gradient. Skipping it before moveTo is fine, as the next
      // pixel's cells are compared with those of the last pixel that was moved to.
      if (u[x].isZero(0.0))
        continue;
      Eigen::Vector3d g;
      int const changed = cells.moveTo(x, g);
      if (changed == RowCells::kOutside)
        continue;
      Eigen::Vector3i const& cell = cells.cell();
      // The pending pixels belong to the cell just left, so they have to be added before columns
      // is pointed at the new one.
      if (changed)
        addPending(columns, scratch);
      if (changed & m_axes.slowMask)
      {
        // The finished piece has to be spread with its own taps, before slowTapsAt overwrites
        // them. At the row's first pixel no column is held, so the unfilled taps are not read.
        spreadMoments(taps, scratch, sums);
        pieceStart = x;
        slowTapsAt(g, cell, taps);
      }
      double weights[4] = {1.0, 0.0, 0.0, 0.0};
      if (fastSpline)
        bSplineWeights(g[fast] - cell[fast], weights);
      if (changed)
        for (int l = 0; l < 4; ++l)
        {
          int const i = fastSpline ? cell[fast] - 1 + l : l;
          double* moments = nullptr;
          if (i >= 0 && i < m_points[fast])
          {
            auto const column = static_cast<std::size_t>(i);
            // A column is listed at its first use in the piece and stays held across cells, so it
            // gathers the pixels of up to four neighbouring cells before it is spread once.
            if (!scratch.holds[column])
            {
              scratch.holds[column] = 1;
              scratch.held.push_back(i);
            }
            moments = scratch.moments[column].data();
          }
          columns[static_cast<std::size_t>(l)] = moments;
        }
      auto const p = static_cast<std::size_t>(scratch.pendingCount++);
      // Counts from the first used pixel of the piece, the same origin as the polynomials in taps.
      scratch.pendingU[p] = x - pieceStart;
      double* const v = scratch.pending.data() + 12 * p;
      for (std::size_t l = 0; l < 4; ++l)
        for (int k = 0; k < 3; ++k)
          v[3 * l + static_cast<std::size_t>(k)] = weights[l] * u[x][k];
    }
    // No later change of cell flushes the row's last cell and piece, so it is done here. This also
    // leaves the scratch empty for the next row of the block.
    addPending(columns, scratch);
    spreadMoments(taps, scratch, sums);
  }

  // Adds up the blocks in a fixed order on one thread, so the rounding of this step does not
  // depend on which thread ran which block. All accumulateRow calls must have ended, and gradient,
  // with three numbers per control point, is overwritten.
  void FreeFormJacobian::finishGradient(double* gradient)
  {
    std::fill(gradient, gradient + 3 * m_control.size(), 0.0);
    for (std::vector<Eigen::Vector3d> const& sums : m_blockSums)
      for (std::size_t i = 0; i < sums.size(); ++i)
        for (int a = 0; a < 3; ++a)
          gradient[3 * i + static_cast<std::size_t>(a)] += sums[i][a];
  }
} // namespace Tarvonix
