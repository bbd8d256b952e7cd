// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Filesystem.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Filesystem;

TEST(FilesystemPathTest, SplitsFileNamesIntoTheirParts)
{
  struct Case
  {
    char const* path;
    char const* filename;
    char const* extension;
    char const* baseName;
    char const* fullBaseName;
    char const* parent;
  };
  // The extension follows the last dot and baseName drops it, while fullBaseName stops at the
  // first dot: "scan.nii.gz" gives "gz", "scan.nii" and "scan". This also shortens "Reg_1.5.tvf"
  // to "Reg_1". A leading dot belongs to the name, so ".profile" has no extension, and a trailing
  // slash is ignored.
  Case const cases[] = {
      {"/data/scan.nii.gz", "scan.nii.gz", "gz", "scan.nii", "scan", "/data"},
      {"results/Reg_1.5.tvf", "Reg_1.5.tvf", "tvf", "Reg_1.5", "Reg_1", "results"},
      {"study.vqr", "study.vqr", "vqr", "study", "study", ""},
      {"a/b/folder/", "folder", "", "folder", "folder", "a/b"},
      {"README", "README", "", "README", "README", ""},
      {"/home/.profile", ".profile", "", ".profile", ".profile", "/home"},
      {"/home/.config.xml", ".config.xml", "xml", ".config", ".config", "/home"},
      {"dots.", "dots.", "", "dots", "dots", ""},
      {"x/..", "..", "", "..", "..", "x"},
      {"/", "", "", "", "", "/"},
      {"", "", "", "", "", ""},
  };
  for (Case const& c : cases)
  {
    Path const path(c.path);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path.filename(), c.filename);
    EXPECT_EQ(path.extension(), c.extension);
    EXPECT_EQ(path.baseName(), c.baseName);
    EXPECT_EQ(path.fullBaseName(), c.fullBaseName);
    EXPECT_EQ(path.parentPath().string(), c.parent);
  }
}

TEST(FilesystemPathTest, NormalisesAndJoinsLexically)
{
  struct Case
  {
    char const* path;
    char const* normalized;
  };
  // A ".." cancels the part before it, but at the root there is nothing to cancel and it is
  // dropped. Leading ones of a relative path remain: in "../a/../../b" only "a" is cancelled,
  // which leaves "../../b". A path that cancels out completely becomes ".", whereas an empty one
  // stays empty.
  Case const cases[] = {
      {"a/./b/../c", "a/c"},
      {"a//b///c/", "a/b/c"},
      {"/../x", "/x"},
      {"../a/../../b", "../../b"},
      {"a/..", "."},
      {"/", "/"},
      {"", ""},
  };
  for (Case const& c : cases)
    EXPECT_EQ(Path(c.path).makeNormalized().string(), c.normalized) << c.path;

  Directory const folder("/cache");
  EXPECT_EQ((folder / "12345.tvf").string(), "/cache/12345.tvf");
  EXPECT_EQ((Path("a") / Path("b/c")).string(), "a/b/c");
  EXPECT_EQ((Path("a") / "/abs").string(), "/abs") << "an absolute right side replaces the left";
  // Comparison ignores repeated separators, so neither side needs normalising first.
  EXPECT_EQ(Path("a//b"), Path("a/b"));
  EXPECT_LT(Path("a/b"), Path("a/c"));
}

