// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResults.h"

#include "ResultsTestSupport.h"
#include "TarvonixLib/DeformationTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixLib/data/PointsStorageComponent.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Tarvonix;
using Testing::resultsImage;

namespace
{
  // Three translations and three angles in degrees describe this pose completely, so a results
  // file can hold it as six values.
  Eigen::Matrix4d const kRigid = Pose::eulerToMat(Eigen::Vector3d(4.0, -2.0, 7.0), Eigen::Vector3d(5.0, 10.0, -15.0));

  Eigen::Matrix4d scaledPose()
  {
    // Columns of a rotation have length 1. Stretching the first to 1.001 makes a pose that six
    // values cannot express, small as the change is. The last row stays 0 0 0 1, because its entry
    // in this column is 0.
    Eigen::Matrix4d pose = kRigid;
    pose.col(0) *= 1.001;
    return pose;
  }

  // Checks saving and loading on the results model alone, without a panel. Each test has a folder
  // of its own and reads files that save() wrote or that writeXml() put together by hand, which
  // covers trees save() would not write.
  class RegistrationResultsFile : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    /// Writes a results file whose tree is `xml` inside the root element.
    void writeXml(std::string const& name, std::string const& content) const
    {
      // The content is written as it is, without escaping or checking, so a test can also pass a
      // broken tree. The temporary stream closes at the end of the statement, so the file is
      // complete before it is read.
      std::ofstream(path(name)) << "<?xml version=\"1.0\"?>\n<properties>" << content << "</properties>\n";
    }

    Filesystem::TemporaryDirectory m_folder{"tarvonix-results-file"};
  };
} // namespace

TEST_F(RegistrationResultsFile, RoundTripKeepsResultsPosesDeformationsAndPointSets)
{
  auto fixed = resultsImage(1, "fixed");
  auto moving = resultsImage(2, "moving");
  auto deformed = resultsImage(3, "deformed");
  // Two of the three images get a source; "deformed" gets none, which is why two sources are
  // expected after reading.
  Testing::storeWithSource(*fixed, path("fixed.tvf"), "IO.TarvonixFile");
  Testing::storeWithSource(*moving, path("moving.nii.gz"), "IO.ImageFile");
  // Poses, deformation and points are all set before add(), which records the state the images
  // have at that moment.
  moving->setMatrix(kRigid);
  deformed->setMatrix(scaledPose());
  deformed->setDeformation(std::shared_ptr<Deformation>(Testing::sampleDense(*deformed->get())), -1);
  deformed->components().getOrCreate<PointsStorageComponent>().setPoints("tips", {{1, 2, 3}});

  RegistrationResults written;
  written.add({fixed.get(), moving.get()}, "rigid", false, Properties());
  written.add({fixed.get(), deformed.get()}, "dense", false, Properties());
  written.setGroundTruth(0, true);
  ASSERT_TRUE(written.save(path("results.vqr"), false));
  // The deformation images go into a companion file, named after the results file with ".tvf"
  // appended.
  EXPECT_TRUE(Filesystem::File(path("results.vqr.tvf")).exists());

  // The tree is read directly first, which checks the written format itself; a round trip alone
  // would not notice an error that save() and load() share.
  std::unique_ptr<Properties> tree = PropertiesIO::loadFromXML(path("results.vqr"));
  ASSERT_TRUE(tree);
  Properties const* block = tree->subProperties("Algorithms")->subProperties("Reg.RegistrationResults");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->paramText("deformationFile"), "results.vqr.tvf");
  auto const entries = block->subPropertiesAll("Entry");
  ASSERT_EQ(entries.size(), 2u);
  std::vector<double> pose;
  // The second data block of the first entry belongs to "moving", whose rigid pose takes 6 values;
  // that of the second entry belongs to "deformed", whose scaled pose needs the full 16.
  entries[0]->subPropertiesAll("Data")[1]->param("pose", pose);
  EXPECT_EQ(pose.size(), 6u);
  entries[1]->subPropertiesAll("Data")[1]->param("pose", pose);
  EXPECT_EQ(pose.size(), 16u);
  // The source lies in the folder of the results file, so its location is written relative to it.
  EXPECT_EQ(tree->subProperties("Algorithms")->subProperties("IO.TarvonixFile")->paramText("location"), "fixed.tvf");

  // The working directory belongs to the whole process, so load() has to leave it as it was
  // however it resolves relative paths.
  Filesystem::Directory const before = Filesystem::Directory::current();
  RegistrationResults read;
  ASSERT_EQ(read.load(path("results.vqr")), 2);
  EXPECT_EQ(Filesystem::Directory::current(), before);
  ASSERT_EQ(read.results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
  {
    EXPECT_EQ(read.results[i].name, written.results[i].name);
    EXPECT_EQ(read.results[i].isGroundTruth, written.results[i].isGroundTruth);
    ASSERT_EQ(read.results[i].dataResults.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k)
    {
      auto const& r = read.results[i].dataResults[k];
      auto const& w = written.results[i].dataResults[k];
      EXPECT_EQ(r.hash, w.hash);
      // Compared with a tolerance, since a six-value pose goes through angles and back.
      EXPECT_TRUE(r.pose.isApprox(w.pose, 1e-9)) << r.pose << "\n" << w.pose;
      EXPECT_EQ(r.deformationID, w.deformationID);
      EXPECT_TRUE(r.deformation.compareWith(w.deformation));
      // Only the presence of the image is compared here.
      EXPECT_EQ(r.deformationImage != nullptr, w.deformationImage != nullptr);
      EXPECT_TRUE(r.pointSets.compareWith(w.pointSets));
      // load() is given no images, so the records are identified by hash and point to no data yet.
      EXPECT_EQ(r.data, nullptr);
    }
    EXPECT_EQ(read.results[i].sourcePath, Filesystem::Path(path("results.vqr")).makeAbsolute());
  }
  EXPECT_EQ(read.results[1].pointSetNames(), std::vector<std::string>{"tips"});
  ASSERT_EQ(read.dataSources.size(), 2u);
  for (auto const& [hash, source] : read.dataSources)
    EXPECT_TRUE(source.info.path == path("fixed.tvf") || source.info.path == path("moving.nii.gz")) << source.info.path;
  EXPECT_EQ(read.sourcePath(), Filesystem::Path(path("results.vqr")).makeAbsolute());

  // Reading the same file again adds nothing.
  Log::ScopedCapture log;
  // The return value counts the results in the file, not those added: it is 2 again although the
  // model does not grow.
  EXPECT_EQ(read.load(path("results.vqr")), 2);
  EXPECT_EQ(read.results.size(), 2u);
  EXPECT_TRUE(log.sink().containsText("because it is already present"));
}

