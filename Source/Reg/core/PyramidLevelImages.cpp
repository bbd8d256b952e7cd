// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/PyramidLevelImages.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

namespace Tarvonix
{
  // Builds the pyramids of an image and its mask once, then wraps single levels as image sets on
  // request. The image's pyramid decides which levels exist. The mask is first turned into
  // explicit pixels; if that fails, or its pyramid has another number of levels, `set` hands out
  // every level without a mask.
  PyramidLevelImages::PyramidLevelImages(SharedImageSet const& set, int count)
    : m_name(set.name())
    , m_modality(set.modality())
    , m_pyramid(set.getShared(-1), true, false, true)
  {
    m_pyramid.createLevels(count);
    SharedImage const& image = *set.get(-1);
    if (!image.mask())
      return;
    std::unique_ptr<ExplicitMask> const pixels = image.mask()->createExplicitMask(image);
    if (!pixels)
    {
      m_maskLost = true;
      return;
    }
    m_maskPyramid = std::make_unique<ImagePyramid>(pixels->sharedMaskImage(), false, true, true);
    // All or nothing: with 4 image levels and 3 mask levels no level gets a mask, rather than the
    // first three only.
    if (m_maskPyramid->createLevels(count) != m_pyramid.numberOfLevels())
      m_maskLost = true;
  }

  PyramidLevelImages::~PyramidLevelImages() = default;

  std::unique_ptr<SharedImageSet> PyramidLevelImages::set(int index) const
  {
    std::shared_ptr<SharedImage> const level = m_pyramid.sharedLevel(index);
    if (!level)
      return nullptr;
    if (m_maskPyramid && !m_maskLost)
      if (std::shared_ptr<SharedImage> const mask = m_maskPyramid->sharedLevel(index))
      {
        // The mask is read on the CPU, possibly by several threads: download it once here.
        mask->syncMem();
        level->setMask(std::make_shared<ExplicitMask>(mask));
      }
    auto set = std::make_unique<SharedImageSet>(level);
    set->setName(m_name);
    set->setModality(m_modality);
    return set;
  }
} // namespace Tarvonix
