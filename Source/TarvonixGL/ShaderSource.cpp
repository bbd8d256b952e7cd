// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/ShaderSource.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <set>
#include <vector>

namespace Tarvonix::GL
{
  namespace
  {
    // Prepares shader text in three independent steps: fetching it by resource name, expanding its
    // include lines, and placing generated text behind its header. Expansion walks the text line
    // by line and recurses into each included resource, sharing one set of names already used. A
    // failure at any depth is logged where it occurs and travels up as an empty optional, so no
    // partly expanded text is returned. The line helpers hand out views into the caller's string,
    // which must stay alive and unchanged while they are used.
    constexpr std::string_view g_shaderSourceCategory = "GL.Shader";
    constexpr int g_maxIncludeDepth = 16;

    std::string_view trimLeft(std::string_view s)
    {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
      return s;
    }

    /// Lines including their line break (the last one may have none).
    std::vector<std::string_view> splitLines(std::string_view text)
    {
      std::vector<std::string_view> lines;
      while (!text.empty())
      {
        auto const end = text.find('\n');
        auto const length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
      }
      return lines;
    }

    // Spaces and tabs are allowed before and after the '#', so "  #  version 450" matches
    // "version". The rest of the line is not examined.
    bool isDirective(std::string_view line, std::string_view directive)
    {
      line = trimLeft(line);
      if (!line.starts_with('#'))
        return false;
      line = trimLeft(line.substr(1));
      return line.starts_with(directive);
    }

    bool belongsToHeader(std::string_view line)
    {
      auto const t = trimLeft(line);
      return t.empty() || t.front() == '\n' || t.front() == '\r' || t.starts_with("//") ||
             isDirective(t, "extension") || isDirective(t, "pragma");
    }

    /// The name in `#include "name"` or `#include <name>`; empty when malformed.
    std::string includedName(std::string_view line)
    {
      auto const open = line.find_first_of("\"<");
      if (open == std::string_view::npos)
        return {};
      // The closing mark must match the opening one, so `"name>` counts as malformed.
      auto const close = line.find(line[open] == '"' ? '"' : '>', open + 1);
      if (close == std::string_view::npos)
        return {};
      return std::string(line.substr(open + 1, close - open - 1));
    }

    // Expands depth first. The top text has depth 0 and each include adds 1, so depth 16 is still
    // accepted and 17 fails. `seen` is passed by reference through the whole recursion, which
    // makes "once" hold across sibling and nested includes alike.
    std::optional<std::string> resolve(std::string const& text, std::string const& origin, int depth,
                                       std::set<std::string>& seen)
    {
      if (depth > g_maxIncludeDepth)
      {
        Log::write(Log::Error, g_shaderSourceCategory, "Shader includes nest deeper than {} levels in '{}'",
                   g_maxIncludeDepth, origin);
        return std::nullopt;
      }
      std::string result;
      result.reserve(text.size());
      for (auto const line : splitLines(text))
      {
        if (!isDirective(line, "include"))
        {
          result += line;
          continue;
        }
        auto const name = includedName(line);
        if (name.empty())
        {
          Log::write(Log::Error, g_shaderSourceCategory, "Malformed include in '{}': {}", origin, trimLeft(line));
          return std::nullopt;
        }
        std::string resolved = name;
        if (auto const slash = origin.find('/'); slash != std::string::npos)
        {
          // The repository part ends at the first slash: with origin "Repo/a.glsl", the name
          // "b.glsl" is tried as "Repo/b.glsl" and kept as given if no such resource exists.
          auto const sibling = origin.substr(0, slash + 1) + name;
          if (Resource::contains(sibling))
            resolved = sibling;
        }
        // The resolved name is recorded before its text is expanded, so resources that include
        // each other stop at the second encounter instead of recursing on.
        if (seen.insert(resolved).second)
        {
          auto const included = ShaderSource::load(resolved);
          if (!included)
            return std::nullopt;
          auto expanded = resolve(*included, resolved, depth + 1, seen);
          if (!expanded)
            return std::nullopt;
          result += *expanded;
        }
        // Stands in for the line break of the include line, and keeps an included text without a
        // final line break from running into the next line. A repeated include leaves just this
        // blank line.
        result += '\n';
      }
      return result;
    }
  } // namespace

  std::optional<std::string> ShaderSource::load(std::string const& name)
  {
    auto bytes = Resource::query(name);
    if (!bytes)
    {
      Log::write(Log::Error, g_shaderSourceCategory, "Shader resource '{}' not found", name);
      return std::nullopt;
    }
    return bytes->toString();
  }

  std::optional<std::string> ShaderSource::resolveIncludes(std::string const& text, std::string const& origin)
  {
    std::set<std::string> seen;
    return resolve(text, origin, 0, seen);
  }

  std::string ShaderSource::insertAfterHeader(std::string const& source, std::string const& inserted)
  {
    auto const lines = splitLines(source);
    // The line count serves as "no version line found", since no valid index reaches it.
    std::size_t versionLine = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
      if (isDirective(lines[i], "version"))
      {
        versionLine = i;
        break;
      }
      // GLSL allows only comments and blank lines before the version line.
      if (!belongsToHeader(lines[i]) || isDirective(lines[i], "extension") || isDirective(lines[i], "pragma"))
        break;
    }

    std::string result;
    std::size_t headerEnd = 0;
    if (versionLine < lines.size())
    {
      // The header is copied from index 0, so comments ahead of the version line stay in front of
      // it.
      headerEnd = versionLine + 1;
    }
    else
    {
      result += defaultVersion;
      result += '\n';
    }
    while (headerEnd < lines.size() && belongsToHeader(lines[headerEnd]))
      ++headerEnd;
    for (std::size_t i = 0; i < headerEnd; ++i)
    {
      result += lines[i];
      // The header may end with the last line of the source; without a line break the inserted
      // text would join that line.
      if (!lines[i].ends_with('\n'))
        result += '\n';
    }
    result += inserted;
    if (!inserted.empty() && inserted.back() != '\n')
      result += '\n';
    // `headerEnd` counts lines from 0 and GLSL numbers them from 1, so adding 1 gives the number
    // of the first line after the header.
    result += "#line " + std::to_string(headerEnd + 1) + "\n";
    for (std::size_t i = headerEnd; i < lines.size(); ++i)
      result += lines[i];
    return result;
  }
} // namespace Tarvonix::GL
