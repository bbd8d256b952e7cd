// SPDX-License-Identifier: Apache-2.0
// Whole rigid registrations through the two-image front end on multi-modal phantom pairs whose moving image was
// sampled under a known pose: an ultrasound-like rendering against its CT-like volume (LC2, chosen by the front end
// from the modalities) and a T1-like against an inverted-contrast T2-like volume (mutual information).
#include "RegistrationTestSupport.h"

#include "../measures/MeasureToolsTestSupport.h"

#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"
#include "Support/UltrasoundLikeImage.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/measures/SimilarityMeasureMI_GL.h"

#include "TarvonixLib/data/Pose.h"

#include "TarvonixGL/ContextManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace FrontEndEndToEndTestFile
{
  namespace
  {
    Eigen::Vector3d const kSpacing(2.0, 2.0, 2.0);
    Eigen::Vector3i const kVolumeSize(40, 40, 40);
    /// The field of view the phantom is scaled to: that of the CT-like and T1-like volumes.
    Eigen::Vector3d const kFieldOfViewMm = kVolumeSize.cast<double>().cwiseProduct(kSpacing);

    /// The ultrasound-like volume of the phantom seen under `worldToImage` (the image keeps the identity).
    std::unique_ptr<SharedImage> ultrasoundLike(RegistrationPhantom const& phantom, Eigen::Vector3i const& size,
                                                Eigen::Matrix4d const& worldToImage)
    {
      Eigen::Matrix4d const imageToWorld = worldToImage.inverse();
      return Testing::ultrasoundLike(phantom, size, kSpacing,
                                     [&imageToWorld](Eigen::Vector3d const& p)
                                     { return Eigen::Vector3d((imageToWorld * p.homogeneous()).head<3>()); });
    }

    /// A world → image matrix from Euler angles (degrees) and a translation (millimetres).
    Eigen::Matrix4d pose(Eigen::Vector3d const& degrees, Eigen::Vector3d const& millimetres)
    {
      return Pose::eulerToMat(millimetres, degrees);
    }

    /// The largest distance between the world positions of a corner of `image` under two world → image matrices.
    double largestDisplacementMm(SharedImage const& image, Eigen::Matrix4d const& a, Eigen::Matrix4d const& b)
    {
      Eigen::Vector3d const half = 0.5 * image.descriptor().size().cast<double>().cwiseProduct(kSpacing);
      double largest = 0.0;
      for (int corner = 0; corner < 8; ++corner)
      {
        Eigen::Vector4d const p((corner & 1 ? 1 : -1) * half.x(), (corner & 2 ? 1 : -1) * half.y(),
                                (corner & 4 ? 1 : -1) * half.z(), 1.0);
        largest = std::max(largest, ((a.inverse() - b.inverse()) * p).head<3>().norm());
      }
      return largest;
    }

    /// The GL context current and the plugin's shader sources served, or a reason to skip.
    class GlSession
    {
    public:
      /// Empty when the context is ready.
      std::string open()
      {
        auto& contexts = GL::ContextManager::get();
        if (!contexts.isAvailable())
          return contexts.unavailableReason();
        if (!contexts.makeCurrent())
          return "the GL context cannot be made current";
        m_repository = std::make_unique<Repository_TarvonixReg>();
        Resource::addRepository(m_repository.get());
        return {};
      }

    private:
      std::unique_ptr<Repository_TarvonixReg> m_repository;
    };

    void registerPluginQuietly()
    {
      Log::ScopedCapture quiet;
      RegAlgorithmFactory::registerTransformationModels();
      RegAlgorithmFactory::registerSimilarityMeasures();
    }
  } // namespace

  TEST(FrontEndEndToEnd, AnUltrasoundVolumeIsRegisteredToItsCTWithLC2WithinAMillimetre)
  {
    GlSession gl;
    if (std::string const reason = gl.open(); !reason.empty())
      return Testing::reportMissingPart(reason);
    registerPluginQuietly();

    Eigen::Matrix4d const truth = pose(Eigen::Vector3d(2.0, -1.5, 2.5), Eigen::Vector3d(4.0, -3.0, 5.0));
    RegistrationPhantom const phantom(kFieldOfViewMm);
    SharedImageSet ct(std::shared_ptr<SharedImage>(
        phantom.sample<float>(kVolumeSize, kSpacing, Eigen::Matrix4d::Identity(), 1000.0)));
    ct.setModality(Data::CT);
    ct.setName("CT");
    SharedImageSet us(std::shared_ptr<SharedImage>(ultrasoundLike(phantom, Eigen::Vector3i(32, 32, 32), truth)));
    us.setModality(Data::Ultrasound);
    us.setName("US");

    ImageRegistration registration(&ct, &us);
    ASSERT_EQ(registration.moving(), &us);
    EXPECT_TRUE(registration.usesLC2()) << "a CT / ultrasound pair is measured with LC2";
    ASSERT_NE(registration.parametric(), nullptr);
    EXPECT_EQ(registration.parametric()->similarityMeasureFactory().device(), Device::GL);
    EXPECT_EQ(registration.parametric()->reference(), &us) << "the linear model samples the ultrasound grid";
    EXPECT_EQ(registration.preprocessingOptions(), ImageRegistration::defaultPreprocessingOptions());
    ASSERT_GT(centreErrorMm(us.matrix(), truth), 5.0) << "the start is far outside the tolerance";

    ScopedLogLevel const infoLines(Log::Info);
    Log::ScopedCapture capture;
    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success);
    EXPECT_TRUE(capture.sink().contains(Log::Info, "", "Adding Zero-Mask to US"));
    EXPECT_TRUE(capture.sink().contains(Log::Info, "", "LC2 PreProcessing on CT"));
    EXPECT_NE(us.mask(-1), nullptr) << "the zero mask stays on the ultrasound input";
    ASSERT_NE(registration.image1Preprocessed(), nullptr);
    EXPECT_EQ(registration.image1Preprocessed()->get(-1)->descriptor().channels, 2) << "the CT was filtered";

    // Every voxel of the ultrasound within a millimetre of where it belongs: the corners are the farthest. The echoes
    // follow the exact gradient, the filtered CT a Sobel gradient on its own grid, which the patch fits cannot fully
    // reconcile: the optimum lies about half a degree from the truth, some 0.6 mm at the corners.
    Eigen::Matrix4d const found = us.matrix();
    EXPECT_LT(largestDisplacementMm(*us.get(-1), found, truth), 1.0) << found;
    EXPECT_LT(centreErrorMm(found, truth), 1.0) << found;
  }

  namespace
  {
    struct MutualInformationCase
    {
      char const* name;
      Device device;
    };

    void PrintTo(MutualInformationCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    class MutualInformationEndToEnd : public ::testing::TestWithParam<MutualInformationCase>
    {
    protected:
      void SetUp() override
      {
        if (GetParam().device == Device::GL)
        {
          if (std::string const reason = m_gl.open(); !reason.empty())
            return Testing::reportMissingPart(reason);
          if (!SimilarityMeasureMI_GL::supportedByHardware())
            return Testing::reportMissingPart("mutual information on the GPU needs OpenGL 4.3");
        }
        registerPluginQuietly();
      }

    private:
      GlSession m_gl;
    };
  } // namespace

  TEST_P(MutualInformationEndToEnd, AT2LikeVolumeIsRegisteredToItsT1LikeTwinWithinHalfAMillimetreAndHalfADegree)
  {
    // An elongated body with soft edges: a nearly round one pins rotations about its centre too weakly for a
    // histogram measure on a volume this small.
    Eigen::Vector3i const size(48, 48, 48);
    RegistrationPhantom const phantom(Eigen::Vector3d(96.0, 72.0, 84.0), 4.0);
    Eigen::Matrix4d const truth = pose(Eigen::Vector3d(3.0, -2.5, 4.0), Eigen::Vector3d(4.0, -3.0, 5.0));
    SharedImageSet t1(
        std::shared_ptr<SharedImage>(phantom.sample<float>(size, kSpacing, Eigen::Matrix4d::Identity(), 1000.0)));
    t1.setModality(Data::MRI);
    // The T2-like contrast: the same tissue through a decreasing, non-linear map (bright background, dark body).
    std::unique_ptr<SharedImage> t2Image = phantom.sample<float>(size, kSpacing, truth, 1.0);
    auto* t2Pixels = dynamic_cast<TypedImage<float>*>(t2Image->mem());
    ASSERT_NE(t2Pixels, nullptr);
    for (float& value : std::span(t2Pixels->pointer(), static_cast<std::size_t>(size.prod())))
      value = static_cast<float>(900.0 * std::exp(-3.0 * value) + 50.0);
    SharedImageSet t2{std::shared_ptr<SharedImage>(std::move(t2Image))};
    t2.setModality(Data::MRI);

    ImageRegistration registration(&t1, &t2);
    ASSERT_NE(registration.parametric(), nullptr);
    SimilarityMeasureFactory& measures = registration.parametric()->similarityMeasureFactory();
    EXPECT_EQ(measures.mode(), SimilarityMeasureFactory::NCC) << "one modality on both sides keeps the default";
    measures.setMode(SimilarityMeasureFactory::MI);
    ASSERT_TRUE(measures.setDevice(GetParam().device));
    registration.setVerbose(false);
    ASSERT_GT(rotationErrorDegrees(t2.matrix(), truth), 5.0) << "the start is far outside the tolerance";
    ASSERT_GT(centreErrorMm(t2.matrix(), truth), 5.0);

    // Two runs, the second from the first's result: on a histogram of a few ten thousand samples the measure is
    // rough below a tenth of a degree, and BOBYQA's trust region can shrink to its end before the weakly
    // constrained rotations have arrived although the measure still rises towards the truth; a fresh run
    // continues from there with its full step.
    for (int run = 0; run < 2; ++run)
    {
      registration.compute();
      ASSERT_EQ(registration.status(), Algorithm::Success) << "run " << run;
    }
    Eigen::Matrix4d const found = t2.matrix();
    EXPECT_LT(rotationErrorDegrees(found, truth), 0.5) << found;
    EXPECT_LT(centreErrorMm(found, truth), 0.5) << found;
  }

  INSTANTIATE_TEST_SUITE_P(Devices, MutualInformationEndToEnd,
                           ::testing::Values(MutualInformationCase{"on the CPU", Device::CPU},
                                             MutualInformationCase{"on the GPU", Device::GL}),
                           [](auto const& info) { return sentenceName(info.param.name); });
} // namespace FrontEndEndToEndTestFile
