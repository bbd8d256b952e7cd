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

#include "Support/ScopedThreadCount.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/SimilarityGradientPass.h"
#include "Reg/core/TPSImageRegistration.h"
#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/ParametricDeformation.h"
#include "TarvonixLib/optimization/OptimizerBFGS.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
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
    // Volumes large enough for the passes to run in parallel; the models whose gradient sums are scattered (a grid
    // turned against the fixed pixels, a thin-plate spline) and the measure with a histogram.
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
          auto [fixed, moving, registration] = makeCaseRun(c, 3);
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
