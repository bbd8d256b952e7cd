// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/ImageVolume.h"

#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <algorithm>

namespace Tarvonix::ML
{
  // Converts between the library's images and the float Volume that the filters and models work
  // on. Values are taken over index by index in both directions, so the two sides must share one
  // value order; volumeOf also maps stored values back to original ones.
  Volume volumeOf(MemImage const& image)
  {
    ImageDescriptor const& d = image.descriptor();
    Volume volume(d.size(), d.channels, d.spacing);
    // Counts values, not voxels: 10 voxels of 3 channels give 30 loop steps.
    auto const n = static_cast<long long>(volume.values.size());
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(n, kConversionWork))
    for (long long i = 0; i < n; ++i)
      volume.values[static_cast<std::size_t>(i)] =
          static_cast<float>(d.storedToOriginal(image.valueDouble(static_cast<std::size_t>(i))));
    return volume;
  }

  std::unique_ptr<TypedImage<float>> imageOf(Volume const& volume, bool metric)
  {
    auto image = TypedImage<float>::create(volume.size.x(), volume.size.y(), volume.size.z(), volume.channels);
    image->setSpacing(volume.spacingMm, metric);
    std::copy(volume.values.begin(), volume.values.end(), image->pointer());
    return image;
  }
} // namespace Tarvonix::ML
