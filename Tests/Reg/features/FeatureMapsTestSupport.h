// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Support/PhantomFeatures.h"
#include "Support/RequiredParts.h"

#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixCore/Random.h"
#include "TarvonixCore/Resource.h"
#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace Tarvonix::Testing
{
  /// A one-channel float weight of the given size: random in [0, 1], a fifth of the voxels exactly 0.
  inline std::unique_ptr<SharedImageSet> randomWeight(Eigen::Vector3i const& size, std::uint64_t seed)
  {
    auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), 1);
    Random::Generator random(seed);
    float* values = image->pointer();
    for (std::size_t i = 0; i < image->descriptor().numberOfPixels(); ++i)
      values[i] = random.uniformDouble(0.0, 1.0) < 0.2 ? 0.0f : static_cast<float>(random.uniformDouble(0.0, 1.0));
    return std::make_unique<SharedImageSet>(std::move(image));
  }

  /// Random vectors within the algorithm's parameter bounds.
  inline std::vector<std::vector<double>> randomVectors(FeatureMapsRegistrationAlgorithm const& algorithm, int count,
                                                        std::uint64_t seed)
  {
    Random::Generator random(seed);
    std::vector<std::vector<double>> vectors(count);
    for (std::vector<double>& x : vectors)
      for (auto const& p : algorithm.parameters())
        x.push_back(random.uniformDouble(p.lower, p.upper));
    return vectors;
  }

  /// A test with the plugin's kernel sources served and an OpenCL device, or the device reported missing.
  class FeatureMapsClTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      try
      {
        ClEnvironment::defaultEnvironment();
      }
      catch (std::exception const& e)
      {
        return Testing::reportMissingPart(std::string("no OpenCL device: ") + e.what());
      }
      m_repository = std::make_unique<Repository_TarvonixReg>();
      Resource::addRepository(m_repository.get());
    }
    void TearDown() override { m_repository.reset(); }

  private:
    std::unique_ptr<Repository_TarvonixReg> m_repository;
  };
} // namespace Tarvonix::Testing
