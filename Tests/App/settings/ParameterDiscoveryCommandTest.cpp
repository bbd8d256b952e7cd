// SPDX-License-Identifier: Apache-2.0
// `run ALGORITHM_ID --help` and `--print-config` show the algorithm as its settings configure it, with inputs or
// without: the block of the model a setting selects, the values a run on the given inputs starts from, and without
// inputs which values the inputs give.
#include "../ExamplePair.h"
#include "Support/TextFiles.h"
#include "../TarvonixRun.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"
#include "TarvonixLib/io/ImageFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace ParameterDiscoveryCommandTestFile
{
  namespace
  {
    std::string const kFixed = Testing::g_examples + "/fixed.nii.gz";
    std::string const kMoving = Testing::g_examples + "/moving.nii.gz";
    // The fixed image comes first; each path is quoted by itself so that they arrive as two
    // arguments.
    std::string const kPair = quoted(kFixed) + " " + quoted(kMoving);
    // The text that the help shows in place of a value which depends on the images, when none are
    // given. It is compared in full, so a change of wording has to be made here too.
    std::string const kFromInputs = "(from the inputs: give them to see it)";

    /// The value that a help text shows for the parameter `path`, without the values it allows; nothing when the
    /// help lists no such parameter.
    std::optional<std::string> helpValue(std::string const& help, std::string const& path)
    {
      std::smatch match;
      // The inner replacement puts a backslash before each character that has a meaning in a
      // regular expression, so the path is matched literally. The line break and four blanks tie
      // it to the start of a line. From "verbose (bool) = true; allowed: true, false, 1, 0" the
      // first group takes only "true", since it is matched as short as possible and the list of
      // allowed values falls to the second group.
      std::regex const line("\n    " + std::regex_replace(path, std::regex(R"([.*+?^${}()|[\]\\])"), R"(\$&)") +
                            R"( \(\w+\) = ([^\n]*?)(; allowed: [^\n]*)?\n)");
      if (!std::regex_search(help, match, line))
        return std::nullopt;
      // match holds iterators into help; str copies the text, so the result no longer depends on
      // it.
      return match[1].str();
    }

    /// The points of a list of 3-vectors as text ("x y z, x y z").
    std::vector<Eigen::Vector3d> pointsOf(std::string text)
    {
      // With the commas turned into blanks all numbers can be read in one stream. The text is
      // taken by value because it is edited here.
      std::replace(text.begin(), text.end(), ',', ' ');
      std::istringstream numbers(text);
      std::vector<Eigen::Vector3d> points;
      // A point is added only when all three coordinates were read, so an incomplete triple ends
      // the loop and is not added.
      for (Eigen::Vector3d p; numbers >> p.x() >> p.y() >> p.z();)
        points.push_back(p);
      return points;
    }

    /// The control points in world coordinates of a lattice of `n` per axis at the centres of equal parts of the
    /// box of the image in `file`, x fastest.
    std::vector<Eigen::Vector3d> latticeOver(std::string const& file, int n)
    {
      ImageFiles::ReadResult const read = ImageFiles::read(file);
      EXPECT_TRUE(read.data) << read.error;
      // ASSERT cannot be used in a function that returns a value. The empty list returned instead
      // fails the comparison of sizes in expectSamePoints.
      if (!read.data)
        return {};
      Eigen::Matrix4d const textureToWorld = read.data->get(0)->textureToWorldMatrix();
      std::vector<Eigen::Vector3d> points;
      // x sits in the innermost loop and so runs fastest. The points are later compared index by
      // index, so this order has to match that of the spline.
      for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i)
          {
            // Half a step in from each border: for n = 5 the coordinates are 0.1, 0.3, 0.5, 0.7
            // and 0.9. The 1 at the end lets the translation of the matrix take effect.
            Eigen::Vector4d const t((i + 0.5) / n, (j + 0.5) / n, (k + 0.5) / n, 1.0);
            points.push_back((textureToWorld * t).head<3>());
          }
      return points;
    }

    void expectSamePoints(std::vector<Eigen::Vector3d> const& actual, std::vector<Eigen::Vector3d> const& expected,
                          double tolerance)
    {
      // Both lists are read with one index below, so their sizes must agree first. The fatal check
      // leaves only this function; the calling test goes on.
      ASSERT_EQ(actual.size(), expected.size());
      for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_LT((actual[i] - expected[i]).norm(), tolerance)
            << "point " << i << ": " << actual[i].transpose() << " instead of " << expected[i].transpose();
    }

    // Holds only a folder for the files a test writes; the images come from the examples.
    // GoogleTest makes a new fixture object for each test, so no files are shared between tests.
    class ParameterDiscoveryCommand : public ::testing::Test
    {
    protected:
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-parameter-discovery"};
    };
  } // namespace

  // The settings are applied before the help is written, so the help has to show the block of the
  // selected model with its starting values and no parameter of the other model's block.
  TEST_F(ParameterDiscoveryCommand, HelpListsTheParametersOfTheModelTheSettingsSelect)
  {
    Testing::writeText(path("ffd.xml"), R"(<properties><param name="Mode" value="FFD"/></properties>)");
    struct Case
    {
      char const* name;
      std::string settings;
      std::vector<std::pair<std::string, std::string>> values; ///< parameters and the values the help shows
      // Start of the paths that must not be listed, taken from a model that is not selected.
      char const* absentBlock;
    };
    // Without a setting the model is Linear. subdivisions has a fixed default and is shown as 3 3
    // 3 even without images, whereas fittedTo and the region depend on them and get the
    // placeholder. In the last row the file selects FFD and --set changes a value inside that
    // block, so both sources have to take effect together.
    Case const cases[] = {
        {"the default model", "", {{"Mode", "Linear"}, {"Linear/affine", "0 (rigid)"}}, "FFD/"},
        {"the free-form model",
         "--set Mode=FFD",
         {{"Mode", "FFD"},
          {"FFD/Deformation/subdivisions", "3 3 3"},
          {"FFD/Deformation/fittedTo", kFromInputs},
          {"FFD/Deformation/regionExtent", kFromInputs},
          {"FFD/Deformation/regionToWorld", kFromInputs}},
         "Linear/"},
        {"the thin-plate spline",
         "--set Mode=TPS",
         {{"Mode", "TPS"},
          {"TPS/levels", "0"},
          {"TPS/Deformation/controlPoints", kFromInputs},
          {"TPS/Deformation/fittedTo", kFromInputs}},
         "Linear/"},
        {"a model the file selects and a value a setting changes",
         "--config " + quoted(path("ffd.xml")) + " --set FFD/smoothness=0.25",
         {{"Mode", "FFD"}, {"FFD/smoothness", "0.25"}},
         "Linear/"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      CommandRun const help = tarvonix("run Reg.ImageRegistration " + c.settings + " --help");
      ASSERT_EQ(help.exitCode, 0) << help.output;
      EXPECT_NE(help.output.find("the value is the one a run starts from"), std::string::npos) << help.output;
      // helpValue returns an optional, so a parameter that the help does not list simply compares
      // unequal and fails.
      for (auto const& [key, value] : c.values)
        EXPECT_EQ(helpValue(help.output, key), value) << key << "\n" << help.output;
      // The line break and the blanks limit the search to lines that list a parameter; the block's
      // name may still occur elsewhere in the help.
      EXPECT_EQ(help.output.find(std::string("\n    ") + c.absentBlock), std::string::npos) << help.output;
    }

    // A setting the algorithm refuses is refused as a run refuses it.
    CommandRun const refused = tarvonix("run Reg.ImageRegistration --set Mode=Rigid --help");
    // --help does not hide the error: an invalid value gives exit code 2 instead of a help text.
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_NE(refused.output.find("'Rigid' is not a valid value for Mode"), std::string::npos) << refused.output;
  }

  TEST_F(ParameterDiscoveryCommand, HelpWithInputsShowsTheThinPlateControlPointsARunOnThemStartsFrom)
  {
    // With both images on the command line the introduction speaks of "these inputs", and the
    // control points appear as numbers.
    CommandRun const help = tarvonix("run Reg.ImageRegistration " + kPair + " --set Mode=TPS --help");
    ASSERT_EQ(help.exitCode, 0) << help.output;
    EXPECT_NE(help.output.find("the value is the one a run on these inputs starts from"), std::string::npos)
        << help.output;
    // The printed numbers must give the lattice back within 1e-9, so coordinates rounded to a few
    // digits would fail. The placeholder text would fail too, as no point can be read from it.
    std::optional<std::string> const points = helpValue(help.output, "TPS/Deformation/controlPoints");
    ASSERT_TRUE(points) << help.output;
    // The default lattice, over the moving image, exactly as the run lays it.
    expectSamePoints(pointsOf(*points), latticeOver(kMoving, GlTPSDeformation::defaultPointsPerAxis), 1e-9);
  }

  // Each case prints a file without images, checks what it contains, and then compares two
  // configurations made with images, one from the file and one from the settings alone. They must
  // agree, because the values left out are derived anew from the images. Last, the file is used
  // for a real run.
  TEST_F(ParameterDiscoveryCommand, PrintConfigWithoutInputsLeavesOutWhatTheInputsGiveAndItsFileRunsOnInputs)
  {
    struct Case
    {
      char const* name;
      std::string settings;
      std::string note; ///< in the file's comment and on standard error
      std::vector<std::string> leftOut;
      // A piece that must remain in the file; an empty tree would otherwise satisfy the checks on
      // what is left out.
      std::string kept;
    };
    // The linear model has nothing that depends on the images, so its list is empty and its note
    // says so. The free-form model leaves out three values, which its note names in full.
    Case const cases[] = {
        {"the default model",
         "",
         "printed without inputs; none of its values depends on the geometry of the inputs",
         {},
         R"(<block name="Linear">)"},
        {"the free-form model",
         "--set Mode=FFD",
         "printed without inputs: the values derived from the inputs left out (FFD/Deformation/fittedTo, "
         "FFD/Deformation/regionExtent, FFD/Deformation/regionToWorld), so that a run with this file derives them "
         "from its own inputs",
         {R"(name="fittedTo")", R"(name="regionExtent")", R"(name="regionToWorld")"},
         R"(name="subdivisions")"},
    };
    // Both cases write to this path; the redirection replaces the earlier content before it is
    // read.
    std::string const file = path("printed.xml");
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      CommandRun const printed =
          tarvonix("run Reg.ImageRegistration " + c.settings + " --print-config > " + quoted(file));
      ASSERT_EQ(printed.exitCode, 0) << printed.output;
      // The redirection takes standard output away, so the note found here came by standard error.
      // The same note must also open the comment inside the file.
      EXPECT_NE(printed.output.find("tarvonix: " + c.note), std::string::npos) << printed.output;
      std::string const tree = Testing::readText(file);
      EXPECT_NE(tree.find("<!--" + c.note), std::string::npos) << tree;
      EXPECT_NE(tree.find(R"(<properties formatVersion="1" name="Reg.ImageRegistration">)"), std::string::npos) << tree;
      EXPECT_NE(tree.find(c.kept), std::string::npos) << tree;
      for (std::string const& key : c.leftOut)
        EXPECT_EQ(tree.find(key), std::string::npos) << key << "\n" << tree;

      // Given to a run on real inputs, the file starts it where the settings alone start it on them.
      CommandRun const fromFile =
          tarvonix("run Reg.ImageRegistration --config " + quoted(file) + " " + kPair + " --print-config");
      // Nothing is redirected here or in the run before it, so the comparison below covers the
      // complete printed trees, character by character.
      CommandRun const fromSettings =
          tarvonix("run Reg.ImageRegistration " + c.settings + " " + kPair + " --print-config");
      ASSERT_EQ(fromFile.exitCode, 0) << fromFile.output;
      EXPECT_EQ(fromFile.output, fromSettings.output);
      // Without --print-config this performs the registration, which shows that the printed file
      // is enough to run on.
      CommandRun const run = tarvonix("run Reg.ImageRegistration --config " + quoted(file) + " " + kPair);
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_NE(run.output.find("Reg.ImageRegistration finished with status 0"), std::string::npos) << run.output;
    }
  }

  TEST_F(ParameterDiscoveryCommand, ARefusalNamesTheKeyAsSetTakesIt)
  {
    // The learned measure without its model, refused without inputs as with them.
    std::string const ml = "run Reg.ImageRegistration --set Linear/SimilarityMeasureFactory/mode=ML";
    CommandRun const refused = tarvonix(ml + " --print-config");
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    // The match keeps iterators into refused.output, so that result has to stay unchanged as long
    // as named is used.
    std::smatch named;
    // The group takes the key from the message itself, up to the next blank. The last command of
    // this test hands it to --set, so a message naming a key that --set does not know would fail.
    ASSERT_TRUE(std::regex_search(refused.output, named, std::regex(R"(ML needs a model: set (\S+) to a model file)")))
        << refused.output;
    EXPECT_EQ(named[1].str(), "Linear/SimilarityMeasureFactory/SimilarityMeasure/predictionModel");
    CommandRun const help = tarvonix(ml + " --help");
    // A valid mode that lacks its model does not stop the help: it ends with 0 and reports the
    // refusal as a line of its text. The invalid Mode=Rigid in the first test ends with 2 even
    // with --help.
    EXPECT_EQ(help.exitCode, 0) << help.output;
    EXPECT_NE(help.output.find("  a run with these settings is refused: Reg.ImageRegistration cannot run its "
                               "similarity measure: similarity measure ML (Linear/SimilarityMeasureFactory) cannot "
                               "run: ML needs a model"),
              std::string::npos)
        << help.output;

    // The key named is the one that --set takes.
    CommandRun const set =
        tarvonix(ml + " --set " + named[1].str() + "=" + quoted(path("model.xml")) + " --print-config");
    // No model.xml was written in this test, so printing the configuration must accept the path
    // without needing the file.
    EXPECT_EQ(set.exitCode, 0) << set.output;
    EXPECT_NE(set.output.find(path("model.xml")), std::string::npos) << set.output;
  }

  // Runs the shell lines taken from the documentation page, so that the page and the program
  // cannot drift apart unnoticed, and checks the control points in the image they write.
  TEST_F(ParameterDiscoveryCommand, TheDocumentedLinesRegisterOnADenserThinPlateLatticeOverTheFixedImage)
  {
    // The folder above the examples serves as the root of the source tree; the page is found from
    // it, and the documented lines are run in it.
    std::string const source = Testing::g_examples + "/..";
    std::string const page = Testing::readText(source + "/docs/algorithms.md");
    // The block is found by its end, the output option followed by the closing fence. The search
    // then goes back from there to the nearest opening fence.
    std::size_t const end = page.find("--output build/tps-output\n```");
    ASSERT_NE(end, std::string::npos) << "docs/algorithms.md shows no thin-plate lattice";
    std::size_t const start = page.rfind("```sh\n", end);
    ASSERT_NE(start, std::string::npos);
    // The opening fence with its line break is 6 characters long and is skipped. The text stops
    // before the documented output option, which is replaced by one that points into the temporary
    // folder.
    std::string lines = page.substr(start + 6, end - start - 6) + "--output " + quoted(path("out"));
    // The documented path of the program gives way to the executable under test.
    lines = std::regex_replace(lines, std::regex("build/bin/tarvonix"), quoted(TARVONIX_EXECUTABLE));

    // The documented lines run only if the change of folder succeeded, since their relative paths
    // count from there.
    CommandRun const run = Testing::runShell("cd " + quoted(source) + " && " + lines);
    ASSERT_EQ(run.exitCode, 0) << lines << "\n" << run.output;
    EXPECT_NE(run.output.find("Reg.ImageRegistration finished with status 0"), std::string::npos) << run.output;

    // The moving image carries the spline of 5 x 5 x 5 points at the centres of equal parts of the fixed image.
    ImageFiles::ReadResult const written = ImageFiles::read(path("out/moving.tvf"));
    ASSERT_TRUE(written.data) << written.error;
    // The cast gives null both when the image has no deformation and when it has one of another
    // kind, so one check covers both.
    auto const* spline = dynamic_cast<GlTPSDeformation const*>(written.data->get(0)->deformation());
    ASSERT_TRUE(spline) << "the written moving image carries no thin-plate spline";
    std::vector<Eigen::Vector3d> points;
    // The spline holds its points in single precision, which is why the tolerance below is 1e-4
    // and not the 1e-9 used for the printed values.
    for (Eigen::Vector3f const& p : spline->controlPoints())
      points.push_back(p.cast<double>());
    // 5 points per axis make 125 in all. They lie over the fixed image, whereas the default
    // lattice in the help test lies over the moving one.
    expectSamePoints(points, latticeOver(kFixed, 5), 1e-4);
  }
} // namespace ParameterDiscoveryCommandTestFile
