// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/ImageResamplingAlgorithm.h"

#include "TarvonixLib/data/DataComponentList.h"
#include "TarvonixLib/processing/ImageSampling.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <cmath>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Puts the frames of an image set onto a new grid, in a new set or in place. `targetGrid`
    // works out size, spacing and pose from the reference set or from the mode, `resampleFrame`
    // adds the sampling options and leaves the pixel work to `ImageSampling`, and `compute` runs
    // this frame by frame. The grid is worked out anew for each frame, so frames of different
    // extent get different spacings when the dimensions are fixed. A new set waits in `m_output`
    // until `takeOutput` moves it out; the next `compute` clears it.
    constexpr char const* kResamplingCategory = "ImageResamplingAlgorithm";
  } // namespace

  ImageResamplingAlgorithm::ImageResamplingAlgorithm(SharedImageSet* input, SharedImageSet* reference)
    : m_input(input)
    , m_reference(reference)
  {
    // With a null or empty input both targets keep their initial ones.
    if (SharedImage const* focused = m_input && !m_input->empty() ? m_input->get(-1) : nullptr)
    {
      ImageDescriptor const& d = focused->descriptor();
      p_targetDimensions.setDefaultValue(d.size());
      p_targetDimensions = d.size();
      p_targetSpacing.setDefaultValue(d.spacing);
      p_targetSpacing = d.spacing;
    }
  }

  ImageResamplingAlgorithm::~ImageResamplingAlgorithm() = default;

  bool ImageResamplingAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    std::vector<SharedImageSet*> const sets = data.getImages();
    // The counts differ when some of the data is no image set: an image set next to other data has
    // size 2 but one set, and is refused.
    if (data.size() < 1 || data.size() > 2 || static_cast<int>(sets.size()) != data.size())
      return false;
    for (SharedImageSet const* set : sets)
      if (set->empty())
        return false;
    // A null `algorithm` makes the call a mere test. The order of the data matters: the first set
    // is the input, the second the reference.
    if (algorithm)
      *algorithm = new ImageResamplingAlgorithm(sets[0], sets.size() > 1 ? sets[1] : nullptr);
    return true;
  }

  void ImageResamplingAlgorithm::setTargetDimensions(Eigen::Vector3i const& dimensions)
  {
    p_targetDimensions = dimensions;
    p_resamplingMode = TargetDimensions;
  }

  void ImageResamplingAlgorithm::setTargetSpacing(double spacing)
  {
    setTargetSpacing(Eigen::Vector3d::Constant(spacing));
  }

  void ImageResamplingAlgorithm::setTargetSpacing(Eigen::Vector3d const& spacing)
  {
    p_targetSpacing = spacing;
    p_resamplingMode = TargetSpacing;
  }

  void ImageResamplingAlgorithm::configure(Properties const* properties)
  {
    if (!properties)
      return;
    Algorithm::configure(properties);
    // Read after the base class has handled the keys, so a single number has the last word. This
    // branch leaves the mode alone: the spacing counts only in mode 2.
    double isotropic = 0.0;
    if (properties->param("targetSpacing", isotropic))
      p_targetSpacing = Eigen::Vector3d::Constant(isotropic);
  }

  std::optional<ImageDescriptorWorld> ImageResamplingAlgorithm::targetGrid(SharedImage const& image) const
  {
    if (m_reference)
    {
      SharedImage const* grid = m_reference->get(-1);
      if (!grid || !grid->descriptor().isValid())
      {
        Log::write(Log::Error, kResamplingCategory, "The reference image has no pixels");
        return std::nullopt;
      }
      return grid->descriptorWorld();
    }

    // Only size and spacing of this copy change below; the matrix stays, which keeps the box
    // centred where it was.
    ImageDescriptorWorld grid = image.descriptorWorld();
    ImageDescriptor& d = grid.descriptor;
    Eigen::Vector3d const extent = d.extent();
    Eigen::Vector3i size = d.size();
    Eigen::Vector3d spacing = d.spacing;
    if (p_resamplingMode == TargetDimensions)
    {
      Eigen::Vector3i const& target = p_targetDimensions;
      // Also keeps the division below away from zero. Example: 100 voxels of 2 mm have an extent
      // of 200 mm, so 50 target voxels get 4 mm.
      if (target.minCoeff() < 1)
      {
        Log::write(Log::Error, kResamplingCategory, "Invalid target dimensions {} x {} x {}", target[0], target[1],
                   target[2]);
        return std::nullopt;
      }
      size = target;
      spacing = extent.cwiseQuotient(target.cast<double>());
    }
    else if (p_resamplingMode == TargetSpacing)
    {
      Eigen::Vector3d const& target = p_targetSpacing;
      // NaN compares false with <= 0 and infinity is positive, so finiteness needs its own test.
      if (!target.allFinite() || target.minCoeff() <= 0.0)
      {
        Log::write(Log::Error, kResamplingCategory, "Invalid target spacing {} x {} x {}", target[0], target[1],
                   target[2]);
        return std::nullopt;
      }
      for (int a = 0; a < 3; ++a)
      {
        // Without this a single slice 5 mm thick would become 5 slices at a target of 1 mm.
        if (size[a] == 1)
          continue;
        // The spacing is kept exactly and the box gives way: an extent of 100 mm at 3 mm gives 33
        // voxels, a box of 99 mm. An extent of 1 mm would round to 0 voxels, hence the minimum of
        // 1.
        size[a] = std::max(1, static_cast<int>(std::round(extent[a] / target[a])));
        spacing[a] = target[a];
      }
    }
    else
    {
      Log::write(Log::Error, kResamplingCategory, "Unknown resampling mode {}", p_resamplingMode.value());
      return std::nullopt;
    }
    d.width = size[0];
    d.height = size[1];
    d.slices = size[2];
    d.setSpacing(spacing, d.isMetric);
    return grid;
  }

  std::unique_ptr<SharedImage> ImageResamplingAlgorithm::processImage(SharedImage const& image,
                                                                      DataComponentList const& components) const
  {
    // Labels are judged by the image and the given components alone; `m_input` plays no part here.
    return resampleFrame(image, ImageSampling::holdsLabels(image, &components));
  }

  std::unique_ptr<SharedImage> ImageResamplingAlgorithm::resampleFrame(SharedImage const& image, bool labels) const
  {
    std::optional<ImageDescriptorWorld> const grid = targetGrid(image);
    if (!grid)
      return nullptr;
    ImageSampling::Options options;
    if (labels)
      options.interpolation = ImageSampling::Interpolation::Nearest;
    options.keepZeroValues = p_keepZeroValues;
    // The last argument leaves the deformation out of the sampling; the result carries it on
    // instead.
    return ImageSampling::resampleImage(image, *grid, options, false);
  }

  void ImageResamplingAlgorithm::compute()
  {
    m_output.clear();
    if (!m_input || m_input->empty())
    {
      Log::write(Log::Error, kResamplingCategory, "No image to resample");
      setStatus(InvalidInput);
      return;
    }
    // `targetGrid` fails only because of the reference, the mode or the targets, not because of
    // the frame, so one check covers all frames before the first is changed.
    if (!targetGrid(*m_input->get(-1)))
    {
      setStatus(InvalidInput);
      return;
    }

    // Stays null for a run in place, which then leaves `m_output` empty on success.
    std::unique_ptr<SharedImageSet> created;
    if (p_createNewImage)
      created = m_input->clone(SharedImageSet::CloneWithoutFrames);
    for (int i = 0; i < m_input->size(); ++i)
    {
      SharedImage& frame = *m_input->get(i);
      std::unique_ptr<SharedImage> resampled = resampleFrame(frame, ImageSampling::holdsLabels(*m_input, frame));
      if (!resampled)
      {
        // A partly filled new set is dropped here and does not reach `m_output`.
        setStatus(Error);
        return;
      }
      if (created)
      {
        // The new set starts without frames, so the frame added here has index i, which the
        // timestamp below relies on.
        created->add(std::shared_ptr<SharedImage>(std::move(resampled)));
        if (m_input->hasTimestamps())
          created->setTimestamp(m_input->timestamp(i), i);
      }
      else
        ImageSampling::adopt(frame, *resampled);
    }
    if (created)
    {
      created->setSelection(m_input->selection());
      m_output.add(std::move(created));
    }
    setStatus(Success);
  }

  OwningDataList ImageResamplingAlgorithm::takeOutput()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix
