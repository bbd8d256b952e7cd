// SPDX-License-Identifier: Apache-2.0
#include "Commands.h"

#include "AllowedValues.h"
#include "CommandLine.h"
#include "HostSession.h"
#include "OutputFileNames.h"
#include "TerminalLogSink.h"
#include "TerminalProgress.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixCore/String.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixGL/ContextManager.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

namespace Tarvonix::App
{
  namespace
  {
    // The table serves both the parser and usage(), so an option added here appears in the help
    // too. Entries with an empty second field are switches queried with has(); "plugin" is read
    // through values(), which yields a list.
    std::vector<OptionSpec> const kListOptions = {
        {"plugin", "PATH", "Load this plugin library as well as those built beside tarvonix", true},
        {"no-default-plugins", "", "Do not load the plugins built beside tarvonix"},
        {"verbose", "", "Also show the inputs each algorithm takes"},
        {"help", "", "Show this help"},
    };

    // "set" and "plugin" are read as lists through values(), "config" and "output" as single
    // optional values through value().
    std::vector<OptionSpec> const kRunOptions = {
        {"config", "FILE.xml", "Parameter tree to apply (as written by --print-config)"},
        {"set", "KEY=VALUE", "Set one parameter after the file; nested keys as block/key", true},
        {"output", "DIR", "Write the algorithm's outputs and the moved inputs to this folder"},
        {"print-config", "", "Print the algorithm's full parameter tree as XML and stop"},
        {"plugin", "PATH", "Load this plugin library as well as those built beside tarvonix", true},
        {"no-default-plugins", "", "Do not load the plugins built beside tarvonix"},
        {"verbose", "", "Show info lines of the log, the optimiser's outcome and the run's wall time"},
        {"help", "", "Show this help; after ALGORITHM_ID also the inputs that algorithm takes"},
    };

    // Returns the code it was given, so that a caller can report and leave in one statement.
    int fail(int code, std::string const& message)
    {
      // What the command printed before comes first, also when both streams go to one file.
      std::cout.flush();
      std::fprintf(stderr, "tarvonix: %s\n", message.c_str());
      return code;
    }

