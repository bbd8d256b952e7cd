// SPDX-License-Identifier: Apache-2.0
#include "FeatureMapsTestSupport.h"
#include "TranslationClDeformation.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/data/DataList.h"

#include <cmath>
#include <functional>

namespace Tarvonix
{
  using namespace Testing;

  namespace
  {
    // Category under which the algorithm's log messages are expected; the captured records are
    // matched against it as well as against their text.
    constexpr char kCategory[] = "FeatureMapsRegistrationAlgorithm";

    // A feature set with unit spacing and identity pose whose values rise gently along world X and
    // differ by channel: channel 2 at x = 3 holds 1 + 0.2 + 0.03 = 1.23. Different channels and
    // positions can so be told apart.
    std::unique_ptr<SharedImageSet> features(Eigen::Vector3i const& size, int channels)
    {
      return sampleFeatures(
          [channels](Eigen::Vector3d const& w, float* c)
          {
            for (int k = 0; k < channels; ++k)
              c[k] = static_cast<float>(1.0 + 0.1 * k + 0.01 * w.x());
          },
          channels, size, Eigen::Vector3d::Ones(), Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
    }

    /// Switches OpenCL off for its lifetime, also when an assertion ends the test early.
    struct WithoutOpenCl
    {
      // The switch is static and thus shared by all tests of the program; left on, it would make
      // later ones fail for want of OpenCL.
      WithoutOpenCl() { ClEnvironment::setUnavailableForTesting(true); }
      ~WithoutOpenCl() { ClEnvironment::setUnavailableForTesting(false); }
    };

    // A weight must have a single channel, which this creates, filled with one value. The returned
    // set takes over the image.
    std::unique_ptr<SharedImageSet> constantWeight(Eigen::Vector3i const& size, float value)
    {
      auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), 1);
      std::fill_n(image->pointer(), image->descriptor().numberOfPixels(), value);
      return std::make_unique<SharedImageSet>(std::move(image));
    }
  } // namespace

  TEST(FeatureMapsCompatibilityTest, AcceptsTwoFeatureSetsOfOneChannelCountAndAnOptionalWeight)
  {
    auto const twelve = features({4, 4, 4}, 12);
    // Of another size than the first set on purpose: fixed and moving sets need the same channel
    // count, not the same dimensions.
    auto const twelveOther = features({5, 3, 4}, 12);
    auto const one = features({4, 4, 4}, 1);
    auto const oneOther = features({4, 4, 4}, 1);
    auto const two = features({4, 4, 4}, 2);
    // Has the size of the moving set, the second in the list. The weight of the fixed set's size,
    // 4 × 4 × 4, is the one to be refused.
    auto const weight = constantWeight({5, 3, 4}, 1.0f);
    auto const weightOfOtherSize = constantWeight({4, 4, 4}, 1.0f);
    auto const twoChannelWeight = features({5, 3, 4}, 2);
    struct Case
    {
      std::vector<SharedImageSet*> sets;
      bool compatible;
    };
    // The sets come in the order fixed, moving, weight. Two channels are enough and one set may
    // play both roles, while single-channel features, unequal channel counts, a lone set, a
    // two-channel weight, a weight that does not fit the moving set and a fourth set are refused.
    Case const cases[] = {
        {{twelve.get(), twelveOther.get()}, true},
        {{two.get(), two.get()}, true},
        {{one.get(), oneOther.get()}, false},
        {{twelve.get(), two.get()}, false},
        {{twelve.get()}, false},
        {{twelve.get(), twelveOther.get(), weight.get()}, true},
        {{twelve.get(), twelveOther.get(), twoChannelWeight.get()}, false},
        {{twelve.get(), twelveOther.get(), weightOfOtherSize.get()}, false},
        {{twelve.get(), twelveOther.get(), weight.get(), weight.get()}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
      DataList data;
      for (SharedImageSet* set : cases[i].sets)
        data.add(set);
      // With a null output pointer the call only answers whether the data fit; with a real one it
      // must give the same answer and create an instance exactly when that answer is yes.
      EXPECT_EQ(FeatureMapsRegistrationAlgorithm::createCompatible(data, nullptr), cases[i].compatible) << "case " << i;
      Algorithm* created = nullptr;
      EXPECT_EQ(FeatureMapsRegistrationAlgorithm::createCompatible(data, &created), cases[i].compatible);
      EXPECT_EQ(created != nullptr, cases[i].compatible);
      // The caller owns the created algorithm. For refused data the pointer is still null, which
      // delete accepts.
      delete created;
    }
  }

  TEST(FeatureMapsConfigurationTest, ParametersFollowTheTransformationAndTheRanges)
  {
    auto fixed = features({4, 4, 4}, 2);
    auto moving = features({4, 4, 4}, 2);
    FeatureMapsRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
    algorithm.p_translationRange = 30.0;
    auto list = algorithm.parameters();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].name, "Translation X");
    // The range is symmetric: a translation range of 30 gives bounds of −30 and 30. The rotation
    // and shear bounds checked below come from the defaults, 40 and 10.
    EXPECT_EQ(list[0].lower, -30.0);
    EXPECT_EQ(list[5].name, "Rotation Z");
    EXPECT_EQ(list[5].upper, 40.0);
    // One channel for the cost and one for the derivative by each of the six rigid parameters.
    EXPECT_EQ(algorithm.outputChannels(), 7u);
    algorithm.p_transformation = FeatureMapsRegistrationAlgorithm::Affine;
    list = algorithm.parameters();
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[6].name, "Scale X");
    EXPECT_EQ(list[11].name, "Shear Z");
    EXPECT_EQ(list[11].lower, -10.0);

    Properties properties;
    algorithm.setOptimizer(algorithm.createDefaultOptimizer());
    algorithm.configuration(&properties);
    ASSERT_NE(properties.subProperties("Optimizer"), nullptr);
    // The optimiser's settings are part of the configuration but marked hidden, and that mark must
    // be their sole attribute.
    EXPECT_EQ(PropertiesDetail::parseAttributes(properties.subProperties("Optimizer")->attributes()),
              (std::vector<PropertiesDetail::Attribute>{{"hidden", "true"}}));
    EXPECT_EQ(properties.paramAttribute("blockSize", "hidden"), "true");
    EXPECT_EQ(properties.paramAttribute("similarity", "values"), "Dot Product, Squared Distance");
  }

  // The 3 × 2 × 2 grid gives voxel (x, y, z) the index x + 3y + 6z, so entries 1, 3 and 6 are the
  // first steps along X, Y and Z. Without a weight set each voxel counts 1, which makes the total
  // 12.
  TEST(FeatureVoxelListTest, KeepsVoxelsInSliceRowColumnOrderWithTheirWeights)
  {
    auto moving = features({3, 2, 2}, 2);
    FeatureVoxelList const all = FeatureVoxelList::build(*moving, nullptr, 0.001);
    ASSERT_EQ(all.entries.size(), 12u);
    EXPECT_EQ(all.totalWeight, 12.0);
    EXPECT_EQ(all.sparsityPercent(), 0);
    EXPECT_EQ(all.entries[1].x, 1u);
    EXPECT_EQ(all.entries[3].y, 1u);
    EXPECT_EQ(all.entries[6].z, 1u);

    auto weight = constantWeight({3, 2, 2}, 0.0f);
    auto* values = static_cast<TypedImage<float>*>(weight->mem(-1))->pointer();
    // Index 2 is voxel (2, 0, 0) and index 7 = 1 + 6 is voxel (1, 0, 1). Both weights are exact in
    // binary, so the sums and comparisons below need no tolerance.
    values[2] = 0.5f;
    values[7] = 0.25f;
    // The threshold is inclusive: at 0 the ten voxels of weight 0 stay in the list and add nothing
    // to the total of 0.75.
    FeatureVoxelList const atZero = FeatureVoxelList::build(*moving, weight.get(), 0.0);
    EXPECT_EQ(atZero.entries.size(), 12u);
    EXPECT_EQ(atZero.totalWeight, 0.75);
    // A weight equal to the threshold is kept as well, so both voxels remain. Ten of twelve are
    // left out, 83.3 percent, reported as the whole number 83.
    FeatureVoxelList const aboveQuarter = FeatureVoxelList::build(*moving, weight.get(), 0.25);
    ASSERT_EQ(aboveQuarter.entries.size(), 2u);
    EXPECT_EQ(aboveQuarter.entries[0].x, 2u);
    EXPECT_EQ(aboveQuarter.entries[0].weight, 0.5f);
    EXPECT_EQ(aboveQuarter.entries[1].x, 1u);
    EXPECT_EQ(aboveQuarter.entries[1].y, 0u);
    EXPECT_EQ(aboveQuarter.entries[1].z, 1u);
    EXPECT_EQ(aboveQuarter.sparsityPercent(), 83);
  }

  // Small sets of unequal size for the preparation steps, with the moving set holding 5 × 4 × 3 =
  // 60 voxels. Tests pass the weight only where they need one.
  class FeatureMapsPreparationTest : public FeatureMapsClTest
  {
  protected:
    void SetUp() override
    {
      FeatureMapsClTest::SetUp();
      m_fixed = features({6, 5, 4}, 12);
      m_moving = features({5, 4, 3}, 12);
      m_weight = constantWeight({5, 4, 3}, 1.0f);
    }
    std::unique_ptr<SharedImageSet> m_fixed, m_moving, m_weight;
  };

  TEST_F(FeatureMapsPreparationTest, DefinesDescribeSimilarityQuantisationAndParameters)
  {
    FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, nullptr);
    // The numbers follow from the six rigid parameters: OUT_CH is 1 cost + 6 derivatives = 7,
    // DEF_GRAD_INDEX, where a deformation's derivatives would begin, is the same 7, and NUM_MAT is
    // one more. With twelve affine parameters they become 13, 13 and 14.
    EXPECT_EQ(algorithm.programDefines(), "#define SSD \n#define BLOCK_SIZE 128\n#define CH 12\n#define OUT_CH 7\n"
                                          "#define DEF_GRAD_INDEX 7\n#define NUM_MAT 8\n")
        << "squared distances by default";
    algorithm.p_transformation = FeatureMapsRegistrationAlgorithm::Affine;
    EXPECT_EQ(algorithm.programDefines(), "#define SSD \n#define BLOCK_SIZE 128\n#define CH 12\n#define OUT_CH 13\n"
                                          "#define DEF_GRAD_INDEX 13\n#define NUM_MAT 14\n");
    algorithm.p_similarity = FeatureMapsRegistrationAlgorithm::DotProduct;
    algorithm.p_transformation = FeatureMapsRegistrationAlgorithm::Rigid;
    algorithm.p_quantize = true;
    algorithm.p_blockSize = 64;
    // With the dot product the SSD define disappears and QUANTIZED takes its place; the block size
    // is passed on as set, here 64.
    ASSERT_TRUE(algorithm.prepare());
    EXPECT_EQ(algorithm.programDefines(), "#define QUANTIZED \n#define BLOCK_SIZE 64\n#define CH 12\n#define OUT_CH 7\n"
                                          "#define DEF_GRAD_INDEX 7\n#define NUM_MAT 8\n");
  }

  // Runs a chain of events on one algorithm and compares the build counters around each, so both a
  // missing rebuild and a needless one fail.
  TEST_F(FeatureMapsPreparationTest, EachEventRebuildsExactlyWhatItInvalidates)
  {
    using Counts = FeatureMapsRegistrationAlgorithm::BuildCounts;
    FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, m_weight.get());
    algorithm.p_similarity = FeatureMapsRegistrationAlgorithm::DotProduct; // which the quantised copies need
    ASSERT_TRUE(algorithm.prepare());
    Counts const first = algorithm.buildCounts();
    EXPECT_EQ(first.fixedImage, 1);
    EXPECT_EQ(first.movingImage, 1);
    EXPECT_EQ(first.voxelList, 1);
    EXPECT_EQ(first.program, 1);
    EXPECT_EQ(first.kernel, 1);
    // Quantised copies are made only once quantisation is asked for, so the first preparation must
    // not build them.
    EXPECT_EQ(first.quantizedFixed + first.quantizedMoving, 0);

    // One change and the rebuilds it should cause. The counts are filled by position, so their
    // order here has to follow the fields of BuildCounts; the working set is not compared.
    struct Case
    {
      char const* event;
      std::function<void()> happen;
      Counts rebuilt; // fixed, moving, quantised fixed, quantised moving, voxel list, program, kernel
    };
    // The order matters, as each event starts from the state the previous ones left. Quantisation
    // can be switched on because "similarity back" restored the dot product, and "moving features"
    // renews the quantised moving copy because quantisation is still on. Switching it off builds
    // no image, only program and kernel. Setting no deformation counts as a change even though
    // there was none before.
    Case const cases[] = {
        {"nothing", [] {}, {0, 0, 0, 0, 0, 0, 0}},
        {"similarity",
         [&] { algorithm.p_similarity = FeatureMapsRegistrationAlgorithm::SquaredDistance; },
         {0, 0, 0, 0, 0, 1, 1}},
        {"similarity back",
         [&] { algorithm.p_similarity = FeatureMapsRegistrationAlgorithm::DotProduct; },
         {0, 0, 0, 0, 0, 1, 1}},
        {"transformation",
         [&] { algorithm.p_transformation = FeatureMapsRegistrationAlgorithm::Affine; },
         {0, 0, 0, 0, 0, 1, 1}},
        {"quantize on", [&] { algorithm.p_quantize = true; }, {0, 0, 1, 1, 0, 1, 1}},
        {"blockSize", [&] { algorithm.p_blockSize = 64; }, {0, 0, 0, 0, 1, 1, 1}},
        {"moving features", [&] { algorithm.setMovingFeatures(*m_moving, m_weight.get()); }, {0, 1, 0, 1, 1, 1, 1}},
        {"moving weight", [&] { algorithm.setMovingWeight(nullptr); }, {0, 0, 0, 0, 1, 1, 1}},
        {"deformation", [&] { algorithm.setDeformation(nullptr); }, {0, 0, 0, 0, 0, 1, 1}},
        {"weightThreshold", [&] { algorithm.p_weightThreshold = 0.5; }, {0, 0, 0, 0, 1, 0, 0}},
        {"quantize off", [&] { algorithm.p_quantize = false; }, {0, 0, 0, 0, 0, 1, 1}},
        {"relativeWeight", [&] { algorithm.p_relativeWeight = true; }, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (Case const& c : cases)
    {
      // The difference spans the event and the preparation after it, so it does not matter which
      // of the two does the rebuilding.
      Counts const before = algorithm.buildCounts();
      c.happen();
      ASSERT_TRUE(algorithm.prepare()) << c.event;
      Counts const after = algorithm.buildCounts();
      EXPECT_EQ(after.fixedImage - before.fixedImage, c.rebuilt.fixedImage) << c.event;
      EXPECT_EQ(after.movingImage - before.movingImage, c.rebuilt.movingImage) << c.event;
      EXPECT_EQ(after.quantizedFixed - before.quantizedFixed, c.rebuilt.quantizedFixed) << c.event;
      EXPECT_EQ(after.quantizedMoving - before.quantizedMoving, c.rebuilt.quantizedMoving) << c.event;
      EXPECT_EQ(after.voxelList - before.voxelList, c.rebuilt.voxelList) << c.event;
      EXPECT_EQ(after.program - before.program, c.rebuilt.program) << c.event;
      EXPECT_EQ(after.kernel - before.kernel, c.rebuilt.kernel) << c.event;
    }
  }

  // The working set depends on the batch size and the output channels. Two batches of two share
  // one; a batch of one needs a second, although it is smaller; the affine model raises the
  // channels from 7 to 13 and needs a third at the same batch size.
  TEST_F(FeatureMapsPreparationTest, AWorkingSetIsKeptWhileBatchSizeAndChannelsStay)
  {
    FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, nullptr);
    std::vector<double> const zero(6, 0.0);
    ASSERT_EQ(algorithm.batchEval({zero, zero}).size(), 2u);
    ASSERT_EQ(algorithm.batchEval({zero, zero}).size(), 2u);
    EXPECT_EQ(algorithm.buildCounts().workingSet, 1);
    ASSERT_EQ(algorithm.batchEval({zero}).size(), 1u);
    EXPECT_EQ(algorithm.buildCounts().workingSet, 2);
    algorithm.p_transformation = FeatureMapsRegistrationAlgorithm::Affine;
    std::vector<std::vector<double>> const results = algorithm.batchEval({std::vector<double>(12, 0.0)});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].size(), 13u);
    EXPECT_EQ(algorithm.buildCounts().workingSet, 3);
  }

  TEST_F(FeatureMapsPreparationTest, WithoutOpenClPreparationFailsWithStatusSix)
  {
    FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, nullptr);
    Eigen::Matrix4d const pose = m_moving->matrix();
    {
      Log::ScopedCapture capture;
      // Lives until the end of this block, so OpenCL is back for the preparation that follows it.
      WithoutOpenCl const off;
      EXPECT_FALSE(algorithm.prepare());
      EXPECT_EQ(algorithm.status(), Algorithm::OpenClFailed);
      EXPECT_TRUE(capture.sink().contains(Log::Error, kCategory, "Failed creating OpenCL environment"));
      EXPECT_TRUE(algorithm.batchEval({std::vector<double>(6, 0.0)}).empty());
      // A failed single evaluation still returns the usual length of 1 + 6, filled with NaN,
      // whereas a failed batch comes back empty. Callers have to check for both.
      std::vector<double> const failed = algorithm.eval(std::vector<double>(6, 0.0));
      ASSERT_EQ(failed.size(), 7u);
      EXPECT_TRUE(std::all_of(failed.begin(), failed.end(), [](double v) { return std::isnan(v); }));
      EXPECT_TRUE(capture.sink().contains(Log::Error, kCategory, "Evaluation failed"));
      algorithm.compute();
      EXPECT_EQ(algorithm.status(), Algorithm::OpenClFailed);
      EXPECT_TRUE(algorithm.globalSearch().empty());
      EXPECT_FALSE(algorithm.localSearch());
      // None of the failed searches may have moved the moving set.
      EXPECT_TRUE(m_moving->matrix().isApprox(pose));
    }
    // Every later preparation tries again.
    EXPECT_TRUE(algorithm.prepare());
    // A successful preparation also clears the status left by the earlier failure.
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
  }

  TEST_F(FeatureMapsPreparationTest, BadInputsFailPreparationWithAMessage)
  {
    Log::ScopedCapture capture;
    {
      auto zeros = constantWeight({5, 4, 3}, 0.0f);
      FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, zeros.get());
      EXPECT_FALSE(algorithm.prepare());
      EXPECT_TRUE(capture.sink().contains(Log::Error, kCategory, "Weight is all zeros"));
      EXPECT_EQ(algorithm.status(), Algorithm::Success);
    }
    // 0 and 100 are no powers of two. 1 << 24 is one and is refused all the same, so the block
    // size has an upper limit too.
    for (int blockSize : {0, 100, 1 << 24})
    {
      FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, nullptr);
      algorithm.p_blockSize = blockSize;
      // Emptied so that a message from the previous round cannot satisfy the check below.
      capture.sink().clear();
      EXPECT_FALSE(algorithm.prepare()) << blockSize;
      EXPECT_EQ(algorithm.status(), Algorithm::Error) << blockSize;
      EXPECT_TRUE(capture.sink().containsText("blockSize must be a power of two")) << blockSize;
    }
    {
      auto wrongSize = constantWeight({4, 4, 3}, 1.0f);
      FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, nullptr);
      capture.sink().clear();
      // A weight of the wrong size is dropped with a warning instead of failing, so all 60 voxels
      // count 1 and the total is 60.
      algorithm.setMovingWeight(wrongSize.get());
      EXPECT_TRUE(capture.sink().contains(Log::Warning, kCategory,
                                          "Moving and Weight have different dimensions, ignoring weight"));
      ASSERT_TRUE(algorithm.prepare());
      EXPECT_EQ(algorithm.totalWeight(), 60.0);
    }
    {
      // The constructor accepts 12 channels against 3; the mismatch is reported by the
      // preparation, as InvalidInput.
      auto otherChannels = features({5, 4, 3}, 3);
      FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *otherChannels, nullptr);
      EXPECT_FALSE(algorithm.prepare());
      EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
    }
  }

  TEST_F(FeatureMapsPreparationTest, SquaredDistanceIsNeverQuantised)
  {
    FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, nullptr);
    algorithm.p_quantize = true;
    std::vector<double> const zero(6, 0.0);
    std::vector<double> const quantisedDot = algorithm.eval(zero);
    algorithm.p_similarity = FeatureMapsRegistrationAlgorithm::SquaredDistance;
    // Capturing starts after the first evaluation, so the count below covers just the two
    // preparations. One warning for each is expected, not one for the first alone.
    Log::ScopedCapture capture;
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(algorithm.prepare());
    auto const warnings = capture.sink().records();
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](auto const& r) {
                              return r.message ==
                                     "Quantization can only be used with dot-product similarity. Not using it.";
                            }),
              2);
    EXPECT_EQ(algorithm.programDefines().find("QUANTIZED"), std::string::npos);
    std::vector<double> const quantisedSsd = algorithm.eval(zero);
    // The CPU reference confirms that the request for quantisation left the squared distance at
    // full precision.
    std::vector<double> const reference = algorithm.referenceBatchEval({zero}).front();
    EXPECT_NEAR(quantisedSsd[0], reference[0], 1e-5 * std::abs(reference[0]) + 1e-9);
    EXPECT_GT(quantisedDot[0], 0.0);
  }

  TEST_F(FeatureMapsPreparationTest, ADeformationAddsItsCodeArgumentsAndGradients)
  {
    // With M0 the identity a shift of the positions read equals a translation of the pose.
    FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, nullptr);
    auto owned = std::make_unique<TranslationClDeformation>(Eigen::Vector3d(0.5, -0.25, 0.75));
    // Kept for reading the call counter after ownership has moved to the algorithm; it must not be
    // used once the deformation is replaced.
    TranslationClDeformation* deformation = owned.get();
    algorithm.setDeformation(std::move(owned));
    // The deformation's three parameters follow the six of the pose and start at the values it was
    // constructed with. The output grows with them to 1 + 9 = 10 channels.
    ASSERT_EQ(algorithm.currentParameters().size(), 9u);
    EXPECT_EQ(algorithm.currentParameters()[6], 0.5);
    EXPECT_EQ(algorithm.outputChannels(), 10u);

    // Both candidates share the rotation and move by the same amounts, one through the deformation
    // and one through the pose. Evaluated in one batch, they also show that each candidate gets
    // its own deformation parameters.
    std::vector<double> const shifted = {0, 0, 0, 3, -2, 4, 0.5, -0.25, 0.75};
    std::vector<double> const translated = {0.5, -0.25, 0.75, 3, -2, 4, 0, 0, 0};
    std::vector<std::vector<double>> const results = algorithm.batchEval({shifted, translated});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_GT(deformation->argumentCalls, 0);
    EXPECT_NEAR(results[0][0], results[1][0], 1e-5 * std::abs(results[1][0]));
    // Entries 7 to 9 hold the derivatives by the shift and entries 1 to 3 those by the
    // translation, so the two groups have to agree across the candidates.
    for (int l = 0; l < 3; ++l)
      EXPECT_NEAR(results[0][7 + l], results[1][1 + l], 1e-4 * std::abs(results[1][1 + l]) + 1e-6) << l;

    // The deformation for the applied parameters lands on the fixed set; the pose carries only the rigid part.
    algorithm.applyRegistration(shifted);
    auto const* landed = dynamic_cast<TestDeformation const*>(m_fixed->deformation(-1));
    ASSERT_NE(landed, nullptr);
    EXPECT_TRUE(landed->translation.isApprox(Eigen::Vector3d(0.5, -0.25, 0.75)));

    // Removing the deformation takes its parameters and derivatives away again, back to 6 and 7.
    algorithm.setDeformation(nullptr);
    EXPECT_EQ(algorithm.currentParameters().size(), 6u);
    EXPECT_EQ(algorithm.batchEval({std::vector<double>(6, 0.0)}).front().size(), 7u);
  }
} // namespace Tarvonix
