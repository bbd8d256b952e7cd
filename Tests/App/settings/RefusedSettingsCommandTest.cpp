// SPDX-License-Identifier: Apache-2.0
// Settings that cannot be meant are refused before the run starts: exit code 2, a message that names the key, its
// range or the nearest keys that exist, and no output file.
#include "Support/RegistrationPhantom.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "Support/TextFiles.h"
#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace RefusedSettingsCommandTestFile
{
  namespace
  {
    // Drives the tarvonix command line as a user would, mostly with settings that have to be
    // refused, and judges a run by its exit code, its printed text and the files it leaves. Before
    // a test the fixture writes a small fixed and moving image into a temporary folder. The table
    // tests hand rows of arguments to expectRefusedRows, which completes the command line and
    // passes it to expectRefused for the checks. Tests of parameter files first write those files
    // into the same folder. Runs that should succeed, end with another exit code or need their
    // exact output judged call tarvonix directly. Googletest builds a new fixture object for each
    // test, so no test sees the files of another.
    class RefusedSettingsCommand : public ::testing::Test
    {
    protected:
      // A fatal failure here, including one inside writePhantom, keeps googletest from starting
      // the test body, so a test can rely on both input images being there.
      void SetUp() override
      {
        ASSERT_TRUE(m_folder.isValid());
        writePhantom("fixed.nii", Eigen::Matrix4d::Identity());
        writePhantom("moving.nii", Pose::translation({1.0, 0.0, 0.0}));
      }

      // Returns the bare path, as the file functions and the expected messages need it. In a
      // command line it has to go through quoted() first.
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      // The voxels are sampled with the identity whatever the pose is, and `imagePose` goes only
      // into the matrix of the set. The fixed and moving image therefore differ by their stored
      // pose, 1 along x.
      void writePhantom(std::string const& name, Eigen::Matrix4d const& imagePose) const
      {
        // 12 voxels of 4 mm make a side of 48 mm. The refusal of a too large free-form region
        // quotes this side and 100 times it, 4800 mm, so a change of size or spacing changes that
        // expected message too.
        Eigen::Vector3i const size(12, 12, 12);
        Eigen::Vector3d const spacing(4.0, 4.0, 4.0);
        Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
        SharedImageSet set(std::shared_ptr<SharedImage>(
            phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 100.0)));
        set.setMatrix(imagePose);
        // The write reports failure as a non-empty text, which the assertion then shows. ASSERT_EQ
        // returns from this helper alone, so a test that calls it directly goes on to its next
        // line.
        ASSERT_EQ(ImageFiles::write(set, path(name)), "");
      }

      /// Runs `arguments` into a fresh output folder and checks that it was refused before any file was written.
      void expectRefused(std::string const& arguments, std::vector<std::string> const& fragments)
      {
        // A test may call this several times with the same folder name. Without the removal,
        // output left by an earlier command would fail the check that this one wrote nothing.
        std::filesystem::remove_all(path("out"));
        // The output folder is asked for explicitly, so that its absence afterwards means the run
        // stopped before writing and not that it had nowhere to write.
        CommandRun const run = tarvonix(arguments + " --output " + quoted(path("out")));
        // 2 is the code of a refused setting. A parameter file that cannot be read ends with 3
        // instead and is tested without this helper.
        EXPECT_EQ(run.exitCode, 2) << run.output;
        // Fragments are looked for one by one, in no particular order, so a row can leave out
        // parts of a message that may vary, such as an amount of memory.
        for (std::string const& fragment : fragments)
          EXPECT_NE(run.output.find(fragment), std::string::npos) << "missing: " << fragment << "\n" << run.output;
        EXPECT_FALSE(std::filesystem::exists(path("out"))) << "a refused run writes nothing";
        // A run that reaches its end prints this text, so its absence shows that the algorithm was
        // not run to completion. The exit code and the missing folder alone would not say so.
        EXPECT_EQ(run.output.find("finished with status"), std::string::npos) << "nothing ran";
      }

      /// Records two results into r.vqr; the apply command on the fixed image with that file.
      std::string recordTwoResults();

      // Fixed image first, moving image second: the order of the inputs gives them their roles.
      std::string pair() const { return quoted(path("fixed.nii")) + " " + quoted(path("moving.nii")); }

      // One refused command. The braces in the tables fill the members in this order, so a new
      // member belongs at the end or needs every table changed.
      struct Row
      {
        // Shown as the trace of a failing check, which would otherwise point at the shared helper
        // without telling which row failed.
        char const* name;
        std::string arguments; ///< after "run", before the inputs
        std::vector<std::string> fragments;
      };

      // Builds "run", the row's arguments and the two images, in this order. A row starts with the
      // algorithm's name. The checks behind it are non-fatal, so one failing row does not hide the
      // rows after it.
      void expectRefusedRows(std::vector<Row> const& rows)
      {
        for (Row const& row : rows)
        {
          SCOPED_TRACE(row.name);
          expectRefused("run " + row.arguments + " " + pair(), row.fragments);
        }
      }

    private:
      // Private, so the tests reach the folder through path() alone. Being a member, it exists
      // before SetUp asks whether it is valid.
      Filesystem::TemporaryDirectory m_folder{"tarvonix-refused-settings"};
    };
  } // namespace

  // The tables are split by theme only to keep each test short: every row starts tarvonix once.
  TEST_F(RefusedSettingsCommand, UnknownKeysAreRefusedWithTheNearestKeys)
  {
    std::string const registration = "Reg.ImageRegistration ";
    // The key is what stands before the first '=', blanks included: 'Mode = FFD' yields the key
    // 'Mode ', which differs from Mode by its last character. The inner single quotes keep such a
    // setting one argument for the shell. A key from a deeper block, such as stepSize, is answered
    // with its full path.
    expectRefusedRows({
        {"a misspelt key",
         registration + "--set Linear/Optimizer/maxIteration=5",
         {"Reg.ImageRegistration has no parameter 'Linear/Optimizer/maxIteration'",
          "nearest keys: Linear/Optimizer/maxIterations"}},
        {"blanks around '='",
         registration + "--set 'Mode = FFD'",
         {"has no parameter 'Mode '", "without blanks around '='", "nearest keys: Mode"}},
        {"a key of the wrong block",
         registration + "--set stepSize=2",
         {"has no parameter 'stepSize'", "Linear/Optimizer/stepSize"}},
        {"a block the tree lacks",
         registration + "--set Optimiser/stepSize=2",
         {"has no parameter block 'Optimiser'", "nearest keys:"}},
        {"a result index for an algorithm without results",
         registration + "--set selected=0",
         {"has no parameter 'selected'"}},
    });
  }

  // Bounds come in two kinds: "at least" includes the limit, "above" excludes it, so a spacing of
  // 0 is refused while 0 iterations would be in range. NaN has rows of its own because any
  // ordering comparison with it is false: a check that only asks whether a value is below the
  // minimum would let it pass.
  TEST_F(RefusedSettingsCommand, CountsAndStepsOutsideTheirLimitsAreRefusedWithTheRange)
  {
    std::string const registration = "Reg.ImageRegistration ";
    // The expected ranges are the wording for the user and are compared as text. Numbers without
    // limits still have to be finite, which is why globalRange and lowerBounds appear here
    // although they have no minimum or maximum.
    expectRefusedRows({
        {"a negative iteration limit",
         registration + "--set Linear/Optimizer/maxIterations=-5",
         {"'-5' is not a valid value for Linear/Optimizer/maxIterations", "valid values: at least 0"}},
        {"an iteration limit that is no number",
         registration + "--set Linear/Optimizer/maxIterations=many",
         {"'many' is not a valid value for Linear/Optimizer/maxIterations", "valid values: at least 0"}},
        {"a step size NaN",
         registration + "--set Linear/Optimizer/stepSize=nan",
         {"'nan' is not a valid value for Linear/Optimizer/stepSize", "valid values: above 0 (finite)"}},
        {"a negative step size", registration + "--set Linear/Optimizer/stepSize=-1", {"above 0 (finite)"}},
        {"a relative spacing of 0",
         registration + "--set targetRelSpacing=0",
         {"'0' is not a valid value for targetRelSpacing", "above 0 (finite)"}},
        {"a negative memory budget",
         registration + "--set maxVRAM=-1",
         {"'-1' is not a valid value for maxVRAM", "valid values: at least 1"}},
        {"a negative optimiser dimension",
         registration + "--set Linear/Optimizer/dimension=-3",
         {"'-3' is not a valid value for Linear/Optimizer/dimension", "valid values: at least 0"}},
        {"a search range NaN on a number without limits",
         registration + "--set Linear/Optimizer/globalRange=nan",
         {"'nan' is not a valid value for Linear/Optimizer/globalRange", "valid values: a finite number"}},
        {"an infinite search range",
         registration + "--set Linear/Optimizer/globalRange=-inf",
         {"'-inf' is not a valid value for Linear/Optimizer/globalRange"}},
        {"a NaN among bounds without limits",
         registration + "--set 'Linear/Optimizer/lowerBounds=0 nan 0 0 0 0'",
         {"is not a valid value for Linear/Optimizer/lowerBounds", "valid values: finite numbers"}},
    });
  }

  // Two kinds of refusal meet here. A value outside its own range is answered with "is not a valid
  // value". Values that are each in range but together describe a model no run could hold are
  // answered with "refused its settings" and the reason.
  TEST_F(RefusedSettingsCommand, ModelSettingsOutsideTheirLimitsAndUnrunnableModelsAreRefused)
  {
    std::string const registration = "Reg.ImageRegistration ";
    // A grid has three more control points than cells along each axis: 1000 cells give 1003 * 1003
    // * 1003 = 1009027027 points, and 2000 cells give 2003 cubed, 8036054027. The second count
    // exceeds 2147483647, so it comes out right only if the product is formed in a type wider than
    // a 32-bit int. Mode is set before the FFD settings because that block exists only once the
    // model is selected.
    expectRefusedRows({
        {"a free-form grid without cells",
         registration + "--set Mode=FFD --set 'FFD/Deformation/subdivisions=0 0 0'",
         {"'0 0 0' is not a valid value for FFD/Deformation/subdivisions", "three values, each at least 1"}},
        {"a free-form grid of two values",
         registration + "--set Mode=FFD --set 'FFD/Deformation/subdivisions=12 14'",
         {"'12 14' is not a valid value for FFD/Deformation/subdivisions of Reg.ImageRegistration; valid values: three "
          "values, each at least 1"}},
        {"a free-form grid of a billion control points",
         registration + "--set Mode=FFD --set 'FFD/Deformation/subdivisions=1000 1000 1000'",
         {"Reg.ImageRegistration refused its settings: FFD/Deformation/subdivisions 1000 1000 1000 make a free-form grid "
          "of 1009027027 control points, whose run would hold about 2.8 TiB for them",
          "of memory", "control points fit, such as subdivisions "}},
        {"a free-form grid of eight billion control points, beyond any int",
         registration + "--set Mode=FFD --set 'FFD/Deformation/subdivisions=2000 2000 2000'",
         {"make a free-form grid of 8036054027 control points"}},
        {"a free-form region of 1e300 mm, whose cells no control point could bend the images with",
         registration + "--set Mode=FFD --set 'FFD/Deformation/regionExtent=1e300 1e300 1e300'",
         {"Reg.ImageRegistration refused its settings: FFD/Deformation/regionExtent 1e+300 1e+300 1e+300 is beyond "
          "the size a free-form grid over these images can have (at most 100 times the largest side of the images "
          "(48 mm), 4800 mm)"}},
        {"the direct free-form model's grid",
         "Reg.FFDImageRegistration --set 'Deformation/subdivisions=1000 1000 1000'",
         {"Reg.FFDImageRegistration refused its settings: Deformation/subdivisions 1000 1000 1000"}},
        {"negative free-form levels",
         registration + "--set Mode=FFD --set FFD/levels=-1",
         {"'-1' is not a valid value for FFD/levels of Reg.ImageRegistration; valid values: 0 to 16"}},
        {"a hundred free-form levels",
         registration + "--set Mode=FFD --set FFD/levels=100",
         {"'100' is not a valid value for FFD/levels of Reg.ImageRegistration; valid values: 0 to 16"}},
        {"a hundred thin-plate-spline levels",
         registration + "--set Mode=TPS --set TPS/levels=100",
         {"'100' is not a valid value for TPS/levels of Reg.ImageRegistration; valid values: 0 to 16"}},
        {"negative thin-plate-spline levels of the direct model",
         "Reg.TPSImageRegistration --set levels=-1",
         {"'-1' is not a valid value for levels of Reg.TPSImageRegistration; valid values: 0 to 16"}},
        {"a negative greedy demons patch",
         registration + "--set 'Mode=Greedy Demons' --set 'Greedy Demons/patchSize=-4'",
         {"'-4' is not a valid value for Greedy Demons/patchSize of Reg.ImageRegistration; valid values: 1 to 10"}},
        {"a greedy demons patch wider than its measures take",
         registration + "--set 'Mode=Greedy Demons' --set 'Greedy Demons/patchSize=100000'",
         {"valid values: 1 to 10"}},
        {"a negative smoothness", registration + "--set Mode=FFD --set FFD/smoothness=-1", {"FFD/smoothness"}},
        {"a negative demons kernel",
         registration + "--set Mode=Demons --set Demons/halfKernelSize=-3",
         {"'-3' is not a valid value for Demons/halfKernelSize", "valid values: at least 1"}},
        {"a demons weight NaN",
         registration + "--set Mode=Demons --set Demons/alpha=nan",
         {"'nan' is not a valid value for Demons/alpha", "valid values: at least 0 (finite)"}},
        {"the direct demons registration",
         "Reg.DemonsImageRegistration --set maxIterations=0",
         {"Reg.DemonsImageRegistration", "maxIterations", "at least 1"}},
        {"the poly-rigid model",
         registration + "--set 'Mode=Poly Rigid'",
         {"the model 'Poly Rigid' cannot run from the command line", "from C++ or from a plugin"}},
        {"the poly-rigid model in other case",
         registration + "--set 'Mode=poly rigid'",
         {"the model 'poly rigid' cannot run from the command line"}},
    });
  }

  // A model's block exists only while the model is selected: a setting of it without the switch says what selects
  // it, for every model block.
  TEST_F(RefusedSettingsCommand, AModelsSettingWithoutTheModelSaysWhatSelectsItsBlock)
  {
    std::string const registration = "Reg.ImageRegistration ";
    // Builds the row of one block from its name. For "FFD" the second fragment becomes "FFD is the
    // block of Mode=FFD: put --set Mode=FFD before it". `switchTo` is passed separately because a
    // model name with blanks has to appear in quotes, as the user must type it.
    auto const row = [&](char const* block, std::string const& settings, std::string const& switchTo)
    {
      return Row{block,
                 registration + settings,
                 {fmt::format("Reg.ImageRegistration has no parameter block '{}'", block),
                  fmt::format("{} is the block of Mode={}: put --set {} before it", block, block, switchTo)}};
    };
    // Linear is the one row that sets another Mode first: its block is there by default, as the
    // tests that set Linear/Optimizer without a Mode show, so it has to be switched away before
    // its setting can miss its block.
    expectRefusedRows({
        row("FFD", "--set 'FFD/Deformation/subdivisions=2 2 2'", "Mode=FFD"),
        row("TPS", "--set TPS/levels=1", "Mode=TPS"),
        row("Demons", "--set Demons/halfKernelSize=3", "Mode=Demons"),
        row("Greedy Demons", "--set 'Greedy Demons/patchSize=3'", "'Mode=Greedy Demons'"),
        row("DISA + Demons", "--set 'DISA + Demons/verbose=false'", "'Mode=DISA + Demons'"),
        row("Parametric", "--set Parametric/levels=1", "Mode=Parametric"),
        row("Gated4D", "--set Gated4D/verbose=false", "Mode=Gated4D"),
        row("Linear", "--set Mode=FFD --set Linear/Optimizer/maxIterations=5", "Mode=Linear"),
    });
  }

  // Integer settings beyond what the parameter's type holds, or not written as integers, say which.
  TEST_F(RefusedSettingsCommand, IntegerSettingsOutOfReachSayWhatIsWrong)
  {
    std::string const registration = "Reg.ImageRegistration ";
    // The reason precedes the range, since "at least 0" alone would not explain why 1e9 or
    // 99999999999 is refused. 1e9 is a whole number, so the message offers its digits; 2.5 has no
    // integer form and gets no such offer. In a vector a single value is enough: 3000000000 is
    // above 2147483647 while the two before it are fine.
    expectRefusedRows({
        {"an exponent",
         registration + "--set Linear/Optimizer/maxIterations=1e9",
         {"'1e9' is not a valid value for Linear/Optimizer/maxIterations of Reg.ImageRegistration: it is not an "
          "integer (write 1000000000); valid values: at least 0"}},
        {"a fraction",
         registration + "--set Linear/Optimizer/maxIterations=2.5",
         {"'2.5' is not a valid value for Linear/Optimizer/maxIterations of Reg.ImageRegistration: it is not an "
          "integer; valid values: at least 0"}},
        {"beyond an int",
         registration + "--set Linear/Optimizer/maxIterations=99999999999",
         {"'99999999999' is not a valid value for Linear/Optimizer/maxIterations of Reg.ImageRegistration: it is "
          "larger than the largest value it holds (2147483647); valid values: at least 0"}},
        {"one value of a vector beyond an int",
         registration + "--set Mode=FFD --set 'FFD/Deformation/subdivisions=2 2 3000000000'",
         {"it is larger than the largest value it holds (2147483647); valid values: three values, each at least 1"}},
    });
  }

  // The reason of a refusal that the algorithm logs while it takes the settings is printed once, as the refusal.
  TEST_F(RefusedSettingsCommand, TheGridSizeRefusalSaysItsReasonOnce)
  {
    // Called directly because the whole text matters here: where it begins and how often the
    // reason occurs, which a search for fragments cannot tell.
    CommandRun const run = tarvonix("run Reg.ImageRegistration --set Mode=FFD --set 'FFD/Deformation/subdivisions=1000 "
                                    "1000 1000' " +
                                    pair());
    EXPECT_EQ(run.exitCode, 2) << run.output;
    std::string const reason = "make a free-form grid of 1009027027 control points";
    std::size_t const first = run.output.find(reason);
    // Has to be fatal: with npos, `first + 1` would wrap to 0 and the next search would start at
    // the beginning of the text.
    ASSERT_NE(first, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(reason, first + 1), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[error]"), std::string::npos) << run.output;
    // The refusal has to be the very first text, so no log line of the algorithm may come before
    // it.
    EXPECT_TRUE(run.output.starts_with("tarvonix: Reg.ImageRegistration refused its settings: ")) << run.output;
  }

  TEST_F(RefusedSettingsCommand, RefusalsListOnlyTheModelsTheCommandLineCanRun)
  {
    // Rigid is not among the models, so the refusal lists those there are.
    CommandRun const run = tarvonix("run Reg.ImageRegistration --set Mode=Rigid " + pair());
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_EQ(run.output.find("Poly Rigid"), std::string::npos) << run.output;
    // Shows that the list was printed at all; without it the absence of "Poly Rigid" would also
    // hold for an empty message.
    EXPECT_NE(run.output.find("Parametric"), std::string::npos) << "a .tvf can carry what it needs: " << run.output;

    // Help needs no images and ends with 0. Unlike the refusal it does describe Poly Rigid, since
    // the model exists even though it cannot run from here.
    CommandRun const help = tarvonix("run Reg.ImageRegistration --help");
    EXPECT_EQ(help.exitCode, 0) << help.output;
    EXPECT_NE(help.output.find("A third image is not registered: it is the weight image of the fixed image"),
              std::string::npos)
        << help.output;
    EXPECT_NE(help.output.find("\"Poly Rigid\" registers a poly-rigid deformation"), std::string::npos)
        << help.output;
  }

  TEST_F(RefusedSettingsCommand, AThirdImageIsNamedAsTheWeightImageBeforeTheRun)
  {
    // The weight image shares the pose of the fixed image, whose voxels it weights.
    writePhantom("weights.nii", Eigen::Matrix4d::Identity());
    // Two evaluations keep the registration short. It has to run to its end, since the order of
    // the messages is part of the test.
    std::string const arguments = "run Reg.ImageRegistration --set Linear/Optimizer/maxEvaluations=2 " + pair() + " " +
                                  quoted(path("weights.nii"));
    CommandRun const run = tarvonix(arguments);
    std::string const rolesLine = "Reg.ImageRegistration: fixed.nii is the fixed image, moving.nii the moving one, "
                                  "weights.nii the weight image of the fixed image";
    std::size_t const roles = run.output.find(rolesLine);
    ASSERT_NE(roles, std::string::npos) << run.output;
    // Compares positions in the text: the roles are told before the result. That the run finishes
    // with status 0 is checked on the second run below.
    EXPECT_LT(roles, run.output.find("finished with status")) << run.output;
    // A note on the inputs, not the result: on standard error, so that standard output holds the result alone.
    CommandRun const result = tarvonix(arguments + " 2>/dev/null");
    // The captured output holds both streams, as the first run shows, so the command is repeated
    // with standard error discarded by the shell. What is left is standard output.
    EXPECT_EQ(result.output.find(rolesLine), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("finished with status 0"), std::string::npos) << result.output;
    // The weights are used: the measure stays on a device that takes them, whatever the renderer.
    EXPECT_EQ(run.output.find("does not support weights"), std::string::npos) << run.output;
  }

  TEST_F(RefusedSettingsCommand, PrintConfigShowsTheLimitsAsAttributes)
  {
    // Demons replaces the Linear block in the tree, so maxIterations is the one of the demons
    // model, with a minimum of 1. The linear optimiser accepts 0 for its key of the same name.
    CommandRun const run = tarvonix("run Reg.ImageRegistration --set Mode=Demons --print-config " + pair());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Each of these keys occurs once in the tree: the line that names it carries its limit.
    std::pair<char const*, char const*> const limits[] = {
        {"targetRelSpacing", "greaterThan: 0"}, {"maxVRAM", "min: 1"},       {"halfKernelSize", "min: 1"},
        {"alpha", "min: 0"},                    {"maxIterations", "min: 1"}, {"minLevel", "min: 0"},
    };
    for (auto const& [key, limit] : limits)
    {
      SCOPED_TRACE(key);
      // The quotes around the key keep it from matching a longer name that contains it.
      std::size_t const at = run.output.find(std::string("name=\"") + key + "\"");
      ASSERT_NE(at, std::string::npos) << run.output;
      // Cuts from the name to the end of its line, so a limit of a neighbouring parameter cannot
      // satisfy the check. The limit must therefore stand after the name on the same line.
      std::string const line = run.output.substr(at, run.output.find('\n', at) - at);
      EXPECT_NE(line.find(limit), std::string::npos) << line;
    }
  }

  TEST_F(RefusedSettingsCommand, AParameterFileIsJudgedAfterTheAlgorithmTookIt)
  {
    // The file selects the demons model and sets a value of the block that only this selection creates.
    Properties file;
    file.setParam("Mode", std::string("Demons"));
    // The same value and message as in the --set table, so both ways of giving a setting are held
    // to one rule.
    file.addSubProperties("Demons")->setParam("halfKernelSize", -3);
    ASSERT_TRUE(PropertiesIO::saveToXML(file, path("bad.xml")));
    // The file's name is expected too: the user did not type the value, so the message has to say
    // where it comes from.
    expectRefused("run Reg.ImageRegistration --config " + quoted(path("bad.xml")) + " " + pair(),
                  {"'-3' is not a valid value for Demons/halfKernelSize", "bad.xml"});

    Properties polyRigid;
    polyRigid.setParam("Mode", std::string("Poly Rigid"));
    ASSERT_TRUE(PropertiesIO::saveToXML(polyRigid, path("polyrigid.xml")));
    expectRefused("run Reg.ImageRegistration --config " + quoted(path("polyrigid.xml")) + " " + pair(),
                  {"the model 'Poly Rigid' cannot run from the command line", "polyrigid.xml"});

    // A thin-plate spline whose dense systems no run could hold, as a stored file may give it.
    Properties spline;
    spline.setParam("Mode", std::string("TPS"));
    // The refusal depends on the number of points, so they may all lie at the origin. A dense
    // matrix of 100000 by 100000 doubles alone would take 8e10 bytes, about 75 GiB. The expected
    // text stops before the amount.
    spline.addSubProperties("TPS")
        ->addSubProperties("Deformation")
        ->setParam("controlPoints", std::vector<Eigen::Vector3d>(100000, Eigen::Vector3d::Zero()));
    ASSERT_TRUE(PropertiesIO::saveToXML(spline, path("spline.xml")));
    expectRefused("run Reg.ImageRegistration --config " + quoted(path("spline.xml")) + " " + pair(),
                  {"Reg.ImageRegistration refused its settings: TPS/Deformation/controlPoints: a thin-plate spline of "
                   "100000 control points would hold about ",
                   "control points fit"});
  }

  TEST_F(RefusedSettingsCommand, ParameterFilesAreRefusedAsSettingsAreWithTheKeysTheAlgorithmHas)
  {
    // Files as users make them: --print-config output edited, or written for another algorithm.
    CommandRun const printed = tarvonix("run Reg.ImageRegistration --print-config " + pair());
    ASSERT_EQ(printed.exitCode, 0) << printed.output;
    std::string typo = printed.output;
    std::string const key = "name=\"maxEvaluations\"";
    // Must hold before the replacement below, because replace() throws when it is given npos as
    // its position.
    ASSERT_NE(typo.find(key), std::string::npos) << typo;
    // Changes the first occurrence alone and leaves the rest of the printed tree valid, so the
    // misspelt key is the one thing to refuse.
    typo.replace(typo.find(key), key.size(), "name=\"maxEvaluationz\"");
    Testing::writeText(path("typo.xml"), typo);

    CommandRun const linear = tarvonix("run Reg.LinearImageRegistration --print-config " + pair());
    ASSERT_EQ(linear.exitCode, 0) << linear.output;
    Testing::writeText(path("linear.xml"), linear.output);
    std::string unnamed = linear.output;
    std::string const name = " name=\"Reg.LinearImageRegistration\"";
    ASSERT_NE(unnamed.find(name), std::string::npos) << "--print-config names the algorithm: " << unnamed;
    // Removes the attribute with its leading blank. Without a name at the root, the command has to
    // recognise the foreign tree by its keys: they begin with Optimizer/, which here is found
    // inside the block Linear.
    unnamed.erase(unnamed.find(name), name.size());
    Testing::writeText(path("unnamed.xml"), unnamed);

    Properties grid;
    grid.setParam("Mode", std::string("FFD"));
    grid.addSubProperties("FFD")->addSubProperties("Deformation")->setParam("subdivisions",
                                                                             Eigen::Vector3i(1000, 1000, 1000));
    ASSERT_TRUE(PropertiesIO::saveToXML(grid, path("grid.xml")));
    // Called for the file r.vqr that it leaves; the command it returns is not needed here.
    recordTwoResults();

    std::string const registration = "Reg.ImageRegistration --config ";
    // The order of judgement shows in the messages: a root that names another algorithm is
    // answered with that name, an unnamed tree with a guess from its keys, and a single misspelt
    // key with its nearest neighbour. The grid file has valid keys and gets as far as the
    // algorithm's own refusal.
    expectRefusedRows({
        {"a misspelt key",
         registration + quoted(path("typo.xml")),
         {"Reg.ImageRegistration has no parameter 'Linear/Optimizer/maxEvaluationz' (in " + path("typo.xml") +
          "); nearest keys: Linear/Optimizer/maxEvaluations"}},
        {"another algorithm's tree, named by its root",
         registration + quoted(path("linear.xml")),
         {path("linear.xml") + " is a configuration of Reg.LinearImageRegistration (its root names it), not of "
                               "Reg.ImageRegistration: run it with Reg.LinearImageRegistration"}},
        {"another algorithm's tree without a name",
         registration + quoted(path("unnamed.xml")),
         {"Reg.ImageRegistration has no parameters 'Optimizer/",
          "it looks like the configuration of another algorithm, whose parameters are those of the block Linear "
          "here"}},
        {"a results file given to a registration",
         registration + quoted(path("r.vqr")),
         {"(in the block Reg.RegistrationResults of " + path("r.vqr") + ")",
          "it looks like the configuration of another algorithm"}},
        {"a free-form grid no run could hold",
         registration + quoted(path("grid.xml")),
         {"Reg.ImageRegistration refused its settings: FFD/Deformation/subdivisions 1000 1000 1000"}},
    });
  }

  TEST_F(RefusedSettingsCommand, UnreadableParameterFilesEndTheRunWithTheReason)
  {
    CommandRun const printed = tarvonix("run Reg.ImageRegistration --print-config " + pair());
    ASSERT_EQ(printed.exitCode, 0) << printed.output;
    // Half of a valid tree ends in the middle of an element. Where it breaks depends on the length
    // of the printed tree, so the table expects ": line " without a number.
    Testing::writeText(path("truncated.xml"), printed.output.substr(0, printed.output.size() / 2));
    // The length 16 is given because the text contains a zero byte, at which the constructor from
    // a plain literal would stop. Positions count from 0: 0x1F is valid one-byte UTF-8, while 0x8B
    // at position 1 cannot start a character.
    Testing::writeText(path("garbage.xml"), std::string("\x1f\x8b\x08\x00 not a tree\n", 16));
    Testing::writeText(path("empty.xml"), "");
    Testing::writeText(path("other.xml"), "<?xml version=\"1.0\"?>\n<settings>\n</settings>\n");
    std::filesystem::create_directory(path("folder.xml"));

    struct Row
    {
      char const* file;
      std::string reason;
    };
    // missing.xml is deliberately not created above, and folder.xml is a directory, so opening
    // fails for two different reasons that the messages keep apart.
    Row const rows[] = {
        {"truncated.xml", ": line "},
        {"garbage.xml", ": line 1: byte 1 is no UTF-8 text (0x8B)"},
        {"empty.xml", ": line 1: No document element found"},
        {"other.xml", ": line 2: the root element is <settings>, not <properties>"},
        {"missing.xml", ": the file does not exist"},
        {"folder.xml", ": it is a folder"},
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.file);
      CommandRun const run =
          tarvonix("run Reg.ImageRegistration --config " + quoted(path(row.file)) + " " + pair());
      // 3 instead of the 2 of a refused setting: the file could not be read, so there was no
      // setting to judge.
      EXPECT_EQ(run.exitCode, 3) << run.output;
      EXPECT_NE(run.output.find("tarvonix: cannot read parameter file " + path(row.file) + row.reason),
                std::string::npos)
          << run.output;
      EXPECT_EQ(run.output.find("internal error"), std::string::npos) << run.output;
    }
  }

  TEST_F(RefusedSettingsCommand, AParameterFileMayKeepTheBlockOfAModelItDoesNotSelectButNoUnknownKey)
  {
    // An edited file that switched its model keeps the old model's block: a warning names it, and the run goes on.
    Properties switched;
    switched.setParam("Mode", std::string("Linear"));
    switched.addSubProperties("FFD")->setParam("smoothness", 0.5);
    // Goes back into the FFD block created on the line before. With smoothness and the nested
    // subdivisions the block holds the 2 parameters that the warning counts.
    switched.subProperties("FFD")->addSubProperties("Deformation")->setParam("subdivisions", Eigen::Vector3i(2, 2, 2));
    ASSERT_TRUE(PropertiesIO::saveToXML(switched, path("switched.xml")));
    // With --print-config the command takes the file and prints the tree, which is enough to show
    // that it was accepted with a warning.
    CommandRun const run =
        tarvonix("run Reg.ImageRegistration --config " + quoted(path("switched.xml")) + " --print-config " + pair());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("warning: Reg.ImageRegistration does not use the block FFD of " + path("switched.xml") +
                              " (2 parameters): Mode is 'Linear'"),
              std::string::npos)
        << run.output;

    // A key that no model has, such as one of another version, is refused beside such a block.
    switched.setParam("oldSetting", 4);
    ASSERT_TRUE(PropertiesIO::saveToXML(switched, path("old.xml")));
    // The unused FFD block is still in the file, so this also shows that its tolerance does not
    // extend to the unknown key beside it.
    expectRefused("run Reg.ImageRegistration --config " + quoted(path("old.xml")) + " " + pair(),
                  {"Reg.ImageRegistration has no parameter 'oldSetting' (in " + path("old.xml") + "); nearest keys:"});
  }
} // namespace RefusedSettingsCommandTestFile

