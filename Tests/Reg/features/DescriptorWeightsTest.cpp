// SPDX-License-Identifier: Apache-2.0
// The moving weights of the descriptor registration: their selection, the variance and feature-importance
// formulas against CPU references, and the masks of the preprocessed volumes.
#include "DescriptorsTestSupport.h"
#include "MindReference.h"

#include "Reg/features/FeatureImportanceWeight.h"
#include "Reg/features/MINDDescriptorAlgorithm.h"

#include "TarvonixLib/data/DisplayOptions.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/image/TypedImage.h"

#include <cmath>
#include <numeric>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  // Averages over elements, so channels count separately; the weights measured here have one
  // channel. An image without elements would give 0 / 0.
  double meanOf(MemImage const& image)
  {
    double sum = 0.0;
    for (std::size_t i = 0; i < image.descriptor().numberOfElements(); ++i)
      sum += image.valueDouble(i);
    return sum / static_cast<double>(image.descriptor().numberOfElements());
  }

  /// The variance weight from its formula: the standard deviation of the samples of the preprocessed volume in
  /// the cube of (2r + 1)³ voxels around each descriptor voxel's position, normalised to mean 1 (no mask).
  std::vector<double> varianceReference(MemImage const& volumeImage, Eigen::Vector3i const& grid, int r)
  {
    Volume const volume = volumeOf(volumeImage);
    std::vector<double> result;
    // x runs fastest, so entry i of the result belongs to element i of the single-channel weight
    // image.
    for (int z = 0; z < grid.z(); ++z)
      for (int y = 0; y < grid.y(); ++y)
        for (int x = 0; x < grid.x(); ++x)
        {
          // Maps voxel centres, not corners, from the descriptor grid to the volume. With 16
          // descriptor voxels over 32 volume voxels, x = 8 gives 8.5 / 16 · 32 - 0.5 = 16.5,
          // halfway between voxels 16 and 17.
          Eigen::Vector3d const centre = ((Eigen::Vector3d(x, y, z).array() + 0.5) / grid.cast<double>().array() *
                                              volume.size.cast<double>().array() -
                                          0.5)
                                             .matrix();
          double sum = 0.0, squares = 0.0, n = 0.0;
          // Both ends are included, which gives 2r + 1 steps along each axis, centred on a
          // position that is usually fractional.
          for (int k = -r; k <= r; ++k)
            for (int j = -r; j <= r; ++j)
              for (int i = -r; i <= r; ++i)
              {
                double const v = volume.sample(centre + Eigen::Vector3d(i, j, k));
                sum += v;
                squares += v * v;
                n += 1.0;
              }
          // The mean square minus the squared mean can come out slightly negative through rounding
          // where the volume is flat; the clamp keeps the root from becoming NaN.
          result.push_back(std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n))));
        }
    // The mean is taken over the whole grid and must not be 0, so this reference needs a volume
    // with some variation.
    double const mean = std::accumulate(result.begin(), result.end(), 0.0) / static_cast<double>(result.size());
    for (double& v : result)
      v /= mean;
    return result;
  }

  /// The feature importance from its formula, in double.
  std::vector<double> importanceReference(TypedImage<float> const& features, MemImage const* mask)
  {
    ImageDescriptor const& d = features.descriptor();
    int const channels = d.channels;
    // Positions outside the grid are clamped to the nearest edge voxel, so directions that leave
    // the image read its border. Channels are interleaved: all values of one voxel lie next to
    // each other.
    auto const at = [&](Eigen::Vector3i p, int c)
    {
      p = p.cwiseMax(Eigen::Vector3i::Zero()).cwiseMin(d.size() - Eigen::Vector3i::Ones());
      return static_cast<double>(
          features.pointer()[((static_cast<std::size_t>(p.z()) * d.height + p.y()) * d.width + p.x()) * channels + c]);
    };
    std::vector<Eigen::Vector4f> const directions = FeatureImportanceWeight::directionSet();
    std::vector<double> result;
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
        {
          // Each voxel pushes exactly one value, so the current length is the linear index of this
          // voxel. The masked branch must push its 0 before it continues, or all later voxels
          // would look up the wrong mask element.
          std::size_t const index = result.size();
          if (mask && mask->valueDouble(index) == 0.0)
          {
            result.push_back(0.0);
            continue;
          }
          double total = 0.0;
          for (Eigen::Vector4f const& direction : directions)
          {
            // The offset is in voxels of the feature grid, not in world units.
            Eigen::Vector3d const p = Eigen::Vector3d(x, y, z) + double(FeatureImportanceWeight::kSamplingDistance) *
                                                                     direction.head<3>().cast<double>();
            // Floor, not a plain integer cast, because positions can be negative: -0.4 must give
            // cell -1 with fraction 0.6, whereas a cast would give cell 0 and a negative weight.
            Eigen::Vector3d const f = p.array().floor();
            Eigen::Vector3d const t = p - f;
            double change = 0.0;
            for (int c = 0; c < channels; ++c)
            {
              // Trilinear interpolation over the eight surrounding voxels. The weights of the
              // corners add up to 1, so a constant feature image gives no change in any direction.
              double value = 0.0;
              for (int k = 0; k < 2; ++k)
                for (int j = 0; j < 2; ++j)
                  for (int i = 0; i < 2; ++i)
                    value += (i ? t.x() : 1 - t.x()) * (j ? t.y() : 1 - t.y()) * (k ? t.z() : 1 - t.z()) *
                             at(f.cast<int>() + Eigen::Vector3i(i, j, k), c);
              double const difference = value - at({x, y, z}, c);
              // Squares are added over the channels and the root is taken once per direction, so
              // each direction contributes the Euclidean distance between two feature vectors. The
              // result is the mean of these distances.
              change += difference * difference;
            }
            total += std::sqrt(change);
          }
          result.push_back(total / static_cast<double>(directions.size()));
        }
    return result;
  }

  // Gives each test a fresh phantom pair whose moving side is shifted by (3, 0, -2), and a way to
  // make a MIND registration over it.
  class DescriptorWeights : public DescriptorsTest
  {
  protected:
    void SetUp() override
    {
      DescriptorsTest::SetUp();
      // A skip or fatal failure in the base fixture only returns from its own SetUp, so it has to
      // be checked here before the phantom is built.
      if (IsSkipped() || HasFatalFailure())
        return;
      m_pair = phantomPair({32, 32, 32}, 3.0, Pose::translation({3.0, 0.0, -2.0}));
    }
    // Binds to the images `m_pair` holds at the time of the call. A test that replaces or edits
    // one of them therefore does so first.
    std::unique_ptr<DescriptorsRegistrationAlgorithm> mindRegistration(SharedImageSet* customWeight = nullptr)
    {
      auto algorithm = std::make_unique<DescriptorsRegistrationAlgorithm>(*m_pair.fixed, *m_pair.moving, customWeight);
      algorithm->p_descriptorType = DescriptorsRegistrationAlgorithm::MIND;
      // Halves the 32³ volume to a 16³ descriptor grid, the size on which the voxel indices in the
      // tests below rely.
      algorithm->mindExtractor().p_downsampling = 2;
      return algorithm;
    }
    PhantomPair m_pair;
  };
} // namespace

