// SPDX-License-Identifier: Apache-2.0
#include "MeasureTestSupport.h"
#include "MeasureToolsTestSupport.h"

#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"
#include "Reg/measures/LC2Preprocessing.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  using Generator = GenerateSimMeasureLearningDataAlgorithm;
  using Settings = std::function<void(Generator&)>;

  // With the spacing below the volume measures 18 × 12.5 × 16 mm. The three extents differ, so a
  // mix-up of axes changes grid sizes and labels.
  Eigen::Vector3i const kSize(12, 10, 8);
  Eigen::Vector3d const kSpacing(1.5, 1.25, 2.0);

  /// Smooth content in [0.15, 0.85] with small steps between voxels (at most about 0.13), so that linear
  /// interpolation on the GPU and on the CPU agree to well below 1e-3.
  double gentle(int x, int y, int z, double phase)
  {
    // No voxel is zero, so the masking of zero pixels, on by default, removes nothing from these
    // volumes, and their content reaches the outermost voxels.
    return 0.5 + 0.2 * std::sin(0.35 * x + 0.1 * z + phase) + 0.15 * std::cos(0.3 * y - 0.15 * x + 0.2 * z);
  }

  /// A set of `frames` float volumes of the gentle pattern (another phase per frame), every frame under `pose`.
  std::unique_ptr<SharedImageSet> volumeSet(int frames, double phase, Eigen::Matrix4d const& pose,
                                            Eigen::Vector3i const& size = kSize)
  {
    auto set = std::make_unique<SharedImageSet>();
    for (int f = 0; f < frames; ++f)
    {
      // The phase grows by 1 with each frame, so a sample taken from the wrong frame would not
      // match its expected values.
      std::shared_ptr<SharedImage> image = makeImage<float>(
          size.x(), size.y(), size.z(), [&](int x, int y, int z) { return gentle(x, y, z, phase + f); }, kSpacing);
      image->setMatrix(pose);
      set->add(image);
    }
    return set;
  }

  /// Texture coordinates to continuous pixel positions (voxel centres at integers).
  Eigen::Vector3d texelPosition(Eigen::Vector3d const& texture, ImageDescriptor const& descriptor)
  {
    // Texture coordinates place the centre of the first voxel at 0.5 / size. On an axis of 12
    // voxels, 0.5 / 12 becomes position 0 and 1 becomes 11.5, half a voxel past the last centre.
    return texture.cwiseProduct(descriptor.size().cast<double>()) - Eigen::Vector3d::Constant(0.5);
  }

  Eigen::Vector3d apply(Eigen::Matrix4d const& m, Eigen::Vector3d const& p)
  {
    // Divides by the fourth component, so the helper also holds for matrices whose last row is not
    // (0, 0, 0, 1).
    return (m * p.homogeneous()).hnormalized();
  }

  /// Calls `check(x, y, z, p)` for every texel of `descriptor` with its texture coordinate p.
  void forEachTexel(ImageDescriptor const& descriptor,
                    std::function<void(int, int, int, Eigen::Vector3d const&)> const& check)
  {
    Eigen::Vector3d const size = descriptor.size().cast<double>();
    for (int z = 0; z < descriptor.slices; ++z)
      for (int y = 0; y < descriptor.height; ++y)
        for (int x = 0; x < descriptor.width; ++x)
          check(x, y, z, (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5)).cwiseQuotient(size));
  }

  /// The motion matrix of a sample by its definition: C⁻¹ · Q · C, or none for the identity sample.
  Eigen::Matrix4d motionMatrix(Generator::Sample const& sample)
  {
    // A sample without motion is the identity sample, which keeps the true alignment.
    if (!sample.motion)
      return Eigen::Matrix4d::Identity();
    // C carries the centre as a pure translation. Surrounding Q with C and its inverse makes the
    // rotation turn about that point instead of the origin.
    Eigen::Matrix4d const c = Pose::eulerToMat(sample.motion->centre, Eigen::Vector3d::Zero());
    return c.inverse() * Pose::eulerToMat(sample.motion->translation, sample.motion->rotation) * c;
  }

  /// The box (centre, size) around the reference's content seen from a grid posed at `newRef`: the voxel centres
  /// of the outer layer of an image without zero voxels, in reference millimetres mapped into the grid's.
  std::pair<Eigen::Vector3d, Eigen::Vector3d> contentBox(SharedImage const& reference, Eigen::Matrix4d const& setMatrix,
                                                         Eigen::Matrix4d const& newRef)
  {
    ImageDescriptor const& d = reference.descriptor();
    // Read from right to left: voxel index to image millimetres, from there to the world through
    // the inverse matrix of the set, and then into the grid posed at newRef.
    Eigen::Matrix4d const toGrid = newRef * setMatrix.inverse() * d.pixelToImageMatrix();
    // Starts as an inverted box, lower bound 1e300 and upper bound -1e300, so the first point
    // replaces both.
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e300), hi = -lo;
    forEachTexel(d,
                 [&](int x, int y, int z, Eigen::Vector3d const&)
                 {
                   // The extremes of a box under an affine mapping lie at its corners, so inner
                   // voxels cannot widen the result and are skipped.
                   bool const border =
                       x == 0 || y == 0 || z == 0 || x == d.width - 1 || y == d.height - 1 || z == d.slices - 1;
                   if (!border)
                     return;
                   Eigen::Vector3d const p = apply(toGrid, Eigen::Vector3d(x, y, z));
                   lo = lo.cwiseMin(p);
                   hi = hi.cwiseMax(p);
                 });
    // The size runs between voxel centres, so it leaves out the half voxel that the image extends
    // beyond them on each side.
    return {0.5 * (lo + hi), hi - lo};
  }

  // Holds the two input sets, the generator and its output for one run. Tests that need the
  // standard pair call generate(); tests with images of their own fill m_reference and m_moving
  // and call run(). The order is fixed: settings after construction and before compute(), then the
  // output is taken.
  class LearningSamples : public RegGLTest
  {
  protected:
    /// Runs a generator with `settings` on a reference set of `frames` volumes (identity pose) and a moving set of
    /// the same content under another pose.
    Generator& generate(Settings const& settings, int frames = 2)
    {
      // Both sets get the same phases and differ only in their matrices, so at the true alignment
      // the moving image shows the reference's content turned by 4 degrees and shifted.
      m_reference = volumeSet(frames, 0.0, Eigen::Matrix4d::Identity());
      m_moving = volumeSet(frames, 0.0, poseMatrix(4.0, Eigen::Vector3d(1.0, -0.5, 0.3)));
      return run(settings);
    }

    Generator& run(Settings const& settings)
    {
      // Replaces the generator of an earlier run, so a reference returned by that run is no longer
      // valid.
      m_generator = std::make_unique<Generator>(*m_reference, *m_moving);
      // Cases pass {} for default settings, which makes an empty std::function; calling it would
      // throw.
      if (settings)
        settings(*m_generator);
      m_generator->compute();
      m_output = m_generator->takeOutput();
      return *m_generator;
    }

    // Item 0 holds the values and item 1 the labels. Both accessors dereference the result of the
    // cast, so they may be used only after a run that gave two outputs.
    SharedImageSet& values() const { return *dynamic_cast<SharedImageSet*>(m_output.getItem(0)); }
    SharedImageSet& labels() const { return *dynamic_cast<SharedImageSet*>(m_output.getItem(1)); }

    // Members are destroyed in reverse order, so the generator goes before the two sets it was
    // constructed with.
    std::unique_ptr<SharedImageSet> m_reference;
    std::unique_ptr<SharedImageSet> m_moving;
    std::unique_ptr<Generator> m_generator;
    OwningDataList m_output;
  };

  // Expected shape of the output for one choice of settings: samples per frame, channels of the
  // values, and type and channels of the labels.
  struct LayoutCase
  {
    char const* name;
    Settings settings;
    int perFrame;
    int valueChannels;
    PixelType labelType;
    int labelChannels;
    double resampleSpacing; // 0: the reference grid
  };

  class OutputLayout : public LearningSamples, public ::testing::WithParamInterface<LayoutCase>
  {
  };
} // namespace

