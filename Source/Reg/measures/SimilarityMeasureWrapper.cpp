// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureWrapper.h"

#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureLC2.h"
#include "Reg/measures/SimilarityMeasureLNCC.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <exception>
#include <string>

namespace Tarvonix
{
  namespace
  {
    /// The text of the exception being handled, for the debug line that replaces it.
    std::string currentExceptionText()
    {
      // Rethrowing here lets the catch-all handlers of compute and initMeasure share one
      // translation into text. Call this only while an exception is being handled: a bare throw
      // without one ends the program through std::terminate.
      try
      {
        throw;
      }
      catch (std::exception const& e)
      {
        return e.what();
      }
      catch (...)
      {
        return "unknown exception";
      }
    }
  } // namespace

  // The mode is stored as a plain number and is not checked here; initMeasure converts it to the
  // factory's type.
  SimilarityMeasureWrapper::SimilarityMeasureWrapper(SharedImage* image1, SharedImage* image2, int mode)
    : SimilarityMeasureImpl(image1, image2)
    , m_mode(mode)
  {
  }

  SimilarityMeasureWrapper::~SimilarityMeasureWrapper() = default;

  bool SimilarityMeasureWrapper::replaceImage(int which, SharedImage* image)
  {
    // Qualified calls: the base's replacement, not this class's override.
    auto const setBase = [this, which](SharedImage* i)
    { return which == 1 ? SimilarityMeasureImpl::setImage1(i) : SimilarityMeasureImpl::setImage2(i); };
    // Also covers null replacing null. The inner measure survives, along with any state it was
    // given, such as weights.
    if (image == (which == 1 ? image1() : image2()))
      return true;
    if (image && setBase(image))
    {
      // The inner measure holds the same image as the wrapper, so it normally accepts as the base did; one that
      // refuses would go on comparing the old image, so it is built again instead.
      bool const accepted = m_measure && (which == 1 ? m_measure->setImage1(image) : m_measure->setImage2(image));
      if (!accepted)
        m_measure.reset();
      return true;
    }
    // The inner measure was built for the old pair of images, so it goes before the base changes
    // them. The next initMeasure builds one for the new pair.
    m_measure.reset();
    // The wrapper takes any image: a null one first clears the base's image, which then takes the new one unchecked.
    setBase(nullptr);
    setBase(image);
    return true;
  }

  bool SimilarityMeasureWrapper::setImage1(SharedImage* image)
  {
    return replaceImage(1, image);
  }

  bool SimilarityMeasureWrapper::setImage2(SharedImage* image)
  {
    return replaceImage(2, image);
  }

  double SimilarityMeasureWrapper::compute(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    // Does nothing when a measure exists. After a failed creation it tries again on every
    // evaluation.
    initMeasure();
    // An image is missing or the creation failed. overlapCount is not written on this path, so
    // callers should initialise it.
    if (!m_measure)
      return 0.0;
    try
    {
      return m_measure->compute(transformer, overlapCount);
    }
    catch (...)
    {
      // The inner measure is kept after a failure, and the next evaluation uses it again.
      Log::write(Log::Debug, "", "The wrapped similarity measure failed: {}", currentExceptionText());
      return 0.0;
    }
  }

  bool SimilarityMeasureWrapper::supportsWeights() const
  {
    return m_measure && m_measure->supportsWeights();
  }

  // The wrapper stores no weights, so they must be given again after anything that drops the inner
  // measure, for example setMode with a new value.
  void SimilarityMeasureWrapper::setWeights(SharedImage const* weights1, SharedImage const* weights2)
  {
    if (!m_measure)
      initMeasure();
    if (m_measure)
      m_measure->setWeights(weights1, weights2);
  }

  void SimilarityMeasureWrapper::setMode(int mode)
  {
    // Setting the same mode again must not cost a rebuild, which would also lose the weights given
    // to the inner measure.
    if (mode == m_mode)
      return;
    m_measure.reset();
    m_mode = mode;
  }

  void SimilarityMeasureWrapper::setUseGPU(bool useGpu)
  {
    if (useGpu == m_useGpu)
      return;
    m_measure.reset();
    m_useGpu = useGpu;
  }

  void SimilarityMeasureWrapper::enableMasks(bool image1Mask, bool image2Mask)
  {
    // The wrapper's own switches are set even without an inner measure, because applySettings
    // reads them when one is built later.
    enableImage1Mask(image1Mask);
    enableImage2Mask(image2Mask);
    if (m_measure)
    {
      m_measure->enableImage1Mask(image1Mask);
      m_measure->enableImage2Mask(image2Mask);
    }
  }

