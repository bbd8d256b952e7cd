// SPDX-License-Identifier: Apache-2.0
// Every similarity measure on every device on the bundled example pair (Examples/fixed.nii.gz and moving.nii.gz,
// drawn here as the example maker draws them): where the measure suits the pair, a rigid registration from the
// identity must end within half a millimetre and half a degree of the true pose; where it does not, the run must
// at least report the similarity it ended with honestly.
#include "RegistrationTestSupport.h"

#include "Support/RegistrationPhantom.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/Pose.h"

#include "TarvonixGL/ContextManager.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace ExamplePairMeasuresTestFile
{
  namespace
  {
    struct MeasureCase
    {
      char const* name;
      SimilarityMeasureFactory::Mode mode;
      Device device;
      /// Whether the registration must find the true pose; otherwise why it cannot.
      char const* limit = nullptr;
      /// Whether the measure's value depends on the pose at all, so that a run leaves its start.
      bool seesThePose = true;
    };

    void PrintTo(MeasureCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    std::vector<MeasureCase> const kCases = {
        {"NCC on the CPU", SimilarityMeasureFactory::NCC, Device::CPU},
        {"NCC on the GPU", SimilarityMeasureFactory::NCC, Device::GL},
        {"MI on the CPU", SimilarityMeasureFactory::MI, Device::CPU},
        // Both devices count each pair into one bin of a 256 x 256 histogram (no partial-volume or Parzen weights),
        // which makes the value a jittery staircase of the pose. On the GPU (bins over the images' own range,
        // 0..180 here) the value is 1.1761 at the truth, but about x it is higher at 0.25 degrees (1.1767); from the
        // identity the run ends 2.78 degrees (0.21 mm) off at 1.1435. There the value still rises about x (to 1.1451
        // over 0.16 degrees, about 1e-4 per 0.01 degree), but 0.02-degree steps change it by anything from 2e-6 to
        // 3.6e-4, so the optimiser's model at its final step of 0.01 finds no reliable rise and stops. The CPU run
        // (bins over 0..255) stalls the same way, by luck 0.46 degrees off.
        {"MI on the GPU", SimilarityMeasureFactory::MI, Device::GL, "hard bins make the value jitter at small steps"},
        {"NGF on the GPU", SimilarityMeasureFactory::NGF, Device::GL},
        {"SSIM on the CPU", SimilarityMeasureFactory::SSIM, Device::CPU},
        {"SSIM on the GPU", SimilarityMeasureFactory::SSIM, Device::GL},
        // The CPU LNCC compares 2-D images only: on volumes it scores 0 with a warning.
        {"LNCC on the CPU", SimilarityMeasureFactory::LNCC, Device::CPU, "2-D images only", false},
    };

    Eigen::Vector3i const kSize(64, 64, 48);
    Eigen::Vector3d const kSpacing(2.5, 2.5, 3.0);
    Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(4.5, -3.0, 2.5), Eigen::Vector3d(4.0, -3.0, 6.0));

    class ExamplePairMeasures : public ::testing::TestWithParam<MeasureCase>
    {
    protected:
      void SetUp() override
      {
        registerMeasuresQuietly();
        // The CPU SSIM needs the GPU too: it compares one grid, and the registration warps the moving image onto it.
        if (GetParam().device == Device::GL || GetParam().mode == SimilarityMeasureFactory::SSIM)
        {
          auto& contexts = GL::ContextManager::get();
          if (!contexts.isAvailable())
            GTEST_SKIP() << contexts.unavailableReason();
          ASSERT_TRUE(contexts.makeCurrent());
          m_repository = std::make_unique<Repository_TarvonixReg>();
          Resource::addRepository(m_repository.get());
        }
        RegistrationPhantom const phantom(kSize.cast<double>().cwiseProduct(kSpacing));
        fixed = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
            phantom.sample<unsigned char>(kSize, kSpacing, Eigen::Matrix4d::Identity(), 200.0)));
        moving = std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sample<unsigned char>(kSize, kSpacing, kTruth, 200.0)));
      }
      void TearDown() override { m_repository.reset(); }

      std::unique_ptr<SharedImageSet> fixed;
      std::unique_ptr<SharedImageSet> moving;

    private:
      std::unique_ptr<Repository_TarvonixReg> m_repository;
    };
  } // namespace

  TEST_P(ExamplePairMeasures, FindsTheTruePoseOrReportsTheValueItEndedWith)
  {
    MeasureCase const& c = GetParam();
    LinearImageRegistration registration(fixed.get(), moving.get());
    registration.similarityMeasureFactory().setMode(c.mode);
    ASSERT_TRUE(registration.similarityMeasureFactory().setDevice(c.device));
    ASSERT_GT(rotationErrorDegrees(moving->matrix(), kTruth), 5.0);
    {
      Log::ScopedCapture quiet;
      registration.compute();
    }
    ASSERT_EQ(registration.status(), Algorithm::Success);
    Eigen::Matrix4d const found = moving->matrix();
    if (!c.limit)
    {
      EXPECT_LT(rotationErrorDegrees(found, kTruth), 0.5) << found;
      EXPECT_LT(centreErrorMm(found, kTruth), 0.5) << found;
      return;
    }
    if (c.seesThePose)
    {
      Eigen::Matrix4d const start = Eigen::Matrix4d::Identity();
      EXPECT_GT(centreErrorMm(found, start) + rotationErrorDegrees(found, start), 0.1) << "the run left its start";
      RecordProperty("rotationErrorDegrees", std::to_string(rotationErrorDegrees(found, kTruth)));
    }
    // The value the run reports is the measure's value at the pose it left: a user can compare it with the
    // value of another run or of the true pose.
    std::unique_ptr<SimilarityMeasureImpl> const measure =
        registration.similarityMeasureFactory().generate(fixed->get(0), moving->get(0));
    ASSERT_TRUE(measure);
    double value = 0.0;
    {
      Log::ScopedCapture quiet;
      if (c.mode == SimilarityMeasureFactory::SSIM && c.device == Device::CPU)
      {
        // The CPU SSIM compares one grid: it is given the moving image warped as the registration warps it.
        ImageTransformer const transformer(fixed->get(0), moving->get(0));
        std::unique_ptr<SharedImage> const warped = transformer.warpMoving();
        ASSERT_TRUE(warped);
        // With the coverage mask the registration's buffer carries, so that the same voxels enter.
        ImageDescriptor const& grid = warped->descriptor();
        warped->setMask(std::make_shared<ExplicitMask>(grid.width, grid.height, grid.slices));
        transformer.warpMoving(warped.get());
        std::unique_ptr<SimilarityMeasureImpl> const onGrid =
            registration.similarityMeasureFactory().generate(fixed->get(0), warped.get());
        value = onGrid->compute(nullptr);
      }
      else
      {
        ImageTransformer const transformer(fixed->get(0), moving->get(0));
        value = measure->compute(&transformer);
      }
    }
    EXPECT_NEAR(registration.bestSimilarityValue(), value, 1e-3 * std::max(1.0, std::abs(value))) << c.limit;
  }

  INSTANTIATE_TEST_SUITE_P(Measures, ExamplePairMeasures, ::testing::ValuesIn(kCases),
                           [](auto const& info) { return sentenceName(info.param.name); });
} // namespace ExamplePairMeasuresTestFile