// Without image sets the algorithm offers only the settings of its rendering step. The keys for
// poses and labels belong to the constructor that takes two sets.
TEST(GenerateSimMeasureLearningData, FeatureOnlyModeHasFourKeysAndTwoOrThreeChannels)
{
  GenerateSimMeasureLearningDataAlgorithm generator;
  Properties written;
  generator.configuration(&written);
  std::vector<std::string> keys;
  for (auto const* parameter : generator.parameters())
    keys.push_back(parameter->key());
  EXPECT_EQ(keys, (std::vector<std::string>{"maskZeroPixels", "gradientOut", "gradientScaling", "valueScaling"}));
  for (std::string const& key : keys)
    EXPECT_TRUE(written.hasParam(key)) << key;
  EXPECT_FALSE(written.hasParam("numberOfPoses"));
  EXPECT_EQ(generator.valueOutputChannels(), 2);
  Properties gradient;
  gradient.setParam("gradientOut", true);
  generator.configure(&gradient);
  EXPECT_EQ(generator.valueOutputChannels(), 3);
  // Without sets even the output list is empty, unlike the mode with two empty sets, which gives
  // two empty outputs.
  generator.compute(); // no image sets: nothing to do
  EXPECT_TRUE(generator.takeOutput().empty());
}

// The order of the keys is compared as well as their names. The values then make a round trip:
// written by one generator, changed in three places, read by a second and written again.
TEST(GenerateSimMeasureLearningData, TwoSetModeWritesItsSixteenKeysInOrderAndReadsThemBack)
{
  SharedImageSet reference, moving;
  Generator generator(reference, moving);
  Properties written;
  generator.configuration(&written);
  std::vector<std::string> keys;
  for (auto const& entry : written.entries())
    keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"maskZeroPixels", "gradientOut", "gradientScaling", "valueScaling",
                                            "numberOfPoses", "translationRange", "rotationRange", "includeIdentity",
                                            "classification threshold", "LC2 weight", "LC2 patch size", "Use LNCC",
                                            "Extent factor", "resampleSpacing", "perturbReference",
                                            "Use displacement as label"}));
  // Starts from the complete written set, so that the comparison at the end covers the unchanged
  // keys too.
  Properties changed = written;
  changed.setParam("numberOfPoses", 9);
  changed.setParam("LC2 weight", 0.25);
  changed.setParam("Use displacement as label", true);
  Generator other(reference, moving);
  other.configure(&changed);
  EXPECT_EQ(other.p_numberOfPoses.value(), 9);
  EXPECT_EQ(other.p_lc2Weight.value(), 0.25);
  EXPECT_TRUE(other.p_useDisplacementAsLabel.value());
  Properties again;
  other.configuration(&again);
  EXPECT_TRUE(again.compareWith(changed));
  // Two sets without frames have equal length, so this is no error: the values and the labels
  // exist and are both empty.
  other.compute(); // no frames: empty outputs
  EXPECT_EQ(other.takeOutput().size(), 2);
}

TEST(GenerateSimMeasureLearningData, AcceptsTwoSetsOfEqualLengthWithOneChannel)
{
  // Builds sets from bare descriptors, since only the number of images and their channels decide
  // about acceptance.
  auto const single = [](int frames, int channels = 1)
  {
    auto set = std::make_unique<SharedImageSet>();
    for (int f = 0; f < frames; ++f)
      set->add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, 4, 4, 3, channels)));
    return set;
  };
  auto const oneVolume = single(1), otherVolume = single(1), twoChannels = single(1, 2);
  auto const sequence = single(3), otherSequence = single(3), shortSequence = single(2);
  struct Case
  {
    char const* name;
    DataList data;
    bool accepted;
  };
  std::vector<Case> const cases = {
      {"two volumes", {oneVolume.get(), otherVolume.get()}, true},
      {"two sequences", {sequence.get(), otherSequence.get()}, true},
      {"sequences of other lengths", {sequence.get(), shortSequence.get()}, false},
      {"a sequence and a volume", {sequence.get(), oneVolume.get()}, false},
      {"two channels", {oneVolume.get(), twoChannels.get()}, false},
      {"one set", {oneVolume.get()}, false},
      {"three sets", {oneVolume.get(), otherVolume.get(), twoChannels.get()}, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A null second argument asks only whether the data fits, without creating an algorithm. The
    // answer must agree with the creating call below.
    EXPECT_EQ(Generator::createCompatible(c.data, nullptr), c.accepted);
    // Starts as null and must stay so for rejected data. A created algorithm belongs to the
    // caller, which is why it goes straight into a unique_ptr.
    Algorithm* created = nullptr;
    Generator::createCompatible(c.data, &created);
    std::unique_ptr<Algorithm> const owned(created);
    EXPECT_EQ(created != nullptr, c.accepted);
  }
}

