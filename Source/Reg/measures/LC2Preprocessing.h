// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/image/PixelType.h"

#include <memory>

namespace Tarvonix
{
  class DataList;
  class OwningDataList;
  class SharedImageSet;
  struct ImageDescriptor;
  namespace GL
  {
    class ImageProgram;
  } // namespace GL

  /// Turns every frame of an image set into the two-channel image that the LC2 measures regress on: channel 0 the
  /// intensity, channel 1 its gradient magnitude (shader "TarvonixReg/GradientMagnitude.frag", one render pass per
  /// frame, straight into a GPU image).
  ///
  /// Units: the intensity as the plugin's shaders read the input texture (normalised: 8- and 16-bit integers
  /// mapped onto [0, 1] or [-1, 1], floating-point values as stored, or times a power of two when they lie near the
  /// float limits, see `SinglePrecisionScale`), and the gradient magnitude of it per pixel step, to which a neighbour
  /// that is not finite contributes as the centre pixel. The output is float, so its stored numbers are those
  /// normalised values and the CPU and GPU LC2 measures read the same numbers from it. LC2 is invariant to scaling
  /// each regressor, so the choice of units does not change the measure's value.
  ///
  /// Output frame i: a GPU image of input frame i's width, height and slices with 2 channels, float, or half float
  /// when 12 bytes per input element exceed 2^30 (see `outputPixelType`); the input frame's spacing and spacing
  /// flag, world matrix, and its mask and deformation objects (shared, not copied).
  ///
  /// The program is built once, for volumes or 2-D images by the focused frame; a frame of the other dimension
  /// makes `compute` fail. Needs a GL context (the calling thread's, or one had through `GlUtils::withOpenGL`).
  /// Not registered in the algorithm factory: users construct it with the set, `compute()`, check that `status()`
  /// is 0 and take `output()`.
  class TARVONIX_REG_EXPORT LC2Preprocessing : public Algorithm
  {
  public:
    /// Builds the program for the set's focused frame. When that fails (no frame, no GL context, a shader error)
    /// "Failed to create shader program" is logged and `compute` fails.
    explicit LC2Preprocessing(SharedImageSet* input);
    ~LC2Preprocessing() override;
    LC2Preprocessing(LC2Preprocessing const&) = delete;
    LC2Preprocessing& operator=(LC2Preprocessing const&) = delete;

    /// True for a list of exactly one image set holding exactly one image that is not a volume sequence; then,
    /// with `algorithm`, stores a new instance there (owned by the caller).
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// Filters every frame into a new output set, replacing a previous one: status 0. On a failure the message
    /// "LC2Preprocessing failed (<reason>)" is logged, frames already made are discarded and the status is 1.
    void compute() override;
    /// The output set in a list (empty when there is none); the algorithm no longer holds it.
    OwningDataList takeOutput() override;
    /// The output set, handed to the caller; null when there is none (also when called a second time).
    std::unique_ptr<SharedImageSet> output();

    /// The program (null when building it failed), for inspection.
    GL::ImageProgram const* program() const { return m_program.get(); }

    /// The output element type for an input frame: float, or half float when 12 bytes per element of `source`
    /// (width · height · slices · channels, in 64 bits) exceed 2^30, which is logged as a warning.
    static PixelType outputPixelType(ImageDescriptor const& source);

  private:
    void filterFrames(SharedImageSet& output);

    SharedImageSet* m_input = nullptr;
    std::unique_ptr<SharedImageSet> m_output;
    std::unique_ptr<GL::ImageProgram> m_program;
    bool m_volume = false;
  };
} // namespace Tarvonix
