// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ReductionWrapperGl.h"

#include "TarvonixLib/ImageMath/GlExprRenderer.h"
#include "TarvonixLib/ImageMath/GpuOfferObserver.h"

#include "TarvonixGL/ContextManager.h"

namespace Tarvonix::ImageMath::internal
{
  ReductionWrapperGl::~ReductionWrapperGl() = default;

  bool ReductionWrapperGl::reduceGl(Eigen::VectorXd& result, std::vector<Eigen::Vector4i>*) const
  {
    GpuOffer offer;
    offer.kind = GpuOffer::Kind::Reduction;
    offer.image = reducedImage();
    offer.expression = &reducedExpression();
    offer.hasGlContext = GL::ContextManager::hasCurrentContext();
    offer.thread = std::this_thread::get_id();
    // An offer claimed by an observer leaves the result as it was.
    if (reportGpuOffer(offer))
      return true;
    // The GPU sums report no voxel positions: `positions` is left as it is.
    return GlExprRenderer::reduce(*offer.expression, result);
  }
} // namespace Tarvonix::ImageMath::internal
