// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/CropLabelMapAlgorithm.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>

namespace Tarvonix
{
  namespace
  {
    // Cuts a label map down to the parts that hold labels. `compute` scans the voxels once to
    // collect a bounding box per label value, widens the boxes by the margin, and lets `cropFrame`
    // copy each region into a frame with a matching pose. Depending on the mode, the boxes yield
    // one frame each or are merged into one. The result is stored only when it has a frame, and
    // `takeOutput` hands it over.
    constexpr std::string_view g_cropLabelMapCategory = "CropLabelMapAlgorithm";

    /// Inclusive voxel box.
    struct Box
    {
      // Starting with the largest `lo` and a `hi` of −1 lets the first added voxel set both
      // corners.
      Eigen::Vector3i lo = Eigen::Vector3i::Constant(std::numeric_limits<int>::max());
      Eigen::Vector3i hi = Eigen::Vector3i::Constant(-1);
      // Voxel coordinates are never negative, so one negative component of `hi` proves that
      // nothing was added.
      bool empty() const { return hi.x() < 0; }
      void add(int x, int y, int z)
      {
        lo = lo.cwiseMin(Eigen::Vector3i(x, y, z));
        hi = hi.cwiseMax(Eigen::Vector3i(x, y, z));
      }
    };

    /// The voxels of `box` of the map, keeping those that `keep` accepts (as 1 with `binary`), on a frame posed so
    /// that each voxel keeps its world position.
    template <class Keep>
    std::shared_ptr<SharedImage> cropFrame(SharedImage const& map, TypedImage<unsigned char> const& pixels,
                                           Box const& box, Keep keep, bool binary)
    {
      ImageDescriptor const& d = pixels.descriptor();
      // Both corners belong to the box, hence the extra one: 3 to 7 spans 5 voxels.
      Eigen::Vector3i const size = box.hi - box.lo + Eigen::Vector3i::Ones();
      auto cropped = std::make_unique<TypedImage<unsigned char>>(size.x(), size.y(), size.z(), 1);
      cropped->setSpacing(d.spacing, d.isMetric);
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            unsigned char const v = pixels.value(box.lo.x() + x, box.lo.y() + y, box.lo.z() + z);
            if (keep(v))
              cropped->setValue(binary ? 1 : v, x, y, z);
          }
      // Box centre in the map's image millimetres; the frame's image centre goes there.
      Eigen::Vector3d const centrePx = (box.lo + box.hi).cast<double>() / 2.0;
      // Voxel centres sit half a voxel in, and image millimetres count from the image centre. With
      // 10 voxels of 2 mm and a box from 2 to 5, the centre is 3.5, giving (3.5 + 0.5 − 5) · 2 =
      // −2 mm.
      Eigen::Vector3d const centreMm =
          ((centrePx.array() + 0.5 - d.size().cast<double>().array() / 2.0) * d.spacing.array()).matrix();
      Eigen::Matrix4d toMap = Eigen::Matrix4d::Identity();
      toMap.block<3, 1>(0, 3) = centreMm;
      auto frame = std::make_shared<SharedImage>(std::move(cropped));
      // The shift is in the map's image axes, so it is applied before the map's pose; the other
      // order would shift along world axes.
      frame->setMatrixToWorld(map.matrixToWorld() * toMap);
      frame->setModality(Data::LabelMap);
      return frame;
    }
  } // namespace

  CropLabelMapAlgorithm::CropLabelMapAlgorithm(SharedImageSet* labelMap)
    : m_labelMap(labelMap)
  {
  }

  CropLabelMapAlgorithm::~CropLabelMapAlgorithm() = default;

  bool CropLabelMapAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    SharedImageSet* const set = data.singleImageSet();
    // Looks at the pixel type alone; `compute` checks the channel count. Without an `algorithm`
    // pointer this only answers whether the data fits.
    if (!set || !set->get(-1) || set->get(-1)->descriptor().pixelType != PixelType::UnsignedByte)
      return false;
    if (algorithm)
      *algorithm = new CropLabelMapAlgorithm(set);
    return true;
  }

  void CropLabelMapAlgorithm::compute()
  {
    // Failure is assumed from the start, so every early return reports it.
    setStatus(Error);
    m_output.reset();
    SharedImage* const map = m_labelMap ? m_labelMap->get(-1) : nullptr;
    if (!map)
    {
      Log::write(Log::Error, g_cropLabelMapCategory, "There is no label map to crop");
      return;
    }
    // The cast also yields null when the frame has no pixels, so one test covers both cases.
    auto const* pixels = dynamic_cast<TypedImage<unsigned char> const*>(map->mem());
    if (!pixels || pixels->descriptor().channels != 1)
    {
      Log::write(Log::Error, g_cropLabelMapCategory, "The label map {} must have one channel of unsigned 8-bit labels",
                 m_labelMap->name());
      return;
    }

    ImageDescriptor const& d = pixels->descriptor();
    // Indexed directly by label value, one box for each of the 256 possible bytes. Entry 0 stays
    // empty because background is skipped.
    std::array<Box, 256> boxes;
    // A `p_label` of 0 or less accepts every label. One above 255 matches no voxel and ends in the
    // error for a map without labels.
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
          if (unsigned char const v = pixels->value(x, y, z); v != 0 && (p_label <= 0 || v == p_label))
            boxes[v].add(x, y, z);

    // Computed per axis, as spacing may differ: 5 mm at 2 mm spacing is 2.5, rounded up to 3
    // voxels. A negative margin becomes 0 and does not shrink the box.
    Eigen::Vector3i margin = (p_marginMm.value() / d.spacing.array()).ceil().cast<int>().max(0).matrix();
    if (d.slices == 1)
      margin.z() = 0;
    // Takes the box by value, so the recorded one stays tight. Near a border the margin is cut:
    // `lo` = 1 with a margin of 3 gives 0.
    auto const padded = [&](Box box)
    {
      box.lo = (box.lo - margin).cwiseMax(Eigen::Vector3i::Zero());
      box.hi = (box.hi + margin).cwiseMin(d.size() - Eigen::Vector3i::Ones());
      return box;
    };

    auto output = std::make_unique<SharedImageSet>();
    output->setName(m_labelMap->name() + " cropped");
    output->setModality(Data::LabelMap);
    if (p_oneFramePerLabel)
    {
      // Boxes of different labels may overlap, so the predicate keeps only the voxels of the
      // frame's own label.
      for (int label = 1; label < 256; ++label)
        if (!boxes[static_cast<std::size_t>(label)].empty())
          output->add(cropFrame(
              *map, *pixels, padded(boxes[static_cast<std::size_t>(label)]),
              [label](unsigned char v) { return v == label; }, p_binaryMasks));
    }
    else
    {
      Box all;
      for (Box const& box : boxes)
        if (!box.empty())
        {
          // Adding the two opposite corners of each box is enough to make `all` enclose it.
          all.add(box.lo.x(), box.lo.y(), box.lo.z());
          all.add(box.hi.x(), box.hi.y(), box.hi.z());
        }
      if (!all.empty())
        output->add(cropFrame(
            *map, *pixels, padded(all), [](unsigned char v) { return v != 0; }, p_binaryMasks));
    }
    if (output->empty())
    {
      Log::write(Log::Error, g_cropLabelMapCategory, "The label map {} holds no label", m_labelMap->name());
      return;
    }
    m_output = std::move(output);
    setStatus(Success);
  }

  OwningDataList CropLabelMapAlgorithm::takeOutput()
  {
    // The list stays empty when the last `compute` failed.
    OwningDataList list;
    if (m_output)
      list.add(std::move(m_output));
    return list;
  }
} // namespace Tarvonix
