// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/PredictionCache.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/TarvonixFile.h"
#include "TarvonixLib/processing/TarvonixFileIoAlgorithm.h"

#include "TarvonixCore/Hashing.h"
#include "TarvonixCore/Log.h"

#include <fmt/format.h>

#include <system_error>

namespace Tarvonix
{
  namespace
  {
    // Maps an image and a model path to one file name in a folder, and loads or saves the
    // prediction kept there. Both read and write go through file, which yields an empty path when
    // caching cannot work, so callers need no check of their own. What read loads must also pass
    // fits before it is returned; every failure ends in null or a log entry.
    constexpr char const* kPredictionCacheCategory = "Reg.PredMap";
  } // namespace

  PredictionCache::PredictionCache(std::string const& folder)
    : m_folder(folder)
  {
    std::error_code error;
    // Decided once: a folder created after construction does not activate the cache. The error
    // code overload keeps a failing query from throwing.
    m_active = !folder.empty() && std::filesystem::is_directory(m_folder, error);
  }

  std::uint64_t PredictionCache::key(SharedImage const& image, std::string const& modelPath)
  {
    ImageDescriptor const& d = image.descriptor();
    // Seventeen significant digits tell any two different doubles apart, so even a tiny change of
    // spacing, shift or scale gives another key.
    std::string const context = fmt::format("{} {} {} {} {} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g}\n{}",
                                            static_cast<int>(d.pixelType), d.width, d.height, d.slices, d.channels,
                                            d.spacing.x(), d.spacing.y(), d.spacing.z(), d.shift, d.scale, modelPath);
    std::uint64_t const seed = Hashing::murmur64(ByteBufferView(context.data(), context.size()));
    MemImage const* pixels = image.mem();
    // Without CPU pixels only the descriptor and model path are hashed. Such a key would be shared
    // by different images, which is why file refuses these images before asking for a key.
    if (!pixels)
      return seed;
    return Hashing::murmur64(ByteBufferView(pixels->data(), d.byteSize()), seed);
  }

  std::filesystem::path PredictionCache::file(SharedImage const& image, std::string const& modelPath) const
  {
    if (!m_active || !image.mem())
      return {};
    return m_folder / (std::to_string(key(image, modelPath)) + ".tvf");
  }

  bool PredictionCache::fits(SharedImageSet const& prediction, SharedImage const& image)
  {
    // An empty set has no image to inspect and never fits.
    SharedImage const* focused = prediction.empty() ? nullptr : prediction.get(-1);
    if (!focused)
      return false;
    ImageDescriptor const& d = focused->descriptor();
    // The channel count is free as long as it is positive, because it depends on the model's
    // classes and not on the image.
    return d.pixelType == PixelType::Float && d.size() == image.descriptor().size() && d.channels > 0;
  }

  std::unique_ptr<SharedImageSet> PredictionCache::read(SharedImage const& image, std::string const& modelPath) const
  {
    std::filesystem::path const path = file(image, modelPath);
    std::error_code error;
    if (path.empty() || !std::filesystem::is_regular_file(path, error))
      return nullptr;
    Log::write(Log::Info, kPredictionCacheCategory, "Using segmentation cache file {}", path.string());
    TarvonixFileIoAlgorithm reader;
    reader.setLocation(path.string());
    reader.compute();
    if (reader.status() != Algorithm::Success)
      return nullptr;
    OwningDataList output = reader.takeOutput();
    std::unique_ptr<SharedImageSet> prediction = output.extractFirstImage();
    if (!prediction || !fits(*prediction, image))
    {
      Log::write(Log::Warning, kPredictionCacheCategory,
                 "Ignoring the segmentation cache file {}: it holds no float prediction of the "
                 "image's size",
                 path.string());
      return nullptr;
    }
    return prediction;
  }

  void PredictionCache::write(SharedImageSet const& prediction, SharedImage const& image,
                              std::string const& modelPath) const
  {
    std::filesystem::path const path = file(image, modelPath);
    if (path.empty())
      return;
    Log::write(Log::Info, kPredictionCacheCategory, "Using segmentation cache file {}", path.string());
    if (std::string const error = TarvonixFile::write({&prediction}, path); !error.empty())
      Log::write(Log::Warning, kPredictionCacheCategory, "The segmentation cache file was not written: {}", error);
  }
} // namespace Tarvonix
