// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/VoxelValueSurvey.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace Tarvonix
{
  // Condenses an image's CPU pixels into counts of finite and non-finite values and the range of
  // the finite ones, from which `largestMagnitude` derives a single bound. Without a CPU copy
  // there is no survey; with a copy of zero elements the counts stay 0 and the range stays
  // inverted, from +infinity to -infinity.
  std::optional<VoxelValueSurvey> VoxelValueSurvey::of(SharedImage const& image)
  {
    MemImage const* mem = image.mem();
    if (!mem)
      return std::nullopt;
    ImageDescriptor const& d = mem->descriptor();
    auto const count = static_cast<std::int64_t>(d.numberOfElements());
    VoxelValueSurvey survey;
    visitPixelType(d.pixelType,
                   [&](auto tag)
                   {
                     using T = typename decltype(tag)::type;
                     auto const* values = static_cast<T const*>(mem->data());
                     std::size_t nonFinite = 0;
                     std::size_t finite = 0;
                     // The reduction clauses need plain variables, not members of `survey`;
                     // starting from its infinities lets the first finite value replace both ends.
                     double lowest = survey.lowest;
                     double highest = survey.highest;
#pragma omp parallel for schedule(static) reduction(+ : nonFinite, finite) reduction(min : lowest) \
    reduction(max : highest) num_threads(ImageSampling::loopThreads(count, kWorkPerElement))
                     for (std::int64_t i = 0; i < count; ++i)
                     {
                       double stored = 0.0;
                       if constexpr (std::is_same_v<T, Eigen::half>)
                         stored = static_cast<float>(values[i]);
                       else
                         stored = static_cast<double>(values[i]);
                       double const value = d.storedToOriginal(stored);
                       // Tested after the mapping, so a finite stored value that maps to infinity
                       // counts as non-finite and cannot stretch the range.
                       if (!std::isfinite(value))
                       {
                         ++nonFinite;
                         continue;
                       }
                       ++finite;
                       lowest = std::min(lowest, value);
                       highest = std::max(highest, value);
                     }
                     survey.nonFinite = nonFinite;
                     survey.finite = finite;
                     survey.lowest = lowest;
                     survey.highest = highest;
                   });
    return survey;
  }

  double VoxelValueSurvey::largestMagnitude() const
  {
    // A range of -5 to 3 gives 5; without the guard, the untouched infinite limits would give
    // infinity instead of 0.
    return finite > 0 ? std::max(std::abs(lowest), std::abs(highest)) : 0.0;
  }
} // namespace Tarvonix
