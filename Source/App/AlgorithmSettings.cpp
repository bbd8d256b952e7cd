// SPDX-License-Identifier: Apache-2.0
#include "AlgorithmSettings.h"

#include "AlgorithmNotes.h"
#include "AllowedValues.h"
#include "CommandLine.h"
#include "Commands.h"
#include "ErrorCollector.h"
#include "WorkspaceFile.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/algorithms/ResultsRecorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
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

    /// The paths of every parameter of `tree`.
    std::set<std::string> keysOf(Properties const& tree)
    {
      std::set<std::string> keys;
      collectKeys(tree, std::string(), keys);
      return keys;
    }

    /// The number of single-character edits that turn `a` into `b`, case ignored.
    std::size_t editDistance(std::string_view a, std::string_view b)
    {
      std::string const x = String::toLower(a);
      std::string const y = String::toLower(b);
      std::vector<std::size_t> row(y.size() + 1);
      for (std::size_t j = 0; j <= y.size(); ++j)
        row[j] = j;
      for (std::size_t i = 1; i <= x.size(); ++i)
      {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j)
        {
          std::size_t const above = row[j];
          row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
          diagonal = above;
        }
      }
      return row[y.size()];
    }

    std::string lastName(std::string_view path)
    {
      std::size_t const slash = path.rfind('/');
      return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }

    /// The (at most three) parameter paths of `tree` closest to `path`: by the whole path, or by the parameter's
    /// name alone, so that a key given in the wrong block still finds its place.
    std::vector<std::string> nearestKeys(Properties const& tree, std::string_view path)
    {
      std::string const wanted = String::trim(path).empty() ? std::string(path) : std::string(String::trim(path));
      std::vector<std::pair<std::size_t, std::string>> scored;
      for (std::string const& key : keysOf(tree))
        scored.emplace_back(std::min(editDistance(wanted, key), editDistance(lastName(wanted), lastName(key)) + 1),
                            key);
      std::sort(scored.begin(), scored.end());
      std::vector<std::string> nearest;
      for (std::size_t i = 0; i < scored.size() && i < 3; ++i)
        nearest.push_back(scored[i].second);
      return nearest;
    }

    /// "; nearest keys: A, B" for a refusal of `path`, with a hint when blanks around '=' made the key unknown.
    std::string nearestKeysText(Properties const& tree, std::string_view path)
    {
      std::string text;
      if (String::trim(path) != path)
        text += "; write KEY=VALUE without blanks around '='";
      if (std::vector<std::string> const nearest = nearestKeys(tree, path); !nearest.empty())
        text += "; nearest keys: " + String::join(nearest, ", ");
      return text + " (see --print-config)";
    }

    /// Paths in `keys` that `tree` lacks, at most `limit` of them followed by how many more there are.
    std::string missingKeysText(std::set<std::string> const& keys, Properties const& tree, std::size_t limit)
    {
      std::set<std::string> const present = keysOf(tree);
      std::vector<std::string> missing;
      for (std::string const& key : keys)
        if (!present.contains(key))
          missing.push_back(key);
      if (missing.empty())
        return {};
      std::size_t const more = missing.size() > limit ? missing.size() - limit : 0;
      missing.resize(std::min(missing.size(), limit));
      return String::join(missing, ", ") + (more > 0 ? fmt::format(" and {} more", more) : std::string());
    }

    constexpr char const* g_selectedKey = "selected";

    /// The index of the result that a results algorithm is to apply, given as `text`; the refusal names the
    /// number of results held.
    std::string selectResult(Properties& tree, std::string_view text, ResultsRecorder const& recorder,
                             std::string const& algorithmId)
    {
      int const count = recorder.resultCount();
      std::string_view const trimmed = String::trim(text);
      int index = -1;
      auto const [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), index);
      bool const isIndex = error == std::errc() && end == trimmed.data() + trimmed.size() && !trimmed.empty();
      if (isIndex && index >= 0 && index < count)
      {
        tree.setParam(g_selectedKey, index);
        return {};
      }
      std::string const held = count == 0   ? "the results given with --config hold no result"
                               : count == 1 ? "the results given with --config hold 1 result, so selected is 0"
                                            : fmt::format("the results given with --config hold {} results, so "
                                                          "selected is 0 to {}",
                                                          count, count - 1);
      return fmt::format("'{}' is not a valid value for {} of {}: {} (without it, the result with the most inputs "
                         "is applied)",
                         text, g_selectedKey, algorithmId, held);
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
      if (std::string const refusal = AlgorithmNotes::findUnrunnableModel(*loaded); !refusal.empty())
        return {ExitUsage, fmt::format("{} (in {})", refusal, *file)};
      if (std::string const error = findDisallowedValue(tree, *loaded); !error.empty())
        return {ExitUsage, fmt::format("{} (in {}) of {}", error, *file, m_id)};
      tree.copyFrom(*loaded, Properties::Merge);
      collectKeys(*loaded, std::string(), m_userKeys);
      if (CommandError error = configure(tree); !error.message.empty())
        return error;
      if (CommandError error = checkFileAgainstAlgorithm(*loaded, *file); !error.message.empty())
        return error;
    }
    else if (CommandError error = configure(tree); !error.message.empty())
      return error;

    // One setting at a time on the tree as the algorithm reports it now: a model switch adds and drops blocks.
    for (std::string const& assignment : line.values("set"))
    {
      Properties current;
      m_algorithm.configuration(&current);
      AlgorithmNotes::hideUnrunnableModels(current);
      if (std::string error = setInto(current, assignment); !error.empty())
        return {ExitUsage, std::move(error)};
      if (CommandError error = configure(current); !error.message.empty())
        return error;
    }
    return {};
  }

  CommandError AlgorithmSettings::checkFileAgainstAlgorithm(Properties const& file, std::string const& fileName)
  {
    // Blocks of a model that the file selects exist only now that the algorithm took the file: judge them now.
    Properties taken;
    m_algorithm.configuration(&taken);
    if (std::string const error = findDisallowedValue(taken, file); !error.empty())
      return {ExitUsage, fmt::format("{} (in {}) of {}", error, fileName, m_id)};
    // A stored file may hold blocks of models it does not select, or of other versions: they are no error, but the
    // user learns that they have no effect.
    if (std::string const missing = missingKeysText(keysOf(file), taken, 5); !missing.empty())
      std::fprintf(stderr, "tarvonix: warning: %s does not use these parameters of %s: %s\n", m_id.c_str(),
                   fileName.c_str(), missing.c_str());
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
        return fmt::format("{} has no parameter block '{}' (in --set {}){}", m_id, parts[i], path,
                           nearestKeysText(tree, path));
    }
    std::string const& key = parts.back();
    if (key.empty())
      return "--set expects KEY=VALUE, got '" + assignment + "'";
    m_userKeys.insert(path);
    // The result to apply is a setting of every results algorithm, also when its tree names none yet.
    if (auto const* recorder = dynamic_cast<ResultsRecorder const*>(&m_algorithm); recorder && parts.size() == 1 &&
                                                                                  key == g_selectedKey)
      return selectResult(*block, value, *recorder, m_id);
    if (!block->hasParam(key))
      return fmt::format("{} has no parameter '{}' (in --set){}", m_id, path, nearestKeysText(tree, path));
    if (key == "Mode")
      if (std::string refusal = AlgorithmNotes::unrunnableModel(value); !refusal.empty())
        return refusal;
    AllowedValues const allowed = AllowedValues::of(*block, key);
    std::optional<std::string> const accepted = allowed.accept(value);
    if (!accepted)
      return fmt::format("'{}' is not a valid value for {} of {}; valid values: {}", value, path, m_id,
                         allowed.describe());
    if (!block->setParamText(key, *accepted))
    {
      std::string const valid = allowed.describe();
      return fmt::format("'{}' is not a valid value for {} of {}{}", value, path, m_id,
                         valid.empty() ? std::string() : "; valid values: " + valid);
    }
    return {};
  }
} // namespace Tarvonix::App