// The definitions depend on three things: the settings, the two request flags, and the images
// themselves. More than one slice gives REF_3D or MOV_3D, and a second channel in the moving image
// gives MOV_GRADIENT.
TEST_F(LearningSamples, DefinitionsFollowTheSettingsAndTheImages)
{
  GlImage volume(PixelType::Float, 4, 4, 3, 1, 0, nullptr);
  GlImage slice(PixelType::Float, 4, 4, 1, 1, 0, nullptr);
  GlImage preprocessed(PixelType::Float, 4, 4, 3, 2, 0, nullptr);
  SharedImageSet reference, moving;
  struct Case
  {
    char const* name;
    Settings settings;
    bool similarity;
    bool labels;
    GlImage* ref;
    GlImage* mov;
    std::string expected;
  };
  // The strings are compared whole, so the order of the lines counts. Without labels there is
  // IMAGES_ONLY and no USE_SIM, even where a similarity was asked for, as the second case shows.
  std::vector<Case> const cases = {
      {"images only",
       {},
       false,
       false,
       &volume,
       &volume,
       "#define MASK_ZERO_PIXELS\n#define IMAGES_ONLY\n"
       "#define REF_3D\n#define MOV_3D\n"},
      {"unmasked 2-D", [](Generator& g) { g.p_maskZeroPixels = false; }, true, false, &slice, &slice,
       "#define IMAGES_ONLY\n"},
      {"labels with everything",
       [](Generator& g)
       {
         g.p_classificationThreshold = 0.5;
         g.p_useDisplacementAsLabel = true;
       },
       true, true, &volume, &preprocessed,
       "#define MASK_ZERO_PIXELS\n#define USE_SIM\n#define CLASSIFICATION\n#define USE_DISPLACEMENTS_AS_LABELS\n"
       "#define REF_3D\n#define MOV_3D\n#define MOV_GRADIENT\n"},
      {"plain labels", {}, false, true, &slice, &volume, "#define MASK_ZERO_PIXELS\n#define MOV_3D\n"},
  };
  for (Case const& c : cases)
  {
    // A new generator for each case, so that no setting carries over to the next.
    Generator generator(reference, moving);
    if (c.settings)
      c.settings(generator);
    EXPECT_EQ(generator.definitions(*c.ref, *c.mov, c.similarity, c.labels), c.expected) << c.name;
  }
}

TEST_P(OutputLayout, GivesFramesTimesMotionsImagesInOrder)
{
  LayoutCase const& c = GetParam();
  int const frames = 2;
  Generator const& generator = generate(c.settings, frames);
  EXPECT_EQ(generator.status(), 0);
  ASSERT_EQ(m_output.size(), 2);
  EXPECT_EQ(values().name(), "Values");
  EXPECT_EQ(labels().name(), "Labels");
  ASSERT_EQ(values().size(), frames * c.perFrame);
  ASSERT_EQ(labels().size(), frames * c.perFrame);
  // There is one sample record for each output image, so record i can be compared with image i.
  ASSERT_EQ(generator.samples().size(), static_cast<std::size_t>(frames * c.perFrame));
  EXPECT_EQ(labels().properties().subPropertiesAll("Sample").size(), generator.samples().size());

  ImageDescriptor expected(PixelType::Float, kSize.x(), kSize.y(), kSize.z(), c.valueChannels);
  expected.setSpacing(kSpacing, true);
  if (c.resampleSpacing > 0.0)
  {
    // The grid covers the extent with whole pixels, rounding up. At a spacing of 2.5 the 18 × 12.5
    // × 16 mm become 7.2, 5 and 6.4 pixels, hence 8 × 5 × 7.
    Eigen::Vector3d const extent = kSize.cast<double>().cwiseProduct(kSpacing);
    expected.width = static_cast<int>(std::ceil(extent.x() / c.resampleSpacing));
    expected.height = static_cast<int>(std::ceil(extent.y() / c.resampleSpacing));
    expected.slices = static_cast<int>(std::ceil(extent.z() / c.resampleSpacing));
    expected.setSpacing(Eigen::Vector3d::Constant(c.resampleSpacing), true);
  }
  for (int i = 0; i < values().size(); ++i)
  {
    SCOPED_TRACE(i);
    // Frames form the outer order and motions the inner one. With 5 samples per frame, image 7
    // belongs to frame 1 and motion 2.
    EXPECT_EQ(generator.samples()[i].frame, i / c.perFrame);
    EXPECT_EQ(generator.samples()[i].motionIndex, i % c.perFrame);
    SharedImage const& value = *values().get(i);
    SharedImage const& label = *labels().get(i);
    // The generator renders on the GPU; the results must already have been copied to main memory.
    EXPECT_TRUE(value.isMemCurrent()) << "downloaded";
    EXPECT_TRUE(label.isMemCurrent()) << "downloaded";
    EXPECT_TRUE(value.descriptor().isApprox(expected)) << value.descriptor().size().transpose();
    // A label shares the grid of its value image and differs only in pixel type and channels.
    ImageDescriptor labelExpected = expected;
    labelExpected.pixelType = c.labelType;
    labelExpected.channels = c.labelChannels;
    EXPECT_TRUE(label.descriptor().isApprox(labelExpected));
    EXPECT_EQ(label.descriptor().scale, 1.0);
    EXPECT_EQ(value.matrix(), Eigen::Matrix4d::Identity());
    EXPECT_EQ(value.mask(), nullptr);
    EXPECT_EQ(label.mask(), nullptr);
  }
}