  void SimilarityMeasureWrapper::setPatchSize(int size, int weighting, int absCorr)
  {
    m_patchSize = size;
    m_patchWeighting = weighting;
    m_patchAbsCorr = absCorr;
    // A dynamic_cast of a null pointer yields null, so no separate test for a missing measure is
    // needed. Measures of other types ignore the patch settings, which stay stored for a later
    // change of mode.
    if (auto* lncc = dynamic_cast<SimilarityMeasureLNCC*>(m_measure.get()))
      lncc->setPatchSize(size, weighting, absCorr);
    else if (auto* lc2 = dynamic_cast<SimilarityMeasureLC2*>(m_measure.get()))
      lc2->setPatchSize(size);
  }

  // Needs an existing inner measure, as it dereferences m_measure untested; initMeasure calls it
  // only after a successful creation.
  void SimilarityMeasureWrapper::applySettings()
  {
    m_measure->enableImage1Mask(image1MaskEnabled());
    m_measure->enableImage2Mask(image2MaskEnabled());
    if (auto* lncc = dynamic_cast<SimilarityMeasureLNCC*>(m_measure.get()))
      lncc->setPatchSize(m_patchSize, m_patchWeighting, m_patchAbsCorr);
    else if (auto* lc2 = dynamic_cast<SimilarityMeasureLC2*>(m_measure.get()))
      lc2->setPatchSize(m_patchSize);
  }

  void SimilarityMeasureWrapper::initMeasure()
  {
    // Returning early when a measure exists lets callers invoke this freely without losing its
    // state.
    if (m_measure || !image1() || !image2())
      return;
    try
    {
      SimilarityMeasureFactory const factory(static_cast<SimilarityMeasureFactory::Mode>(m_mode),
                                             m_useGpu ? Device::GL : Device::CPU);
      m_measure = factory.generate(image1(), image2());
    }
    catch (...)
    {
      // A later evaluation tries again; the line tells why the value meanwhile is 0.
      Log::write(Log::Debug, "", "The wrapper could not create its similarity measure: {}", currentExceptionText());
      m_measure.reset();
    }
    // The factory may also return null without throwing, hence the test. Settings made before the
    // measure existed reach it here.
    if (m_measure)
      applySettings();
  }

  SimilarityMeasureImpl* SimilarityMeasureWrapper::measure(bool create)
  {
    if (create)
      initMeasure();
    // The pointer lasts only as long as the inner measure: a new mode, a new device or a replaced
    // image can destroy it, so do not store it.
    return m_measure.get();
  }

  void SimilarityMeasureWrapper::configure(Properties const* properties)
  {
    if (!properties)
      return;
    // Read into a local and passed through the setter, which compares old with new and drops the
    // inner measure on a change. Reading straight into m_mode would leave a measure of the old
    // mode in use.
    int mode = m_mode;
    if (properties->param("mode", mode))
      setMode(mode);
    bool useGpu = m_useGpu;
    if (properties->param("gpu", useGpu))
      setUseGPU(useGpu);
    // A new patch setting requires no rebuild, so these go directly into the members. They must be
    // read before initMeasure, which passes them to a newly built measure.
    properties->param("patchSize", m_patchSize);
    properties->param("weighting", m_patchWeighting);
    properties->param("absCorr", m_patchAbsCorr);
    SimilarityMeasureImpl::configure(properties);
    initMeasure();
    if (m_measure)
      m_measure->configure(properties);
  }

  void SimilarityMeasureWrapper::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    properties->setParam("mode", m_mode);
    properties->setParamType("mode", PropertiesDetail::Enum);
    // Two parallel lists in the same order, so that the n-th key belongs to the n-th acronym;
    // modes 2 and 9 would give the keys 2,9. The parentheses around the conditional matter: +
    // binds tighter than ?:, and without them both strings would stay empty.
    std::string acronyms;
    std::string keys;
    for (SimilarityMeasureFactory::Mode const mode : SimilarityMeasureFactory::availableModes())
    {
      acronyms += (acronyms.empty() ? "" : ",") + SimilarityMeasureFactory::acronym(mode);
      keys += (keys.empty() ? "" : ",") + std::to_string(static_cast<int>(mode));
    }
    properties->setParamAttributes("mode", "values: '" + acronyms + "',keys: '" + keys + "'");
    properties->setParam("gpu", m_useGpu, true);
    // The last arguments match the members' initial values in the class: 3 for the size and 1 for
    // the other two.
    properties->setParam("patchSize", m_patchSize, 3);
    properties->setParam("absCorr", m_patchAbsCorr, 1);
    properties->setParam("weighting", m_patchWeighting, 1);
    if (m_measure)
      m_measure->configuration(properties);
    else
      SimilarityMeasureImpl::configuration(properties);
  }
} // namespace Tarvonix
