// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/LinearGridRegistration.h"

#include "RegistrationTestSupport.h"

#include "Support/MosaicPhantom.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Pose.h"

#include "TarvonixCore/Progress.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace LinearGridRegistrationTestFile
{
  namespace
  {
    /// An optimiser that evaluates one scripted point per run (run k takes point k, the last point repeating), so
    /// that each tile moves by a known amount.
    class PerRunOptimizer : public Optimizer
    {
    public:
      // The list needs at least one entry: optimize() looks a point up with at() in each run,
      // which throws std::out_of_range when the list is empty.
      PerRunOptimizer(int dimension, std::vector<std::vector<double>> points)
        : Optimizer(dimension, nullptr, {})
        , m_points(std::move(points))
      {
      }
      int type() const override { return 998; }
      std::string name() const override { return "PerRun"; }

      // Counts the runs that got through their evaluation, the throwing one included, so a test
      // can read how many tiles were tried.
      int runs = 0;
      /// Throw from this run (0 first), after its evaluation.
      int throwInRun = -1;

    protected:
      // Evaluates the objective once and returns without searching, so the tests can work out each
      // tile's final pose in closed form.
      int optimize(Run& run) override
      {
        // With three points, runs 0, 1 and 2 take points 0, 1 and 2, and run 3 takes point 2
        // again. The explicit std::size_t is needed because `runs` is an int while size() is
        // unsigned, and std::min wants one type.
        std::vector<double> const& point = m_points.at(std::min<std::size_t>(runs, m_points.size() - 1));
        run.objective(point.data());
        // The post-increment compares the old value yet counts the run before the throw. The
        // default of -1 matches no run, as `runs` starts at 0.
        if (runs++ == throwInRun)
          throw std::runtime_error("scripted failure");
        return Success;
      }

    private:
      std::vector<std::vector<double>> m_points;
    };

    /// A progress that cancels as soon as the outermost task reaches `step`.
    class CancellingProgress : public Progress
    {
    public:
      explicit CancellingProgress(int step)
        : m_step(step)
      {
      }

    protected:
      void onTasksChanged() override
      {
        std::vector<TaskState> const open = tasks();
        // The empty check has to come first, since front() on an empty vector is undefined. Once
        // the progress is canceled, further task changes do not call cancel() again.
        if (!open.empty() && open.front().currentStep >= m_step && !isCanceled())
          cancel();
      }

    private:
      int m_step;
    };

    /// A set of `n` textured 2-D tiles of 12 x 12 pixels side by side (10 mm apart), or 3-D ones with `slices`.
    std::unique_ptr<SharedImageSet> tileSet(int n, int slices = 1)
    {
      auto set = std::make_unique<SharedImageSet>();
      for (int k = 0; k < n; ++k)
      {
        // Tile k samples the pattern from x = 10k, so pixels 10 and 11 of one tile show the same
        // content as pixels 0 and 1 of the next.
        std::shared_ptr<SharedImage> tile =
            makeImage<float>(12, 12, slices, [k](int x, int y, int z) { return smoothPattern(x + 10 * k, y, z); });
        // The tiles lie in one line along x whatever their number, while the grid layout still
        // counts them in rows: tile 2 of 4 has tile 0 as its upper neighbour but lies 20 mm beside
        // it here.
        tile->setMatrix(poseMatrix(0.0, Eigen::Vector3d(10.0 * k, 0.0, 0.0)));
        set->add(tile);
      }
      return set;
    }

    std::vector<Eigen::Matrix4d> matrices(SharedImageSet const& set)
    {
      // The matrices are copied, so the result is a snapshot that a later run cannot change. The
      // tests compare such snapshots without a tolerance.
      std::vector<Eigen::Matrix4d> result;
      for (int k = 0; k < set.size(); ++k)
        result.push_back(set.matrix(k));
      return result;
    }

    /// Lets the info lines through while it lives.
    class InfoLines
    {
    public:
      InfoLines() { Log::g_globalLevel = Log::Info; }
      ~InfoLines() { Log::g_globalLevel = m_saved; }
      // With copying deleted, one save of the level goes with exactly one restore; a copy's
      // destructor would write the level once more.
      InfoLines(InfoLines const&) = delete;
      InfoLines& operator=(InfoLines const&) = delete;

    private:
      // A default member initialiser runs before the constructor's body, so the old level is saved
      // before the constructor overwrites it.
      int const m_saved = Log::g_globalLevel;
    };

    bool logged(Log::ScopedCapture const& capture, std::string const& text)
    {
      for (auto const& record : capture.sink().records())
        if (record.message.find(text) != std::string::npos)
          return true;
      return false;
    }

    /// A grid registration measuring SSD on the CPU.
    std::unique_ptr<LinearGridRegistration> cpuRegistration(SharedImageSet& grid)
    {
      // The measures have to be registered before a run asks the factory for one: a mode without a
      // registered measure makes compute() end in Error.
      registerMeasuresQuietly();
      // The registration works on the caller's set through a plain pointer, so the set has to
      // outlive the returned object.
      auto registration = std::make_unique<LinearGridRegistration>(&grid);
      registration->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
      registration->similarityMeasureFactory().setDevice(Device::CPU);
      return registration;
    }
  } // namespace

  TEST(GridLayout, NeighboursFollowTheRowsOfTheMosaic)
  {
    struct Row
    {
      int tiles, columns, tile, left, upper;
    };
    // A neighbour of -1 means none. With 70 tiles in 5 columns, tile 69 is the last of its row (69
    // % 5 = 4), so its left neighbour is 68 and its upper one 69 - 5 = 64. Tile 5 opens the second
    // row and has only the upper neighbour 0. Ten tiles are no square and get 3 columns, with tile
    // 9 alone in a fourth row below tile 6.
    Row const rows[] = {
        {4, 2, 1, 0, -1},    {4, 2, 2, -1, 0},    {4, 2, 3, 2, 1},   {16, 4, 3, 2, -1}, {16, 4, 4, -1, 0},
        {16, 4, 5, 4, 1},    {16, 4, 15, 14, 11}, {70, 5, 4, 3, -1}, {70, 5, 5, -1, 0}, {70, 5, 6, 5, 1},
        {70, 5, 69, 68, 64}, {9, 3, 0, -1, -1},   {9, 3, 4, 3, 1},   {10, 3, 9, -1, 6},
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(testing::Message() << row.tiles << " tiles, tile " << row.tile);
      GridLayout const layout(row.tiles);
      EXPECT_EQ(layout.columns(), row.columns);
      EXPECT_EQ(layout.leftNeighbour(row.tile), row.left);
      EXPECT_EQ(layout.upperNeighbour(row.tile), row.upper);
    }
  }

  TEST(LinearGridRegistration, AcceptsOneSetOfASquareNumberOrSeventyTiles)
  {
    struct Row
    {
      int frames;
      int slices;
      bool compatible;
    };
    // Four, 9 and 16 are accepted as squares and 70 as the one exception. A single tile is refused
    // although 1 is a square, and the number of slices does not matter.
    Row const rows[] = {{1, 1, false},  {2, 1, false}, {4, 1, true}, {9, 1, true},
                        {10, 1, false}, {70, 1, true}, {4, 3, true}, {16, 3, true}};
    for (Row const& row : rows)
    {
      SCOPED_TRACE(testing::Message() << row.frames << " frames of " << row.slices << " slices");
      auto set = tileSet(row.frames, row.slices);
      DataList data;
      data.add(set.get());
      EXPECT_EQ(LinearGridRegistration::createCompatible(data, nullptr), row.compatible);
      // With a null second argument the call only answers the question; with a pointer it also
      // creates the algorithm, which the caller then owns. On refusal `created` keeps its null.
      Algorithm* created = nullptr;
      EXPECT_EQ(LinearGridRegistration::createCompatible(data, &created), row.compatible);
      std::unique_ptr<Algorithm> owned(created);
      EXPECT_EQ(owned != nullptr, row.compatible);
    }

    // Nine tiles are accepted on their own, as the table above shows, so the refusal below can
    // only come from the number of sets.
    auto first = tileSet(9);
    auto second = tileSet(9);
    DataList two;
    two.add(first.get());
    two.add(second.get());
    EXPECT_FALSE(LinearGridRegistration::createCompatible(two, nullptr)) << "two data items";
  }

  TEST(LinearGridRegistration, SizesItsDefaultOptimiserByTheTilesAndRefusesAnotherDimension)
  {
    // Planar tiles take three parameters per pose and volumes six. An optimiser of six is
    // therefore the wrong size for the planar set, and compute() has to refuse it before it moves
    // a tile.
    auto planar = tileSet(4);
    auto volumes = tileSet(4, 3);
    EXPECT_EQ(cpuRegistration(*planar)->optimizer()->dimension(), 3);
    EXPECT_EQ(cpuRegistration(*volumes)->optimizer()->dimension(), 6);

    auto registration = cpuRegistration(*planar);
    std::vector<Eigen::Matrix4d> const before = matrices(*planar);
    registration->setOptimizer(
        std::make_shared<PerRunOptimizer>(6, std::vector<std::vector<double>>{{1, 1, 1, 1, 1, 1}}));
    {
      Log::ScopedCapture capture;
      registration->compute();
      EXPECT_TRUE(logged(capture, "Optimizer has wrong number of parameters"));
    }
    EXPECT_EQ(registration->status(), Algorithm::Error);
    EXPECT_EQ(matrices(*planar), before);

    // Without an optimiser the run ends in Error as well, again with the poses untouched.
    registration->setOptimizer(nullptr);
    registration->compute();
    EXPECT_EQ(registration->status(), Algorithm::Error);
    EXPECT_EQ(matrices(*planar), before);
  }

  TEST(LinearGridRegistration, StartsEachTileFromItsNeighboursMotion)
  {
    auto grid = tileSet(4);
    std::vector<Eigen::Matrix4d> const start = matrices(*grid);
    auto registration = cpuRegistration(*grid);
    // Tile 1 moves by a translation, tile 2 by a rotation; tile 3 evaluates only its start.
    std::vector<std::vector<double>> const points = {{2.0, -1.0, 0.0}, {0.0, 0.0, 8.0}, {0.0, 0.0, 0.0}};
    // Tile 0 is the fixed reference and gets no run, so run 0 belongs to tile 1, run 1 to tile 2
    // and run 2 to tile 3.
    registration->setOptimizer(std::make_shared<PerRunOptimizer>(3, points));
    registration->compute();
    ASSERT_EQ(registration->status(), Algorithm::Success);

    // Relative to the pose each tile started from (rotation about the image centre: P · I0).
    Eigen::Matrix4d const p1 = Pose::eulerToMat(Eigen::Vector3d(2.0, -1.0, 0.0), Eigen::Vector3d::Zero());
    Eigen::Matrix4d const p2 = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, 8.0));
    // Tile 1 and tile 2 each have tile 0 as their only neighbour. It does not move, so both start
    // from their own pose and the scripted motion is all that changes them.
    EXPECT_TRUE(grid->matrix(1).isApprox(p1 * start[1], 1e-12));
    EXPECT_TRUE(grid->matrix(2).isApprox(p2 * start[2], 1e-12));
    // Tile 3: the left neighbour's rotation with the mean of both neighbours' translations, each neighbour's motion
    // taken in the world (start⁻¹ · current), so that a tile follows its neighbour about the neighbour's centre.
    Eigen::Matrix4d const motion1 = start[1].inverse() * grid->matrix(1);
    Eigen::Matrix4d const motion2 = start[2].inverse() * grid->matrix(2);
    Eigen::Matrix4d expected = motion2;
    // Only the translation column is averaged; the rotation block stays that of tile 2, the left
    // neighbour. A mean of two whole matrices would in general no longer hold a rotation.
    expected.block<3, 1>(0, 3) = 0.5 * (motion2.block<3, 1>(0, 3) + motion1.block<3, 1>(0, 3));
    EXPECT_TRUE(grid->matrix(3).isApprox(start[3] * expected, 1e-12)) << grid->matrix(3);

    // A tile with a left neighbour alone keeps its place relative to that neighbour, wherever the two lie.
    auto row = tileSet(9);
    // The row lies about 360 mm from the world origin, where a turn of 8 degrees about that origin
    // would shift a tile by some 50 mm. Following the neighbour about a wrong centre would
    // therefore show clearly.
    for (int k = 0; k < 9; ++k)
      row->setMatrix(poseMatrix(0.0, Eigen::Vector3d(300.0 + 10.0 * k, -200.0, 0.0)), k, false);
    std::vector<Eigen::Matrix4d> const rowStart = matrices(*row);
    auto rowRegistration = cpuRegistration(*row);
    rowRegistration->setOptimizer(
        std::make_shared<PerRunOptimizer>(3, std::vector<std::vector<double>>{{0.0, 0.0, 8.0}, {0.0, 0.0, 0.0}}));
    rowRegistration->compute();
    ASSERT_EQ(rowRegistration->status(), Algorithm::Success);
    // Tile 1 turned by 8 degrees; tile 2, evaluated at its start only, followed it.
    EXPECT_FALSE(row->matrix(1).isApprox(rowStart[1], 1e-3));
    // If both tiles share the world motion D, their poses are S1·D and S2·D, and S2·D·(S1·D)⁻¹ =
    // S2·S1⁻¹: D drops out and the relative pose is the one from the start. The check before this
    // one makes sure that D is not the identity.
    EXPECT_TRUE((row->matrix(2) * row->matrix(1).inverse()).isApprox(rowStart[2] * rowStart[1].inverse(), 1e-9));
  }

  TEST(LinearGridRegistration, CancellingAfterTileThreeKeepsTheRegisteredTilesAndResetRestoresAll)
  {
    auto grid = tileSet(9);
    std::vector<Eigen::Matrix4d> const start = matrices(*grid);
    auto registration = cpuRegistration(*grid);
    // The single point repeats, so each tile that gets a run moves by the same non-zero amount and
    // can be told from an untouched one.
    auto optimizer = std::make_shared<PerRunOptimizer>(3, std::vector<std::vector<double>>{{1.0, 0.5, 2.0}});
    registration->setOptimizer(optimizer);
    CancellingProgress progress(3);
    registration->setProgress(&progress);
    {
      // The cancel message is an info line, so the level has to be lowered before the run for the
      // capture to see it.
      InfoLines const info;
      Log::ScopedCapture capture;
      registration->compute();
      EXPECT_TRUE(logged(capture, "Registration cancelled after tile 3"));
    }
    // Cancelling counts as success, and the tiles done so far keep their new poses.
    EXPECT_EQ(registration->status(), Algorithm::Success);
    EXPECT_EQ(optimizer->runs, 3);
    for (int k = 0; k < 9; ++k)
    {
      SCOPED_TRACE(k);
      // Equality is expected for tile 0, the reference, and for tiles 4 to 8, which were not
      // reached; tiles 1 to 3 must differ from their start.
      EXPECT_EQ(grid->matrix(k) == start[static_cast<std::size_t>(k)], k == 0 || k > 3);
    }
    EXPECT_EQ(optimizer->progress(), &progress) << "the optimiser gets its progress back";
    EXPECT_TRUE(progress.tasks().empty()) << "the task is closed";

    // Unlike the cancel, reset() also takes back the tiles that were already registered.
    registration->reset();
    EXPECT_EQ(matrices(*grid), start);
  }

  TEST(LinearGridRegistration, AFailingTileEndsTheRunAndGivesEverythingBack)
  {
    auto grid = tileSet(4);
    auto registration = cpuRegistration(*grid);
    auto optimizer = std::make_shared<PerRunOptimizer>(3, std::vector<std::vector<double>>{{1.0, 0.5, 2.0}});
    // Run 1 is that of tile 2, so one tile is finished before the failure and tile 3 is still
    // waiting.
    optimizer->throwInRun = 1;
    registration->setOptimizer(optimizer);
    Progress progress;
    registration->setProgress(&progress);
    std::vector<Eigen::Matrix4d> const start = matrices(*grid);
    {
      Log::ScopedCapture capture;
      registration->compute();
      EXPECT_TRUE(logged(capture, "Optimization Failed"));
      EXPECT_TRUE(logged(capture, "scripted failure"));
    }
    EXPECT_EQ(registration->status(), Algorithm::Error);
    // What is given back is the optimiser's progress and the open task, not the finished work:
    // tile 1 keeps its registered pose. Tile 2 had already been evaluated at its scripted point
    // when the exception came, and must still end at its old pose.
    EXPECT_NE(grid->matrix(1), start[1]) << "tile 1 was registered";
    EXPECT_EQ(grid->matrix(2), start[2]) << "the failed tile moves nothing";
    EXPECT_EQ(grid->matrix(3), start[3]);
    EXPECT_EQ(optimizer->progress(), &progress);
    EXPECT_TRUE(progress.tasks().empty());
  }

  TEST(LinearGridRegistration, NoMeasureForTheConfigurationStopsTheRun)
  {
    auto grid = tileSet(4);
    auto registration = cpuRegistration(*grid);
    // A mode without entries in the measure registry gives no measure.
    registration->similarityMeasureFactory().setMode(static_cast<SimilarityMeasureFactory::Mode>(6));
    std::vector<Eigen::Matrix4d> const start = matrices(*grid);
    Log::ScopedCapture capture;
    registration->compute();
    EXPECT_EQ(registration->status(), Algorithm::Error);
    EXPECT_TRUE(logged(capture, "Could not generate Similarity Measure for the given configuration"));
    EXPECT_EQ(matrices(*grid), start);
  }

  namespace
  {
    class LinearGridRegistrationGl : public RegGLTest
    {
    protected:
      void SetUp() override
      {
        // The base set-up runs first. If it skips or fails fatally, gtest does not run the test
        // body, though the registration of the measures below still happens.
        RegGLTest::SetUp();
        registerMeasuresQuietly();
      }
    };
  } // namespace

  TEST_F(LinearGridRegistrationGl, NccDropsBlankNeighboursAndWeighsTwoByTheirContent)
  {
    MosaicPhantom::Layout layout;
    layout.columns = layout.rows = 2;
    layout.tileSize = 24;
    layout.overlap = 8;
    MosaicPhantom const mosaic(layout);
    struct Case
    {
      char const* name;
      SimilarityMeasureFactory::Mode mode;
      bool contentLines;
    };
    // Both modes run on the same kind of mosaic, so the differences checked below come from the
    // measure alone: NCC judges the content of the neighbours, SSD does not.
    Case const cases[] = {{"NCC", SimilarityMeasureFactory::NCC, true}, {"SSD", SimilarityMeasureFactory::SSD, false}};
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Tile 0 is blank: tile 1 loses its only (left) neighbour, tile 2 its only (upper) one, tile 3 keeps both.
      auto grid = mosaic.grid({0});
      std::vector<Eigen::Matrix4d> const start = matrices(*grid);
      // Registration, capture and grid are new in each pass, so neither the weight nor the log
      // lines of the NCC pass can leak into the SSD pass.
      LinearGridRegistration registration(grid.get());
      registration.similarityMeasureFactory().setMode(c.mode);
      InfoLines const info;
      Log::ScopedCapture capture;
      registration.compute();
      EXPECT_EQ(registration.status(), Algorithm::Success);
      EXPECT_EQ(logged(capture, "Image 1 removed due to little content"), c.contentLines);
      EXPECT_EQ(logged(capture, "Image 2 removed due to little content"), c.contentLines);
      EXPECT_EQ(logged(capture, "Weighting two images with "), c.contentLines);
      if (c.contentLines)
      {
        EXPECT_EQ(grid->matrix(1), start[1]) << "a tile without neighbours keeps its pose";
        EXPECT_EQ(grid->matrix(2), start[2]);
        // A weight strictly between 0 and 1 shows that both neighbours of tile 3 count, and one
        // other than 0.5 that their content decided it. With SSD the weight stays at exactly 0.5.
        EXPECT_GT(registration.neighbourWeight(), 0.0);
        EXPECT_LT(registration.neighbourWeight(), 1.0);
        EXPECT_NE(registration.neighbourWeight(), 0.5);
      }
      else
        EXPECT_EQ(registration.neighbourWeight(), 0.5);
    }
  }

  TEST_F(LinearGridRegistrationGl, RegistersATwoByTwoGridOfVolumes)
  {
    MosaicPhantom::Layout layout;
    layout.columns = layout.rows = 2;
    layout.tileSize = 28;
    layout.overlap = 7;
    layout.slices = 28;
    layout.shiftMm = 2.0;
    layout.degrees = 1.5;
    MosaicPhantom const mosaic(layout);
    auto grid = mosaic.grid();
    // Measure, device and optimiser are left at their defaults here, so the test covers the set-up
    // a caller gets without any settings.
    LinearGridRegistration registration(grid.get());
    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success);
    // Tile 0 is the reference that the others are registered to, so the errors are checked from
    // tile 1 on.
    for (int k = 1; k < mosaic.tiles(); ++k)
    {
      SCOPED_TRACE(k);
      // The error before the run is taken from the phantom's own perturbed pose, as the grid's
      // matrices have already been overwritten by compute().
      MosaicPhantom::Error const before = mosaic.error(k, mosaic.perturbed(k));
      MosaicPhantom::Error const after = mosaic.error(k, grid->matrix(k));
      EXPECT_GT(before.mm, 1.0) << "the tile started off";
      EXPECT_LT(after.mm, 0.5);
      EXPECT_LT(after.degrees, 0.3);
    }
  }
} // namespace LinearGridRegistrationTestFile
