// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

#include <memory>

namespace Tarvonix
{
  /// A measure chosen by factory mode and device that builds the real measure from `SimilarityMeasureFactory` only
  /// when it is first needed (both images set) and rebuilds it after a change of mode, device or image geometry.
  /// Every evaluation is forwarded to that inner measure; the wrapper computes nothing itself.
  ///
  /// Parameters: "mode" (int, the factory mode, a choice among the registered modes), "gpu" (bool, default true:
  /// device GL, else CPU), "patchSize" (default 3), "weighting" (default 1) and "absCorr" (default 1), the patch
  /// settings handed to an inner LNCC measure (all three) or LC2 measure (the size), and the mask switches.
  ///
  /// The inner measure is created by `initMeasure()`, reached from `compute`, `setWeights` (when there is none),
  /// `configure` and `measure(true)`. A failed creation or evaluation is logged at debug level and leaves no
  /// measure, or the value 0. Weight images are not kept: they reach only the inner measure that exists when they
  /// are given. One thread at a time; a GL inner measure needs the GL context of its thread.
  class TARVONIX_REG_EXPORT SimilarityMeasureWrapper : public SimilarityMeasureImpl
  {
  public:
    /// Either image may be null; no inner measure is created here.
    SimilarityMeasureWrapper(SharedImage* image1, SharedImage* image2, int mode);
    ~SimilarityMeasureWrapper() override;

    /// Reads "mode" and "gpu" (a different value drops the inner measure), the patch settings, the mask switches;
    /// then creates the inner measure when it can and lets it read the same tree. Nothing for null.
    void configure(Properties const* properties) override;
    /// Writes "mode" (with the registered modes as choices), "gpu", "patchSize", "absCorr", "weighting", then the
    /// inner measure's configuration, or the mask switches without one. Nothing for null.
    void configuration(Properties* properties) const override;

    /// Stores the image and returns true. The same pointer changes nothing; an image the current geometry accepts
    /// is handed to the inner measure, which is dropped (and built again later) when it refuses; null or an image
    /// of another geometry drops the inner measure.
    bool setImage1(SharedImage* image) override;
    /// The same for image 2.
    bool setImage2(SharedImage* image) override;

    /// The inner measure's value; 0 when none can be built or its evaluation throws.
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    /// The inner measure's answer; false while there is none (no measure is built for the question).
    bool supportsWeights() const override;
    /// Builds the inner measure when there is none, then hands it both weights; nothing without one.
    void setWeights(SharedImage const* weights1, SharedImage const* weights2) override;

    /// A different value drops the inner measure.
    void setMode(int mode);
    void setUseGPU(bool useGpu);
    /// Sets the wrapper's mask switches and those of the inner measure, when there is one.
    void enableMasks(bool image1Mask, bool image2Mask);
    /// Stores the patch settings and hands them to an inner LNCC measure (all three) or LC2 measure (the size).
    void setPatchSize(int size, int weighting, int absCorr);

    int mode() const { return m_mode; }
    bool useGPU() const { return m_useGpu; }
    int patchSize() const { return m_patchSize; }
    int patchWeighting() const { return m_patchWeighting; }
    int patchAbsCorr() const { return m_patchAbsCorr; }

    /// Builds the inner measure from the factory when there is none and both images are set.
    void initMeasure();
    /// The inner measure (still owned by the wrapper), built first with `create`; null when there is none.
    SimilarityMeasureImpl* measure(bool create);

  private:
    /// `setImage1` (which = 1) or `setImage2` (which = 2).
    bool replaceImage(int which, SharedImage* image);
    void applySettings();

    bool m_useGpu = true;
    int m_mode;
    int m_patchSize = 3;
    int m_patchWeighting = 1;
    int m_patchAbsCorr = 1;
    std::unique_ptr<SimilarityMeasureImpl> m_measure;
  };
} // namespace Tarvonix
