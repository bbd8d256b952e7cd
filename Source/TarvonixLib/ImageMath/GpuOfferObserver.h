// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/NotCopyable.h"

#include <thread>

namespace Tarvonix
{
  class SharedImage;
}

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// Work that the expression engine offered to the GPU evaluation.
  struct GpuOffer
  {
    enum class Kind
    {
      Assignment, ///< an expression evaluated into an image (`ArrayGlBase::assignGl`)
      Reduction,  ///< per-channel sums of an expression (`ReductionWrapperGl::reduceGl`)
    };

    Kind kind = Kind::Assignment;
    /// Destination image of an assignment, or the first image of a reduction; null for typed CPU images.
    SharedImage const* image = nullptr;
    GlExprInterface const* expression = nullptr;
    /// Whether the offering thread had a GL context current.
    bool hasGlContext = false;
    std::thread::id thread;
  };

  /// Sees every GPU offer of the expression engine, on the thread that makes it; for diagnostics and tests.
  /// `offered` may claim the work as done (return true), which the engine then treats like a GPU evaluation that
  /// accepted: tests use it to exercise the paths that follow an accepted offer. Implementations must be
  /// thread-safe: set assignments offer from pool threads.
  class TARVONIX_LIB_EXPORT GpuOfferObserver
  {
  public:
    virtual ~GpuOfferObserver();
    virtual bool offered(GpuOffer const& offer) = 0;
  };

  /// Installs an observer for its lifetime (the previous one comes back afterwards). Evaluations offered while
  /// it is installed must have returned before it is destroyed.
  class TARVONIX_LIB_EXPORT ScopedGpuOfferObserver : private Utils::NotCopyable
  {
  public:
    explicit ScopedGpuOfferObserver(GpuOfferObserver& observer);
    ~ScopedGpuOfferObserver();

  private:
    GpuOfferObserver* m_previous;
  };

  /// Hands an offer to the installed observer; true when the observer claimed it.
  TARVONIX_LIB_EXPORT bool reportGpuOffer(GpuOffer const& offer);
} // namespace Tarvonix::ImageMath::internal
