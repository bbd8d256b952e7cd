// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/FiniteValueMask.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"

#include <cmath>

namespace Tarvonix
{
  // Marks values that are NaN or infinite as outside an image, with the same rule once on the CPU
  // in maskValue and once as shader text in source. The static finiteView puts this mask on a
  // second image object over the same GPU pixels, so the original image keeps its state.
  FiniteValueMask::FiniteValueMask()
    : GlMask("FiniteValueMask")
  {
  }

  float FiniteValueMask::maskValue(Eigen::Vector3i const&, float intensity) const
  {
    return std::isfinite(intensity) ? 1.0f : 0.0f;
  }

  std::optional<std::string> FiniteValueMask::source() const
  {
    // The placeholder in the function name takes the prefix, so several masks can live in one
    // shader. A change of the rule here must be repeated in maskValue.
    return std::string(R"(float ${prefix}Value(vec3 coord, float value)
{
  return isnan(value) || isinf(value) ? 0.0 : 1.0;
}
)");
  }

  int FiniteValueMask::setIncludeArguments(GL::Program& program, std::string const& prefix) const
  {
    return setTypeArguments(program, prefix, false, 0.0, 1.0);
  }

  std::shared_ptr<SharedImage> FiniteValueMask::finiteView(SharedImage& image)
  {
    if (image.mask())
      return nullptr;
    std::shared_ptr<GlImage> pixels = image.sharedGl();
    if (!pixels)
      return nullptr;
    auto view = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(pixels)));
    view->setMatrix(image.matrix());
    view->setModality(image.modality());
    view->setDeformation(image.sharedDeformation());
    view->setMask(std::make_shared<FiniteValueMask>());
    return view;
  }
} // namespace Tarvonix