// Five samples per frame are the default. No poses, a negative number, or zero for both ranges
// still give one sample per frame. A classification threshold turns labels into bytes,
// displacement labels have three channels, and the gradient adds a third value channel.
INSTANTIATE_TEST_SUITE_P(
    All, OutputLayout,
    ::testing::Values(
        LayoutCase{"Defaults", {}, 5, 2, PixelType::Float, 1, 0.0},
        LayoutCase{"NoPoses", [](Generator& g) { g.p_numberOfPoses = 0; }, 1, 2, PixelType::Float, 1, 0.0},
        LayoutCase{"NegativePoses", [](Generator& g) { g.p_numberOfPoses = -3; }, 1, 2, PixelType::Float, 1, 0.0},
        LayoutCase{"ZeroRanges",
                   [](Generator& g)
                   {
                     // Both ranges have to be zero for the motions to collapse into one sample;
                     // OnlyTranslations below sets just the rotation range to zero and keeps all
                     // five.
                     g.p_translationRange = 0.0;
                     g.p_rotationRange = 0.0;
                   },
                   1, 2, PixelType::Float, 1, 0.0},
        LayoutCase{"OnlyTranslations", [](Generator& g) { g.p_rotationRange = 0.0; }, 5, 2, PixelType::Float, 1, 0.0},
        LayoutCase{"IdentityAlone",
                   [](Generator& g)
                   {
                     g.p_includeIdentity = true;
                     g.p_numberOfPoses = 1;
                   },
                   1, 2, PixelType::Float, 1, 0.0},
        LayoutCase{"Classes", [](Generator& g) { g.p_classificationThreshold = 0.5; }, 5, 2, PixelType::UnsignedByte, 1,
                   0.0},
        LayoutCase{"ClassesPerAxis",
                   [](Generator& g)
                   {
                     g.p_classificationThreshold = 0.5;
                     g.p_useDisplacementAsLabel = true;
                   },
                   5, 2, PixelType::UnsignedByte, 3, 0.0},
        LayoutCase{"Displacements", [](Generator& g) { g.p_useDisplacementAsLabel = true; }, 5, 2, PixelType::Float, 3,
                   0.0},
        LayoutCase{"GradientOut", [](Generator& g) { g.p_gradientOut = true; }, 5, 3, PixelType::Float, 1, 0.0},
        LayoutCase{"Resampled",
                   [](Generator& g)
                   {
                     g.p_resampleSpacing = 2.5;
                     g.p_numberOfPoses = 2;
                   },
                   2, 2, PixelType::Float, 1, 2.5}),
    [](auto const& info) { return std::string(info.param.name); });

// Replays the random draws with the same seed and compares them with the recorded samples. Every
// draw advances the sequence, so one draw too many, too few or out of order changes all samples
// after it.
TEST_F(LearningSamples, SamplesDrawGridRotationThenMotionInSampleOrderAndIdentitySamplesNothing)
{
  struct Case
  {
    char const* name;
    Settings settings;
  };
  std::vector<Case> const cases = {
      {"identity first",
       [](Generator& g)
       {
         g.p_includeIdentity = true;
         g.p_numberOfPoses = 3;
         g.setSeed(11);
       }},
      {"zero ranges",
       [](Generator& g)
       {
         g.p_translationRange = 0.0;
         g.p_rotationRange = 0.0;
         g.setSeed(12);
       }},
      {"identity alone",
       [](Generator& g)
       {
         g.p_includeIdentity = true;
         g.p_numberOfPoses = 1;
       }},
      {"turned grids after the identity",
       [](Generator& g)
       {
         g.p_includeIdentity = true;
         g.p_numberOfPoses = 3;
         g.p_resampleSpacing = 2.0;
         g.p_perturbReference = true;
         g.setSeed(13);
       }},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    Generator const& generator = generate(c.settings, 2);
    // Replaying the seed gives each grid rotation and motion in sample order.
    LearningSampleDraws replay(generator.seed());
    Eigen::Vector3d const extent = kSize.cast<double>().cwiseProduct(kSpacing);
    for (Generator::Sample const& sample : generator.samples())
    {
      // Only samples after the first of each frame get a turned grid; motion 0 stays on the
      // unturned one.
      ASSERT_EQ(sample.gridRotation.has_value(), generator.p_perturbReference && sample.motionIndex > 0);
      if (sample.gridRotation)
      {
        // The grid rotation has to be replayed before the motion of the same sample, as both come
        // from one sequence.
        EXPECT_EQ(sample.gridRotation->coeffs(), replay.rotation().coeffs());
      }
      if (sample.motionIndex == 0 && generator.p_includeIdentity)
      {
        EXPECT_FALSE(sample.motion);
        // Exactly equal: without motion, the matrix must be the ground truth itself and not a
        // product with a computed identity.
        EXPECT_EQ(sample.transformMov, sample.groundTruth);
        // Skips the replay on purpose, because the identity sample draws nothing and the next
        // motion follows directly in the sequence.
        continue;
      }
      ASSERT_TRUE(sample.motion);
      LearningSampleMotion const expected =
          replay.motion(extent, generator.p_translationRange, generator.p_rotationRange);
      EXPECT_EQ(sample.motion->centre, expected.centre);
      EXPECT_EQ(sample.motion->translation, expected.translation);
      EXPECT_EQ(sample.motion->rotation, expected.rotation);
      // With zero ranges a motion is still drawn and recorded, but it moves nothing. It passes
      // through matrix products, hence the tolerance.
      if (generator.p_translationRange == 0.0)
      {
        EXPECT_TRUE(sample.transformMov.isApprox(sample.groundTruth, 1e-12)) << "no motion";
      }
    }
  }
}