namespace RefusedSettingsCommandTestFile
{
  // Two results in one file: re-basing the fixed image on b and then on c moves it differently in each.
  std::string RefusedSettingsCommand::recordTwoResults()
  {
    // The shifts lie along different axes, 6 along x and -9 along y, so the two results cannot
    // coincide and a test can tell which one was applied.
    writePhantom("b.nii", Pose::translation({6.0, 0.0, 0.0}));
    writePhantom("c.nii", Pose::translation({0.0, -9.0, 0.0}));
    for (char const* first : {"b.nii", "c.nii"})
    {
      // Both runs name the same r.vqr, and the second adds its result to that of the first. The
      // folder is new for each test, so the file ends with exactly two.
      CommandRun const run = tarvonix("run Reg.ResetLinkedPose " + quoted(path(first)) + " " +
                                      quoted(path("fixed.nii")) + " --record-results " + quoted(path("r.vqr")));
      // Not ASSERT_EQ, which needs a function that returns void.
      EXPECT_EQ(run.exitCode, 0) << run.output;
    }
    // Ends after the results file, so that the callers can append the index to select and an
    // output folder.
    return "run Reg.ApplyRegistration " + quoted(path("fixed.nii")) + " --config " + quoted(path("r.vqr"));
  }

  TEST_F(RefusedSettingsCommand, AResultIndexOutsideTheResultsOfTheFileIsRefusedWithTheirNumber)
  {
    // Recorded once for all indices: refused commands leave the results file as it is.
    std::string const apply = recordTwoResults();
    for (std::string const index : {"99", "-1", "abc", ""})
    {
      SCOPED_TRACE("selected=" + index);
      // Two results make 0 and 1 the valid indices. Text that is no number gets the same answer as
      // a number out of range.
      expectRefused(apply + " --set 'selected=" + index + "'",
                    {"'" + index + "' is not a valid value for selected of Reg.ApplyRegistration",
                     "hold 2 results, so selected is 0 to 1"});
    }
    SCOPED_TRACE("without results");
    // Without --config there are no results to count, so the reason has to be the missing file and
    // not a range.
    expectRefused("run Reg.ApplyRegistration " + quoted(path("fixed.nii")) + " --set selected=0",
                  {"there is no result to select: no results file is given with --config"});
  }

