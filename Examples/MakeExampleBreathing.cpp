// SPDX-License-Identifier: Apache-2.0
// Writes example 2-D breathing sequences for the image-based gating (64 × 64 unsigned 8-bit frames of 1 mm,
// timestamps at 8 Hz, an organ moved 8 mm by cos⁴(π · (phase − 0.3)) with a little hysteresis and noise):
//   breathing.tvf           8 cycles of 20 frames (2.5 s, 24 per minute)
//   breathing-varying.tvf   8 cycles of 18 to 22 frames (±10 %)
// and beside each a text file (STEM-truth.txt) with the frames where a cycle starts ("# starts: ..."), the frames
// where the organ turns at its peak, at phase 0.3 of each cycle ("# peaks: ..."), and the true phase of every frame,
// one per line.
//
//   tarvonix-make-example-breathing FOLDER
#include "ExampleFolder.h"
#include "Support/BreathingSequencePhantom.h"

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
      "Writes example 2-D breathing sequences for the image-based gating into FOLDER (created when missing):\n"
      "  breathing.tvf, breathing-varying.tvf and their true phases, STEM-truth.txt\n");
  if (argument.exitCode)
    return *argument.exitCode;
  std::filesystem::path const& folder = argument.folder;
  if (!Examples::createOutputFolder(folder))
    return 1;
  Testing::BreathingSequencePhantom const phantom;
  struct File
  {
    char const* stem;
    Testing::BreathingSequencePhantom::Sequence sequence;
  };
  File const files[] = {{"breathing", phantom.regular(8, 20)}, {"breathing-varying", phantom.varying()}};
  for (File const& file : files)
  {
    if (std::string const error =
            TarvonixFile::write({file.sequence.set.get()}, folder / (std::string(file.stem) + ".tvf"));
        !error.empty())
    {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::ofstream truth(folder / (std::string(file.stem) + "-truth.txt"));
    truth << "# starts:";
    for (int start : file.sequence.cycleStarts)
      truth << ' ' << start;
    truth << "\n# peaks:";
    for (double peak : file.sequence.peaks)
      truth << fmt::format(" {}", peak);
    truth << '\n';
    for (double phase : file.sequence.phases)
      truth << fmt::format("{}\n", phase);
    if (!truth)
      return 1;
  }
  return 0;
}
