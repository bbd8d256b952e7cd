// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/cl/ClDevice.h"

#include "TarvonixLib/cl/ClHandle.h"

#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Answers property questions by asking the OpenCL runtime afresh on each call; a failed query
    // throws ClError. Fixed-size values go through one template, whose T must have the size OpenCL
    // defines for the property, while the name needs a length query first.
    template <class T>
    T deviceInfo(cl_device_id id, cl_device_info what)
    {
      T value{};
      ClDetail::check(clGetDeviceInfo(id, what, sizeof(T), &value, nullptr), "clGetDeviceInfo");
      return value;
    }
  } // namespace

  std::string ClDevice::name() const
  {
    std::size_t size = 0;
    ClDetail::check(clGetDeviceInfo(m_id, CL_DEVICE_NAME, 0, nullptr, &size), "clGetDeviceInfo");
    // The extra zero byte keeps the text terminated even when the reported size is 0.
    std::vector<char> text(size + 1, '\0');
    ClDetail::check(clGetDeviceInfo(m_id, CL_DEVICE_NAME, size, text.data(), nullptr), "clGetDeviceInfo");
    return text.data();
  }

  int ClDevice::maxComputeUnits() const
  {
    return static_cast<int>(deviceInfo<cl_uint>(m_id, CL_DEVICE_MAX_COMPUTE_UNITS));
  }

  std::size_t ClDevice::maxWorkGroupSize() const
  {
    return deviceInfo<std::size_t>(m_id, CL_DEVICE_MAX_WORK_GROUP_SIZE);
  }
} // namespace Tarvonix