// Compares the direction set with a closed formula: 32 unit vectors from one pole of the y axis to
// the other, with equal steps in y.
TEST(FeatureImportanceWeight, DirectionsSpiralOverTheSphere)
{
  std::vector<Eigen::Vector4f> const directions = FeatureImportanceWeight::directionSet();
  ASSERT_EQ(directions.size(), 32u);
  // The componentwise product is (0, 1, 0, 0), the pole at y = 1.
  EXPECT_TRUE(directions.front().isApprox(
      Eigen::Vector4f(1.0f, 1.0f, 0.0f, 0.0f).cwiseProduct(Eigen::Vector4f(0.0f, 1.0f, 0.0f, 0.0f))));
  EXPECT_FLOAT_EQ(directions.back().y(), -1.0f);
  for (int i = 0; i < 32; ++i)
  {
    SCOPED_TRACE(i);
    // Steps of 2 / 31 run from 1 at i = 0 to -1 at i = 31, so both poles are included.
    double const y = 1.0 - 2.0 * i / 31.0;
    // The radius of the circle at height y. Since x² + z² = 1 - y², every direction has length 1,
    // which the norm check below confirms.
    double const r = std::sqrt(1.0 - y * y);
    // Each direction turns by the same fixed angle about the y axis from the one before.
    double const a = i * 3.883222077451189;
    EXPECT_FLOAT_EQ(directions[i].x(), static_cast<float>(std::cos(a) * r));
    EXPECT_FLOAT_EQ(directions[i].y(), static_cast<float>(y));
    EXPECT_FLOAT_EQ(directions[i].z(), static_cast<float>(std::sin(a) * r));
    EXPECT_EQ(directions[i].w(), 0.0f);
    EXPECT_NEAR(directions[i].head<3>().norm(), 1.0f, 1e-6f);
  }
}

