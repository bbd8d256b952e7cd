// SPDX-License-Identifier: Apache-2.0
#include "App/run/InputCountProbe.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Tarvonix;
using App::InputCountProbe::onlyTheCountIsRefused;

namespace InputCountProbeTestFile
{
  namespace
  {
    std::unique_ptr<SharedImageSet> setOf(int frames)
    {
      auto set = std::make_unique<SharedImageSet>();
      // The frames get no pixel values, as the predicate below looks only at how many frames a set
      // has.
      for (int i = 0; i < frames; ++i)
        set->add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, 4, 4, 4)));
      return set;
    }

    /// An algorithm that takes between `fewest` and `most` single images.
    AlgorithmFactory::Descriptor takingSingleImages(int fewest, int most)
    {
      AlgorithmFactory::Descriptor descriptor;
      // Captured by copy, because the function lives on in the returned descriptor after both
      // parameters are gone.
      descriptor.compatible = [=](DataList const& data)
      {
        std::vector<SharedImageSet*> const sets = data.getImages();
        // Equal counts mean that every entry of the list is an image set. `all_of` holds for no
        // sets at all, so the bounds 0 and 0 accept an empty list.
        return data.size() >= fewest && data.size() <= most && static_cast<int>(sets.size()) == data.size() &&
               std::all_of(sets.begin(), sets.end(), [](SharedImageSet const* s) { return s->size() == 1; });
      };
      return descriptor;
    }
  } // namespace

  TEST(InputCountProbe, ARefusalOfTheNumberOfInputsIsToldFromARefusalOfTheirKind)
  {
    // These own the sets. The cases are built from `get()` pointers, so the owners come first and
    // outlive them.
    std::unique_ptr<SharedImageSet> const image = setOf(1), other = setOf(1), sequence = setOf(3);
    struct Case
    {
      char const* name;
      AlgorithmFactory::Descriptor descriptor;
      DataList given;
      // True when another number of such inputs could be accepted. The lone sequence is false
      // although one entry is also too few for a pair: its 3 frames would fail at any count.
      bool onlyTheCount;
    };
    // An image may stand in a list twice, as the predicate does not ask for distinct sets.
    Case const cases[] = {
        {"no inputs", takingSingleImages(2, 2), {}, true},
        {"one image of a pair", takingSingleImages(2, 2), {image.get()}, true},
        {"three images for a pair", takingSingleImages(2, 2), {image.get(), other.get(), image.get()}, true},
        {"five images for a pair with two weights",
         takingSingleImages(2, 4),
         {image.get(), other.get(), image.get(), other.get(), image.get()},
         true},
        {"an image where none is taken", takingSingleImages(0, 0), {image.get()}, true},
        {"a sequence for a pair", takingSingleImages(2, 2), {sequence.get()}, false},
        {"an image and a sequence for a pair", takingSingleImages(2, 2), {image.get(), sequence.get()}, false},
    };
    for (Case const& c : cases)
      EXPECT_EQ(onlyTheCountIsRefused(c.descriptor, c.given), c.onlyTheCount) << c.name;
  }
} // namespace InputCountProbeTestFile
