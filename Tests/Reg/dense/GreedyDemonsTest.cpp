// SPDX-License-Identifier: Apache-2.0
// Greedy demons: probes and their poses, recovery of known shifts, compatibility and the log of a run.
#include "DemonsTestSupport.h"

#include "Support/ScopedLogLevel.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/CpuImageChannel.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/dense/GreedyLnccForceCpu.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <stdexcept>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// Records the moving translation of every probe and can fail the probe numbered `throwAt`.
  class RecordingGreedyDemons : public GreedyDemonsImageRegistration
  {
  public:
    RecordingGreedyDemons(SharedImageSet* fixed, SharedImageSet* moving)
      : GreedyDemonsImageRegistration(fixed, moving)
    {
      setForceFromProbes(true);
    }

    std::vector<Eigen::Vector3d> translations;
    int throwAt = -1;

  protected:
    void fillProbeMap(SimilarityMeasureImpl& measure, ImageTransformer const& transformer, SharedImage& map) override
    {
      translations.push_back(image2()->get(-1)->matrix().block<3, 1>(0, 3));
      if (static_cast<int>(translations.size()) - 1 == throwAt)
        throw std::runtime_error("probe failed");
      GreedyDemonsImageRegistration::fillProbeMap(measure, transformer, map);
    }
  };

  /// The phantom and its copy moved by `shiftMm` (world), `voxels` per axis of `spacing` (one slice: planar).
  ///
  /// Channels of the fixed and the moving image: one is the phantom's value, unless the other side has two, when it
  /// is a mix of value and edge strength (as ultrasound mixes tissue and echoes); two are (value, edge strength), on
  /// which LC2 regresses a single channel.
  struct ShiftedPair
  {
    ShiftedPair(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing, Eigen::Vector3d const& shiftMm,
                int fixedChannels = 1, int movingChannels = 1)
      : phantom(size.cast<double>().cwiseProduct(spacing).cwiseMax(Eigen::Vector3d::Constant(40.0)))
      , shift(shiftMm)
    {
      bool const mixed = std::max(fixedChannels, movingChannels) > 1;
      fixed = std::make_unique<SharedImageSet>(sample(
          size, spacing, [](Eigen::Vector3d const& p) { return p; }, fixedChannels, mixed));
      moving = std::make_unique<SharedImageSet>(sample(
          size, spacing, [this](Eigen::Vector3d const& p) { return Eigen::Vector3d(p + shift); }, movingChannels,
          mixed));
      fixed->setName("fixed");
      moving->setName("moving");
    }

    /// The phantom at `imageToPhantom(p)` for every voxel at image position p, in `channels` channels.
    template <class Map>
    std::shared_ptr<SharedImage> sample(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing,
                                        Map const& imageToPhantom, int channels, bool mixed) const
    {
      if (channels == 1 && !mixed)
        return phantom.sampleThrough<float>(size, spacing, imageToPhantom, 100.0);
      std::shared_ptr<MemImage> image =
          MemImage::create(ImageDescriptor(PixelType::Float, size.x(), size.y(), size.z(), channels));
      image->setSpacing(spacing, true);
      Eigen::Matrix4d const pixelToImage = image->descriptor().pixelToImageMatrix();
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector3d const w = imageToPhantom((pixelToImage * Eigen::Vector4d(x, y, z, 1.0)).head<3>());
            double edge = 0.0; // gradient magnitude per millimetre, scaled to the value's range
            for (int axis = 0; axis < 3; ++axis)
            {
              Eigen::Vector3d const step = 0.5 * Eigen::Vector3d::Unit(axis);
              edge += std::pow(phantom(w + step) - phantom(w - step), 2);
            }
            edge = 4.0 * std::sqrt(edge);
            if (channels == 1)
              image->setValueDouble(100.0 * (0.3 * phantom(w) + edge), x, y, z);
            else
            {
              image->setValueDouble(100.0 * phantom(w), x, y, z, 0);
              image->setValueDouble(100.0 * edge, x, y, z, 1);
            }
          }
      return std::make_shared<SharedImage>(std::shared_ptr<Image>(image));
    }

    /// Mean of |p + d(p) + shift − p − ... |: the distance of d from −shift over the body.
    double meanErrorMm(Deformation const& deformation) const
    {
      SharedImage const& image = *fixed->get(-1);
      ImageDescriptor const& d = image.descriptor();
      Eigen::Matrix4d const pixelToWorld = image.pixelToWorldMatrix();
      double sum = 0.0;
      long count = 0;
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
          {
            Eigen::Vector3d const p = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
            if (!phantom.bodyContains(p))
              continue;
            Eigen::Vector3d error = deformation.displacement(p) + shift;
            if (d.slices == 1)
              error.z() = 0.0;
            sum += error.norm();
            ++count;
          }
      return sum / static_cast<double>(count);
    }

    RegistrationPhantom phantom;
    Eigen::Vector3d shift;
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;
  };

  class GreedyDemons : public RegGLTest
  {
  protected:
    static void quiet(GreedyDemonsImageRegistration& registration, int iterations, int levels)
    {
      registration.p_verbose = false;
      registration.p_maxIterations = iterations;
      registration.p_maxLevel = levels;
    }
  };
} // namespace

