// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Parameter.h"

namespace Tarvonix
{
  class GlImage;
  class MemImage;
  class SharedImageSet;

  /// Grey-value dilation and erosion of masks and label maps.
  ///
  /// "opMode" 0 dilates (each voxel takes the largest value of its neighbourhood), 1 erodes (the smallest).
  /// The neighbourhood is a box of (2 · "opSize" + 1) voxels along every axis of more than one voxel, so a 2-D
  /// image uses a square; a box rather than a cross because it is separable into three 1-D passes and erodes
  /// diagonal corners the way a distance in voxels along each axis suggests. Voxels outside the image count as
  /// 0: erosion shrinks a mask from the image border too, and dilation of non-negative values is unaffected.
  /// Channels are processed separately; "opSize" 0 copies.
  ///
  /// As an algorithm it processes every frame of its set: in place with "inPlace", otherwise into a new set
  /// (poses, masks and deformations shared) handed over by `takeOutput`. `processImage` serves single images,
  /// CPU or GPU (the GPU pixels are processed on the CPU).
  class TARVONIX_LIB_EXPORT MorphologicalOperationsAlgorithm : public Algorithm
  {
  public:
    enum OpMode : int
    {
      Dilation = 0,
      Erosion = 1,
    };

    /// An algorithm for `processImage` only (its `compute` reports the missing input).
    MorphologicalOperationsAlgorithm();
    explicit MorphologicalOperationsAlgorithm(SharedImageSet* input);
    ~MorphologicalOperationsAlgorithm() override;

    /// One image set with frames.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void setOpMode(int mode) { p_opMode = mode; }
    void setOpSize(int size) { p_opSize = size; }
    void setInPlace(bool inPlace) { p_inPlace = inPlace; }

    /// Writes the operation applied to `input` into `output`, which has the input's size, element type and channel
    /// count (it may be `input` itself). False, logged, for another output or invalid settings.
    bool processImage(MemImage const& input, MemImage& output) const;
    /// The same for GPU images: downloads `input`, processes it and uploads the result into `output`.
    bool processImage(GlImage const& input, GlImage& output) const;

    void compute() override;
    OwningDataList takeOutput() override;

    Parameter<int> p_opMode = {"opMode", Dilation, this, "Operation"};
    Parameter<int> p_opSize = {"opSize", 1, this, "Size"};
    Parameter<bool> p_inPlace = {"inPlace", false, this, "In place"};

  private:
    bool validSettings() const;

    SharedImageSet* m_input = nullptr;
    OwningDataList m_output;
  };
} // namespace Tarvonix
