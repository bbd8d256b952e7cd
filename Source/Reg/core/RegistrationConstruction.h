// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

namespace Tarvonix
{
  class SharedImageSet;

  /// How registration R is built for a pair of sets, by the model registry of `ImageRegistration` and by
  /// `ParametricDeformableRegistration::createCompatible<D, R>`: R(fixed, moving). Models whose constructor takes
  /// more specialise this template (the demons add their multi-image flag, false for a pair) and keep the shared
  /// data test.
  template <class R>
  struct CompatibleRegistrationConstruction
  {
    static std::unique_ptr<R> create(SharedImageSet* fixed, SharedImageSet* moving)
    {
      return std::make_unique<R>(fixed, moving);
    }
  };
} // namespace Tarvonix
