// SPDX-License-Identifier: Apache-2.0
// The kernels of the families with views, broadcasts, resampling and block views (see KernelInstances.h).
#include "Reg/expressions/ImageMath.h"

namespace Tarvonix::ImageMath::internal
{
#define TARVONIX_KERNEL_DEFINITION(T, X) template void runSliceLoop<T, X>(X const&, T*, ImageDescriptor const&, bool);
#define TARVONIX_KERNEL_DEFINITIONS(T) TARVONIX_KERNEL_VIEW_FAMILIES(TARVONIX_KERNEL_DEFINITION, T)
  TARVONIX_KERNEL_ELEMENT_TYPES(TARVONIX_KERNEL_DEFINITIONS)
#undef TARVONIX_KERNEL_DEFINITIONS
#undef TARVONIX_KERNEL_DEFINITION
} // namespace Tarvonix::ImageMath::internal
