// SPDX-License-Identifier: Apache-2.0
// The analytic gradient of the deformable registrations against central differences of their own cost, for every
// differentiable measure (SSD, NCC, mutual information on the CPU), every model (free-form grid on the separable and
// the general path, with the smoothness penalty, behind a rigid pose; thin-plate spline, behind an affine pose), on
// 2-D and 3-D pairs, with and without masks. The gradient is read inside a real run (the registration's own
// measure, pass and optimiser hand-over) by an optimiser that evaluates instead of searching.
//
// Steps: 2^-20 mm, so that a difference quotient is exact to about 1e-9 of the gradient and no pixel crosses a voxel
// boundary of the moving mask between the two probes (the cost jumps there); the penalty is computed in single
// precision, whose rounding needs the larger step of 2^-10 mm, so those rows have no moving mask. The tolerance, a
// few thousandths of the largest derivative, fails a wrong sign, a missing factor or a missing term by far.
#include "DeformableTestSupport.h"

#include "Support/LoopTeams.h"
#include "Support/ScopedThreadCount.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/SimilarityGradientPass.h"
#include "Reg/core/TPSImageRegistration.h"
#include "Reg/measures/SimilarityMeasureImpl.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"
#include "TarvonixLib/deformations/ParametricDeformation.h"
#include "TarvonixLib/optimization/OptimizerBFGS.h"

