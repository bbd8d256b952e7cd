// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class GlImage;
  class GlReduction;
  class ImageTransformer;
  class SharedImage;
  class SimilarityMeasureImpl;
  struct ImageDescriptor;
  namespace GL
  {
    class Framebuffer;
    class ImageProgram;
    class Sampler;
    class Texture;
  } // namespace GL

  /// Second base of the GPU patch measures (LC2, LNCC, SSIM; see `PatchMeasure_GL`): owns a measure's program, its
  /// average reduction and the intermediate render targets of a multi-pass patch computation on image 1's grid,
  /// and drives the passes; each measure supplies the shaders, their definitions, the number of targets and the
  /// uniforms.
  ///
  /// Shader contract (for every patch measure): the program receives "pass" (0, 1, ...), "kernelStep"
  /// (1 / width, 1 / height, 1 / slices of image 1), the targets of the previous pass as samplers "aux0", "aux1",
  /// ... and "writePerPixel" (set by the measure). Samplers of targets that a pass writes point at an unused unit.
  /// - 2-D (`compute2D`, at least two targets): pass 0 writes aux 1 ... n-1; pass 1 reads them and writes aux 0,
  ///   and the per-pixel map at output location 1 when a per-pixel buffer is set.
  /// - 3-D (`compute3D`, an even count n = 2h): pass 0 writes aux 0 ... h-1; pass 1 reads them and writes
  ///   aux h ... n-1; pass 2 reads those and writes aux 0, and the per-pixel map at location 3. With `reduceZ`
  ///   the slices of pass 2 are summed by additive blending into the first slice of aux 0.
  /// The last pass writes into aux 0 a value whose channel 0 summed over the reduced region, divided by the sum of
  /// channel 1, is the measure's value.
  ///
  /// The targets are 4-channel float images of image 1's width, height and slices, made when both images are given
  /// at construction; the images are not owned and only image 1's size is read. GL work needs a current context on
  /// the calling thread (the measures run it through `GlUtils::withOpenGL`); the framebuffer, a per-context object,
  /// is made again when a computation runs in another context.
  class TARVONIX_REG_EXPORT SimilarityMeasurePatchBased_GL
  {
  public:
    /// `auxCount` intermediate targets; a negative count is a length error (std::length_error).
    SimilarityMeasurePatchBased_GL(SharedImage* image1, SharedImage* image2, int auxCount);
    virtual ~SimilarityMeasurePatchBased_GL();
    SimilarityMeasurePatchBased_GL(SimilarityMeasurePatchBased_GL const&) = delete;
    SimilarityMeasurePatchBased_GL& operator=(SimilarityMeasurePatchBased_GL const&) = delete;

    /// The three passes of a 3-D patch computation, with `program` enabled and its own uniforms set. False without
    /// images (silently), or without program, targets or framebuffer, or with an odd target count ("Object not
    /// correctly initialized", error level).
    virtual bool compute3D(GL::ImageProgram* program, bool reduceZ);
    /// The two passes of a 2-D patch computation; false as for `compute3D` (with fewer than two targets).
    virtual bool compute2D(GL::ImageProgram* program);

    /// The image that receives the per-pixel map during the next passes (not owned; null to clear).
    void setPerPixelBuffer(SharedImage* buffer) { m_perPixelBuffer = buffer; }
    SharedImage* perPixelBuffer() const { return m_perPixelBuffer; }

    /// The intermediate targets (null entries when the measure was built without both images).
    int auxCount() const { return static_cast<int>(m_aux.size()); }
    GlImage* aux(int index) const { return m_aux[static_cast<std::size_t>(index)].get(); }
    /// The clamp-to-border linear sampler the measures bind their images with (null without both images).
    GL::Sampler const* patchSampler() const { return m_sampler.get(); }
    /// The measure's program (null without both images), for inspection.
    GL::ImageProgram const* program() const { return m_program.get(); }
    /// The value of the last computation that wrote a per-pixel map (which itself returns 0): its last pass left
    /// the terms of every pixel in aux 0, reduced here as a whole, so a map and its value cost one computation. 0
    /// before any such computation, without targets or context, or when no pixel was evaluated.
    double perPixelComputationValue() const;

    /// Whether a measure with this image 1 runs the 2-D passes: image 1 has one slice.
    static bool runs2D(SharedImage const* image1);
    /// The target count of a measure: `count2D` or `count3D` by `runs2D`, 0 without image 1.
    static int auxCountFor(SharedImage const* image1, int count2D, int count3D);

  protected:
    /// A measure's uniforms of one evaluation, given its program and the GL images of image 1 and image 2; called
    /// with the program enabled and the transformer's mapping set.
    using UniformSetter = std::function<void(GL::ImageProgram& program, GlImage const& fixed, GlImage const& moving)>;

    /// Makes the program (resource `shader2D` when `runs2D(image1)`, else `shader3D`, built at once) and its
    /// average reduction with a GL context current, when both images were given; the program gets the mask
    /// includes of `measure`. Both stay null, with an error, when no context can be had.
    void makeProgram(std::string const& shader2D, std::string const& shader3D, std::string const& defines,
                     SimilarityMeasureImpl& measure);
    /// Rebuilds the program (if there is one) with new definitions.
    void redefineProgram(std::string const& defines);

    /// Runs `evaluation` with a GL context current and returns its value, 0 with a per-pixel image; 0 with an error
    /// when no context can be had.
    static double runOnGpu(bool perPixel, std::function<double()> const& evaluation);
    /// One evaluation of a measure, with a context current and a program made: takes the GL images of `image1` and
    /// `image2` ("Failed to retrieve image" and 0 without them), enables the program, sets the transformer's
    /// mapping (0 with an error when the moving deformation has no GPU form), calls `setUniforms`, sets
    /// "writePerPixel", runs the 2-D or 3-D passes (summing the slices unless a per-pixel map is written) with
    /// `perPixel` as the per-pixel buffer for their duration, unbinds the textures and disables the program, also
    /// when a pass throws. Returns 0 with a per-pixel image, otherwise `reduceAux0` with the program's reduction.
    double evaluatePatches(SharedImage& image1, SharedImage& image2, ImageTransformer const* transformer,
                           SharedImage* perPixel, unsigned long* overlapCount, UniformSetter const& setUniforms);
    /// `evaluatePatches` through `runOnGpu`.
    double evaluateOnGpu(SharedImage& image1, SharedImage& image2, ImageTransformer const* transformer,
                         SharedImage* perPixel, unsigned long* overlapCount, UniformSetter const& setUniforms);

    /// The value of the last passes: the averages of aux 0's channels over one slice of image 1's width and
    /// height (empty when the reduction fails), and channel 0 divided by channel 1 of them; a failure when they are
    /// not finite (values beyond single precision: the shaders leave out pixels whose patches reach non-finite
    /// voxels), and a failure at the pose (`failWithoutOverlap`) when channel 1 is 0 (no pixel evaluated). With
    /// `overlapCount`, it receives channel 2 times image 1's element count, rounded.
    double reduceAux0(GlReduction& reduction, unsigned long* overlapCount) const;
    /// A new two-channel float GPU image on the fixed grid, for a per-pixel map (value, weight).
    static std::unique_ptr<SharedImage> newPerPixelMap(ImageDescriptor const& fixed);

    /// The checks and frame shared by every computation: false without images (silently), or without program,
    /// targets or framebuffer, or when `countFits` is false (an error); otherwise `passes` runs with the program
    /// drawing into the framebuffer and "kernelStep" set, and the images are unbound after it.
    bool runPasses(GL::ImageProgram* program, bool countFits, std::function<void(GL::ImageProgram&)> const& passes);
    /// Intermediate targets `first` ... `end`-1.
    struct AuxRange
    {
      int first = 0;
      int end = 0;
    };
    /// The textures of a range of targets, the outputs of a pass.
    std::vector<GL::Texture*> auxTextures(AuxRange range) const;
    /// The outputs of the last pass: aux 0 at location 0 and, with a per-pixel buffer, its GL image at
    /// `perPixelLocation`.
    std::vector<GL::Texture*> lastPassTargets(int perPixelLocation) const;
    /// Runs the last pass into `lastPassTargets` without reduction; a per-pixel map among them is then the newer
    /// copy of the per-pixel buffer.
    void computeLastPass(GL::ImageProgram& program, std::vector<GL::Texture*> const& targets);
    /// Runs the last pass of a 3-D computation into `targets`: as `computeLastPass`, or with `reduceZ` its slices
    /// summed by additive blending into the first slice of the targets, which are cleared first.
    void computeLastPass3D(GL::ImageProgram& program, std::vector<GL::Texture*> const& targets, bool reduceZ);

  private:
    bool prepare(GL::ImageProgram& program);
    /// Sets "pass", binds the targets the pass reads to their samplers and points the samplers of the targets it
    /// writes at an unused unit.
    void preparePass(GL::ImageProgram& program, int pass, AuxRange read, AuxRange written) const;
    /// Releases the program and the reduction, then the patch objects, each with a context current.
    void releaseResources();

    SharedImage* m_image1 = nullptr;
    SharedImage* m_image2 = nullptr;
    SharedImage* m_perPixelBuffer = nullptr;
    std::unique_ptr<GL::Framebuffer> m_framebuffer;
    void const* m_framebufferContext = nullptr;
    std::unique_ptr<GL::Sampler> m_sampler;
    std::vector<std::unique_ptr<GlImage>> m_aux;
    std::unique_ptr<GL::ImageProgram> m_program;
    std::unique_ptr<GlReduction> m_reduction;
  };
} // namespace Tarvonix
