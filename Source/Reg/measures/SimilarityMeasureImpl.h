// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/IntensityDerivative.h"
#include "Reg/measures/KernelPixels.h"
#include "Reg/measures/PixelTypeSet.h"
#include "Reg/measures/SimilarityMeasureRegistry.h"

#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Configurable.h"
#include "TarvonixCore/Log.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Tarvonix
{
  class ImageTransformer;
  class Properties;
  class SharedImage;
  namespace GL
  {
    class MultiAbstractInclude;
    class Program;
  } // namespace GL

  /// Base of every similarity measure: compares image 1 (fixed, whose pixel grid is sampled) with image 2
  /// (moving, sampled through an `ImageTransformer`) and returns one double that grows with similarity.
  ///
  /// Calling order: construct with both images (GPU measures build their GL objects then, on the GL thread);
  /// optionally `configure` and `setWeights`; then any number of `compute` calls, with `setImage1`/`setImage2`
  /// between them to point the measure at other images of the same geometry.
  ///
  /// Parameters: "useImg1Mask" and "useImg2Mask" (bool, default true) switch the images' masks on and off.
  /// Masks: a measure applies the mask an image carries at the time of `compute` while its switch is on (GPU
  /// measures through GLSL includes named "mask1" and "mask2", see `initMaskInclude`).
  ///
  /// Images and weight images are borrowed, never deleted. One thread at a time; GL members need a current
  /// context.
  class TARVONIX_REG_EXPORT SimilarityMeasureImpl : public Configurable
  {
  public:
    /// Either image may be null; both mask switches on, no includes, no weights.
    SimilarityMeasureImpl(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureImpl() override;
    SimilarityMeasureImpl(SimilarityMeasureImpl const&) = delete;
    SimilarityMeasureImpl& operator=(SimilarityMeasureImpl const&) = delete;

    /// Reads "useImg1Mask" and "useImg2Mask"; a missing key leaves its switch. Nothing for null.
    void configure(Properties const* properties) override;
    /// Writes "useImg1Mask" and "useImg2Mask" (default true). Nothing for null.
    void configuration(Properties* properties) const override;
    /// "useImg1Mask" = "useImg2Mask" = true; measures with parameters of their own begin theirs with this one.
    static void defaultConfiguration(Properties* properties);

    /// Replaces image 1. A non-null image that is not `Image::compatible` with a non-null current one is refused
    /// (false, nothing changes). When the mask changes to one that cannot serve the GPU include (no mask, or one
    /// without a GL form) the warning "Similarity measure image update with incompatible mask" is logged.
    virtual bool setImage1(SharedImage* image);
    /// The same for image 2.
    virtual bool setImage2(SharedImage* image);
    virtual SharedImage* image1() const { return m_image1; }
    virtual SharedImage* image2() const { return m_image2; }

    /// Tells that image 2 is `source` warped onto image 1's grid before each evaluation (a registration's buffer
    /// for the measures that compare on one grid); null when image 2 is itself the moving image. The warped values
    /// change with the pose (interpolation blends the brightest and darkest voxels, and 0 where the source does not
    /// reach), so a measure that brings image 2's values into a range takes that range from the source.
    void setImage2Source(SharedImage const* source) { m_image2Source = source; }
    /// The image whose values image 2 holds: the source set above, else image 2.
    SharedImage const* image2ValueSource() const { return m_image2Source ? m_image2Source : image2(); }

    void enableImage1Mask(bool enabled) { m_useImage1Mask = enabled; }
    void enableImage2Mask(bool enabled) { m_useImage2Mask = enabled; }
    bool image1MaskEnabled() const { return m_useImage1Mask; }
    bool image2MaskEnabled() const { return m_useImage2Mask; }

    /// The similarity of the two images. With a transformer, fixed pixel (x, y, z) is compared with the moving
    /// position the transformer gives for it; with null, both images share one grid and pixel i meets pixel i.
    /// When `overlapCount` is not null, a measure that counts writes the number of pixel pairs that entered.
    virtual double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) = 0;
    /// Whether the measure uses weight images.
    virtual bool supportsWeights() const = 0;
    /// Whether a GPU measure takes double images with values beyond the float range (it brings them into that
    /// range before its single-precision work), so that they are judged by their double values. False by default:
    /// a GPU measure reads a double image as floats, where such values are infinite.
    virtual bool readsDoublesBeyondFloat() const { return false; }
    /// Why a `compute` since construction or `clearFailure` could not evaluate the images ("LNCC on the CPU takes
    /// only 2-D images"); empty while every evaluation succeeded. A registration fails on it rather than optimise a
    /// constant.
    std::string const& failure() const { return m_failure; }
    void clearFailure() { m_failure.clear(); }
    /// What the measure's failures call its images ("fixed" and "moving" by default); a registration whose
    /// reference is its moving set swaps them.
    void setImageNames(MeasuredImageNames names) { m_imageNames = std::move(names); }
    MeasuredImageNames const& imageNames() const { return m_imageNames; }
    /// Records `reason` as the failure, logs it as an error when it differs from the one recorded (a registration
    /// evaluates thousands of times), and gives the 0 that `compute` returns. For measures and their typed passes;
    /// const, since checks of what a measure accepts record it too.
    double fail(std::string reason, char const* category = "") const;
    /// For an evaluation that the images leave undefined at the pose evaluated (no pixel pair entered: see
    /// `failWithoutOverlap`; or the pairs that entered hold one value of an image, where a correlation has no
    /// value): records `reason` as the pose failure of the evaluation and, unless pose failures are tolerated,
    /// fails with it as `fail` does. Gives the 0 that `compute` returns.
    double failAtPose(std::string reason) const;
    /// `failAtPose` with `noOverlapReason()`; the measures call it when no pixel pair entered an evaluation.
    double failWithoutOverlap() const { return failAtPose(noOverlapReason()); }
    /// Why no pixel pair entered: "the images do not overlap: fixed spans [x0, x1] × [y0, y1] × [z0, z1] mm,
    /// moving …" (the world boxes of the images' voxel grids at their current poses, by `imageNames`) when the boxes
    /// lie apart; otherwise "the moving image has no finite voxel", "the fixed image is constant (every finite voxel
    /// is 0)" (a local measure finds no window with a spread), or "the images overlap in too few voxels (0) to
    /// compare" (masks or non-finite voxels leave nothing where they meet).
    std::string noOverlapReason() const;
    /// Why a correlation has no value where the images overlap in `count` voxels and image `name` holds one value
    /// over them: "the images overlap in too few voxels (1) to compare", or "the fixed image is constant over the
    /// 120 voxels where the images overlap".
    static std::string constantOverlapReason(std::string const& name, std::uint64_t count);
    /// The reason of the last `failAtPose` since construction or `clearPoseFailure`; empty when none.
    std::string const& poseFailure() const { return m_poseFailure; }
    void clearPoseFailure() { m_poseFailure.clear(); }
    /// With true, `failAtPose` records the pose failure only: a registration whose optimiser may step through
    /// poses without overlap turns it back there and judges the run by its start and its result.
    void setPoseFailuresTolerated(bool tolerated) { m_poseFailuresTolerated = tolerated; }
    bool poseFailuresTolerated() const { return m_poseFailuresTolerated; }
    /// The measure as a function of the moved intensities of its current images, for the passes that
    /// differentiate a registration's cost (see `IntensityDerivative`); empty for a measure without one, or when
    /// the measure could not evaluate its current images. Read once per run: it takes what it needs (bins,
    /// intensity ranges, switches) at the call.
    virtual std::optional<IntensityDerivative> intensityDerivative() const { return std::nullopt; }
    /// Stores both weight images (also nulls). Setting one on a measure that does not support weights logs an
    /// error (category "SimilarityMeasureImpl") and stores it anyway. When a weight image appears where there was
    /// none, or goes, `weightDefinesChanged` is called after storing.
    virtual void setWeights(SharedImage const* weights1, SharedImage const* weights2);
    SharedImage const* weights1() const { return m_weights1; }
    SharedImage const* weights2() const { return m_weights2; }

    /// GPU support: creates the mask includes of the images' current masks ("mask1", "mask2") and adds them to
    /// the program. A mask without GL form is reported ("The current mask of image1 does not implement an OpenGL
    /// interface"). Nothing for a null program.
    void initMaskInclude(GL::Program* program);
    /// GPU support, before every run with the program enabled: brings the includes in line with the images'
    /// current masks (adding, replacing or removing them), lets them set their uniforms and sets "useImage1Mask"
    /// and "useImage2Mask". Nothing for a null program.
    void setMaskIncludeArguments(GL::Program* program);
    /// GPU support: enables the program and sets the transformer's mapping into it. A moving deformation without a
    /// GPU form cannot be evaluated: the program is disabled again, the error logged and false returned.
    static bool enableWithTransformer(GL::Program& program, ImageTransformer const* transformer);
    /// "#define PATCHBASED\n" with the flag, then "#define HAS_WEIGHTS1\n" / "#define HAS_WEIGHTS2\n" for the
    /// weight images that are set; empty when none applies.
    std::string glDefines(bool patchBased) const;
    /// GPU support: binds the GL forms of the weight images that are set to the samplers "fixedWeightsImg" and
    /// "movingWeightsImg" (a weight image without GL form binds nothing).
    void setWeightArguments(GL::Program& program) const;

    /// The mask includes (null when the image has none), for inspection.
    std::shared_ptr<GL::MultiAbstractInclude> const& maskInclude1() const { return m_maskInclude1; }
    std::shared_ptr<GL::MultiAbstractInclude> const& maskInclude2() const { return m_maskInclude2; }

    /// Calls `measure.computeTyped<F, M>` for the pixel types of the two CPU images, any pairing of
    /// `PixelTypeSet::cpuKernels()` (the 8- and 16-bit integers and float). Any other pair fails with
    /// "Incompatible Data type combination" and gives 0 without writing the overlap count.
    template <class Measure>
    static double callTyped(Measure& measure, MemImage const& image1, MemImage const& image2,
                            ImageTransformer const* transformer, unsigned long* overlapCount);

  protected:
    /// Forgets what the measure kept of its images' pixels (ranges, copies), keyed by an image's address and
    /// revision: `setImage1` and `setImage2` call it, since an image set anew may sit at the address of the one
    /// before, at its revision. Measures that keep more forget it too, and call this.
    virtual void forgetKeptImageData();
    /// The CPU pixels of `image` (one of the pair) as the CPU kernels read them: its own, or a float copy made once
    /// per revision when its type is none of `PixelTypeSet::cpuKernels` (see `KernelPixels`). Null without pixels,
    /// and for a double image beyond the float range, which fails the measure with that reason.
    MemImage const* kernelPixels(SharedImage* image) const;
    /// Called by `setWeights` when the weight defines of `glDefines` changed; GPU measures whose program
    /// reads the weights rebuild it. Nothing by default.
    virtual void weightDefinesChanged() {}

  private:
    bool replaceImage(SharedImage*& current, SharedImage* image, std::shared_ptr<GL::MultiAbstractInclude>& include,
                      char const* prefix);
    void syncMaskInclude(GL::Program& program, SharedImage const* image,
                         std::shared_ptr<GL::MultiAbstractInclude>& include, char const* prefix);

    SharedImage* m_image1 = nullptr;
    SharedImage* m_image2 = nullptr;
    SharedImage const* m_image2Source = nullptr;
    bool m_useImage1Mask = true;
    bool m_useImage2Mask = true;
    std::shared_ptr<GL::MultiAbstractInclude> m_maskInclude1;
    std::shared_ptr<GL::MultiAbstractInclude> m_maskInclude2;
    SharedImage const* m_weights1 = nullptr;
    SharedImage const* m_weights2 = nullptr;
    mutable std::string m_failure;     ///< a diagnostic record, not the measure's state
    mutable std::string m_poseFailure; ///< the same for failures at a pose
    bool m_poseFailuresTolerated = false;
    MeasuredImageNames m_imageNames;
    mutable KernelPixels m_kernelPixels; ///< a cache of converted pixels, not the measure's state
  };

  template <class Measure>
  double SimilarityMeasureImpl::callTyped(Measure& measure, MemImage const& image1, MemImage const& image2,
                                          ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    double value = 0.0;
    bool const typed = PixelTypeSet::visitCpuMeasureImage(
        image1,
        [&]<class F>(TypedImage<F> const& fixed)
        {
          if (!PixelTypeSet::visitCpuMeasureImage(
                  image2, [&]<class M>(TypedImage<M> const& moving)
                  { value = measure.computeTyped(fixed, moving, transformer, overlapCount); }))
            value = measure.fail("Incompatible Data type combination");
        });
    return typed ? value : measure.fail("Incompatible Data type combination");
  }
} // namespace Tarvonix