TEST_F(GreedyDemons, RecoversShiftsAlongPlusXAndMinusYWithLNCCAndWithLC2)
{
  // LC2 measures the pairs with two channels on a side; the driver hands greedy the pair with all its channels,
  // whichever side has two and whatever the other has.
  struct Case
  {
    char const* what;
    Eigen::Vector3d shift;
    Eigen::Vector3i size;
    int fixedChannels = 1;
    int movingChannels = 1;
  };
  Case const cases[] = {
      {"+x in a volume", {3.0, 0.0, 0.0}, {20, 20, 20}},
      {"-y in a volume", {0.0, -3.0, 0.0}, {20, 20, 20}},
      {"-y in a plane", {0.0, -3.0, 0.0}, {48, 48, 1}},
      {"LC2, two fixed channels", {3.0, -2.0, 0.0}, {40, 40, 1}, 2, 1},
      {"LC2, two moving channels", {3.0, -2.0, 0.0}, {40, 40, 1}, 1, 2},
      {"LC2, two channels on both sides", {3.0, -2.0, 0.0}, {40, 40, 1}, 2, 2},
  };
  for (Case const& c : cases)
  {
    ShiftedPair const pair(c.size, Eigen::Vector3d::Constant(2.0), c.shift, c.fixedChannels, c.movingChannels);
    GreedyDemonsImageRegistration registration(pair.fixed.get(), pair.moving.get());
    registration.initializeTransformationModel();
    quiet(registration, 20, 2);
    std::shared_ptr<GlDenseDeformation> const deformation = registration.deformation();
    ASSERT_NE(deformation, nullptr) << c.what;
    double const before = registration.focusedSimilarity();
    double const startError = pair.meanErrorMm(*deformation);
    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success) << c.what;
    double const error = pair.meanErrorMm(*deformation);
    EXPECT_LT(error, 2.0) << c.what << ": one voxel";
    EXPECT_LT(error, 0.5 * startError) << c.what;
    EXPECT_GT(registration.bestSimilarityValue(), before) << c.what;
  }
}

TEST_F(GreedyDemons, CoarseLevelsRecoverAShiftTooLargeForTheFinestLevelAlone)
{
  // An iteration of the finest level moves the field by at most half a probe step (a voxel) per axis, and by far
  // less while its patches are voxels away from their match: ten of them alone leave most of a 10 mm shift (about
  // 5 mm), ten on each of three levels undo it if the coarse levels, whose steps are two and four times longer,
  // carry it most of the way.
  ShiftedPair const pair({32, 32, 32}, Eigen::Vector3d::Constant(2.0), {8.0, -6.0, 0.0});
  auto const errorWith = [&](int levels)
  {
    GreedyDemonsImageRegistration registration(pair.fixed.get(), pair.moving.get());
    registration.initializeTransformationModel();
    registration.reset(); // the field of the run before stays on the moving image
    quiet(registration, 10, levels);
    registration.compute();
    EXPECT_EQ(registration.status(), Algorithm::Success) << levels << " levels";
    EXPECT_EQ(registration.levelDevices().size(), std::size_t(levels));
    return pair.meanErrorMm(*registration.deformation());
  };
  double const finestOnly = errorWith(1);
  double const coarseToFine = errorWith(3);
  EXPECT_LT(coarseToFine, 2.0) << "one voxel";
  EXPECT_LT(coarseToFine, 0.5 * finestOnly) << "the finest level alone leaves " << finestOnly << " mm";
}

TEST_F(GreedyDemons, OneIterationMovesTheFieldByHalfTheForceTimesTheWeighting)
{
  // The force F (probe steps) is zero within a patch of the border, further in than the smoothing reaches, so the
  // smoothing keeps the sum of the update: one additive iteration from a zero field leaves a field whose sum is
  // 0.5 × weighting × s × (probe axes → world) × ΣF. A whole step would double it.
  struct Case
  {
    char const* what;
    int device;
    double weighting;
  };
  using R = GreedyDemonsImageRegistration;
  Case const cases[] = {
      {"CPU", R::kDeviceCpu, 1.0},
      {"CPU, weighting 0.5", R::kDeviceCpu, 0.5},
      {"GPU", R::kDeviceGl, 1.0},
      {"GPU, weighting 0.5", R::kDeviceGl, 0.5},
  };
  ShiftedPair const pair({20, 20, 20}, Eigen::Vector3d::Constant(2.0), {1.2, -0.8, 0.5});
  SharedImage const& fixed = *pair.fixed->get(-1);
  SharedImage const& moving = *pair.moving->get(-1);
  double const stepMm = R::probeStepMm(fixed);
  std::optional<CpuImageChannel> const fixedChannel = CpuImageChannel::read(fixed);
  std::optional<CpuImageChannel> const movingChannel = CpuImageChannel::read(moving);
  ASSERT_TRUE(fixedChannel && movingChannel);
  Eigen::Vector3f const probePixels =
      Eigen::Vector3d(Eigen::Vector3d::Constant(stepMm).cwiseQuotient(movingChannel->spacing)).cast<float>();
  GreedyLnccForceCpu forceOf(*fixedChannel, *movingChannel, probePixels, 3);
  std::vector<Eigen::Vector4f> force;
  forceOf.compute(CpuDisplacementField(movingChannel->size, movingChannel->worldToPixel, false), force);
  Eigen::Vector3d forceSum = Eigen::Vector3d::Zero();
  for (Eigen::Vector4f const& f : force)
    forceSum += f.head<3>().cast<double>();
  Eigen::Vector3d const wholeStepSum = stepMm * moving.matrix().topLeftCorner<3, 3>().inverse() * forceSum;
  ASSERT_GT(wholeStepSum.norm(), 100.0) << "the force must move many voxels";

  for (Case const& c : cases)
  {
    GreedyDemonsImageRegistration registration(pair.fixed.get(), pair.moving.get());
    registration.initializeTransformationModel();
    registration.reset(); // the field of the case before stays on the moving image
    Properties settings;
    settings.setParam("weighting", c.weighting);
    settings.setParam("patchSize", 3);
    registration.configure(&settings);
    registration.p_adjustment = R::Additive;
    registration.p_device = c.device;
    quiet(registration, 1, 1);
    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success) << c.what;
    EXPECT_EQ(registration.levelDevices(), std::vector<int>{c.device}) << c.what;
    std::optional<CpuDisplacementField> const field =
        CpuDisplacementField::read(registration.deformation()->displacementField());
    ASSERT_TRUE(field) << c.what;
    Eigen::Vector3d fieldSum = Eigen::Vector3d::Zero();
    for (CpuDisplacementField::Vector const& v : field->vectors())
      fieldSum += v.head<3>().cast<double>();
    Eigen::Vector3d const expected = 0.5 * c.weighting * wholeStepSum;
    EXPECT_LT((fieldSum - expected).norm(), 1e-3 * expected.norm())
        << c.what << ": field sum " << fieldSum.transpose() << ", half steps " << expected.transpose();
  }
}

TEST_F(GreedyDemons, ProbesMoveTheTranslationByOneStepAndComeBack)
{
  struct Case
  {
    char const* what;
    Eigen::Vector3i size;
    Eigen::Vector3d spacing;
    int probes;
    double step;
  };
  Case const cases[] = {
      {"plane", {24, 20, 1}, {1.5, 2.0, 3.0}, 5, 1.5},
      {"volume", {16, 16, 12}, {2.0, 1.5, 2.5}, 7, 1.5},
      {"volume with the finest z", {16, 16, 12}, {2.0, 1.5, 1.0}, 7, 1.0},
  };
  for (Case const& c : cases)
  {
    ShiftedPair const pair(c.size, c.spacing, {1.0, 0.0, 0.0});
    RecordingGreedyDemons registration(pair.fixed.get(), pair.moving.get());
    registration.initializeTransformationModel();
    quiet(registration, 2, 1);
    Eigen::Matrix4d const original = pair.moving->get(-1)->matrix();
    EXPECT_EQ(GreedyDemonsImageRegistration::probeStepMm(*pair.fixed->get(-1)), c.step) << c.what;
    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success) << c.what;
    ASSERT_EQ(static_cast<int>(registration.translations.size()), 2 * c.probes) << c.what;
    // Both iterations probe around the original pose: the matrix was back at it after the first.
    Eigen::Vector3d const t0 = original.block<3, 1>(0, 3);
    for (int i = 0; i < 2 * c.probes; ++i)
    {
      int const k = i % c.probes;
      Eigen::Vector3d expected = Eigen::Vector3d::Zero();
      if (k > 0)
        expected[(k - 1) / 2] = (k % 2 == 1 ? 1.0 : -1.0) * c.step;
      EXPECT_LT((registration.translations[std::size_t(i)] - t0 - expected).norm(), 1e-12)
          << c.what << " iteration " << i / c.probes << " probe " << k;
    }
    EXPECT_EQ(pair.moving->get(-1)->matrix(), original) << c.what;
  }
}

