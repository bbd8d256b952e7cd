// SPDX-License-Identifier: Apache-2.0
// Simultaneous multi-image demons: compatibility of the lists and one shared deformation for all frames.
#include "DemonsTestSupport.h"

#include "Reg/dense/SimulatenousMultiImageDemonsRegistration.h"

#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/MemImage.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  // A single-channel 8 x 8 frame whose pixels are not filled in: the tests that use it look at
  // shapes and deformations, not at intensities.
  std::shared_ptr<SharedImage> frame(int slices)
  {
    return std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8, slices, 1)));
  }

  std::unique_ptr<SharedImageSet> setOf(int frames, int slices)
  {
    auto set = std::make_unique<SharedImageSet>();
    for (int k = 0; k < frames; ++k)
      set->add(frame(slices));
    return set;
  }

  /// The phantom's two halves as the two frames of each set: frame 0 shows x < 0 only, frame 1 x > 0 only, both
  /// sampled through one smooth warp on the moving side.
  struct HalvesPair
  {
    // The loop order makes the frame index equal to the half it shows, which the weights and the
    // error check of the registration test rely on.
    explicit HalvesPair(DemonsPair const& pair)
    {
      fixed = std::make_unique<SharedImageSet>();
      moving = std::make_unique<SharedImageSet>();
      for (int half : {0, 1})
      {
        fixed->add(masked(*pair.fixed->get(-1), half));
        moving->add(masked(*pair.moving->get(-1), half));
      }
    }

    /// A copy of `image` with the other half (by pixel column) set to 0.
    static std::shared_ptr<SharedImage> masked(SharedImage const& image, int half)
    {
      ImageDescriptor const d = image.descriptor();
      std::shared_ptr<MemImage> copy = MemImage::create(d);
      copy->setSpacing(d.spacing, true);
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
          {
            // True when the column's side matches the wanted half: with a width of 40, half 0
            // keeps columns 0 to 19 and half 1 keeps 20 to 39.
            bool const keep = (x < d.width / 2) == (half == 0);
            copy->setValueDouble(keep ? image.mem()->valueDouble(x, y, z) : 0.0, x, y, z);
          }
      auto result = std::make_shared<SharedImage>(std::shared_ptr<Image>(copy));
      // Carries the pose over, so that the masked frame stays where the full image lies in the
      // world.
      result->setMatrix(image.matrix());
      return result;
    }

    // The registration is given raw pointers to these sets, so the pair has to outlive it.
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;
  };

  class MultiImageDemons : public RegGLTest
  {
  };
} // namespace

TEST_F(MultiImageDemons, CompatibleWithTwoSetsOfEqualLengthAndNothingElse)
{
  struct Case
  {
    char const* what;
    std::vector<std::pair<int, int>> sets; // frames, slices
    bool compatible;
  };
  Case const cases[] = {
      {"two volume sequences", {{2, 4}, {2, 4}}, true},
      {"two 2-D sequences", {{3, 1}, {3, 1}}, true},
      {"two single volumes", {{1, 4}, {1, 4}}, true},
      {"two single 2-D images", {{1, 1}, {1, 1}}, true},
      {"lengths differ", {{2, 4}, {3, 4}}, false},
      {"two volume sequences and a 2-D sequence", {{2, 4}, {2, 4}, {2, 1}}, false},
      {"one set", {{2, 4}}, false},
      {"a volume sequence and a 2-D sequence", {{2, 4}, {2, 1}}, false},
  };
  for (Case const& c : cases)
  {
    // sets owns the images and items only points at them, so sets must live as long as the list
    // and the algorithm made from it.
    std::vector<std::unique_ptr<SharedImageSet>> sets;
    std::vector<Data*> items;
    for (auto [frames, slices] : c.sets)
    {
      sets.push_back(setOf(frames, slices));
      items.push_back(sets.back().get());
    }
    DataList const list(items);
    // Asks for the verdict alone; the call below with a pointer also creates the algorithm.
    EXPECT_EQ(SimulatenousMultiImageDemonsRegistration::createCompatible(list, nullptr), c.compatible) << c.what;
    if (!c.compatible)
      continue;
    Algorithm* made = nullptr;
    ASSERT_TRUE(SimulatenousMultiImageDemonsRegistration::createCompatible(list, &made)) << c.what;
    std::unique_ptr<Algorithm> const owner(made);
    auto* demons = dynamic_cast<SimulatenousMultiImageDemonsRegistration*>(made);
    ASSERT_NE(demons, nullptr) << c.what;
    EXPECT_TRUE(demons->multiImageMode());
    EXPECT_EQ(demons->image1(), sets[0].get()) << c.what;
    // Creating the algorithm already puts a dense deformation on the second set, the moving one,
    // before compute has run.
    EXPECT_NE(dynamic_cast<GlDenseDeformation*>(sets[1]->deformation(0)), nullptr) << c.what;
  }
}

