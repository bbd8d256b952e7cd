// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/VertexBuffer.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/StateGuard.h"

#include "TarvonixCore/Log.h"

#include <numeric>
#include <utility>

namespace Tarvonix::GL
{
  namespace
  {
    // Keeps one GL buffer and one vertex array together, fills them with interleaved floats and
    // draws from them. The constructor records the key of the current context, and `usable`
    // compares it before `setData`, `bind` and `draw` do any work, since a vertex array exists
    // only in the context that made it. The typed `setData` overloads flatten their vectors and
    // hand them to the general one, which uploads the data and rebuilds the attribute layout.
    // `draw` then relies on the vertex count stored there.
    constexpr std::string_view g_vertexBufferCategory = "GL.VertexBuffer";

    // Copies coefficients one by one into a packed float array, which also narrows doubles. `V`
    // must be a fixed-size vector, as its row count is read at compile time.
    template <typename V>
    std::vector<float> flatten(std::vector<V> const& vertices)
    {
      std::vector<float> values;
      values.reserve(vertices.size() * static_cast<std::size_t>(V::RowsAtCompileTime));
      for (auto const& v : vertices)
        for (int i = 0; i < V::RowsAtCompileTime; ++i)
          values.push_back(static_cast<float>(v[i]));
      return values;
    }
  } // namespace

  VertexBuffer::VertexBuffer(Usage usage)
    : m_usage(usage)
    , m_context(ContextManager::currentContextKey())
  {
    // Both names stay 0 on this path, so `isValid` is false and `release` has nothing to do.
    if (!m_context)
    {
      Log::write(Log::Error, g_vertexBufferCategory, "Creating a vertex buffer needs a current OpenGL context");
      return;
    }
    glCreateBuffers(1, &m_buffer);
    glCreateVertexArrays(1, &m_vertexArray);
  }

  VertexBuffer::~VertexBuffer()
  {
    release();
  }

  // Zeroed names make `other` invalid and its destructor idle. Its context key can stay, since
  // `usable` tests the names first.
  VertexBuffer::VertexBuffer(VertexBuffer&& other) noexcept
    : m_usage(other.m_usage)
    , m_buffer(std::exchange(other.m_buffer, 0u))
    , m_vertexArray(std::exchange(other.m_vertexArray, 0u))
    , m_context(other.m_context)
    , m_vertexCount(std::exchange(other.m_vertexCount, 0u))
    , m_attributeCount(std::exchange(other.m_attributeCount, 0))
  {
  }

  VertexBuffer& VertexBuffer::operator=(VertexBuffer&& other) noexcept
  {
    if (this != &other)
    {
      // Deletes the names held so far while `m_context` still belongs to them; after the
      // assignments below, the check in `release` would compare against the wrong context.
      release();
      m_usage = other.m_usage;
      m_buffer = std::exchange(other.m_buffer, 0u);
      m_vertexArray = std::exchange(other.m_vertexArray, 0u);
      m_context = other.m_context;
      m_vertexCount = std::exchange(other.m_vertexCount, 0u);
      m_attributeCount = std::exchange(other.m_attributeCount, 0);
    }
    return *this;
  }

  void VertexBuffer::release()
  {
    if (!m_buffer && !m_vertexArray)
      return;
    // Names are only unique per context or share group, so deleting them elsewhere could hit an
    // unrelated object with the same number. Leaking is the lesser harm.
    if (ContextManager::currentContextKey() == m_context)
    {
      glDeleteVertexArrays(1, &m_vertexArray);
      glDeleteBuffers(1, &m_buffer);
    }
    else
      Log::write(Log::Warning, g_vertexBufferCategory, "Vertex buffer leaked: destroyed without its context current");
    m_buffer = 0;
    m_vertexArray = 0;
  }

  bool VertexBuffer::usable(char const* what) const
  {
    if (!isValid())
    {
      Log::write(Log::Error, g_vertexBufferCategory, "Cannot {} an invalid vertex buffer", what);
      return false;
    }
    if (ContextManager::currentContextKey() != m_context)
    {
      Log::write(Log::Error, g_vertexBufferCategory, "Cannot {} a vertex buffer outside the context that created it",
                 what);
      return false;
    }
    return true;
  }

