// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/AbstractImageRegistration.h"

#include "TarvonixLib/processing/PointCorrAlgorithm.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <cmath>

namespace Tarvonix
{
  namespace
  {
    // Holds what registrations share: the two image sets, the optional point correspondences, the
    // reported similarity and the check of the fixed set. This key names the sub-block that
    // configure reads and configuration writes, so both must use it for settings to survive a
    // round trip.
    constexpr char const* kPointCorrespondences = "Point Correspondences";
  } // namespace

  AbstractImageRegistration::AbstractImageRegistration(SharedImageSet* image1, SharedImageSet* image2)
    : m_image1(image1)
    , m_image2(image2)
  {
    setStatus(NotFinished);
  }

  // Defined here because the header only forward-declares PointCorrAlgorithm, and unique_ptr needs
  // the complete type to delete it.
  AbstractImageRegistration::~AbstractImageRegistration() = default;

  void AbstractImageRegistration::configure(Properties const* properties)
  {
    if (!properties)
      return;
    Properties const* block = properties->subProperties(kPointCorrespondences);
    if (!block)
      return;
    // Destroys the old algorithm before the new one is built; assignment alone would let both
    // exist over the same sets during construction.
    m_pointCorrAlgorithm.reset();
    // Receives the sets stored at this moment; setImage1 and setImage2 replace only the pointers
    // held here.
    m_pointCorrAlgorithm = std::make_unique<PointCorrAlgorithm>(m_image1, m_image2, true);
    m_pointCorrAlgorithm->configure(block);
  }

  void AbstractImageRegistration::configuration(Properties* properties) const
  {
    if (!properties || !m_pointCorrAlgorithm)
      return;
    m_pointCorrAlgorithm->configuration(properties->addSubProperties(kPointCorrespondences));
  }

  ResultValues AbstractImageRegistration::resultValues() const
  {
    ResultValues result;
    // NaN and infinity both leave the result empty.
    if (double const best = bestSimilarityValue(); std::isfinite(best))
      result.values.push_back({"final similarity", best});
    return result;
  }

  bool AbstractImageRegistration::complainAboutDeformationOnFixedImage()
  {
    if (m_image1 && m_image1->deformation(-1))
    {
      Log::write(Log::Error, "",
                 "Cannot register with a deformation on the fixed image. Either make it the moving one or remove "
                 "this deformation.");
      setStatus(InvalidInput);
      return true;
    }
    // An InvalidInput set earlier also counts as a refusal, although nothing is logged for it
    // here.
    return status() == InvalidInput;
  }
} // namespace Tarvonix