TEST_F(MultiImageDemons, AFixedSetWithADeformationGivesStatusTwo)
{
  auto fixed = setOf(2, 4);
  auto moving = setOf(2, 4);
  // One deformed frame on the fixed side is enough.
  fixed->setDeformation(std::make_shared<WavyDeformation>(), 0);
  Algorithm* made = nullptr;
  // The list is still accepted and an algorithm is made; the refusal shows in its status, and the
  // moving set is left without a deformation.
  ASSERT_TRUE(SimulatenousMultiImageDemonsRegistration::createCompatible(DataList({fixed.get(), moving.get()}), &made));
  std::unique_ptr<Algorithm> const owner(made);
  EXPECT_EQ(made->status(), 2);
  EXPECT_EQ(moving->deformation(0), nullptr);
}

TEST_F(MultiImageDemons, OneSharedDeformationRegistersBothHalvesWhateverFrameIsFocused)
{
  DemonsPair const pair(40, 2.0, 4.5, true); // 3.4 mm on average: well beyond the one-voxel bound
  struct Case
  {
    char const* what;
    // One weight per frame; an empty list weighs the frames equally.
    std::vector<double> weights;
    int focus;
    // Whether the half seen only in frame 1 should be registered. With weight 0 that frame adds
    // nothing, and frame 0 is blank there.
    bool rightRecovered;
  };
  for (Case const& c :
       {Case{"equal weights, focus on frame 1", {}, 1, true}, Case{"weights 1 and 0", {1.0, 0.0}, 0, false}})
  {
    HalvesPair halves(pair);
    // Both sets get the same focus, so that the outcome would show if only the focused frame were
    // registered.
    halves.moving->setFocus(c.focus);
    halves.fixed->setFocus(c.focus);
    SimulatenousMultiImageDemonsRegistration demons(halves.fixed.get(), halves.moving.get());
    demons.initializeTransformationModel();
    demons.p_verbose = false;
    demons.p_channelWeights = c.weights;
    // Taken before compute and compared with the frames' deformation afterwards: the run must
    // update this object in place, not replace it.
    std::shared_ptr<GlDenseDeformation> const deformation = demons.deformation();
    ASSERT_NE(deformation, nullptr) << c.what;
    demons.compute();
    ASSERT_EQ(demons.status(), Algorithm::Success) << c.what;
    EXPECT_EQ(halves.moving->sharedDeformation(0), deformation) << c.what;
    EXPECT_EQ(halves.moving->sharedDeformation(1), deformation) << c.what << ": one object for every frame";

    // The error of each half, against its start.
    for (int half : {0, 1})
    {
      double sum = 0.0, start = 0.0;
      long count = 0;
      SharedImage const& image = *pair.fixed->get(-1);
      Eigen::Matrix4d const pixelToWorld = image.pixelToWorldMatrix();
      for (int y = 0; y < pair.size.y(); ++y)
        for (int x = 0; x < pair.size.x(); ++x)
        {
          // Besides the other half, this skips the columns within 3 of the middle. The frames are
          // cut there, and a smooth deformation blends what the two sides ask for.
          if ((x < pair.size.x() / 2) != (half == 0) || std::abs(x - pair.size.x() / 2) < 4)
            continue;
          Eigen::Vector3d const p = (pixelToWorld * Eigen::Vector4d(x, y, 0, 1.0)).head<3>();
          // Only points within the phantom's body count towards the error.
          if (!pair.phantom.bodyContains(p))
            continue;
          // The residual of applying the found displacement and then the true warp: it is zero
          // where the two cancel out. With no displacement it is the starting error summed on the
          // next line.
          sum += (pair.truth(p + deformation->displacement(p)) - p).norm();
          start += (pair.truth(p) - p).norm();
          ++count;
        }
      // Also catches a half without any counted point: 0.0 / 0 is NaN, and a comparison with NaN
      // fails. A start of more than 1.5 voxels keeps the one-voxel limit below from being met
      // without registration.
      ASSERT_GT(start / count, 1.5 * pair.spacing.x()) << c.what << " half " << half << ": the start is too close";
      // The left half must be recovered in both cases, since frame 0 has weight in each. An
      // unweighted right half must keep over 70 % of its starting error, which shows that the
      // weight takes effect.
      bool const recovered = half == 0 || c.rightRecovered;
      if (recovered)
        EXPECT_LT(sum / count, pair.spacing.x()) << c.what << " half " << half;
      else
        EXPECT_GT(sum / count, 0.7 * start / count) << c.what << " half " << half;
    }
  }
}
