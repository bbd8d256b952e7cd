// SPDX-License-Identifier: Apache-2.0
// Settings reach the algorithm one at a time, in the order given, each on the tree as the algorithm reports it after
// the ones before: a model switch creates the block that the next setting names.
#include "Support/RegistrationPhantom.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "TarvonixRun.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace
{
  // One command line and its outcome. `arguments` goes through as shell text, which is why
  // settings whose value contains spaces carry their own single quotes.
  struct SettingsCase
  {
    char const* name;
    std::string arguments;
    int exitCode;
    char const* expected; ///< a line of the printed tree, or of the refusal
  };
} // namespace

// Runs the command once per case on the same pair of small images and looks for one telling
// fragment in its output, so the settings are checked through the real command line.
TEST(AlgorithmSettings, EachSettingSeesTheTreeThatTheSettingsBeforeItMade)
{
  Filesystem::TemporaryDirectory const folder("tarvonix-settings");
  ASSERT_TRUE(folder.isValid());
  Eigen::Vector3i const size(12, 12, 12);
  Eigen::Vector3d const spacing(4.0, 4.0, 4.0);
  // The phantom gets the extent of the grid, 12 voxels of 4 mm, thus 48 mm along each axis.
  Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
  std::string const fixed = folder.directory().string() + "/fixed.nii";
  std::string const moving = folder.directory().string() + "/moving.nii";
  // Both files get the same image under the identity transform; the cases examine the printed
  // settings, not a registration result. `write` returns an empty text on success.
  for (std::string const& file : {fixed, moving})
    ASSERT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(
                                    phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 100.0))),
                                file),
              "");
  std::string const pair = quoted(fixed) + " " + quoted(moving);

  // Cases with exit code 0 expect a line of the tree, those with 2 the refusal. The two grid cases
  // show that a setting also updates values derived from it: 192 = 4 · 4 · 4 · 3 for one cell and
  // 240 = 5 · 4 · 4 · 3 for two cells along x, that is, cells plus three along each axis, times
  // three. The last two cases name a block before it exists and after the mode switch has replaced
  // it.
  SettingsCase const cases[] = {
      {"a setting of the block the model switch created",
       "Reg.ImageRegistration --set Mode=FFD --set FFD/smoothness=0.25", 0,
       R"(<param name="smoothness" type="double" value="0.25" default="0" attributes="min: 0" />)"},
      {"a one-cell free-form grid, which sizes the optimiser",
       "Reg.ImageRegistration --set Mode=FFD --set 'FFD/Deformation/subdivisions=1 1 1'", 0,
       R"(<param name="dimension" type="int" value="192" default="0" attributes="min: 0" />)"},
      {"the free-form levels", "Reg.ImageRegistration --set Mode=FFD --set FFD/levels=2", 0,
       R"(<param name="levels" type="int" value="2" default="0")"},
      {"the thin-plate spline's block", "Reg.ImageRegistration --set Mode=TPS --set TPS/useLinearTransform=true", 0,
       R"(<param name="useLinearTransform" type="bool" value="true" default="false" />)"},
      {"the direct free-form model's grid", "Reg.FFDImageRegistration --set 'Deformation/subdivisions=2 1 1'", 0,
       R"(<param name="dimension" type="int" value="240" default="0" attributes="min: 0" />)"},
      {"a model's block before the switch that creates it",
       "Reg.ImageRegistration --set FFD/smoothness=0.25 --set Mode=FFD", 2,
       "Reg.ImageRegistration has no parameter block 'FFD' (in --set FFD/smoothness)"},
      {"the block of the model switched away from", "Reg.ImageRegistration --set Mode=FFD --set Linear/affine=1", 2,
       "Reg.ImageRegistration has no parameter block 'Linear' (in --set Linear/affine)"},
  };
  for (SettingsCase const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The settings come before --print-config and the two image paths, which were quoted once
    // above.
    CommandRun const run = tarvonix("run " + c.arguments + " --print-config " + pair);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    // The fragment may stand anywhere in the output, so other parameters can change without
    // breaking a case. The whole output is shown on failure.
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
  }
}
