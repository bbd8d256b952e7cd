// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Core>

#include <vector>

namespace Tarvonix
{
  class SharedImage;
}

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// GPU face of a summation unit: the per-channel sums of an expression computed on the GPU.
  class TARVONIX_LIB_EXPORT ReductionWrapperGl
  {
  public:
    virtual ~ReductionWrapperGl();

    /// Fills `result` with the per-channel sums and returns true when the GPU did the work
    /// (`GlExprRenderer::reduce`); false (result untouched) when it declines and the CPU must sum. The GPU writes
    /// nothing into `positions`. The offer is seen by the installed `GpuOfferObserver` first, which may claim it.
    bool reduceGl(Eigen::VectorXd& result, std::vector<Eigen::Vector4i>* positions) const;

  protected:
    ReductionWrapperGl() = default;
    ReductionWrapperGl(ReductionWrapperGl const&) = default;
    ReductionWrapperGl& operator=(ReductionWrapperGl const&) = delete;

    /// GPU face of the summed expression.
    virtual GlExprInterface const& reducedExpression() const = 0;
    /// The first host image of the expression, null when it has none.
    virtual SharedImage const* reducedImage() const = 0;
  };
} // namespace Tarvonix::ImageMath::internal
