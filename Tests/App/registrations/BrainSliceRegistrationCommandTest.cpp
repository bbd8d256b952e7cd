// SPDX-License-Identifier: Apache-2.0
// The patch measures register a real image pair through `tarvonix` as a user runs them: the brain slice pair
// (Support/BrainSlicePair.h, 10 mm apart at the start) in the storage variants where they once failed, rigidly, to
// within 0.5 mm of the truth (mean distance over the brain). CPU SSIM once followed the range of the warped moving
// values, which jumps with the pose; LNCC and LC2 once lost a patch's variation in values far from zero (+1e4), and
// the CPU patch measures once compared the warped moving image's edge, blended with 0 in the half voxel beyond its
// outer voxel centres (at +1e4 an edge of 1e4). GPU NGF once left the pixels that an infinite moving background reaches
// out of its mean, where pixels outside the moving image count with a term of 0, and so preferred poses that moved
// that background over the fixed image's. SSIM runs at x1e-6 and x1e6 too: a measure's optimum does not depend on
// the values' scale.
#include "Support/BrainSlicePair.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::BrainNonFinite;
using Testing::BrainVariant;
using Testing::CommandRun;
using Testing::quoted;

namespace BrainSliceRegistrationCommandTestFile
{
  namespace
  {
    struct Row
    {
      char const* measure;
      char const* device;
      BrainVariant variant;
      BrainNonFinite nonFinite = BrainNonFinite::None;
    };

    void PrintTo(Row const& row, std::ostream* out)
    {
      *out << row.measure << " on the " << row.device << " at " << Testing::brainVariantName(row.variant).name
           << (row.nonFinite == BrainNonFinite::InfiniteBackground ? " with an infinite background" : "");
    }

    std::string rowName(::testing::TestParamInfo<Row> const& info)
    {
      std::string variant = Testing::brainVariantName(info.param.variant).name;
      for (char& c : variant)
        if (c == '+')
          c = 'p';
        else if (c == '-')
          c = 'm';
      return fmt::format("{}_{}_{}{}", info.param.measure, info.param.device, variant,
                         info.param.nonFinite == BrainNonFinite::InfiniteBackground ? "_InfiniteBackground" : "");
    }

    std::vector<Row> rows()
    {
      return {
          {"SSIM", "CPU", BrainVariant::Unit},   {"SSIM", "CPU", BrainVariant::Micro},
          {"SSIM", "CPU", BrainVariant::Mega},   {"SSIM", "GL", BrainVariant::Micro},
          {"SSIM", "GL", BrainVariant::Mega},    {"LNCC", "CPU", BrainVariant::Mega},
          {"LNCC", "CPU", BrainVariant::Offset}, {"LNCC", "GL", BrainVariant::Mega},
          {"LNCC", "GL", BrainVariant::Offset},  {"LC2", "CPU", BrainVariant::Unit},
          {"LC2", "GL", BrainVariant::Unit},     {"LC2", "CPU", BrainVariant::Offset},
          {"LC2", "GL", BrainVariant::Offset},
          {"NGF", "GL", BrainVariant::Unit, BrainNonFinite::InfiniteBackground},
      };
    }

    class BrainSliceRegistration : public ::testing::TestWithParam<Row>
    {
    protected:
      static void SetUpTestSuite()
      {
        s_volumes = std::make_unique<Testing::BrainVolumes>(Testing::BrainVolumes::read());
      }
      static void TearDownTestSuite() { s_volumes.reset(); }
      void SetUp() override
      {
        ASSERT_TRUE(m_folder.isValid());
        ASSERT_TRUE(s_volumes->error.empty()) << s_volumes->error;
      }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      static std::unique_ptr<Testing::BrainVolumes> s_volumes;

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-brain-slice-registration"};
    };
    std::unique_ptr<Testing::BrainVolumes> BrainSliceRegistration::s_volumes;
  } // namespace

  TEST_P(BrainSliceRegistration, FindsTheTruthWithinHalfAMillimetre)
  {
    Row const& row = GetParam();
    GL::ContextManager const& contexts = GL::ContextManager::get();
    // GPU measures, the LC2 preprocessing and the warp that the CPU patch measures compare run through OpenGL.
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());

