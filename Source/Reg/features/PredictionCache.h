// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Tarvonix
{
  class SharedImage;
  class SharedImageSet;

  /// The disk cache of segmentation predictions: one ".tvf" file per image content and model, so that a second run on
  /// the same pixels skips the model.
  ///
  /// The file name is the key as an unsigned decimal number followed by ".tvf". The key is the 64-bit Murmur hash of
  /// the image's pixel bytes (all voxels and channels of its CPU copy), seeded with the hash of its descriptor (pixel
  /// type, size, channels, spacing, intensity shift and scale) and the model path: the same pixels on another grid or
  /// run through another model are another prediction.
  ///
  /// A file read back is used only when it holds a float prediction on the image's grid (`fits`); anything else is
  /// ignored, so a damaged or planted file makes the model run again and is then replaced.
  class TARVONIX_REG_EXPORT PredictionCache
  {
  public:
    /// A cache in `folder`; it is active only when the folder names an existing directory.
    explicit PredictionCache(std::string const& folder);

    bool isActive() const { return m_active; }
    /// The key of an image's prediction by a model.
    static std::uint64_t key(SharedImage const& image, std::string const& modelPath);
    /// The file of that key; empty when the cache is not active or the image has no CPU pixels.
    std::filesystem::path file(SharedImage const& image, std::string const& modelPath) const;

    /// The prediction stored for the image and model, when there is a file that fits; null otherwise.
    std::unique_ptr<SharedImageSet> read(SharedImage const& image, std::string const& modelPath) const;
    /// Stores a prediction (written whole or not at all); failures are logged and otherwise ignored.
    void write(SharedImageSet const& prediction, SharedImage const& image, std::string const& modelPath) const;

    /// Whether a prediction can serve an image: a float image of the image's width, height and slice count.
    static bool fits(SharedImageSet const& prediction, SharedImage const& image);

  private:
    std::filesystem::path m_folder;
    bool m_active = false;
  };
} // namespace Tarvonix
