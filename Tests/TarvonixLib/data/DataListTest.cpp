// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  // Builds a set of separate 4 x 4 images. More than one frame makes it a sequence and more than
  // one slice makes it three-dimensional, which is what the kinds in getImages tell apart.
  std::unique_ptr<SharedImageSet> imageSet(int frames, int slices, Data::Modality modality = Data::NoModality,
                                           std::string name = "")
  {
    auto set = std::make_unique<SharedImageSet>();
    for (int i = 0; i < frames; ++i)
      set->add(TypedImage<unsigned char>::create(4, 4, slices));
    set->setModality(modality);
    set->setName(std::move(name));
    return set;
  }

  // Comparing names instead of pointers makes a failed case readable.
  std::vector<std::string> names(std::vector<SharedImageSet*> const& sets)
  {
    std::vector<std::string> result;
    for (SharedImageSet const* set : sets)
      result.push_back(set->name());
    return result;
  }
} // namespace

TEST(DataList, GetImagesFiltersByKindAndModalityWithTheTwoDimensionalFallback)
{
  auto image2d = imageSet(1, 1, Data::Ultrasound, "2d");
  auto volume = imageSet(1, 5, Data::CT, "3d");
  auto label = imageSet(1, 5, Data::LabelMap, "label");
  auto sequence2d = imageSet(4, 1, Data::Ultrasound, "2d seq");
  Mesh mesh;
  PointCloud cloud;

  // The list takes plain pointers and owns nothing, so the objects above have to outlive it.
  // Results are expected in this order.
  DataList const all{image2d.get(), &mesh, volume.get(), sequence2d.get(), &cloud, label.get()};
  DataList const flat{image2d.get(), sequence2d.get(), &mesh};
  DataList const volumeOnly{volume.get()};
  struct Case
  {
    // A reference, so the lists must be named variables that live as long as the cases.
    DataList const& list;
    // Kind 0 accepts every image and modality 0 filters nothing. The modality also applies to the
    // two-dimensional fallback: asking flat for CT volumes finds nothing, because its images are
    // ultrasound.
    int kind, modality;
    std::vector<std::string> expected;
  };
  std::vector<Case> const cases = {
      {all, 0, 0, {"2d", "3d", "2d seq", "label"}},
      {all, 1, 0, {"2d"}},
      {all, 2, 0, {"3d", "label"}},
      {all, 3, 0, {"2d seq"}},
      {all, 4, 0, {"2d seq"}}, // no 3-D sequence: the 2-D sequences
      {all, 2, Data::LabelMap, {"label"}},
      {all, 0, Data::Ultrasound, {"2d", "2d seq"}},
      {all, 2, Data::MRI, {}},
      {flat, 2, 0, {"2d"}}, // no volume: the 2-D images
      {flat, 2, Data::CT, {}},
      {flat, 1, 0, {"2d"}},
      {volumeOnly, 1, 0, {}}, // 2-D kinds have no fallback
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
  {
    Case const& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i << ": kind " << c.kind << ", modality " << c.modality);
    EXPECT_EQ(names(c.list.getImages(c.kind, c.modality)), c.expected);
    // getImage must agree with the first entry of getImages and return null where that list is
    // empty.
    SharedImageSet* first = c.list.getImage(c.kind, c.modality);
    EXPECT_EQ(first ? first->name() : "", c.expected.empty() ? "" : c.expected.front());
  }
  EXPECT_EQ(all.getMeshes(), std::vector<Mesh*>{&mesh});
  EXPECT_EQ(all.getSurfaces(), std::vector<Mesh*>{&mesh});
  EXPECT_EQ(all.getPointClouds(), std::vector<PointCloud*>{&cloud});
  // Six items have the indices 0 to 5, so 6 is the first one out of range and gives null.
  EXPECT_EQ(all.getItem(6), nullptr);
}

TEST(OwningDataList, ExtractionHandsOverOwnershipAndLeavesTheRest)
{
  OwningDataList list;
  list.add(std::make_unique<Mesh>());
  list.add(imageSet(1, 1, Data::Ultrasound, "2d"));
  list.add(imageSet(1, 5, Data::CT, "3d"));
  list.add(imageSet(1, 5, Data::MRI, "3d mr"));
  // A null item is dropped, so five calls leave four items.
  list.add(nullptr);
  ASSERT_EQ(list.size(), 4);
  EXPECT_EQ(list.dataListView().getImages().size(), 3u);

  // Both the CT and the MRI set are volumes; the one added first is taken and leaves the list,
  // which shrinks from four to three.
  std::unique_ptr<SharedImageSet> volume = list.extractFirstImage(Data::Image3D);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->name(), "3d");
  EXPECT_EQ(list.size(), 3);

  // Takes the remaining images in list order and leaves the mesh, which thereby sits at index 0
  // for the extraction below.
  std::vector<std::unique_ptr<SharedImageSet>> rest = list.extractAllImages();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0]->name(), "2d");
  EXPECT_EQ(rest[1]->name(), "3d mr");
  EXPECT_EQ(list.extractFirstImage(), nullptr);

  std::unique_ptr<Data> mesh = list.extractItem(0);
  EXPECT_NE(dynamic_cast<Mesh*>(mesh.get()), nullptr);
  EXPECT_TRUE(list.empty());
  // Extracting from an empty list gives null, so no size check is needed first.
  EXPECT_EQ(list.extractItem(0), nullptr);

  OwningDataList other;
  other.add(imageSet(1, 1));
  // Move assignment hands the single set over to the list that was just emptied.
  list = std::move(other);
  EXPECT_EQ(list.size(), 1);
}