TEST_F(RegistrationResultsFile, AFileReadThroughALinkFindsItsDeformationsWhereItReallyIs)
{
  auto fixed = resultsImage(1, "fixed");
  auto deformed = resultsImage(3, "deformed");
  deformed->setDeformation(std::shared_ptr<Deformation>(Testing::sampleDense(*deformed->get())), -1);
  RegistrationResults written;
  written.add({fixed.get(), deformed.get()}, "dense", false, Properties());
  std::filesystem::create_directories(path("real"));
  std::filesystem::create_directories(path("elsewhere"));
  // The companion results.vqr.tvf is written into "real", beside the file itself.
  ASSERT_TRUE(written.save(path("real/results.vqr"), false));
  // The link has another folder and another name, so neither "elsewhere" nor a name built from
  // "study.vqr" leads to the companion. load() has to follow the link before it looks.
  std::filesystem::create_symlink(path("real/results.vqr"), path("elsewhere/study.vqr"));

  RegistrationResults read;
  ASSERT_EQ(read.load(path("elsewhere/study.vqr")), 1);
  ASSERT_EQ(read.results[0].dataResults.size(), 2u);
  EXPECT_NE(read.results[0].dataResults[1].deformationImage, nullptr);
  EXPECT_TRUE(read.results[0].dataResults[1].deformation.compareWith(written.results[0].dataResults[1].deformation));
}

