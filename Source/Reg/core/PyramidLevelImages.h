// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/processing/ImagePyramid.h"

#include <memory>
#include <string>

namespace Tarvonix
{
  class SharedImageSet;

  /// An image set's current image and its mask at halved resolutions (`ImagePyramid`, smoothed before each
  /// halving), handed out as image sets of one level each, for the coarse levels of a registration. A mask of any
  /// kind goes down as its pixels (1 inside, nearest voxel), so that a coarse voxel is inside or not. The pyramids
  /// are made on the GPU: the GL context must be current on the calling thread.
  class TARVONIX_REG_EXPORT PyramidLevelImages
  {
  public:
    /// Levels 0 … count − 1 of the current image of `set` (fewer when it is too small; see `numberOfLevels`).
    PyramidLevelImages(SharedImageSet const& set, int count);
    ~PyramidLevelImages();
    PyramidLevelImages(PyramidLevelImages const&) = delete;
    PyramidLevelImages& operator=(PyramidLevelImages const&) = delete;

    int numberOfLevels() const { return m_pyramid.numberOfLevels(); }
    /// Whether a mask of the image could not follow it down the pyramid.
    bool maskLost() const { return m_maskLost; }

    /// A set holding level `index` with the name and modality of the original set and the level's mask when the
    /// image has one; null for a level the pyramid does not have.
    std::unique_ptr<SharedImageSet> set(int index) const;

  private:
    std::string m_name;
    Data::Modality m_modality;
    ImagePyramid m_pyramid;
    std::unique_ptr<ImagePyramid> m_maskPyramid;
    bool m_maskLost = false;
  };
} // namespace Tarvonix
