// SPDX-License-Identifier: Apache-2.0
#include "../FieldTestSupport.h"
#include "../ProcessingTestSupport.h"
#include "../TestDeformation.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/processing/MergeChannelsAlgorithm.h"
#include "TarvonixLib/processing/SplitChannelsAlgorithm.h"
#include "TarvonixLib/processing/SplitImageSetAlgorithm.h"

#include <gtest/gtest.h>

#include <utility>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// A set of `frames` frames of 3 channels of shorts with anisotropic spacing, an oblique pose per frame,
  /// CT modality, timestamps, a mask and a deformation.
  std::unique_ptr<SharedImageSet> multiChannelSet(int frames)
  {
    auto set = std::make_unique<SharedImageSet>();
    set->setName("volume");
    set->setModality(Data::CT);
    // One mask and one deformation serve all frames, so the tests can check that the outputs still
    // refer to these objects.
    auto mask = std::make_shared<ExplicitMask>(5, 4, 3);
    auto deformation = std::make_shared<TestDeformation>(Eigen::Vector3d(1, 2, 3));
    for (int f = 0; f < frames; ++f)
    {
      std::vector<double> values(5 * 4 * 3 * 3);
      // Whole numbers from -100 to 99, which a short holds exactly. 37 shares no factor with 200,
      // so the 180 values of a frame are all different and a swapped voxel or channel shows up; i
      // = 6 in frame 0 gives 222 % 200 - 100 = -78.
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<double>((static_cast<int>(i) * 37 + f * 11) % 200) - 100.0;
      auto pixels = imageOf(PixelType::Short, {5, 4, 3}, values, Eigen::Vector3d(0.5, 1.25, 3.0), 3);
      auto image = std::make_shared<SharedImage>(std::move(pixels));
      // The angle changes with the frame, so a pose taken from the wrong frame is noticed.
      image->setMatrix(obliquePose(0.3 + 0.1 * f));
      image->setMask(mask);
      image->setDeformation(deformation);
      set->add(image);
      set->setTimestamp(0.5 * f, f);
    }
    // Focus on the last frame: with two frames it is 1, which a newly built set focused on its
    // first frame would not show.
    set->setFocus(frames - 1);
    return set;
  }

  std::vector<std::unique_ptr<SharedImageSet>> split(SharedImageSet& set)
  {
    SplitChannelsAlgorithm algorithm(&set);
    algorithm.compute();
    // `EXPECT` rather than `ASSERT`, because googletest's fatal assertions need a function that
    // returns void.
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    // The sets are moved out of the local algorithm, so they outlive it.
    return algorithm.takeOutput().extractAllImages();
  }
} // namespace

TEST(SplitMergeChannelsAlgorithm, SplitKeepsPoseSpacingModalityMaskAndDeformationPerChannel)
{
  auto const input = multiChannelSet(2);
  auto const channels = split(*input);
  // Fatal, since the loop below indexes three entries.
  ASSERT_EQ(channels.size(), 3u);
  for (int c = 0; c < 3; ++c)
  {
    SharedImageSet const& set = *channels[static_cast<std::size_t>(c)];
    EXPECT_EQ(set.name(), "volume channel " + std::to_string(c));
    EXPECT_EQ(set.modality(), Data::CT);
    ASSERT_EQ(set.size(), 2);
    EXPECT_EQ(set.focus(), 1);
    for (int f = 0; f < 2; ++f)
    {
      SharedImage const& frame = *set.get(f);
      SharedImage const& original = *input->get(f);
      // All properties of the original except the channel count have to survive, so the expected
      // descriptor is a copy with one field changed.
      ImageDescriptor expected = original.descriptor();
      expected.channels = 1;
      EXPECT_TRUE(frame.descriptor().isApprox(expected));
      EXPECT_EQ(frame.matrix(), original.matrix());
      EXPECT_EQ(frame.modality(), Data::CT);
      EXPECT_EQ(frame.mask(), original.mask());
      EXPECT_EQ(frame.deformation(), original.deformation());
      EXPECT_DOUBLE_EQ(set.timestamp(f), 0.5 * f);
      MemImage const& a = *frame.mem();
      MemImage const& b = *original.mem();
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 5; ++x)
            ASSERT_EQ(a.valueDouble(x, y, z), b.valueDouble(x, y, z, c));
    }
  }
}

