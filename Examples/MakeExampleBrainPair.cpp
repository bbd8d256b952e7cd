// SPDX-License-Identifier: Apache-2.0
// Writes a real registration problem with a known answer: a slice of the T1 brain template of mricron-data
// (fixed.nii), the same slice turned and shifted (moving.nii, whose header hides that pose behind the identity), the
// brain mask of the fixed slice (mask.nii) and the true pose (truth.txt), in one of several storage variants.
//
//   tarvonix-make-example-brain-pair [--variant NAME] [--plane NAME] [--slice N] [--turn DEG] [--shift TX TY]
//                                    [--volume] FOLDER
#include "ExampleFolder.h"
#include "Support/BrainSlicePair.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

using namespace Tarvonix;

namespace
{
  // What the command line asks for, filled by parseArguments and read by main and truthComment.
  // While `exitCode` is set the other fields may be half filled, because parsing stops at the
  // first refusal, so main tests it before it uses any of them.
  struct Arguments
  {
    std::filesystem::path folder;
    Testing::BrainVariant variant = Testing::BrainVariant::Unit;
    // Keeps its own defaults for whatever the options leave out. A value given on the command line
    // may equal its default, so the geometry cannot tell whether an option was used; the two flags
    // below record that for the --volume check.
    Testing::BrainSliceGeometry geometry;
    bool sliceChosen = false; ///< --plane or --slice given
    bool poseChosen = false;  ///< --turn or --shift given
    bool volume = false;
    std::optional<int> exitCode; ///< set when there is nothing to write (help: 0, a wrong command line: 2)
  };

  // Goes to standard output when help was asked for and to standard error after a refusal, so the
  // caller picks the stream.
  void printUsage(std::FILE* stream, char const* program)
  {
    std::fprintf(stream,
                 "Usage: %s [--variant NAME] [--plane NAME] [--slice N] [--turn DEG] [--shift TX TY]\n"
                 "       [--volume] FOLDER\n"
                 "Writes a brain MRI slice pair with a known pose into FOLDER (created when missing): fixed.nii,\n"
                 "moving.nii, the brain mask of the fixed image mask.nii and the true pose truth.txt. It reads the\n"
                 "templates of mricron-data (scripts/setup installs them).\n"
                 "  --variant NAME  how the images store their values (default x1); v is the T1 value:\n",
                 program);
    for (Testing::BrainVariantName const& v : Testing::kBrainVariants)
      std::fprintf(stream, "      %-11s %s\n", v.name, v.description);
    std::fprintf(stream,
                 "  --plane NAME    axial (default; the template's xy planes), coronal (xz) or sagittal (yz)\n"
                 "  --slice N       the slice's index across its plane (default %d; the template has 181 x 217 x\n"
                 "                  181 voxels)\n"
                 "  --turn DEG      the turn about the slice's centre pixel, either direction (default %g)\n"
                 "  --shift TX TY   the shift in mm along the slice's two axes after the turn (default %g %g)\n"
                 "  --volume        the whole volume pair instead of one slice (slow to register; takes none of\n"
                 "                  the four options above)\n",
                 Testing::kBrainSlice, Testing::kBrainTurnDeg, Testing::kBrainShiftMm[0], Testing::kBrainShiftMm[1]);
  }

  /// A finite number written whole (as "-3.5" or "12"), else nothing.
  std::optional<double> number(char const* text)
  {
    // std::stod reports in `used` how many characters it read, and comparing that with the length
    // refuses trailing text: "12mm" gives 2 of 4 characters and is no number.
    std::string const s = text;
    std::size_t used = 0;
    // std::stod throws both for text without a number and for a value out of double's range;
    // either ends in the empty result below.
    try
    {
      double const value = std::stod(s, &used);
      // std::stod also reads "nan" and "inf". They must stop here, since a NaN would pass range
      // checks such as abs(x) > 180, where every comparison with it is false.
      if (used == s.size() && std::isfinite(value))
        return value;
    }
    catch (std::exception const&)
    {
    }
    return std::nullopt;
  }

