// SPDX-License-Identifier: Apache-2.0
// Records registrations into a results file and applies them again from the command line, as a user runs it.
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"
#include "Support/SurfacePhantom.h"

#include "../../TarvonixLib/MeshTestSupport.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixGL/ContextManager.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/GeometryFiles.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <optional>
#include <tuple>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace RegistrationResultsCommandTestFile
{
  namespace
  {
    Eigen::Vector3i const kSize(40, 40, 40);
    Eigen::Vector3d const kSpacing(2.0, 2.0, 2.0);

    class RegistrationResultsCommand : public ::testing::Test
    {
    protected:
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      /// The phantom as seen under `pose`, stored with the image pose `imagePose`.
      void writePhantom(std::string const& name, Eigen::Matrix4d const& pose,
                        Eigen::Matrix4d const& imagePose = Eigen::Matrix4d::Identity()) const
      {
        std::shared_ptr<SharedImage> frame(m_phantom.sample<float>(kSize, kSpacing, pose, 100.0));
        SharedImageSet set(frame);
        set.setMatrix(imagePose);
        ASSERT_EQ(ImageFiles::write(set, path(name)), "");
      }

      int entries(std::string const& file) const
      {
        std::unique_ptr<Properties> tree = PropertiesIO::loadFromXML(path(file));
        if (!tree || !tree->subProperties("Algorithms"))
          return -1;
        Properties const* block = tree->subProperties("Algorithms")->subProperties("Reg.RegistrationResults");
        return block ? static_cast<int>(block->subPropertiesAll("Entry").size()) : -1;
      }

      /// The hash a result records for the image in `file`.
      std::string hashOf(std::string const& file) const
      {
        ImageFiles::ReadResult read = ImageFiles::read(path(file));
        EXPECT_TRUE(read.data) << read.error;
        return read.data ? std::to_string(DataHashAlgorithm::compute(*read.data)) : "";
      }

      Eigen::Matrix4d writtenPose(std::string const& file) const
      {
        ImageFiles::ReadResult read = ImageFiles::read(path(file));
        EXPECT_TRUE(read.data) << read.error;
        return read.data ? read.data->matrix() : Eigen::Matrix4d::Zero();
      }

      /// A closed sphere of `rings` x `segments` about `centre`, with vertex 7 at `vertex7` when given.
      void writeSphere(std::string const& name, int rings, int segments, Eigen::Vector3d const& centre,
                       std::optional<Eigen::Vector3d> const& vertex7 = std::nullopt) const
      {
        std::unique_ptr<Mesh> const unit = Testing::makeSphere(20.0, rings, segments);
        std::vector<Eigen::Vector3d> vertices;
        for (Eigen::Vector3d const& v : unit->vertices())
          vertices.push_back(v + centre);
        if (vertex7)
          vertices[7] = *vertex7;
        ASSERT_EQ(GeometryFiles::write(Mesh(vertices, unit->faces()), path(name)), "");
      }

      /// The hash a result records for the mesh in `file`.
      std::string meshHashOf(std::string const& file) const
      {
        GeometryFiles::ReadResult read = GeometryFiles::read(path(file));
        auto const* mesh = dynamic_cast<Mesh const*>(read.data.get());
        EXPECT_TRUE(mesh) << read.error;
        return mesh ? std::to_string(DataHashAlgorithm::compute(*mesh)) : "";
      }

      /// The mean of the vertices (world coordinates) of the mesh in `file`.
      Eigen::Vector3d centroid(std::string const& file) const
      {
        GeometryFiles::ReadResult read = GeometryFiles::read(path(file));
        auto const* mesh = dynamic_cast<Mesh const*>(read.data.get());
        EXPECT_TRUE(mesh) << read.error;
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        if (mesh)
          for (Eigen::Vector3d const& v : mesh->vertices())
            sum += v / mesh->numberOfVertices();
        return sum;
      }

      /// The hash that the first data block of the first result in `file` records.
      std::string recordedHash(std::string const& file) const
      {
        std::unique_ptr<Properties> tree = PropertiesIO::loadFromXML(path(file));
        Properties const* algorithms = tree ? tree->subProperties("Algorithms") : nullptr;
        Properties const* block = algorithms ? algorithms->subProperties("Reg.RegistrationResults") : nullptr;
        Properties const* entry = block ? block->subProperties("Entry") : nullptr;
        Properties const* data = entry ? entry->subProperties("Data") : nullptr;
        return data ? std::to_string(data->paramOr<std::uint64_t>("hash", 0)) : "";
      }

      /// A results file of one result "older" that records one data item by `hash` and, when not empty, `name`, at
      /// the pose "x y z rx ry rz" `pose`: as files written before meshes had an identity record them.
      void writeOneDataResult(std::string const& file, std::string const& hash, std::string const& name,
                              std::string const& pose) const
      {
        std::string const nameParam =
            name.empty() ? std::string() : fmt::format(R"(<param name="name" type="string" value="{}" />)", name);
        std::ofstream(path(file))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--Tarvonix Registration Results file-->\n"
            << R"(<properties formatVersion="1"><param name="workspaceVersion" type="int" value="36" />)"
            << R"(<block name="Algorithms"><block name="Reg.RegistrationResults"><block name="Entry">)"
            << R"(<param name="name" type="string" value="older" /><block name="Data">)"
            << fmt::format(R"(<param name="hash" type="uint64" value="{}" />{})", hash, nameParam)
            << fmt::format(R"(<param name="pose" type="doubleList" value="{}" />)", pose)
            << "</block></block></block></block></properties>\n";
      }

      /// A results file of the results (name, hash, pose) in this order, each recording one data item.
      void writeResults(std::string const& file,
                        std::vector<std::array<std::string, 3>> const& results) const
      {
        std::ofstream out(path(file));
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--Tarvonix Registration Results file-->\n"
            << R"(<properties formatVersion="1"><param name="workspaceVersion" type="int" value="36" />)"
            << R"(<block name="Algorithms"><block name="Reg.RegistrationResults">)";
        for (auto const& [name, hash, pose] : results)
          out << fmt::format(R"(<block name="Entry"><param name="name" type="string" value="{}" /><block name="Data">)",
                             name)
              << fmt::format(R"(<param name="hash" type="uint64" value="{}" />)", hash)
              << fmt::format(R"(<param name="pose" type="doubleList" value="{}" />)", pose) << "</block></block>";
        out << "</block></block></properties>\n";
      }

    private:
      Testing::RegistrationPhantom const m_phantom{kSize.cast<double>().cwiseProduct(kSpacing)};
      Filesystem::TemporaryDirectory m_folder{"tarvonix-results-command"};
    };
  } // namespace

  TEST_F(RegistrationResultsCommand, RecordsARegistrationAndAppliesItToTheSameImagesAnywhere)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    Eigen::Matrix4d const truth = Pose::eulerToMat(Eigen::Vector3d(2.0, -3.0, 1.5), Eigen::Vector3d(3.0, -2.0, 4.0));
    writePhantom("fixed.nii.gz", Eigen::Matrix4d::Identity());
    writePhantom("moving.nii.gz", truth);
    std::string const inputs = quoted(path("fixed.nii.gz")) + " " + quoted(path("moving.nii.gz"));

    std::string const record = "run Reg.ImageRegistration " + inputs + " --record-results " + quoted(path("r.vqr"));
    CommandRun run = tarvonix(record + " --result-name rigid");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(entries("r.vqr"), 1);
    run = tarvonix(record + " --result-name rigid");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("because it is already present"), std::string::npos) << run.output;
    EXPECT_EQ(entries("r.vqr"), 1);

    // A second, different registration (of the moving image with itself as the fixed one) appends a result.
    run = tarvonix("run Reg.ImageRegistration " + quoted(path("moving.nii.gz")) + " " + quoted(path("fixed.nii.gz")) +
                   " --record-results " + quoted(path("r.vqr")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(entries("r.vqr"), 2);

    // Renamed copies in another folder are found by their content.
    std::filesystem::create_directory(path("copies"));
    std::filesystem::copy_file(path("fixed.nii.gz"), path("copies/a.nii.gz"));
    std::filesystem::copy_file(path("moving.nii.gz"), path("copies/b.nii.gz"));
    for (std::string const& moving : {std::string("moving.nii.gz"), std::string("copies/b.nii.gz")})
    {
      std::string const fixed = moving == "moving.nii.gz" ? "fixed.nii.gz" : "copies/a.nii.gz";
      // A folder each: a run of other inputs does not take away the earlier one's files unasked.
      std::string const applied = "applied-" + std::filesystem::path(moving).stem().stem().string();
      run = tarvonix("run Reg.ApplyRegistration " + quoted(path(fixed)) + " " + quoted(path(moving)) + " --config " +
                     quoted(path("r.vqr")) + " --set selected=0 --output " + quoted(path(applied)));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      std::string const written = applied + "/" + std::filesystem::path(moving).filename().string();
      Eigen::Matrix4d const pose = writtenPose(written);
      double millimetres = 0.0, degrees = 0.0;
      Pose::distance(pose, truth, millimetres, degrees);
      EXPECT_LT(degrees, 0.5) << pose;
      EXPECT_LT(millimetres, 0.5) << pose;
    }

    // The moved image a run wrote holds the same voxels, but its turned header gives back a grid whose spacing is off
    // in the last digits: other data, refused with one error that says how an image is recognised.
    run = tarvonix("run Reg.ImageRegistration " + inputs + " --output " + quoted(path("registered")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = tarvonix("run Reg.ApplyRegistration " + quoted(path("fixed.nii.gz")) + " " +
                   quoted(path("registered/moving.nii.gz")) + " --config " + quoted(path("r.vqr")) +
                   " --set selected=0 --output " + quoted(path("applied-registered")));
    EXPECT_EQ(run.exitCode, 1) << run.output;
    std::string const error = "An input matches no data of registration result";
    std::size_t const said = run.output.find(error);
    ASSERT_NE(said, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(error, said + 1), std::string::npos) << "printed once:\n" << run.output;
    EXPECT_NE(run.output.find("an image is recognised by its pixels and its grid", said), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("so tarvonix exits with 1 (algorithm failed); the error above says why\n"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(path("applied-registered")));
  }

  TEST_F(RegistrationResultsCommand, ApplyingToImagesTheResultsDoNotHoldFailsNamingTheHashes)
  {
    writePhantom("a.nii.gz", Eigen::Matrix4d::Identity());
    writePhantom("b.nii.gz", Eigen::Matrix4d::Identity(), Pose::translation({1.0, 0.0, 0.0}));
    writePhantom("other.nii.gz", Pose::translation({5.0, 0.0, 0.0}));
    CommandRun run = tarvonix("run Reg.ResetLinkedPose " + quoted(path("b.nii.gz")) + " " + quoted(path("a.nii.gz")) +
                              " --record-results " + quoted(path("r.vqr")));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    struct Case
    {
      std::string inputs;   ///< files given to the run, none of them recorded
      std::string selected; ///< "--set selected=K" or nothing (the result with the most inputs)
    };
    for (Case const& c : {Case{"other.nii.gz", ""}, Case{"other.nii.gz", " --set selected=0"}})
    {
      SCOPED_TRACE(c.inputs + c.selected);
      run = tarvonix("run Reg.ApplyRegistration " + quoted(path(c.inputs)) + " --config " + quoted(path("r.vqr")) +
                     c.selected + " --output " + quoted(path("applied")));
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find("No input matches the data of registration result"), std::string::npos) << run.output;
      for (std::string const& recorded : {hashOf("a.nii.gz"), hashOf("b.nii.gz"), hashOf(c.inputs)})
        EXPECT_NE(run.output.find(recorded), std::string::npos) << recorded << "\n" << run.output;
      EXPECT_FALSE(std::filesystem::exists(path("applied")));
    }

    // A recorded image given with one the result does not hold: the other is named and nothing is applied.
    run = tarvonix("run Reg.ApplyRegistration " + quoted(path("b.nii.gz")) + " " + quoted(path("other.nii.gz")) +
                   " --config " + quoted(path("r.vqr")) + " --output " + quoted(path("applied")));
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("An input matches no data of registration result"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("that input has the hash " + hashOf("other.nii.gz") + " (other)"), std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(path("applied")));

    // The recorded images alone still take it.
    run = tarvonix("run Reg.ApplyRegistration " + quoted(path("b.nii.gz")) + " --config " + quoted(path("r.vqr")) +
                   " --output " + quoted(path("applied")));
    EXPECT_EQ(run.exitCode, 0) << run.output;
  }

  // An image and a copy of its pixels in another format have one hash: a result recorded on both is applied to both,
  // each input taking the record of its name, in whichever order they are given.
  TEST_F(RegistrationResultsCommand, AResultRecordedOnTwoInputsOfEqualContentIsAppliedToBoth)
  {
    writePhantom("a.nii.gz", Eigen::Matrix4d::Identity(), Pose::translation({1.0, 0.0, 0.0}));
    writePhantom("copy.mha", Eigen::Matrix4d::Identity(), Pose::translation({5.0, 0.0, 0.0}));
    ASSERT_EQ(hashOf("a.nii.gz"), hashOf("copy.mha"));
    // The first input gets the identity, the second keeps its pose relative to it: a translation by -4 mm.
    CommandRun run = tarvonix("run Reg.ResetLinkedPose " + quoted(path("copy.mha")) + " " + quoted(path("a.nii.gz")) +
                              " --record-results " + quoted(path("r.vqr")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(entries("r.vqr"), 1);

    // Either order: each input takes the pose recorded for it.
    auto const recordedFor = [](std::string const& input)
    { return input == "copy.mha" ? Eigen::Matrix4d::Identity() : Pose::translation({-4.0, 0.0, 0.0}); };
    std::array<std::string, 2> const orders[] = {{"copy.mha", "a.nii.gz"}, {"a.nii.gz", "copy.mha"}};
    for (std::size_t i = 0; i < std::size(orders); ++i)
    {
      auto const& inputs = orders[i];
      SCOPED_TRACE(inputs[0] + " " + inputs[1]);
      std::string const output = "applied-" + std::to_string(i);
      run = tarvonix("run Reg.ApplyRegistration " + quoted(path(inputs[0])) + " " + quoted(path(inputs[1])) +
                     " --config " + quoted(path("r.vqr")) + " --output " + quoted(path(output)));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      for (std::size_t k = 0; k < 2; ++k)
      {
        Eigen::Matrix4d const pose = writtenPose(output + "/" + inputs[k]);
        EXPECT_TRUE(pose.isApprox(recordedFor(inputs[k]), 1e-6)) << inputs[k] << "\n" << pose << "\n" << run.output;
      }
      EXPECT_NE(run.output.find("Applied registration result"), std::string::npos) << run.output;
    }
  }

  // A third copy under a name the result does not record matches both records by its content alone: it takes the
  // first, and the run says which and that another matched.
  TEST_F(RegistrationResultsCommand, AnInputMatchingTwoRecordsByContentAloneIsToldWhichItTook)
  {
    writePhantom("fixed.nii.gz", Eigen::Matrix4d::Identity());
    writePhantom("moving.mha", Eigen::Matrix4d::Identity(), Pose::translation({5.0, 0.0, 0.0}));
    writePhantom("copy-of-moving.nii.gz", Eigen::Matrix4d::Identity(), Pose::translation({5.0, 0.0, 0.0}));
    ASSERT_EQ(hashOf("fixed.nii.gz"), hashOf("copy-of-moving.nii.gz"));
    CommandRun run = tarvonix("run Reg.ResetLinkedPose " + quoted(path("moving.mha")) + " " +
                              quoted(path("fixed.nii.gz")) + " --record-results " + quoted(path("r.vqr")));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    run = tarvonix("run Reg.ApplyRegistration " + quoted(path("copy-of-moving.nii.gz")) + " --config " +
                   quoted(path("r.vqr")) + " --output " + quoted(path("applied")));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("'copy-of-moving' matches 2 of its records by its content ('moving', 'fixed') and none "
                              "by its name; it takes the first, 'moving'"),
              std::string::npos)
        << run.output;
  }

  // Every result of the file takes the inputs, but only the one applied warns of the record an input took by its
  // content: another result whose records match one input twice warned "it takes the first" of a record the run
  // never used.
  TEST_F(RegistrationResultsCommand, OnlyTheResultAppliedWarnsWhichRecordAnInputTook)
  {
    // a, b, fixed and c hold one content; moving another. The first input of each record is moved off the identity.
    for (char const* name : {"a.nii.gz", "fixed.nii.gz", "c.nii.gz"})
      writePhantom(name, Eigen::Matrix4d::Identity());
    writePhantom("b.nii.gz", Eigen::Matrix4d::Identity(), Pose::translation({5.0, 0.0, 0.0}));
    writePhantom("moving.mha", Pose::translation({3.0, 0.0, 0.0}), Pose::translation({2.0, 0.0, 0.0}));
    for (auto const& [moving, fixed, name] :
         {std::tuple{"b.nii.gz", "a.nii.gz", "r1"}, std::tuple{"moving.mha", "fixed.nii.gz", "r2"}})
    {
      CommandRun const recorded =
          tarvonix("run Reg.ResetLinkedPose " + quoted(path(moving)) + " " + quoted(path(fixed)) +
                   " --record-results " + quoted(path("r.vqr")) + " --result-name " + name);
      ASSERT_EQ(recorded.exitCode, 0) << recorded.output;
    }
    ASSERT_EQ(entries("r.vqr"), 2);

    struct Case
    {
      char const* inputs;
      int selected;
      bool warned; ///< of r1, whose records 'b' and 'a' c matches
    };
    for (Case const& c : {Case{"c.nii.gz moving.mha", 1, false}, Case{"c.nii.gz", 0, true}})
    {
      SCOPED_TRACE(std::string(c.inputs) + ", selected=" + std::to_string(c.selected));
      std::string inputs;
      std::istringstream words(c.inputs);
      for (std::string word; words >> word;)
        inputs += quoted(path(word)) + " ";
      CommandRun const run = tarvonix("run Reg.ApplyRegistration " + inputs + "--config " + quoted(path("r.vqr")) +
                                      " --set selected=" + std::to_string(c.selected));
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(run.output.find("Registration result 'r1': 'c' matches 2 of its records by its content ('b', 'a') "
                                "and none by its name; it takes the first, 'b'") != std::string::npos,
                c.warned)
          << run.output;
      EXPECT_NE(run.output.find(fmt::format("Applied registration result \"r{}\"", c.selected + 1)), std::string::npos)
          << run.output;
    }
  }

  TEST_F(RegistrationResultsCommand, AFileThatIsNoResultsFileIsLeftUntouched)
  {
    writePhantom("a.nii.gz", Eigen::Matrix4d::Identity());
    writePhantom("b.nii.gz", Eigen::Matrix4d::Identity(), Pose::translation({1.0, 0.0, 0.0}));
    std::ofstream(path("other.vqr")) << "not a results file";
    CommandRun const run = tarvonix("run Reg.ResetLinkedPose " + quoted(path("b.nii.gz")) + " " +
                                    quoted(path("a.nii.gz")) + " --record-results " + quoted(path("other.vqr")));
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("is not a registration results file; it was left untouched"), std::string::npos)
        << run.output;
    std::ifstream in(path("other.vqr"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a results file");
  }

  TEST_F(RegistrationResultsCommand, PrintingTheConfigurationOfAResultsFileWritesNoFile)
  {
    writePhantom("a.nii.gz", Eigen::Matrix4d::Identity());
    writePhantom("b.nii.gz", Eigen::Matrix4d::Identity(), Pose::translation({1.0, 0.0, 0.0}));
    CommandRun run = tarvonix("run Reg.ResetLinkedPose " + quoted(path("b.nii.gz")) + " " + quoted(path("a.nii.gz")) +
                              " --record-results " + quoted(path("r.vqr")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    auto const before = std::distance(std::filesystem::directory_iterator(path("")), {});
    run = tarvonix("run Reg.ApplyRegistration " + quoted(path("a.nii.gz")) + " --config " + quoted(path("r.vqr")) +
                   " --print-config");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("name=\"Entry\""), std::string::npos) << run.output;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("")), {}), before);
  }

  // The help lists what a user may set: the result to apply, with the results of --config by index and name, and
  // not the records stored for them, which --set would only corrupt.
  TEST_F(RegistrationResultsCommand, TheHelpListsTheResultToApplyAndNotTheRecordsOfTheResultsFile)
  {
    writeResults("two.vqr", {{"rigid", "11", "1 2 3 0 0 0"}, {"affine", "12", "4 5 6 0 0 0"}});
    writeResults("none.vqr", {});
    struct Row
    {
      std::string arguments;
      std::vector<std::string> listed;
    };
    std::string const config = " --config " + quoted(path("two.vqr"));
    std::string const noResults =
        "    selected (int) = none: the results file given with --config holds no result, so a run has none to "
        "apply\n";
    std::vector<Row> const rows = {
        {"help Reg.ApplyRegistration",
         {"    selected (int) = none: the result to apply; without it, of the results that record every input, the "
          "one with the most inputs is applied; allowed: the index of a result of the results file given with "
          "--config, counted from 0\n"}},
        {"run Reg.ApplyRegistration --help" + config,
         {"    selected (int) = none: the result to apply; ",
          "; allowed: 0 to 1, the 2 results given with --config, "
          "counted from 0\n      result 0: rigid\n      result 1: affine\n"}},
        {"run Reg.ApplyRegistration --set selected=1 --help" + config,
         {"    selected (int) = 1 (the result to apply); allowed: 0 to 1, "}},
        // The words after the algorithm of help are those of its run.
        {"help Reg.ApplyRegistration --set selected=1" + config,
         {"    selected (int) = 1 (the result to apply); allowed: 0 to 1, "}},
        {"run Reg.ApplyRegistration --help --config " + quoted(path("none.vqr")), {noResults}},
        {"help Reg.ApplyRegistration --config " + quoted(path("none.vqr")), {noResults}},
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.arguments);
      CommandRun const run = tarvonix(row.arguments);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      for (std::string const& line : row.listed)
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
      for (char const* stored : {"Entry/", "hash", "inputUids", "deformationFile"})
        EXPECT_EQ(run.output.find(stored), std::string::npos) << stored << "\n" << run.output;
    }
  }

  // A result selected where there is none is refused for that reason alone: no result is applied without it either.
  TEST_F(RegistrationResultsCommand, SelectingAResultWhereThereIsNoneIsRefusedSayingWhy)
  {
    writeResults("none.vqr", {});
    struct Row
    {
      std::string arguments;
      std::string said;
    };
    std::vector<Row> const rows = {
        {"--config " + quoted(path("none.vqr")),
         "tarvonix: '0' is not a valid value for selected of Reg.ApplyRegistration: the results file given with "
         "--config holds no result\n"},
        {"", "tarvonix: '0' is not a valid value for selected of Reg.ApplyRegistration: there is no result to select: "
             "no results file is given with --config\n"},
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.arguments);
      CommandRun const run = tarvonix("run Reg.ApplyRegistration --set selected=0 --help " + row.arguments);
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_NE(run.output.find(row.said), std::string::npos) << run.output;
    }
  }

  // A mesh is recorded with a hash of its vertices, faces and labels and found by it wherever it lies and whatever its
  // name; a record of an older file without one is matched by its name only, and says so.
  TEST_F(RegistrationResultsCommand, AMeshResultIsPutOnlyOnTheSameMesh)
  {
    Eigen::Vector3d const centre(30.0, -20.0, 10.0);
    writeSphere("organ.ply", 12, 18, centre);
    writeSphere("other.ply", 16, 24, centre);
    std::filesystem::create_directory(path("copies"));
    std::filesystem::copy_file(path("organ.ply"), path("copies/renamed.ply"));
    // The box fit moves the mesh's box centre, the sphere's centre, to the origin.
    CommandRun run = tarvonix("run Reg.FitBoundingBox " + quoted(path("organ.ply")) + " --record-results " +
                              quoted(path("fit.vqr")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(recordedHash("fit.vqr"), meshHashOf("organ.ply"));
    // The pose maps world to mesh coordinates: the one that puts the centre at the origin translates by it.
    std::string const back = fmt::format("{} {} {} 0 0 0", centre.x(), centre.y(), centre.z());
    writeOneDataResult("older-named.vqr", "0", "organ", back);
    writeOneDataResult("older-nameless.vqr", "0", "", back);

    struct Case
    {
      std::string config;
      std::string input;
      int exitCode;
      std::string said;
    };
    Case const cases[] = {
        {"fit.vqr", "organ.ply", 0, "Reg.ApplyRegistration finished with status 0"},
        {"fit.vqr", "copies/renamed.ply", 0, "Reg.ApplyRegistration finished with status 0"},
        {"fit.vqr", "other.ply", 1,
         "No input matches the data of registration result \"1: organ\" (an image is recognised by its pixels and "
         "its grid (a hash of its voxel values, pixel type, size and spacing, whatever pose its header gives), a mesh "
         "or point set by its vertices, faces and labels): the result records the hashes " +
             meshHashOf("organ.ply") + "; the inputs have the hashes " + meshHashOf("other.ply") + " (other)"},
        {"older-named.vqr", "organ.ply", 0,
         "Registration result 'older' records 'organ' without an identity of its content (an older results file): "
         "matched by its name only"},
        {"older-named.vqr", "other.ply", 1, "the result records the hashes none (matched by its name \"organ\" only)"},
        {"older-nameless.vqr", "organ.ply", 1,
         "the result records the hashes none (recorded without an identity or a name, it matches no input)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
      Case const& c = cases[i];
      SCOPED_TRACE(c.config + " on " + c.input);
      std::string const output = "applied-" + std::to_string(i);
      run = tarvonix("run Reg.ApplyRegistration " + quoted(path(c.input)) + " --config " + quoted(path(c.config)) +
                     " --output " + quoted(path(output)));
      EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
      EXPECT_NE(run.output.find(c.said), std::string::npos) << c.said << "\n" << run.output;
      std::string const written = output + "/" + std::filesystem::path(c.input).filename().string();
      if (c.exitCode == 0)
        EXPECT_LT(centroid(written).norm(), 1.0) << centroid(written).transpose() << "\n" << run.output;
      else
        EXPECT_FALSE(std::filesystem::exists(path(output)));
    }

    // A mesh that holds a NaN vertex, given its own pose again, is not changed, so not written.
    writeSphere("nan.ply", 12, 18, centre, Eigen::Vector3d::Constant(std::nan("")));
    writeOneDataResult("nan.vqr", meshHashOf("nan.ply"), "", "0 0 0 0 0 0");
    run = tarvonix("run Reg.ApplyRegistration " + quoted(path("nan.ply")) + " --config " + quoted(path("nan.vqr")) +
                   " --output " + quoted(path("applied-nan")));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(std::filesystem::exists(path("applied-nan/nan.ply"))) << run.output;
  }

  // A results file holds poses and image deformations: a registration that moves a mesh's vertices one by one is not
  // recorded as its pose alone, which applied would leave the mesh undeformed.
  TEST_F(RegistrationResultsCommand, AMeshDeformedVertexByVertexIsNotRecorded)
  {
    writeSphere("fixed.ply", 12, 18, Eigen::Vector3d::Zero());
    // One vertex 4 mm out of the sphere: the registration deforms the mesh to put it back.
    std::unique_ptr<Mesh> const sphere = Testing::makeSphere(20.0, 12, 18);
    writeSphere("moving.ply", 12, 18, Eigen::Vector3d(3.0, -2.0, 1.0),
                sphere->vertices()[7] * 1.2 + Eigen::Vector3d(3.0, -2.0, 1.0));
    CommandRun const run = tarvonix("run Reg.DeformableIcpAlgorithm " + quoted(path("fixed.ply")) + " " +
                                    quoted(path("moving.ply")) + " --record-results " + quoted(path("icp.vqr")) +
                                    " --output " + quoted(path("icp")));
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("cannot record the result in " + path("icp.vqr") + ": the run moved the points of " +
                              path("moving.ply") + " (a mesh of "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("one by one, a deformation, which a registration results file does not hold"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(path("icp.vqr")));
    EXPECT_FALSE(std::filesystem::exists(path("icp/moving.ply")));
  }

  // A rigid-only run (the pre-alignment of deformable ICP alone) puts one rigid motion into the points: still not a
  // pose a results file holds, and the refusal says what the run did.
  TEST_F(RegistrationResultsCommand, ARigidOnlyIcpRunIsRefusedAsTheRigidMotionItIs)
  {
    writeSphere("fixed.ply", 12, 18, Eigen::Vector3d::Zero());
    writeSphere("moving.ply", 12, 18, Eigen::Vector3d(3.0, -2.0, 1.0));
    CommandRun const run = tarvonix(
        "run Reg.DeformableIcpAlgorithm " + quoted(path("fixed.ply")) + " " + quoted(path("moving.ply")) +
        " --set \"Deformable ICP/onlyPreAlignment=true\" --set \"Deformable ICP/preAlignment=1\" --record-results " +
        quoted(path("icp.vqr")) + " --output " + quoted(path("icp")));
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("the run moved the points of " + path("moving.ply") +
                              " (a mesh of 200 vertices) by one rigid motion, put into the points rather than into "
                              "its pose, which a registration results file does not hold"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("one by one"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(path("icp.vqr")));
  }

  // A mirroring pose turns a mesh's faces inside out unless their winding turns too: the mesh written keeps its
  // outside out, its stored normals agree with its faces, and the summary says the pose is a reflection.
  TEST_F(RegistrationResultsCommand, AReflectionAppliedToAMeshKeepsItsOutsideOut)
  {
    Testing::SurfacePhantom const surface = Testing::SurfacePhantom::closedSurface(20, 40);
    std::vector<Eigen::Vector3d> vertices;
    for (Eigen::Vector3d const& v : surface.vertices)
      vertices.push_back(v + Eigen::Vector3d(40.0, -10.0, 5.0));
    ASSERT_EQ(GeometryFiles::write(Mesh(vertices, surface.faces), path("moving.ply")), "");
    writeResults("reflect.vqr", {{"mirror", meshHashOf("moving.ply"), "-1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"}});
    CommandRun const run = tarvonix("run Reg.ApplyRegistration " + quoted(path("moving.ply")) + " --config " +
                                    quoted(path("reflect.vqr")) + " --output " + quoted(path("applied")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Applied registration result \"mirror\" (selected=0 of 1 result):\n  moving: given "
                              "its recorded pose, a reflection (the change's 3 x 3 part has the determinant -1.0000); "
                              "its faces are written reversed and its normals mirrored"),
              std::string::npos)
        << run.output;

    GeometryFiles::ReadResult const read = GeometryFiles::read(path("applied/moving.ply"));
    auto const* mesh = dynamic_cast<Mesh const*>(read.data.get());
    ASSERT_TRUE(mesh) << read.error;
    ASSERT_EQ(mesh->numberOfVertices(), static_cast<int>(vertices.size()));
    for (std::size_t i = 0; i < vertices.size(); i += 97)
      EXPECT_LT((mesh->vertices()[i] - Eigen::Vector3d(-vertices[i].x(), vertices[i].y(), vertices[i].z())).norm(),
                1e-4);
    // Outside out: a positive enclosed volume, and every face turned away from the centre of the star-shaped surface.
    Eigen::Vector3d const centre(-40.0, -10.0, 5.0);
    double volume = 0.0;
    int inward = 0;
    for (int f = 0; f < mesh->numberOfFaces(); ++f)
    {
      Eigen::Vector3i const& face = mesh->faceVertices(f);
      Eigen::Vector3d const a = mesh->vertices()[face[0]] - centre, b = mesh->vertices()[face[1]] - centre,
                            c = mesh->vertices()[face[2]] - centre;
      volume += a.dot(b.cross(c)) / 6.0;
      inward += (b - a).cross(c - a).dot(a + b + c) < 0.0 ? 1 : 0;
    }
    EXPECT_GT(volume, 0.0);
    EXPECT_EQ(inward, 0);
    // The normals stored in the file (an ASCII body: "x y z nx ny nz" per vertex) point outward as well.
    std::ifstream file(path("applied/moving.ply"));
    std::string line;
    while (std::getline(file, line) && line != "end_header")
    {
    }
    int outward = 0;
    for (std::size_t i = 0; i < vertices.size() && std::getline(file, line); ++i)
    {
      std::istringstream values(line);
      Eigen::Vector3d p, n;
      values >> p.x() >> p.y() >> p.z() >> n.x() >> n.y() >> n.z();
      ASSERT_TRUE(values) << "the written mesh stores a normal per vertex: " << line;
      outward += n.dot(p - centre) > 0.0 ? 1 : 0;
    }
    EXPECT_EQ(outward, static_cast<int>(vertices.size()));
  }

  // One name for two results: recording the second says so, and applying by that name takes the result that records
  // the inputs, naming which it took.
  TEST_F(RegistrationResultsCommand, ANameRecordedTwiceIsSaidAndTheResultThatFitsIsApplied)
  {
    writeSphere("a.ply", 12, 18, Eigen::Vector3d(30.0, -20.0, 10.0));
    writeSphere("b.ply", 16, 24, Eigen::Vector3d(-10.0, 5.0, 0.0));
    CommandRun run = tarvonix("run Reg.FitBoundingBox " + quoted(path("a.ply")) + " --record-results " +
                              quoted(path("fits.vqr")) + " --result-name mv");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("already"), std::string::npos) << run.output;
    run = tarvonix("run Reg.FitBoundingBox " + quoted(path("b.ply")) + " --record-results " +
                   quoted(path("fits.vqr")) + " --result-name mv");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("The results file holds a result named \"mv\" already (selected=0); the new one is "
                              "selected=1"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(entries("fits.vqr"), 2);

    // Either mesh gets its own result; the summary names it and says that the name is held twice.
    for (auto const& [mesh, selected] : {std::pair{"a", 0}, std::pair{"b", 1}})
    {
      SCOPED_TRACE(mesh);
      std::string const output = std::string("applied-") + mesh;
      run = tarvonix("run Reg.ApplyRegistration " + quoted(path(std::string(mesh) + ".ply")) + " --config " +
                     quoted(path("fits.vqr")) + " --output " + quoted(path(output)));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_NE(run.output.find(fmt::format("Applied registration result \"mv\" (selected={} of 2 results; 2 "
                                            "results are named so, this one recording the inputs):\n  {}: given its "
                                            "recorded pose, a rigid motion",
                                            selected, mesh)),
                std::string::npos)
          << run.output;
      EXPECT_LT(centroid(output + "/" + mesh + ".ply").norm(), 1.0) << run.output;
    }

    // Where both results record the input, the first is applied, and the summary says which and that there are two.
    std::string const hash = meshHashOf("a.ply");
    writeResults("both.vqr", {{"mv", hash, "1 2 3 0 0 0"}, {"mv", hash, "-4 0 0 0 0 0"}});
    run = tarvonix("run Reg.ApplyRegistration " + quoted(path("a.ply")) + " --config " + quoted(path("both.vqr")) +
                   " --output " + quoted(path("applied-both")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Applied registration result \"mv\" (selected=0 of 2 results; 2 results are named "
                              "so, this one recording the inputs)"),
              std::string::npos)
        << run.output;
  }
} // namespace RegistrationResultsCommandTestFile