TEST(SplitMergeChannelsAlgorithm, SplitThenMergeReturnsTheImage)
{
  auto const input = multiChannelSet(2);
  auto const channels = split(*input);
  // Merge the first channel alone and the last two together: inputs of any channel count.
  MergeChannelsAlgorithm pair({channels[1].get(), channels[2].get()});
  // Inputs are joined in list order, so channels 1 and 2 become channels 0 and 1 of the pair.
  pair.compute();
  ASSERT_EQ(pair.status(), Algorithm::Success);
  auto const lastTwo = pair.takeOutput().extractFirstImage();
  ASSERT_TRUE(lastTwo);
  EXPECT_EQ(lastTwo->get()->descriptor().channels, 2);

  // The pair form reads both sets without changing them.
  MergeChannelsAlgorithm merge(std::as_const(*channels[0]), std::as_const(*lastTwo));
  auto const merged = computedSet(merge);
  ASSERT_TRUE(merged);
  // The merged set takes its name from the first input.
  EXPECT_EQ(merged->name(), "volume channel 0");
  EXPECT_EQ(merged->modality(), Data::CT);
  ASSERT_EQ(merged->size(), 2);
  EXPECT_EQ(merged->focus(), 1);
  for (int f = 0; f < 2; ++f)
  {
    SharedImage const& frame = *merged->get(f);
    SharedImage const& original = *input->get(f);
    // One channel plus two makes three again, so the descriptor is compared with the original
    // unmodified.
    EXPECT_TRUE(frame.descriptor().isApprox(original.descriptor()));
    EXPECT_EQ(frame.matrix(), original.matrix());
    EXPECT_EQ(frame.mask(), original.mask());
    EXPECT_EQ(frame.deformation(), original.deformation());
    EXPECT_DOUBLE_EQ(merged->timestamp(f), 0.5 * f);
    EXPECT_EQ(valuesOf(*frame.mem()), valuesOf(*original.mem()));
  }
}

TEST(SplitMergeChannelsAlgorithm, RefuseInputsThatDoNotFit)
{
  struct Case
  {
    char const* name;
    // Held as a callable so that the algorithm is built and run inside the loop, where a failure
    // is reported with the case's name.
    std::function<int()> status;
  };
  // Takes the temporary by reference to the base class, which keeps the derived object whole; it
  // lives until the call has returned its status.
  auto const run = [](Algorithm&& algorithm)
  {
    algorithm.compute();
    return algorithm.status();
  };
  // The partners below differ from this set in one property each: `large` in width, `floats` in
  // element type.
  auto small = setOf(imageOf(PixelType::Short, {4, 4, 3}, {}));
  auto large = setOf(imageOf(PixelType::Short, {5, 4, 3}, {}));
  auto floats = setOf(imageOf(PixelType::Float, {4, 4, 3}, {}));
  auto twoFrames = multiChannelSet(2);
  auto oneFrame = multiChannelSet(1);
  auto empty = std::make_unique<SharedImageSet>();
  // One set with a 2-channel and a 3-channel frame: a third output set would have nothing for the
  // first frame.
  auto mixed = setOf(imageOf(PixelType::Short, {4, 4, 3}, {}, Eigen::Vector3d::Ones(), 2));
  mixed->add(imageOf(PixelType::Short, {4, 4, 3}, {}, Eigen::Vector3d::Ones(), 3));
  // The callables capture by reference, so the sets above must stay alive until the loop has run.
  std::vector<Case> const cases = {
      {"split without input", [&] { return run(SplitChannelsAlgorithm(nullptr)); }},
      {"split of an empty set", [&] { return run(SplitChannelsAlgorithm(empty.get())); }},
      {"split of frames with different channel counts", [&] { return run(SplitChannelsAlgorithm(mixed.get())); }},
      {"merge without inputs", [&] { return run(MergeChannelsAlgorithm({})); }},
      {"merge of different sizes",
       [&] {
         return run(MergeChannelsAlgorithm({small.get(), large.get()}));
       }},
      {"merge of different element types",
       [&] {
         return run(MergeChannelsAlgorithm({small.get(), floats.get()}));
       }},
      {"merge of different frame counts",
       [&] {
         // Both come from the same helper, so size, type and channels match and the frame count
         // alone differs.
         return run(MergeChannelsAlgorithm({twoFrames.get(), oneFrame.get()}));
       }},
      {"merge with an empty set",
       [&] {
         return run(MergeChannelsAlgorithm({small.get(), empty.get()}));
       }},
  };
  for (Case const& c : cases)
    EXPECT_EQ(c.status(), Algorithm::Error) << c.name;
}

TEST(SplitImageSetAlgorithm, GivesEachFrameItsOwnSetSharingTheFrame)
{
  auto const input = multiChannelSet(3);
  SplitImageSetAlgorithm algorithm(input.get());
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  auto const sets = algorithm.takeOutput().extractAllImages();
  ASSERT_EQ(sets.size(), 3u);
  for (int f = 0; f < 3; ++f)
  {
    SCOPED_TRACE(f);
    ASSERT_EQ(sets[f]->size(), 1);
    EXPECT_EQ(sets[f]->get(0), input->get(f)) << "the frame itself, not a copy";
    EXPECT_EQ(sets[f]->name(), "volume frame " + std::to_string(f));
    EXPECT_EQ(sets[f]->modality(), Data::CT);
    // Each frame keeps its own time, 0, 0.5 and 1, although it is now frame 0 of its set.
    EXPECT_DOUBLE_EQ(sets[f]->timestamp(0), 0.5 * f);
  }
  // The first `takeOutput()` handed the sets over, so a second call finds nothing left.
  EXPECT_EQ(algorithm.takeOutput().size(), 0);

  SplitImageSetAlgorithm empty(nullptr);
  empty.compute();
  EXPECT_EQ(empty.status(), Algorithm::Error);
}