  bool VertexBuffer::setData(float const* values, std::size_t vertexCount, std::vector<int> const& attributeComponents)
  {
    if (!usable("fill"))
      return false;
    // Checked before the first GL call, so a bad layout leaves the earlier contents and attributes
    // as they were.
    for (auto const c : attributeComponents)
    {
      if (c < 1 || c > 4)
      {
        Log::write(Log::Error, g_vertexBufferCategory, "A vertex attribute has 1 to 4 components, not {}", c);
        return false;
      }
    }
    // Components {3, 2} give a stride of 5 floats, or 20 bytes; 100 such vertices take 2000 bytes.
    auto const stride = std::accumulate(attributeComponents.begin(), attributeComponents.end(), 0);
    auto const bytes = vertexCount * static_cast<std::size_t>(stride) * sizeof(float);
    glNamedBufferData(m_buffer, static_cast<GLsizeiptr>(bytes), values, static_cast<GLenum>(m_usage));
    glVertexArrayVertexBuffer(m_vertexArray, 0, m_buffer, 0, static_cast<GLsizei>(stride * sizeof(float)));
    // Locations from the previous layout would otherwise stay enabled. Going from three attributes
    // to one, locations 1 and 2 would still read this buffer with their old formats.
    for (int i = 0; i < m_attributeCount; ++i)
      glDisableVertexArrayAttrib(m_vertexArray, static_cast<GLuint>(i));
    // Byte offset of the attribute within one vertex: for {3, 2}, location 0 starts at 0 and
    // location 1 at 12.
    GLuint offset = 0;
    for (std::size_t i = 0; i < attributeComponents.size(); ++i)
    {
      auto const location = static_cast<GLuint>(i);
      glEnableVertexArrayAttrib(m_vertexArray, location);
      glVertexArrayAttribFormat(m_vertexArray, location, attributeComponents[i], GL_FLOAT, GL_FALSE, offset);
      // All attributes read from binding point 0, where the buffer was attached above with the
      // common stride.
      glVertexArrayAttribBinding(m_vertexArray, location, 0);
      offset += static_cast<GLuint>(attributeComponents[i]) * sizeof(float);
    }
    // Remembered so that the next call knows which locations to disable.
    m_attributeCount = static_cast<int>(attributeComponents.size());
    m_vertexCount = vertexCount;
    return !checkError("filling a vertex buffer");
  }

  bool VertexBuffer::setData(std::vector<Eigen::Vector2f> const& vertices)
  {
    // The temporary from `flatten` lives until the end of the full expression, so its pointer
    // stays valid during the call, by the end of which GL has copied the data.
    return setData(flatten(vertices).data(), vertices.size(), {2});
  }

  bool VertexBuffer::setData(std::vector<Eigen::Vector3f> const& vertices)
  {
    return setData(flatten(vertices).data(), vertices.size(), {3});
  }

  bool VertexBuffer::setData(std::vector<Eigen::Vector4f> const& vertices)
  {
    return setData(flatten(vertices).data(), vertices.size(), {4});
  }

  bool VertexBuffer::setData(std::vector<Eigen::Vector3d> const& vertices)
  {
    return setData(flatten(vertices).data(), vertices.size(), {3});
  }

  void VertexBuffer::bind() const
  {
    if (!usable("bind"))
      return;
    glBindVertexArray(m_vertexArray);
    // The array buffer binding is not part of the vertex array's state, so it has to be set
    // separately.
    glBindBuffer(GL_ARRAY_BUFFER, m_buffer);
  }

  void VertexBuffer::unbind()
  {
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
  }

  void VertexBuffer::draw(GLenum primitive, int first, int count) const
  {
    if (!usable("draw"))
      return;
    auto const total = static_cast<int>(m_vertexCount);
    // `first` equal to `total` passes and ends at the zero count below. Out-of-range starts draw
    // nothing and are not logged.
    if (first < 0 || first > total)
      return;
    // With 10 vertices and `first` 4, a count of -1 or 20 becomes 6, while 3 stays 3.
    if (count < 0 || first + count > total)
      count = total - first;
    if (count == 0)
      return;
    // Must be created before the bind below, so that it saves the caller's vertex array and
    // restores it on return.
    StateGuard guard(StateGuard::VertexArray);
    glBindVertexArray(m_vertexArray);
    glDrawArrays(primitive, first, count);
  }
} // namespace Tarvonix::GL
