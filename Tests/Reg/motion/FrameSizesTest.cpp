// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/FrameSizes.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <set>

using namespace Tarvonix;

// Builds sequences of nine frames with chosen ones widened and checks the text that
// FrameSizes::mismatch gives back: empty for equal sizes, otherwise naming frames that differ from
// frame 0.
TEST(FrameSizes, NamesTheFramesWhoseSizeDiffersFromTheFirstOne)
{
  struct Case
  {
    char const* name;
    std::set<int> wider;  ///< frames 6 pixels wide instead of 4
    std::string expected; ///< the mismatch; empty when there is none
  };
  // Frame 0 is the reference even when it is the odd one out, so widening it alone makes frames 1
  // to 8 differ. With 1 to 7 widened, frame 5 is the last one named, and 6 and 7 are counted.
  Case const cases[] = {
      {"one size", {}, ""},
      {"one other",
       {3},
       "frame 3 is 6 × 4 pixels, frame 0 4 × 4: the frames are compared pixel by pixel and must all "
       "have one size"},
      {"the first other", {0}, "frame 1 is 4 × 4 pixels, frame 2 is 4 × 4 pixels"},
      {"many others",
       {1, 2, 3, 4, 5, 6, 7},
       "frame 5 is 6 × 4 pixels (and 2 more frames of another size), frame 0 4 × 4: "},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    SharedImageSet sequence;
    for (int i = 0; i < 9; ++i)
      sequence.add(TypedImage<unsigned char>::create(c.wider.contains(i) ? 6 : 4, 4, 1, 1));
    std::string const mismatch = FrameSizes::mismatch(sequence);
    if (c.expected.empty())
      EXPECT_EQ(mismatch, "");
    else
      EXPECT_NE(mismatch.find(c.expected), std::string::npos) << mismatch;
  }
}
