// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ImageMath.h"

#include "TarvonixLib/image/DeviceImage.h"
#include "TarvonixLib/ImageMath/GpuOfferObserver.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Tarvonix::ImageMath::Testing
{
  /// A typed CPU image whose element (x, y, z, c) holds `value(x, y, z, c)` (converted to T).
  template <class T>
  std::unique_ptr<TypedImage<T>> makeTyped(int width, int height, int slices, int channels,
                                           std::function<double(int, int, int, int)> const& value)
  {
    auto image = std::make_unique<TypedImage<T>>(width, height, slices, channels);
    for (int z = 0; z < slices; ++z)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          for (int c = 0; c < channels; ++c)
            image->setValue(static_cast<T>(value(x, y, z, c)), x, y, z, c);
    return image;
  }

  /// A shared image with a CPU copy made by `makeTyped`.
  template <class T>
  std::shared_ptr<SharedImage> makeShared(int width, int height, int slices, int channels,
                                          std::function<double(int, int, int, int)> const& value)
  {
    return std::make_shared<SharedImage>(makeTyped<T>(width, height, slices, channels, value));
  }

  /// A shared image of one constant value.
  template <class T>
  std::shared_ptr<SharedImage> makeFilled(int width, int height, int slices, int channels, double value)
  {
    return makeShared<T>(width, height, slices, channels, [value](int, int, int, int) { return value; });
  }

  /// Stored value of an element of a shared image's CPU copy.
  inline double stored(SharedImage const& image, int x, int y, int z = 0, int c = 0)
  {
    return image.mem()->valueDouble(x, y, z, c);
  }

  /// The typed CPU copy of a shared image.
  template <class T>
  TypedImage<T> const& typedCopy(SharedImage const& image)
  {
    return dynamic_cast<TypedImage<T> const&>(*image.mem());
  }

  /// Records every GPU offer (kind, image, thread, whether a GL context was current) and claims those that
  /// `claim` accepts.
  class GpuOfferSpy : public internal::GpuOfferObserver
  {
  public:
    struct Record
    {
      internal::GpuOffer::Kind kind;
      SharedImage const* image;
      bool hasGlContext;
      std::thread::id thread;
      bool claimed;
    };

    std::function<bool(internal::GpuOffer const&)> claim;

    bool offered(internal::GpuOffer const& offer) override
    {
      bool const claimed = claim && claim(offer);
      std::lock_guard lock(m_mutex);
      m_records.push_back({offer.kind, offer.image, offer.hasGlContext, offer.thread, claimed});
      return claimed;
    }

    std::vector<Record> records() const
    {
      std::lock_guard lock(m_mutex);
      return m_records;
    }

    void clear()
    {
      std::lock_guard lock(m_mutex);
      m_records.clear();
    }

    std::vector<Record> recordsFor(SharedImage const* image) const
    {
      std::vector<Record> found;
      for (Record const& r : records())
        if (r.image == image)
          found.push_back(r);
      return found;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
  };

  /// A device copy standing in for a GPU texture: it keeps its pixels in a CPU image of its own and can be told
  /// to fail downloads.
  class FakeDeviceImage : public DeviceImage
  {
  public:
    explicit FakeDeviceImage(std::unique_ptr<MemImage> pixels, bool downloads = true)
      : DeviceImage(pixels->descriptor())
      , m_pixels(std::move(pixels))
      , m_downloads(downloads)
    {
    }

    bool download(MemImage& target) const override
    {
      if (!m_downloads || target.descriptor().byteSize() != m_pixels->descriptor().byteSize())
        return false;
      std::copy_n(static_cast<unsigned char const*>(m_pixels->data()), m_pixels->descriptor().byteSize(),
                  static_cast<unsigned char*>(target.data()));
      return true;
    }

    bool upload(MemImage const& source) override
    {
      m_pixels = source.clone();
      return true;
    }

  private:
    std::unique_ptr<MemImage> m_pixels;
    bool m_downloads;
  };

  /// Installs a spy for the test's lifetime.
  class SpiedTest : public ::testing::Test
  {
  protected:
    GpuOfferSpy spy;
    internal::ScopedGpuOfferObserver installed{spy};
  };
} // namespace Tarvonix::ImageMath::Testing
