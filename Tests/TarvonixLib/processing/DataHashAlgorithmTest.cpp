// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace DataHashAlgorithmTestFile
{
  namespace
  {
    std::unique_ptr<SharedImageSet> ramp(int width = 4, int height = 3, int slices = 2, int channels = 1)
    {
      auto pixels = TypedImage<float>::create(width, height, slices, channels);
      float* values = static_cast<float*>(pixels->data());
      for (std::size_t i = 0; i < pixels->descriptor().numberOfElements(); ++i)
        values[i] = static_cast<float>(i) * 0.5f;
      pixels->setSpacing({1.0, 2.0, 3.0}, true);
      return std::make_unique<SharedImageSet>(std::move(pixels));
    }
  } // namespace

  TEST(DataHashAlgorithm, GivesTheStoredValue)
  {
    // A stored hash must never change: results files keep it.
    EXPECT_EQ(DataHashAlgorithm::compute(*ramp()), 0x39115a0703a74ccdu)
        << std::hex << DataHashAlgorithm::compute(*ramp());
  }

  TEST(DataHashAlgorithm, IgnoresPoseAndNameButNotContentGeometryOrFrames)
  {
    std::uint64_t const reference = DataHashAlgorithm::compute(*ramp());
    auto moved = ramp();
    moved->setMatrix(Pose::translation({1, 2, 3}));
    moved->setName("other");
    moved->setModality(Data::CT);
    EXPECT_EQ(DataHashAlgorithm::compute(*moved), reference);

    auto pixel = ramp();
    static_cast<float*>(pixel->mem()->data())[5] += 1.0f;
    auto spacing = ramp();
    spacing->mem()->setSpacing({1.0, 2.0, 3.5}, true);
    auto twoFrames = ramp();
    twoFrames->add(ramp()->getShared(0));
    auto transposed = ramp(3, 4, 2);
    auto twoChannels = ramp(4, 3, 1, 2);
    for (auto const* changed : {pixel.get(), spacing.get(), twoFrames.get(), transposed.get(), twoChannels.get()})
      EXPECT_NE(DataHashAlgorithm::compute(*changed), reference);
    EXPECT_NE(DataHashAlgorithm::compute(SharedImageSet()), reference);
  }
} // namespace DataHashAlgorithmTestFile
