// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/TypedImage.h"

#include <memory>

namespace Tarvonix
{
  class SharedImageSet;

  /// A small set of GPU image filters chosen by number, run on the current image of a set.
  ///
  /// Type 1 smooths: a Gaussian of 2h + 1 weights per axis (h the half kernel size, in voxels) with standard
  /// deviation h / 4 voxels, so that the kernel ends four deviations out, borders clamped to the edge, every
  /// channel alike. A half size of 0 copies. The result is
  /// a new set holding one float image on the input's grid (pose and spacing kept). `computeOnCpu` is the CPU twin of
  /// the same filter, for checks and for callers without a GL context.
  class TARVONIX_LIB_EXPORT GlFilterSet
  {
  public:
    enum Type : int
    {
      Smoothing = 1,
    };

    explicit GlFilterSet(int type = Smoothing);

    /// `computeOnCpu`: an element is a tap of the kernel at a voxel, a 25th of a light element
    /// (`ImageSampling::loopThreads`).
    static constexpr double kCpuWorkPerTap = 0.04;

    int type() const { return m_type; }
    int halfKernelSize() const { return m_halfKernelSize; }
    /// Negative sizes count as 0.
    void setHalfKernelSize(int halfSize) { m_halfKernelSize = halfSize < 0 ? 0 : halfSize; }

    /// The filtered current image of `input`; null (logged) for an unknown type, an empty set or a failed GPU pass.
    /// Needs a current GL context.
    std::unique_ptr<SharedImageSet> compute(SharedImageSet const& input) const;
    /// The same filter on the CPU, on channel 0 of a float image.
    std::unique_ptr<TypedImage<float>> computeOnCpu(TypedImage<float> const& input) const;

  private:
    std::vector<float> weights() const;

    int m_type;
    int m_halfKernelSize = 0;
  };
} // namespace Tarvonix
