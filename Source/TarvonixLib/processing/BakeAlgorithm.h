// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <optional>

namespace Tarvonix
{
  class SharedImage;
  class SharedImageSet;

  /// Base of the algorithms that bake what the frames of an image set show into their pixels: every frame is
  /// resampled (`ImageSampling::resampleSet`) onto a grid and with options that the subclass chooses. The output
  /// is a new set without deformations (name, modality, components, timestamps and selection of the input),
  /// handed over by `takeOutput`.
  ///
  /// Status: InvalidInput for a missing or empty input ("No image to bake", logged under the subclass's
  /// category) or when the subclass has no sampling options, Error when a frame could not be baked.
  class TARVONIX_LIB_EXPORT BakeAlgorithm : public Algorithm
  {
  public:
    ~BakeAlgorithm() override;

    void compute() override;
    OwningDataList takeOutput() override;

  protected:
    /// `category` names the subclass in the log; it must live as long as the algorithm (a string literal).
    BakeAlgorithm(SharedImageSet* input, char const* category);

    /// The options of every frame's sampling; nothing, after logging why, when the parameters cannot be met.
    virtual std::optional<ImageSampling::Options> samplingOptions() const = 0;
    /// The grid `frame` is baked onto.
    virtual ImageDescriptorWorld targetGrid(SharedImage const& frame) const = 0;

  private:
    SharedImageSet* m_input;
    char const* m_category;
    OwningDataList m_output;
  };
} // namespace Tarvonix
