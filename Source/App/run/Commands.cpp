// SPDX-License-Identifier: Apache-2.0
#include "App/run/Commands.h"

#include "App/output/EscapedText.h"
#include "App/output/InputSnapshot.h"
#include "App/output/OutputFileNames.h"
#include "App/output/RunFileList.h"
#include "App/output/StagedOutputFolder.h"
#include "App/output/StagedResultsFile.h"
#include "App/output/WrittenFiles.h"
#include "App/run/DeformedInputWriter.h"
#include "App/run/ErrorCollector.h"
#include "App/run/GeometryInput.h"
#include "App/run/HostSession.h"
#include "App/run/ImageGeometryCheck.h"
#include "App/run/ImageValueCheck.h"
#include "App/run/InputCountProbe.h"
#include "App/run/InputOutputNames.h"
#include "App/run/InterruptSignals.h"
#include "App/run/MeasureDevicePolicy.h"
#include "App/run/PlaceholderAlgorithm.h"
#include "App/run/ResultSummary.h"
#include "App/run/TerminalLogSink.h"
#include "App/run/TerminalProgress.h"
#include "App/run/UnorientedInputs.h"
#include "App/settings/AlgorithmNotes.h"
#include "App/settings/AlgorithmSettings.h"
#include "App/settings/CommandLine.h"
#include "App/settings/KeyPaths.h"
#include "App/settings/ParameterHelp.h"
#include "App/settings/UsageHints.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginDescriptor.h"
#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixCore/String.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixCore/UsableCpus.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/algorithms/ResultsRecorder.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/Tensor.h"
#include "TarvonixLib/io/GeometryFiles.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/io/MetaImageCodec.h"

#include "TarvonixGL/ContextManager.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>

