// SPDX-License-Identifier: Apache-2.0
// Registers a mosaic file tile by tile with the plugin that `tarvonix` loads by default, as a user runs it.
#include "Support/MosaicPhantom.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::MosaicPhantom;
using Testing::quoted;
using Testing::tarvonix;

TEST(LinearGridRegistrationCommand, AlignsEveryTileOfAMosaicFileAlsoAroundABlankTile)
{
  if (!GL::ContextManager::get().isAvailable())
    return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
  Filesystem::TemporaryDirectory const folder("tarvonix-grid");
  ASSERT_TRUE(folder.isValid());
  auto const path = [&](std::string const& name) { return folder.directory().string() + "/" + name; };

  // A 3 x 3 mosaic of 40-pixel tiles overlapping by a quarter, every tile but the first off by up to 2.5 pixels
  // and 1.5 degrees.
  MosaicPhantom const mosaic(MosaicPhantom::Layout{});
  struct Case
  {
    char const* name;
    std::vector<int> blank;
  };
  // With the centre tile blank, tiles 5 and 7 are registered through their other neighbour alone.
  Case const cases[] = {{"every tile textured", {}}, {"the centre tile blank", {4}}};
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ImageFiles::write(*mosaic.grid(c.blank), path("tiles.tvf")), "");
    CommandRun const run =
        tarvonix("run Reg.LinearGridRegistration " + quoted(path("tiles.tvf")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Reg.LinearGridRegistration finished with status 0"), std::string::npos) << run.output;

    ImageFiles::ReadResult const moved = ImageFiles::read(path("out/tiles.tvf"));
    ASSERT_TRUE(moved.data) << moved.error;
    ASSERT_EQ(moved.data->size(), mosaic.tiles());
    EXPECT_TRUE(moved.data->matrix(0).isApprox(mosaic.truth(0))) << "the first tile stays";
    for (int k = 1; k < mosaic.tiles(); ++k)
    {
      if (std::find(c.blank.begin(), c.blank.end(), k) != c.blank.end())
        continue;
      SCOPED_TRACE(k);
      MosaicPhantom::Error const error = mosaic.error(k, moved.data->matrix(k));
      EXPECT_LT(error.mm, 0.5) << "pixels of 1 mm";
      EXPECT_LT(error.degrees, 0.3);
    }
  }
}