TEST_F(GreedyDemons, AFailingProbeLeavesThePoseAndFailsTheRun)
{
  ShiftedPair const pair({16, 16, 12}, Eigen::Vector3d::Constant(2.0), {1.0, 0.0, 0.0});
  RecordingGreedyDemons registration(pair.fixed.get(), pair.moving.get());
  registration.initializeTransformationModel();
  quiet(registration, 3, 1);
  registration.throwAt = 9; // in the second iteration, with the pose shifted
  Eigen::Matrix4d const original = pair.moving->get(-1)->matrix();
  registration.compute();
  EXPECT_EQ(registration.status(), Algorithm::Error);
  EXPECT_EQ(pair.moving->get(-1)->matrix(), original);
}

TEST_F(GreedyDemons, LogsTheSimilarityBeforeAndAfterAtFullResolution)
{
  ShiftedPair const pair({32, 32, 1}, Eigen::Vector3d::Constant(2.0), {2.0, 0.0, 0.0});
  GreedyDemonsImageRegistration registration(pair.fixed.get(), pair.moving.get());
  registration.initializeTransformationModel();
  quiet(registration, 5, 2);
  double const before = registration.focusedSimilarity();
  ScopedLogLevel const level(Log::Info);
  Log::ScopedCapture capture;
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  EXPECT_TRUE(capture.sink().containsText(fmt::format("Similarity measure before demons {:g}, after ", before)));
  EXPECT_DOUBLE_EQ(registration.bestSimilarityValue(), registration.focusedSimilarity());
}

TEST_F(GreedyDemons, CompatibilityTakesTheFirstSetAsMoving)
{
  ShiftedPair const pair({16, 16, 1}, Eigen::Vector3d::Constant(2.0), {1.0, 0.0, 0.0});
  {
    DataList list({pair.moving.get(), pair.fixed.get()});
    EXPECT_TRUE(GreedyDemonsImageRegistration::createCompatible(list, nullptr));
    EXPECT_EQ(pair.moving->deformation(-1), nullptr) << "nothing is created without an output";
    Algorithm* made = nullptr;
    ASSERT_TRUE(GreedyDemonsImageRegistration::createCompatible(list, &made));
    std::unique_ptr<Algorithm> const owner(made);
    auto* greedy = dynamic_cast<GreedyDemonsImageRegistration*>(made);
    ASSERT_NE(greedy, nullptr);
    EXPECT_EQ(greedy->image1(), pair.fixed.get());
    EXPECT_EQ(greedy->image2(), pair.moving.get());
    EXPECT_NE(dynamic_cast<GlDenseDeformation*>(pair.moving->deformation(-1)), nullptr);

    // A dense deformation the moving set carries already is the one registered.
    Deformation const* const existing = pair.moving->deformation(-1);
    Algorithm* again = nullptr;
    ASSERT_TRUE(GreedyDemonsImageRegistration::createCompatible(list, &again));
    std::unique_ptr<Algorithm> const secondOwner(again);
    EXPECT_EQ(pair.moving->deformation(-1), existing);
  }
  // The moving set with another kind of deformation, or a list of other length: incompatible.
  pair.moving->setDeformation(std::make_shared<WavyDeformation>(), -1);
  EXPECT_FALSE(
      GreedyDemonsImageRegistration::createCompatible(DataList({pair.moving.get(), pair.fixed.get()}), nullptr));
  EXPECT_FALSE(GreedyDemonsImageRegistration::createCompatible(DataList({pair.fixed.get()}), nullptr));
  EXPECT_FALSE(GreedyDemonsImageRegistration::createCompatible(
      DataList({pair.fixed.get(), pair.fixed.get(), pair.fixed.get()}), nullptr));
}

