// SPDX-License-Identifier: Apache-2.0
#include "PeerRegistration.h"

#include "RegistrationCase.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Compares against an external registration program by running it as child processes and reading
// back the volumes it writes. The two input sets go to disk as NIfTI, a rigid stage runs on them,
// and a B-spline stage then takes the rigid stage's resampled image as its moving input. Two
// further runs of the resampling tool apply both transforms in one go to the original moving
// image, and only the two registration stages are timed. Errors travel upwards as strings, an
// empty one meaning success, and each step starts only while that string is empty. The
// intermediate files share one scratch folder that disappears on return, so results are copied
// into vectors first.
extern char** environ;

namespace Tarvonix::Benchmarks
{
  namespace
  {
    /// A fresh folder under the temporary directory, removed with everything in it when this goes.
    class ScratchFolder
    {
    public:
      // On failure the path stays empty, which is how the caller learns that there is no folder;
      // nothing is thrown for it.
      ScratchFolder()
      {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvonix-peer-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer,
        // and the path is taken from that buffer afterwards.
        if (mkdtemp(pattern.data()))
          m_path = pattern;
      }
      ~ScratchFolder()
      {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program; a folder that cannot be removed is simply left behind.
        std::error_code ignored;
        if (!m_path.empty())
          std::filesystem::remove_all(m_path, ignored);
      }
      // With two copies, the first to be destroyed would delete the files the other still uses.
      ScratchFolder(ScratchFolder const&) = delete;
      ScratchFolder& operator=(ScratchFolder const&) = delete;

      std::filesystem::path const& path() const { return m_path; }

    private:
      std::filesystem::path m_path;
    };

    /// How a child process ended.
    struct ChildExit
    {
      int spawnError = 0; ///< errno of a failed start (ENOENT: no such program)
      int status = -1;    ///< exit code; -1 when it did not exit normally
      // Wall-clock time from just before the start until the child has been waited for; stays 0
      // when the start failed.
      double seconds = 0.0;
    };

    /// Runs `arguments` (the program first, looked up on PATH) with stdout and stderr into `log` and waits for it.
    ChildExit runChild(std::vector<std::string> const& arguments, std::filesystem::path const& log)
    {
      // The pointers borrow the strings of `arguments`, which must therefore stay unchanged until
      // the child has been started.
      std::vector<char*> argv;
      for (std::string const& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str())); // posix_spawn's signature; the strings are not changed
      // The argument list has no count; the null pointer marks its end.
      argv.push_back(nullptr);

      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // The child performs these actions in the order they were added. stdout has to be opened on
      // the log before stderr is duplicated from it; sharing one open file, the two streams also
      // share its write position and do not overwrite each other.
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      // A child that tries to read input meets end of file at once instead of waiting on the
      // terminal.
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

      ChildExit result;
      auto const start = std::chrono::steady_clock::now();
      pid_t pid = 0;
      // The error number is the return value here, not errno, so it is stored directly.
      result.spawnError = posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      // Without a child there is nothing to wait for, and `pid` holds no usable value.
      if (result.spawnError != 0)
        return result;
      int status = 0;
      // A signal arriving in this process can interrupt the wait; it is repeated so that the
      // child's status is still collected.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        continue;
      result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The exit code has a meaning only after a normal exit. A child ended by a signal keeps the
      // −1, so a caller's test for non-zero catches that too.
      if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
      return result;
    }

    /// The last lines of a log, for an error message.
    std::string tailOf(std::filesystem::path const& log, std::size_t lines = 6)
    {
      // A log that cannot be opened yields no lines and so an empty text.
      std::ifstream in(log);
      std::vector<std::string> all;
      for (std::string line; std::getline(in, line);)
        all.push_back(line);
      std::string text;
      // The comparison comes before the subtraction because the sizes are unsigned: 10 lines with
      // a limit of 6 start at index 4, while 3 lines start at 0 instead of wrapping round.
      for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        text += "\n  " + all[i];
      return text;
    }