  TEST_F(RefusedSettingsCommand, EachResultIndexAppliesItsOwnResult)
  {
    std::string const apply = recordTwoResults();
    // Each index applies its own result: the fixed image ends where that result put it.
    std::vector<Eigen::Matrix4d> poses;
    for (std::string const index : {"0", "1"})
    {
      SCOPED_TRACE("selected=" + index);
      // Both indices write to the same folder. Removing it first ensures that the image read below
      // comes from this run.
      std::filesystem::remove_all(path("applied"));
      CommandRun const run = tarvonix(apply + " --set selected=" + index + " --output " + quoted(path("applied")));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      // Taking the setting keeps the results of the file as they are: none is added again.
      EXPECT_EQ(run.output.find("already present"), std::string::npos) << run.output;
      // The output keeps the file name of the input.
      ImageFiles::ReadResult read = ImageFiles::read(path("applied/fixed.nii"));
      // Fatal, like the check of the exit code, so the comparison after the loop is reached only
      // with two poses in the list.
      ASSERT_TRUE(read.data) << read.error << "\n" << run.output;
      poses.push_back(read.data->matrix());
    }
    // isApprox compares relative to the size of the matrices. If the index were ignored, both runs
    // would apply the same result and the poses would agree.
    EXPECT_FALSE(poses[0].isApprox(poses[1], 1e-6)) << poses[0] << "\n" << poses[1];
  }
} // namespace RefusedSettingsCommandTestFile