#include "TarvonixCore/Properties.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace SimilarityGradientPassTestFile
{
  namespace
  {
    enum class Model
    {
      FreeForm,             ///< grid fitted to the fixed image: the separable path
      FreeFormTilted,       ///< grid fitted to a moving image turned against the fixed one: the general path
      FreeFormSmooth,       ///< with the bending penalty
      FreeFormBehindRigid,  ///< with "useLinearTransform", rigid
      ThinPlateSpline,      ///< default lattice
      ThinPlateBehindAffine ///< with "useLinearTransform", affine
    };

    struct GradientCase
    {
      SimilarityMeasureFactory::Mode measure;
      Model model;
      bool volume;
      bool masked;
      bool roundOff = false; ///< the moving matrix's last row off (0, 0, 0, 1) by round-off, as after inverting poses
    };

    std::string modelName(Model model)
    {
      switch (model)
      {
      case Model::FreeForm:
        return "FreeForm";
      case Model::FreeFormTilted:
        return "FreeFormTilted";
      case Model::FreeFormSmooth:
        return "FreeFormSmooth";
      case Model::FreeFormBehindRigid:
        return "FreeFormBehindRigid";
      case Model::ThinPlateSpline:
        return "ThinPlateSpline";
      case Model::ThinPlateBehindAffine:
        return "ThinPlateBehindAffine";
      }
      return "Unknown";
    }

    std::string caseName(GradientCase const& c)
    {
      std::string const measure = c.measure == SimilarityMeasureFactory::SSD   ? "SSD"
                                  : c.measure == SimilarityMeasureFactory::NCC ? "NCC"
                                                                               : "MI";
      return measure + modelName(c.model) + (c.volume ? "Volume" : "Planar") + (c.masked ? "Masked" : "Unmasked") +
             (c.roundOff ? "RoundOff" : "");
    }

    void PrintTo(GradientCase const& c, std::ostream* out)
    {
      *out << caseName(c);
    }

    /// An optimiser that needs a gradient (so the registration computes it) and, instead of searching, takes the
    /// gradient at a start and central differences of the cost for some parameters.
    class GradientProbe final : public OptimizerBFGS
    {
    public:
      GradientProbe(int dimension, std::vector<double> start, std::vector<int> probed, double step,
                    std::function<bool()> analytic)
        : OptimizerBFGS(dimension)
        , m_start(std::move(start))
        , m_probed(std::move(probed))
        , m_step(step)
        , m_analytic(std::move(analytic))
      {
      }

      std::vector<double> gradient;    ///< at the probed parameters
      std::vector<double> differences; ///< the same, by central differences
      std::vector<double> fullGradient; ///< of every parameter at the start
      double value = 0.0;               ///< the cost at the start
      bool wasAnalytic = false;

    protected:
      int optimize(Run& run) override
      {
        // A smoothed cost is run again at sharper stages from the result: the first run probes its widest one.
        if (m_probedOnce)
          return Success;
        m_probedOnce = true;
        std::vector<double> x = m_start;
        fullGradient.assign(x.size(), 0.0);
        value = run.objective(x.data(), fullGradient.data());
        wasAnalytic = m_analytic();
        for (int i : m_probed)
        {
          auto const at = static_cast<std::size_t>(i);
          gradient.push_back(fullGradient[at]);
          x[at] = m_start[at] + m_step;
          double const plus = run.objective(x.data());
          x[at] = m_start[at] - m_step;
          double const minus = run.objective(x.data());
          x[at] = m_start[at];
          differences.push_back((plus - minus) / (2.0 * m_step));
        }
        return Success;
      }

    private:
      std::vector<double> m_start;
      std::vector<int> m_probed;
      double m_step;
      bool m_probedOnce = false;
      std::function<bool()> m_analytic;
    };

    /// A smooth pattern in world millimetres (so that both images show the same scene).
    double scene(Eigen::Vector3d const& w)
    {
      return 0.5 + 0.25 * std::sin(0.21 * w.x() + 0.09 * w.z()) + 0.2 * std::cos(0.15 * w.y() - 0.07 * w.x()) +
             0.05 * std::sin(0.3 * w.z() + 0.1 * w.y());
    }

    /// An image of the scene on a grid of `size` voxels of `spacing` mm under `pose` (world → image), seen through a
    /// shift of the scene and an intensity change, stored as T (float in [0, 1], or 8-bit 0 … 255).
    template <class T>
    std::unique_ptr<SharedImageSet> sceneSet(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing,
                                             Eigen::Matrix4d const& pose, Eigen::Vector3d const& shift, double gain,
                                             std::string const& name)
    {
      double const range = std::is_same_v<T, float> ? 1.0 : 255.0;
      ImageDescriptor const descriptor(Utils::PixelTypeOf<T>::value, size.x(), size.y(), size.z(), 1);
      ImageDescriptor spaced = descriptor;
      spaced.setSpacing(spacing, true);
      Eigen::Matrix4d const pixelToWorld = pose.inverse() * spaced.pixelToImageMatrix();
      auto image = makeImage<T>(
          size.x(), size.y(), size.z(),
          [&](int x, int y, int z)
          {
            Eigen::Vector3d const w = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
            return range * (gain * scene(w + shift) + 0.5 * (1.0 - gain));
          },
          spacing);
      image->setMatrix(pose);
      auto set = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(image)));
      set->setName(name);
      return set;
    }

    /// An explicit mask of `size` that is inside where `inside(x, y, z)`.
    std::shared_ptr<ExplicitMask> maskOf(Eigen::Vector3i const& size, std::function<bool(int, int, int)> const& inside)
    {
      auto image = TypedImage<unsigned char>::create(size.x(), size.y(), size.z(), 1);
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
            image->setValueDouble(inside(x, y, z) ? 1.0 : 0.0, x, y, z);
      return std::make_shared<ExplicitMask>(std::move(image));
    }

    bool usesSmoothness(Model model)
    {
      return model == Model::FreeFormSmooth;
    }

    class SimilarityGradient : public ::testing::TestWithParam<GradientCase>
    {
    protected:
      void SetUp() override { registerMeasuresQuietly(); }
    };
  } // namespace

  /// The images and the registration of a case, ready to run on the CPU; `scale` enlarges the volume's grid.
  struct CaseRun
  {
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;
    std::unique_ptr<ParametricDeformableRegistration> registration;
  };

  CaseRun makeCaseRun(GradientCase const& c, int scale = 1)
  {
    CaseRun run;
    auto& [fixed, moving, registration] = run;
    bool const tilted = c.model == Model::FreeFormTilted;
    Eigen::Vector3i const size =
        c.volume ? Eigen::Vector3i(16 * scale, 14 * scale, 12 * scale) : Eigen::Vector3i(32 * scale, 28 * scale, 1);
    Eigen::Vector3d const spacing = c.volume ? Eigen::Vector3d(2.0, 2.5, 3.0) / static_cast<double>(scale)
                                             : Eigen::Vector3d(1.5 / scale, 1.75 / scale, 1.0);
    Eigen::Matrix4d const fixedPose =
        tilted ? poseMatrix(20.0, Eigen::Vector3d(1.0, -0.5, 0.0)) : Eigen::Matrix4d(Eigen::Matrix4d::Identity());
    Eigen::Vector3d const shift(1.3, -0.8, c.volume ? 0.6 : 0.0);
    if (c.volume)
    {
      fixed = sceneSet<float>(size, spacing, fixedPose, Eigen::Vector3d::Zero(), 1.0, "fixed");
      moving = sceneSet<float>(size, spacing, Eigen::Matrix4d::Identity(), shift, 0.8, "moving");
    }
    else
    {
      fixed = sceneSet<unsigned char>(size, spacing, fixedPose, Eigen::Vector3d::Zero(), 1.0, "fixed");
      moving = sceneSet<unsigned char>(size, spacing, Eigen::Matrix4d::Identity(), shift, 0.8, "moving");
    }
    if (c.roundOff)
    {
      Eigen::Matrix4d pose = moving->matrix();
      pose(3, 0) = 1e-17;
      pose(3, 1) = -2e-17;
      moving->setMatrix(pose);
    }
    if (c.masked)
    {
      // The fixed mask: an ellipse (ellipsoid) inside the box; the moving mask leaves out one corner.
      fixed->get(-1)->setMask(maskOf(size,
                                     [&](int x, int y, int z)
                                     {
                                       Eigen::Vector3d const r((x + 0.5) / size.x() - 0.5, (y + 0.5) / size.y() - 0.5,
                                                               (z + 0.5) / size.z() - 0.5);
                                       return r.head(c.volume ? 3 : 2).norm() < 0.42;
                                     }));
      if (!usesSmoothness(c.model))
        moving->get(-1)->setMask(
            maskOf(size, [&](int x, int y, int) { return x >= size.x() / 4 || y >= size.y() / 3; }));
    }

    bool const freeForm = c.model != Model::ThinPlateSpline && c.model != Model::ThinPlateBehindAffine;
    if (freeForm)
    {
      auto ffd = std::make_unique<FFDImageRegistration>(fixed.get(), moving.get());
      if (tilted)
      {
        // Fitted to the moving image, whose axes are turned by 20 degrees against the fixed pixel axes.
        auto grid = std::make_shared<FreeFormDeformation>(*moving->get(-1));
        grid->setSubdivisions(Eigen::Vector3i::Constant(3), true);
        moving->setDeformation(std::move(grid), -1);
      }
      if (usesSmoothness(c.model))
        ffd->setSmoothness(0.02);
      registration = std::move(ffd);
    }
    else
      registration = std::make_unique<TPSImageRegistration>(fixed.get(), moving.get());
    registration->initializeTransformationModel();
    registration->setUseLinear(c.model == Model::FreeFormBehindRigid || c.model == Model::ThinPlateBehindAffine);
    if (c.model == Model::ThinPlateBehindAffine)
      registration->setAffine(true);
    registration->similarityMeasureFactory().setMode(c.measure);
    EXPECT_TRUE(registration->similarityMeasureFactory().setDevice(Device::CPU));
    return run;
  }

  /// Where the gradient of a case is compared with central differences of its cost.
  enum class Start
  {
    Displaced, ///< control points and pose moved: pixels fall between the moving voxel centres
    Identity,  ///< nothing moved: on an unturned pair every pixel falls on a moving voxel centre
  };

  /// Compares the analytic gradient of case `c` at `where` with central differences of the cost.
  void expectGradientMatchesDifferences(GradientCase const& c, Start where)
  {
    bool const failedBefore = ::testing::Test::HasFailure();
    auto [fixed, moving, registration] = makeCaseRun(c);
    ASSERT_EQ(::testing::Test::HasFailure(), failedBefore) << "the case could not be set up";

    // Displaced: a start away from the identity, on multiples of 2^-10 (exact in single precision, as the penalty
    // reads it): displacements of up to 1.5 mm, a pose of a few tenths of a millimetre, degree or percent.
    int const n = registration->numberOfParameters();
    int const k = registration->useLinear() ? registration->numberOfLinearParameters() : 0;
    ASSERT_GT(n - k, 0);
    std::vector<double> start(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n && where == Start::Displaced; ++i)
    {
      double const amplitude = i < k ? 0.4 : 1.5;
      start[static_cast<std::size_t>(i)] = std::round(1024.0 * amplitude * std::sin(1.7 * i + 0.3)) / 1024.0;
    }
    // Every pose parameter and every fifth of the deformation's.
    std::vector<int> probed;
    for (int i = 0; i < n; ++i)
      if (i < k || (i - k) % 5 == 0)
        probed.push_back(i);
    double const step = usesSmoothness(c.model) ? std::ldexp(1.0, -10) : std::ldexp(1.0, -20);
    auto probe = std::make_shared<GradientProbe>(n, start, probed, step,
                                                 [&registration] { return registration->hasAnalyticGradient(); });
    registration->setOptimizer(probe);
    registration->compute();
    ASSERT_EQ(registration->status(), Algorithm::Success);
    ASSERT_TRUE(probe->wasAnalytic) << "the run estimated its gradient by differences";
    ASSERT_EQ(probe->gradient.size(), probed.size());

    // Pose and deformation parameters have their own scales: each group against its largest derivative.
    for (bool const pose : {true, false})
    {
      double largest = 0.0;
      double error = 0.0;
      std::size_t worst = 0;
      for (std::size_t j = 0; j < probed.size(); ++j)
      {
        if ((probed[j] < k) != pose)
          continue;
        largest = std::max(largest, std::abs(probe->differences[j]));
        double const e = std::abs(probe->gradient[j] - probe->differences[j]);
        if (e >= error)
        {
          error = e;
          worst = j;
        }
      }
      if (pose && k == 0)
        continue;
      SCOPED_TRACE(pose ? "pose parameters" : "deformation parameters");
      ASSERT_GT(largest, 1e-6) << "the cost does not change with these parameters";
      EXPECT_LT(error, 5e-4 * largest) << "parameter " << probed[worst] << ": analytic " << probe->gradient[worst]
                                       << ", differences " << probe->differences[worst];
    }
  }

  TEST_P(SimilarityGradient, MatchesCentralDifferencesOfTheCost)
  {
    expectGradientMatchesDifferences(GetParam(), Start::Displaced);
  }

  TEST(SimilarityGradientAtIdentity, MatchesCentralDifferencesWherePixelsLieOnMovingVoxelCentres)
  {
    // Both images on one grid and nothing moved, as a run at full resolution starts: the moving interpolant has a
    // kink at every pixel along every axis, where the gradient must take the mean slope of both sides (the one a
    // symmetric step sees), not the slope of the cell above.
    registerMeasuresQuietly();
    for (auto const measure :
         {SimilarityMeasureFactory::SSD, SimilarityMeasureFactory::NCC, SimilarityMeasureFactory::MI})
      for (bool const volume : {false, true})
      {
        GradientCase const c{measure, Model::FreeForm, volume, false};
        SCOPED_TRACE(caseName(c));
        expectGradientMatchesDifferences(c, Start::Identity);
      }
  }

  TEST(SimilarityGradientThreads, CostAndGradientAreTheSameToTheLastBitWhateverTheNumberOfThreads)
  {
    registerMeasuresQuietly();
    // Volumes large enough for the passes to run on one, three and four threads (96 x 84 x 72 pixels, four shares of
    // work); the models whose gradient sums are scattered (a grid turned against the fixed pixels, a thin-plate
    // spline) and the measure with a histogram.
    for (auto const measure : {SimilarityMeasureFactory::NCC, SimilarityMeasureFactory::MI})
      for (auto const model : {Model::FreeFormTilted, Model::ThinPlateSpline})
      {
        GradientCase const c{measure, model, true, false};
        SCOPED_TRACE(caseName(c));
        std::vector<std::vector<double>> gradients;
        std::vector<double> values;
        for (int const threads : {1, 3, 8})
        {
          ScopedThreadCount const count(threads);
          auto [fixed, moving, registration] = makeCaseRun(c, 6);
          ASSERT_FALSE(HasFailure());
          int const n = registration->numberOfParameters();
          std::vector<double> start(static_cast<std::size_t>(n));
          for (int i = 0; i < n; ++i)
            start[static_cast<std::size_t>(i)] = 1.5 * std::sin(1.7 * i + 0.3);
          auto probe = std::make_shared<GradientProbe>(n, start, std::vector<int>{}, 0.0,
                                                       [&registration] { return registration->hasAnalyticGradient(); });
          registration->setOptimizer(probe);
          registration->compute();
          ASSERT_EQ(registration->status(), Algorithm::Success);
          ASSERT_TRUE(probe->wasAnalytic);
          gradients.push_back(probe->fullGradient);
          values.push_back(probe->value);
        }
        for (std::size_t run = 1; run < gradients.size(); ++run)
        {
          EXPECT_EQ(values[run], values[0]);
          EXPECT_EQ(gradients[run], gradients[0]);
        }
      }
  }

  /// A fixed mask that holds every pixel inside and lets the pass's loops show their teams: the pass asks a mask of
  /// its own kind through `maskValue` at every pixel it compares.
  class TeamMask final : public Mask
  {
  public:
    explicit TeamMask(LoopTeams& teams)
      : m_teams(teams)
    {
    }
    float maskValue(Eigen::Vector3i const&, float) const override
    {
      m_teams.see();
      return 1.0f;
    }

  private:
    LoopTeams& m_teams;
  };

  /// The deformation of a team case: a free-form grid along the pixel axes or turned against them, or a thin-plate
  /// spline of n³ control points over the moving image.
  enum class TeamModel
  {
    Grid,
    TurnedGrid,
    Spline27,
    Spline125,
  };

  std::shared_ptr<ParametricDeformation> teamDeformation(TeamModel model, SharedImage& moving)
  {
    if (model == TeamModel::Grid || model == TeamModel::TurnedGrid)
    {
      auto grid = std::make_shared<FreeFormDeformation>(moving);
      if (model == TeamModel::TurnedGrid)
      {
        Eigen::Matrix4d const pose = moving.matrix();
        moving.setMatrix(poseMatrix(20.0, Eigen::Vector3d::Zero()) * pose);
        grid->fitGridToContent(moving);
        moving.setMatrix(pose);
      }
      return grid;
    }
    auto spline = std::make_shared<GlTPSDeformation>();
    int const perAxis = model == TeamModel::Spline27 ? 3 : 5;
    std::vector<Eigen::Vector3d> points;
    Eigen::Vector3d const size = moving.descriptor().size().cast<double>();
    for (int k = 0; k < perAxis; ++k)
      for (int j = 0; j < perAxis; ++j)
        for (int i = 0; i < perAxis; ++i)
        {
          Eigen::Vector3d const pixel =
              ((Eigen::Vector3d(i, j, k).array() + 0.5) / perAxis * size.array() - 0.5).matrix();
          points.push_back((moving.pixelToWorldMatrix() * pixel.homogeneous()).head<3>());
        }
    spline->setControlPoints(points);
    return spline;
  }

  TEST(SimilarityGradientThreads, APassRunsOnAThreadPer131072LightElementsOfItsPixelsUpToTheLoopsOwnCount)
  {
    // The team as the loop has it: the value pass asks the fixed mask at every pixel, from the threads of its loop
    // over the rows. A compared pixel is one light element along a grid of the pixel axes, 3.5 along a turned grid,
    // 1 + n / 11 under a thin-plate spline of n control points (what one thread spends on each, measured against a
    // resampled voxel by Bench/TarvonixLoopCostBench.cpp).
    struct Case
    {
      char const* grid;
      Eigen::Vector3i size;
      TeamModel model;
      int rowStride;
      int loopsOwn;
      int threads;
    };
    Case const cases[] = {
        {"a slice of 256 x 256", {256, 256, 1}, TeamModel::Grid, 1, 8, 1},
        {"32 x 32 x 32", {32, 32, 32}, TeamModel::Grid, 1, 8, 1},
        {"64 x 64 x 64", {64, 64, 64}, TeamModel::Grid, 1, 8, 2},
        {"96 x 96 x 96", {96, 96, 96}, TeamModel::Grid, 1, 8, 6},
        {"128 x 128 x 64", {128, 128, 64}, TeamModel::Grid, 1, 8, 8},
        {"128 x 128 x 64, one row in four compared (262144 pixels)", {128, 128, 64}, TeamModel::Grid, 2, 8, 2},
        {"128 x 128 x 64 where the loops have three", {128, 128, 64}, TeamModel::Grid, 1, 3, 3},
        // 262144 pixels of 3.5: 7 shares.
        {"64 x 64 x 64 under a turned grid", {64, 64, 64}, TeamModel::TurnedGrid, 1, 8, 7},
        // 65536 pixels of 1 + 27 / 11 = 3.45: 1.7 shares; 262144 of them: 6.9.
        {"a slice of 256 x 256 under 27 points", {256, 256, 1}, TeamModel::Spline27, 1, 8, 1},
        {"64 x 64 x 64 under 27 points", {64, 64, 64}, TeamModel::Spline27, 1, 8, 6},
        // 65536 pixels of 1 + 125 / 11 = 12.4: 6.2 shares.
        {"64 x 64 x 64, one row in four, under 125 points", {64, 64, 64}, TeamModel::Spline125, 2, 8, 6},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.grid);
      auto const pattern = [](int x, int y, int z) { return smoothPattern(x, y, z); };
      std::unique_ptr<SharedImage> const fixed = makeImage<float>(c.size.x(), c.size.y(), c.size.z(), pattern);
      std::unique_ptr<SharedImage> const moving = makeImage<float>(c.size.x(), c.size.y(), c.size.z(), pattern);
      LoopTeams teams;
      fixed->setMask(std::make_shared<TeamMask>(teams));
      std::shared_ptr<ParametricDeformation> const deformation = teamDeformation(c.model, *moving);
      moving->setDeformation(deformation);
      ScopedThreadCount const loops(c.loopsOwn);
      SimilarityMeasurePixelWise_CPU const measure(fixed.get(), moving.get(), SimilarityMeasurePixelWise_CPU::SSD);
      std::string reason;
      std::unique_ptr<SimilarityGradientPass> const pass =
          SimilarityGradientPass::create(measure, *deformation, reason);
      ASSERT_TRUE(pass) << reason;
      pass->setRowStride(c.rowStride);
      std::vector<double> parameters(static_cast<std::size_t>(pass->numberOfDeformationParameters()), 0.25);
      std::vector<double> gradient(parameters.size());
      pass->evaluate(moving->worldToPixelMatrix(), parameters.data(), {}, gradient.data());
      ASSERT_GT(pass->pairCount(), 0u);
      EXPECT_EQ(teams.smallest(), c.threads);
      EXPECT_EQ(teams.largest(), c.threads);
    }
  }

  TEST(SimilarityGradientValue, TheRunReportsTheMeasuresValueWhichThePassMatchesForSsdAndNcc)
  {
    // One evaluation through the pass at a start away from the identity; the run then reports the measure's own
    // value there. SSD and NCC of the pass are the measure's up to the single precision in which the measures
    // sample (the fixed mask keeps the pixels away from the moving image's margin, where the two differ).
    registerMeasuresQuietly();
    for (auto const measure : {SimilarityMeasureFactory::SSD, SimilarityMeasureFactory::NCC})
      for (auto const model :
           {Model::FreeForm, Model::FreeFormTilted, Model::FreeFormBehindRigid, Model::ThinPlateBehindAffine})
        for (bool const volume : {false, true})
        {
          GradientCase const c{measure, model, volume, true};
          SCOPED_TRACE(caseName(c));
          auto [fixed, moving, registration] = makeCaseRun(c);
          ASSERT_FALSE(HasFailure());
          int const n = registration->numberOfParameters();
          std::vector<double> start(static_cast<std::size_t>(n));
          for (int i = 0; i < n; ++i)
            start[static_cast<std::size_t>(i)] = (i < n / 8 ? 0.3 : 1.2) * std::sin(1.7 * i + 0.3);
          auto probe = std::make_shared<GradientProbe>(n, start, std::vector<int>{}, 0.0,
                                                       [&registration] { return registration->hasAnalyticGradient(); });
          registration->setOptimizer(probe);
          registration->compute();
          ASSERT_EQ(registration->status(), Algorithm::Success);
          ASSERT_TRUE(probe->wasAnalytic);
          double const measured = registration->bestSimilarityValue();
          // The optimiser's record of that evaluation: the pass's value, as the cost function returned it.
          double const passed = probe->bestValue();
          EXPECT_NE(measured, passed) << "the run reported the pass's value, not the measure's";
          EXPECT_NEAR(passed, measured, 1e-8 * std::abs(measured));
        }
  }

  TEST(SimilarityGradientValue, AMutualInformationRunReportsTheMeasuresValuesNotTheParzenWindows)
  {
    // The pass differentiates mutual information through a Parzen window, whose value is another one: the run
    // reports the measure's own values at its start and at its result.
    registerMeasuresQuietly();
    for (auto const model : {Model::FreeForm, Model::ThinPlateSpline})
    {
      GradientCase const c{SimilarityMeasureFactory::MI, model, true, false};
      SCOPED_TRACE(caseName(c));
      auto [fixed, moving, registration] = makeCaseRun(c);
      ASSERT_FALSE(HasFailure());
      // Hard bins: the measure's own value then differs from the pass's Parzen-window one, which the checks below
      // need to tell which of the two a run reports.
      Properties hardBins("SimilarityMeasure");
      hardBins.setParam("smoothHistogram", false);
      registration->similarityMeasureFactory().configureSimilarityMeasure(&hardBins);
      registration->setReInitialize(false); // keeps the measure for the evaluations below
      registration->optimizer()->setDimension(registration->numberOfParameters());
      registration->optimizer()->setMaxEvaluations(12);
      registration->optimizer()->setMaxIterations(12);
      std::vector<double> const startParameters = registration->deformation()->parameters();
      registration->compute();
      ASSERT_EQ(registration->status(), Algorithm::Success);
      std::shared_ptr<Optimizer> const search = registration->optimizer();
      ASSERT_GT(search->numberOfEvaluations(), 1);

      SimilarityMeasureImpl* const measure = registration->similarityMeasureImpl();
      ASSERT_NE(measure, nullptr);
      unsigned long count = 0;
      double const atResult = measure->compute(registration->imageTransformer(), &count);
      std::vector<double> const resultParameters = registration->deformation()->parameters();
      registration->deformation()->setParameters(startParameters);
      double const atStart = measure->compute(registration->imageTransformer(), &count);
      registration->deformation()->setParameters(resultParameters);

      EXPECT_DOUBLE_EQ(registration->bestSimilarityValue(), atResult);
      EXPECT_DOUBLE_EQ(registration->firstSimilarityValue(), atStart);
      EXPECT_GT(atResult, atStart) << "the run improved the measure";
      EXPECT_GT(std::abs(search->bestValue() - atResult), 1e-3 * std::abs(atResult))
          << "the Parzen window's value differs: the comparison above tells the two apart";
      EXPECT_GT(std::abs(search->firstValue() - atStart), 1e-3 * std::abs(atStart));

      registration->setOptimizer(registration->createDefaultOptimizer(registration->numberOfParameters()));
      EXPECT_TRUE(std::isnan(registration->bestSimilarityValue())) << "a new optimiser has no run to report";
      EXPECT_TRUE(std::isnan(registration->firstSimilarityValue()));
    }
  }

  std::vector<GradientCase> allCases()
  {
    std::vector<GradientCase> cases;
    for (auto const measure :
         {SimilarityMeasureFactory::SSD, SimilarityMeasureFactory::NCC, SimilarityMeasureFactory::MI})
      for (auto const model : {Model::FreeForm, Model::FreeFormTilted, Model::FreeFormSmooth,
                               Model::FreeFormBehindRigid, Model::ThinPlateSpline, Model::ThinPlateBehindAffine})
        for (bool const volume : {false, true})
          for (bool const masked : {false, true})
            cases.push_back({measure, model, volume, masked});
    cases.push_back({SimilarityMeasureFactory::NCC, Model::FreeFormBehindRigid, true, false, true});
    return cases;
  }

  INSTANTIATE_TEST_SUITE_P(MeasuresModelsAndMasks, SimilarityGradient, ::testing::ValuesIn(allCases()),
                           [](auto const& info) { return caseName(info.param); });
} // namespace SimilarityGradientPassTestFile