    /// Loads the default and the requested plugins; a requested plugin that fails is an error.
    int loadPlugins(HostSession& session, ParsedCommandLine const& line)
    {
      // The outcome of the default folder is not examined here, whereas the first requested plugin
      // that fails ends the command with ExitPlugin.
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

    /// "fixed.nii (a volume), seq.tvf (a sequence of 3 volumes)", or "no inputs".
    std::string givenInputsText(std::vector<std::unique_ptr<SharedImageSet>> const& inputs,
                                std::vector<std::filesystem::path> const& paths)
    {
      // Here inputs and paths must run in parallel, because paths[i] names inputs[i].
      if (inputs.empty())
        return "no inputs";
      std::string text;
      for (std::size_t i = 0; i < inputs.size(); ++i)
      {
        SharedImageSet const& set = *inputs[i];
        SharedImage const* first = set.get(0);
        // The first frame decides for the whole set, and a set without a first frame counts as a
        // volume. Three planar frames read "a sequence of 3 2-D images".
        bool const planar = first && first->descriptor().slices <= 1;
        std::string const kind = planar ? "2-D image" : "volume";
        std::string const what = set.size() == 1 ? "a " + kind : fmt::format("a sequence of {} {}s", set.size(), kind);
        text += fmt::format("{}{} ({})", i == 0 ? "" : ", ", paths[i].filename().string(), what);
      }
      return text;
    }

    /// An algorithm's status in words; the numbers are Algorithm::Status.
    std::string statusMeaning(int status)
    {
      // Zero has no case of its own and would land in the default text; runRunCommand asks only
      // about a nonzero status.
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

    /// Error lines written while an object lives (the terminal keeps showing them), to name the cause of a failure.
    class ErrorCollector
    {
    public:
      ErrorCollector()
        : m_capture(false)
      {
      }

      std::vector<std::string> messages() const
      {
        // The messages are copied in the order of the records, so the list outlives the capture
        // and its back() is the latest error.
        std::vector<std::string> result;
        for (Log::Record const& record : m_capture.sink().records())
          if (record.level >= Log::Error)
            result.push_back(record.message);
        return result;
      }

    private:
      // Collecting lasts exactly as long as this member, so messages() has to be read before the
      // collector leaves its scope.
      Log::ScopedCapture m_capture;
    };

    /// Sets "block/key=value" in a tree. Keys the tree already has keep their type and must hold a value that the
    /// same key of `schema` (the algorithm's own tree) allows; others are added as text with a warning, since the
    /// algorithm may not read them.
    std::string applySetting(Properties& tree, Properties const& schema, std::string const& assignment,
                             std::string const& algorithmId)
    {
      // The first '=' splits the assignment, so a value may contain more of them: "a/b=x=y" sets
      // a/b to "x=y". An empty value passes here, an empty key does not.
      auto const eq = assignment.find('=');
      if (eq == std::string::npos || eq == 0)
        return "--set expects KEY=VALUE, got '" + assignment + "'";
      std::string const path = assignment.substr(0, eq);
      std::string const value = assignment.substr(eq + 1);
      std::vector<std::string> const parts = String::split(path, "/");
      Properties* block = &tree;
      Properties const* schemaBlock = &schema;
      // Walks all parts but the last, which is the key. Blocks are never created on the way: a
      // misspelt block name is an error, unlike an unknown key, which only brings a warning.
      for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      {
        Properties* sub = block->subProperties(parts[i]);
        if (!sub)
          return fmt::format("{} has no parameter block '{}' (in --set {})", algorithmId, parts[i], path);
        block = sub;
        // The schema is followed in step with the tree and becomes null where it has no such
        // block, for instance one that came from the parameter file. From there on the
        // allowed-value check is skipped.
        schemaBlock = schemaBlock ? schemaBlock->subProperties(parts[i]) : nullptr;
      }
      std::string const& key = parts.back();
      if (key.empty())
        return "--set expects KEY=VALUE, got '" + assignment + "'";
      if (block->hasParam(key))
      {
        std::string text = value;
        if (schemaBlock && schemaBlock->hasParam(key))
        {
          AllowedValues const allowed = AllowedValues::of(*schemaBlock, key);
          std::optional<std::string> const accepted = allowed.accept(value);
          if (!accepted)
            return fmt::format("'{}' is not a valid value for {} of {}; valid values: {}", value, path, algorithmId,
                               allowed.describe());
          // Takes the form that accept() returned, so a choice given by name reaches a numeric
          // parameter as its code.
          text = *accepted;
        }
        // A second hurdle after the allowed values: the tree itself can still refuse the text,
        // which also covers keys that the schema does not know.
        if (!block->setParamText(key, text))
          return fmt::format("'{}' is not a valid value for {} of {}", value, path, algorithmId);
        return {};
      }
      std::fprintf(stderr, "tarvonix: warning: %s lists no parameter '%s'; passing it as text\n", algorithmId.c_str(),
                   path.c_str());
      block->setParam(key, value);
      return {};
    }

    /// A refusal of the command line: the exit code and the message; no message when all is well.
    struct CommandError
    {
      int code = ExitSuccess;
      std::string message;
    };

    /// The parameter tree of the command line: the algorithm's own, then the file, then every --set; values
    /// outside a parameter's allowed set are refused.
    CommandError buildConfiguration(Algorithm const& algorithm, ParsedCommandLine const& line, std::string const& id,
                                    Properties& config)
    {
      // The schema stays a separate, unchanged copy because config is altered by the file and by
      // each --set, while both are checked against the algorithm's own tree.
      Properties schema;
      algorithm.configuration(&schema);
      config = schema;
      if (auto const file = line.value("config"))
      {
        std::unique_ptr<Properties> loaded = PropertiesIO::loadFromXML(*file);
        if (!loaded)
          return {ExitInput, "cannot read parameter file " + *file};
        // The whole file is checked before anything is merged, so a refused value leaves config as
        // the algorithm supplied it.
        if (std::string const error = findDisallowedValue(schema, *loaded); !error.empty())
          return {ExitUsage, fmt::format("{} (in {}) of {}", error, *file, id)};
        config.copyFrom(*loaded, Properties::Merge);
      }
      // Settings are applied in the order the parser lists them, each on the result of the one
      // before, so for a repeated key the later one wins. They come after the file and therefore
      // override it.
      for (std::string const& assignment : line.values("set"))
        if (std::string error = applySetting(config, schema, assignment, id); !error.empty())
          return {ExitUsage, std::move(error)};
      return {};
    }

    // One line per row, each number 14 characters wide with 8 decimals, so the columns line up: 1
    // is printed as four spaces and "1.00000000".
    std::string matrixText(Eigen::Matrix4d const& m)
    {
      std::string text;
      for (int r = 0; r < 4; ++r)
        text += fmt::format("  {:>14.8f} {:>14.8f} {:>14.8f} {:>14.8f}\n", m(r, 0), m(r, 1), m(r, 2), m(r, 3));
      return text;
    }

    /// Poses and deformations of every frame, to tell afterwards which inputs the algorithm moved.
    struct InputState
    {
      std::vector<Eigen::Matrix4d> matrices;
      // Borrowed pointers, compared by address: a frame that was given another deformation object
      // counts as changed.
      std::vector<Deformation const*> deformations;

      static InputState of(SharedImageSet const& set)
      {
        InputState s;
        for (int i = 0; i < set.size(); ++i)
        {
          s.matrices.push_back(set.get(i)->matrix());
          s.deformations.push_back(set.get(i)->deformation());
        }
        return s;
      }
      // The comparison is exact, without a tolerance, so the slightest change of a matrix entry
      // counts as a move. The vector lengths take part too, so a changed number of frames also
      // makes the states differ.
      bool operator==(InputState const&) const = default;
    };

    /// Writes the moved inputs (under their own file names) and the algorithm's outputs into the folder. Every
    /// input's name is claimed first, moved or not, so that its output name does not depend on what else moved.
    int writeOutputs(std::filesystem::path const& folder, std::vector<std::unique_ptr<SharedImageSet>> const& inputs,
                     std::vector<std::filesystem::path> const& inputPaths, std::vector<InputState> const& before,
                     OwningDataList& outputs)
    {
      std::error_code error;
      // The error_code overload reports a failure instead of throwing, and a folder that already
      // exists is no error.
      std::filesystem::create_directories(folder, error);
      if (error)
        return fail(ExitOutput, "cannot create output folder " + folder.string() + ": " + error.message());
      // One object hands out the names of inputs and outputs alike, with the inputs served first,
      // so that both kinds are settled against the same set of names.
      OutputFileNames names;
      std::vector<std::string> inputNames;
      for (std::filesystem::path const& path : inputPaths)
        inputNames.push_back(names.claim(path.filename().string()));
      // Here inputs, inputNames and before share the index i. A failed write ends the function at
      // once, and files written earlier stay in the folder.
      for (std::size_t i = 0; i < inputs.size(); ++i)
      {
        if (InputState::of(*inputs[i]) == before[i])
          continue;
        std::filesystem::path const target = folder / inputNames[i];
        if (std::string const e = ImageFiles::write(*inputs[i], target); !e.empty())
          return fail(ExitOutput, e);
        std::cout << "wrote " << target.string() << '\n';
      }
      int index = 0;
      for (auto* set : outputs.dataListView().getImages())
      {
        // The index counts named outputs as well: if the first output has a name and the second
        // has none, the second becomes "output1".
        std::string const base = set->name().empty() ? fmt::format("output{}", index) : set->name();
        std::filesystem::path const target = folder / names.claim(Filesystem::makePortableFilename(base + ".tvf", '_'));
        if (std::string const e = ImageFiles::write(*set, target); !e.empty())
          return fail(ExitOutput, e);
        std::cout << "wrote " << target.string() << '\n';
        ++index;
      }
      return ExitSuccess;
    }

    /// `run ALGORITHM_ID --help`: the algorithm's menu path and inputs, then the general usage.
    int showAlgorithmHelp(ParsedCommandLine const& line)
    {
      // Plugins are loaded even for help, since the descriptor is looked up in the registry after
      // they have had the chance to register. Further positional arguments are ignored.
      HostSession session;
      if (int const code = loadPlugins(session, line); code != ExitSuccess)
        return code;
      std::string const& id = line.positional().front();
      AlgorithmFactory::Descriptor const* descriptor = FactoryRegistry::get().findDescriptor(id);
      if (!descriptor)
        return fail(ExitUsage, "unknown algorithm '" + id + "' (see tarvonix list)");
      std::cout << fmt::format("{} ({})\n  takes: {}\n\n", descriptor->id, descriptor->menuPath, inputsText(*descriptor))
                << usage();
      return ExitSuccess;
    }
  } // namespace

  // The option sections come from the same tables that the parser uses; the text on commands, file
  // types and exit codes is written by hand and has to be kept in step with the code.
  std::string usage()
  {
    return "Usage:\n"
           "  tarvonix list [options]\n"
           "      Load the plugins and list every algorithm with its menu path.\n" +
           formatOptionHelp(kListOptions) +
           "  tarvonix run ALGORITHM_ID [options] INPUT...\n"
           "      Read the inputs (.tvf, .nii, .nii.gz, .mha, .mhd), run the algorithm on them and report its "
           "status.\n" +
           formatOptionHelp(kRunOptions) +
           "Exit codes: 0 success, 1 algorithm failed, 2 usage error, 3 input error, 4 output error, 5 plugin error.\n";
  }

  // Help is answered before the check for stray arguments and before plugins are loaded, so it
  // still works when either of these would fail.
  int runListCommand(std::vector<std::string> const& args)
  {
    ParseResult parsed = parseCommandLine(args, kListOptions);
    if (!parsed.error.empty())
      return fail(ExitUsage, parsed.error + "\n" + usage());
    if (parsed.line.has("help"))
    {
      std::cout << usage();
      return ExitSuccess;
    }
    if (!parsed.line.positional().empty())
      return fail(ExitUsage, "list takes no arguments, got '" + parsed.line.positional().front() + "'");

    HostSession session;
    if (int const code = loadPlugins(session, parsed.line); code != ExitSuccess)
      return code;
    auto const descriptors = FactoryRegistry::get().algorithmDescriptors();
    // The longest id sets the column width, so the menu paths line up. With --verbose an empty id
    // is padded to the same width, which puts "takes:" under the menu path.
    std::size_t width = 0;
    for (auto const* d : descriptors)
      width = std::max(width, d->id.size());
    for (auto const* d : descriptors)
    {
      std::cout << fmt::format("{:<{}}  {}{}\n", d->id, width, d->menuPath, d->isIo ? "  [io]" : "");
      if (parsed.line.has("verbose"))
        std::cout << fmt::format("{:<{}}  takes: {}\n", "", width, inputsText(*d));
    }
    // An empty list is not a failure: the note goes to stderr, stdout stays empty and the exit
    // code is still success.
    if (descriptors.empty())
      std::cerr << fmt::format("tarvonix: no algorithms ({} plugins loaded)\n", PluginManager::get().plugins().size());
    return ExitSuccess;
  }

  // The order of the stages matters: plugins supply the algorithms, the inputs must exist before
  // the algorithm is created, and the algorithm must exist before its parameter tree can be asked
  // for. Up to the run itself, the first stage that fails decides the exit code.
  int runRunCommand(std::vector<std::string> const& args)
  {
    ParseResult parsed = parseCommandLine(args, kRunOptions);
    if (!parsed.error.empty())
      return fail(ExitUsage, parsed.error + "\n" + usage());
    ParsedCommandLine const& line = parsed.line;
    if (line.has("help"))
    {
      if (line.positional().empty())
      {
        std::cout << usage();
        return ExitSuccess;
      }
      return showAlgorithmHelp(line);
    }
    if (line.positional().empty())
      return fail(ExitUsage, "run expects an algorithm id\n" + usage());
    bool const verbose = line.has("verbose");
    // The level is set before the plugins load, so that info lines from loading are let through as
    // well.
    if (verbose)
      Log::g_globalLevel = Log::Info;

    // Declared before the inputs and the algorithm, so that it is destroyed after them; they may
    // come from code that the session loaded.
    HostSession session;
    if (int const code = loadPlugins(session, line); code != ExitSuccess)
      return code;

    // Algorithms run on this thread as on the desktop host's GUI thread: with the GL context current, so that GPU
    // measures and filters work. Without one they report their own failures; CPU paths are unaffected.
    GL::ContextManager& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable())
      std::fprintf(stderr, "tarvonix: warning: no OpenGL context (%s); GPU algorithms cannot run\n",
                   contexts.unavailableReason().c_str());
    else if (!contexts.makeCurrent())
      std::fprintf(stderr, "tarvonix: warning: the OpenGL context cannot be made current; GPU algorithms cannot run\n");

    std::string const algorithmId = line.positional().front();
    AlgorithmFactory::Descriptor const* descriptor = FactoryRegistry::get().findDescriptor(algorithmId);
    if (!descriptor)
      return fail(ExitUsage, "unknown algorithm '" + algorithmId + "' (see tarvonix list)");

    // This vector owns the images, while data is given raw pointers to them. It has to live as
    // long as the algorithm, and its growth moves the unique_ptrs but not the images.
    std::vector<std::unique_ptr<SharedImageSet>> inputs;
    std::vector<std::filesystem::path> inputPaths;
    DataList data;
    // Position 0 holds the algorithm id, so the inputs start at 1. With no inputs the list stays
    // empty, and the algorithm's own create() decides whether that will do.
    for (std::size_t i = 1; i < line.positional().size(); ++i)
    {
      std::filesystem::path const path = line.positional()[i];
      ImageFiles::ReadResult read = ImageFiles::read(path);
      if (!read.data)
        return fail(ExitInput, read.error);
      // The raw pointer has to be taken before the next line moves the ownership away and leaves
      // read.data null.
      data.add(read.data.get());
      inputs.push_back(std::move(read.data));
      inputPaths.push_back(path);
    }

    // A null result means that the inputs do not suit the algorithm, so the refusal shows what was
    // given beside what it takes.
    std::unique_ptr<Algorithm> algorithm = descriptor->create(data);
    if (!algorithm)
      return fail(ExitInput, fmt::format("{} ({}) cannot run on the given inputs ({}); it takes {}", descriptor->id,
                                         descriptor->menuPath, givenInputsText(inputs, inputPaths),
                                         inputsText(*descriptor)));

    Properties config;
    if (CommandError const error = buildConfiguration(*algorithm, line, descriptor->id, config); !error.message.empty())
      return fail(error.code, error.message);
    {
      // What the algorithm logs as an error while it takes the settings means that it refused some of them.
      ErrorCollector const errors;
      algorithm->configure(&config);
      if (std::vector<std::string> const refused = errors.messages(); !refused.empty())
        return fail(ExitUsage, fmt::format("{} refused its settings: {}", descriptor->id, String::join(refused, "; ")));
    }

    // Asks the algorithm again instead of printing config, so the XML shows the values it holds
    // after configure(). The inputs are needed even here, because without them there is no
    // algorithm to ask.
    if (line.has("print-config"))
    {
      Properties effective;
      algorithm->configuration(&effective);
      std::cout << PropertiesIO::toXMLString(effective);
      return ExitSuccess;
    }

    // Taken directly before the run, so a change made while the algorithm was created or
    // configured does not count as a move.
    std::vector<InputState> before;
    for (auto const& input : inputs)
      before.push_back(InputState::of(*input));

    TerminalProgress progress;
    std::vector<std::string> runErrors;
    Timer timer;
    {
      // The sink refers to progress, which is declared outside this block and therefore outlives
      // it. Leaving the block ends both the sink and the error collector before any results are
      // printed.
      Log::ScopedSink const terminal(std::make_shared<TerminalLogSink>(progress));
      ErrorCollector const errors;
      algorithm->setProgress(&progress);
      algorithm->compute();
      progress.finish();
      // The algorithm was declared before progress and outlives it, so it must not keep this
      // pointer.
      algorithm->setProgress(nullptr);
      // Copied out here because the collector ends with the block, while the messages are needed
      // for the failure report further down.
      runErrors = errors.messages();
    }
    double const seconds = timer.getPassedMs() / 1000.0;
    int const status = algorithm->status();
    OwningDataList outputs = algorithm->takeOutput();

    // The matrices are printed whatever the status is, so a failed run still shows where its
    // inputs ended up.
    for (std::size_t i = 0; i < inputs.size(); ++i)
      std::cout << fmt::format("{} world-to-image matrix:\n{}", inputPaths[i].filename().string(),
                               matrixText(inputs[i]->matrix()));

    // Writing comes before the status check, so a failed run still leaves its files. If writing
    // fails, ExitOutput is returned and the algorithm's status goes unreported.
    if (auto const folder = line.value("output"))
      if (int const code = writeOutputs(*folder, inputs, inputPaths, before, outputs); code != ExitSuccess)
        return code;

    if (verbose)
      std::cout << fmt::format("{} ran for {:.2f} s (wall time)\n", descriptor->id, seconds);
    if (status != 0)
    {
      std::string message = fmt::format("{} failed with status {} ({})", descriptor->id, status, statusMeaning(status));
      // Only the latest error is quoted, as the terminal sink was active during the run and the
      // message should stay short.
      if (!runErrors.empty())
        message += "; last error: " + runErrors.back();
      return fail(ExitAlgorithmFailed, message);
    }
    std::cout << descriptor->id << " finished with status 0\n";
    return ExitSuccess;
  }
} // namespace Tarvonix::App