    Testing::BrainPair pair = Testing::brainSlicePair(*s_volumes, row.variant);
    ASSERT_TRUE(pair) << pair.error;
    if (row.nonFinite != BrainNonFinite::None)
    {
      ASSERT_TRUE(Testing::putNonFiniteVoxels(pair, row.nonFinite));
    }
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.fixed), path("fixed.nii")), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.moving), path("moving.nii")), "");
    CommandRun const run =
        Testing::linearRegistration(row.measure, row.device, path("fixed.nii"), path("moving.nii"), path("out"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    Eigen::Matrix4d const found = Testing::printedMatrix(run.output, "moving.nii");
    ASSERT_NE(found, Eigen::Matrix4d::Zero()) << run.output;
    EXPECT_LT(pair.meanMaskDistanceMm(found, pair.truth), 0.5) << run.output;
  }

  INSTANTIATE_TEST_SUITE_P(Rows, BrainSliceRegistration, ::testing::ValuesIn(rows()), rowName);

  namespace
  {
    /// A measure whose twins both register one pair: a slice of each plane, turned either way.
    struct TwinRow
    {
      char const* name;
      char const* measure;
      Testing::BrainSliceGeometry geometry;
    };

    void PrintTo(TwinRow const& row, std::ostream* out) { *out << row.name; }

    std::vector<TwinRow> twinRows()
    {
      using Testing::BrainPlane;
      // The GPU LNCC once scored the correlation's magnitude by default and ended 10.6 mm off the axial pair and
      // 10.8 mm off the coronal one, where its CPU twin, scoring the signed correlation, found the truth.
      return {
          {"LNCC_Axial60", "LNCC", {BrainPlane::Axial, 60, 3.0, {-10.0, 6.0}}},
          {"LNCC_Coronal110", "LNCC", {BrainPlane::Coronal, 110, -6.0, {5.0, 8.0}}},
          {"LC2_Axial90TurnedBack", "LC2", {BrainPlane::Axial, 90, -8.0, {7.0, -4.0}}},
          {"SSIM_Sagittal80", "SSIM", {BrainPlane::Sagittal, 80, -4.0, {-6.0, -5.0}}},
          // From these far starts one LC2 twin or the other once stopped 9 mm off, on a bumpy stretch where its
          // steps shrank to the tolerance; the run now starts again from its result while that gains.
          {"LC2_Axial96FarOff", "LC2", {BrainPlane::Axial, 96, 9.120634, {-11.429457, -10.131961}}},
          {"LC2_Coronal122FarOff", "LC2", {BrainPlane::Coronal, 122, 17.452801, {-12.052792, 14.459333}}},
      };
    }

    class BrainSliceTwinRegistration : public ::testing::TestWithParam<TwinRow>
    {
    protected:
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-brain-slice-twins"};
    };
  } // namespace

  TEST_P(BrainSliceTwinRegistration, BothTwinsFindTheTruthWithinHalfAMillimetre)
  {
    TwinRow const& row = GetParam();
    GL::ContextManager const& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    ASSERT_TRUE(volumes.error.empty()) << volumes.error;
    Testing::BrainPair const pair = Testing::brainSlicePair(volumes, row.geometry);
    ASSERT_TRUE(pair) << pair.error;
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.fixed), path("fixed.nii")), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.moving), path("moving.nii")), "");
    for (char const* device : {"CPU", "GL"})
    {
      CommandRun const run = Testing::linearRegistration(row.measure, device, path("fixed.nii"), path("moving.nii"),
                                                         path(std::string("out-") + device));
      ASSERT_EQ(run.exitCode, 0) << device << "\n" << run.output;
      Eigen::Matrix4d const found = Testing::printedMatrix(run.output, "moving.nii");
      ASSERT_NE(found, Eigen::Matrix4d::Zero()) << device << "\n" << run.output;
      EXPECT_LT(pair.meanMaskDistanceMm(found, pair.truth), 0.5) << row.measure << " on the " << device;
    }
  }

  INSTANTIATE_TEST_SUITE_P(Rows, BrainSliceTwinRegistration, ::testing::ValuesIn(twinRows()),
                           [](::testing::TestParamInfo<TwinRow> const& info) { return std::string(info.param.name); });
} // namespace BrainSliceRegistrationCommandTestFile

namespace BrainSliceRegistrationCommandTestFile
{
  namespace
  {
    /// NGF on a slice pair with Rician noise (each image its own draws, `Testing::addRicianNoise`).
    struct NoisyRow
    {
      char const* name;
      Testing::BrainSliceGeometry geometry;
      double noise;
      std::uint64_t seed;
    };

    void PrintTo(NoisyRow const& row, std::ostream* out) { *out << row.name; }

