// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/image/OpenCV.h"

#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

// Checks the conversion of an image into an OpenCV matrix, either sharing its pixels or copying
// them. Writing through the matrix and reading the image afterwards tells the two apart. Only
// single-slice images of supported element types convert; others are reported by a false result.
TEST(OpenCV, SharesOrCopiesEightBitAndFloatFramesPixelForPixel)
{
  TypedImage<unsigned char> bytes(3, 2);
  for (int i = 0; i < 6; ++i)
    bytes.pointer()[i] = static_cast<unsigned char>(10 * i);
  cv::Mat shared;
  ASSERT_TRUE(OpenCV::convert(bytes, shared, true));
  EXPECT_EQ(shared.type(), CV_8UC1);
  EXPECT_EQ(shared.rows, 2);
  EXPECT_EQ(shared.cols, 3);
  // The image's pointer is filled row by row, so row 1, column 2 is element 1 * 3 + 2 = 5, holding
  // 10 * 5 = 50.
  EXPECT_EQ(shared.at<unsigned char>(1, 2), 50) << "row y, column x";
  // OpenCV addresses (row, column) and the image (x, y), so the same pixel is (0, 1) here and
  // value(1, 0) below.
  shared.at<unsigned char>(0, 1) = 77;
  EXPECT_EQ(bytes.value(1, 0), 77) << "a shared matrix writes the image";

  cv::Mat copy;
  ASSERT_TRUE(OpenCV::convert(static_cast<MemImage const&>(bytes), copy, false));
  copy.at<unsigned char>(0, 0) = 99;
  EXPECT_EQ(bytes.value(0, 0), 0) << "a copy does not";

  TypedImage<float> flow(4, 3, 1, 2);
  flow.setValue(1.5f, 3, 2, 0, 1);
  cv::Mat field;
  ASSERT_TRUE(OpenCV::convert(flow, field, true));
  EXPECT_EQ(field.type(), CV_32FC2);
  // Image channels become the elements of a matrix entry: channel 1 at x = 3, y = 2 is element 1
  // at row 2, column 3.
  EXPECT_EQ(field.at<cv::Vec2f>(2, 3)[1], 1.5f);
}

TEST(OpenCV, RefusesVolumesAndOtherElementTypes)
{
  // The matrix starts out with content, so finding it empty afterwards shows that a refused
  // conversion also clears its target.
  cv::Mat matrix(2, 2, CV_8UC1);
  TypedImage<unsigned char> volume(3, 3, 2);
  EXPECT_FALSE(OpenCV::convert(volume, matrix, true));
  EXPECT_TRUE(matrix.empty());
  TypedImage<unsigned short> words(3, 3);
  EXPECT_FALSE(OpenCV::convert(words, matrix, false));
}