// Rebuilds the three matrices of each sample from the input images and the recorded draws, then
// samples both images on the CPU at every texel. The rendering is thus checked without relying on
// the generator's own matrices.
TEST_F(LearningSamples, ValuesEqualCpuSamplingOfBothImagesAtTheirMatrices)
{
  struct Case
  {
    char const* name;
    Settings settings;
  };
  std::vector<Case> const cases = {
      {"reference grid",
       [](Generator& g)
       {
         g.p_numberOfPoses = 3;
         g.p_rotationRange = 6.0;
       }},
      {"resampled",
       [](Generator& g)
       {
         g.p_numberOfPoses = 2;
         g.p_resampleSpacing = 1.1;
       }},
      {"turned grid",
       [](Generator& g)
       {
         g.p_numberOfPoses = 3;
         g.p_resampleSpacing = 1.7;
         g.p_perturbReference = true;
       }},
      {"gradient channel",
       [](Generator& g)
       {
         g.p_numberOfPoses = 2;
         g.p_gradientOut = true;
       }},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    Generator const& generator = generate(c.settings, 2);
    double const spacing = generator.p_resampleSpacing;
    // With "gradientOut" channel 2 samples the gradient of the LC2-preprocessed moving frame.
    std::vector<std::unique_ptr<SharedImageSet>> preprocessed;
    // The first condition ends the loop at once when the gradient is off, so preprocessed stays
    // empty and the gradient check below is skipped.
    for (int f = 0; generator.p_gradientOut && f < m_moving->size(); ++f)
    {
      SharedImageSet single(m_moving->getShared(f));
      LC2Preprocessing preprocessing(&single);
      preprocessing.compute();
      preprocessed.push_back(preprocessing.output());
      ASSERT_TRUE(preprocessed.back());
    }
    ASSERT_EQ(values().size(), static_cast<int>(generator.samples().size()));
    for (std::size_t i = 0; i < generator.samples().size(); ++i)
    {
      Generator::Sample const& sample = generator.samples()[i];
      SCOPED_TRACE(testing::Message() << "sample " << i);
      SharedImage const& ref = *m_reference->get(sample.frame);
      SharedImage const& mov = *m_moving->get(sample.frame);
      // Maps texture coordinates of the reference through the world to those of the moving image.
      // The motion of a sample is inserted between the two steps, in world millimetres.
      Eigen::Matrix4d const groundTruth = mov.worldToTextureMatrix() * ref.textureToWorldMatrix();
      Eigen::Matrix4d const transformMov =
          mov.worldToTextureMatrix() * motionMatrix(sample) * ref.textureToWorldMatrix();
      SharedImage const& value = *values().get(static_cast<int>(i));
      ImageDescriptor const& grid = value.descriptor();
      // Without resampling the output lies on the reference's own grid, so its texture coordinates
      // need no change.
      Eigen::Matrix4d transformRef = Eigen::Matrix4d::Identity();
      if (spacing > 0.0)
      {
        Eigen::Matrix4d newRef = ref.matrix();
        Eigen::Vector3d box = ref.descriptor().extent();
        Eigen::Matrix4d boxPose = Eigen::Matrix4d::Identity();
        if (sample.gridRotation)
        {
          Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
          rotation.topLeftCorner<3, 3>() = sample.gridRotation->toRotationMatrix();
          // The rotation is applied after the reference's matrix. The box around the content must
          // then be measured in the turned frame, since a turned volume needs a larger one.
          newRef = rotation * newRef;
          auto const [centre, size] = contentBox(ref, m_reference->matrix(), newRef);
          // Moves the centre of the content to the origin, because the grid below is built
          // symmetrically about it.
          boxPose = Pose::translation(-centre);
          box = size;
        }
        EXPECT_EQ(grid.size(), (box / spacing).array().ceil().cast<int>().matrix());
        // Rounding up makes the grid slightly larger than the box. At a spacing of 1.1, 18 mm need
        // 17 pixels, which cover 18.7 mm.
        Eigen::Vector3d const extent = grid.size().cast<double>() * spacing;
        Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
        // Scales texture coordinates from 0 to 1 to millimetres and shifts them by half the
        // extent, so that 0.5 falls on the centre of the grid.
        t.topLeftCorner<3, 3>() = extent.asDiagonal();
        t.topRightCorner<3, 1>() = -0.5 * extent;
        // From right to left: grid texture to centred millimetres, back to the content's place,
        // out of the turned pose into the world, and into the texture of the reference.
        transformRef = ref.worldToTextureMatrix() * newRef.inverse() * boxPose.inverse() * t;
      }
      EXPECT_EQ(sample.gridRotation.has_value(), generator.p_perturbReference && sample.motionIndex > 0);
      EXPECT_TRUE(sample.groundTruth.isApprox(groundTruth, 1e-12));
      EXPECT_TRUE(sample.transformMov.isApprox(transformMov, 1e-12));
      EXPECT_TRUE(sample.transformRef.isApprox(transformRef, 1e-9)) << sample.transformRef << "\n" << transformRef;

      // Every texel against CPU trilinear sampling (clamped to the border as the textures are) at those matrices;
      // the true alignment instead of the drawn motion must be far off somewhere.
      MemImage const& pixels = *value.mem();
      double worstAtTruth = 0.0;
      int compared = 0;
      forEachTexel(
          grid,
          [&](int x, int y, int z, Eigen::Vector3d const& p)
          {
            Eigen::Vector3d const r = apply(transformRef, p);
            Eigen::Vector3d const m = apply(transformMov, r);
            double const expectedRef = ref.mem()->interpolatedValue(texelPosition(r, ref.descriptor()));
            // A failing ASSERT leaves only the lambda, so the remaining texels are still checked
            // and reported.
            ASSERT_NEAR(pixels.valueDouble(x, y, z, 0), expectedRef, 1e-3) << x << " " << y << " " << z;
            // At a coordinate of about 0 or 1 rounding decides whether the texel counts as inside
            // the moving image, so GPU and CPU may differ there.
            bool const nearEdge =
                (m.array() > -1e-4 && m.array() < 1e-4).any() || (m.array() > 1 - 1e-4 && m.array() < 1 + 1e-4).any();
            if (nearEdge)
              return;
            bool const inside = (m.array() >= 0.0).all() && (m.array() <= 1.0).all();
            // Outside the moving image the channel is 0, whereas the reference channel above
            // continues with its border values.
            double const expectedMov = inside ? mov.mem()->interpolatedValue(texelPosition(m, mov.descriptor())) : 0.0;
            ASSERT_NEAR(pixels.valueDouble(x, y, z, 1), expectedMov, 1e-3) << x << " " << y << " " << z;
            if (!preprocessed.empty())
            {
              MemImage const& gradient = *preprocessed[static_cast<std::size_t>(sample.frame)]->mem(0);
              double const expected = inside ? gradient.interpolatedValue(texelPosition(m, mov.descriptor()), 1) : 0.0;
              ASSERT_NEAR(pixels.valueDouble(x, y, z, 2), generator.p_gradientScaling * expected,
                          generator.p_gradientScaling * 1e-3);
            }
            // Samples the moving image where the true alignment would put this texel. Only texels
            // inside under both matrices count, as a jump to 0 at the border would make the
            // difference large for the wrong reason.
            Eigen::Vector3d const truth = apply(groundTruth, r);
            if ((truth.array() > 0.0).all() && (truth.array() < 1.0).all() && inside)
              worstAtTruth = std::max(worstAtTruth,
                                      std::abs(pixels.valueDouble(x, y, z, 1) -
                                               mov.mem()->interpolatedValue(texelPosition(truth, mov.descriptor()))));
            ++compared;
          });
      // More than a third of the texels must pass the edge test, or the comparison would have
      // little to say.
      EXPECT_GT(compared, grid.width * grid.height * grid.slices / 3);
      // For the identity sample both matrices agree and the difference is small by design.
      if (sample.motion)
      {
        EXPECT_GT(worstAtTruth, 0.02) << "a sample at the true alignment would pass";
      }
    }
  }
}

