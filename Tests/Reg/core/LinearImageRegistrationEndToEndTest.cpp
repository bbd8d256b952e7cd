// SPDX-License-Identifier: Apache-2.0
// Whole rigid registrations of a smooth phantom whose moving copy was sampled under a known pose: the recovered
// pose must match that pose on every measure and device.
#include "RegistrationTestSupport.h"

#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/Pose.h"

#include "TarvonixGL/ContextManager.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace LinearImageRegistrationEndToEndTestFile
{
  namespace
  {
    struct EndToEndCase
    {
      char const* name;
      SimilarityMeasureFactory::Mode mode;
      Device device;
      bool preApply = false;
    };

    /// Names the case in test listings instead of dumping its bytes.
    void PrintTo(EndToEndCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    std::vector<EndToEndCase> const kCases = {
        {"SSD on the CPU", SimilarityMeasureFactory::SSD, Device::CPU},
        {"NCC on the CPU", SimilarityMeasureFactory::NCC, Device::CPU},
        {"SSD on the GPU", SimilarityMeasureFactory::SSD, Device::GL},
        {"NCC on the GPU", SimilarityMeasureFactory::NCC, Device::GL},
        {"NCC on the GPU with the moving image warped first", SimilarityMeasureFactory::NCC, Device::GL, true},
    };

    Eigen::Vector3i const kSize(40, 40, 40);
    Eigen::Vector3d const kSpacing(2.0, 2.0, 2.0);
    /// The pose under which the moving copy was sampled: what the registration has to find.
    Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(3.0, -2.5, 4.0), Eigen::Vector3d(4.0, -3.0, 5.0));

    class LinearRegistrationEndToEnd : public ::testing::TestWithParam<EndToEndCase>
    {
    protected:
      void SetUp() override
      {
        registerMeasuresQuietly();
        if (GetParam().device == Device::GL)
        {
          // As the GPU measure tests have them: the GL context current and the plugin's shader sources served.
          auto& contexts = GL::ContextManager::get();
          if (!contexts.isAvailable())
            return Testing::reportMissingPart(contexts.unavailableReason());
          ASSERT_TRUE(contexts.makeCurrent());
          m_repository = std::make_unique<Repository_TarvonixReg>();
          Resource::addRepository(m_repository.get());
        }
        RegistrationPhantom const phantom(kSize.cast<double>().cwiseProduct(kSpacing));
        fixed = std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sample<float>(kSize, kSpacing, Eigen::Matrix4d::Identity(), 100.0)));
        moving = std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sample<float>(kSize, kSpacing, kTruth, 100.0)));
      }
      void TearDown() override { m_repository.reset(); }

      std::unique_ptr<SharedImageSet> fixed;
      std::unique_ptr<SharedImageSet> moving;

    private:
      std::unique_ptr<Repository_TarvonixReg> m_repository;
    };
  } // namespace

  TEST_P(LinearRegistrationEndToEnd, RecoversARigidPoseWithinHalfAMillimetreAndHalfADegree)
  {
    EndToEndCase const& c = GetParam();
    LinearImageRegistration registration(fixed.get(), moving.get());
    registration.similarityMeasureFactory().setMode(c.mode);
    ASSERT_TRUE(registration.similarityMeasureFactory().setDevice(c.device));
    registration.setPreApplyTransformation(c.preApply);
    ASSERT_EQ(moving->matrix(), Eigen::Matrix4d::Identity()) << "the true pose is hidden from the registration";
    // The tolerance means something: the start is far outside it.
    ASSERT_GT(rotationErrorDegrees(moving->matrix(), kTruth), 5.0);
    ASSERT_GT(centreErrorMm(moving->matrix(), kTruth), 5.0);

    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success);
    Eigen::Matrix4d const found = moving->matrix();
    EXPECT_LT(rotationErrorDegrees(found, kTruth), 0.5) << found;
    EXPECT_LT(centreErrorMm(found, kTruth), 0.5) << found;
  }

  INSTANTIATE_TEST_SUITE_P(Measures, LinearRegistrationEndToEnd, ::testing::ValuesIn(kCases),
                           [](auto const& info) { return sentenceName(info.param.name); });
} // namespace LinearImageRegistrationEndToEndTestFile
