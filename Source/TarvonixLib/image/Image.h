// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"

namespace Tarvonix
{
  /// Base of every image representation (CPU or GPU): the descriptor and what derives from it.
  class TARVONIX_LIB_EXPORT Image
  {
  public:
    using Type = PixelType;

    virtual ~Image();

    ImageDescriptor const& descriptor() const { return m_descriptor; }
    Type type() const { return m_descriptor.pixelType; }
    int width() const { return m_descriptor.width; }
    int height() const { return m_descriptor.height; }
    int slices() const { return m_descriptor.slices; }
    int channels() const { return m_descriptor.channels; }
    int dimension() const { return m_descriptor.dimension(); }
    Eigen::Vector3d spacing() const { return m_descriptor.spacing; }
    bool isSpacingMetric() const { return m_descriptor.isMetric; }

    /// Spacing always travels with its flag, so a copied spacing never loses its meaning.
    void setSpacing(Eigen::Vector3d const& spacingMm, bool metric) { m_descriptor.setSpacing(spacingMm, metric); }
    void setShiftAndScale(double shift, double scale);

    /// Whether both images have the same size and, unless ignored, the same element type, channel
    /// count and spacing; used to decide whether buffers built for one image serve the other.
    bool compatible(Image const& other, bool ignoreType = false, bool ignoreChannels = false,
                    bool ignoreSpacing = false) const;
    /// As the member form; false when either image is null.
    static bool compatible(Image const* a, Image const* b, bool ignoreType = false, bool ignoreChannels = false,
                           bool ignoreSpacing = false);

  protected:
    explicit Image(ImageDescriptor const& descriptor);
    Image(Image const&) = default;
    Image& operator=(Image const&) = default;

    ImageDescriptor m_descriptor;
  };
} // namespace Tarvonix