// Computes the displacement d of each texel from the recorded matrices and derives the expected
// label from it: its length, its three components, or a comparison of either with the threshold.
TEST_F(LearningSamples, LabelsDescribeTheDisplacementInReferenceMillimetres)
{
  struct Case
  {
    char const* name;
    Settings settings;
    std::function<Eigen::Vector3d(Eigen::Vector3d const&)> expected; // from d, the label's channels
    int channels;
  };
  double const threshold = 1.5;
  std::vector<Case> const cases = {
      {"magnitude", {}, [](Eigen::Vector3d const& d) { return Eigen::Vector3d(d.norm(), 0, 0); }, 1},
      {"displacement", [](Generator& g) { g.p_useDisplacementAsLabel = true; },
       [](Eigen::Vector3d const& d) { return d; }, 3},
      {"doubled extent", [](Generator& g) { g.p_extentFactor = 2.0; },
       [](Eigen::Vector3d const& d) { return Eigen::Vector3d(2.0 * d.norm(), 0, 0); }, 1},
      {"class", [&](Generator& g) { g.p_classificationThreshold = threshold; },
       [&](Eigen::Vector3d const& d) { return Eigen::Vector3d(d.norm() <= threshold ? 1 : 0, 0, 0); }, 1},
      {"class per axis",
       [&](Generator& g)
       {
         g.p_classificationThreshold = threshold;
         g.p_useDisplacementAsLabel = true;
       },
       [&](Eigen::Vector3d const& d)
       { return Eigen::Vector3d((d.array().abs() <= threshold).cast<double>().matrix()); },
       3},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    Generator const& generator = generate(
        [&](Generator& g)
        {
          // Set before the settings of the case, so that a case could override them.
          g.p_numberOfPoses = 2;
          g.p_translationRange = 2.0;
          if (c.settings)
            c.settings(g);
        },
        1);
    bool const classes = generator.p_classificationThreshold > 0.0;
    Eigen::Vector3d const extent = kSize.cast<double>().cwiseProduct(kSpacing);
    int seenClasses[2] = {0, 0};
    for (std::size_t i = 0; i < generator.samples().size(); ++i)
    {
      Generator::Sample const& sample = generator.samples()[i];
      MemImage const& label = *labels().get(static_cast<int>(i))->mem();
      // Takes a moving position back to the reference texel it truly belongs to. Its distance from
      // the texel it was sampled for is the displacement.
      Eigen::Matrix4d const back = sample.groundTruth.inverse();
      forEachTexel(label.descriptor(),
                   [&](int x, int y, int z, Eigen::Vector3d const& p)
                   {
                     Eigen::Vector3d const r = apply(sample.transformRef, p);
                     Eigen::Vector3d const m = apply(sample.transformMov, r);
                     // The difference is in texture units, and the extent turns it into
                     // millimetres: 0.1 along x is 0.1 * 18 = 1.8 mm, which is over the threshold
                     // of 1.5.
                     Eigen::Vector3d const d = (apply(back, m) - r).cwiseProduct(extent);
                     // Tests the length and each component, since the two class cases compare
                     // different quantities. Within 1e-3 mm of the threshold GPU and CPU may
                     // decide differently.
                     bool const onThreshold = std::abs(d.norm() - threshold) < 1e-3 ||
                                              (d.cwiseAbs().array() - threshold).abs().minCoeff() < 1e-3;
                     if (classes && onThreshold)
                       return; // too close to the threshold to tell
                     Eigen::Vector3d const expected = c.expected(d);
                     // Classes are 0 or 1 and must match exactly; distances are allowed 1e-3 mm.
                     for (int k = 0; k < c.channels; ++k)
                       ASSERT_NEAR(label.valueDouble(x, y, z, k), expected[k], classes ? 0.0 : 1e-3)
                           << x << " " << y << " " << z << " channel " << k;
                     if (classes)
                       ++seenClasses[label.valueDouble(x, y, z, 0) > 0 ? 1 : 0];
                   });
    }
    if (classes)
    {
      // If all texels fell into one class, a label image of constant value would pass.
      EXPECT_TRUE(seenClasses[0] > 0 && seenClasses[1] > 0) << "both classes occur";
    }
  }
}

// An ultrasound modality on either input is enough to put a mask on the value images. The labels
// never get one in these runs.
TEST_F(LearningSamples, UltrasoundInputsPutTheIntensityMaskOnEveryValueImage)
{
  struct Case
  {
    char const* name;
    Data::Modality reference;
    Data::Modality moving;
    bool masked;
  };
  for (Case const& c :
       {Case{"CT and MR", Data::CT, Data::MRI, false}, Case{"ultrasound reference", Data::Ultrasound, Data::MRI, true},
        Case{"ultrasound moving", Data::NoModality, Data::Ultrasound, true}})
  {
    SCOPED_TRACE(c.name);
    // Builds the sets itself and calls run(), because the modalities have to be set before the
    // generator is constructed.
    m_reference = volumeSet(2, 0.0, Eigen::Matrix4d::Identity());
    m_moving = volumeSet(2, 0.5, Eigen::Matrix4d::Identity());
    m_reference->setModality(c.reference);
    m_moving->setModality(c.moving);
    run([](Generator& g) { g.p_numberOfPoses = 2; });
    ASSERT_EQ(values().size(), 4);
    // All value images must point to the same mask object. In the case without ultrasound this
    // pointer is null, and so are the others.
    Mask const* first = values().get(0)->mask();
    for (int i = 0; i < values().size(); ++i)
    {
      auto const* mask = dynamic_cast<IntensityMask const*>(values().get(i)->mask());
      EXPECT_EQ(mask != nullptr, c.masked) << i;
      EXPECT_EQ(values().get(i)->mask(), first) << "one shared mask";
      if (mask)
      {
        EXPECT_EQ(mask->type(), PixelType::UnsignedByte);
        EXPECT_EQ(mask->value(), 0.0);
      }
      EXPECT_EQ(labels().get(i)->mask(), nullptr);
    }
  }
}