  /// Argument `index` as a number; nothing when it is missing or no number.
  std::optional<double> numberAt(int argc, char** argv, int index)
  {
    std::optional<double> value;
    // The bounds test comes first so that an option at the end of the line, with its value
    // missing, never reads past the arguments.
    if (index < argc)
      value = number(argv[index]);
    return value;
  }

  /// The options in any order and exactly one folder, which never starts with '-'.
  Arguments parseArguments(int argc, char** argv)
  {
    Arguments arguments;
    // Prints the reason and the usage, then returns a copy of the arguments with exit code 2. It
    // does not stop the parsing by itself: each caller has to return its result at once.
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
      // Takes effect when the loop reaches it, so "--help --variant bogus" ends with 0, while
      // "--variant bogus --help" has already been refused with 2.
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
        // Stepping `i` onto the name here keeps the loop from taking it for the folder, and lets
        // the refusal below quote argv[i].
        std::optional<Testing::BrainVariant> const variant = Testing::brainVariantNamed(argv[++i]);
        if (!variant)
          return refuse(fmt::format("unknown variant {}", argv[i]));
        arguments.variant = *variant;
      }
      else if (argument == "--plane")
      {
        if (i + 1 >= argc)
          return refuse("--plane needs a name");
        std::optional<Testing::BrainPlane> const plane = Testing::brainPlaneNamed(argv[++i]);
        if (!plane)
          return refuse(fmt::format("unknown plane {} (axial, coronal or sagittal)", argv[i]));
        arguments.geometry.plane = *plane;
        arguments.sliceChosen = true;
      }
      else if (argument == "--slice")
      {
        // The value is read by position, before the test for a leading '-', which is how negative
        // numbers reach --turn and --shift without being taken for options.
        std::optional<double> const index = numberAt(argc, argv, i + 1);
        // Parsed as a double, so "1e2" is slice 100 and 90.5 is refused because its floor is 90.
        // The limit of 1000 keeps the cast to int in range; it is not the number of slices in the
        // chosen plane.
        if (!index || *index != std::floor(*index) || *index < 0 || *index > 1000)
          return refuse("--slice needs a slice index (a whole number from 0)");
        arguments.geometry.index = static_cast<int>(*index);
        arguments.sliceChosen = true;
        ++i;
      }
      else if (argument == "--turn")
      {
        std::optional<double> const degrees = numberAt(argc, argv, i + 1);
        if (!degrees || std::abs(*degrees) > 180.0)
          return refuse("--turn needs an angle in degrees from -180 to 180");
        arguments.geometry.turnDeg = *degrees;
        arguments.poseChosen = true;
        ++i;
      }
      else if (argument == "--shift")
      {
        std::optional<double> const tx = numberAt(argc, argv, i + 1);
        std::optional<double> const ty = numberAt(argc, argv, i + 2);
        if (!tx || !ty || std::abs(*tx) > 1000.0 || std::abs(*ty) > 1000.0)
          return refuse("--shift needs two translations in mm (TX TY)");
        arguments.geometry.shiftMm = {*tx, *ty};
        arguments.poseChosen = true;
        // Skips both values; the loop's own increment then moves on to the next argument.
        i += 2;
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
    // Can only be judged after the loop, as the options come in any order. truthComment also
    // relies on it: it prints `geometry.shiftMm` for a volume too, which is therefore still the
    // default.
    if (arguments.volume && (arguments.sliceChosen || arguments.poseChosen))
      return refuse("--volume takes none of --plane, --slice, --turn and --shift");
    return arguments;
  }

