// SPDX-License-Identifier: Apache-2.0
// Where a results file given through links really is.
#include "App/output/StagedResultsFile.h"

#include "Support/TextFiles.h"
#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using App::StagedResultsFile;

namespace StagedResultsFileTestFile
{
  // Builds a small tree of folders and symbolic links in a temporary folder, then checks that
  // `StagedResultsFile::resolve` turns each given path into the expected one, whether or not the
  // file at the end exists.
  TEST(StagedResultsFile, AResultsFileIsWhereItsLinksLeadAsTheFileSystemFollowsThem)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-results-file");
    ASSERT_TRUE(root.isValid());
    // The expected paths are built from this base and compared as paths, so a link above the
    // temporary folder must be resolved first.
    std::filesystem::path const base = std::filesystem::canonical(root.directory().stdPath());
    std::filesystem::create_directories(base / "store" / "deep");
    std::filesystem::create_directories(base / "links");
    // Only this target exists; `study.vqr`, `new.vqr` and `plain.vqr` are never created.
    Testing::writeText(base / "store" / "kept.vqr", "");
    // A link to a folder, seen from which ".." is the folder's parent, not the link's.
    std::filesystem::create_directory_symlink(base / "store" / "deep", base / "links" / "deep");
    std::filesystem::create_symlink("../store/study.vqr", base / "links" / "dangling.vqr");
    std::filesystem::create_symlink("dangling.vqr", base / "links" / "chain.vqr");
    // `deep` leads to `store/deep`, whose parent is `store`, giving `store/new.vqr`; cancelling
    // `deep/..` as text would give `links/new.vqr`.
    std::filesystem::create_symlink("deep/../new.vqr", base / "links" / "through.vqr");
    std::filesystem::create_symlink(base / "store" / "kept.vqr", base / "links" / "existing.vqr");
    // Points to itself, so following it never reaches a file.
    std::filesystem::create_symlink("loop.vqr", base / "links" / "loop.vqr");
    struct Case
    {
      std::filesystem::path given;
      std::filesystem::path real;
    };
    Case const cases[] = {
        {base / "links" / "dangling.vqr", base / "store" / "study.vqr"},
        {base / "links" / "chain.vqr", base / "store" / "study.vqr"},
        {base / "links" / "through.vqr", base / "store" / "new.vqr"},
        {base / "links" / "existing.vqr", base / "store" / "kept.vqr"},
        {base / "links" / "deep" / ".." / "plain.vqr", base / "store" / "plain.vqr"},
        {base / "links" / "loop.vqr", base / "links" / "loop.vqr"}, // still a link: refused by the command
    };
    for (Case const& c : cases)
      EXPECT_EQ(StagedResultsFile::resolve(c.given), c.real) << c.given;
  }
} // namespace StagedResultsFileTestFile
