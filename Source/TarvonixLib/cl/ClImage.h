// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/cl/ClHandle.h"
#include "TarvonixLib/image/ImageDescriptor.h"

#include <cstddef>

namespace Tarvonix
{
  class ClEnvironment;
  class MemImage;

  /// Image data on an OpenCL device.
  ///
  /// Types:
  /// - 1 `Buffer`: a plain buffer of the image's elements, interleaved and in the CPU layout of ImageDescriptor
  ///   (channel fastest, then x, y, slice), of the descriptor's pixel type. Kernels index it themselves.
  /// - 0 (an OpenCL image object) is not offered: constructing one throws.
  ///
  /// Access modes: 0 `ReadWrite` and 1 `DeviceReadWrite` both give kernels read and write access (outputs are
  /// made with either); with 1 the host is expected to fill the buffer only at creation, with 0 also later
  /// through `update`. Both can be downloaded. The mode is kept for callers and does not restrict anything.
  class TARVONIX_LIB_EXPORT ClImage
  {
  public:
    enum Type : int
    {
      ImageObject = 0,
      Buffer = 1,
    };
    enum AccessMode : int
    {
      ReadWrite = 0,
      DeviceReadWrite = 1,
    };

    /// A buffer of the descriptor's size, filled from `data` when not null (which must hold `byteSize()` bytes).
    /// Throws ClError (or std::invalid_argument for an unsupported type or an empty descriptor).
    ClImage(ImageDescriptor const& descriptor, int type, int accessMode, void const* data,
            ClEnvironment const& environment);
    /// A buffer holding a copy of the CPU image's elements.
    ClImage(MemImage const& image, int type, int accessMode, ClEnvironment const& environment);
    ClImage(ClImage const&) = delete;
    ClImage& operator=(ClImage const&) = delete;

    ImageDescriptor const& descriptor() const { return m_descriptor; }
    int type() const { return m_type; }
    int accessMode() const { return m_accessMode; }
    cl_mem buffer() const { return m_buffer.get(); }
    std::size_t byteSize() const { return m_descriptor.byteSize(); }

    /// Overwrites the first `count` elements with `data` (blocking); false when the count exceeds the buffer or
    /// the write fails.
    template <class T>
    [[nodiscard]] bool update(T const* data, std::size_t count)
    {
      return write(data, count * sizeof(T));
    }
    /// Copies the whole buffer into `target` (blocking); false on a failed read.
    [[nodiscard]] bool download(void* target) const;
    /// Copies the whole buffer into a CPU image of the same element count and type.
    [[nodiscard]] bool download(MemImage& target) const;

  private:
    bool write(void const* data, std::size_t bytes);

    ImageDescriptor m_descriptor;
    int m_type;
    int m_accessMode;
    cl_command_queue m_queue;
    ClMemHandle m_buffer;
  };
} // namespace Tarvonix