TEST_F(RegistrationResultsFile, WithoutDeformationImagesNoDataFileIsWrittenOrNamed)
{
  auto image = resultsImage(1);
  RegistrationResults written;
  written.add({image.get()}, "r", false, Properties());
  ASSERT_TRUE(written.save(path("plain.vqr"), false));
  EXPECT_FALSE(Filesystem::File(path("plain.vqr.tvf")).exists());
  RegistrationResults read;
  // Capturing starts before the load; a companion that was named but absent would show up in this
  // log.
  Log::ScopedCapture log;
  EXPECT_EQ(read.load(path("plain.vqr")), 1);
  EXPECT_FALSE(log.sink().containsText("Deformation"));
}

TEST_F(RegistrationResultsFile, AFailedSaveKeepsTheFormerFile)
{
  auto image = resultsImage(1);
  RegistrationResults model;
  model.add({image.get()}, "r", false, Properties());
  ASSERT_TRUE(model.save(path("kept.vqr"), false));
  std::string const before = Filesystem::File(path("kept.vqr")).readAll().has_value() ? "read" : "";
  std::filesystem::create_directory(path("kept.vqr.dir"));
  // A folder in the way of the file cannot be replaced by it.
  EXPECT_FALSE(model.save(path("kept.vqr.dir"), false));
  EXPECT_TRUE(std::filesystem::is_directory(path("kept.vqr.dir")));
  // The distance from an iterator to the default one counts the folder's entries: the saved file
  // and the blocking folder make 2, and a leftover temporary file would make 3.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder.directory().stdPath()), {}), 2)
      << "no temporary file is left behind";
  EXPECT_EQ(before, "read");
}

TEST_F(RegistrationResultsFile, ASaveWhoseDeformationImagesCannotBeWrittenFailsAndWritesNoFileWithoutThem)
{
  auto fixed = resultsImage(1, "fixed");
  auto deformed = resultsImage(3, "deformed");
  deformed->setDeformation(std::shared_ptr<Deformation>(Testing::sampleDense(*deformed->get())), -1);
  RegistrationResults model;
  model.add({fixed.get(), deformed.get()}, "dense", false, Properties());
  // A folder in the way of the companion file, as a full disk would stop it.
  std::filesystem::create_directory(path("study.vqr.tvf"));
  Log::ScopedCapture log;
  // save() has to know that the companion failed before it puts the results file in place;
  // otherwise the file would name images that do not exist.
  EXPECT_FALSE(model.save(path("study.vqr"), false));
  EXPECT_FALSE(std::filesystem::exists(path("study.vqr"))) << "a results file without its deformations loses them";
  EXPECT_TRUE(log.sink().containsText(path("study.vqr.tvf"))) << "the writer said why";
}

TEST_F(RegistrationResultsFile, ReadsTheToleratedVariants)
{
  struct Case
  {
    std::string name;
    std::string xml;
    // What load() returns: -1 for a refused file, otherwise the number of entries read.
    int expected;
    std::string logged; ///< a text some log line holds, or empty
  };
  // Opens the results block without closing it; the cases that use it close it themselves.
  std::string const results = R"(<block name="Reg.RegistrationResults">)";
  // A missing results block is an error (-1), while an empty one is a valid file with 0 results.
  // Version 37 counts as newer, but that only gives a log message, and the one entry is still
  // read.
  std::vector<Case> const cases = {
      {"no algorithms", R"(<param name="workspaceVersion" type="int" value="36"/>)", -1,
       "doesn't contain Registration"},
      {"no results block", R"(<block name="Algorithms"><block name="IO.TarvonixFile"/></block>)", -1,
       "registrationResultsHash"},
      {"no entries", "<block name=\"Algorithms\">" + results + "</block></block>", 0, ""},
      {"newer version",
       R"(<param name="workspaceVersion" type="int" value="37"/><block name="Algorithms">)" + results +
           R"(<block name="Entry"/></block></block>)",
       1, "has a newer version"},
      {"not a tree", R"(<param name="x")", -1, "doesn't have the correct format"},
  };
  for (Case const& c : cases)
  {
    writeXml("case.vqr", c.xml);
    // A new model and a new capture for each case, so results or messages of an earlier case
    // cannot satisfy a later one.
    RegistrationResults model;
    Log::ScopedCapture log;
    EXPECT_EQ(model.load(path("case.vqr")), c.expected) << c.name;
    if (!c.logged.empty())
    {
      EXPECT_TRUE(log.sink().containsText(c.logged)) << c.name;
    }
  }
}