TEST(FilesystemPathTest, MakesPathsRelativeToAFolder)
{
  struct Case
  {
    char const* path;
    char const* base;
    char const* relative;
  };
  // The shared leading folders are dropped and each remaining folder of the base costs one "..":
  // from /data/results to /data/images only /data is shared, giving "../images/scan.tvf". The last
  // case shows that "." and ".." are resolved before comparing.
  Case const cases[] = {
      {"/data/results/scan.tvf", "/data/results", "scan.tvf"},
      {"/data/results/sub/scan.tvf", "/data/results/", "sub/scan.tvf"},
      {"/data/images/scan.tvf", "/data/results", "../images/scan.tvf"},
      {"/data/results", "/data/results", "."},
      {"/data/./results/../x.tvf", "/data", "x.tvf"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(Path(c.path).makeRelativeTo(Directory(c.base)).string(), c.relative) << c.path << " to " << c.base;
}

TEST(FilesystemPathTest, MakesRelativePathsAbsoluteAgainstTheWorkingDirectory)
{
  Directory const cwd = Directory::current();
  ASSERT_FALSE(cwd.isEmpty());
  Path const absolute = Path("sub/../file.txt").makeAbsolute();
  EXPECT_TRUE(absolute.isAbsolute());
  EXPECT_EQ(absolute, (cwd / "file.txt").makeNormalized());
  EXPECT_EQ(Path("/x/y/../z").makeAbsolute().string(), "/x/z");
  EXPECT_FALSE(Path("x").isAbsolute());
  // The inverse of makeAbsolute() for a path below the working directory.
  EXPECT_EQ(absolute.makeRelativeTo(cwd).string(), "file.txt");
}

TEST(FilesystemUrlTest, SplitsUrlsAndDecodesLocalFilePaths)
{
  struct Case
  {
    char const* text;
    char const* scheme;
    char const* host;
    char const* path;
    char const* query;
    char const* localFilePath;
  };
  // path() keeps the escapes as written; only localFilePath() decodes them, and malformed ones
  // such as "%zz" stay as they are. A host other than localhost becomes a leading "//server", and
  // the slash before a drive letter is dropped. Text without a scheme is kept whole as the path,
  // including its "?", and the "C:" of a drive is not taken for a scheme.
  Case const cases[] = {
      {"file:///data/scan%20one.tvf", "file", "", "/data/scan%20one.tvf", "", "/data/scan one.tvf"},
      {"file:///data/scan.tvf?frame=3&x=1", "file", "", "/data/scan.tvf", "frame=3&x=1", "/data/scan.tvf"},
      {"FILE://localhost/tmp/a.vqr", "file", "localhost", "/tmp/a.vqr", "", "/tmp/a.vqr"},
      {"file://server/share/a.tvf", "file", "server", "/share/a.tvf", "", "//server/share/a.tvf"},
      {"file:///C:/Data/a%2Bb.tvf", "file", "", "/C:/Data/a%2Bb.tvf", "", "C:/Data/a+b.tvf"},
      {"file:relative/a.tvf", "file", "", "relative/a.tvf", "", "relative/a.tvf"},
      {"file:///bad%zzescape%4", "file", "", "/bad%zzescape%4", "", "/bad%zzescape%4"},
      {"https://example.org/x/y?q=1#top", "https", "example.org", "/x/y", "q=1", ""},
      {"/plain/path?not=query", "", "", "/plain/path?not=query", "", ""},
      {"C:/Windows/path", "", "", "C:/Windows/path", "", ""},
      {"", "", "", "", "", ""},
  };
  for (Case const& c : cases)
  {
    Url const url(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url.text(), c.text);
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.query(), c.query);
    EXPECT_EQ(url.localFilePath().string(), c.localFilePath);
  }
  EXPECT_EQ(Url("https://x/y#frag").fragment(), "frag");
}

TEST(FilesystemTest, MakesFileNamesPortable)
{
  struct Case
  {
    char const* name;
    char replacement;
    char const* portable;
  };
  // Replacements are not merged: the colon and the space after "1" give two underscores. The euro
  // sign takes three bytes but yields one replacement.
  Case const cases[] = {
      {"Result 1: rigid/affine?", '_', "Result_1__rigid_affine_"},
      {"Reg_1.5-final", '_', "Reg_1.5-final"},
      {"Läsion \xe2\x82\xac", '-', "L-sion--"}, // one replacement per UTF-8 character
      {"a*b", '/', "a_b"},                      // a replacement that is not portable itself is not used
      {"", '_', ""},
  };
  // Must exist before the loop, because the warning about '/' is logged during the calls.
  Log::ScopedCapture capture;
  for (Case const& c : cases)
    EXPECT_EQ(makePortableFilename(c.name, c.replacement), c.portable) << c.name;
  EXPECT_TRUE(capture.sink().containsText("Replacement character '/' is not portable"));
}

TEST(FilesystemTest, TemporaryDirectoryIsUniqueAndRemovedWithItsContent)
{
  // Declared outside the block so that the path can still be checked after both temporary folders
  // are gone.
  Path kept;
  {
    TemporaryDirectory first;
    TemporaryDirectory second("my test");
    ASSERT_TRUE(first.isValid());
    ASSERT_TRUE(second.isValid());
    EXPECT_NE(first.directory(), second.directory());
    EXPECT_TRUE(first.directory().exists());
    EXPECT_EQ(first.directory().parentPath(), temporaryDirectory());
    // The given name is made portable, "my test" becoming "my_test", and is followed by a dash and
    // a further part.
    EXPECT_TRUE(second.directory().filename().starts_with("my_test-"));

    // Two missing levels, so create() has to make the parent "a" as well. The file inside shows
    // that the clean-up removes a folder that is not empty.
    Directory const nested(first.directory() / "a/b");
    ASSERT_TRUE(nested.create());
    ASSERT_TRUE(File(nested / "data.bin").writeAll(ByteBufferView(std::string_view("x"))));
    kept = first.directory();
  }
  EXPECT_FALSE(kept.exists());
}

TEST(FilesystemTest, FilesAreWrittenReadAndRemoved)
{
  TemporaryDirectory temporary;
  ASSERT_TRUE(temporary.isValid());
  File const file(temporary.directory() / "image.tvf");
  EXPECT_FALSE(file.exists());
  EXPECT_FALSE(file.readAll().has_value());
  EXPECT_FALSE(file.size().has_value());

  // The explicit length keeps the zero byte and what follows: 6 + 1 + 4 + 1 = 12. Built from the
  // literal alone, the string would end after "binary".
  std::string const content("binary\0data\xff", 12);
  ASSERT_TRUE(file.writeAll(ByteBufferView(content)));
  EXPECT_TRUE(file.exists());
  EXPECT_EQ(file.size(), 12u);
  std::optional<ByteBuffer> const read = file.readAll();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->asStringView(), content);

  ASSERT_TRUE(file.writeAll(ByteBufferView()));
  EXPECT_EQ(file.size(), 0u) << "writing replaces the content";

  EXPECT_TRUE(file.remove());
  EXPECT_FALSE(file.exists());
  EXPECT_FALSE(file.remove()) << "nothing left to remove";

  EXPECT_FALSE(File(temporary.directory() / "missing/x.tvf").writeAll(ByteBufferView(content)));
  // write() returns the system's error text and, as the successful call below shows, an empty
  // string on success. Missing parent folders are not created.
  EXPECT_EQ(File(temporary.directory() / "missing/x.tvf").write({ByteBufferView(content)}), "No such file or directory")
      << "a failed write says why";
  EXPECT_EQ(File(temporary.directory()).write({ByteBufferView(content)}), "Is a directory");
  // The empty part in the middle adds nothing and does not end the output early.
  ASSERT_EQ(file.write({ByteBufferView(std::string_view("head")), ByteBufferView(), ByteBufferView(content)}), "");
  EXPECT_EQ(file.readAll()->asStringView(), "head" + content) << "the parts one after the other";
  EXPECT_TRUE(file.remove());
  EXPECT_FALSE(File(temporary.directory()).exists()) << "a folder is not a file";
  EXPECT_FALSE(File(temporary.directory()).readAll().has_value());
}