namespace SimilarityGradientPassTestFile
{
  TEST(SimilarityGradientRowStride, ChoosesASubsetOnlyWhereControlPointsReachManyPixels)
  {
    struct Case
    {
      std::int64_t pixels;
      int controlPoints;
      int stride;
    };
    Case const cases[] = {
        {181LL * 217 * 181, 6 * 6 * 6, 2},   // a brain MRI under the default grid of 3 intervals per axis
        {181LL * 217 * 181, 5 * 5 * 5, 2},   // the same under a lattice of 5³ thin-plate points
        {181LL * 217 * 181, 9 * 9 * 9, 1},   // a grid of 6 intervals
        {91LL * 109 * 91, 6 * 6 * 6, 1},     // its halved level
        {64LL * 64 * 48, 6 * 6 * 6, 1},      // the example pair
        {512LL * 512 * 400, 6 * 6 * 6, 4},   // never fewer than one row in 16
        {1000, 0, 1},
    };
    for (Case const& c : cases)
      EXPECT_EQ(SimilarityGradientPass::rowStrideFor(c.pixels, c.controlPoints), c.stride)
          << c.pixels << " pixels, " << c.controlPoints << " control points";
  }

  TEST(SimilarityGradientRowStride, ALatticeOfRowsGivesTheGradientOfItsOwnCostTheSameEveryEvaluation)
  {
    // The pass of an NCC run on a displaced grid, taken out of the run, compared over every second row along y and
    // z: its gradient is that of its own cost (central differences of the strided value), the value is the one of
    // the whole image up to the rows left out, and evaluating again gives the same bits.
    registerMeasuresQuietly();
    GradientCase const c{SimilarityMeasureFactory::NCC, Model::FreeForm, true, false};
    auto [fixed, moving, registration] = makeCaseRun(c);
    ASSERT_FALSE(HasFailure());
    SharedImage* const fixedImage = fixed->get(-1);
    SharedImage* const movingImage = moving->get(-1);
    std::unique_ptr<SimilarityMeasureImpl> const measure =
        registration->similarityMeasureFactory().generate(fixedImage, movingImage);
    ASSERT_TRUE(measure);
    auto const* grid = dynamic_cast<ParametricDeformation const*>(movingImage->deformation());
    ASSERT_NE(grid, nullptr);
    std::string reason;
    std::unique_ptr<SimilarityGradientPass> pass = SimilarityGradientPass::create(*measure, *grid, reason);
    ASSERT_TRUE(pass) << reason;
    int const n = pass->numberOfDeformationParameters();
    std::vector<double> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      x[static_cast<std::size_t>(i)] = std::round(1024.0 * 1.5 * std::sin(1.7 * i + 0.3)) / 1024.0;
    Eigen::Matrix4d const w = movingImage->worldToPixelMatrix();
    double const whole = pass->evaluate(w, x.data(), {}, nullptr);

    pass->setRowStride(2);
    EXPECT_EQ(pass->rowStride(), 2);
    std::vector<double> gradient(static_cast<std::size_t>(n));
    double const strided = pass->evaluate(w, x.data(), {}, gradient.data());
    EXPECT_NE(strided, whole) << "every row was compared";
    EXPECT_NEAR(strided, whole, 0.05 * std::abs(whole));
    std::vector<double> again(static_cast<std::size_t>(n));
    EXPECT_EQ(pass->evaluate(w, x.data(), {}, again.data()), strided);
    EXPECT_EQ(again, gradient);

    double largest = 0.0;
    double error = 0.0;
    double const h = std::ldexp(1.0, -20);
    for (int i = 0; i < n; i += 5)
    {
      std::vector<double> plus = x, minus = x;
      plus[static_cast<std::size_t>(i)] += h;
      minus[static_cast<std::size_t>(i)] -= h;
      double const difference =
          (pass->evaluate(w, plus.data(), {}, nullptr) - pass->evaluate(w, minus.data(), {}, nullptr)) / (2.0 * h);
      largest = std::max(largest, std::abs(difference));
      error = std::max(error, std::abs(difference - gradient[static_cast<std::size_t>(i)]));
    }
    ASSERT_GT(largest, 1e-6);
    EXPECT_LT(error, 5e-4 * largest);
  }
} // namespace SimilarityGradientPassTestFile