TEST_F(RegistrationResultsFile, APoseOfSixOrSixteenValuesIsReadAndAnyOtherRefusesTheFile)
{
  // Writes one entry with two data blocks: the first has hash 7 and no pose, the second has hash 8
  // and the given pose. It returns the path so that the call can stand inside load(), which then
  // reads the file just written.
  auto const file = [this](std::string const& pose, std::string const& type = "doubleList")
  {
    writeXml("poses.vqr", R"(<block name="Algorithms"><block name="Reg.RegistrationResults"><block name="Entry">
        <param name="name" value="edited"/><block name="Data"><param name="hash" type="uint64" value="7"/></block>
        <block name="Data"><param name="hash" type="uint64" value="8"/>
        <param name="pose" type=")" +
                              type + R"(" value=")" + pose + R"("/></block>
        </block></block></block>)");
    return path("poses.vqr");
  };
  {
    RegistrationResults model;
    ASSERT_EQ(model.load(file("1 2 3 0 0 90")), 1);
    auto const& data = model.results[0].dataResults;
    ASSERT_EQ(data.size(), 2u);
    EXPECT_TRUE(data[0].pose.isIdentity()) << "a data block without a pose";
    // The six values are the translation (1, 2, 3) followed by the angles about x, y and z, here
    // 90 degrees about z.
    EXPECT_TRUE(data[1].pose.isApprox(Pose::eulerToMat({1, 2, 3, 0, 0, 90}), 1e-12));
    Eigen::Matrix4d affine = Pose::eulerToMat({1, 2, 3, 10, 0, 0});
    // A rotation about x leaves the first row at 1 0 0, so this element becomes 1.5 and the pose
    // stretches x, which six values cannot hold.
    affine(0, 0) *= 1.5;
    std::string values;
    // The values are written row by row, the order in which the file holds a matrix. fmt prints a
    // double with as many digits as are needed to read the same number back.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        values += fmt::format("{} ", affine(r, c));
    ASSERT_EQ(model.load(file(values)), 1);
    // The second load appends to the same model. Name and hashes are the same as before, but the
    // pose differs, so the entry is not taken for a duplicate and stands at index 1.
    EXPECT_TRUE(model.results[1].dataResults[1].pose.isApprox(affine, 1e-12));
  }
  // An edited or damaged pose is no pose: the file is refused whole, naming the entry, the data and the defect.
  struct Case
  {
    std::string pose;
    // The type attribute of the pose parameter, so a case can also store it as something other
    // than a list of numbers.
    std::string type;
    // The rest of the log message, after the part that names the entry and the data.
    std::string said;
  };
  // The cases go from the shape of the list to its meaning: count, type, finite values, limits of
  // translation and angle, then the matrix. In a matrix the last four values are the last row. The
  // scaling is judged by direction: 1e-13 along z or 2000 along x is refused although the other
  // axes keep 1, while the factor 1.5 above was read.
  std::vector<Case> const cases = {
      {"4.5 -3", "doubleList", "has 2 values, where a pose has 6"},
      {"1 2 3 4 5 6 7 8 9", "doubleList", "has 9 values"},
      {"hello", "string", "is not a list of numbers"},
      {"nan 0 0 0 0 0", "doubleList", "holds a value that is not a finite number"},
      {"1e300 0 0 0 0 0", "doubleList", "translates by (1e+300, 0, 0) mm, beyond the limit of 1e+07 mm per axis"},
      {"0 0 0 1e300 0 0", "doubleList", "rotates by 1e+300 deg about x, beyond the limit of 1e+07 deg per angle"},
      {"0 0 0 0 -2e7 0", "doubleList", "rotates by -2e+07 deg about y, beyond the limit of 1e+07 deg per angle"},
      {"1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 1", "doubleList", "has the last row 0 0 1 1, where a pose has 0 0 0 1"},
      {"1 0 0 0 0 1 0 0 0 0 0 0 0 0 0 1", "doubleList", "has a 3 x 3 part that cannot be inverted"},
      {"1e-4 0 0 0 0 1e-4 0 0 0 0 1e-4 0 0 0 0 1", "doubleList", "has a 3 x 3 part that scales by 0.0001"},
      {"1 0 0 0 0 1 0 0 0 0 1e-13 0 0 0 0 1", "doubleList", "has a 3 x 3 part that scales by 1e-13"},
      {"2000 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "doubleList", "has a 3 x 3 part that scales by 2000"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.pose);
    Log::ScopedCapture log;
    RegistrationResults model;
    // The first data block of the entry is fine, yet nothing of the file is kept: load() returns
    // -1 and the model stays empty.
    EXPECT_EQ(model.load(file(c.pose, c.type)), -1);
    EXPECT_TRUE(model.results.empty());
    // The message counts from 1: "data 2" is the block with hash 8, and "registration result 1" is
    // the only entry.
    EXPECT_TRUE(log.sink().containsText("The pose of data 2 (hash 8) of registration result 1 \"edited\" " + c.said))
        << (log.sink().records().empty() ? std::string() : log.sink().records().back().message);
  }
}

TEST_F(RegistrationResultsFile, OlderTreesReadTheirPerResultDeformationFiles)
{
  std::filesystem::create_directory(path("deformations"));
  auto field = resultsImage(5);
  auto dense = Testing::sampleDense(*field->get());
  std::shared_ptr<SharedImageSet> const fieldSet = dense->supportingImages();
  // write() returns an error text, so an empty one means success. The file is named after the
  // result with the space replaced: "old one" is looked up as old_one.tvf.
  ASSERT_EQ(TarvonixFile::write({fieldSet.get()}, path("deformations/old_one.tvf")), "");
  // In this older form a folder is named instead of one companion file, and a flag says that a
  // deformation exists. "old one" has its file in that folder, "missing" has none.
  writeXml("older.vqr", R"(<block name="Algorithms"><block name="Reg.RegistrationResults">
      <param name="deformationStorageDir" type="path" value="deformations"/>
      <block name="Entry"><param name="name" value="old one"/>
        <block name="Data"><param name="hasDenseDeformation" type="bool" value="true"/><param name="name" value="img"/></block>
      </block>
      <block name="Entry"><param name="name" value="missing"/>
        <block name="Data"><param name="hasDenseDeformation" type="bool" value="true"/><param name="name" value="lost"/></block>
      </block></block></block>)");
  RegistrationResults model;
  Log::ScopedCapture log;
  // Both entries count, because a deformation file that cannot be found costs the record its
  // deformation but not the result.
  ASSERT_EQ(model.load(path("older.vqr")), 2);
  auto const& found = model.results[0].dataResults[0];
  // The older block holds no ID; load() fills it in once the file was found.
  EXPECT_EQ(found.deformationID, "GlDenseDeformation");
  EXPECT_TRUE(found.deformationImage);
  EXPECT_EQ(found.name, "img");
  // Without an image the ID stays empty, so the record does not claim a deformation it lacks.
  EXPECT_TRUE(model.results[1].dataResults[0].deformationID.empty());
  EXPECT_TRUE(log.sink().contains(Log::Error, "RegistrationResults", "Cannot find deformation file for 'lost'"));

  // Written again, the records keep the names they alone are found by.
  ASSERT_TRUE(model.save(path("again.vqr"), false));
  RegistrationResults again;
  ASSERT_EQ(again.load(path("again.vqr")), 2);
  EXPECT_EQ(again.results[0].dataResults[0].name, "img");
  EXPECT_EQ(again.results[1].dataResults[0].name, "lost");
}

TEST_F(RegistrationResultsFile, DataFilesNamedOutsideTheFolderAreNotRead)
{
  Filesystem::TemporaryDirectory elsewhere("tarvonix-results-elsewhere");
  auto field = resultsImage(5);
  // The named file exists and is complete, so only its place can be the reason that it is not
  // read.
  ASSERT_EQ(TarvonixFile::write({field.get()}, elsewhere.directory().string() + "/d.tvf"), "");
  // Leads out of the results folder and into the other one, which works as both temporary folders
  // have the same parent.
  std::string const outside = "../" + elsewhere.directory().filename() + "/d.tvf";
  // Tries both ways of naming an outside file, relative through ".." and absolute.
  for (std::string const& named : {outside, elsewhere.directory().string() + "/d.tvf"})
  {
    writeXml("outside.vqr", R"(<block name="Algorithms"><block name="Reg.RegistrationResults">
        <param name="deformationFile" type="path" value=")" +
                                named + R"("/><block name="Entry"><block name="Data">
        <param name="deformationID" value="GlDenseDeformation"/><param name="deformationImage" type="bool" value="true"/>
        </block></block></block></block>)");
    RegistrationResults model;
    Log::ScopedCapture log;
    // The result itself is still read; it loses only the deformation, image and ID alike.
    ASSERT_EQ(model.load(path("outside.vqr")), 1) << named;
    EXPECT_FALSE(model.results[0].dataResults[0].deformationImage) << named;
    EXPECT_TRUE(model.results[0].dataResults[0].deformationID.empty());
    EXPECT_TRUE(log.sink().containsText("lies outside the folder of the results file")) << named;
  }
}

TEST_F(RegistrationResultsFile, SourcesKeepTheFirstBlockPerHashAndResolveAgainstTheFileFolder)
{
  // Four source blocks: two share hash 7, one has hash 8 with an index and a name, and one has no
  // hash.
  writeXml("sources.vqr", R"(<block name="Algorithms">
      <block name="IO.TarvonixFile"><param name="location" value="a.tvf"/>
        <param name="registrationResultsHash" type="uint64" value="7"/><param name="registrationResultsIndex" type="int" value="0"/></block>
      <block name="IO.ImageFile"><param name="filename" value="file:///data/b.nii?x=1"/>
        <param name="registrationResultsHash" type="uint64" value="7"/><param name="registrationResultsIndex" type="int" value="0"/></block>
      <block name="IO.ImageFile"><param name="filename" value="file:///data/c.nii?x=1"/>
        <param name="registrationResultsHash" type="uint64" value="8"/><param name="registrationResultsIndex" type="int" value="2"/>
        <param name="registrationResultsName" value="see"/></block>
      <block name="IO.ImageFile"><param name="location" value="d.nii"/></block>
      <block name="Reg.RegistrationResults"/></block>)");
  RegistrationResults model;
  Log::ScopedCapture log;
  // The results block is empty, so the count is 0, but the sources are read all the same.
  ASSERT_EQ(model.load(path("sources.vqr")), 0);
  // Four blocks leave two sources: the second block of hash 7 gives way to the first, and the
  // block without a hash is logged and left out.
  ASSERT_EQ(model.dataSources.size(), 2u);
  // A relative location is resolved against the folder of the results file, not against the
  // working directory.
  EXPECT_EQ(model.dataSources.at(7).info.path, Filesystem::Path(path("a.tvf")).makeAbsolute().string());
  EXPECT_EQ(model.dataSources.at(7).info.readerName, "IO.TarvonixFile");
  EXPECT_EQ(model.dataSources.at(8).info.path, "/data/c.nii?x=1");
  EXPECT_EQ(model.dataSources.at(8).info.indexInFile, 2);
  EXPECT_EQ(model.dataSources.at(8).name, "see");
  EXPECT_TRUE(log.sink().containsText("doesn't contain 'registrationResultsHash'"));
}

TEST_F(RegistrationResultsFile, PathsAreMadeRelativeAndAbsolute)
{
  // The test creates no such folder; the expected results follow from the path texts alone.
  Filesystem::Directory const base("/data/study");
  EXPECT_EQ(RegistrationResults::makePathRelative("/data/study/a/b.tvf", base), "a/b.tvf");
  // The prefix goes first, leaving /data/study/b.tvf, which is then shortened to b.tvf.
  EXPECT_EQ(RegistrationResults::makePathRelative("file:///data/study/b.tvf", base), "b.tvf");
  // Without a base folder there is nothing to be relative to, and the path stays absolute.
  EXPECT_EQ(RegistrationResults::makePathRelative("/data/study/b.tvf", std::nullopt), "/data/study/b.tvf");
  // Joined to /data/study/a/../b.tvf, in which "a/.." cancels out.
  EXPECT_EQ(RegistrationResults::makePathAbsolute("a/../b.tvf", base), "/data/study/b.tvf");
  // A path that is already absolute ignores the base and is only tidied: the "." goes.
  EXPECT_EQ(RegistrationResults::makePathAbsolute("/x/./y.tvf", base), "/x/y.tvf");
}