#include <omp.h>
#include <optional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    /// The plugin algorithm that keeps registration results.
    constexpr char const* g_resultsAlgorithmId = "Reg.RegistrationResults";

    std::vector<OptionSpec> const kListOptions = {
        {"plugin", "PATH", "Load this plugin library as well as those built beside tarvonix", true},
        {"no-default-plugins", "", "Do not load the plugins built beside tarvonix"},
        {"verbose", "", "Also show the inputs each algorithm takes"},
        {"help", "", "Show this help", false, 'h'},
    };

    std::vector<OptionSpec> const kRunOptions = {
        {"config", "FILE.xml",
         "Parameter tree to apply (as written by --print-config), or a workspace such as a registration results file "
         "(FILE.vqr): its block of the algorithm, else its last block, with paths taken relative to the file"},
        {"set", "KEY=VALUE",
         "Set one parameter after the file; nested keys as block/key. Settings apply in the order given, each to the "
         "tree the ones before made (--set Mode=FFD --set FFD/smoothness=0.1)",
         true},
        {"output", "DIR",
         "Write the algorithm's outputs (images as NAME.tvf, vectors of numbers as NAME.txt with one value per line) "
         "and every input the run changed to this folder: the input under "
         "its own file name with its new pose (a changed mesh or point set in its own format, an .obj as STEM.ply); "
         "for a deformed input also STEM_deformed.EXT (resampled through pose "
         "and deformation onto the grid of the first unchanged input, the fixed image), STEM.tvf (image with its "
         "deformation) when EXT cannot hold one, and STEM_displacement.nii.gz for a dense displacement field. "
         "The folder (links and .. resolved) is checked and locked before the run, so a second run into it is refused; "
         "the files are staged inside it and enter it together, all or none, and the files an earlier run wrote "
         "there (listed in its summary.txt) go where they are still as it wrote them, unless the folder holds an input "
         "of the run; every other file stays, and each removal, file kept or file replaced is named. A run that fails "
         "or is ended by a signal writes none; one killed while its files enter is undone by the next run into the "
         "folder. A run that would write over an input, or over a file that no earlier run into the folder wrote as "
         "it is now, or that would replace or remove the files of an earlier run of other inputs, is refused unless "
         "--overwrite is given"},
        {"overwrite", "",
         "Let --output replace input files and files that no earlier run into the folder wrote as they are now (a run "
         "into the folder that holds its inputs, a user's own file named like an output), and replace or remove the "
         "files of an earlier run of other inputs"},
        {"settle-killed", "keep|put-back",
         "Decide the commit of a run that was killed while marking its files as in place where no run can any more, "
         "its results file having left its folder or its folder being lost: keep keeps the files (and the record) as "
         "that run put them in place, put-back puts back the files it replaced; only such runs' staging folders in "
         "--output and beside --record-results are acted on"},
        {"print-config", "",
         "Print the algorithm's full parameter tree as XML and stop; without inputs, its tree on blank placeholder "
         "inputs, less the values it derives from the inputs (named in a comment and on standard error)"},
        {"record-results", "FILE.vqr",
         "After a run with status 0, record the inputs' poses and deformations as one registration result (in input "
         "order) and append it to this results file, which is created when missing (checked before the run); the "
         "record is put in place together with the --output files, or neither is"},
        {"result-name", "NAME", "Name of the result that --record-results records (default: a numbered name)"},
        {"plugin", "PATH", "Load this plugin library as well as those built beside tarvonix", true},
        {"no-default-plugins", "", "Do not load the plugins built beside tarvonix"},
        {"verbose", "",
         "Show info lines of the log, the device of each similarity measure and why, the optimiser's outcome, the "
         "threads its CPU work runs on and the run's wall time"},
        {"help", "",
         "Show this help; after ALGORITHM_ID also the inputs and parameters of that algorithm, with --config and --set "
         "applied and, when inputs are given, the values a run on them starts from",
         false, 'h'},
    };

    int fail(int code, std::string const& message)
    {
      // What the command printed before comes first, also when both streams go to one file.
      std::cout.flush();
      std::fprintf(stderr, "tarvonix: %s\n", message.c_str());
      return code;
    }

    /// Why this user's run cannot put a new results file in place of `path` (the results file `file` where it
    /// really is), or empty. The new file takes the old one's place by a rename, which a folder with the sticky bit
    /// allows only to the file's owner, the folder's and root.
    std::string whyNotReplaceable(std::string const& file, std::filesystem::path const& path)
    {
      struct stat place = {}, status = {};
      uid_t const user = ::geteuid();
      if (::stat(path.parent_path().c_str(), &place) == 0 && ::lstat(path.c_str(), &status) == 0 &&
          (place.st_mode & S_ISVTX) != 0 && user != 0 && place.st_uid != user && status.st_uid != user)
        return fmt::format("cannot record results in {}: it belongs to another user (uid {}), and in this folder "
                           "only a file's owner or the folder's owner may replace it; it was left untouched",
                           file, status.st_uid);
      return {};
    }

    /// A command line that tarvonix cannot take: its reason, and where the usage is (the whole usage would scroll
    /// the reason away).
    int usageError(std::string const& reason)
    {
      return fail(ExitUsage, reason + "\n" + helpPointer());
    }

    /// Loads the default and the requested plugins; a requested plugin that fails is an error.
    int loadPlugins(HostSession& session, ParsedCommandLine const& line)
    {
      if (!line.has("no-default-plugins"))
        session.loadPluginFolder(HostSession::defaultPluginFolder());
      for (std::string const& path : line.values("plugin"))
        if (!session.loadPlugin(path))
          return fail(ExitPlugin, "cannot load plugin " + path);
      return ExitSuccess;
    }

    /// What an algorithm takes, for listings and refusals.
    std::string inputsText(AlgorithmFactory::Descriptor const& descriptor)
    {
      return descriptor.inputs.empty() ? "(the algorithm does not describe its inputs)" : descriptor.inputs;
    }

    /// "a volume" or "volumes", "a 2-D image" or "2-D images"; an image of one row or one voxel, neither, is named
    /// by its size ("an image of 1 x 1 x 1 voxels").
    std::string kindOfImages(SharedImage const* image, bool plural)
    {
      int const dimension = image ? image->descriptor().dimension() : 3;
      if (dimension == 3)
        return plural ? "volumes" : "a volume";
      if (dimension == 2)
        return plural ? "2-D images" : "a 2-D image";
      ImageDescriptor const& d = image->descriptor();
      return fmt::format("{} of {} x {} x {} voxels", plural ? "images" : "an image", d.width, d.height, d.slices);
    }

    /// "fixed.nii (a volume), seq.tvf (a sequence of 3 volumes)", or "no inputs".
    std::string givenInputsText(std::vector<std::unique_ptr<SharedImageSet>> const& inputs,
                                std::vector<std::filesystem::path> const& paths,
                                std::vector<GeometryInput> const& geometry)
    {
      if (inputs.empty() && geometry.empty())
        return "no inputs";
      std::string text;
      for (GeometryInput const& g : geometry)
        text += fmt::format("{}{} ({})", text.empty() ? "" : ", ", g.path().filename().string(), g.description());
      for (std::size_t i = 0; i < inputs.size(); ++i)
      {
        SharedImageSet const& set = *inputs[i];
        SharedImage const* first = set.get(0);
        std::string const what = set.size() == 1
                                     ? kindOfImages(first, false)
                                     : fmt::format("a sequence of {} {}", set.size(), kindOfImages(first, true));
        text += fmt::format("{}{} ({})", text.empty() ? "" : ", ", paths[i].filename().string(), what);
      }
      return text;
    }

    /// How many threads the CPU work of a run spreads over: the parallel loops' and the thread pools' counts, which
    /// both follow the CPUs this process may run on unless OMP_NUM_THREADS sets the loops' own.
    std::string workerThreadsLine()
    {
      std::size_t const cpus = Threading::usableCpuCount();
      auto const loops = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
      std::string const threads = fmt::format("{} thread{}", cpus, cpus == 1 ? "" : "s");
      if (loops == cpus)
        return fmt::format("CPU work runs on {}: the CPUs this process may run on", threads);
      return fmt::format("CPU work runs on {} (the CPUs this process may run on), parallel loops on {} (as "
                         "OMP_NUM_THREADS says)",
                         threads, loops);
    }

    /// An algorithm's status in words; the numbers are Algorithm::Status.
    std::string statusMeaning(int status)
    {
      switch (status)
      {
      case Algorithm::NotFinished:
        return "not finished: the algorithm ended without a result";
      case Algorithm::Error:
        return "error";
      case Algorithm::InvalidInput:
        return "invalid input";
      case Algorithm::IncompleteInput:
        return "incomplete input";
      case Algorithm::CopyFailed:
        return "copying data failed";
      case Algorithm::OpenClFailed:
        return "OpenCL failed";
      default:
        return "a status of the algorithm's own";
      }
    }

    /// Whether any frame of the set carries a deformation.
    bool carriesDeformation(SharedImageSet const& set)
    {
      for (int i = 0; i < set.size(); ++i)
        if (set.get(i)->deformation())
          return true;
      return false;
    }

    /// Writes a staged text file; the error in words with the system's reason, or empty.
    std::string writeText(std::filesystem::path const& target, std::string const& text)
    {
      std::string const why = Filesystem::File(target).write({ByteBufferView(std::string_view(text))});
      return why.empty() ? std::string() : fmt::format("cannot write {}: {}", target.string(), why);
    }

    /// A vector of numbers as text, one value per line in the shortest form that reads back the same ("nan" for NaN).
    std::string writeTensor(Tensor<1> const& tensor, std::filesystem::path const& target)
    {
      std::string text;
      for (double value : tensor.values())
        text += fmt::format("{}\n", value);
      return writeText(target, text);
    }

    /// When a run wrote its files, for the list that names them: "2026-12-14 20:07:10 UTC".
    std::string runDate()
    {
      return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(std::time(nullptr)));
    }

    /// What a finished run has to write.
    struct RunState
    {
      std::vector<std::unique_ptr<SharedImageSet>> const& inputs;
      std::vector<std::filesystem::path> const& inputPaths;
      std::vector<std::string> const& inputNames; ///< the output file name of each input (see OutputFileNames)
      std::vector<InputSnapshot> const& before;
      std::vector<GeometryInput> const& geometry;
      OwningDataList const& outputs;
      ResultSummary const& summary;
    };

    /// Writes the moved inputs (under their own file names, deformed ones with the files of `DeformedInputWriter`),
    /// the algorithm's outputs and the table of the result summary into the existing folder, adding each file to
    /// `written` (with the files that a format writes besides, such as a MetaImage header's data file). Every input's
    /// name is claimed first, moved or not, so that its output name does not depend on what else moved. The name of the
    /// summary file, which is written after these, comes back in `summaryName`.
    int writeOutputs(std::filesystem::path const& folder, RunState const& run, WrittenFiles& written,
                     std::string& summaryName, DeformedInputWriter::Announce const& announce)
    {
      auto const& [inputs, inputPaths, inputNames, before, geometry, outputs, summary] = run;
      OutputFileNames names;
      for (std::string const& name : inputNames)
        names.claim(name);
      std::vector<std::string> geometryNames;
      for (GeometryInput const& g : geometry)
        geometryNames.push_back(names.claim(g.outputFileName()));

      // Meshes and point sets hold no pose in their files: a changed one is written in world coordinates.
      for (std::size_t i = 0; i < geometry.size(); ++i)
      {
        if (!geometry[i].changedSinceRemembered())
          continue;
        std::filesystem::path const target = folder / geometryNames[i];
        announce(target);
        if (std::string const e = GeometryFiles::write(geometry[i].data(), target); !e.empty())
          return fail(ExitOutput, e);
        written.add(target);
      }

      std::vector<bool> changed;
      SharedImageSet const* fixed = nullptr;
      for (std::size_t i = 0; i < inputs.size(); ++i)
      {
        changed.push_back(!(InputSnapshot::of(*inputs[i]) == before[i]));
        if (!changed.back() && !fixed)
          fixed = inputs[i].get();
      }

      DeformedInputWriter deformedWriter(folder, names, fixed, announce);
      for (std::size_t i = 0; i < inputs.size(); ++i)
      {
        if (!changed[i])
          continue;
        std::filesystem::path const target = folder / inputNames[i];
        announce(target);
        ImageFileWriteResult const moved = ImageFiles::writeFiles(*inputs[i], target);
        if (!moved)
          return fail(ExitOutput, moved.error);
        written.add(moved);
        if (!carriesDeformation(*inputs[i]))
          continue;
        DeformedInputWriter::Result const deformed = deformedWriter.write(*inputs[i], inputNames[i]);
        written.add(deformed.written);
        for (std::string const& warning : deformed.warnings)
          std::fprintf(stderr, "tarvonix: warning: %s\n", warning.c_str());
        if (!deformed.error.empty())
          return fail(ExitOutput, deformed.error);
      }

      // Outputs in the algorithm's order: image sets as data files, vectors of numbers as text files.
      int index = 0;
      for (int i = 0; i < outputs.size(); ++i)
      {
        Data const* item = outputs.getItem(i);
        std::string const base = item->name().empty() ? fmt::format("output{}", index) : item->name();
        std::filesystem::path target;
        std::string e;
        if (auto const* set = dynamic_cast<SharedImageSet const*>(item))
        {
          target = folder / names.claim(Filesystem::makePortableFilename(base + ".tvf", '_'));
          announce(target);
          e = ImageFiles::write(*set, target);
        }
        else if (auto const* tensor = dynamic_cast<Tensor<1> const*>(item))
        {
          target = folder / names.claim(Filesystem::makePortableFilename(base + ".txt", '_'));
          e = writeTensor(*tensor, target);
        }
        else
          continue;
        if (!e.empty())
          return fail(ExitOutput, e);
        written.add(target);
        ++index;
      }
      // The table of frames; the summary itself is written once the commit is planned, since it lists the files.
      summaryName = names.claim(RunFileList::g_summaryName);
      if (summary.hasTable())
      {
        std::filesystem::path const target = folder / names.claim("summary.csv");
        if (std::string const e = writeText(target, summary.csv()); !e.empty())
          return fail(ExitOutput, e);
        written.add(target);
      }
      return ExitSuccess;
    }

    /// A run ended by a signal: nothing of it was written; the exit code tells the signal as a shell does.
    int interrupted(int signal)
    {
      return fail(InterruptSignals::exitCode(signal),
                  fmt::format("interrupted by {}; no output was written", InterruptSignals::name(signal)));
    }

    /// The plugin's results algorithm, through which the command line reads and writes results files.
    class ResultsRecorderAlgorithm
    {
    public:
      ResultsRecorderAlgorithm()
        : m_algorithm(FactoryRegistry::get().instantiateAlgorithm(g_resultsAlgorithmId, DataList()))
      {
      }
      /// Null when the registration plugin is not loaded.
      ResultsRecorder* recorder() const { return dynamic_cast<ResultsRecorder*>(m_algorithm.get()); }
      int missing() const
      {
        return fail(ExitPlugin, std::string("cannot record results: no algorithm ") + g_resultsAlgorithmId +
                                    " (is the registration plugin loaded?)");
      }

    private:
      std::unique_ptr<Algorithm> m_algorithm;
    };

    /// ": REASON" from the last of the logged `lines`, which end with the system's reason ("Cannot write properties to
    /// '…': No space left on device"); empty without lines.
    std::string reasonAtTheEnd(std::vector<std::string> const& lines)
    {
      if (lines.empty())
        return {};
      std::size_t const colon = lines.back().rfind(": ");
      return ": " + (colon == std::string::npos ? lines.back() : lines.back().substr(colon + 2));
    }

    /// Adds the inputs' state as one result to those of the results file, through the plugin's results algorithm as
    /// the desktop host hands a finished registration to its results panel, and writes the whole into the staging
    /// folder of `results`. A result that the file holds already is not recorded twice: then `recorded` is false,
    /// nothing is staged and the file stays as it is.
    int stageResults(StagedResultsFile const& results, std::string const& name, DataList const& data, bool& recorded)
    {
      ResultsRecorderAlgorithm const algorithm;
      ResultsRecorder* const recorder = algorithm.recorder();
      if (!recorder)
        return algorithm.missing();
      // Where a link leads: the file there is read and replaced, the link stays.
      std::string const file = results.target().string();
      std::string const named = results.file().string();
      if (Filesystem::File(file).exists() && recorder->loadResultsFile(file) < 0)
        return fail(ExitOutput, named + " is not a registration results file; it was left untouched");
      recorded = recorder->recordResult(data, name);
      if (!recorded)
        return ExitSuccess;
      // The results file's writers log why a file cannot be written (the terminal shows their whole line).
      ErrorCollector const problems(Log::Warning);
      if (!recorder->stageResultsFile(file, results.staging().string()))
        return fail(ExitOutput, "cannot write results file " + named + reasonAtTheEnd(problems.messages()));
      return ExitSuccess;
    }

    /// What a run that waits for the lock of `results` tells the user.
    std::function<void(long)> sayWaitingFor(std::filesystem::path const& results)
    {
      return [results](long holder)
      {
        std::cout.flush();
        std::fprintf(stderr, "tarvonix: waiting for another tarvonix run%s to finish recording into %s\n",
                     holder > 0 ? fmt::format(" (process {})", holder).c_str() : "", results.c_str());
      };
    }

    /// Why input `position` (counted from 1) was read as a point list, for a refusal of its content: a .txt file can
    /// hold anything (a matrix, notes), and a user who gave it for another role sees a point list's rules broken
    /// without knowing they applied. Empty for other files, whose extension names their format.
    std::string readAsPointListNote(std::filesystem::path const& path, std::size_t position)
    {
      std::string const extension = String::toLower(path.extension().string());
      if (extension != ".txt" && extension != ".xyz")
        return {};
      return fmt::format("; input {} was read as a point list (one point per line: x y z, then normals or a label) "
                         "because its name ends in {}",
                         position, path.extension().string());
    }

    /// The places a run writes to, each checked and prepared before the run.
    struct RunTargets
    {
      std::optional<StagedOutputFolder> output;
      std::optional<StagedResultsFile> results;
      std::string resultName;
      bool resultIsNew = false; ///< whether the results file gains the run's result, or holds it already
      bool overwrite = false;   ///< the user lets the run replace its inputs and files no earlier run wrote
    };

    /// Writes a successful run's files (its outputs, its record in the results file) into their staging folders and
    /// puts them all in place together only when all are written and no signal came, so that no folder holds a
    /// partial result and a run keeps its outputs and its record or neither; then prints the result summary and names
    /// each file written, removed, kept or replaced. Signals wait while the files are put in place: the commit finishes
    /// or is undone first, and a run whose files are in place has its result.
    int keepRun(RunTargets& targets, InterruptSignals const& interrupt, RunState const& run,
                std::vector<std::filesystem::path> const& allInputs, DataList const& data)
    {
      // A results file holds poses and image deformations; a mesh or point set whose points the run moved one by one
      // would be recorded at its pose alone, and applying the record would move the original by that pose and no
      // further. Nothing is kept then rather than a record that cannot be applied.
      if (targets.results)
        for (GeometryInput const& g : run.geometry)
          if (g.shapeChangedSinceRemembered())
          {
            // A rigid-only run (deformable ICP's pre-alignment alone) moves the points too, not the pose.
            bool const rigid = g.pointsMovedRigidlySinceRemembered();
            return fail(ExitOutput,
                        fmt::format("cannot record the result in {}: the run moved the points of {} ({}) {}, which a "
                                    "registration results file does not hold (it holds poses), and applying the "
                                    "record would move that input by its pose alone; nothing was written or recorded "
                                    "(without --record-results the run writes the {} {})",
                                    targets.results->file().string(), EscapedText::escaped(g.path().string()),
                                    g.description(),
                                    rigid ? "by one rigid motion, put into the points rather than into its pose"
                                          : "one by one, a deformation",
                                    rigid ? "moved" : "deformed", g.outputFileName()));
          }
      WrittenFiles written;
      std::string summaryName;
      StagedOutputFolder::Plan plan;
      if (targets.output)
      {
        // The files are staged out of sight and enter the folder together at the end: each is named as it is written,
        // so that a long resampling or compression does not pass without a word.
        std::filesystem::path const shown = targets.output->folder();
        auto const announce = [&shown](std::filesystem::path const& staged)
        {
          std::cout.flush();
          std::fprintf(stderr, "tarvonix: writing %s\n",
                       EscapedText::escaped((shown / staged.filename()).string()).c_str());
        };
        if (int const code = writeOutputs(targets.output->staging(), run, written, summaryName, announce);
            code != ExitSuccess)
          return code;
        // Only now is it known which files the run writes: one that it may not replace stops it before any enters.
        plan = targets.output->plan(written.files, allInputs, written.partOf);
        if (std::string const refused = targets.output->refusal(plan.replacements, targets.overwrite); !refused.empty())
          return fail(ExitUsage, refused + "; nothing was written");
        std::filesystem::path const summary = targets.output->staging() / summaryName;
        std::string const text = run.summary.text();
        if (std::string const e =
                writeText(summary, text + RunFileList::section(text, runDate(), plan.entries, plan.inputs));
            !e.empty())
          return fail(ExitOutput, e);
        // Only a list that nobody else can change proves to the next run which files are this run's.
        std::error_code ignored;
        std::filesystem::permissions(summary,
                                     std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove, ignored);
        written.add(summary);
      }
      if (targets.results)
      {
        std::string const error = targets.results->lock(sayWaitingFor(targets.results->file()));
        for (std::string const& notice : targets.results->takeNotices())
          std::fprintf(stderr, "tarvonix: %s\n", notice.c_str());
        if (!error.empty())
          return fail(ExitOutput, error);
        // Known before the run and refused then; a file another user made meanwhile (two users recording into one
        // new file at once) is refused the same way, before anything is put in place.
        if (std::string const why = whyNotReplaceable(targets.results->file().string(), targets.results->target());
            !why.empty())
          return fail(ExitOutput, why + (targets.output ? "; no file of the run was put in place" : ""));
        std::cout.flush();
        std::fprintf(stderr, "tarvonix: recording the result in %s\n", targets.results->file().c_str());
        if (int const code = stageResults(*targets.results, targets.resultName, data, targets.resultIsNew);
            code != ExitSuccess)
          return code;
      }

      InterruptSignals::Hold const hold(interrupt);
      if (int const signal = interrupt.caught())
        return interrupted(signal);
      FileCommit commit;
      if (targets.output)
        targets.output->planCommit(commit, plan, written.files);
      if (targets.results)
      {
        targets.results->planCommit(commit);
        // A later run recovers the output folder first, which so still finds the deciding journal beside the
        // results file.
        commit.decideIn(targets.results->staging());
      }
      std::string const error = targets.output ? targets.output->commit(commit) : commit.run();
      if (commit.keptCopies() && targets.results)
        targets.results->keepStaging();
      if (!error.empty())
        return fail(ExitOutput, error + (targets.results ? "; no result was recorded" : ""));
      if (targets.results)
        targets.results->committed();
      // The summary tells the result once it is kept, not before a write that could still fail.
      std::cout << run.summary.text();
      for (std::filesystem::path const& file : written.files)
        std::cout << "wrote " << EscapedText::escaped(targets.output->finalPath(file).string()) << '\n';
      for (std::string const& line : plan.report)
        std::cout << line << '\n';
      if (targets.results && targets.resultIsNew)
        std::cout << "recorded the result in " << targets.results->file().string() << '\n';
      else if (targets.results)
        std::cout << "the result is in " << targets.results->file().string() << " already\n";
      return ExitSuccess;
    }

    /// Checks before the run that `--record-results` can take its result: a registration results file or a new
    /// file, in a folder that may be written (the file is written beside itself and renamed over the old one).
    int checkResultsTarget(std::string const& file)
    {
      // Where the file really is: a link is followed, also one that leads to no file yet.
      std::error_code error;
      std::filesystem::path const path = StagedResultsFile::resolve(file);
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)))
        return fail(ExitOutput, fmt::format("cannot record results in {}: its links lead round in a circle", file));
      std::filesystem::path const folder = path.parent_path();
      if (!std::filesystem::is_directory(folder, error))
        return fail(ExitOutput,
                    fmt::format("cannot record results in {}: {} {}", file, folder.string(),
                                std::filesystem::exists(folder, error) ? "is not a folder" : "does not exist"));
      if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return fail(ExitOutput,
                    fmt::format("cannot record results in {}: {}: {}", file, folder.string(), std::strerror(errno)));
      ResultsRecorderAlgorithm const results;
      ResultsRecorder* const recorder = results.recorder();
      if (!recorder)
        return results.missing();
      if (!std::filesystem::exists(path, error))
        return ExitSuccess;
      if (!std::filesystem::is_regular_file(path, error))
        return fail(ExitOutput, fmt::format("cannot record results in {}: it is not a file", file));
      if (std::string const why = whyNotReplaceable(file, path); !why.empty())
        return fail(ExitOutput, why);
      if (recorder->loadResultsFile(file) < 0)
        return fail(ExitOutput, file + " is not a registration results file; it was left untouched");
      return ExitSuccess;
    }

    /// Refuses, before the run, an output folder where the run would write over a file that it may replace only
    /// when the user allows it (`StagedOutputFolder::replacements`), or that it cannot replace at all: its summary,
    /// and the files of the inputs that the algorithm is known to change with their data files (which inputs others
    /// change is known after the run, and checked then). The results of an earlier run of other inputs are refused
    /// too, since the run either writes over them or removes them.
    int refuseForeseenReplacements(StagedOutputFolder const& output, std::string_view algorithmId,
                                   std::vector<std::filesystem::path> const& inputs, bool overwrite)
    {
      std::vector<std::string> const inputNames = outputNamesOfInputs(inputs);
      OutputFileNames claimed;
      for (std::string const& name : inputNames)
        claimed.claim(name);
      std::vector<std::string> names;
      if (std::optional<std::vector<std::size_t>> const changed = AlgorithmNotes::changedInputs(algorithmId))
        for (std::size_t const i : *changed)
          if (i < inputNames.size())
          {
            names.push_back(inputNames[i]);
            // A header's data file is written with it, and refused with it.
            for (std::filesystem::path const& data : MetaImageCodec::dataFilesWritten(inputNames[i], inputs[i]))
              names.push_back(data.filename().string());
          }
      names.push_back(claimed.claim(RunFileList::g_summaryName));
      std::vector<StagedOutputFolder::Replacement> replaced = output.replacements(names, inputs);
      // The results of an earlier run of other inputs go only with leave; one not foreseen among the names is named as
      // removed, and the check after the run tells apart those it wrote over.
      for (StagedOutputFolder::Replacement& removal : output.removalsOfOtherInputs(names, inputs))
        replaced.push_back(std::move(removal));
      std::string const refused = output.refusal(replaced, overwrite);
      return refused.empty() ? ExitSuccess : fail(ExitUsage, refused);
    }

    /// The parameters of an algorithm with the values a run starts from: its tree `tree`, with the lines of
    /// `devices` saying where its measures run. Values that the algorithm derives from the inputs (`fromInputs`)
    /// are those of the inputs given, or (`onPlaceholders`) said to come from them.
    std::string parametersText(Properties const& tree, std::set<std::string> const& fromInputs,
                               std::vector<std::string> const& devices, bool onPlaceholders,
                               std::string const& firstLines = {})
    {
      std::string const list = firstLines + ParameterHelp::describe(tree, fromInputs);
      if (list.empty())
        return "  parameters: none\n";
      std::string text = fmt::format("  parameters (set as --set KEY=VALUE; the value is the one a run{} starts "
                                     "from):\n",
                                     onPlaceholders ? "" : " on these inputs");
      text += list;
      for (std::string const& device : devices)
        text += "  on this machine: " + device + "\n";
      return text;
    }

    /// For the help of a results algorithm: takes out of `tree` the results it holds (the "Entry" records of the
    /// --config file, the file of their deformations and the unused "inputUids" the results block stores), which are
    /// data rather than settings, and gives the lines that take their place: `selected`, the setting that chooses
    /// among them, which the tree names only while one is chosen, and the results by index and name.
    /// `configGiven` tells a --config file that holds no result from no file.
    std::string resultsHelpLines(Properties& tree, ResultsRecorder const& recorder, bool configGiven)
    {
      std::vector<std::string> names;
      for (Properties const* entry : tree.subPropertiesAll("Entry"))
        names.push_back(entry->paramText("name"));
      while (tree.deleteSubProperty("Entry"))
        ;
      tree.removeParam("deformationFile");
      tree.removeParam("inputUids");
      std::string const chosen = tree.paramText("selected");
      tree.removeParam("selected");
      int const count = recorder.resultCount();
      if (count == 0 && configGiven)
        return "    selected (int) = none: the results file given with --config holds no result, so a run has none "
               "to apply\n";
      std::string const allowed =
          count == 0   ? "the index of a result of the results file given with --config, counted from 0"
          : count == 1 ? "0, the one result given with --config"
                       : fmt::format("0 to {}, the {} results given with --config, counted from 0", count - 1, count);
      std::string text = fmt::format("    selected (int) = {}; allowed: {}\n",
                                     chosen.empty() ? "none: the result to apply; without it, of the results that "
                                                      "record every input, the one with the most inputs is applied"
                                                    : chosen + " (the result to apply)",
                                     allowed);
      for (std::size_t i = 0; i < names.size(); ++i)
        text += fmt::format("      result {}: {}\n", i, EscapedText::escaped(names[i]));
      return text;
    }

    /// `run ALGORITHM_ID [INPUT...] --help`: the algorithm's menu path, inputs and parameters (`parameters`), and
    /// where the general usage is (which would bury them).
    int showAlgorithmHelp(AlgorithmFactory::Descriptor const& descriptor, std::string const& parameters)
    {
      std::cout << fmt::format("{} ({})\n  takes: {}\n", descriptor.id, descriptor.menuPath, inputsText(descriptor));
      if (!descriptor.outputs.empty())
        std::cout << fmt::format("  writes (with --output): {}\n", descriptor.outputs);
      std::cout << parameters << "\n"
                << AlgorithmNotes::help(descriptor.id)
                << fmt::format("Run it as: tarvonix run {} [options] INPUT...; the options of run and the exit codes: "
                               "tarvonix --help\n",
                               descriptor.id);
      return ExitSuccess;
    }

    /// The ids of every algorithm of the loaded plugins.
    std::vector<std::string> algorithmIds()
    {
      std::vector<std::string> ids;
      for (AlgorithmFactory::Descriptor const* descriptor : FactoryRegistry::get().algorithmDescriptors())
        ids.push_back(descriptor->id);
      return ids;
    }

    /// The warnings of the settings, on standard error.
    void printWarnings(std::vector<std::string> const& warnings)
    {
      for (std::string const& warning : warnings)
        std::fprintf(stderr, "tarvonix: warning: %s\n", warning.c_str());
    }

    /// What `--print-config` without inputs says of the values it left out, in a form that an XML comment holds.
    std::string leftOutText(std::set<std::string> const& fromInputs)
    {
      if (fromInputs.empty())
        return "printed without inputs; none of its values depends on the geometry of the inputs";
      std::vector<std::string> const keys(fromInputs.begin(), fromInputs.end());
      bool const one = keys.size() == 1;
      return fmt::format("printed without inputs: {} derived from the inputs left out ({}), so that a run with this "
                         "file derives {} from its own inputs; printed with inputs, the configuration shows {}",
                         one ? "the value" : "the values", String::join(keys, ", "), one ? "it" : "them",
                         one ? "it" : "them");
    }
  } // namespace

  std::string helpPointer()
  {
    return "Try 'tarvonix --help' for more information.";
  }

  std::string versionText()
  {
    return fmt::format("tarvonix {} (plugin interface of host {})\n", TARVONIX_VERSION, PluginDescriptor::HostVersion);
  }

  std::string usage()
  {
    return "Usage:\n"
           "  tarvonix --help (or -h)\n"
           "      Show this help.\n"
           "  tarvonix help ALGORITHM_ID [options] [INPUT...]\n"
           "      Show that algorithm's inputs and parameters, as 'tarvonix run ALGORITHM_ID [options] [INPUT...] "
           "--help' does.\n"
           "  tarvonix --version\n"
           "      Show the version of tarvonix and of the host interface its plugins are built for.\n"
           "  tarvonix list [options]\n"
           "      Load the plugins and list every algorithm with its menu path.\n" +
           formatOptionHelp(kListOptions) +
           "  tarvonix run ALGORITHM_ID [options] INPUT...\n"
           "      Read the inputs (images: .tvf, .nii, .nii.gz, .mha, .mhd; meshes and point sets: .ply, .obj, .xyz, "
           ".txt), run the algorithm on them and report its status. Mesh and point files hold world coordinates.\n" +
           formatOptionHelp(kRunOptions) +
           "Example (deformable ICP of two meshes; the moving one deformed into DIR/moving.ply):\n"
           "  tarvonix run Reg.DeformableIcpAlgorithm fixed.ply moving.ply --output DIR\n"
           "Similarity measures whose device is not set run on the CPU when the OpenGL renderer is a software one "
           "(llvmpipe, softpipe) and the measure has a CPU twin; set .../SimilarityMeasureFactory/device to choose.\n"
           "A run that an optimiser's evaluation or iteration limit ended keeps its best result and says so on its "
           "last line (\"finished with status 0: stopped at the limit of 3000 evaluations\").\n"
           "Exit codes: 0 success, 1 algorithm failed, 2 usage error, 3 input error, 4 output error, 5 plugin error, "
           "128 + N when signal N ended the run (130 for SIGINT, 143 for SIGTERM). A failed or interrupted run writes "
           "no file and records no result; an output that cannot be written fails with 4 before the run.\n";
  }

  int runListCommand(std::vector<std::string> const& args)
  {
    ParseResult parsed = parseCommandLine(args, kListOptions);
    if (!parsed.error.empty())
      return usageError(parsed.error);
    if (parsed.line.has("help"))
    {
      std::cout << usage();
      return ExitSuccess;
    }
    if (std::string const slip = UsageHints::unknownDashedWord(args, kListOptions); !slip.empty())
      return usageError(slip);
    if (!parsed.line.positional().empty())
      return usageError("list takes no arguments, got '" + parsed.line.positional().front() + "'");

    HostSession session;
    if (int const code = loadPlugins(session, parsed.line); code != ExitSuccess)
      return code;
    auto const descriptors = FactoryRegistry::get().algorithmDescriptors();
    std::size_t width = 0;
    for (auto const* d : descriptors)
      width = std::max(width, d->id.size());
    for (auto const* d : descriptors)
    {
      std::cout << fmt::format("{:<{}}  {}{}\n", d->id, width, d->menuPath, d->isIo ? "  [io]" : "");
      if (parsed.line.has("verbose"))
        std::cout << fmt::format("{:<{}}  takes: {}\n", "", width, inputsText(*d));
    }
    if (descriptors.empty())
      std::cerr << fmt::format("tarvonix: no algorithms ({} plugins loaded)\n", PluginManager::get().plugins().size());
    return ExitSuccess;
  }

  int refuseUnknownCommand(std::string const& command, std::vector<std::string> const& args)
  {
    std::string const unknown = "unknown command '" + command + "'";
    if (std::vector<std::string> const commands = UsageHints::nearestNames(command, {"list", "run"}); !commands.empty())
      return usageError(unknown + UsageHints::didYouMean({"tarvonix " + commands.front()}));
    // An algorithm id without `run` before it: the plugins tell whether it is one (or a slip of one).
    HostSession session;
    ParseResult const parsed = parseCommandLine(args, kRunOptions);
    if (parsed.error.empty())
    {
      Log::ScopedCapture const quiet; // a plugin that fails to load is not the user's question here
      if (!parsed.line.has("no-default-plugins"))
        session.loadPluginFolder(HostSession::defaultPluginFolder());
      for (std::string const& path : parsed.line.values("plugin"))
        session.loadPlugin(path);
    }
    std::vector<std::string> meant;
    for (std::string const& id : UsageHints::nearestNames(command, algorithmIds()))
      meant.push_back("tarvonix run " + id);
    return usageError(unknown + UsageHints::didYouMean(meant));
  }

  int runRunCommand(std::vector<std::string> const& args)
  {
    ParseResult parsed = parseCommandLine(args, kRunOptions);
    if (!parsed.error.empty())
      return usageError(parsed.error);
    ParsedCommandLine const& line = parsed.line;
    if (std::string const slip = UsageHints::unknownDashedWord(args, kRunOptions); !slip.empty())
      return usageError(slip);
    for (std::string const& assignment : line.values("set"))
    {
      if (assignment.find('=') == std::string::npos)
        return usageError("--set expects KEY=VALUE, got '" + assignment + "'" +
                          UsageHints::forSetWithoutAssignment(args, assignment));
      if (std::string const slip = UsageHints::forSetWithValueApart(args, assignment); !slip.empty())
        return usageError(slip);
    }
    bool const helpOnly = line.has("help");
    if (helpOnly && line.positional().empty())
    {
      std::cout << usage();
      return ExitSuccess;
    }
    if (line.positional().empty())
      return usageError("run expects an algorithm id");
    if (line.has("result-name") && !line.has("record-results"))
      return fail(ExitUsage, "--result-name names the result that --record-results records; add --record-results "
                             "FILE.vqr, or leave --result-name out");
    bool const verbose = line.has("verbose");
    if (verbose)
      Log::g_globalLevel = Log::Info;

    HostSession session;
    if (int const code = loadPlugins(session, line); code != ExitSuccess)
      return code;

    std::string const algorithmId = line.positional().front();
    AlgorithmFactory::Descriptor const* descriptor = FactoryRegistry::get().findDescriptor(algorithmId);
    if (!descriptor)
      return fail(ExitUsage, "unknown algorithm '" + algorithmId + "' (see tarvonix list)" +
                                 UsageHints::didYouMean(UsageHints::nearestNames(algorithmId, algorithmIds())));

    // Every place the run writes to is checked before it reads or computes anything, so that a bad one fails at once
    // and a run that cannot keep its result is not started.
    bool const printOnly = line.has("print-config") || helpOnly; // both print what the settings made and stop
    std::vector<std::filesystem::path> const allInputs(line.positional().begin() + 1, line.positional().end());
    // A file algorithm given inputs writes them to its "location" itself, past every check and the staging of
    // --output, and would replace whatever file is there.
    if (descriptor->isIo && !allInputs.empty() && !printOnly)
      return fail(ExitUsage, fmt::format("{} writes its inputs to its location itself, which --output neither checks "
                                         "nor stages, so tarvonix runs it only to read a file (--set location=FILE, "
                                         "no inputs); to write files, give --output DIR",
                                         algorithmId));
    Settlement settle = Settlement::None;
    if (auto const choice = line.value("settle-killed"))
    {
      if (*choice != "keep" && *choice != "put-back")
        return fail(ExitUsage, fmt::format("--settle-killed takes keep or put-back, not '{}'", *choice));
      if (!line.value("output") && !line.value("record-results"))
        return fail(ExitUsage, "--settle-killed decides what killed runs left in --output or beside "
                               "--record-results: give either");
      settle = *choice == "keep" ? Settlement::Keep : Settlement::PutBack;
    }
    RunTargets targets;
    if (auto const folder = line.value("output"); folder && !printOnly)
    {
      StagedOutputFolder& output = targets.output.emplace(*folder);
      // A commit killed while marking its files as in place is decided beside its results file, which the recovery of
      // the output folder reads only where this run records too.
      std::vector<StagingPlace> partners;
      if (auto const file = line.value("record-results"))
        partners.push_back(StagedResultsFile::stagingPlaceOf(*file));
      std::string const error = output.prepare(partners, settle);
      // What a killed run left is put right first, and said whatever follows.
      for (std::string const& notice : output.notices())
        std::fprintf(stderr, "tarvonix: %s\n", notice.c_str());
      if (!error.empty())
        return fail(ExitOutput, error);
      if (!output.warning().empty())
        std::fprintf(stderr, "tarvonix: warning: %s\n", output.warning().c_str());
      targets.overwrite = line.has("overwrite");
      if (int const code = refuseForeseenReplacements(output, algorithmId, allInputs, targets.overwrite);
          code != ExitSuccess)
        return code;
    }
    if (auto const file = line.value("record-results"); file && !printOnly)
    {
      if (int const code = checkResultsTarget(*file); code != ExitSuccess)
        return code;
      StagedResultsFile& results = targets.results.emplace(*file);
      if (targets.output)
        results.setFollowerPlace(targets.output->stagingPlace());
      results.setSettlement(settle);
      std::string const error = results.prepare(sayWaitingFor(*file));
      for (std::string const& notice : results.takeNotices())
        std::fprintf(stderr, "tarvonix: %s\n", notice.c_str());
      if (!error.empty())
        return fail(ExitOutput, error);
      targets.resultName = line.value("result-name").value_or("");
    }

    std::vector<std::unique_ptr<SharedImageSet>> inputs;
    std::vector<std::filesystem::path> inputPaths;
    std::vector<GeometryInput> geometry;
    UnorientedInputs unoriented;
    DataList data;
    for (std::size_t i = 1; i < line.positional().size(); ++i)
    {
      std::filesystem::path const path = line.positional()[i];
      if (std::error_code error; std::filesystem::is_directory(path, error))
      {
        // A folder that holds the other inputs is the user's data folder: the run's files belong elsewhere.
        auto const inside = [&path](std::string const& input)
        {
          std::error_code ignored;
          return std::filesystem::equivalent(std::filesystem::absolute(input).parent_path(), path, ignored);
        };
        bool const holdsInputs = std::any_of(line.positional().begin() + 1, line.positional().end(), inside);
        std::string const where =
            holdsInputs ? "it holds the inputs, so give --output a folder of the run's own"
                        : "to write the run's files into it, give --output " + UsageHints::shellWord(path.string());
        return fail(ExitInput, fmt::format("{} is a folder, not an input file: name the image, mesh or point set files "
                                           "in it; {}",
                                           path.string(), where));
      }
      if (GeometryFiles::isSupported(path))
      {
        GeometryFiles::ReadResult read = GeometryFiles::read(path);
        if (!read.data)
          return fail(ExitInput, read.error + readAsPointListNote(path, i));
        data.add(read.data.get());
        geometry.emplace_back(std::move(read.data), path);
        // Every algorithm that takes meshes or point sets needs points: an empty file is an unusable input.
        if (geometry.back().pointCount() == 0)
          return fail(ExitInput, fmt::format("{} holds no vertices: an empty mesh or point set cannot be registered",
                                             path.string()));
        continue;
      }
      ImageFiles::ReadResult read = ImageFiles::read(path);
      if (!read.data)
        return fail(ExitInput, read.error);
      if (std::string const problem = ImageGeometryCheck::problem(*read.data, path.string()); !problem.empty())
        return fail(ExitUsage, problem);
      if (std::string const problem = ImageValueCheck::problem(*read.data, path.string()); !problem.empty())
        return fail(ExitInput, problem);
      unoriented.add(path.string(), read.orientationStated);
      data.add(read.data.get());
      inputs.push_back(std::move(read.data));
      inputPaths.push_back(path);
    }
    // Before the algorithm exists: creating one may attach a deformation to an input already.
    std::vector<InputSnapshot> before;
    std::vector<std::vector<Eigen::Matrix4d>> matricesBefore;
    for (auto const& input : inputs)
    {
      before.push_back(InputSnapshot::of(*input));
      matricesBefore.push_back(ResultSummary::matricesOf(*input));
    }
    for (GeometryInput& g : geometry)
      g.remember();

    // Too few or too many inputs is a fault of the command line; inputs of a kind the algorithm does not take are
    // an input fault.
    auto const refuseInputs = [&]
    {
      return fail(InputCountProbe::onlyTheCountIsRefused(*descriptor, data) ? ExitUsage : ExitInput,
                  fmt::format("{} ({}) cannot run on the given inputs ({}); it takes {}", descriptor->id,
                              descriptor->menuPath, givenInputsText(inputs, inputPaths, geometry),
                              inputsText(*descriptor)));
    };
    // Help and --print-config without inputs show the algorithm as it is configured on placeholders.
    bool const onPlaceholders = printOnly && allInputs.empty();
    if (!onPlaceholders && descriptor->compatible && !descriptor->compatible(data))
      return refuseInputs();

    // Algorithms are made, configured and run on this thread as on the desktop host's GUI thread: with the GL context
    // current, so that GPU measures and filters work. Without one they report their own failures; CPU paths are
    // unaffected. Creating the context costs a good part of a second of CPU time on a software renderer, so a command
    // line refused before this point (an unknown algorithm, an output place, an input that cannot be had or that the
    // algorithm does not take) goes without.
    GL::ContextManager& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable())
      std::fprintf(stderr, "tarvonix: warning: no OpenGL context (%s); GPU algorithms cannot run\n",
                   contexts.unavailableReason().c_str());
    else if (!contexts.makeCurrent())
      std::fprintf(stderr, "tarvonix: warning: the OpenGL context cannot be made current; GPU algorithms cannot run\n");

    std::optional<PlaceholderAlgorithm> placeholder;
    std::unique_ptr<Algorithm> created;
    std::set<std::string> userKeys;
    if (onPlaceholders)
    {
      placeholder.emplace(*descriptor, line);
      printWarnings(placeholder->warnings());
      if (CommandError const& error = placeholder->error(); !error.message.empty())
        return fail(error.code, error.message);
      userKeys = placeholder->userKeys();
    }
    else
      created = descriptor->create(data);
    Algorithm* const algorithm = onPlaceholders ? placeholder->algorithm() : created.get();
    if (!algorithm && helpOnly && onPlaceholders)
      return showAlgorithmHelp(
          *descriptor, fmt::format("  parameters: shown by tarvonix run {} INPUT... --print-config\n", descriptor->id));
    if (!algorithm)
      return refuseInputs();

    if (!onPlaceholders)
    {
      AlgorithmSettings settings(*algorithm, descriptor->id);
      CommandError const error = settings.apply(line);
      printWarnings(settings.warnings());
      if (!error.message.empty())
        return fail(error.code, error.message);
      userKeys = settings.userKeys();
    }

    // Measures whose device the user left open run where they run fastest: on the CPU under a software renderer,
    // unless they are given weight images, which only the GPU measures take.
    std::string deviceError;
    std::vector<std::string> slowDevices;
    std::vector<std::string> const devices =
        MeasureDevicePolicy::apply(*algorithm, userKeys, contexts.isAvailable() ? contexts.renderer() : "", deviceError,
                                   AlgorithmNotes::weightedMeasures(descriptor->id, inputs.size()), &slowDevices);
    for (std::string const& choice : devices)
      if (std::find(slowDevices.begin(), slowDevices.end(), choice) == slowDevices.end())
        Log::write(Log::Info, "tarvonix", "{}", choice);
      else
        Log::write(Log::Warning, "tarvonix", "{}", choice);
    std::string const measureRefusal =
        deviceError.empty() ? std::string()
                            : fmt::format("{} cannot run its similarity measure: {}", descriptor->id, deviceError);
    std::set<std::string> const fromInputs = placeholder ? placeholder->fromInputs() : std::set<std::string>();

    if (helpOnly)
    {
      Properties tree;
      algorithm->configuration(&tree);
      std::string firstLines;
      if (auto const* recorder = dynamic_cast<ResultsRecorder const*>(algorithm))
        firstLines = resultsHelpLines(tree, *recorder, line.has("config"));
      std::string parameters = parametersText(tree, fromInputs, devices, onPlaceholders, firstLines);
      if (!measureRefusal.empty())
        parameters += "  a run with these settings is refused: " + measureRefusal + "\n";
      return showAlgorithmHelp(*descriptor, parameters);
    }
    if (!measureRefusal.empty())
      return fail(ExitUsage, measureRefusal);

    if (printOnly)
    {
      // The root names the algorithm, so that the tree given to another one with --config is recognised.
      Properties effective(descriptor->id);
      algorithm->configuration(&effective);
      // Values derived from placeholders would mislead a run on real inputs: they are left out, and the file says so.
      std::string header;
      if (placeholder && placeholder->inputCount() > 0)
      {
        KeyPaths::remove(effective, fromInputs);
        header = leftOutText(fromInputs);
        std::fprintf(stderr, "tarvonix: %s\n", header.c_str());
      }
      std::cout << PropertiesIO::toXMLString(effective, PropertiesIO::Indented, header);
      return ExitSuccess;
    }

    // Data that the algorithm knows it cannot run on are an input fault, refused before anything runs.
    if (std::string const refusal = algorithm->inputRefusal(); !refusal.empty())
      return fail(ExitInput, fmt::format("{} cannot run on {}: {}", descriptor->id,
                                         givenInputsText(inputs, inputPaths, geometry), refusal));

    // Each input is named as the file written for it is, with its path where two share a file name.
    std::vector<std::string> const inputNames = OutputFileNames().claimFileNames(inputPaths);
    std::vector<std::string> const shownNames = ResultSummary::inputNames(inputPaths, inputNames);
    // An input whose role its position does not tell is named before the run, not discovered after it.
    if (std::string const roles = AlgorithmNotes::inputRoles(descriptor->id, shownNames); !roles.empty())
    {
      std::cout.flush();
      std::fprintf(stderr, "%s\n", roles.c_str());
    }

    // With the other verbose lines on standard error, so that standard output holds the run's result alone.
    if (verbose)
    {
      std::cout.flush();
      std::fprintf(stderr, "%s\n", workerThreadsLine().c_str());
    }

    // Redirected into a file or a pipe, the bar becomes a line per tenth instead of a line full of carriage returns.
    TerminalProgress progress(stderr, std::chrono::milliseconds(100), TerminalProgress::styleFor(stderr));
    // From here a signal ends the run without output: the algorithm sees its progress cancelled.
    InterruptSignals const interrupt([&progress](int) { progress.cancel(); });
    std::vector<std::string> runErrors;
    Timer timer;
    {
      Log::ScopedSink const terminal(std::make_shared<TerminalLogSink>(progress));
      ErrorCollector const errors;
      algorithm->setProgress(&progress);
      algorithm->compute();
      progress.finish();
      algorithm->setProgress(nullptr);
      runErrors = errors.messages();
    }
    double const seconds = timer.getPassedMs() / 1000.0;
    if (int const signal = interrupt.caught())
      return interrupted(signal);
    int const status = algorithm->status();
    OwningDataList outputs = algorithm->takeOutput();

    // Only a successful run has a result to sum up.
    ResultSummary summary;
    if (status == 0)
    {
      std::vector<ResultSummary::Input> summarized;
      for (std::size_t i = 0; i < inputs.size(); ++i)
        summarized.push_back(
            {shownNames[i], inputs[i].get(), matricesBefore[i], !(InputSnapshot::of(*inputs[i]) == before[i])});
      summary =
          ResultSummary(descriptor->id, std::move(summarized), algorithm->resultValues(), algorithm->resultSummary());
    }

    // Only a successful run writes: the inputs of a failed one hold whatever state it stopped in.
    if (status == 0)
      if (int const code =
              keepRun(targets, interrupt, {inputs, inputPaths, inputNames, before, geometry, outputs, summary},
                      allInputs, data);
          code != ExitSuccess)
        return code;

    // A diagnostic like the other verbose lines: standard output holds the result alone.
    if (verbose)
    {
      std::cout.flush();
      std::fprintf(stderr, "%s ran for %.2f s (wall time)\n", descriptor->id.c_str(), seconds);
    }
    if (status != 0)
    {
      // The status is the algorithm's own number, not the exit code: both are named, so that a status 2 is not read
      // as the usage error that exit code 2 means.
      std::string message =
          fmt::format("{} failed with status {} ({}), so tarvonix exits with {} (algorithm failed)", descriptor->id,
                      status, statusMeaning(status), static_cast<int>(ExitAlgorithmFailed));
      // The errors reached the terminal as they were logged: the closing line points there rather than repeating one.
      if (!runErrors.empty())
        message += runErrors.size() == 1 ? "; the error above says why" : "; the errors above say why";
      // The measure knows the images only as fixed and moving: where one was placed by the format's fallback, that
      // is told here.
      std::cout.flush();
      for (std::string const& note : unoriented.failureNotes(runErrors))
        std::fprintf(stderr, "tarvonix: %s\n", note.c_str());
      if (targets.output)
      {
        std::cout.flush();
        std::fprintf(stderr, "tarvonix: the run failed, so nothing was written to %s\n",
                     targets.output->folder().c_str());
      }
      return fail(ExitAlgorithmFailed, message);
    }
    // The closing line says when a limit rather than convergence ended the run: its result is the best found.
    std::string const limit = algorithm->limitReached();
    std::cout << descriptor->id << " finished with status 0" << (limit.empty() ? "" : ": " + limit) << "\n";
    return ExitSuccess;
  }
} // namespace Tarvonix::App
