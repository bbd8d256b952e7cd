// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Tarvonix
{
  namespace GL
  {
    class Texture;
  } // namespace GL

  /// A colour ramp as a texture of `entries` × 1 RGBA float texels, for shaders that colour by a value in [0, 1]
  /// (sample at ((value · (entries − 1)) + 0.5) / entries, or with linear filtering at value).
  ///
  /// Presets: 8 is the "rainbow" ramp through blue (0, 0, 1), cyan (0, 1, 1), green (0, 1, 0), yellow (1, 1, 0)
  /// and red (1, 0, 0) at 0, ¼, ½, ¾ and 1, linear between; every other preset is a grey ramp from black to
  /// white. Alpha is 1 throughout. `flags` is kept for callers that pass it; no flag is defined.
  ///
  /// The texture is made on first use with a GL context current and must be released with one.
  class TARVONIX_GL_EXPORT GlColormap
  {
  public:
    GlColormap(int preset, int entries, int flags = 0);
    ~GlColormap();
    GlColormap(GlColormap const&) = delete;
    GlColormap& operator=(GlColormap const&) = delete;

    int preset() const { return m_preset; }
    int entries() const { return static_cast<int>(m_colours.size()); }
    /// Colour of entry i (RGBA).
    Eigen::Vector4f const& colour(int i) const { return m_colours[static_cast<std::size_t>(i)]; }
    /// The ramp as a GL texture (linear filtering, clamped to the edge).
    GL::Texture const& texture() const;

  private:
    int m_preset;
    std::vector<Eigen::Vector4f> m_colours;
    mutable std::unique_ptr<GL::Texture> m_texture;
  };
} // namespace Tarvonix
