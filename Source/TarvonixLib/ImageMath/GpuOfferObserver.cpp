// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/GpuOfferObserver.h"

#include <atomic>

namespace Tarvonix::ImageMath::internal
{
  namespace
  {
    // Offers come from any thread, including pool threads that know nothing of the code that installed the
    // observer, so the observer is reachable process-wide, like the log sinks.
    std::atomic<GpuOfferObserver*>& installedObserver()
    {
      static std::atomic<GpuOfferObserver*> observer{nullptr};
      return observer;
    }
  } // namespace

  GpuOfferObserver::~GpuOfferObserver() = default;

  ScopedGpuOfferObserver::ScopedGpuOfferObserver(GpuOfferObserver& observer)
    : m_previous(installedObserver().exchange(&observer))
  {
  }

  ScopedGpuOfferObserver::~ScopedGpuOfferObserver()
  {
    installedObserver().store(m_previous);
  }

  bool reportGpuOffer(GpuOffer const& offer)
  {
    GpuOfferObserver* const observer = installedObserver().load();
    return observer && observer->offered(offer);
  }
} // namespace Tarvonix::ImageMath::internal
