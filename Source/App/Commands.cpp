// SPDX-License-Identifier: Apache-2.0
#include "Commands.h"

#include "CommandLine.h"
#include "HostSession.h"
#include "TerminalProgress.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixCore/String.h"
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
    std::vector<OptionSpec> const kListOptions = {
        {"plugin", "PATH", "Load this plugin library as well as those built beside tarvonix", true},
        {"no-default-plugins", "", "Do not load the plugins built beside tarvonix"},
        {"help", "", "Show this help"},
    };

    std::vector<OptionSpec> const kRunOptions = {
        {"config", "FILE.xml", "Parameter tree to apply (as written by --print-config)"},
        {"set", "KEY=VALUE", "Set one parameter after the file; nested keys as block/key", true},
        {"output", "DIR", "Write the algorithm's outputs and the moved inputs to this folder"},
        {"print-config", "", "Print the algorithm's full parameter tree as XML and stop"},
        {"plugin", "PATH", "Load this plugin library as well as those built beside tarvonix", true},
        {"no-default-plugins", "", "Do not load the plugins built beside tarvonix"},
        {"verbose", "", "Show info lines of the log"},
        {"help", "", "Show this help"},
    };

    int fail(int code, std::string const& message)
    {
      std::fprintf(stderr, "tarvonix: %s\n", message.c_str());
      return code;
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

    /// Sets "block/key=value" in a tree. Keys the tree already has keep their type; others are added as
    /// text with a warning, since the algorithm may not read them.
    std::string applySetting(Properties& tree, std::string const& assignment, std::string const& algorithmId)
    {
      auto const eq = assignment.find('=');
      if (eq == std::string::npos || eq == 0)
        return "--set expects KEY=VALUE, got '" + assignment + "'";
      std::string const path = assignment.substr(0, eq);
      std::string const value = assignment.substr(eq + 1);
      std::vector<std::string> const parts = String::split(path, "/");
      Properties* block = &tree;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      {
        Properties* sub = block->subProperties(parts[i]);
        if (!sub)
          return fmt::format("{} has no parameter block '{}' (in --set {})", algorithmId, parts[i], path);
        block = sub;
      }
      std::string const& key = parts.back();
      if (key.empty())
        return "--set expects KEY=VALUE, got '" + assignment + "'";
      if (block->hasParam(key))
      {
        if (!block->setParamText(key, value))
          return fmt::format("'{}' is not a valid value for {} of {}", value, path, algorithmId);
        return {};
      }
      std::fprintf(stderr, "tarvonix: warning: %s lists no parameter '%s'; passing it as text\n", algorithmId.c_str(),
                   path.c_str());
      block->setParam(key, value);
      return {};
    }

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
      bool operator==(InputState const&) const = default;
    };
  } // namespace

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
    std::size_t width = 0;
    for (auto const* d : descriptors)
      width = std::max(width, d->id.size());
    for (auto const* d : descriptors)
      std::cout << fmt::format("{:<{}}  {}{}\n", d->id, width, d->menuPath, d->isIo ? "  [io]" : "");
    if (descriptors.empty())
      std::cerr << fmt::format("tarvonix: no algorithms ({} plugins loaded)\n", PluginManager::get().plugins().size());
    return ExitSuccess;
  }

  int runRunCommand(std::vector<std::string> const& args)
  {
    ParseResult parsed = parseCommandLine(args, kRunOptions);
    if (!parsed.error.empty())
      return fail(ExitUsage, parsed.error + "\n" + usage());
    ParsedCommandLine const& line = parsed.line;
    if (line.has("help"))
    {
      std::cout << usage();
      return ExitSuccess;
    }
    if (line.positional().empty())
      return fail(ExitUsage, "run expects an algorithm id\n" + usage());
    if (line.has("verbose"))
      Log::g_globalLevel = Log::Info;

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

    std::vector<std::unique_ptr<SharedImageSet>> inputs;
    std::vector<std::filesystem::path> inputPaths;
    DataList data;
    for (std::size_t i = 1; i < line.positional().size(); ++i)
    {
      std::filesystem::path const path = line.positional()[i];
      ImageFiles::ReadResult read = ImageFiles::read(path);
      if (!read.data)
        return fail(ExitInput, read.error);
      data.add(read.data.get());
      inputs.push_back(std::move(read.data));
      inputPaths.push_back(path);
    }

    std::unique_ptr<Algorithm> algorithm = descriptor->create(data);
    if (!algorithm)
      return fail(ExitInput,
                  fmt::format("{} ({}) cannot run on the given inputs", descriptor->id, descriptor->menuPath));

    Properties config;
    algorithm->configuration(&config);
    if (auto const file = line.value("config"))
    {
      std::unique_ptr<Properties> loaded = PropertiesIO::loadFromXML(*file);
      if (!loaded)
        return fail(ExitInput, "cannot read parameter file " + *file);
      config.copyFrom(*loaded, Properties::Merge);
    }
    for (std::string const& assignment : line.values("set"))
      if (std::string const error = applySetting(config, assignment, descriptor->id); !error.empty())
        return fail(ExitUsage, error);
    algorithm->configure(&config);

    if (line.has("print-config"))
    {
      Properties effective;
      algorithm->configuration(&effective);
      std::cout << PropertiesIO::toXMLString(effective);
      return ExitSuccess;
    }

    std::vector<InputState> before;
    for (auto const& input : inputs)
      before.push_back(InputState::of(*input));

    TerminalProgress progress;
    algorithm->setProgress(&progress);
    algorithm->compute();
    progress.finish();
    algorithm->setProgress(nullptr);
    int const status = algorithm->status();
    OwningDataList outputs = algorithm->takeOutput();

    for (std::size_t i = 0; i < inputs.size(); ++i)
      std::cout << fmt::format("{} world-to-image matrix:\n{}", inputPaths[i].filename().string(),
                               matrixText(inputs[i]->matrix()));

    if (auto const folder = line.value("output"))
    {
      std::error_code error;
      std::filesystem::create_directories(*folder, error);
      if (error)
        return fail(ExitOutput, "cannot create output folder " + *folder + ": " + error.message());
      for (std::size_t i = 0; i < inputs.size(); ++i)
      {
        if (InputState::of(*inputs[i]) == before[i])
          continue;
        std::filesystem::path const target = std::filesystem::path(*folder) / inputPaths[i].filename();
        if (std::string const e = ImageFiles::write(*inputs[i], target); !e.empty())
          return fail(ExitOutput, e);
        std::cout << "wrote " << target.string() << '\n';
      }
      int index = 0;
      for (auto* set : outputs.dataListView().getImages())
      {
        std::string const base = set->name().empty() ? fmt::format("output{}", index) : set->name();
        std::filesystem::path const target =
            std::filesystem::path(*folder) / Filesystem::makePortableFilename(base + ".tvf", '_');
        if (std::string const e = ImageFiles::write(*set, target); !e.empty())
          return fail(ExitOutput, e);
        std::cout << "wrote " << target.string() << '\n';
        ++index;
      }
    }

    if (status != 0)
      return fail(ExitAlgorithmFailed, fmt::format("{} failed with status {}", descriptor->id, status));
    std::cout << descriptor->id << " finished with status 0\n";
    return ExitSuccess;
  }
} // namespace Tarvonix::App
