// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/io/ImageFileContent.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/image/TypedImage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace Tarvonix
{
  /// Test names and failure messages show pixel types by name.
  inline void PrintTo(PixelType type, std::ostream* os)
  {
    *os << pixelTypeName(type);
  }
} // namespace Tarvonix

namespace Tarvonix::Testing
{
  /// A fresh folder under the system's temporary directory, removed with everything in it.
  class TemporaryDirectory
  {
  public:
    TemporaryDirectory()
      : m_folder("tarvonix-files")
      , m_path(m_folder.directory().stdPath())
    {
    }

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string const& name) const { return m_path / name; }

    /// Names of the files in the folder, sorted.
    std::vector<std::string> fileNames() const
    {
      std::vector<std::string> names;
      for (auto const& entry : std::filesystem::directory_iterator(m_path))
        names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    }

  private:
    Filesystem::TemporaryDirectory m_folder;
    std::filesystem::path m_path;
  };

  inline void writeFile(std::filesystem::path const& path, std::string const& bytes)
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  inline std::string readFile(std::filesystem::path const& path)
  {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  /// An image whose elements are random bit patterns (every value a type can hold, NaNs included,
  /// so that any conversion shows), or random finite values for half floats.
  inline std::unique_ptr<MemImage> randomImage(PixelType type, int width, int height, int slices, int channels,
                                               unsigned seed = 7)
  {
    auto image = MemImage::create(ImageDescriptor(type, width, height, slices, channels));
    std::mt19937 random(seed);
    if (type == PixelType::HalfFloat)
    {
      auto* half = static_cast<Eigen::half*>(image->data());
      std::uniform_real_distribution<float> values(-1000.0f, 1000.0f);
      for (std::size_t i = 0; i < image->descriptor().numberOfElements(); ++i)
        half[i] = Eigen::half(values(random));
    }
    else
    {
      auto* bytes = static_cast<unsigned char*>(image->data());
      for (std::size_t i = 0; i < image->descriptor().byteSize(); ++i)
        bytes[i] = static_cast<unsigned char>(random());
    }
    return image;
  }

  /// A content with a rotated, translated pose, anisotropic spacing and an intensity mapping whose
  /// parameters are exact in single precision.
  inline ImageFileContent rotatedContent(PixelType type, int slices, int channels)
  {
    ImageFileContent content;
    content.image = randomImage(type, 7, 5, slices, channels);
    content.image->setSpacing({0.7, 1.3, 2.5}, true);
    content.image->setShiftAndScale(1024.0, 0.5);
    content.matrix = Pose::eulerToMat({12.0, -40.5, 3.25}, {10.0, -25.0, 70.0});
    return content;
  }

  /// Whether `read` holds the pixels of `written` exactly; half floats come back as floats.
  inline ::testing::AssertionResult samePixels(MemImage const& written, MemImage const& read)
  {
    ImageDescriptor const& w = written.descriptor();
    ImageDescriptor const& r = read.descriptor();
    PixelType const expectedType = w.pixelType == PixelType::HalfFloat ? PixelType::Float : w.pixelType;
    if (r.pixelType != expectedType || r.size() != w.size() || r.channels != w.channels)
      return ::testing::AssertionFailure() << "type or size differs: read " << pixelTypeName(r.pixelType) << " "
                                           << r.width << "x" << r.height << "x" << r.slices << "x" << r.channels;
    if (w.pixelType == PixelType::HalfFloat)
    {
      for (std::size_t i = 0; i < w.numberOfElements(); ++i)
        if (read.valueDouble(i) != written.valueDouble(i))
          return ::testing::AssertionFailure() << "element " << i << " differs";
      return ::testing::AssertionSuccess();
    }
    if (std::memcmp(written.data(), read.data(), w.byteSize()) != 0)
      return ::testing::AssertionFailure() << "pixel bytes differ";
    return ::testing::AssertionSuccess();
  }

  inline double maxDifference(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b)
  {
    return (a - b).cwiseAbs().maxCoeff();
  }
} // namespace Tarvonix::Testing
