// SPDX-License-Identifier: Apache-2.0
#include "AlgorithmSettings.h"

#include "AllowedValues.h"
#include "CommandLine.h"
#include "Commands.h"
#include "ErrorCollector.h"
#include "WorkspaceFile.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/algorithms/Algorithm.h"

#include <fmt/format.h>

#include <cstdio>

namespace Tarvonix::App
{
  namespace
  {
    /// Adds the path of every parameter of `block` ("A/B/key", under `prefix`).
    void collectKeys(Properties const& block, std::string const& prefix, std::set<std::string>& keys)
    {
      for (std::string const& key : block.keys())
        keys.insert(prefix + key);
      for (Properties const* child : block.subProperties())
        collectKeys(*child, prefix + child->name() + "/", keys);
    }
  } // namespace

  AlgorithmSettings::AlgorithmSettings(Algorithm& algorithm, std::string algorithmId)
    : m_algorithm(algorithm)
    , m_id(std::move(algorithmId))
  {
  }

  CommandError AlgorithmSettings::apply(ParsedCommandLine const& line)
  {
    Properties tree;
    m_algorithm.configuration(&tree);
    if (auto const file = line.value("config"))
    {
      std::unique_ptr<Properties> loaded = PropertiesIO::loadFromXML(*file);
      if (!loaded)
        return {ExitInput, "cannot read parameter file " + *file};
      if (WorkspaceFile::isWorkspace(*loaded))
      {
        loaded = WorkspaceFile::algorithmBlock(*loaded, m_id, *file);
        if (!loaded)
          return {ExitInput, "the workspace " + *file + " holds no algorithm block"};
      }
      if (std::string const error = findDisallowedValue(tree, *loaded); !error.empty())
        return {ExitUsage, fmt::format("{} (in {}) of {}", error, *file, m_id)};
      tree.copyFrom(*loaded, Properties::Merge);
      collectKeys(*loaded, std::string(), m_userKeys);
    }
    if (CommandError error = configure(tree); !error.message.empty())
      return error;

    // One setting at a time on the tree as the algorithm reports it now: a model switch adds and drops blocks.
    for (std::string const& assignment : line.values("set"))
    {
      Properties current;
      m_algorithm.configuration(&current);
      if (std::string error = setInto(current, assignment); !error.empty())
        return {ExitUsage, std::move(error)};
      if (CommandError error = configure(current); !error.message.empty())
        return error;
    }
    return {};
  }

  CommandError AlgorithmSettings::configure(Properties const& tree)
  {
    // What the algorithm logs as an error while it takes the settings means that it refused some of them.
    ErrorCollector const errors;
    m_algorithm.configure(&tree);
    if (std::vector<std::string> const refused = errors.messages(); !refused.empty())
      return {ExitUsage, fmt::format("{} refused its settings: {}", m_id, String::join(refused, "; "))};
    return {};
  }

  std::string AlgorithmSettings::setInto(Properties& tree, std::string const& assignment)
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
      block = block->subProperties(parts[i]);
      if (!block)
        return fmt::format("{} has no parameter block '{}' (in --set {})", m_id, parts[i], path);
    }
    std::string const& key = parts.back();
    if (key.empty())
      return "--set expects KEY=VALUE, got '" + assignment + "'";
    m_userKeys.insert(path);
    if (!block->hasParam(key))
    {
      std::fprintf(stderr, "tarvonix: warning: %s lists no parameter '%s'; passing it as text\n", m_id.c_str(),
                   path.c_str());
      block->setParam(key, value);
      return {};
    }
    AllowedValues const allowed = AllowedValues::of(*block, key);
    std::optional<std::string> const accepted = allowed.accept(value);
    if (!accepted)
      return fmt::format("'{}' is not a valid value for {} of {}; valid values: {}", value, path, m_id,
                         allowed.describe());
    if (!block->setParamText(key, *accepted))
      return fmt::format("'{}' is not a valid value for {} of {}", value, path, m_id);
    return {};
  }
} // namespace Tarvonix::App
