// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLNCC.h"

#include "TarvonixCore/Properties.h"

namespace Tarvonix
{
  namespace
  {
    // Shared by configuration and defaultConfiguration so that both publish one range. It is only
    // an attribute: setPatchSize and configure store what they get without checking it.
    constexpr char const* g_lnccPatchSizeAttributes = "min: 1, max: 10, suffix: ' px'";
  } // namespace

  SimilarityMeasureLNCC::SimilarityMeasureLNCC(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureImpl(image1, image2)
  {
  }

  void SimilarityMeasureLNCC::setPatchSize(int patchSize, int weighting, int absCorr)
  {
    m_patchSize = patchSize;
    m_weighting = weighting;
    m_absCorr = absCorr;
  }

  void SimilarityMeasureLNCC::configure(Properties const* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configure(properties);
    // Keys are read straight into the members, so the current values are the starting point and
    // not the defaults.
    properties->param("patchSize", m_patchSize);
    properties->param("weighting", m_weighting);
    properties->param("absCorr", m_absCorr);
  }

  void SimilarityMeasureLNCC::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configuration(properties);
    // The current value comes first, the default last: a patch size of 5 is written as 5 with
    // default 3. The defaults here must match the member initialisers.
    properties->setParam("patchSize", m_patchSize, 3);
    properties->setParamAttributes("patchSize", g_lnccPatchSizeAttributes);
    properties->setParam("weighting", m_weighting, 1);
    properties->setParam("absCorr", m_absCorr, 0);
  }

  void SimilarityMeasureLNCC::defaultConfiguration(Properties* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::defaultConfiguration(properties);
    // Being static, this has no members to read and repeats the defaults as literals; change them
    // together with the initialisers and with configuration.
    properties->setParam("patchSize", 3, 3);
    properties->setParamAttributes("patchSize", g_lnccPatchSizeAttributes);
    properties->setParam("weighting", 1, 1);
    properties->setParam("absCorr", 0, 0);
  }
} // namespace Tarvonix
