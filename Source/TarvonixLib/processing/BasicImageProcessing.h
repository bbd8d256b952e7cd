// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Parameter.h"

#include <memory>

namespace Tarvonix
{
  class Mask;
  class MemImage;
  class SharedImage;
  class SharedImageSet;

  /// Simple per-frame operations on an image set, chosen by the operation code "mode":
  /// - 2 (Flip): mirrors the pixels along the axis "flip" (0 x, 1 y, 2 z). The pose stays, so the result is the
  ///   mirror image about the plane through the image centre normal to that axis. An `ExplicitMask` is mirrored
  ///   with the pixels.
  /// - 8 (Normalize): intensity normalisation to float [0, 1]: every frame's original values (stored / scale −
  ///   shift) are mapped linearly by that frame's minimum and maximum over all channels, minimum to 0 and maximum
  ///   to 1; a constant frame becomes 0. The result is a float image with shift 0 and scale 1. Min/max rather
  ///   than percentiles: the mapping is exact, invertible and leaves no value outside [0, 1].
  /// - 14 (ConvertToFloat): the original values (stored / scale − shift) as a float image with shift 0 and
  ///   scale 1; geometry and channels stay.
  /// - 16 (MapRange): the float original values v mapped linearly so that "rangeMin" a goes to 0 and "rangeMax"
  ///   b to 1: (v − a) / (b − a). Values outside [a, b] land outside [0, 1]; nothing is clamped, so the map can
  ///   be undone. a = b is refused.
  /// - 17 (Resize): every frame resampled (linear interpolation, zero outside) onto a grid of "width" ×
  ///   "height" pixels (its slice count kept) centred where the frame is centred, with the frame's pose. With
  ///   the flag "keepExtent" (1) the spacing of x and y is scaled so that the physical extent stays; with 0 the
  ///   spacing stays and the image is cropped or padded about its centre. Masks are dropped (they would no
  ///   longer fit the grid).
  /// Other codes are reported (status InvalidInput).
  ///
  /// Output: with "createNew" (the default) a new set (name, modality, components, poses, timestamps and
  /// selection of the input; masks and deformations shared unless changed as above), handed over by
  /// `takeOutput`; otherwise the frames' pixels are replaced in place.
  class TARVONIX_LIB_EXPORT BasicImageProcessing : public Algorithm
  {
  public:
    enum Operation : int
    {
      Flip = 2,
      Normalize = 8,
      ConvertToFloat = 14,
      MapRange = 16,
      Resize = 17,
    };

    explicit BasicImageProcessing(SharedImageSet* input);
    ~BasicImageProcessing() override;

    /// One image set with frames.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void setMode(int operation) { p_mode = operation; }
    int mode() const { return p_mode; }
    void setCreateNew(bool createNew) { p_createNew = createNew; }
    void setFlipAxis(int axis) { p_flip = axis; }
    /// Target size of `Resize`.
    void setSize(int width, int height)
    {
      p_width = width;
      p_height = height;
    }
    /// The flag of `Resize`: 1 keeps the physical extent, 0 the spacing.
    void setFlag(int flag) { p_keepExtent = flag; }
    /// The interval [a, b] that `MapRange` maps onto [0, 1].
    void setRange(double a, double b)
    {
      p_rangeMin = a;
      p_rangeMax = b;
    }

    void compute() override;
    OwningDataList takeOutput() override;

    Parameter<int> p_mode = {"mode", Normalize, this, "Operation"};
    Parameter<bool> p_createNew = {"createNew", true, this, "Create new image"};
    Parameter<int> p_flip = {"flip", 0, this, "Flip axis"};
    Parameter<int> p_width = {"width", 64, this, "Width"};
    Parameter<int> p_height = {"height", 64, this, "Height"};
    Parameter<int> p_keepExtent = {"keepExtent", 1, this, "Keep extent"};
    Parameter<double> p_rangeMin = {"rangeMin", 0.0, this, "Range minimum"};
    Parameter<double> p_rangeMax = {"rangeMax", 1.0, this, "Range maximum"};

  private:
    /// The operation's result for one frame (null when it fails), and the frame's mask afterwards.
    std::unique_ptr<MemImage> processFrame(SharedImage const& frame, std::shared_ptr<Mask>& mask) const;
    bool checkParameters() const;

    SharedImageSet* m_input;
    OwningDataList m_output;
  };
} // namespace Tarvonix
