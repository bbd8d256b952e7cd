// SPDX-License-Identifier: Apache-2.0
// Writes example 2-D sequences for the motion analysis (96 × 96 unsigned 8-bit frames of 1 mm, timestamps at 10 Hz):
//   translating.tvf  6 frames moving 2 pixels per frame along x
//   rigid.tvf        6 frames moving by one rigid step each (see rigid.txt for the step)
//   periodic.tvf     80 frames of a motion cycle of 20 frames
//   kernel.tvf       one cycle (20 columns) of the 25-row similarity band of periodic.tvf, the kernel of its peak
//   search
//
//   tarvonix-make-example-sequence FOLDER
#include "ExampleFolder.h"
#include "Support/MotionSequencePhantom.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace Tarvonix;

int main(int argc, char** argv)
{
  Examples::FolderArgument const argument = Examples::parseFolderArgument(
      argc, argv,
      "Writes example 2-D sequences for the motion analysis into FOLDER (created when missing):\n"
      "  translating.tvf, rigid.tvf (its step in rigid.txt), periodic.tvf, kernel.tvf\n");
  if (argument.exitCode)
    return *argument.exitCode;
  std::filesystem::path const& folder = argument.folder;
  if (!Examples::createOutputFolder(folder))
    return 1;
  int const size = 96;
  Testing::MotionSequencePhantom const phantom{};

  // Translation in millimetres (= pixels) and rotation about z in degrees (see Pose::eulerToMat).
  Eigen::Vector3d const translationMm(1.5, -0.8, 0.0);
  double const angleDeg = 1.0;
  Eigen::Matrix4d const step = Pose::eulerToMat(translationMm, Eigen::Vector3d(0.0, 0.0, angleDeg));

  int const period = 20, bandSize = 25;
  auto const periodic = phantom.periodic(80, size, period, 6.0);
  SharedImageSet const kernel(Testing::MotionSequencePhantom::bandKernel(*periodic, bandSize, 2 * period, period));

  struct File
  {
    char const* name;
    SharedImageSet const* set;
  };
  auto const translating = phantom.translating(6, size, 2.0);
  auto const rigid = phantom.rigidSteps(6, size, step);
  for (File const& file : {File{"translating.tvf", translating.get()}, File{"rigid.tvf", rigid.get()},
                           File{"periodic.tvf", periodic.get()}, File{"kernel.tvf", &kernel}})
  {
    if (std::string const error = TarvonixFile::write({file.set}, folder / file.name); !error.empty())
    {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  std::ofstream text(folder / "rigid.txt");
  text << "# The rigid step between consecutive frames of rigid.tvf, as the registration of frame k onto frame k - 1\n"
       << "# finds it: translation x, y in millimetres, rotation in degrees.\n"
       << fmt::format("{} {} {}\n", translationMm.x(), translationMm.y(), angleDeg);
  return text ? 0 : 1;
}
