// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLC2.h"

#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <sstream>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* g_lc2PatchSizeAttributes = "min: 1, max: 10, suffix: ' px'";
  } // namespace

  SimilarityMeasureLC2::SimilarityMeasureLC2(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureImpl(image1, image2)
  {
  }

  void SimilarityMeasureLC2::setPatchSize(int patchSize)
  {
    // Stored first, because the check reads the member.
    m_patchSize = patchSize;
    checkPatchsizeAndSpacing();
  }

  void SimilarityMeasureLC2::checkPatchsizeAndSpacing() const
  {
    if (!image1() || !image2())
      return;
    ImageDescriptor const& d1 = image1()->descriptor();
    ImageDescriptor const& d2 = image2()->descriptor();
    if (!d1.isMetric || !d2.isMetric || d1.channels > 1)
      return;
    // Patch width in millimetres along image 1's finest axis. A spacing of 0.2 mm and radius 3
    // give 0.2 × 7 = 1.4 mm; against a 1 mm spacing in image 2 the ratio 1.4 is below 2 and warns,
    // while radius 5 gives 2.2 mm and does not.
    double const extent = d1.spacing.minCoeff() * (2.0 * m_patchSize + 1.0);
    double const other = d2.spacing.minCoeff();
    // The level is tested here so that the message is not built when warnings are off. A ratio of
    // exactly 2 passes.
    if (extent / other < 2.0 && Log::isEnabled(Log::Warning, ""))
    {
      // Default stream formatting: six significant digits.
      std::ostringstream message;
      message << "LC2 Similarity Metric: Small patch size of " << extent
              << " mm may result in limited convergence given other image has a spacing of no less than " << other
              << " mm. Try resampling the image or increase patch size.";
      Log::log(Log::Warning, "", message.str());
    }
  }

  void SimilarityMeasureLC2::configure(Properties const* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configure(properties);
    // Written straight to the member, bypassing `setPatchSize`, hence the explicit check
    // afterwards. It runs even when the key is absent, against the radius already held.
    properties->param("patchSize", m_patchSize);
    checkPatchsizeAndSpacing();
  }

  void SimilarityMeasureLC2::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configuration(properties);
    properties->setParam("patchSize", m_patchSize, 3);
    // The same attribute string as in `defaultConfiguration`, so current and default settings
    // describe the same range.
    properties->setParamAttributes("patchSize", g_lc2PatchSizeAttributes);
  }

  void SimilarityMeasureLC2::defaultConfiguration(Properties* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::defaultConfiguration(properties);
    properties->setParam("patchSize", 3, 3);
    properties->setParamAttributes("patchSize", g_lc2PatchSizeAttributes);
  }
} // namespace Tarvonix
