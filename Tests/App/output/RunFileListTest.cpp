// SPDX-License-Identifier: Apache-2.0
// The list at the end of a run's summary: what it records of each file, and which lists are believed.
#include "App/output/RunFileList.h"

#include "Support/TextFiles.h"
#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Tarvonix;
using App::FileIdentity;
using App::RunFileList;
using Testing::writeText;

namespace RunFileListTestFile
{
  namespace
  {
    // gtest builds a new fixture for each test, so a summary.txt left by one test cannot be read
    // by another.
    class RunFileListTest : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        ASSERT_TRUE(m_root.isValid());
        // Links in the path are resolved here because inputKey follows links and one test compares
        // its result with a path below folder(). If the temporary directory were itself reached
        // through a link, the two strings would differ for the same file.
        m_folder = std::filesystem::canonical(m_root.directory().stdPath());
      }
      std::filesystem::path const& folder() const { return m_folder; }

      /// A summary as a run writes it, listing `entries`.
      std::string summaryListing(std::vector<RunFileList::Entry> const& entries) const
      {
        std::string const text = "Result of Test.Translate:\nfinal similarity: 1\n";
        // The section is made from the very text it is appended to: read() calls a list intact
        // only while the lines before it are unchanged, as the case of an added line shows.
        return text + RunFileList::section(text, "2026-12-14 20:07:10 UTC", entries);
      }

