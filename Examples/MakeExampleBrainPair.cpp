// SPDX-License-Identifier: Apache-2.0
// Writes a real registration problem with a known answer: an axial slice of the T1 brain template of mricron-data
// (fixed.nii), the same slice turned and shifted (moving.nii, whose header hides that pose behind the identity), the
// brain mask of the fixed slice (mask.nii) and the true pose (truth.txt), in one of several storage variants.
//
//   tarvonix-make-example-brain-pair [--variant NAME] [--volume] FOLDER
#include "ExampleFolder.h"
#include "Support/BrainSlicePair.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

using namespace Tarvonix;

namespace
{
  struct Arguments
  {
    std::filesystem::path folder;
    Testing::BrainVariant variant = Testing::BrainVariant::Unit;
    bool volume = false;
    std::optional<int> exitCode; ///< set when there is nothing to write (help: 0, a wrong command line: 2)
  };

  void printUsage(std::FILE* stream, char const* program)
  {
    std::fprintf(stream,
                 "Usage: %s [--variant NAME] [--volume] FOLDER\n"
                 "Writes a brain MRI slice pair with a known pose into FOLDER (created when missing): fixed.nii,\n"
                 "moving.nii, the brain mask of the fixed image mask.nii and the true pose truth.txt. It reads the\n"
                 "templates of mricron-data (scripts/setup installs them).\n"
                 "  --variant NAME  how the images store their values (default x1); v is the T1 value:\n",
                 program);
    for (Testing::BrainVariantName const& v : Testing::kBrainVariants)
      std::fprintf(stream, "      %-11s %s\n", v.name, v.description);
    std::fprintf(stream, "  --volume        the whole volume pair instead of one slice (slow to register)\n");
  }

  /// The options in any order and exactly one folder, which never starts with '-'.
  Arguments parseArguments(int argc, char** argv)
  {
    Arguments arguments;
    auto const refuse = [&](std::string const& why)
    {
      std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
      printUsage(stderr, argv[0]);
      arguments.exitCode = 2;
      return arguments;
    };
    bool haveFolder = false;
    for (int i = 1; i < argc; ++i)
    {
      std::string_view const argument = argv[i];
      if (argument == "--help" || argument == "-h")
      {
        printUsage(stdout, argv[0]);
        arguments.exitCode = 0;
        return arguments;
      }
      if (argument == "--volume")
        arguments.volume = true;
      else if (argument == "--variant")
      {
        if (i + 1 >= argc)
          return refuse("--variant needs a name");
        std::optional<Testing::BrainVariant> const variant = Testing::brainVariantNamed(argv[++i]);
        if (!variant)
          return refuse(fmt::format("unknown variant {}", argv[i]));
        arguments.variant = *variant;
      }
      else if (argument.empty() || argument.starts_with('-'))
        return refuse(fmt::format("unknown option {}", argument));
      else if (haveFolder)
        return refuse("more than one folder");
      else
      {
        arguments.folder = argument;
        haveFolder = true;
      }
    }
    if (!haveFolder)
      return refuse("no folder");
    return arguments;
  }

  std::string truthComment(Testing::BrainVariant variant, bool volume)
  {
    Testing::BrainVariantName const& name = Testing::brainVariantName(variant);
    double const unit = variant == Testing::BrainVariant::TenthSpacing ? 0.1 : 1.0;
    return fmt::format(
        "# World-to-image matrix of moving.nii that registers it onto fixed.nii: the pose it was sampled under,\n"
        "# a turn of {} degrees about z around the centre voxel ({}, {}) and a translation of ({}, {}, {}) mm.\n"
        "# {} of the T1 brain template; variant {}: {}.\n",
        Testing::kBrainTurnDeg, Testing::kBrainTurnVoxel[0], Testing::kBrainTurnVoxel[1],
        unit * Testing::kBrainShiftMm[0], unit * Testing::kBrainShiftMm[1],
        volume ? unit * Testing::kBrainVolumeShiftZMm : 0.0,
        volume ? std::string("The whole volume") : fmt::format("Axial slice {}", Testing::kBrainSlice), name.name,
        name.description);
  }
} // namespace

int main(int argc, char** argv)
{
  Arguments const arguments = parseArguments(argc, argv);
  if (arguments.exitCode)
    return *arguments.exitCode;

  // Read before creating anything, so that missing templates leave no empty folder behind.
  Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
  Testing::BrainPair const pair = arguments.volume ? Testing::brainVolumePair(volumes, arguments.variant)
                                                   : Testing::brainSlicePair(volumes, arguments.variant);
  if (!pair)
  {
    std::fprintf(stderr, "%s\n", pair.error.c_str());
    return 1;
  }
  std::filesystem::path const& folder = arguments.folder;
  if (!Examples::createOutputFolder(folder))
    return 1;

  for (auto const& [image, name] :
       {std::pair{pair.fixed, "fixed.nii"}, std::pair{pair.moving, "moving.nii"}, std::pair{pair.mask, "mask.nii"}})
  {
    if (std::string const error = ImageFiles::write(SharedImageSet(image), folder / name); !error.empty())
    {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  std::ofstream text(folder / "truth.txt");
  text << truthComment(arguments.variant, arguments.volume);
  for (int r = 0; r < 4; ++r)
    text << fmt::format("{:.10f} {:.10f} {:.10f} {:.10f}\n", pair.truth(r, 0), pair.truth(r, 1), pair.truth(r, 2),
                        pair.truth(r, 3));
  text.close();
  if (!text)
  {
    std::fprintf(stderr, "cannot write %s\n", (folder / "truth.txt").string().c_str());
    return 1;
  }
  return 0;
}
