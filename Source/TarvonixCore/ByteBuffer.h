// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  // Offers bytes in two forms: a pointer-and-length view for passing ranges without copying, and a
  // vector-backed buffer that owns them. A buffer converts implicitly to a view, so functions
  // taking a view accept both; text has to be converted explicitly. The buffer's growing and text
  // functions work through the view again. A resize or append can move the storage, so a view or
  // pointer taken earlier must be fetched anew. Indexing is not range-checked in either class.
  class ByteBuffer;

  /// Non-owning view of bytes: a pointer and a length. The viewed memory must outlive the view.
  class ByteBufferView
  {
  public:
    constexpr ByteBufferView() = default;
    constexpr ByteBufferView(std::uint8_t const* data, std::size_t size)
      : m_data(data)
      , m_size(size)
    {
    }
    ByteBufferView(void const* data, std::size_t size)
      : m_data(static_cast<std::uint8_t const*>(data))
      , m_size(size)
    {
    }
    explicit ByteBufferView(std::string_view text)
      : ByteBufferView(text.data(), text.size())
    {
    }
    inline ByteBufferView(ByteBuffer const& buffer);

    constexpr std::uint8_t const* data() const { return m_data; }
    constexpr std::size_t size() const { return m_size; }
    constexpr bool empty() const { return m_size == 0; }
    constexpr std::uint8_t const* begin() const { return m_data; }
    // A default view has null for both ends, so a loop over it runs zero times.
    constexpr std::uint8_t const* end() const { return m_data + m_size; }
    constexpr std::uint8_t operator[](std::size_t i) const { return m_data[i]; }

    std::string_view asStringView() const { return {reinterpret_cast<char const*>(m_data), m_size}; }

    friend bool operator==(ByteBufferView a, ByteBufferView b)
    {
      // The sizes go first so that memcmp never reads past the shorter range. Empty views skip it
      // because memcmp must not be given null pointers, even for zero bytes.
      return a.m_size == b.m_size && (a.m_size == 0 || std::memcmp(a.m_data, b.m_data, a.m_size) == 0);
    }

  private:
    std::uint8_t const* m_data = nullptr;
    std::size_t m_size = 0;
  };

  /// Owning, contiguous, resizable byte storage.
  class ByteBuffer
  {
  public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t size)
      : m_bytes(size)
    {
    }
    explicit ByteBuffer(ByteBufferView view)
      : m_bytes(view.begin(), view.end())
    {
    }
    explicit ByteBuffer(std::string_view text)
      : ByteBuffer(ByteBufferView(text))
    {
    }
    explicit ByteBuffer(std::vector<std::uint8_t> bytes)
      : m_bytes(std::move(bytes))
    {
    }

    std::uint8_t* data() { return m_bytes.data(); }
    std::uint8_t const* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    // Growing adds zero bytes at the end; shrinking keeps the leading ones.
    void resize(std::size_t size) { m_bytes.resize(size); }
    // The view must not point into this same buffer, because a vector cannot insert a range of its
    // own elements.
    void append(ByteBufferView view) { m_bytes.insert(m_bytes.end(), view.begin(), view.end()); }

    std::uint8_t* begin() { return m_bytes.data(); }
    std::uint8_t* end() { return m_bytes.data() + m_bytes.size(); }
    std::uint8_t const* begin() const { return m_bytes.data(); }
    std::uint8_t const* end() const { return m_bytes.data() + m_bytes.size(); }
    std::uint8_t& operator[](std::size_t i) { return m_bytes[i]; }
    std::uint8_t operator[](std::size_t i) const { return m_bytes[i]; }

    ByteBufferView view() const { return {m_bytes.data(), m_bytes.size()}; }
    std::string_view asStringView() const { return view().asStringView(); }
    std::string toString() const { return std::string(asStringView()); }

    friend bool operator==(ByteBuffer const& a, ByteBuffer const& b) { return a.m_bytes == b.m_bytes; }

  private:
    std::vector<std::uint8_t> m_bytes;
  };

  // Defined after both classes because it calls members of ByteBuffer, which is only
  // forward-declared where the view is defined.
  inline ByteBufferView::ByteBufferView(ByteBuffer const& buffer)
    : ByteBufferView(buffer.data(), buffer.size())
  {
  }
} // namespace Tarvonix
