// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <memory>

namespace Tarvonix
{
  class DataList;
  class SharedImageSet;

  /// Turns the focused image of a set into a three-channel float self-similarity image on the CPU, a descriptor of
  /// its local structure: channel d of pixel (x, y, z) is the mean absolute difference between the image's first
  /// channel in the cube of half-width p around the pixel (clipped at the border) and the same cube shifted by
  /// s = 2p + 1 pixels along axis d (x, y, z), over the pairs whose partner lies inside the image; 0 without one.
  ///
  /// Parameters: "patchSize" (int, default 1: p) and "zeroMask" (bool, default true: pixels of value 0, on either
  /// side of a pair, take no part). A negative patch size gives an all-zero result.
  ///
  /// The output has the input's size, spacing and pose. Status: 0 after a run, 2 for a set without a CPU image,
  /// 1 when the output cannot be allocated. Pixels are computed in parallel; the result does not depend on the
  /// thread count.
  class TARVONIX_REG_EXPORT SelfSimilarity : public Algorithm
  {
  public:
    /// The set is not owned.
    explicit SelfSimilarity(SharedImageSet& input);
    ~SelfSimilarity() override;

    /// An element of `compute` is a neighbour of a pixel (its three pairs), a 11th of a light element
    /// (`ImageSampling::loopThreads`).
    static constexpr double kWorkPerNeighbour = 0.09;

    /// Accepts exactly one image set of one 3-D or 2-D image. With `output`, a new algorithm is stored there.
    static bool createCompatible(DataList const& data, Algorithm** output);

    /// Reads "patchSize" and "zeroMask" where present. Nothing for null.
    void configure(Properties const* properties) override;
    /// Writes "patchSize" and "zeroMask". Nothing for null.
    void configuration(Properties* properties) const override;

    /// Computes the output, replacing one that was not taken.
    void compute() override;
    /// The output set (an empty list when there is none); the algorithm keeps nothing.
    OwningDataList takeOutput() override;

    int patchSize() const { return m_patchSize; }
    void setPatchSize(int patchSize) { m_patchSize = patchSize; }
    bool zeroMask() const { return m_zeroMask; }
    void setZeroMask(bool zeroMask) { m_zeroMask = zeroMask; }

  private:
    SharedImageSet& m_input;
    std::unique_ptr<SharedImageSet> m_output;
    int m_patchSize = 1;
    bool m_zeroMask = true;
  };
} // namespace Tarvonix