// The measures compare values in each image's units (stored / scale − shift, a file's slope and intercept), and the
// pass must differentiate those very values: an int16 image of slope s chains every moving slope through a factor
// s, and SSD and signed NCC change with the units themselves. Here the analytic gradient of a run is held against
// central differences of the measure's own value (the CPU measure, computed apart from the pass) and of the pass's,
// at starts drawn from a seed: a float pair and two int16 pairs with slopes and intercepts, one of them turning the
// moving values round (a negative slope). No measure has a GPU gradient: a run with a GPU measure optimises without
// one (see ParametricDeformableRegistrationTest), so every row asserts it ran on the CPU.
namespace SimilarityGradientPassTestFile
{
  namespace
  {
    /// How an image stores the scene's values: as floats, or as int16 of value = stored · slope + intercept.
    struct Storage
    {
      bool int16 = false;
      double slope = 1.0;
      double intercept = 0.0;
    };

    struct UnitsPair
    {
      char const* name;
      Storage fixed;
      Storage moving;
    };

    UnitsPair const kUnitsPairs[] = {
        {"Float", {}, {}},
        {"Int16", {true, 0.25, -50.0}, {true, 3.0, 1.0}},
        {"Int16TurnedRound", {true, 0.25, -50.0}, {true, -2.0, 5.0}},
    };

