// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/PolyRigidImageRegistration.h"

#include "Reg/core/GlPolyRigidDeformation.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/processing/ImageProcessing.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/Timer.h"

#include <cmath>

namespace Tarvonix
{
  namespace
  {
    // Registers a moving image set to a fixed one with a poly-rigid deformation, leaving the
    // optimisation itself to the base class. `initializeTransformationModel` makes sure that the
    // moving set carries the deformation and sets the status that `compute` tests before it
    // starts. `compute` then runs the base once or once per pyramid level, and all levels work on
    // one deformation object, through which the result of one reaches the next. What a run changes
    // for its own use, pixels and the pre-application flag, is undone by scope guards.
    constexpr char const* kDownsamplingLayers = "downsamplingLayers";

    /// Keeps the pixels of a set's focused image and puts them back into the same image when it goes, so that the
    /// pyramid levels never outlive the run, whether it ends normally or by an exception.
    class FocusedPixelsGuard
    {
    public:
      explicit FocusedPixelsGuard(SharedImageSet& set)
        : m_image(set.getShared(-1))
        , m_original(m_image ? m_image->clone() : nullptr)
      {
      }
      ~FocusedPixelsGuard()
      {
        if (m_image && m_original)
          m_image->assign(*m_original);
      }
      FocusedPixelsGuard(FocusedPixelsGuard const&) = delete;
      FocusedPixelsGuard& operator=(FocusedPixelsGuard const&) = delete;

      /// Replaces the image's pixels by the original ones reduced by `factor` along each axis (block means).
      void downsample(int factor)
      {
        if (!m_image || !m_original || !m_original->mem())
          return;
        // A single-slice image is reduced in plane only: factor 4 means 4 × 4 × 1 for it, but 4 ×
        // 4 × 4 for a volume.
        int const fz = m_original->descriptor().slices > 1 ? factor : 1;
        // Starts from the kept original, not from the current pixels, so that factors do not
        // multiply up: 4 followed by 2 gives half the resolution, not an eighth.
        m_image->assign(ImageProcessing::createDownsampled(*m_original->mem(), factor, factor, fz, false,
                                                           ImageProcessing::ReductionMean));
      }

    private:
      // Must stay declared before `m_original`: members are initialised in this order, and the
      // clone is taken through this pointer.
      std::shared_ptr<SharedImage> m_image;
      std::unique_ptr<SharedImage> m_original;
    };

    /// Switches the pre-application on for one run and off again afterwards.
    class ForcedPreApplication
    {
    public:
      ForcedPreApplication(ParametricImageRegistration& registration, bool force)
        : m_registration(registration)
        , m_forced(force)
      {
        if (m_forced)
          m_registration.setPreApplyTransformation(true);
      }
      ~ForcedPreApplication()
      {
        // False is the earlier value, not just a default: `compute` forces the flag only when it
        // found it off.
        if (m_forced)
          m_registration.setPreApplyTransformation(false);
      }
      ForcedPreApplication(ForcedPreApplication const&) = delete;
      ForcedPreApplication& operator=(ForcedPreApplication const&) = delete;

    private:
      ParametricImageRegistration& m_registration;
      bool m_forced;
    };
  } // namespace

  PolyRigidImageRegistration::PolyRigidImageRegistration(SharedImageSet* fixed, SharedImageSet* moving,
                                                         SharedImageSet* labels)
    : ParametricDeformableRegistration(fixed, moving)
    , m_segmentLabelSet(labels)
  {
  }

  PolyRigidImageRegistration::~PolyRigidImageRegistration() = default;

  bool PolyRigidImageRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return ParametricDeformableRegistration::createCompatible<GlPolyRigidDeformation, PolyRigidImageRegistration>(
        data, algorithm);
  }

  void PolyRigidImageRegistration::configure(Properties const* properties)
  {
    if (!properties)
      return;
    properties->param(kDownsamplingLayers, m_downsamplingLayers);
    ParametricDeformableRegistration::configure(properties);
  }

  void PolyRigidImageRegistration::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    properties->setParam(kDownsamplingLayers, m_downsamplingLayers);
    ParametricDeformableRegistration::configuration(properties);
  }

  void PolyRigidImageRegistration::initializeTransformationModel()
  {
    SharedImageSet* const moving = image2();
    if (!image1() || !moving || complainAboutDeformationOnFixedImage())
      return;
    setStatus(NotFinished);
    // A poly-rigid deformation already there wins over the label set and keeps its current
    // parameters.
    if (dynamic_cast<GlPolyRigidDeformation*>(moving->deformation(-1)))
    {
      setStatus(Success);
      return;
    }
    if (m_segmentLabelSet)
    {
      moving->setDeformation(std::make_shared<GlPolyRigidDeformation>(*m_segmentLabelSet, *moving), -1);
      if (dynamic_cast<GlPolyRigidDeformation*>(moving->deformation(-1)))
      {
        setStatus(Success);
        return;
      }
    }
    setStatus(Error);
    Log::write(Log::Error, "", "Missing polyrigid deformation");
  }

  void PolyRigidImageRegistration::compute()
  {
    // A range test that relies on the order of the status values; both ends, `NotFinished` and
    // `Error`, are let through.
    if (!image1() || !image2() || status() < NotFinished || status() > Error)
      return;
    Timer timer;
    // There is no CPU form of the deformation: a CPU measure would compare the undeformed image with every
    // candidate and optimise a constant. The GPU warp onto the reference grid gives it the deformed image.
    bool const cpuMeasure = similarityMeasureFactory().device() == Device::CPU && !preApplyTransformation();
    if (cpuMeasure)
      Log::write(Log::Warning, "",
                 "The poly-rigid deformation exists on the GPU only: the moving image is warped on the GPU before "
                 "every evaluation of the CPU similarity measure");
    // Needs a name to live until `compute` returns: an unnamed temporary would switch the flag off
    // again before the run starts.
    ForcedPreApplication const preApplication(*this, cpuMeasure);

    if (m_downsamplingLayers < 1)
      ParametricDeformableRegistration::compute();
    else
      computePyramid();
    Log::write(Log::Info, "", "Registration completed in {}", timer.getPassedMs() / 1000.0);
  }

  void PolyRigidImageRegistration::computePyramid()
  {
    // `compute` has checked both sets for null. This pointer keeps the deformation alive through
    // all levels.
    std::shared_ptr<Deformation> const deformation = image2()->sharedDeformation(-1);
    FocusedPixelsGuard fixedPixels(*image1());
    FocusedPixelsGuard movingPixels(*image2());
    // Coarse to fine: 2 layers give n = 2, 1, 0 and so factors 4, 2, 1, the last level having the
    // full resolution.
    for (int n = m_downsamplingLayers; n >= 0; --n)
    {
      int const factor = 1 << n;
      fixedPixels.downsample(factor);
      movingPixels.downsample(factor);
      // Set again after the pixels were replaced, so that the base finds the same object, with the
      // motions of the coarser level, whatever the replacement did to it.
      image2()->setDeformation(deformation, -1);
      ParametricDeformableRegistration::compute();
    }
  }
} // namespace Tarvonix
