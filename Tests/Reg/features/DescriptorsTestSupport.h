// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../RegTestSupport.h"
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "Reg/features/DescriptorsRegistrationAlgorithm.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixML/DisaFeaturesAlgorithm.h"

#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"
#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace Tarvonix::Testing
{
  /// The machine-learning plugin's descriptors, counting how often they run.
  class CountingDisaFeatures final : public ML::DisaFeaturesAlgorithm
  {
  public:
    using ML::DisaFeaturesAlgorithm::DisaFeaturesAlgorithm;
    static bool createCompatible(DataList const& data, Algorithm** algorithm)
    {
      SharedImageSet* set = data.singleImageSet();
      if (!set)
        return false;
      if (algorithm)
        *algorithm = new CountingDisaFeatures(set);
      return true;
    }
    void compute() override
    {
      ++runs;
      ML::DisaFeaturesAlgorithm::compute();
    }
    static inline std::atomic<int> runs = 0;
  };

  /// "Tarvonix.ML" with only "ML.DISAFeatures", loaded statically.
  class DisaStandInPlugin final : public TarvonixLibPlugin
  {
  public:
    std::string author() const override { return "test"; }
    std::string description() const override { return "DISA descriptors"; }
    int init() override
    {
      auto factory = std::make_unique<AlgorithmFactory>("ML");
      factory->registerAlgorithm<CountingDisaFeatures>("DISAFeatures", "Machine Learning;DISA Features");
      registerFactories(std::move(factory), nullptr, nullptr);
      return 0;
    }
  };

  /// GL context, plugin resources and an OpenCL device (or the missing one reported), the plugin's measures and
  /// models, and the DISA stand-in loaded unless a test unloads it.
  class DescriptorsTest : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      if (IsSkipped() || HasFatalFailure())
        return;
      try
      {
        ClEnvironment::defaultEnvironment();
      }
      catch (std::exception const& e)
      {
        return Testing::reportMissingPart(std::string("no OpenCL device: ") + e.what());
      }
      {
        Log::ScopedCapture quiet;
        RegAlgorithmFactory::registerSimilarityMeasures();
        RegAlgorithmFactory::registerTransformationModels();
      }
      CountingDisaFeatures::runs = 0;
      loadDisa();
    }
    void TearDown() override
    {
      PluginManager::get().unloadAll();
      RegGLTest::TearDown();
    }
    static void loadDisa()
    {
      ASSERT_TRUE(PluginManager::get().registerStaticPlugin(std::make_unique<DisaStandInPlugin>(), "Tarvonix.ML"));
    }
  };

  /// A pair of phantom volumes of `size` voxels of `spacingMm`: the fixed one in place, the moving one showing the
  /// phantom as an image posed at `movingToWorld` would, but given the identity pose.
  struct PhantomPair
  {
    std::unique_ptr<SharedImageSet> fixed, moving;
    Eigen::Matrix4d movingToWorld;
  };

  /// `textureContrast` 0 leaves the phantom's inside and surroundings flat.
  inline PhantomPair phantomPair(Eigen::Vector3i const& size, double spacingMm, Eigen::Matrix4d const& movingToWorld,
                                 double textureContrast = 0.2)
  {
    Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(spacingMm);
    RegistrationPhantom const phantom = RegistrationPhantom::textured(size.cast<double>() * spacingMm, textureContrast);
    PhantomPair pair;
    pair.fixed = std::make_unique<SharedImageSet>(
        std::shared_ptr<SharedImage>(phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 1.0)));
    pair.moving = std::make_unique<SharedImageSet>(
        std::shared_ptr<SharedImage>(phantom.sample<float>(size, spacing, movingToWorld.inverse(), 1.0)));
    pair.fixed->setName("fixed");
    pair.moving->setName("moving");
    pair.movingToWorld = movingToWorld;
    return pair;
  }

  /// Image centre distance (mm) and angle (degrees) between two image → world matrices.
  inline std::pair<double, double> poseError(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b)
  {
    double translation = 0.0, angle = 0.0;
    Pose::distance(a, b, translation, angle);
    return {translation, angle};
  }
} // namespace Tarvonix::Testing
