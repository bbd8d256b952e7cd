// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/OpenGL.h"

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace Tarvonix::GL
{
  /// Vertices for drawing: a buffer of interleaved float attributes and the vertex array that
  /// feeds them to attribute locations 0, 1, ... of the vertex shader.
  ///
  /// The vertex array is a container object, so the whole object belongs to the context that
  /// created it; every member, the destructor included, must run with that context current.
  /// Move-only.
  class TARVONIX_GL_EXPORT VertexBuffer
  {
  public:
    enum class Usage : GLenum
    {
      StaticDraw = GL_STATIC_DRAW,
      DynamicDraw = GL_DYNAMIC_DRAW,
      StreamDraw = GL_STREAM_DRAW,
    };

    explicit VertexBuffer(Usage usage = Usage::StaticDraw);
    ~VertexBuffer();
    VertexBuffer(VertexBuffer&& other) noexcept;
    VertexBuffer& operator=(VertexBuffer&& other) noexcept;
    VertexBuffer(VertexBuffer const&) = delete;
    VertexBuffer& operator=(VertexBuffer const&) = delete;

    bool isValid() const { return m_buffer != 0 && m_vertexArray != 0; }
    Usage usage() const { return m_usage; }
    std::size_t vertexCount() const { return m_vertexCount; }

    /// Replaces the contents by `vertexCount` vertices of interleaved floats; attribute i has
    /// `attributeComponents[i]` (1..4) components and feeds location i.
    bool setData(float const* values, std::size_t vertexCount, std::vector<int> const& attributeComponents);
    /// One attribute (location 0) per vertex; doubles are converted to floats.
    bool setData(std::vector<Eigen::Vector2f> const& vertices);
    bool setData(std::vector<Eigen::Vector3f> const& vertices);
    bool setData(std::vector<Eigen::Vector4f> const& vertices);
    bool setData(std::vector<Eigen::Vector3d> const& vertices);

    /// Binds the vertex array (and the buffer as GL_ARRAY_BUFFER); `unbind` clears both.
    void bind() const;
    static void unbind();

    /// Draws `count` vertices from `first` (all remaining ones when negative) as `primitive`
    /// (GL_POINTS = 0, GL_LINES = 1, GL_LINE_STRIP = 3, GL_TRIANGLES = 4, ...) with the current
    /// program. Leaves the vertex array binding as it was.
    void draw(GLenum primitive, int first = 0, int count = -1) const;

  private:
    bool usable(char const* what) const;
    void release();

    Usage m_usage = Usage::StaticDraw;
    GLuint m_buffer = 0;
    GLuint m_vertexArray = 0;
    void const* m_context = nullptr;
    std::size_t m_vertexCount = 0;
    int m_attributeCount = 0;
  };
} // namespace Tarvonix::GL
