// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/AlgorithmFactory.h"

namespace Tarvonix
{
  /// The host's own file readers and writers, published under "IO.": "IO.TarvonixFile" (host data files) and
  /// "IO.ImageFile" (NIfTI and MetaImage). Source records name these ids, so data can be read again by them.
  class TARVONIX_LIB_EXPORT HostIoAlgorithmFactory : public AlgorithmFactory
  {
  public:
    HostIoAlgorithmFactory();
    ~HostIoAlgorithmFactory() override;

    /// Hands one instance to `FactoryRegistry` unless it holds one already; a host calls it at start-up.
    static void registerWithHost();
    /// Takes the instance of `registerWithHost` out of the registry again.
    static void unregisterFromHost();
  };
} // namespace Tarvonix