    private:
      Filesystem::TemporaryDirectory m_root{"tarvonix-run-file-list"};
      std::filesystem::path m_folder;
    };
  } // namespace

  TEST_F(RunFileListTest, ReadsBackWhatItListedAndTellsAChangedOrForeignListApart)
  {
    writeText(folder() / "moving.tvf", "pose");
    writeText(folder() / "marker.tvf", "marker");
    writeText(folder() / "moving.mhd", "header");
    writeText(folder() / "moving.raw", "data");
    // "name with spaces.txt" is not on the disk; its identity is made by hand, with inode 1, size
    // 2 and a time of -1.5 s, to cover a fraction of a second before the epoch. The last entry is
    // a data file tied to its header through partOf.
    std::vector<RunFileList::Entry> const entries = {
        {"moving.tvf", FileIdentity::of(folder() / "moving.tvf", true), true, {}},
        {"marker.tvf", FileIdentity::of(folder() / "marker.tvf", true), false, {}},
        {"name with spaces.txt", FileIdentity{1, 2, -1'500'000'000, {}}, false, {}},
        {"moving.mhd", FileIdentity::of(folder() / "moving.mhd", true), false, {}},
        {"moving.raw", FileIdentity::of(folder() / "moving.raw", true), true, "moving.mhd"},
    };
    // Two empty optionals compare equal, so the loop below would also pass if no identity had been
    // taken.
    ASSERT_TRUE(entries[0].written && !entries[0].written->digest.empty());
    std::string const listing = summaryListing(entries);
    std::filesystem::path const summary = folder() / "summary.txt";
    writeText(summary, listing);

    RunFileList const list = RunFileList::read(summary);
    EXPECT_TRUE(list.intact);
    EXPECT_EQ(list.written, "2026-12-14 20:07:10 UTC");
    ASSERT_EQ(list.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
      EXPECT_EQ(list.entries[i].name, entries[i].name);
      EXPECT_EQ(list.entries[i].written, entries[i].written);
      EXPECT_EQ(list.entries[i].replacedAFile, entries[i].replacedAFile);
      EXPECT_EQ(list.entries[i].partOf, entries[i].partOf);
    }
    EXPECT_TRUE(list.entries[0].written->matches(folder() / "moving.tvf"));

    struct Case
    {
      char const* name;
      std::string text;
    };
    std::string oneByteChanged = listing;
    // The byte after "size=" is the first digit of the first record's size. Flipping its lowest
    // bit gives another digit, such as '5' for '4', so the record stays well formed and reading it
    // alone cannot reveal the edit.
    oneByteChanged[oneByteChanged.find("size=") + 5] ^= 1;
    Case const changed[] = {
        {"a record edited", oneByteChanged},
        {"a line added to the summary", "a note\n" + listing},
        {"a list written by hand", "Files of this run, written today (…):\n  marker.tvf\n  moving.tvf\n"},
        {"the list an older version wrote",
         "Files of this run (a later run into this folder replaces them as a set):\n  marker.tvf\n  summary.txt\n"},
    };
    for (Case const& c : changed)
    {
      SCOPED_TRACE(c.name);
      writeText(summary, c.text);
      RunFileList const read = RunFileList::read(summary);
      EXPECT_FALSE(read.intact);
      EXPECT_FALSE(read.entries.empty()) << "its names are still read, to say why they stay";
    }

    // A summary that is a link, here to an intact list, is not read at all.
    writeText(folder() / "other.txt", listing);
    // create_symlink throws if the path exists, so the summary has to go first.
    std::filesystem::remove(summary);
    std::filesystem::create_symlink(folder() / "other.txt", summary);
    RunFileList const linked = RunFileList::read(summary);
    EXPECT_FALSE(linked.intact);
    EXPECT_TRUE(linked.entries.empty());
  }

  TEST_F(RunFileListTest, NamesTheRunsInputsWhereTheyAreAndTellsTheSameInputsApartFromOthers)
  {
    std::filesystem::create_directories(folder() / "data");
    for (char const* name : {"fixed.nii", "moving.nii", "other.nii"})
      std::ofstream(folder() / "data" / name) << name;
    // The moving image is given through a link, so its key has to be the target's path; the case
    // that names data/moving.nii directly relies on both giving one key.
    std::filesystem::create_symlink(folder() / "data" / "moving.nii", folder() / "link.nii");
    std::vector<std::string> const inputs = {RunFileList::inputKey(folder() / "data" / "fixed.nii"),
                                             RunFileList::inputKey(folder() / "link.nii")};
    EXPECT_EQ(inputs[1], (folder() / "data" / "moving.nii").string()) << "a link counts where it leads";
    std::string const text = "Result of Test.Translate:\n";
    // The stream is a temporary, closed at the end of this statement, so the whole text is written
    // before read() opens the file. The listed output shares its file name with an input, so
    // mixing up the two lists would show in the checks below.
    std::ofstream(folder() / "summary.txt")
        << text + RunFileList::section(text, "now", {{"moving.nii", std::nullopt, false, {}}}, inputs);
    RunFileList const list = RunFileList::read(folder() / "summary.txt");
    EXPECT_TRUE(list.intact);
    ASSERT_TRUE(list.inputs);
    EXPECT_EQ(*list.inputs, inputs);
    ASSERT_EQ(list.entries.size(), 1u) << "the inputs are not files of the run";

    struct Case
    {
      char const* name;
      std::vector<std::filesystem::path> given;
      bool same;
    };
    // Inputs are compared as a sequence of keys: the spelling of a path does not count, but the
    // order does, since fixed and moving image are not interchangeable, and so does the number.
    Case const cases[] = {
        {"the same paths", {folder() / "data" / "fixed.nii", folder() / "link.nii"}, true},
        {"other spellings of them", {folder() / "data" / "." / "fixed.nii", folder() / "data" / "moving.nii"}, true},
        {"another moving image", {folder() / "data" / "fixed.nii", folder() / "data" / "other.nii"}, false},
        {"the same in the other order", {folder() / "data" / "moving.nii", folder() / "data" / "fixed.nii"}, false},
        {"one of them", {folder() / "data" / "fixed.nii"}, false},
    };
    for (Case const& c : cases)
      EXPECT_EQ(list.isOfInputs(c.given), c.same) << c.name;

    // A list that does not name its inputs (an earlier version's) is of no inputs the run knows.
    std::ofstream(folder() / "summary.txt", std::ios::trunc)
        << text + RunFileList::section(text, "now", {{"moving.nii", std::nullopt, false, {}}});
    // Without the last argument the list has no inputs, which must not make it less intact. Even
    // the paths that matched above must then not match.
    RunFileList const unnamed = RunFileList::read(folder() / "summary.txt");
    EXPECT_TRUE(unnamed.intact);
    EXPECT_FALSE(unnamed.inputs);
    EXPECT_FALSE(unnamed.isOfInputs(cases[0].given));
  }

  TEST_F(RunFileListTest, OnlyPlainNamesInTheSummarysOwnFolderAreTaken)
  {
    // A name ends at a tab, or at the end of the line where no record follows, so spaces belong to
    // it. The first seven rows must be dropped: a path, a leading dot, a control character or an
    // empty name disqualifies them. The escape \x01 ends before the 'n' because that is no hex
    // digit; a following letter from a to f would become part of it.
    std::string const text = "Files of this run, written 2026-12-14 20:07:10 UTC (…):\n"
                             "  ../x\n"
                             "  /etc/passwd\n"
                             "  a/b\n"
                             "  .hidden\n"
                             "  ..\n"
                             "  a\x01name\n"
                             "  \n"
                             "  plain.txt\tsize=1 modified=0.000000000 inode=2\n"
                             "  kept name.nii.gz\n";
    writeText(folder() / "summary.txt", text);
    RunFileList const list = RunFileList::read(folder() / "summary.txt");
    std::vector<std::string> names;
    for (RunFileList::Entry const& entry : list.entries)
      names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"plain.txt", "kept name.nii.gz"}));
    ASSERT_TRUE(list.entries[0].written);
    // The record gives size first, but the identity holds inode, size, then time in nanoseconds,
    // so size=1 and inode=2 become {2, 1, 0}.
    EXPECT_EQ(*list.entries[0].written, (FileIdentity{2, 1, 0, {}}));

    // A name with a line break, a tab or a backslash is listed escaped on its one line, and reads back as it is.
    std::vector<RunFileList::Entry> const odd = {
        {"line\nbreak.txt", FileIdentity{3, 1, 0, {}}, false, {}},
        {"tab\tand\\slash.raw", FileIdentity{4, 1, 0, {}}, false, "line\nbreak.txt"}};
    std::string const section = RunFileList::section("", "now", odd);
    // Unescaped, the break would split the record and leave "break.txt" as a line of its own.
    EXPECT_EQ(section.find("line\nbreak"), std::string::npos) << section;
    writeText(folder() / "summary.txt", section);
    RunFileList const escaped = RunFileList::read(folder() / "summary.txt");
    EXPECT_TRUE(escaped.intact);
    ASSERT_EQ(escaped.entries.size(), 2u);
    for (std::size_t i = 0; i < odd.size(); ++i)
    {
      EXPECT_EQ(escaped.entries[i].name, odd[i].name);
      EXPECT_EQ(escaped.entries[i].written, odd[i].written);
      EXPECT_EQ(escaped.entries[i].partOf, odd[i].partOf);
    }
  }

  TEST_F(RunFileListTest, AnIdentityReadsBackAndTellsARewriteApart)
  {
    std::filesystem::path const file = folder() / "image.nii";
    writeText(file, "voxels");
    std::optional<FileIdentity> const identity = FileIdentity::of(file, true);
    ASSERT_TRUE(identity);
    EXPECT_EQ(FileIdentity::parse(identity->text()), identity);
    EXPECT_TRUE(identity->matches(file));

    // The same size and time, other bytes: only the digest shows it.
    writeText(file, "VOXELS");
    std::filesystem::last_write_time(file, std::filesystem::file_time_type(std::chrono::nanoseconds(0)));
    FileIdentity sameTime = *identity;
    // Inode and size survive the rewrite; with the new time copied in as well, the digest is the
    // one thing left that differs.
    sameTime.modifiedNs = FileIdentity::of(file, false)->modifiedNs;
    EXPECT_FALSE(sameTime.matches(file));
    sameTime.digest.clear();
    EXPECT_TRUE(sameTime.matches(file)) << "without a digest, inode, size and time decide";

    // The texts fail through missing fields, a fraction without nine digits, a size that is no
    // number, a digest that is too short, or an unknown field. None may give a half-filled
    // identity.
    for (char const* text : {"", "size=1", "size=1 modified=1.5 inode=2", "size=x modified=1.000000000 inode=2",
                             "size=1 modified=1.000000000 inode=2 blake2b=abc", "size=1 modified=1.000000000 inode=2 x=1"})
      EXPECT_FALSE(FileIdentity::parse(text)) << text;
  }
} // namespace RunFileListTestFile