TEST_F(DescriptorsTest, FeatureImportanceMatchesItsCpuReference)
{
  auto volume = std::make_unique<SharedImageSet>(makeImage<float>(24, 20, 16, smoothPattern));
  MINDDescriptorAlgorithm mind(volume.get());
  mind.p_downsampling = 2;
  mind.compute();
  auto descriptors = mind.takeOutput().extractFirstImage();
  ASSERT_TRUE(descriptors);
  // The reference form of the cast throws if the descriptors are not float, so the raw pointer
  // reads in the reference cannot misinterpret them.
  auto const& features = dynamic_cast<TypedImage<float> const&>(*descriptors->mem(-1));

  // Half of 24 × 20 × 16, so that the mask has one element for each feature voxel.
  auto mask = TypedImage<unsigned char>::create(12, 10, 8, 1);
  // The width 12 is a multiple of 3, so i % 3 equals x % 3 and the excluded voxels form the planes
  // x = 0, 3, 6 and 9. A mask read with the wrong x offset would show.
  for (std::size_t i = 0; i < mask->descriptor().numberOfPixels(); ++i)
    mask->pointer()[i] = i % 3 == 0 ? 0 : 1;
  struct Case
  {
    char const* name;
    MemImage const* mask;
  };
  for (Case const c : {Case{"without mask", nullptr}, Case{"with mask", mask.get()}})
  {
    SCOPED_TRACE(c.name);
    FeatureImportanceWeight importance;
    std::unique_ptr<TypedImage<float>> weight = importance.compute(features, c.mask);
    ASSERT_TRUE(weight);
    // The channel count of the features reaches the program as a definition; the MIND descriptors
    // have 12 channels.
    EXPECT_EQ(importance.programDefinitions(), "#define CH 12\n");
    EXPECT_EQ(importance.maskArgumentWasNull(), c.mask == nullptr);
    EXPECT_EQ(weight->descriptor().size(), features.descriptor().size());
    EXPECT_EQ(weight->descriptor().channels, 1);
    // Excluded voxels are exactly 0 in the reference, so the comparison covers the mask handling
    // as well as the formula.
    std::vector<double> const reference = importanceReference(features, c.mask);
    double worst = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i)
      worst = std::max(worst, std::abs(weight->pointer()[i] - reference[i]));
    EXPECT_LT(worst, 1e-4);
    // Guards against two images of near-zero values agreeing for no good reason.
    EXPECT_GT(*std::max_element(reference.begin(), reference.end()), 0.05) << "the reference is not trivial";
  }
}

