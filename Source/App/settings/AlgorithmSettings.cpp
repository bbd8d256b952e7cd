// SPDX-License-Identifier: Apache-2.0
#include "App/settings/AlgorithmSettings.h"

#include "App/settings/AlgorithmNotes.h"
#include "App/settings/AllowedValues.h"
#include "App/settings/CommandLine.h"
#include "App/settings/ExitCode.h"
#include "App/settings/KeyPaths.h"
#include "App/settings/UsageHints.h"
#include "App/settings/WorkspaceFile.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/algorithms/ResultsRecorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

namespace Tarvonix::App
{
  namespace
  {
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
      for (std::string const& key : KeyPaths::of(tree))
        scored.emplace_back(std::min(UsageHints::editDistance(wanted, key),
                                     UsageHints::editDistance(lastName(wanted), lastName(key)) + 1),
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

    /// A block named after a value that a text parameter beside it allows but does not hold, such as the block
    /// "FFD" beside "Mode" = "Linear": what a model switch leaves behind in an edited file.
    struct UnselectedChoice
    {
      std::string block;    ///< its path ("FFD")
      std::string selector; ///< the path of the parameter that does not select it ("Mode")
      std::string selected; ///< that parameter's value ("Linear")
    };

    /// The text parameter of `block` that offers `name` among its values (the model switch "Mode" for the block
    /// "FFD"); nothing when none does.
    std::optional<std::string> choiceOffering(Properties const& block, std::string const& name)
    {
      for (std::string const& key : block.keys())
      {
        Properties::ParamType const type = block.paramType(key);
        if (type != Properties::ParamType::String && type != Properties::ParamType::Choice)
          continue;
        std::vector<std::string> const values =
            String::split(block.paramAttribute(key, "values").value_or(""), ",", String::Trim | String::SkipEmpty);
        if (std::find(values.begin(), values.end(), name) != values.end())
          return key;
      }
      return std::nullopt;
    }

    /// The unselected choice whose block `path` lies in, judged on `tree`; nothing when there is none.
    std::optional<UnselectedChoice> unselectedChoiceOf(Properties const& tree, std::string_view path)
    {
      std::vector<std::string> const parts = String::split(path, "/");
      Properties const* block = &tree;
      std::string prefix;
      for (std::size_t i = 0; block && i + 1 < parts.size(); ++i)
      {
        std::string const& name = parts[i];
        if (std::optional<std::string> const key = choiceOffering(*block, name); key && block->paramText(*key) != name)
          return UnselectedChoice{prefix + name, prefix + *key, block->paramText(*key)};
        block = block->subProperties(name);
        prefix += name + "/";
      }
      return std::nullopt;
    }

    /// The block of `tree` (at its top) under which every one of `keys` is a parameter: where the keys of a
    /// configuration of another algorithm belong when this one runs that algorithm as a part. Empty when none is.
    std::string blockHoldingAll(Properties const& tree, std::vector<std::string> const& keys)
    {
      std::set<std::string> const present = KeyPaths::of(tree);
      for (Properties const* block : tree.subProperties())
        if (std::all_of(keys.begin(), keys.end(),
                        [&](std::string const& key) { return present.contains(block->name() + "/" + key); }))
          return block->name();
      return {};
    }

    /// "'A', 'B', 'C' and 4 more" for at most `limit` of `keys`.
    std::string quotedKeysText(std::vector<std::string> const& keys, std::size_t limit)
    {
      std::vector<std::string> shown;
      for (std::size_t i = 0; i < keys.size() && i < limit; ++i)
        shown.push_back("'" + keys[i] + "'");
      std::size_t const more = keys.size() - shown.size();
      return String::join(shown, ", ") + (more > 0 ? fmt::format(" and {} more", more) : std::string());
    }

    constexpr char const* g_selectedKey = "selected";

    /// The index of the result that a results algorithm is to apply, given as `text`; the refusal names the
    /// number of results held, or that no --config file holds any (`configGiven` says whether one was given).
    std::string selectResult(Properties& tree, std::string_view text, ResultsRecorder const& recorder,
                             std::string const& algorithmId, bool configGiven)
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
      // Where there is no result, none is applied without selected either.
      if (count == 0)
        return fmt::format("'{}' is not a valid value for {} of {}: {}", text, g_selectedKey, algorithmId,
                           configGiven ? "the results file given with --config holds no result"
                                       : "there is no result to select: no results file is given with --config");
      std::string const held = count == 1 ? "the results given with --config hold 1 result, so selected is 0"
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
    m_configGiven = line.value("config").has_value();
    if (auto const file = line.value("config"))
    {
      PropertiesIO::ReadResult read = PropertiesIO::readXMLFile(*file);
      if (!read.properties)
      {
        // A code's name where its number belongs: say which takes names.
        bool const namedCode = read.error.find(" of type int has the invalid value") != std::string::npos ||
                               read.error.find(" of type enum has the invalid value") != std::string::npos;
        return {ExitInput, fmt::format("cannot read parameter file {}: {}{}", *file, read.error,
                                       namedCode ? "; a parameter file holds coded values by their numbers, as "
                                                   "--print-config writes them (--set takes their names too)"
                                                 : "")};
      }
      if (!read.warning.empty())
        m_warnings.push_back(fmt::format("{} has {}", *file, read.warning));
      std::unique_ptr<Properties> loaded = std::move(read.properties);
      std::string source = *file; // what the refusals of its keys name
      if (WorkspaceFile::isWorkspace(*loaded))
      {
        loaded = WorkspaceFile::algorithmBlock(*loaded, m_id, *file);
        if (!loaded)
          return {ExitInput, "the workspace " + *file + " holds no algorithm block"};
        source = fmt::format("the block {} of {}", loaded->name(), *file);
      }
      else if (std::string const other = otherAlgorithmOf(*loaded); !other.empty())
        return {ExitUsage, fmt::format("{} is a configuration of {} (its root names it), not of {}: run it with {}, "
                                       "or start from the tree that tarvonix run {} INPUT... --print-config writes",
                                       *file, other, m_id, other, m_id)};
      if (std::string const refusal = AlgorithmNotes::findUnrunnableModel(*loaded); !refusal.empty())
        return {ExitUsage, fmt::format("{} (in {})", refusal, *file)};
      if (std::string const error = findDisallowedValue(tree, *loaded); !error.empty())
        return {ExitUsage, fmt::format("{} (in {}) of {}", error, *file, m_id)};
      tree.copyFrom(*loaded, Properties::Merge);
      m_userKeys.merge(KeyPaths::of(*loaded));
      if (CommandError error = configure(tree); !error.message.empty())
        return error;
      if (CommandError error = checkFileAgainstAlgorithm(*loaded, source); !error.message.empty())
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
    // A key that the algorithm lacks is a typo or belongs to another algorithm, and would silently do nothing. Only
    // the block of a model that the file does not select may stay (an edited file that switched its model keeps the
    // old one's block): it draws a warning.
    std::set<std::string> const present = KeyPaths::of(taken);
    std::vector<std::string> unknown;
    std::map<std::string, std::pair<UnselectedChoice, std::size_t>> unselected; ///< by block: the choice, its keys
    std::set<std::string> const given = KeyPaths::of(file);
    for (std::string const& key : given)
    {
      if (present.contains(key))
        continue;
      if (std::optional<UnselectedChoice> choice = unselectedChoiceOf(taken, key))
      {
        auto& [kept, count] = unselected[choice->block];
        kept = std::move(*choice);
        ++count;
      }
      else
        unknown.push_back(key);
    }
    if (!unknown.empty())
    {
      std::string message =
          unknown.size() == 1
              ? fmt::format("{} has no parameter '{}' (in {}){}", m_id, unknown.front(), fileName,
                            nearestKeysText(taken, unknown.front()))
              : fmt::format("{} has no parameters {} (in {}); nearest keys to '{}': {} (see --print-config)", m_id,
                            quotedKeysText(unknown, 5), fileName, unknown.front(),
                            String::join(nearestKeys(taken, unknown.front()), ", "));
      // Most keys unknown: the file was written for another algorithm rather than mistyped.
      if (unknown.size() * 2 > given.size())
      {
        message += unknown.size() == given.size()
                       ? fmt::format("; none of its {} parameters is one of {}", given.size(), m_id)
                       : fmt::format("; {} of its {} parameters are none of {}", unknown.size(), given.size(), m_id);
        message += ": it looks like the configuration of another algorithm";
        if (std::string const block = blockHoldingAll(taken, unknown); !block.empty())
          message += fmt::format(", whose parameters are those of the block {} here", block);
      }
      return {ExitUsage, std::move(message)};
    }
    for (auto const& [block, entry] : unselected)
    {
      auto const& [choice, count] = entry;
      m_warnings.push_back(fmt::format("{} does not use the block {} of {} ({} parameters): {} is '{}'", m_id, block,
                                       fileName, count, choice.selector, choice.selected));
    }
    return {};
  }

  std::string AlgorithmSettings::otherAlgorithmOf(Properties const& file) const
  {
    // `--print-config` names the algorithm on the root; a name that is no algorithm id says nothing.
    std::string const& name = file.name();
    if (name.empty() || name == m_id)
      return {};
    AlgorithmFactory::Descriptor const* descriptor = FactoryRegistry::get().findDescriptor(name);
    return descriptor && descriptor->id == name ? name : std::string();
  }

  CommandError AlgorithmSettings::configure(Properties const& tree)
  {
    // What the algorithm logs as an error while it takes the settings means that it refused some of them. The
    // refusal names them once; its other lines reach the terminal as they came.
    std::vector<Log::Record> written;
    {
      Log::ScopedCapture const capture;
      m_algorithm.configure(&tree);
      written = capture.sink().records();
    }
    std::vector<std::string> refused;
    for (Log::Record const& record : written)
    {
      if (record.level >= Log::Error)
        refused.push_back(record.message);
      else
        Log::log(record.level, record.category, record.message, record.file, record.line);
    }
    if (refused.empty())
      return {};
    // The parts of the algorithm name their keys from their own blocks; the user sets them from the root.
    Properties taken;
    m_algorithm.configuration(&taken);
    return {ExitUsage,
            fmt::format("{} refused its settings: {}", m_id, KeyPaths::qualify(String::join(refused, "; "), taken))};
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
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    {
      Properties* const inner = block->subProperties(parts[i]);
      // The block of a model or choice exists only while it is selected: say what selects it.
      if (std::optional<std::string> const selector = inner ? std::nullopt : choiceOffering(*block, parts[i]))
      {
        std::string const selection = prefix + *selector + "=" + parts[i];
        return fmt::format("{} has no parameter block '{}' (in --set {}) while {}{} is '{}': {} is the block of {}: "
                           "put --set {} before it",
                           m_id, parts[i], path, prefix, *selector, block->paramText(*selector), parts[i], selection,
                           UsageHints::shellWord(selection));
      }
      if (!inner)
        return fmt::format("{} has no parameter block '{}' (in --set {}){}", m_id, parts[i], path,
                           nearestKeysText(tree, path));
      block = inner;
      prefix += parts[i] + "/";
    }
    std::string const& key = parts.back();
    if (key.empty())
      return "--set expects KEY=VALUE, got '" + assignment + "'";
    m_userKeys.insert(path);
    // The result to apply is a setting of every results algorithm, also when its tree names none yet.
    if (auto const* recorder = dynamic_cast<ResultsRecorder const*>(&m_algorithm); recorder && parts.size() == 1 &&
                                                                                  key == g_selectedKey)
      return selectResult(*block, value, *recorder, m_id, m_configGiven);
    if (!block->hasParam(key))
      return fmt::format("{} has no parameter '{}' (in --set){}", m_id, path, nearestKeysText(tree, path));
    if (key == "Mode")
      if (std::string refusal = AlgorithmNotes::unrunnableModel(value); !refusal.empty())
        return refusal;
    AllowedValues const allowed = AllowedValues::of(*block, key);
    std::optional<std::string> const accepted = allowed.accept(value);
    if (!accepted)
      return allowed.refusal(value, fmt::format("{} of {}", path, m_id));
    if (!block->setParamText(key, *accepted))
    {
      std::string const problem = allowed.typeProblem(value);
      std::string const valid = allowed.describe();
      return fmt::format("'{}' is not a valid value for {} of {}{}{}", value, path, m_id,
                         problem.empty() ? std::string() : ": " + problem,
                         valid.empty() ? std::string() : "; valid values: " + valid);
    }
    return {};
  }
} // namespace Tarvonix::App