    /// What both stages share: float internals, the smoothing pyramid, NCC, stochastic gradient descent on random
    /// samples, the result written as float NIfTI on the fixed grid.
    std::string commonParameters(int seed)
    {
      // The seed fills the only pair of braces; a literal brace added to this text would have to
      // be doubled for fmt. Two entries are relied on elsewhere: the format "nii" gives the result
      // files the extension that is read back, and the final interpolation order 3 is the text
      // resampleComposed() searches for in the transform file. The closing line break lets each
      // stage append its own entries.
      return fmt::format(R"((FixedInternalImagePixelType "float")
(MovingInternalImagePixelType "float")
(FixedImageDimension 3)
(MovingImageDimension 3)
(UseDirectionCosines "true")
(Registration "MultiResolutionRegistration")
(Interpolator "BSplineInterpolator")
(ResampleInterpolator "FinalBSplineInterpolator")
(Resampler "DefaultResampler")
(FixedImagePyramid "FixedSmoothingImagePyramid")
(MovingImagePyramid "MovingSmoothingImagePyramid")
(Optimizer "AdaptiveStochasticGradientDescent")
(Metric "AdvancedNormalizedCorrelation")
(HowToCombineTransforms "Compose")
(NumberOfResolutions 3)
(ImageSampler "RandomCoordinate")
(NewSamplesEveryIteration "true")
(RandomSeed {})
(BSplineInterpolationOrder 1)
(FinalBSplineInterpolationOrder 3)
(DefaultPixelValue 0)
(WriteResultImage "true")
(ResultImagePixelType "float")
(ResultImageFormat "nii")
)",
                         seed);
    }

    std::string rigidParameters()
    {
      return commonParameters(20240607) + R"((Transform "EulerTransform")
(AutomaticScalesEstimation "true")
(AutomaticTransformInitialization "true")
(AutomaticTransformInitializationMethod "GeometricalCenter")
(MaximumNumberOfIterations 250)
(NumberOfSpatialSamples 2048)
)";
    }

    std::string bsplineParameters(double gridSpacingMm)
    {
      // Automatic initialisation is off, unlike in the rigid stage: the moving image here has
      // already been resampled onto the fixed grid, so there is no offset left to estimate from
      // the image centres.
      return commonParameters(20240608) + fmt::format(R"((Transform "BSplineTransform")
(FinalGridSpacingInPhysicalUnits {})
(AutomaticTransformInitialization "false")
(MaximumNumberOfIterations 500)
(NumberOfSpatialSamples 4096)
)",
                                                      gridSpacingMm);
    }

    bool writeText(std::filesystem::path const& file, std::string const& text)
    {
      // Closing before the test matters: buffered text may reach the disk only then, so a full
      // disk would go unnoticed earlier. A failed open also ends as false.
      std::ofstream out(file);
      out << text;
      out.close();
      return static_cast<bool>(out);
    }

    /// The values of a float volume written by the peer; the error, or empty.
    std::string readValues(std::filesystem::path const& file, std::string const& what, std::vector<float>& values)
    {
      FloatVolume result = FloatVolume::read(file);
      if (!result.set)
        return fmt::format("{}'s {} result is not readable: {}", PeerRegistration::kProgram, what, result.error);
      // A set returned without an error has one frame of one channel holding floats, which is what
      // the cast and the pixel count below depend on.
      MemImage const& pixels = *result.set->mem(0);
      auto const* first = static_cast<float const*>(pixels.data());
      // Copied, because the volume is released when this function returns.
      values.assign(first, first + pixels.descriptor().numberOfPixels());
      return {};
    }

    /// Runs one stage in its own folder; the error, or empty.
    std::string runStage(std::string const& name, std::filesystem::path const& folder,
                         std::filesystem::path const& fixed, std::filesystem::path const& moving,
                         std::string const& parameters, int threads, PeerRegistration::Stage& stage,
                         bool& unavailable)
    {
      // The stage's name becomes its output folder, and resampleComposed() later looks for the
      // transforms under "rigid" and "bspline", so the names passed by run() must match those.
      std::filesystem::path const out = folder / name;
      std::error_code error;
      std::filesystem::create_directories(out, error);
      std::filesystem::path const parameterFile = folder / (name + ".txt");
      if (error || !writeText(parameterFile, parameters))
        return fmt::format("cannot write the {} stage's files into {}", name, folder.string());
      std::filesystem::path const log = folder / (name + ".log");
      ChildExit const exit = runChild({PeerRegistration::kProgram, "-f", fixed.string(), "-m", moving.string(), "-p",
                                       parameterFile.string(), "-out", out.string(), "-threads",
                                       std::to_string(threads)},
                                      log);
      if (exit.spawnError != 0)
      {
        // Only a program that was not found counts as unavailable. Another start failure, such as
        // missing permission, is reported as an ordinary error without the hint to install.
        unavailable = exit.spawnError == ENOENT;
        return fmt::format("{} cannot be started: {}{}", PeerRegistration::kProgram, std::strerror(exit.spawnError),
                           unavailable ? " (install it with scripts/setup --bench)" : "");
      }
      if (exit.status != 0)
        return fmt::format("{}'s {} stage ended with status {}:{}", PeerRegistration::kProgram, name, exit.status,
                           tailOf(log));
      // Covers the whole process, including its own reading and writing of images, but not the
      // reading back below.
      stage.seconds = exit.seconds;
      return readValues(out / "result.0.nii", name, stage.result);
    }

    /// The B-spline stage registered the rigid stage's result, a resampled copy of the input. To measure the peer as
    /// our rows are measured (the input resampled once, 0 outside), its transform is applied anew to the input: the
    /// rigid transform after the B-spline one, through the peer's resampling tool with B-splines of
    /// `interpolationOrder` (1: trilinear, 3: cubic). Not timed: our rows' times do not hold their measurement either.
    /// The error, or empty.
    std::string resampleComposed(std::filesystem::path const& folder, std::filesystem::path const& moving,
                                 int interpolationOrder, std::vector<float>& values)
    {
      // If this file cannot be read the text stays empty, and the first replacement below reports
      // the failure.
      std::ifstream in(folder / "rigid" / "TransformParameters.0.txt");
      std::stringstream rigid;
      rigid << in.rdbuf();
      std::string text = rigid.str();
      auto const replace = [&text](std::string const& from, std::string const& to)
      {
        // Changes the first match only and reports whether there was one, so that an unexpected
        // file ends in an error rather than in a resampling without the B-spline part.
        std::size_t const at = text.find(from);
        if (at == std::string::npos)
          return false;
        text.replace(at, from.size(), to);
        return true;
      };
      std::string const bspline = (folder / "bspline" / "TransformParameters.0.txt").string();
      // Resampling maps fixed positions to moving ones, and an initial transform acts first.
      // Naming the B-spline file as the rigid one's initial transform therefore gives
      // rigid(bspline(x)). For order 3 the second replacement changes nothing but still checks
      // that the entry is present.
      if (!replace("(InitialTransformParametersFileName \"NoInitialTransform\")",
                   fmt::format("(InitialTransformParametersFileName \"{}\")", bspline)) ||
          !replace("(FinalBSplineInterpolationOrder 3)",
                   fmt::format("(FinalBSplineInterpolationOrder {})", interpolationOrder)))
        return fmt::format("{}'s rigid transform file is not as expected", PeerRegistration::kProgram);
      // The order is part of the names, so the calls for 1 and 3 write to "composed1" and
      // "composed3" and leave each other's files alone.
      std::string const stem = fmt::format("composed{}", interpolationOrder);
      std::filesystem::path const composed = folder / (stem + ".txt");
      std::filesystem::path const out = folder / stem;
      std::error_code error;
      std::filesystem::create_directories(out, error);
      if (error || !writeText(composed, text))
        return fmt::format("cannot write the composed transform into {}", folder.string());
      std::filesystem::path const log = folder / (stem + ".log");
      ChildExit const exit = runChild(
          {PeerRegistration::kResampler, "-in", moving.string(), "-tp", composed.string(), "-out", out.string()}, log);
      if (exit.spawnError != 0 || exit.status != 0)
        return fmt::format("{} could not resample the input through the peer's transforms:{}",
                           PeerRegistration::kResampler, tailOf(log));
      // The resampling tool writes its result without the stage index that the registration puts
      // in "result.0.nii".
      return readValues(out / "result.nii", "composed", values);
    }
  } // namespace

  PeerRegistration::Outcome PeerRegistration::run(SharedImageSet const& fixed, SharedImageSet const& moving,
                                                  double gridSpacingMm, int threads)
  {
    Outcome outcome;
    // Lives until the return, after every result has been copied into `outcome`.
    ScratchFolder const scratch;
    if (scratch.path().empty())
    {
      outcome.error = "cannot make a temporary folder";
      return outcome;
    }
    std::filesystem::path const fixedFile = scratch.path() / "fixed.nii";
    std::filesystem::path const movingFile = scratch.path() / "moving.nii";
    for (auto const& [set, file] : {std::pair{&fixed, fixedFile}, std::pair{&moving, movingFile}})
      if (std::string const error = ImageFiles::write(*set, file); !error.empty())
      {
        outcome.error = error;
        return outcome;
      }
    outcome.error = runStage("rigid", scratch.path(), fixedFile, movingFile, rigidParameters(), threads,
                             outcome.rigid, outcome.unavailable);
    // Depends on the image file the rigid stage has just written, so the stages cannot be swapped
    // or run side by side.
    if (outcome.error.empty())
      outcome.error = runStage("bspline", scratch.path(), fixedFile, scratch.path() / "rigid" / "result.0.nii",
                               bsplineParameters(gridSpacingMm), threads, outcome.bspline, outcome.unavailable);
    // Replaces the values runStage() stored, which had been resampled twice, with those of a
    // single resampling; the stage's time is kept.
    if (outcome.error.empty())
      outcome.error = resampleComposed(scratch.path(), movingFile, 1, outcome.bspline.result);
    if (outcome.error.empty())
      outcome.error = resampleComposed(scratch.path(), movingFile, 3, outcome.bspline.sharpResult);
    return outcome;
  }
} // namespace Tarvonix::Benchmarks
