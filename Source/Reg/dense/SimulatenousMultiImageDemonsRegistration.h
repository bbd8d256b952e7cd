// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/dense/DemonsImageRegistration.h"

namespace Tarvonix
{
  /// Demons registration of two image sets of equal length with one common dense deformation: frame i of the fixed
  /// set is paired with frame i of the moving set and every pair acts as one channel of the registration (weighted by
  /// "channelWeights"). The deformation lives on the moving set's frame 0 and every moving frame carries that one
  /// object after a run. The demons registration in multi-image mode, with its own compatibility test.
  class TARVONIX_REG_EXPORT SimulatenousMultiImageDemonsRegistration : public DemonsImageRegistration
  {
  public:
    SimulatenousMultiImageDemonsRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~SimulatenousMultiImageDemonsRegistration() override;

    /// Exactly two image sets of equal length and nothing else: sequences of volumes, else of 2-D images, else two
    /// single volumes or single 2-D images; the first set is the fixed one. With `algorithm` the registration is
    /// made and, unless the fixed set carries a deformation (then its status is 2), the moving set's frame 0 gets
    /// its dense deformation.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription()
    {
      return "two sequences with as many frames each (volumes, or 2-D images when neither is a volume sequence): "
             "fixed, "
             "then moving; two single images make one pair";
    }
  };
} // namespace Tarvonix