    enum class UnitsMeasure
    {
      SSD,
      NCC,       ///< absolute (the default)
      SignedNCC, ///< "absolute" off: the sign of the values matters
      MI
    };

    struct UnitsCase
    {
      UnitsMeasure measure;
      bool thinPlate; ///< thin-plate spline behind an affine pose, else a free-form grid behind a rigid one
      UnitsPair pair;
    };

    std::string unitsCaseName(UnitsCase const& c)
    {
      char const* const measures[] = {"SSD", "NCC", "SignedNCC", "MI"};
      return std::string(measures[static_cast<int>(c.measure)]) +
             (c.thinPlate ? "ThinPlateBehindAffine" : "FreeFormBehindRigid") + c.pair.name;
    }

    void PrintTo(UnitsCase const& c, std::ostream* out)
    {
      *out << unitsCaseName(c);
    }

    /// The scene in its units (about −100 … 300) on a centred grid of `size` voxels of `spacing` mm, shifted and
    /// with a gain as in `sceneSet`, stored as `storage` says.
    std::unique_ptr<SharedImageSet> storedSceneSet(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing,
                                                   Eigen::Vector3d const& shift, double gain, Storage const& storage,
                                                   std::string const& name)
    {
      ImageDescriptor spaced(PixelType::Float, size.x(), size.y(), size.z(), 1);
      spaced.setSpacing(spacing, true);
      Eigen::Matrix4d const pixelToWorld = spaced.pixelToImageMatrix();
      auto const value = [&](int x, int y, int z)
      {
        Eigen::Vector3d const w = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
        double const v = 400.0 * (gain * scene(w + shift) + 0.5 * (1.0 - gain)) - 100.0;
        return storage.int16 ? std::round((v - storage.intercept) / storage.slope) : v;
      };
      std::unique_ptr<SharedImage> image = storage.int16
                                               ? makeImage<short>(size.x(), size.y(), size.z(), value, spacing)
                                               : makeImage<float>(size.x(), size.y(), size.z(), value, spacing);
      // As a file reader sets them: value = stored / scale − shift.
      if (storage.int16)
        image->mem()->setShiftAndScale(-storage.intercept, 1.0 / storage.slope);
      auto set = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(image)));
      set->setName(name);
      return set;
    }

    /// The gradient, central differences of the pass's value and of the measure's own value, for the probed
    /// parameters at one start.
    struct ProbedStart
    {
      std::vector<double> gradient;
      std::vector<double> passDifferences;
      std::vector<double> measureDifferences;
      double passValue = 0.0;
      double measureValue = 0.0;
    };

    /// An optimiser that needs a gradient and, instead of searching, probes the run at each of `starts`: the
    /// analytic gradient there, and central differences of the pass's value (`passStep`) and of the measure's own
    /// value, `measure()` after each evaluation (`measureStep`: the measure samples in single precision).
    class SeededGradientProbe final : public OptimizerBFGS
    {
    public:
      SeededGradientProbe(int dimension, std::vector<std::vector<double>> starts, std::vector<int> probed,
                          double passStep, double measureStep, std::function<double()> measure)
        : OptimizerBFGS(dimension)
        , m_starts(std::move(starts))
        , m_probed(std::move(probed))
        , m_passStep(passStep)
        , m_measureStep(measureStep)
        , m_measure(std::move(measure))
      {
      }

      std::vector<ProbedStart> results;

    protected:
      int optimize(Run& run) override
      {
        // The run's objective is the measure negated where the measure is maximised: all is kept in the
        // measure's sense.
        double const sign = minimize() ? 1.0 : -1.0;
        for (std::vector<double> const& start : m_starts)
        {
          ProbedStart probe;
          std::vector<double> x = start;
          std::vector<double> gradient(x.size(), 0.0);
          probe.passValue = sign * run.objective(x.data(), gradient.data());
          probe.measureValue = m_measure();
          auto const at = [&](std::size_t i, double value)
          {
            x[i] = value;
            double const passed = sign * run.objective(x.data());
            x[i] = start[i];
            return passed;
          };
          for (int const i : m_probed)
          {
            auto const p = static_cast<std::size_t>(i);
            probe.gradient.push_back(sign * gradient[p]);
            probe.passDifferences.push_back((at(p, start[p] + m_passStep) - at(p, start[p] - m_passStep)) /
                                            (2.0 * m_passStep));
            if (m_measureStep <= 0.0)
              continue;
            at(p, start[p] + m_measureStep);
            double const plus = m_measure();
            at(p, start[p] - m_measureStep);
            double const minus = m_measure();
            probe.measureDifferences.push_back((plus - minus) / (2.0 * m_measureStep));
          }
          results.push_back(std::move(probe));
        }
        return Success;
      }

    private:
      std::vector<std::vector<double>> m_starts;
      std::vector<int> m_probed;
      double m_passStep;
      double m_measureStep;
      std::function<double()> m_measure;
    };

    /// The largest |analytic − differences| of a group of probed parameters, relative to its largest difference.
    struct Agreement
    {
      double relativeError = 0.0;
      double largest = 0.0;
      std::size_t worst = 0;
    };

    Agreement agreementOf(std::vector<double> const& gradient, std::vector<double> const& differences,
                          std::vector<int> const& probed, bool pose, int k)
    {
      Agreement a;
      double error = -1.0;
      for (std::size_t j = 0; j < probed.size(); ++j)
      {
        if ((probed[j] < k) != pose)
          continue;
        a.largest = std::max(a.largest, std::abs(differences[j]));
        if (double const e = std::abs(gradient[j] - differences[j]); e > error)
        {
          error = e;
          a.worst = j;
        }
      }
      a.relativeError = a.largest > 0.0 ? error / a.largest : 0.0;
      return a;
    }

    class SimilarityGradientInUnits : public ::testing::TestWithParam<UnitsCase>
    {
    protected:
      void SetUp() override { registerMeasuresQuietly(); }
    };
  } // namespace

  TEST_P(SimilarityGradientInUnits, MatchesCentralDifferencesOfTheMeasuresOwnValueAtSeededStarts)
  {
    UnitsCase const& c = GetParam();
    constexpr unsigned kSeed = 92017;
    SCOPED_TRACE(fmt::format("starts drawn with seed {}", kSeed));
    RecordProperty("seed", static_cast<int>(kSeed));
    ScopedThreadCount const threads(2);

    // The moving image reaches 2 voxels beyond the fixed one on every side, more than any start moves a fixed
    // pixel: every pixel pair enters the measure and the pass alike.
    Eigen::Vector3i const size(16, 14, 12);
    Eigen::Vector3d const spacing(2.0, 2.5, 3.0);
    auto const fixed = storedSceneSet(size, spacing, Eigen::Vector3d::Zero(), 1.0, c.pair.fixed, "fixed");
    auto const moving = storedSceneSet(size + Eigen::Vector3i::Constant(4), spacing, Eigen::Vector3d(1.3, -0.8, 0.6),
                                       0.8, c.pair.moving, "moving");
    std::unique_ptr<ParametricDeformableRegistration> registration;
    if (c.thinPlate)
      registration = std::make_unique<TPSImageRegistration>(fixed.get(), moving.get());
    else
      registration = std::make_unique<FFDImageRegistration>(fixed.get(), moving.get());
    registration->initializeTransformationModel();
    registration->setUseLinear(true);
    registration->setAffine(c.thinPlate);
    auto& factory = registration->similarityMeasureFactory();
    factory.setMode(c.measure == UnitsMeasure::SSD  ? SimilarityMeasureFactory::SSD
                    : c.measure == UnitsMeasure::MI ? SimilarityMeasureFactory::MI
                                                    : SimilarityMeasureFactory::NCC);
    ASSERT_TRUE(factory.setDevice(Device::CPU));
    if (c.measure == UnitsMeasure::SignedNCC)
    {
      Properties signedCorrelation("SimilarityMeasure");
      signedCorrelation.setParam("absolute", false);
      factory.configureSimilarityMeasure(&signedCorrelation);
    }

    // Starts of up to 2 mm of displacement per control point and a pose of up to half a millimetre, degree or
    // percent, drawn anew for each.
    int const n = registration->numberOfParameters();
    int const k = registration->numberOfLinearParameters();
    ASSERT_GT(n - k, 0);
    std::mt19937 random(kSeed);
    std::uniform_real_distribution<double> pose(-0.5, 0.5);
    std::uniform_real_distribution<double> displacement(-2.0, 2.0);
    std::vector<std::vector<double>> starts(3, std::vector<double>(static_cast<std::size_t>(n)));
    for (std::vector<double>& start : starts)
      for (int i = 0; i < n; ++i)
        start[static_cast<std::size_t>(i)] = i < k ? pose(random) : displacement(random);
    // Every pose parameter and every seventh of the deformation's.
    std::vector<int> probed;
    for (int i = 0; i < n; ++i)
      if (i < k || (i - k) % 7 == 0)
        probed.push_back(i);

    // The run's measure and pass, which a run does not keep: what they are is noted while they exist.
    bool onTheCpu = true;
    bool analytic = true;
    auto const ownValue = [&]
    {
      unsigned long count = 0;
      analytic = analytic && registration->hasAnalyticGradient();
      SimilarityMeasureImpl* const measure = registration->similarityMeasureImpl();
      onTheCpu = onTheCpu && (dynamic_cast<SimilarityMeasurePixelWise_CPU*>(measure) != nullptr ||
                              dynamic_cast<SimilarityMeasureMI_CPU*>(measure) != nullptr);
      return measure ? measure->compute(registration->imageTransformer(), &count) : 0.0;
    };
    // Steps: 2^-20 for the pass, as above; 3e-3 for the measure, which samples in single precision (its differences
    // agreed to 6e-4 at 3e-3 mm against 1.5e-2 at 1e-4 mm and 2e-3 at 5e-2 mm). Mutual information's own value
    // counts its Parzen window in integer steps, another function than the pass's by some 5e-4 of
    // its value, whose differences follow the gradient only to 5-50 %: that measure is held to the pass's value
    // and differences alone (a map of its values to units would not change it anyway: it bins each image over its
    // own range).
    bool const information = c.measure == UnitsMeasure::MI;
    auto probe = std::make_shared<SeededGradientProbe>(n, starts, probed, std::ldexp(1.0, -20),
                                                       information ? 0.0 : 3e-3, ownValue);
    registration->setOptimizer(probe);
    registration->compute();
    ASSERT_EQ(registration->status(), Algorithm::Success);
    ASSERT_EQ(probe->results.size(), starts.size());
    ASSERT_TRUE(analytic) << "the run estimated its gradient by differences";
    EXPECT_TRUE(onTheCpu) << "the measure of the run is not a CPU one";

    // A wrong gradient misses by far more: a sign by 2, a slope of the moving units left out by 2/3 or 2, the
    // stored values in place of the units by far more still, a term of NCC left out by tens of percent.
    constexpr double passTolerance = 1e-4;
    constexpr double measureTolerance = 5e-3;
    for (std::size_t s = 0; s < starts.size(); ++s)
    {
      SCOPED_TRACE(fmt::format("start {} of the seed", s));
      ProbedStart const& r = probe->results[s];
      // The pass's value is the measure's (SSD and NCC up to the single precision in which the measure samples).
      EXPECT_NEAR(r.passValue, r.measureValue, (information ? 2e-3 : 1e-7) * std::abs(r.measureValue));
      for (bool const poseGroup : {true, false})
      {
        SCOPED_TRACE(poseGroup ? "pose parameters" : "deformation parameters");
        Agreement const pass = agreementOf(r.gradient, r.passDifferences, probed, poseGroup, k);
        ASSERT_GT(pass.largest, 1e-6) << "the cost does not change with these parameters";
        EXPECT_LT(pass.relativeError, passTolerance)
            << "parameter " << probed[pass.worst] << ": analytic " << r.gradient[pass.worst]
            << ", differences of the pass's value " << r.passDifferences[pass.worst];
        if (information)
          continue;
        Agreement const own = agreementOf(r.gradient, r.measureDifferences, probed, poseGroup, k);
        EXPECT_LT(own.relativeError, measureTolerance)
            << "parameter " << probed[own.worst] << ": analytic " << r.gradient[own.worst]
            << ", differences of the measure's value " << r.measureDifferences[own.worst];
      }
    }
  }

  std::vector<UnitsCase> unitsCases()
  {
    std::vector<UnitsCase> cases;
    for (auto const measure : {UnitsMeasure::SSD, UnitsMeasure::NCC, UnitsMeasure::SignedNCC, UnitsMeasure::MI})
      for (bool const thinPlate : {false, true})
        for (UnitsPair const& pair : kUnitsPairs)
          cases.push_back({measure, thinPlate, pair});
    return cases;
  }

  INSTANTIATE_TEST_SUITE_P(FloatAndInt16Pairs, SimilarityGradientInUnits, ::testing::ValuesIn(unitsCases()),
                           [](auto const& info) { return unitsCaseName(info.param); });
} // namespace SimilarityGradientPassTestFile
