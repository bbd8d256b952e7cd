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

extern char** environ;

namespace Tarvonix::Benchmarks
{
  namespace
  {
    /// A fresh folder under the temporary directory, removed with everything in it when this goes.
    class ScratchFolder
    {
    public:
      ScratchFolder()
      {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvonix-peer-XXXXXX").string();
        if (mkdtemp(pattern.data()))
          m_path = pattern;
      }
      ~ScratchFolder()
      {
        std::error_code ignored;
        if (!m_path.empty())
          std::filesystem::remove_all(m_path, ignored);
      }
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
      double seconds = 0.0;
    };

    /// Runs `arguments` (the program first, looked up on PATH) with stdout and stderr into `log` and waits for it.
    ChildExit runChild(std::vector<std::string> const& arguments, std::filesystem::path const& log)
    {
      std::vector<char*> argv;
      for (std::string const& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str())); // posix_spawn's signature; the strings are not changed
      argv.push_back(nullptr);

      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

      ChildExit result;
      auto const start = std::chrono::steady_clock::now();
      pid_t pid = 0;
      result.spawnError = posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (result.spawnError != 0)
        return result;
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        continue;
      result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
      return result;
    }

    /// The last lines of a log, for an error message.
    std::string tailOf(std::filesystem::path const& log, std::size_t lines = 6)
    {
      std::ifstream in(log);
      std::vector<std::string> all;
      for (std::string line; std::getline(in, line);)
        all.push_back(line);
      std::string text;
      for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        text += "\n  " + all[i];
      return text;
    }

    /// What both stages share: float internals, the smoothing pyramid, NCC, stochastic gradient descent on random
    /// samples, the result written as float NIfTI on the fixed grid. The result is resampled trilinearly (order 1), as
    /// the benchmark resamples ours, so that the correlations compare alignments, not interpolators.
    std::string commonParameters(int seed)
    {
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
(FinalBSplineInterpolationOrder 1)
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
      std::ofstream out(file);
      out << text;
      out.close();
      return static_cast<bool>(out);
    }

    /// Runs one stage in its own folder; the error, or empty.
    std::string runStage(std::string const& name, std::filesystem::path const& folder,
                         std::filesystem::path const& fixed, std::filesystem::path const& moving,
                         std::filesystem::path const& initialTransform, std::string const& parameters, int threads,
                         PeerRegistration::Stage& stage, bool& unavailable)
    {
      std::filesystem::path const out = folder / name;
      std::error_code error;
      std::filesystem::create_directories(out, error);
      std::filesystem::path const parameterFile = folder / (name + ".txt");
      if (error || !writeText(parameterFile, parameters))
        return fmt::format("cannot write the {} stage's files into {}", name, folder.string());
      std::filesystem::path const log = folder / (name + ".log");
      std::vector<std::string> arguments = {PeerRegistration::kProgram, "-f", fixed.string(), "-m", moving.string(),
                                            "-p", parameterFile.string(), "-out", out.string(), "-threads",
                                            std::to_string(threads)};
      if (!initialTransform.empty())
        arguments.insert(arguments.end(), {"-t0", initialTransform.string()});
      ChildExit const exit = runChild(arguments, log);
      if (exit.spawnError != 0)
      {
        unavailable = exit.spawnError == ENOENT;
        return fmt::format("{} cannot be started: {}{}", PeerRegistration::kProgram, std::strerror(exit.spawnError),
                           unavailable ? " (install it with scripts/setup --bench)" : "");
      }
      if (exit.status != 0)
        return fmt::format("{}'s {} stage ended with status {}:{}", PeerRegistration::kProgram, name, exit.status,
                           tailOf(log));
      stage.seconds = exit.seconds;
      FloatVolume result = FloatVolume::read(out / "result.0.nii");
      if (!result.set)
        return fmt::format("{}'s {} stage wrote no readable result: {}", PeerRegistration::kProgram, name,
                           result.error);
      MemImage const& pixels = *result.set->mem(0);
      auto const* values = static_cast<float const*>(pixels.data());
      stage.result.assign(values, values + pixels.descriptor().numberOfPixels());
      return {};
    }
  } // namespace

  PeerRegistration::Outcome PeerRegistration::run(SharedImageSet const& fixed, SharedImageSet const& moving,
                                                  double gridSpacingMm, int threads)
  {
    Outcome outcome;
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
    outcome.error = runStage("rigid", scratch.path(), fixedFile, movingFile, {}, rigidParameters(), threads,
                             outcome.rigid, outcome.unavailable);
    // The B-spline stage starts from the rigid transform on the input, so that its result is resampled once.
    if (outcome.error.empty())
      outcome.error = runStage("bspline", scratch.path(), fixedFile, movingFile,
                               scratch.path() / "rigid" / "TransformParameters.0.txt", bsplineParameters(gridSpacingMm),
                               threads, outcome.bspline, outcome.unavailable);
    return outcome;
  }
} // namespace Tarvonix::Benchmarks
