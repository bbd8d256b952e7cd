// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <unistd.h>
#include <utility>

namespace Tarvonix::App
{
  /// An open file descriptor of the system, closed when the object goes.
  class FileDescriptor
  {
  public:
    FileDescriptor() = default;
    /// Takes over `descriptor` (-1: none).
    explicit FileDescriptor(int descriptor)
      : m_descriptor(descriptor)
    {
    }
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept
      : m_descriptor(std::exchange(other.m_descriptor, -1))
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
      if (this != &other)
      {
        reset();
        m_descriptor = std::exchange(other.m_descriptor, -1);
      }
      return *this;
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;

    /// The descriptor, -1 when none is open.
    int get() const { return m_descriptor; }
    bool isOpen() const { return m_descriptor >= 0; }
    /// Closes the descriptor, if one is open.
    void reset()
    {
      if (m_descriptor >= 0)
        ::close(std::exchange(m_descriptor, -1));
    }

  private:
    int m_descriptor = -1;
  };
} // namespace Tarvonix::App
