// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureMI_CPU.h"

#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixCore/Log.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace Tarvonix
{
  namespace
  {
    /// A double as T, clamped to T's range and rounded to the nearest value; not-a-number gives 0.
    template <class T>
    T castAndClamp(double value)
    {
      if (!(value > 0.0))
        return T(0);
      constexpr double top = static_cast<double>(std::numeric_limits<T>::max());
      if (value >= top)
        return std::numeric_limits<T>::max();
      return static_cast<T>(value + 0.5);
    }

    /// The range the general pass bins an image over.
    SimilarityMeasureMI::Range binningRange(MemImage const& image)
    {
      switch (image.type())
      {
      case PixelType::Byte:
      case PixelType::UnsignedByte:
        return {0.0, 255.0};
      case PixelType::Short:
      case PixelType::UnsignedShort:
        return {0.0, 65535.0};
      default:
        return image.minMax(0);
      }
    }

    /// (scale, offset) that rescale a cached range to 0 … R; an empty range maps everything to 0.
    std::pair<double, double> rescaling(SimilarityMeasureMI::Range const& range, double r)
    {
      double const width = range.second - range.first;
      if (!(width > 0.0))
        return {0.0, 0.0};
      double const scale = r / width;
      return {scale, -range.first * scale};
    }

    /// The explicit mask's typed image when it can be read at the pixels of an image of this size, else null
    /// (the mask is then asked through `maskValue`, which knows its own bounds).
    TypedImage<unsigned char> const* readableMaskImage(Mask const* mask, Eigen::Vector3i const& size)
    {
      auto const* explicitMask = dynamic_cast<ExplicitMask const*>(mask);
      if (!explicitMask)
        return nullptr;
      TypedImage<unsigned char> const* image = explicitMask->maskImageTyped();
      return image && image->descriptor().size() == size ? image : nullptr;
    }

    /// Counts every pixel of a width × height × slices grid into the table of the thread that visits it: one loop
    /// over the rows of all slices, with as many threads as there are tables. `count(table, x, y, z)` adds the
    /// pixel's pair, or nothing.
    template <class Table, class Count>
    void countInThreadTables(std::vector<Table>& tables, int width, int height, int slices, Count const& count)
    {
      int const rows = slices * height;
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast <int>(tables.size()))
      for (int row = 0; row < rows; ++row)
      {
        int const y = row % height;
        int const z = row / height;
        Table& table = tables[static_cast<std::size_t>(omp_get_thread_num())];
        for (int x = 0; x < width; ++x)
          count(table, x, y, z);
      }
    }
  } // namespace

  SimilarityMeasureMI_CPU::SimilarityMeasureMI_CPU(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureMI(image1, image2)
  {
    m_histogramJoint = std::make_unique<SharedImage>(TypedImage<unsigned int>::create(256, 256, 1, 1));
  }

  SimilarityMeasureMI_CPU::~SimilarityMeasureMI_CPU() = default;

  void SimilarityMeasureMI_CPU::updateHistogramSize()
  {
    if (m_histogramJoint->descriptor().width != m_image1Bins || m_histogramJoint->descriptor().height != m_image2Bins)
      m_histogramJoint->assign(TypedImage<unsigned int>::create(m_image1Bins, m_image2Bins, 1, 1));
    prepareTables(m_image1Bins, m_image2Bins);
  }

  void SimilarityMeasureMI_CPU::prepareTables(int bins1, int bins2) const
  {
    auto const threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
    bool const fits = m_threadHistograms.size() == threads &&
                      m_threadHistograms.front().size() == static_cast<std::size_t>(bins1) &&
                      m_threadHistograms.front().front().size() == static_cast<std::size_t>(bins2);
    if (fits)
      return;
    m_threadHistograms.assign(threads, Table(static_cast<std::size_t>(bins1),
                                             std::vector<std::uint32_t>(static_cast<std::size_t>(bins2), 0)));
  }

  void SimilarityMeasureMI_CPU::mergeTables(TypedImage<unsigned int>& joint, int bins1, int bins2) const
  {
    unsigned int* const counts = joint.pointer();
    // Each iteration owns one fixed bin, a column of the joint histogram, and gathers it from every table; one
    // region for all tables keeps the number of thread start-ups per evaluation small.
#pragma omp parallel for schedule(static)
    for (int b1 = 0; b1 < bins1; ++b1)
    {
      for (Table& table : m_threadHistograms)
      {
        std::vector<std::uint32_t>& row = table[static_cast<std::size_t>(b1)];
        for (int b2 = 0; b2 < bins2; ++b2)
        {
          counts[static_cast<std::size_t>(b1) + static_cast<std::size_t>(bins1) * static_cast<std::size_t>(b2)] +=
              row[static_cast<std::size_t>(b2)];
          row[static_cast<std::size_t>(b2)] = 0;
        }
      }
    }
  }

  SimilarityMeasureMI::Range SimilarityMeasureMI_CPU::computeMinMax(SharedImage* image) const
  {
    MemImage const* const memory = image ? image->mem() : nullptr;
    return memory ? binningRange(*memory) : Range{0.0, 0.0};
  }

  int SimilarityMeasureMI_CPU::binValue(double value, double min, double max, int bins) const
  {
    double const width = max - min;
    // A constant image (or a value that is not a number) falls into the first bin rather than into 0/0.
    if (!(width > 0.0) || std::isnan(value))
      return 0;
    double const bin = std::floor((value - min) / (width / bins));
    if (!(bin > 0.0))
      return 0;
    return bin >= bins - 1 ? bins - 1 : static_cast<int>(bin);
  }

  bool SimilarityMeasureMI_CPU::isInside(MemImage const& image, Eigen::Vector3d const& p) const
  {
    return p.x() >= 0.0 && p.x() < image.width() && p.y() >= 0.0 && p.y() < image.height() &&
           (image.slices() == 1 || (p.z() >= 0.0 && p.z() < image.slices()));
  }

  double SimilarityMeasureMI_CPU::compute(ImageTransformer const* transformer, unsigned long* /*overlapCount*/)
  {
    if (!image1() || !image2())
      return 0.0;
    MemImage const* const fixed = image1()->mem();
    MemImage const* const moving = image2()->mem();
    if (!fixed || !moving)
    {
      Log::write(Log::Error, "", "Failed to download images");
      return 0.0;
    }
    updateRanges();
    updateHistogramSize();
    auto* const joint = dynamic_cast<TypedImage<unsigned int>*>(m_histogramJoint->mem());
    if (!joint)
      return 0.0;
    joint->fill(0);

    if (!transformer && fixed->descriptor().size() != moving->descriptor().size())
    {
      // Pixel i meets pixel i only on one grid; anything else would read past the smaller image.
      Log::write(Log::Error, "", "Images of different sizes need a transformer to be compared");
      m_histogramJoint->setDirtyMem();
      return 0.0;
    }

    bool typedDone = false;
    if (!transformer && fixed->type() == moving->type())
    {
      Mask const* const mask1 = image1()->mask();
      Mask const* const mask2 = image2()->mask();
      int const bins = m_image1Bins == m_image2Bins ? m_image1Bins : 0;
      if (fixed->type() == PixelType::UnsignedShort)
      {
        auto const& f = static_cast<TypedImage<unsigned short> const&>(*fixed);
        auto const& m = static_cast<TypedImage<unsigned short> const&>(*moving);
        typedDone = true;
        if (bins == 4096)
          computeHistograms<unsigned short, 4096>(f, m, mask1, mask2, *joint);
        else if (bins == 1024)
          computeHistograms<unsigned short, 1024>(f, m, mask1, mask2, *joint);
        else if (bins == 256)
          computeHistograms<unsigned short, 256>(f, m, mask1, mask2, *joint);
        else
          typedDone = false;
      }
      else if (fixed->type() == PixelType::UnsignedByte && bins == 256)
      {
        computeHistograms<unsigned char, 256>(static_cast<TypedImage<unsigned char> const&>(*fixed),
                                              static_cast<TypedImage<unsigned char> const&>(*moving), mask1, mask2,
                                              *joint);
        typedDone = true;
      }
    }
    if (!typedDone)
      computeHistograms(*fixed, *moving, transformer, *joint);

    double const value = computeEntropy(*joint);
    m_histogramJoint->setDirtyMem();
    return value;
  }

  void SimilarityMeasureMI_CPU::computeHistograms(MemImage const& fixed, MemImage const& moving,
                                                  ImageTransformer const* transformer,
                                                  TypedImage<unsigned int>& joint) const
  {
    int const bins1 = m_image1Bins;
    int const bins2 = m_image2Bins;
    if (joint.width() != bins1 || joint.height() != bins2)
    {
      Log::write(Log::Error, "", "Mutual information: the joint histogram does not match the bin counts");
      return;
    }
    if (!transformer && fixed.descriptor().size() != moving.descriptor().size())
    {
      Log::write(Log::Error, "", "Images of different sizes need a transformer to be compared");
      return;
    }
    prepareTables(bins1, bins2);

    Range const range1 = binningRange(fixed);
    Range const range2 = binningRange(moving);
    Mask const* const mask1 = image1MaskEnabled() && image1() ? image1()->mask() : nullptr;
    Mask const* const mask2 = image2MaskEnabled() && image2() ? image2()->mask() : nullptr;
    // First touch of each mask on the calling thread, before the workers share it.
    if (mask1)
      mask1->maskValue(Eigen::Vector3i::Zero(), 0.0f);
    if (mask2)
      mask2->maskValue(Eigen::Vector3i::Zero(), 0.0f);

    ImageTransformer::Mapping const mapping = transformer ? transformer->mapping() : ImageTransformer::Mapping();
    bool const moving2D = moving.slices() == 1;
    countInThreadTables(m_threadHistograms, fixed.width(), fixed.height(), fixed.slices(),
                        [&](Table& table, int x, int y, int z)
                        {
                          double s1 = 0.0;
                          double s2 = 0.0;
                          Eigen::Vector3i voxel(x, y, z);
                          if (transformer)
                          {
                            Eigen::Vector3d const p = mapping(Eigen::Vector3d(x, y, z));
                            if (!isInside(moving, p))
                              return;
                            s1 = fixed.valueDouble(x, y, z, 0);
                            s2 = moving.interpolatedValue(p, 0);
                            voxel = Eigen::Vector3i(static_cast<int>(p.x()), static_cast<int>(p.y()),
                                                    moving2D ? 0 : static_cast<int>(p.z()));
                          }
                          else
                          {
                            s1 = fixed.valueDouble(x, y, z, 0);
                            s2 = moving.valueDouble(x, y, z, 0);
                          }
                          if (mask1 && mask1->maskValue(Eigen::Vector3i(x, y, z), static_cast<float>(s1)) == 0.0f)
                            return;
                          if (mask2 && mask2->maskValue(voxel, static_cast<float>(s2)) == 0.0f)
                            return;
                          int const b1 = binValue(s1, range1.first, range1.second, bins1);
                          int const b2 = binValue(s2, range2.first, range2.second, bins2);
                          ++table[static_cast<std::size_t>(b1)][static_cast<std::size_t>(b2)];
                        });
    mergeTables(joint, bins1, bins2);
  }

  template <class T, int N>
  void SimilarityMeasureMI_CPU::computeHistograms(TypedImage<T> const& fixed, TypedImage<T> const& moving,
                                                  Mask const* mask1, Mask const* mask2,
                                                  TypedImage<unsigned int>& joint) const
  {
    Mask const* const used1 = image1MaskEnabled() ? mask1 : nullptr;
    Mask const* const used2 = image2MaskEnabled() ? mask2 : nullptr;
    m_mask1Image = readableMaskImage(used1, fixed.descriptor().size());
    m_mask2Image = readableMaskImage(used2, moving.descriptor().size());
    if (m_mask1Image && m_mask2Image)
      computeHistograms<T, ExplicitMask, ExplicitMask, N>(fixed, moving, static_cast<ExplicitMask const*>(used1),
                                                          static_cast<ExplicitMask const*>(used2), joint);
    else if (m_mask1Image)
      computeHistograms<T, ExplicitMask, Mask, N>(fixed, moving, static_cast<ExplicitMask const*>(used1), used2, joint);
    else if (m_mask2Image)
      computeHistograms<T, Mask, ExplicitMask, N>(fixed, moving, used1, static_cast<ExplicitMask const*>(used2), joint);
    else
      computeHistograms<T, Mask, Mask, N>(fixed, moving, used1, used2, joint);
    m_mask1Image = nullptr;
    m_mask2Image = nullptr;
  }

  template <class T, class M1, class M2, int N>
  void SimilarityMeasureMI_CPU::computeHistograms(TypedImage<T> const& fixed, TypedImage<T> const& moving,
                                                  M1 const* mask1, M2 const* mask2,
                                                  TypedImage<unsigned int>& joint) const
  {
    static_assert(std::is_unsigned_v<T>, "the typed passes serve unsigned element types");
    if (joint.width() != N || joint.height() != N || fixed.descriptor().size() != moving.descriptor().size())
    {
      Log::write(Log::Error, "", "Mutual information: the typed pass needs one grid and an N × N histogram");
      return;
    }
    prepareTables(N, N);
    updateRanges();
    constexpr double r = static_cast<double>(std::numeric_limits<T>::max());
    auto const [scale1, offset1] = rescaling(m_fixedRange.value_or(Range{0.0, r}), r);
    auto const [scale2, offset2] = rescaling(m_movingRange.value_or(Range{0.0, r}), r);

    if (mask1)
      mask1->maskValue(Eigen::Vector3i::Zero(), 0.0f);
    if (mask2)
      mask2->maskValue(Eigen::Vector3i::Zero(), 0.0f);
    TypedImage<unsigned char> const* const maskImage1 = m_mask1Image;
    TypedImage<unsigned char> const* const maskImage2 = m_mask2Image;
    auto const inside = [](auto const* mask, TypedImage<unsigned char> const* maskImage, int x, int y, int z, T stored)
    {
      using Kind = std::remove_cv_t<std::remove_pointer_t<decltype(mask)>>;
      if (!mask)
        return true;
      if constexpr (std::is_same_v<Kind, ExplicitMask>)
        return maskImage->value(x, y, z, 0) != 0;
      else
        return mask->maskValue(Eigen::Vector3i(x, y, z), static_cast<float>(stored)) != 0.0f;
    };

    countInThreadTables(
        m_threadHistograms, fixed.width(), fixed.height(), fixed.slices(),
        [&](Table& table, int x, int y, int z)
        {
          T const s1 = fixed.value(x, y, z, 0);
          T const s2 = moving.value(x, y, z, 0);
          if (!inside(mask1, maskImage1, x, y, z, s1) || !inside(mask2, maskImage2, x, y, z, s2))
            return;
          T const t1 = castAndClamp<T>(static_cast<double>(s1) * scale1 + offset1);
          T const t2 = castAndClamp<T>(static_cast<double>(s2) * scale2 + offset2);
          ++table[static_cast<std::size_t>(binValue<T, N>(t1))][static_cast<std::size_t>(binValue<T, N>(t2))];
        });
    mergeTables(joint, N, N);
  }

  template void SimilarityMeasureMI_CPU::computeHistograms<unsigned char, 256>(TypedImage<unsigned char> const&,
                                                                               TypedImage<unsigned char> const&,
                                                                               Mask const*, Mask const*,
                                                                               TypedImage<unsigned int>&) const;
  template void SimilarityMeasureMI_CPU::computeHistograms<unsigned short, 256>(TypedImage<unsigned short> const&,
                                                                                TypedImage<unsigned short> const&,
                                                                                Mask const*, Mask const*,
                                                                                TypedImage<unsigned int>&) const;
  template void SimilarityMeasureMI_CPU::computeHistograms<unsigned short, 1024>(TypedImage<unsigned short> const&,
                                                                                 TypedImage<unsigned short> const&,
                                                                                 Mask const*, Mask const*,
                                                                                 TypedImage<unsigned int>&) const;
  template void SimilarityMeasureMI_CPU::computeHistograms<unsigned short, 4096>(TypedImage<unsigned short> const&,
                                                                                 TypedImage<unsigned short> const&,
                                                                                 Mask const*, Mask const*,
                                                                                 TypedImage<unsigned int>&) const;
} // namespace Tarvonix