TEST_F(DescriptorWeights, SelectedByTypeOrGivenByTheCaller)
{
  // The weight is linear in x, so interpolating between two voxels gives an exact expected value:
  // 16.5 and 17.5 average to 17.
  auto custom = std::make_unique<SharedImageSet>(makeImage<float>(
      32, 32, 32, [](int x, int, int) { return 0.5 + x; }, Eigen::Vector3d::Constant(3.0)));
  struct Case
  {
    char const* name;
    DescriptorsRegistrationAlgorithm::WeightType type;
    bool withCustom;
    bool expectWeight;
  };
  // The last row selects the type None but still expects a weight, because one given by the caller
  // takes precedence.
  Case const cases[] = {
      {"None", DescriptorsRegistrationAlgorithm::None, false, false},
      {"Image Variance", DescriptorsRegistrationAlgorithm::ImageVariance, false, true},
      {"Feature Importance", DescriptorsRegistrationAlgorithm::FeatureImportance, false, true},
      {"a custom weight whatever the type", DescriptorsRegistrationAlgorithm::None, true, true},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto algorithm = mindRegistration(c.withCustom ? custom.get() : nullptr);
    algorithm->p_weightType = c.type;
    algorithm->compute();
    ASSERT_EQ(algorithm->status(), Algorithm::Success);
    SharedImageSet const* weight = algorithm->movingWeight();
    ASSERT_EQ(weight != nullptr, c.expectWeight);
    // `weight` and the moving descriptors are still read after this call, so the algorithm has to
    // keep its own images when it exports them.
    OwningDataList const exported = algorithm->takeDescriptors();
    // The two descriptor images are always exported and a weight adds a third item, found at index
    // 2 below.
    EXPECT_EQ(exported.size(), c.expectWeight ? 3 : 2);
    if (!weight)
      continue;
    ImageDescriptor const& d = weight->get(-1)->descriptor();
    EXPECT_EQ(d.size(), algorithm->movingDescriptors()->get(-1)->descriptor().size());
    EXPECT_EQ(d.channels, 1);
    EXPECT_TRUE(weight->matrix().isApprox(algorithm->movingDescriptors()->matrix()));
    // Only the variance weight is checked for a mean of 1; the other kinds are not expected to be
    // normalised.
    if (c.type == DescriptorsRegistrationAlgorithm::ImageVariance)
    {
      EXPECT_NEAR(meanOf(*weight->mem(-1)), 1.0, 1e-5);
    }
    if (c.withCustom)
    {
      // Premultiplied: the custom weight on the descriptor grid (voxel 8 of the twice coarser grid lies at custom
      // voxel 16.5, where the weight is 17) times the mask, which covers the whole moving image.
      MemImage const& values = *weight->mem(-1);
      // On the 16³ grid this is element 2184, voxel (8, 8, 8).
      EXPECT_NEAR(values.valueDouble((8 * 16 + 8) * 16 + 8), 17.0, 1e-4);
    }
    // The exported weight is a copy, named and with its display options.
    SharedImageSet const* exportedWeight = dynamic_cast<SharedImageSet const*>(exported.getItem(2));
    ASSERT_TRUE(exportedWeight);
    EXPECT_EQ(exportedWeight->name(), "Weight Moving");
    EXPECT_NE(exportedWeight, weight);
    auto const* display2d = exportedWeight->components().get<DisplayOptions2d>();
    auto const* display3d = exportedWeight->components().get<DisplayOptions3d>();
    ASSERT_TRUE(display2d && display3d);
    // The 2D and 3D views must carry the same transfer function: one tissue of 256 entries, with
    // window 1 around level 0.5, so it spans the values 0 to 1.
    for (TransferFunction const* function : {&display2d->transferFunction(), &display3d->transferFunction()})
    {
      ASSERT_EQ(function->tissues().size(), 1u);
      EXPECT_EQ(function->tissues()[0].size(), 256u);
      EXPECT_DOUBLE_EQ(function->window(), 1.0);
      EXPECT_DOUBLE_EQ(function->level(), 0.5);
    }
    EXPECT_EQ(display3d->opacity(), 0.25);
  }
}

TEST_F(DescriptorWeights, VarianceWeightMatchesItsCpuReference)
{
  auto algorithm = mindRegistration();
  // Without a weight type, compute() leaves only the preprocessed volume and the descriptors. The
  // variance weight is then requested directly, so it can be compared with a reference that
  // applies no mask.
  algorithm->p_weightType = DescriptorsRegistrationAlgorithm::None;
  algorithm->compute();
  ASSERT_EQ(algorithm->status(), Algorithm::Success);
  std::unique_ptr<SharedImageSet> weight = algorithm->computeVarianceWeight(nullptr);
  ASSERT_TRUE(weight);
  MemImage const& values = *weight->mem(-1);
  EXPECT_NEAR(meanOf(values), 1.0, 1e-5);
  std::vector<double> const reference =
      varianceReference(*algorithm->preprocessedMoving()->mem(-1), values.descriptor().size(),
                        DescriptorsRegistrationAlgorithm::kVarianceRadius);
  double worst = 0.0;
  for (std::size_t i = 0; i < reference.size(); ++i)
    worst = std::max(worst, std::abs(values.valueDouble(i) - reference[i]));
  // The weights average 1, so this bound is a thousandth of a typical value.
  EXPECT_LT(worst, 1e-3);
}

