// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Tensor.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/OwningDataList.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Tarvonix;

// The last index runs fastest: in a 2 x 3 tensor, (1, 0) is element 1 * 3 + 0 = 3, the value 4.
TEST(Tensor, ElementsAreRowMajorAndIndexedPerDimension)
{
  Tensor<2> t({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(t.kind(), Data::TensorKind);
  EXPECT_EQ(t.elementCount(), 6u);
  EXPECT_EQ(t(0, 0), 1.0);
  EXPECT_EQ(t(0, 2), 3.0);
  EXPECT_EQ(t(1, 0), 4.0);
  // The call gives a reference into the storage, so the write shows up in values() as the last
  // element.
  t(1, 2) = 9.0;
  EXPECT_EQ(t.values().back(), 9.0);
  EXPECT_THROW(t(2, 0), std::out_of_range);
  // Each index is checked against its own extent, and negative ones are refused too.
  EXPECT_THROW(t(0, -1), std::out_of_range);

  Tensor<1> const v({3}, {7.0});
  EXPECT_EQ(v(0), 7.0);
  EXPECT_EQ(v(2), 0.0) << "missing values are zero";
}

// Deleting drops the elements but keeps the shape, so extent() still answers while element access
// throws.
TEST(Tensor, ReadingADeletedTensorThrowsItsMessage)
{
  Tensor<2> t({1, 2}, {0.5, 0.25});
  t.deleteData();
  EXPECT_TRUE(t.isDeleted());
  EXPECT_EQ(t.extent(1), 2);
  // Caught by hand because the message is checked, not only the type.
  try
  {
    static_cast<void>(t(0, 0));
    FAIL() << "no exception";
  }
  catch (std::runtime_error const& e)
  {
    EXPECT_STREQ(e.what(), "Trying to access data on a deleted Tensor object");
  }
  EXPECT_THROW(static_cast<void>(t.values()), std::runtime_error);
}

TEST(Tensor, TravelsInDataListsWithoutCountingAsAnImage)
{
  OwningDataList list;
  // Built from a shape alone, without values.
  list.add(std::make_unique<Tensor<2>>(Tensor<2>::Shape{1, 1}));
  EXPECT_EQ(list.size(), 1);
  EXPECT_TRUE(list.dataListView().getImages().empty());
  EXPECT_NE(dynamic_cast<Tensor<2>*>(list.getItem(0)), nullptr);
}
