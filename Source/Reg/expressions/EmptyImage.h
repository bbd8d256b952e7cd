// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ExprBaseTpl.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/ImageMath/ExprInterface.h"
#include "TarvonixLib/image/PixelType.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <cstdint>
#include <memory>
#include <type_traits>

namespace Tarvonix::ImageMath::internal
{
  /// A new image (`Result` = `SharedImage`) or image set (`Result` = `SharedImageSet`, one image per image of the
  /// expression, in order) shaped like the result of `expression`, whose CPU face is `face`, with element type
  /// T; with `resetShiftScale` its shift is 0 and its scale 1, else the expression's. Contents are undefined.
  ///
  /// An image of an expression the GPU may evaluate (device strategy not 0) exists only on the GPU, so that the
  /// assignment that fills it takes the GPU path; when no texture can be made it is a CPU image, as the image of
  /// a CPU-only expression is. The caller owns the result.
  template <class Result, class T, class E>
  std::unique_ptr<Result> emptyImage(ExprBaseTpl<E> const& expression, ExprInterface const& face, bool resetShiftScale)
  {
    static_assert(std::is_same_v<Result, SharedImage> || std::is_same_v<Result, SharedImageSet>,
                  "empty images are made as images or image sets");
    if constexpr (std::is_same_v<Result, SharedImageSet>)
    {
      auto set = std::make_unique<SharedImageSet>();
      int const n = face.numImgs();
      for (int i = 0; i < n; ++i)
      {
        auto const perImage = expression.derived().convertToSharedImgExpr(static_cast<std::uint64_t>(i));
        set->add(std::shared_ptr<SharedImage>(emptyImage<SharedImage, T>(perImage, perImage, resetShiftScale)));
      }
      return set;
    }
    else
    {
      ImageDescriptor d = face.imgDesc();
      d.pixelType = Utils::pixelTypeId<T>();
      if (resetShiftScale)
      {
        d.shift = 0.0;
        d.scale = 1.0;
      }
      if (face.deviceStrategy() != DeviceStrategy::CpuOnly)
      {
        auto texture = std::make_shared<GlImage>(d, 0, nullptr);
        if (texture->isValid())
          return std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(texture)));
      }
      return std::make_unique<SharedImage>(d);
    }
  }
} // namespace Tarvonix::ImageMath::internal