TEST_F(GreedyDemons, SettingsRoundTripAndChooseTheLC2Filter)
{
  ShiftedPair const pair({8, 8, 1}, Eigen::Vector3d::Constant(2.0), {1.0, 0.0, 0.0});
  GreedyDemonsImageRegistration registration(pair.fixed.get(), pair.moving.get());
  EXPECT_EQ(registration.requiredPreprocessingFilter(), 0);
  Properties properties;
  properties.setParam("similarity", 1);
  properties.setParam("patchSize", 5);
  properties.setParam("weighting", 0.5);
  registration.configure(&properties);
  EXPECT_EQ(registration.similarity(), GreedyDemonsImageRegistration::LC2);
  EXPECT_EQ(registration.requiredPreprocessingFilter(), 1);
  Properties written;
  registration.configuration(&written);
  EXPECT_EQ(written.paramOr("patchSize", 0), 5);
  EXPECT_EQ(written.paramOr("weighting", 0.0), 0.5);
  EXPECT_EQ(written.paramType("similarity"), Properties::ParamType::Enum);
}

TEST_F(GreedyDemons, TheFrontEndChoosesLC2ForDifferentModalitiesAndRegistersTheFilteredPair)
{
  {
    Log::ScopedCapture quiet; // models registered before are refused with a line
    RegAlgorithmFactory::registerTransformationModels();
  }
  ShiftedPair const pair({40, 40, 1}, Eigen::Vector3d::Constant(2.0), {2.0, 0.0, 0.0});
  {
    ImageRegistration front(pair.fixed.get(), pair.moving.get(), ImageRegistration::GreedyDemons);
    EXPECT_TRUE(front.usesLNCC());
    EXPECT_FALSE(front.usesLC2());
  }
  pair.fixed->setModality(Data::CT);
  pair.moving->setModality(Data::Ultrasound);
  ImageRegistration front(pair.fixed.get(), pair.moving.get(), ImageRegistration::GreedyDemons);
  auto* greedy = dynamic_cast<GreedyDemonsImageRegistration*>(front.registrationObject());
  ASSERT_NE(greedy, nullptr);
  EXPECT_EQ(greedy->similarity(), GreedyDemonsImageRegistration::LC2);
  EXPECT_TRUE(front.usesLC2());
  EXPECT_EQ(greedy->requiredPreprocessingFilter(), 1);
  greedy->p_verbose = false;
  greedy->p_maxIterations = 10;
  greedy->p_maxLevel = 1;
  front.compute();
  EXPECT_EQ(front.status(), Algorithm::Success);
  EXPECT_EQ(greedy->status(), Algorithm::Success);
}

namespace
{
  /// A GL context without the plugin's shader sources: every program fails to build.
  class GreedyDemonsWithoutShaders : public GL::Testing::GLTest
  {
  };
} // namespace

TEST_F(GreedyDemonsWithoutShaders, ARunWithoutItsProgramsIsRefused)
{
  ShiftedPair const pair({16, 16, 1}, Eigen::Vector3d::Constant(2.0), {1.0, 0.0, 0.0});
  Log::ScopedCapture capture;
  GreedyDemonsImageRegistration registration(pair.fixed.get(), pair.moving.get());
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Couldn't compile demons shader"));
  registration.initializeTransformationModel();
  registration.p_verbose = false;
  registration.compute();
  EXPECT_EQ(registration.status(), Algorithm::Error);
  EXPECT_TRUE(capture.sink().contains(Log::Error, DemonsImageRegistration::kCategory,
                                      "The greedy demons shaders are not available, registration aborted."));
  EXPECT_TRUE(registration.deformation()->isIdentity());
}

TEST_F(GreedyDemons, AVolumeLevelEndsOnceItsLocalCorrelationStopsRising)
{
  // The patch-moment force of volumes leaves "maxIterations" as a bound: a small shift is undone long before it.
  ShiftedPair const pair({20, 20, 20}, Eigen::Vector3d::Constant(2.0), {2.0, 0.0, 0.0});
  GreedyDemonsImageRegistration registration(pair.fixed.get(), pair.moving.get());
  registration.initializeTransformationModel();
  quiet(registration, 200, 1);
  std::shared_ptr<GlDenseDeformation> const deformation = registration.deformation();
  ASSERT_NE(deformation, nullptr);
  ScopedLogLevel const level(Log::Info);
  Log::ScopedCapture capture;
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  int iterations = -1;
  for (Log::Record const& record : capture.sink().records())
    if (std::sscanf(record.message.c_str(), "Level 20x20x20: %d iterations", &iterations) == 1)
      break;
  ASSERT_GE(iterations, 5) << "the level line is written, after one window of iterations at least";
  EXPECT_LT(iterations, 200);
  EXPECT_LT(pair.meanErrorMm(*deformation), 1.0);
}
