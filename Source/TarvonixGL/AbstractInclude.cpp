// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/AbstractInclude.h"

#include "TarvonixGL/ShaderSource.h"

#include "TarvonixCore/Hashing.h"
#include "TarvonixCore/Log.h"

#include <cctype>

namespace Tarvonix::GL
{
  namespace
  {
    // Assembles the GLSL text of an include by recursion: generateAt first emits the dependencies,
    // each in its own guard, then appends its own loaded, rewritten and prefixed source. A missing
    // text anywhere in the chain makes the whole result empty, so callers never get a partial
    // snippet. fingerprint hashes that same result, which is why a changed dependency shows there
    // too.
    constexpr std::string_view g_abstractIncludeCategory = "GL.Include";
    constexpr int g_maxDepth = 16;

    std::string replaceAll(std::string text, std::string_view what, std::string_view with)
    {
      // An empty pattern matches at every position, so the loop below would not end.
      if (what.empty())
        return text;
      // The search resumes behind the inserted text, so a replacement that contains the pattern is
      // not expanded again.
      for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
      return text;
    }
  } // namespace

  AbstractInclude::AbstractInclude(std::string includeName, std::string defineName, std::string prefix)
    : m_includeName(std::move(includeName))
    , m_defineName(defineName.empty() ? defineNameFor(m_includeName) : std::move(defineName))
    , m_prefix(std::move(prefix))
  {
  }

  AbstractInclude::~AbstractInclude() = default;

  std::string AbstractInclude::guardName(std::string const& prefix) const
  {
    return prefix == m_prefix ? m_defineName : m_defineName + "_" + prefix;
  }

  AbstractInclude::Substitution AbstractInclude::includeCodeSubstitution() const
  {
    return {};
  }

  AbstractInclude::IncludeList AbstractInclude::dependentIncludes() const
  {
    return {};
  }

  std::uint64_t AbstractInclude::fingerprint() const
  {
    // A failed generation gives 0 rather than the hash of an empty text.
    auto const text = generate(prefix());
    if (!text)
      return 0;
    return Hashing::murmur64(ByteBufferView(std::string_view(*text)));
  }

  std::optional<std::string> AbstractInclude::source() const
  {
    return ShaderSource::load(m_includeName);
  }

  std::optional<std::string> AbstractInclude::generateAt(std::string const& prefix, int depth) const
  {
    if (depth > g_maxDepth)
    {
      Log::write(Log::Error, g_abstractIncludeCategory, "Includes nest deeper than {} levels at '{}' (a cycle?)",
                 g_maxDepth, m_includeName);
      return std::nullopt;
    }
    std::string result;
    for (auto const& dependent : dependentIncludes())
    {
      if (!dependent)
        continue;
      auto dependentPrefix = dependent->prefix();
      // Only the leading part is swapped: prefix "fog" emitted as "fog2" turns "fogNoise" into
      // "fog2Noise", while "noise" stays as it is.
      if (!m_prefix.empty() && prefix != m_prefix && dependentPrefix.starts_with(m_prefix))
        dependentPrefix = prefix + dependentPrefix.substr(m_prefix.size());
      auto text = dependent->generateAt(dependentPrefix, depth + 1);
      if (!text)
        return std::nullopt;
      auto const guard = dependent->guardName(dependentPrefix);
      result += "#ifndef " + guard + "\n#define " + guard + "\n" + *text + "\n#endif\n";
    }
    auto text = source();
    if (!text)
      return std::nullopt;
    // The substitution runs before the placeholders are replaced, so it may itself insert
    // `${prefix}`.
    if (auto const substitution = includeCodeSubstitution())
      text = substitution(*text);
    result += replaceAll(std::move(*text), prefixPlaceholder, prefix);
    return result;
  }

  std::string AbstractInclude::defineNameFor(std::string_view includeName)
  {
    auto name = includeName;
    if (auto const slash = name.find_last_of('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    // Cuts at the first dot of the file name: "masks/box.v2.glsl" becomes "box" and then
    // INCLUDE_BOX.
    if (auto const dot = name.find('.'); dot != std::string_view::npos)
      name = name.substr(0, dot);
    std::string define = "INCLUDE_";
    for (auto const c : name)
      define += std::isalnum(static_cast<unsigned char>(c))
                    ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                    : '_';
    return define;
  }
} // namespace Tarvonix::GL
