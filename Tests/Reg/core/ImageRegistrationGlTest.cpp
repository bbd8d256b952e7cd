// SPDX-License-Identifier: Apache-2.0
// The front end's GPU steps: zero masks on ultrasound inputs and the LC2 filter.
#include "RegistrationTestSupport.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/Mask.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace ImageRegistrationGlTestFile
{
  namespace
  {
    // The caller must keep the returned set alive while a registration uses it, because the
    // registration is handed only its raw pointer.
    std::unique_ptr<SharedImageSet> volume(int size, Data::Modality modality,
                                           std::function<double(int, int, int)> const& value = smoothPattern)
    {
      auto set =
          std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(makeImage<float>(size, size, size, value)));
      set->setModality(modality);
      return set;
    }

    class ImageRegistrationGlTest : public RegGLTest
    {
    protected:
      void SetUp() override
      {
        // The base set-up runs before the capture starts, so its own messages still appear. The
        // capture swallows the errors the registries log when a later test registers the same
        // entries again.
        RegGLTest::SetUp();
        Log::ScopedCapture quiet;
        RegAlgorithmFactory::registerTransformationModels();
        RegAlgorithmFactory::registerSimilarityMeasures();
      }
    };
  } // namespace

  TEST_F(ImageRegistrationGlTest, AnUltrasoundInputGetsAnErodedZeroMask)
  {
    // A fan-like image: zero outside a centred box of 6³ voxels.
    auto const fan = [](int x, int y, int z)
    {
      // Half open: 3 to 8 are inside, six voxels per axis.
      auto const inside = [](int i) { return i >= 3 && i < 9; };
      return inside(x) && inside(y) && inside(z) ? 1.0 + smoothPattern(x, y, z) : 0.0;
    };
    auto us = volume(12, Data::Ultrasound, fan);
    auto ct = volume(12, Data::CT);
    ImageRegistration registration(us.get(), ct.get());
    // No option is on, so the mask has to come from the modality alone.
    registration.setPreprocessingOptions(0);
    registration.setVerbose(false);
    ASSERT_TRUE(registration.computePreprocessing());
    Mask const* mask = us->mask(-1);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(ct->mask(-1), nullptr);
    struct Probe
    {
      Eigen::Vector3i pixel;
      float expected;
    };
    // Inside the box only what lies more than one voxel from the zero border stays.
    for (Probe const& p : {Probe{{5, 5, 5}, 1.f}, Probe{{4, 4, 4}, 1.f}, Probe{{3, 5, 5}, 0.f}, Probe{{8, 5, 5}, 0.f},
                           Probe{{0, 0, 0}, 0.f}})
    {
      // The mask is asked with the intensity the image holds at that pixel. Voxels 3 and 8 touch
      // the zeros at 2 and 9 and are eroded, while 4 is the first one kept.
      float const intensity = static_cast<float>(fan(p.pixel.x(), p.pixel.y(), p.pixel.z()));
      EXPECT_EQ(mask->maskValue(p.pixel, intensity), p.expected) << p.pixel.transpose();
    }
  }

  TEST_F(ImageRegistrationGlTest, TheLC2FilterProcessesTheNonUltrasoundImage)
  {
    struct Case
    {
      char const* name;
      Data::Modality modality1;
      Data::Modality modality2;
      bool filterImage1;
    };
    for (Case const& c : {Case{"image 1 ultrasound", Data::Ultrasound, Data::CT, false},
                          Case{"no ultrasound", Data::NoModality, Data::NoModality, true}})
    {
      SCOPED_TRACE(c.name);
      auto a = volume(16, c.modality1);
      auto b = volume(48, c.modality2);
      // Both modalities are the same in this case, so the swap exchanges nothing but the sizes.
      if (c.filterImage1)
        std::swap(a, b); // the large image is the filtered one
      ImageRegistration registration(a.get(), b.get());
      registration.setVerbose(false);
      // Set by hand because a pair without ultrasound does not choose LC2 by itself.
      registration.parametric()->similarityMeasureFactory().setMode(SimilarityMeasureFactory::LC2);
      registration.parametric()->setReference(c.filterImage1 ? b.get() : a.get()); // the small image
      registration.setPreprocessingOptions(ImageRegistration::RestrictMemory);
      Properties tree;
      // The budget has to come through the tree, since setMaximumMemory raises anything lower to
      // 64. One MB is 1048576 bytes, and 1048576 / (4 · 3) gives the 87381 voxels.
      tree.setParam("maxVRAM", 1); // 87381 voxels for the filtered image (k = 3): 48³ becomes 44³
      registration.configure(&tree);
      ASSERT_TRUE(registration.computePreprocessing());

      SharedImageSet const* filtered =
          c.filterImage1 ? registration.image1Preprocessed() : registration.image2Preprocessed();
      SharedImageSet const* other =
          c.filterImage1 ? registration.image2Preprocessed() : registration.image1Preprocessed();
      ASSERT_NE(filtered, nullptr);
      // The second channel tells a filtered copy from one that was merely resampled.
      EXPECT_EQ(filtered->get(-1)->descriptor().channels, 2);
      // 48³ is 110592 voxels, so each side shrinks by the cube root of 87381 / 110592, about
      // 0.924: 48 becomes 44.4, rounded to 44.
      EXPECT_EQ(filtered->get(-1)->descriptor().size(), Eigen::Vector3i(44, 44, 44));
      // A null copy means the input is used as it is. With k = 24 the budget is 1048576 / (4 · 24)
      // = 10922 voxels, and 16³ is 4096.
      EXPECT_EQ(other, nullptr) << "the 16³ reference fits the LC2 budget (k = 24) and is not filtered";
    }
  }
} // namespace ImageRegistrationGlTestFile