  // The '#' lines that head truth.txt; main writes the matrix below them. Needs a pair that was
  // made successfully, since it reads the size of the fixed image.
  std::string truthComment(Arguments const& arguments, Testing::BrainPair const& pair)
  {
    Testing::BrainVariantName const& name = Testing::brainVariantName(arguments.variant);
    // Scales the shift to the variant's voxel size: with --shift 10 -4, TenthSpacing reports (1,
    // -0.4) mm and ThinPixels (0.01, -0.004) mm. The other variants keep the shift as given.
    double const unit = arguments.variant == Testing::BrainVariant::TenthSpacing  ? 0.1
                        : arguments.variant == Testing::BrainVariant::ThirdSpacing ? 0.3
                        : arguments.variant == Testing::BrainVariant::ThinPixels   ? 0.001
                                                                                   : 1.0;
    // Thin pixels keep slices of 1 mm.
    double const unitZ = arguments.variant == Testing::BrainVariant::ThinPixels ? 1.0 : unit;
    Testing::BrainSliceGeometry const& g = arguments.geometry;
    // Its size gives the centre pixel of a slice as 0.5 * (n - 1), counted from 0: 181 pixels give
    // 90, and an even 64 would give 31.5, between two pixels.
    MemImage const* const fixed = pair.fixed->mem();
    return fmt::format(
        "# World-to-image matrix of moving.nii that registers it onto fixed.nii: the pose it was sampled under,\n"
        "# a turn of {} degrees about z around the centre voxel ({}, {}) and a translation of ({}, {}, {}) mm.\n"
        "# {} of the T1 brain template; variant {}: {}.\n",
        arguments.volume ? Testing::kBrainTurnDeg : g.turnDeg,
        arguments.volume ? Testing::kBrainTurnVoxel[0] : 0.5 * (fixed->width() - 1),
        arguments.volume ? Testing::kBrainTurnVoxel[1] : 0.5 * (fixed->height() - 1), unit * g.shiftMm[0],
        unit * g.shiftMm[1], arguments.volume ? unitZ * Testing::kBrainVolumeShiftZMm : 0.0,
        arguments.volume ? std::string("The whole volume")
                         : fmt::format("{} slice {}", Testing::kBrainPlaneNames[static_cast<std::size_t>(g.plane)],
                                       g.index),
        name.name, name.description);
  }
} // namespace

int main(int argc, char** argv)
{
  Arguments const arguments = parseArguments(argc, argv);
  if (arguments.exitCode)
    return *arguments.exitCode;

  // Read before creating anything, so that missing templates leave no empty folder behind.
  Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
  // The volumes are not tested on their own; the check of the pair below is the one place where a
  // failure up to here is reported.
  Testing::BrainPair const pair = arguments.volume ? Testing::brainVolumePair(volumes, arguments.variant)
                                                   : Testing::brainSlicePair(volumes, arguments.geometry,
                                                                             arguments.variant);
  if (!pair)
  {
    std::fprintf(stderr, "%s\n", pair.error.c_str());
    return 1;
  }
  std::filesystem::path const& folder = arguments.folder;
  if (!Examples::createOutputFolder(folder))
    return 1;

  // std::pair deduces char const* for the names, so the three pairs share one type although the
  // literals differ in length; the braced list needs that.
  for (auto const& [image, name] :
       {std::pair{pair.fixed, "fixed.nii"}, std::pair{pair.moving, "moving.nii"}, std::pair{pair.mask, "mask.nii"}})
  {
    // An empty string means success. A failure ends the program with 1 and leaves the files
    // already written in the folder.
    if (std::string const error = ImageFiles::write(SharedImageSet(image), folder / name); !error.empty())
    {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  // Opening is not checked here: a stream that failed to open ignores the writes and is still in a
  // failed state at the check after closing.
  std::ofstream text(folder / "truth.txt");
  text << truthComment(arguments, pair);
  // One matrix row per line, in fixed notation with ten decimals.
  for (int r = 0; r < 4; ++r)
    text << fmt::format("{:.10f} {:.10f} {:.10f} {:.10f}\n", pair.truth(r, 0), pair.truth(r, 1), pair.truth(r, 2),
                        pair.truth(r, 3));
  // Closing flushes what is still buffered, so an error that shows only then, such as a full disk,
  // is caught by the test below.
  text.close();
  if (!text)
  {
    std::fprintf(stderr, "cannot write %s\n", (folder / "truth.txt").string().c_str());
    return 1;
  }
  return 0;
}