    std::vector<NoisyRow> noisyRows()
    {
      using Testing::BrainPlane;
      // With an edge parameter fixed at 2e-3 of the range, the noise's gradients outweighed the edges: NGF's value
      // rose at every pose that aligned the two grids, and the first three pairs ended unmoved (sagittal, 4.8 mm
      // off), 0.97 mm along (axial, 8.06 mm off) and 0.05 mm along (coronal, 6.4 mm off), with exit 0.
      return {
          {"Sagittal50_2pc", {BrainPlane::Sagittal, 50, -7.4, {-3.4, -3.4}}, 0.02, 1},
          {"Axial90_2pc", {BrainPlane::Axial, 90, 8.0, {7.0, -4.0}}, 0.02, 1},
          {"Coronal100_2pc", {BrainPlane::Coronal, 100, -6.0, {5.0, -4.0}}, 0.02, 1},
          {"Axial75_1pc", {BrainPlane::Axial, 75, 12.0, {-9.0, 6.0}}, 0.01, 7},
          {"Coronal130_1pc", {BrainPlane::Coronal, 130, 5.0, {8.0, 9.0}}, 0.01, 8},
          {"Sagittal70_1pc", {BrainPlane::Sagittal, 70, -10.0, {-6.0, 10.0}}, 0.01, 9},
          {"Axial105_3pc", {BrainPlane::Axial, 105, -9.0, {10.0, 7.0}}, 0.03, 10},
          {"Coronal90_3pc", {BrainPlane::Coronal, 90, 14.0, {-5.0, -11.0}}, 0.03, 11},
          {"Sagittal110_3pc", {BrainPlane::Sagittal, 110, 7.0, {12.0, -3.0}}, 0.03, 12},
      };
    }

    class NoisyNgfRegistration : public ::testing::TestWithParam<NoisyRow>
    {
    protected:
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-noisy-ngf"};
    };
  } // namespace

  TEST_P(NoisyNgfRegistration, FindsTheTruthWithinHalfAMillimetre)
  {
    NoisyRow const& row = GetParam();
    GL::ContextManager const& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    ASSERT_TRUE(volumes.error.empty()) << volumes.error;
    Testing::BrainPair pair = Testing::brainSlicePair(volumes, row.geometry);
    ASSERT_TRUE(pair) << pair.error;
    ASSERT_TRUE(Testing::addRicianNoise(pair, row.noise, row.seed));
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.fixed), path("fixed.nii")), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.moving), path("moving.nii")), "");
    CommandRun const run =
        Testing::linearRegistration("NGF", "GL", path("fixed.nii"), path("moving.nii"), path("out"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    Eigen::Matrix4d const found = Testing::printedMatrix(run.output, "moving.nii");
    ASSERT_NE(found, Eigen::Matrix4d::Zero()) << run.output;
    EXPECT_LT(pair.meanMaskDistanceMm(found, pair.truth), 0.5) << run.output;
  }

  INSTANTIATE_TEST_SUITE_P(Rows, NoisyNgfRegistration, ::testing::ValuesIn(noisyRows()),
                           [](::testing::TestParamInfo<NoisyRow> const& info) { return std::string(info.param.name); });
} // namespace BrainSliceRegistrationCommandTestFile

namespace BrainSliceRegistrationCommandTestFile
{
  TEST(BrainSliceUnitMismatch, SadAndSsdOfAFixedSliceTimes1000WarnAndRestartNoMoreOnRoundOff)
  {
    // The slice pair with the fixed values ×1000: SAD and SSD, which compare the values themselves, warn; and the
    // run's gains, a few units in the last place of values near 1e9 read in single precision, start no chain of
    // restarts (SSD once restarted 10 times, each gaining as much as its run).
    GL::ContextManager const& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    ASSERT_TRUE(volumes.error.empty()) << volumes.error;
    Testing::BrainPair pair = Testing::brainSlicePair(volumes);
    ASSERT_TRUE(pair) << pair.error;
    auto* const fixed = dynamic_cast<TypedImage<float>*>(pair.fixed->mem());
    ASSERT_NE(fixed, nullptr);
    for (std::size_t i = 0; i < fixed->descriptor().numberOfPixels(); ++i)
      fixed->pointer()[i] *= 1000.0f;
    pair.fixed->setDirtyMem();
    Filesystem::TemporaryDirectory const folder("tarvonix-unit-mismatch");
    std::string const base = folder.directory().string() + "/";
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.fixed), base + "fixed.nii"), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.moving), base + "moving.nii"), "");
    for (char const* measure : {"SAD", "SSD"})
    {
      SCOPED_TRACE(measure);
      CommandRun const run = Testing::tarvonix(
          fmt::format("run Reg.ImageRegistration --verbose --set Linear/SimilarityMeasureFactory/mode={} "
                      "--set Linear/SimilarityMeasureFactory/device=CPU {} {} --output {}",
                      measure, quoted(base + "fixed.nii"), quoted(base + "moving.nii"),
                      quoted(base + "out-" + measure)));
      EXPECT_NE(run.output.find("may not share a unit"), std::string::npos) << run.output;
      std::size_t restarts = 0;
      for (std::size_t at = run.output.find("started again from its result and gained"); at != std::string::npos;
           at = run.output.find("started again from its result and gained", at + 1))
        ++restarts;
      EXPECT_LE(restarts, 1u) << run.output;
    }
  }
} // namespace BrainSliceRegistrationCommandTestFile