// Unusable settings do not stop the run: the generator logs a warning, falls back and still
// delivers every sample on the reference grid.
TEST_F(LearningSamples, SettingsThatCannotWorkAreWarnedAboutAndCorrected)
{
  struct Case
  {
    char const* name;
    Settings settings;
    std::string warning;
    // The count tells where a warning is raised. The first two cases expect one line per run, the
    // LNCC case one for each of the two frames.
    int warnings;     // lines of that warning in a run over two frames
    int perFrame;     // samples per frame
    bool perturbated; // "perturbReference" after the run
  };
  std::vector<Case> const cases = {
      {"perturbation without resampling", [](Generator& g) { g.p_perturbReference = true; },
       "Reference perturbation only works with resampling also enabled", 1, 5, false},
      {"negative spacing",
       [](Generator& g)
       {
         g.p_resampleSpacing = -2.0;
         g.p_numberOfPoses = 1;
       },
       "resampleSpacing -2 is negative; sampling on the reference grid", 1, 1, false},
      {"gradient with LNCC",
       [](Generator& g)
       {
         g.p_gradientOut = true;
         g.p_useLNCC = true;
         g.p_numberOfPoses = 1;
       },
       "Incompatible settings; can not use LNCC with gradient out", 2, 1, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Has to be in place before the run, as it records only what is logged during its life.
    Log::ScopedCapture capture;
    Generator const& generator = generate(c.settings, 2);
    EXPECT_EQ(countRecords(capture.sink(), Log::Warning, "", c.warning), c.warnings);
    EXPECT_EQ(generator.p_perturbReference.value(), c.perturbated);
    ASSERT_EQ(values().size(), 2 * c.perFrame);
    EXPECT_EQ(values().get(0)->descriptor().size(), kSize) << "the reference grid";
    EXPECT_EQ(values().get(0)->descriptor().channels, generator.valueOutputChannels());
  }
}

// Channel 1 should be the moving intensity plus the weight times a similarity map. Runs with
// weights 0, 0.5 and 1.5 isolate the map. This works only if all three draw the same motion, so
// the lambda leaves the seed alone.
TEST_F(LearningSamples, SimilarityMapIsAddedToTheMovingChannelWithItsWeight)
{
  for (bool const lncc : {false, true})
  {
    SCOPED_TRACE(lncc ? "LNCC" : "LC2");
    auto const channel1 = [&](double weight)
    {
      generate(
          [&](Generator& g)
          {
            g.p_numberOfPoses = 1;
            g.p_lc2Weight = weight;
            g.p_useLNCC = lncc;
          },
          1);
      // The next run replaces m_output, so the pixels have to be copied to outlive it.
      return std::shared_ptr<MemImage>(values().get(0)->mem()->clone());
    };
    std::shared_ptr<MemImage> const plain = channel1(0.0);
    std::shared_ptr<MemImage> const light = channel1(0.5);
    std::shared_ptr<MemImage> const heavy = channel1(1.5);
    double largest = 0.0;
    forEachTexel(plain->descriptor(),
                 [&](int x, int y, int z, Eigen::Vector3d const&)
                 {
                   double const base = plain->valueDouble(x, y, z, 1);
                   // The map follows from the first two runs and predicts the third. If the base
                   // is 0.40 and the light run gives 0.55, the map is 0.3 and the heavy run must
                   // give 0.40 + 0.45 = 0.85.
                   double const map = (light->valueDouble(x, y, z, 1) - base) / 0.5;
                   EXPECT_NEAR(heavy->valueDouble(x, y, z, 1) - base, 1.5 * map, 1e-4);
                   EXPECT_LE(std::abs(map), 1.0 + 1e-4) << "a local similarity";
                   // The map goes into the moving channel only; the reference channel must not
                   // change by a single bit.
                   EXPECT_EQ(light->valueDouble(x, y, z, 0), plain->valueDouble(x, y, z, 0));
                   largest = std::max(largest, std::abs(map));
                 });
    // A map of zeros would meet the linear relation above for any weight.
    EXPECT_GT(largest, 0.1) << "a map was added";
  }
}

// When the preprocessing gives no image for a frame, its samples are still made, and only the
// similarity map is left out. The warning names the frame and appears once for each, not once per
// sample.
TEST_F(LearningSamples, FramesWithoutPreprocessedImageGetNoSimilarityMap)
{
  // The LC2 preprocessing does not take 32-bit integer images.
  m_reference = volumeSet(2, 0.0, Eigen::Matrix4d::Identity());
  m_moving = std::make_unique<SharedImageSet>();
  for (int f = 0; f < 2; ++f)
    m_moving->add(std::shared_ptr<SharedImage>(makeImage<int>(
        kSize.x(), kSize.y(), kSize.z(), [](int x, int y, int z) { return x + y + z; }, kSpacing)));
  Log::ScopedCapture capture;
  run(
      [](Generator& g)
      {
        g.p_numberOfPoses = 2;
        g.p_lc2Weight = 0.5;
      });
  for (int frame : {0, 1})
    EXPECT_EQ(countRecords(capture.sink(), Log::Warning, "",
                           "The LC2 preprocessing of frame " + std::to_string(frame) +
                               " gave no image; its samples have no similarity map"),
              1);
  EXPECT_EQ(values().size(), 4) << "the samples are made without the map";
}

TEST_F(LearningSamples, EqualSeedsGiveEqualSamples)
{
  // Perturbation is on and there are two samples, so the sequence includes a grid rotation as well
  // as motions.
  auto const pixels = [&](std::uint64_t seed)
  {
    generate(
        [&](Generator& g)
        {
          g.p_numberOfPoses = 2;
          g.p_resampleSpacing = 2.0;
          g.p_perturbReference = true;
          g.p_useDisplacementAsLabel = true;
          g.setSeed(seed);
        },
        1);
    std::vector<double> all;
    // Values and labels go into one vector, so a difference in either, or in the size of a grid,
    // makes the comparison fail.
    for (SharedImageSet const* set : {&values(), &labels()})
      for (int i = 0; i < set->size(); ++i)
        for (std::size_t e = 0; e < set->get(i)->descriptor().numberOfElements(); ++e)
          all.push_back(set->mem(i)->valueDouble(e));
    return all;
  };
  std::vector<double> const first = pixels(5);
  EXPECT_EQ(pixels(5), first);
  // Shows that the seed is used at all; a fixed sequence would pass the check before.
  EXPECT_NE(pixels(6), first);
}

TEST_F(LearningSamples, SetsOfDifferentLengthGiveAnErrorAndNoSamples)
{
  m_reference = volumeSet(2, 0.0, Eigen::Matrix4d::Identity());
  m_moving = volumeSet(1, 0.0, Eigen::Matrix4d::Identity());
  Log::ScopedCapture capture;
  // An empty settings function is skipped in run(), so the defaults apply.
  Generator const& generator = run({});
  EXPECT_EQ(generator.status(), Algorithm::InvalidInput);
  // The list itself is empty here, so values() and labels() must not be called after this failure.
  EXPECT_TRUE(m_output.empty());
  EXPECT_TRUE(capture.sink().containsText("The reference set has 2 frames and the moving set 1"));
}

TEST_F(LearningSamples, AFrameWithoutPixelsStopsTheRunWithAnError)
{
  m_reference = volumeSet(2, 0.0, Eigen::Matrix4d::Identity());
  // The entry stays in the set but holds no image, so the lengths still agree and the error arises
  // only when frame 1 is reached.
  m_reference->replace(1, std::make_shared<SharedImage>(std::shared_ptr<Image>()));
  m_moving = volumeSet(2, 0.0, Eigen::Matrix4d::Identity());
  Log::ScopedCapture capture;
  Generator const& generator = run([](Generator& g) { g.p_numberOfPoses = 2; });
  EXPECT_EQ(generator.status(), Algorithm::Error);
  EXPECT_TRUE(capture.sink().containsText("Frame 1 of the reference or the moving set has no GPU image"));
  // An error in a later frame does not discard finished work: the two samples of frame 0 remain in
  // the output although the status is Error.
  EXPECT_EQ(values().size(), 2) << "the first frame's samples stay";
}

TEST_F(LearningSamples, AReferenceWithoutContentGivesTurnedGridsOfOnePixel)
{
  // No non-zero voxel: the box around the content is empty.
  m_reference = std::make_unique<SharedImageSet>();
  m_reference->add(std::shared_ptr<SharedImage>(makeImage<float>(
      kSize.x(), kSize.y(), kSize.z(), [](int, int, int) { return 0.0; }, kSpacing)));
  m_moving = volumeSet(1, 0.0, Eigen::Matrix4d::Identity());
  Generator const& generator = run(
      [](Generator& g)
      {
        g.p_numberOfPoses = 2;
        g.p_resampleSpacing = 2.0;
        g.p_perturbReference = true;
      });
  EXPECT_EQ(generator.status(), 0);
  ASSERT_EQ(values().size(), 2);
  // The first sample is not turned and uses the full extent: 18 / 2 = 9, 12.5 / 2 = 6.25 rounded
  // up to 7, and 16 / 2 = 8.
  EXPECT_EQ(values().get(0)->descriptor().size(), Eigen::Vector3i(9, 7, 8)) << "the reference's extent";
  // The second sample is turned and takes its size from the content. With none, the grid falls
  // back to one pixel instead of zero or a negative size.
  EXPECT_EQ(values().get(1)->descriptor().size(), Eigen::Vector3i(1, 1, 1));
  EXPECT_EQ(labels().get(1)->descriptor().size(), Eigen::Vector3i(1, 1, 1));
}

TEST_F(LearningSamples, RendersReferenceAndMovingIntensityAndMasksZeroReferencePixels)
{
  // The moving image is the reference shifted by one pixel along x: transformMov maps texture x to x + 1 / width.
  int const w = 16, h = 8, d = 3;
  // Only the column x = 0 is zero, as 0.1 * x is at least 0.1 elsewhere, so the masked pixels are
  // known in advance.
  auto reference = makeImage<float>(w, h, d, [](int x, int y, int z) { return x == 0 ? 0.0 : 0.1 * x + y + 2 * z; });
  auto moving = makeImage<float>(w, h, d, [](int x, int y, int z) { return 0.1 * (x + 1) + y + 2 * z; });
  GenerateSimMeasureLearningDataAlgorithm generator;
  Properties withGradient;
  withGradient.setParam("gradientOut", true);
  withGradient.setParam("gradientScaling", 2.0);
  generator.configure(&withGradient);
  GlImage output(PixelType::Float, w, h, d, 3, 0, nullptr);
  Eigen::Matrix4d shiftBack = Eigen::Matrix4d::Identity();
  // One pixel is 1 / 16 in texture units, so output pixel x reads moving pixel x - 1. That pixel
  // holds 0.1 * x + y + 2 * z, the same as the reference at x.
  shiftBack(0, 3) = -1.0 / w;
  generator.processVolume(reference->gl(), moving->gl(), &output, shiftBack, nullptr, nullptr,
                          Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
  std::unique_ptr<MemImage> const values = output.toMemImage();
  ASSERT_TRUE(values);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
      {
        SCOPED_TRACE(testing::Message() << x << " " << y << " " << z);
        double const ref = reference->mem()->valueDouble(x, y, z);
        if (ref == 0.0)
        {
          // A zero reference pixel clears all channels, the moving intensity and the gradient
          // included.
          for (int c = 0; c < 3; ++c)
            EXPECT_EQ(values->valueDouble(x, y, z, c), 0.0);
          continue;
        }
        EXPECT_NEAR(values->valueDouble(x, y, z, 0), ref, 1e-5);
        // Moving pixel x - 1 holds 0.1 x + ...: the same as the reference.
        EXPECT_NEAR(values->valueDouble(x, y, z, 1), ref, 1e-4);
        // The gradient needs both neighbours on each axis. Output x = 2 reads moving pixel 1 with
        // neighbours 0 and 2, while x = 1 would read pixel 0, which has no left neighbour. With
        // three slices only z = 1 is left.
        if (x > 1 && x < w - 2 && y > 0 && y < h - 1 && z > 0 && z < d - 1)
        {
          // Central differences of one texel: per-texel steps 0.1, 1 and 2, times the gradient scaling.
          EXPECT_NEAR(values->valueDouble(x, y, z, 2), 2.0 * std::sqrt(0.01 + 1.0 + 4.0), 1e-3);
        }
      }

  // Nothing happens without an output.
  generator.processVolume(reference->gl(), moving->gl(), nullptr, shiftBack, nullptr, nullptr,
                          Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
}
