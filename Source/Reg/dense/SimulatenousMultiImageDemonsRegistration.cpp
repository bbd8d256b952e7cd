// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/SimulatenousMultiImageDemonsRegistration.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <memory>

namespace Tarvonix
{
  SimulatenousMultiImageDemonsRegistration::SimulatenousMultiImageDemonsRegistration(SharedImageSet* fixed,
                                                                                     SharedImageSet* moving)
    : DemonsImageRegistration(fixed, moving, true)
  {
  }

  SimulatenousMultiImageDemonsRegistration::~SimulatenousMultiImageDemonsRegistration() = default;

  bool SimulatenousMultiImageDemonsRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    // Sequences of volumes, else of 2-D images (the list's own fallback); a set of one frame is not a sequence, so
    // two single frames (volumes, else 2-D images) make a registration of one pair.
    std::vector<SharedImageSet*> sets = data.getImages(Data::ImageSet3D);
    if (sets.size() != 2)
      sets = data.getImages(Data::Image3D);
    if (sets.size() != 2 || data.size() != 2 || !sets[0] || !sets[1] || sets[0]->size() != sets[1]->size())
      return false;
    if (!algorithm)
      return true;
    auto registration = std::make_unique<SimulatenousMultiImageDemonsRegistration>(sets[0], sets[1]);
    if (!registration->complainAboutDeformationOnFixedImage())
      registration->setImage2(sets[1]);
    *algorithm = registration.release();
    return true;
  }
} // namespace Tarvonix
