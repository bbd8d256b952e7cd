// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/InstanceManager.h"

#include <memory>

namespace Tarvonix
{
  struct GlViewState;
  namespace GL
  {
    class Program;
  } // namespace GL

  /// The drawing pipeline for coloured lines in views, one per GL context (`instance()`): vertex attribute 0 is
  /// the world position (3 floats), attribute 1 the colour (4 floats, RGBA). Lines are widened to the line width
  /// in pixels by a geometry stage rather than by `glLineWidth`, whose range core contexts may cap at 1 pixel, so
  /// that every context draws the same widths. A segment of zero length draws nothing.
  ///
  ///   GlLinePipeline* lines = GlLinePipeline::instance();
  ///   lines->enable(view.state());
  ///   lines->setLineWidth(2.0f);
  ///   vertexBuffer.draw(GL_LINES);
  ///   lines->disable();
  class TARVONIX_GL_EXPORT GlLinePipeline : public GL::InstanceManager<GlLinePipeline>
  {
  public:
    GlLinePipeline();
    ~GlLinePipeline() override;

    /// Makes the pipeline current for drawing in a view with this camera.
    void enable(GlViewState const& state);
    /// Width of the lines drawn next, in pixels (1 when not set).
    void setLineWidth(float pixels);
    void disable();
    bool isValid() const;

  private:
    std::unique_ptr<GL::Program> m_program;
  };
} // namespace Tarvonix