// A constant volume has standard deviation 0 everywhere, so the mean that the normalisation
// divides by is 0 as well. The registration must still succeed, without a weight and with a
// message in the log.
TEST_F(DescriptorWeights, UniformMovingVolumeHasNoVarianceWeight)
{
  m_pair.moving = std::make_unique<SharedImageSet>(makeImage<float>(
      32, 32, 32, [](int, int, int) { return 0.4; }, Eigen::Vector3d::Constant(3.0)));
  auto algorithm = mindRegistration();
  // The capture has to exist before compute() runs, or the message would be missed.
  Log::ScopedCapture capture;
  algorithm->compute();
  EXPECT_EQ(algorithm->status(), Algorithm::Success);
  EXPECT_FALSE(algorithm->movingWeight());
  EXPECT_TRUE(capture.sink().containsText("no weight"));
}

// Each case prepares the moving image differently and states which of its voxels the preprocessed
// mask should hold. The result is compared in world space, so the two grids need not match.
TEST_F(DescriptorWeights, MovingMasksComeFromTheMaskTheModalityOrTheImageExtent)
{
  struct Case
  {
    char const* name;
    std::function<void(SharedImageSet&)> prepare;
    /// Whether the preprocessed mask holds voxel (x, y, z) of the moving image's own grid.
    std::function<bool(int, int, int)> inside;
  };
  Case const cases[] = {
      {"its own mask",
       [](SharedImageSet& set)
       {
         // x runs fastest, so i % 32 is the x coordinate and the mask keeps the half with x below
         // 16.
         auto pixels = TypedImage<unsigned char>::create(32, 32, 32, 1);
         for (int i = 0; i < 32 * 32 * 32; ++i)
           pixels->pointer()[i] = (i % 32) < 16 ? 1 : 0;
         set.setMask(std::make_shared<ExplicitMask>(std::move(pixels)), -1);
       },
       [](int x, int, int) { return x < 16; }},
      {"ultrasound without mask",
       [](SharedImageSet& set)
       {
         // The rows with y below 10 are exactly 0 and the rest 0.5. With the ultrasound modality
         // and no mask set, the zero region must be left out.
         set.get(-1)->assign(*makeImage<float>(
             32, 32, 32, [](int, int y, int) { return y < 10 ? 0.0 : 0.5; }, Eigen::Vector3d::Constant(3.0)));
         set.setModality(Data::Ultrasound);
       },
       [](int, int y, int) { return y >= 10; }},
      {"anything else: what the image covers", [](SharedImageSet&) {}, [](int, int, int) { return true; }},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // `prepare` changes the moving image, so every case starts from a new pair; otherwise the mask
    // of the first case would carry over to the next.
    m_pair = phantomPair({32, 32, 32}, 3.0, Pose::translation({3.0, 0.0, -2.0}));
    c.prepare(*m_pair.moving);
    auto algorithm = mindRegistration();
    std::unique_ptr<SharedImageSet> movingVolume = algorithm->preprocessVolume(*m_pair.moving, true);
    std::unique_ptr<SharedImageSet> fixedVolume = algorithm->preprocessVolume(*m_pair.fixed, false);
    ASSERT_TRUE(movingVolume && fixedVolume);
    EXPECT_FALSE(fixedVolume->mask(-1)) << "the fixed side never has a mask";
    auto const* mask = dynamic_cast<ExplicitMask const*>(movingVolume->mask(-1));
    ASSERT_TRUE(mask);
    SharedImage const& preprocessed = *movingVolume->get(-1);
    SharedImage const& original = *m_pair.moving->get(-1);
    int wrong = 0;
    // Steps of 3 from 2 to 29 visit ten positions along each axis. The skip below drops x = 17 and
    // y = 11, which leaves 9 · 9 · 10 = 810 voxels to compare.
    for (int z = 2; z < 30; z += 3)
      for (int y = 2; y < 30; y += 3)
        for (int x = 2; x < 30; x += 3)
        {
          if (std::abs(x - 16) < 2 || std::abs(y - 10) < 2)
            continue; // the border of the mask may fall either way after resampling
          Eigen::Vector3d const world = original.pixelToWorld(Eigen::Vector3d(x, y, z));
          // Rounding has to come before the cast, which would otherwise truncate and pick a
          // neighbouring voxel.
          Eigen::Vector3i const p = preprocessed.worldToPixel(world).array().round().cast<int>();
          bool const marked = mask->maskValue(p, 0.0f) > 0.0f;
          // Adds 1 for each disagreement, so a failure reports one count instead of hundreds of
          // messages.
          wrong += marked != c.inside(x, y, z);
        }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(DescriptorWeights, HeatMapScoresTheMovingDescriptorAgainstEveryFixedOne)
{
  // The same volume on both sides: the moving voxel's own position scores 0 (MIND) or |v|² (DISA).
  m_pair.moving = m_pair.fixed->clone();
  for (auto type : {DescriptorsRegistrationAlgorithm::MIND, DescriptorsRegistrationAlgorithm::DISA})
  {
    SCOPED_TRACE(type);
    auto algorithm = mindRegistration();
    algorithm->p_descriptorType = type;
    // The lambda runs compute() before the reference is bound, because the descriptors do not
    // exist until then. Another compute() while the reference is in use could leave it dangling.
    SharedImage const& movingDescriptors = [&]() -> SharedImage const&
    {
      algorithm->compute();
      return *algorithm->movingDescriptors()->get(-1);
    }();
    Eigen::Vector3i const voxel(5, 7, 6);
    // The offsets stay below half a voxel, so the nearest descriptor is still voxel (5, 7, 6).
    // This checks that a point off the voxel centre is accepted.
    Eigen::Vector3d const world =
        movingDescriptors.pixelToWorld(voxel.cast<double>() + Eigen::Vector3d(0.3, -0.2, 0.1));
    std::unique_ptr<SharedImageSet> map = algorithm->heatmap(world);
    ASSERT_TRUE(map);
    auto const& fixed = dynamic_cast<TypedImage<float> const&>(*algorithm->fixedDescriptors()->mem(-1));
    ImageDescriptor const& d = fixed.descriptor();
    EXPECT_EQ(map->get(-1)->descriptor().size(), d.size());
    EXPECT_TRUE(map->matrix().isApprox(algorithm->fixedDescriptors()->matrix()));
    // Linear index with x fastest; multiplied by the channel count it gives the start of the
    // voxel's interleaved feature vector.
    std::size_t const index = (static_cast<std::size_t>(voxel.z()) * d.height + voxel.y()) * d.width + voxel.x();
    float const* v = fixed.pointer() + index * d.channels;
    float squaredNorm = 0.0f;
    for (int k = 0; k < d.channels; ++k)
      squaredNorm += v[k] * v[k];
    // The MIND score is a sum of squared differences, which is 0 for identical vectors. The DISA
    // score is a dot product, so a vector against itself gives its squared length.
    float const expected = type == DescriptorsRegistrationAlgorithm::MIND ? 0.0f : squaredNorm;
    EXPECT_NEAR(map->mem(-1)->valueDouble(index), expected, 1e-6);
    // Another voxel scores by the same formula.
    std::size_t const other = index + 3;
    // Three voxels further along x, so two different vectors are compared, with the moving one
    // still taken from `v` because both sides hold the same volume.
    float const* f = fixed.pointer() + other * d.channels;
    double score = 0.0;
    for (int k = 0; k < d.channels; ++k)
      score += type == DescriptorsRegistrationAlgorithm::MIND ? (v[k] - f[k]) * (v[k] - f[k]) : v[k] * f[k];
    EXPECT_NEAR(map->mem(-1)->valueDouble(other), score, 1e-5);
    EXPECT_FALSE(algorithm->heatmap(Eigen::Vector3d(1000.0, 0.0, 0.0))) << "outside the moving descriptors";
  }
}
