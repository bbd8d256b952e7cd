// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/Image.h"

namespace Tarvonix
{
  class MemImage;

  /// An image held outside main memory, such as a GPU texture (`GlImage`). `SharedImage` keeps one beside its CPU
  /// copy and moves pixels between the two only through these operations, so other kinds of device copies fit too.
  class TARVONIX_LIB_EXPORT DeviceImage : public Image
  {
  public:
    ~DeviceImage() override;

    /// Copies the pixels into `target`, which has this image's size, type and channel count; false on failure.
    virtual bool download(MemImage& target) const = 0;
    /// Replaces the pixels by those of `source`, which has this image's size, type and channel count; false on
    /// failure.
    virtual bool upload(MemImage const& source) = 0;

  protected:
    using Image::Image;
    DeviceImage(DeviceImage const&) = default;
    DeviceImage& operator=(DeviceImage const&) = default;
  };
} // namespace Tarvonix
