// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/cl/ClImage.h"

#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/image/MemImage.h"

#include <stdexcept>

namespace Tarvonix
{
  // Owns a device buffer for an image and moves its elements between host and device through the
  // queue of the environment it was made on. The constructor validates type, access mode and size
  // before it allocates. Later transfers block and start at offset 0, so host memory can be reused
  // once they return. The queue is borrowed, so the environment must outlive the image.
  ClImage::ClImage(ImageDescriptor const& descriptor, int type, int accessMode, void const* data,
                   ClEnvironment const& environment)
    : m_descriptor(descriptor)
    , m_type(type)
    , m_accessMode(accessMode)
    , m_queue(environment.commandQueue().queue())
  {
    if (type != Buffer)
      throw std::invalid_argument("ClImage: only buffers (type 1) are supported");
    if (accessMode != ReadWrite && accessMode != DeviceReadWrite)
      throw std::invalid_argument("ClImage: unknown access mode");
    if (descriptor.byteSize() == 0)
      throw std::invalid_argument("ClImage: the image has no elements");
    cl_mem_flags flags = CL_MEM_READ_WRITE;
    // The flag makes OpenCL copy the data during creation, so the source need not outlive the
    // call; it is invalid with a null pointer, hence the condition.
    if (data)
      flags |= CL_MEM_COPY_HOST_PTR;
    cl_int error = CL_SUCCESS;
    m_buffer.reset(
        clCreateBuffer(environment.context(), flags, descriptor.byteSize(), const_cast<void*>(data), &error));
    ClDetail::check(error, "clCreateBuffer");
  }

  ClImage::ClImage(MemImage const& image, int type, int accessMode, ClEnvironment const& environment)
    : ClImage(image.descriptor(), type, accessMode, image.data(), environment)
  {
  }

  bool ClImage::write(void const* data, std::size_t bytes)
  {
    if (bytes > byteSize() || !data)
      return false;
    return clEnqueueWriteBuffer(m_queue, m_buffer.get(), CL_TRUE, 0, bytes, data, 0, nullptr, nullptr) == CL_SUCCESS;
  }

  bool ClImage::download(void* target) const
  {
    return clEnqueueReadBuffer(m_queue, m_buffer.get(), CL_TRUE, 0, byteSize(), target, 0, nullptr, nullptr) ==
           CL_SUCCESS;
  }

  bool ClImage::download(MemImage& target) const
  {
    ImageDescriptor const& d = target.descriptor();
    // Shapes are not compared: a target with other dimensions but an equal element count is filled
    // in buffer order.
    if (d.pixelType != m_descriptor.pixelType || d.numberOfElements() != m_descriptor.numberOfElements())
      return false;
    return download(target.data());
  }
} // namespace Tarvonix
