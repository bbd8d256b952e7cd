// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include <Eigen/Geometry>

#include <string>

namespace Tarvonix
{
  class GlView;

  /// Something a view draws: annotations, overlays, displays of data. A view calls `draw` with its own
  /// framebuffer bound, its viewport set and its context current; the object draws with whatever pipeline it
  /// likes and leaves the GL state as it found it.
  class TARVONIX_GL_EXPORT GlObject
  {
  public:
    virtual ~GlObject();

    virtual void draw(GlView const& view) = 0;
    /// The world box the object occupies, for fitting views around their contents; an empty box (the default)
    /// leaves the fitting alone.
    virtual Eigen::AlignedBox3d bounds() const;
    /// The class name, for messages and saved scenes.
    virtual std::string typeName() const = 0;
  };
} // namespace Tarvonix
