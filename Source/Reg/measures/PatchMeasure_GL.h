// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/GpuSampling.h"
#include "Reg/measures/SimilarityMeasurePatchBased_GL.h"

#include "TarvonixLib/data/SharedImage.h"

#include <memory>
#include <string>

namespace Tarvonix
{
  /// What the GPU patch measures (`SimilarityMeasureLC2_GPU`, `SimilarityMeasureLNCC_GL`, `SimilarityMeasureSSIM_GL`)
  /// share: the statistic's parameters and images (`Statistic`, the measure's `SimilarityMeasureImpl` base) joined
  /// to the patch driver, which owns the program and runs the passes. A measure names its target counts and, in
  /// its constructor, its shaders (`makeProgram`); it evaluates in `evaluate`.
  ///
  /// The program's definitions are `glDefines(true)`, the measure's own (`ownDefinitions`) and those of the moving
  /// image's sampling; the program is made again with them when a weight image appears or goes.
  template <class Statistic>
  class TARVONIX_REG_EXPORT PatchMeasure_GL : public Statistic, public SimilarityMeasurePatchBased_GL
  {
  public:
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override
    {
      return compute(transformer, overlapCount, nullptr);
    }
    /// Without `perPixel` the measure's value; with it, fills `perPixel` (float, image 1's grid) with the per-pixel
    /// map (channel 0 the local value, channel 1 its weight; 0 where nothing was evaluated) and returns 0. 0 without
    /// both images or without program, and for images the measure does not accept.
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount, SharedImage* perPixel)
    {
      if (!this->image1() || !this->image2())
        return 0.0;
      if (!program())
        return this->fail("The GPU measure has no shader program");
      if (!acceptsImages(*this->image1(), *this->image2()))
        return this->fail(this->failure().empty() ? std::string("The GPU measure cannot evaluate these images")
                                                  : this->failure());
      return evaluate(*this->image1(), *this->image2(), transformer, overlapCount, perPixel);
    }
    /// A new 2-channel float GPU image of image 1's width, height and slices (default spacing) holding the
    /// per-pixel map; the caller owns it. Null when the measure has no program.
    virtual std::unique_ptr<SharedImage> computePerPixel(ImageTransformer const* transformer)
    {
      if (!this->image1() || !program())
        return nullptr;
      std::unique_ptr<SharedImage> map = newPerPixelMap(this->image1()->descriptor());
      if (map)
        compute(transformer, nullptr, map.get());
      return map;
    }

    bool supportsWeights() const override { return true; }

    /// The program's definitions for the current images and weights.
    std::string definitions() const
    {
      std::string defines = this->glDefines(true) + ownDefinitions();
      if (this->image2())
        defines += GpuSampling::movingImageDefines(*this->image2());
      return defines;
    }

  protected:
    /// `auxCount2D` intermediate targets for a fixed image of one slice, `auxCount3D` otherwise.
    PatchMeasure_GL(SharedImage* image1, SharedImage* image2, int auxCount2D, int auxCount3D)
      : Statistic(image1, image2)
      , SimilarityMeasurePatchBased_GL(image1, image2, auxCountFor(image1, auxCount2D, auxCount3D))
    {
    }

    /// Makes the program from the measure's shaders with `definitions()` and the mask includes; nothing without
    /// both images. Called by the measure's constructor, once its own definitions can be asked for.
    void makeProgram(std::string const& shader2D, std::string const& shader3D)
    {
      SimilarityMeasurePatchBased_GL::makeProgram(shader2D, shader3D, definitions(), *this);
    }

    /// Why the measure cannot take images like these: the measure's `inputRefusal` with its image names.
    virtual std::string refusalOf(ImageDescriptor const& image1, ImageDescriptor const& image2) const = 0;
    /// Whether the measure can evaluate image 1 (`fixed`) and image 2 (`moving`); it records why not (`fail`). By
    /// default the images must pass `refusalOf`.
    virtual bool acceptsImages(SharedImage const& fixed, SharedImage const& moving) const
    {
      std::string const refusal = refusalOf(fixed.descriptor(), moving.descriptor());
      if (!refusal.empty())
        this->fail(refusal);
      return refusal.empty();
    }
    /// The value (and overlap count), or with `perPixel` the per-pixel map, as `compute` describes it, of accepted
    /// images; the program is made.
    virtual double evaluate(SharedImage& fixed, SharedImage& moving, ImageTransformer const* transformer,
                            unsigned long* overlapCount, SharedImage* perPixel) = 0;
    /// The measure's own definitions, between the weight definitions and those of the moving image.
    virtual std::string ownDefinitions() const { return {}; }
    void weightDefinesChanged() override { redefineProgram(definitions()); }
  };
} // namespace Tarvonix
