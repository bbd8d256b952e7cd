// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ImgOpGl.h"

namespace Tarvonix::ImageMath::ImgOps
{
  // Defines the destructors of both operation classes out of line, with default behaviour.
  BinaryImgOpGl::~BinaryImgOpGl() = default;
  UnaryImgOpGl::~UnaryImgOpGl() = default;
} // namespace Tarvonix::ImageMath::ImgOps
