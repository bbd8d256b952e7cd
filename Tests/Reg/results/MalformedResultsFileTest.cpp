// SPDX-License-Identifier: Apache-2.0
// Results files are untrusted: damaged or hostile files give a warning and -1 or a count, never a crash, and bind
// nothing.
#include "Reg/results/RegistrationResults.h"

#include "ResultsTestSupport.h"
#include "TarvonixLib/DeformationTestSupport.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

using namespace Tarvonix;
using Testing::resultsImage;

namespace
{
  class MalformedResultsFile : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(m_folder.isValid());
      auto fixed = resultsImage(1, "fixed");
      auto moving = resultsImage(2, "moving");
      Testing::storeWithSource(*fixed, path("fixed.tvf"), "Test.CountingReader");
      moving->setDeformation(std::shared_ptr<Deformation>(Testing::sampleDense(*moving->get())), -1);
      RegistrationResults model;
      model.add({fixed.get(), moving.get()}, "r", false, Properties());
      model.add({moving.get()}, "s", true, Properties());
      ASSERT_TRUE(model.save(path("valid.vqr"), true));
      m_xml = read("valid.vqr");
      m_companion = read("valid.vqr.tvf");
      ASSERT_FALSE(m_companion.empty());
    }

    std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    std::string read(std::string const& name) const
    {
      std::ifstream in(path(name), std::ios::binary);
      return {std::istreambuf_iterator<char>(in), {}};
    }

    void write(std::string const& name, std::string const& content) const
    {
      std::ofstream(path(name), std::ios::binary) << content;
    }

    /// Loads the pair as it stands: the outcome is `expected` (-1 when the file is refused) and nothing is bound or
    /// read.
    void expectCleanLoad(std::string const& what, int expected) { expectCleanLoad(what, expected, expected); }

    /// The same for an outcome that may lie anywhere in [lowest, highest]; the model holds as many results as the
    /// count says (none after a refusal).
    void expectCleanLoad(std::string const& what, int lowest, int highest)
    {
      RegistrationResults model;
      int const n = model.load(path("case.vqr"));
      EXPECT_GE(n, lowest) << what;
      EXPECT_LE(n, highest) << what;
      EXPECT_EQ(model.results.size(), static_cast<std::size_t>(std::max(n, 0))) << what;
      for (auto const& result : model.results)
        for (auto const& dataResult : result.dataResults)
          EXPECT_EQ(dataResult.data, nullptr) << what;
      auto image = resultsImage(1, "fixed");
      model.resolveData({image.get()});
      model.apply(0);
      EXPECT_EQ(Testing::readCount(), 0) << what;
    }

    Testing::TestReaders m_readers;
    Filesystem::TemporaryDirectory m_folder{"tarvonix-malformed"};
    std::string m_xml;
    std::string m_companion;
  };

  std::string edited(std::string text, std::mt19937& random, int edits)
  {
    std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < edits; ++i)
      text[at(random)] = static_cast<char>(byte(random));
    return text;
  }
} // namespace

TEST_F(MalformedResultsFile, CutOrEditedFilesLoadCleanly)
{
  Log::ScopedCapture quiet;
  // A cut XML document is no document; the whole one holds the two entries written. The companion only holds the
  // deformation images: the entries are all read whatever became of it.
  for (std::size_t step = 0; step <= 40; ++step)
  {
    write("case.vqr", m_xml.substr(0, m_xml.size() * step / 40));
    write("case.vqr.tvf", m_companion);
    expectCleanLoad("results file cut at " + std::to_string(step) + "/40", step < 40 ? -1 : 2);
    write("case.vqr", m_xml);
    write("case.vqr.tvf", m_companion.substr(0, m_companion.size() * step / 40));
    expectCleanLoad("companion cut at " + std::to_string(step) + "/40", 2);
  }
  // An edited results file may lose its form or entries, never gain any.
  std::mt19937 random(20261213u);
  for (int round = 0; round < 150; ++round)
  {
    write("case.vqr", edited(m_xml, random, 1 + round % 4));
    write("case.vqr.tvf", m_companion);
    expectCleanLoad("results file edit round " + std::to_string(round), -1, 2);
    write("case.vqr", m_xml);
    write("case.vqr.tvf", edited(m_companion, random, 1 + round % 4));
    expectCleanLoad("companion edit round " + std::to_string(round), 2);
  }
}

TEST_F(MalformedResultsFile, HostileTreesLoadCleanly)
{
  std::string deep;
  for (int i = 0; i < 20000; ++i)
    deep += "<block name=\"b\">";
  for (int i = 0; i < 20000; ++i)
    deep += "</block>";
  std::string const results = "<block name=\"Reg.RegistrationResults\">";
  struct Case
  {
    std::string name;
    std::string xml;
    int entries; ///< what the load returns: -1 for a refused file
  };
  // Nesting beyond the reader's depth limit refuses the whole file, and so does a pose that is no pose; otherwise
  // each entry is read, however wrong.
  std::vector<Case> const cases = {
      {"deep nesting", "<properties><block name=\"Algorithms\">" + deep + "</block></properties>", -1},
      {"deep entry",
       "<properties><block name=\"Algorithms\">" + results + "<block name=\"Entry\">" + deep +
           "</block></block></block></properties>",
       -1},
      {"wrong types",
       "<properties><param name=\"workspaceVersion\" value=\"many\"/><block name=\"Algorithms\">" + results +
           R"(<param name="deformationFile" type="int" value="3"/><block name="Entry">
          <param name="name" type="doubleList" value="1 2"/><param name="isGroundTruth" value="perhaps"/>
          <block name="Data"><param name="hash" value="-4"/><param name="modality" value="x"/>
          <param name="deformationImage" type="bool" value="true"/><param name="deformationID" value="NoSuchKind"/>
          <param name="Points" value="1"/></block></block></block></block></properties>)",
       1},
      {"nan pose", "<properties><block name=\"Algorithms\">" + results + R"(<block name="Entry"><block name="Data">
          <param name="pose" type="doubleList" value="nan 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"/>
          <param name="hash" type="uint64" value="1"/></block></block></block></block></properties>)",
       -1},
      {"indices and paths", R"(<properties><block name="Algorithms">
          <block name="Test.CountingReader"><param name="location" value="../../etc/passwd.tvf"/>
            <param name="registrationResultsHash" type="uint64" value="1"/><param name="registrationResultsIndex" type="int" value="-5"/></block>
          <block name="Test.CountingReader"><param name="location" value="/etc/passwd.tvf"/>
            <param name="registrationResultsHash" type="uint64" value="2"/><param name="registrationResultsIndex" type="int" value="2147483647"/></block>
          )" + results + R"(<param name="deformationFile" type="path" value="/etc/hostname"/>
          <param name="deformationStorageDir" type="path" value="../../.."/>
          <block name="Entry"><block name="Data"><param name="hash" type="uint64" value="1"/>
            <param name="hasDenseDeformation" type="bool" value="true"/></block>
            <block name="Data"><param name="hash" type="uint64" value="2"/></block></block></block></block></properties>)",
       1},
  };
  for (auto const& [name, xml, entries] : cases)
  {
    Log::ScopedCapture log;
    write("case.vqr", xml);
    expectCleanLoad(name, entries);
    RegistrationResults model;
    model.load(path("case.vqr"));
    EXPECT_TRUE(model.loadMissingData(-1, nullptr).empty()) << name;
    EXPECT_EQ(Testing::readCount(), 0) << name;
  }
}
