// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixGL/AbstractInclude.h"
#include "TarvonixGL/MultiIncludable.h"

#include <memory>
#include <string>

namespace Tarvonix
{
  namespace GL
  {
    class Program;
  }
  class GlImage;

  /// The GPU side of a mask: a GLSL include with which a shader asks whether a pixel is inside the mask. Masks that
  /// offer it derive from `Mask` and `GlMask`, and `Mask::glMask()` returns it.
  ///
  /// GLSL contract, for the prefix p the include is emitted under ("mask" when added to a program directly; a
  /// multi include chooses its own, e.g. "mask1", "mask2", "maskRef", "maskMoving"):
  ///   bool  pIsInside(vec3 coord, float value); // whether the pixel is inside
  ///   float pValue(vec3 coord, float value);    // the mask value: 0 outside, non-zero inside
  ///   float pStoredValue(float value);             // `value` converted to the masked image's stored scale
  /// `coord` is the texture coordinate of the pixel in the masked image ([0, 1] over the image, pixel i at
  /// (i + 0.5) / n; z is ignored for 2-D images), `value` is channel 0 of the masked image as the shader sampled it
  /// (normalised for normalised textures, see `GlUtils`). Masks that do not look at the value accept any. (Mask texts
  /// must not name anything `texCoord`: image programs define it as a macro.)
  /// The presence of the include is tested with `#ifdef` on its guard: `defineName()` ("INCLUDE_MASK") for the
  /// include added directly, `multiIncludeDefine(p)` ("INCLUDE_mask1") for multi includes.
  ///
  /// Writing a mask: its text (`source()` or the resource `includeName()`) defines
  /// `float ${prefix}Value(vec3 coord, float value)` and may use `${prefix}StoredValue`; this class puts the
  /// common part in front (`includeCodeSubstitution`): the uniforms `${prefix}MaskInteger` (bool),
  /// `${prefix}MaskTypeShift` and `${prefix}MaskTypeScale` (floats; stored = value · scale + shift, rounded when
  /// integer), `StoredValue` and `IsInside`. `setIncludeArguments` sets the mask's own uniforms and those three
  /// (`setTypeArguments` helps).
  ///
  /// Use on the GL thread; `setIncludeArguments` and `createExplicitMaskGl` need a current context.
  class TARVONIX_LIB_EXPORT GlMask : public GL::AbstractInclude, public GL::MultiIncludable<GlMask>
  {
  public:
    ~GlMask() override;

    /// The guard of every mask include added to a program directly: "INCLUDE_MASK". Lets a program drop the mask
    /// include without knowing which mask it had.
    static std::string const& defineName();

    /// Prepends the common part described for the class to the mask's text.
    Substitution includeCodeSubstitution() const override;

    /// Sets the uniforms of the text emitted under `prefix`; returns how many it set.
    int setIncludeArguments(GL::Program& program, std::string const& prefix) const override = 0;

    /// The mask rendered for `image` on the GPU: a new one-channel 8-bit image of its size and spacing, 1 inside and
    /// 0 outside, as GL_R8UI with `integerFormat` and GL_R8 (normalised, inside reads as 1/255) otherwise. The
    /// default runs the include over every pixel of `image` in a compute shader (OpenGL 4.3). Null, with a log
    /// line, when that cannot be done.
    virtual std::unique_ptr<GlImage> createExplicitMaskGl(GlImage const& image, bool integerFormat = false) const;

  protected:
    /// `includeName`: resource name of the mask's text, or a label when the mask overrides `source()`.
    explicit GlMask(std::string includeName);
    GlMask(GlMask const&) = default;
    GlMask& operator=(GlMask const&) = default;

    /// Sets the three common uniforms under `prefix`; returns 3.
    static int setTypeArguments(GL::Program& program, std::string const& prefix, bool integer, double shift,
                                double scale);
  };
} // namespace Tarvonix