TEST(FilesystemTest, ScanListsTheFilesOfAFolderSortedByName)
{
  TemporaryDirectory temporary;
  ASSERT_TRUE(temporary.isValid());
  Directory const folder(temporary.directory() / "deformations");
  // Scanning a folder that does not exist gives an empty list rather than an error.
  EXPECT_FALSE(folder.exists());
  EXPECT_TRUE(folder.scan().empty());
  ASSERT_TRUE(folder.create());
  ASSERT_TRUE(folder.create()) << "creating an existing folder succeeds";

  for (char const* name : {"b.tvf", "a.tvf", "C.txt", "a.tvf.bak"})
    ASSERT_TRUE(File(folder / name).writeAll(ByteBufferView(std::string_view(name))));
  // Named like a file on purpose of the check: scan() lists files only, so this folder must not
  // turn up in the results.
  ASSERT_TRUE(Directory(folder / "subfolder.tvf").create());

  std::vector<std::string> names;
  for (Path const& path : folder.scan(Directory::SortByName))
  {
    EXPECT_EQ(path.parentPath(), folder);
    names.push_back(path.filename());
  }
  // Names sort by character code, so the capital "C" (0x43) comes before "a" (0x61), and "a.tvf"
  // comes before the longer name that starts with it.
  EXPECT_EQ(names, (std::vector<std::string>{"C.txt", "a.tvf", "a.tvf.bak", "b.tvf"}));
  // Without sorting the order is not defined, so only the number of files is compared.
  EXPECT_EQ(folder.scan(Directory::Unsorted).size(), 4u);
}

TEST(FilesystemTest, WorkingDirectoryChangesAreScopedAndFailuresReported)
{
  // Declared before the scoped change, so the working directory is restored before this folder is
  // deleted.
  TemporaryDirectory temporary;
  ASSERT_TRUE(temporary.isValid());
  Directory const before = Directory::current();
  {
    ScopedCurrentDirectory scoped(temporary.directory());
    EXPECT_TRUE(scoped.isActive());
    EXPECT_EQ(Directory::current(), temporary.directory().makeAbsolute());
    // Relative paths resolve against the directory in effect at the time of the call.
    EXPECT_EQ(Path("x.tvf").makeAbsolute(), temporary.directory() / "x.tvf");
  }
  EXPECT_EQ(Directory::current(), before);

  EXPECT_FALSE(Directory::setCurrent(Directory(temporary.directory() / "missing")));
  EXPECT_FALSE(Directory::setCurrent(Directory()));
  // A change that fails leaves the object inactive and the working directory as it was.
  ScopedCurrentDirectory failed(Directory(temporary.directory() / "missing"));
  EXPECT_FALSE(failed.isActive());
  EXPECT_EQ(Directory::current(), before);
}
