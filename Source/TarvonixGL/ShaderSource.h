// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include <optional>
#include <string>
#include <string_view>

namespace Tarvonix::GL
{
  /// Text handling of shader sources: loading by resource name, `#include` resolution and
  /// insertion of generated text after the version line.
  struct TARVONIX_GL_EXPORT ShaderSource
  {
    /// The GLSL version a source without a `#version` line gets.
    static constexpr std::string_view defaultVersion = "#version 450 core";

    /// The text of a resource ("Repository/name" or a bare name, see `Resource::query`); none,
    /// and an error logged, when no repository has it.
    static std::optional<std::string> load(std::string const& name);

    /// Replaces every line `#include "name"` (or `<name>`) by the text of that resource,
    /// recursively. A name is first looked for in the repository of `origin` (the text's own
    /// resource name, when it has a "Repository/" part), then as given. Each resource is
    /// included once per text; none when one is missing or includes nest too deep.
    static std::optional<std::string> resolveIncludes(std::string const& text, std::string const& origin);

    /// Inserts `inserted` after the header of `source` (its `#version` line, supplied when
    /// missing, and the `#extension`/`#pragma` lines, blank lines and line comments right after
    /// it), then a `#line` directive so that compiler messages keep the source's line numbers.
    static std::string insertAfterHeader(std::string const& source, std::string const& inserted);
  };
} // namespace Tarvonix::GL
