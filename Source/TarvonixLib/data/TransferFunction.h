// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Core>

#include <vector>

namespace Tarvonix
{
  class GlColormap;

  /// How a view colours an image: window and level map the image's normalised values onto the range [0, 1], and
  /// tissues colour parts of that range, each a list of key points (position in [0, 1], RGBA colour) between
  /// which the colour is interpolated. Positions outside every tissue are not drawn.
  class TARVONIX_LIB_EXPORT TransferFunction
  {
  public:
    /// Flags of `deriveFrom`, combined with `|`.
    enum DeriveFlags : int
    {
      LockKeyPoints = 4,  ///< the derived key points keep their colours when the tissue is edited
      ReplaceTissues = 8, ///< the derived tissue replaces every tissue instead of being appended
    };

    struct KeyPoint
    {
      double position = 0.0;
      Eigen::Vector4d colour = Eigen::Vector4d::Zero();
      /// Whether the colour is kept when the tissue is edited (the host's key-point flag).
      bool locked = false;
    };
    using Tissue = std::vector<KeyPoint>;

    double window() const { return m_window; }
    double level() const { return m_level; }
    void setWindow(double window) { m_window = window; }
    void setLevel(double level) { m_level = level; }

    std::vector<Tissue> const& tissues() const { return m_tissues; }
    void removeAllTissues() { m_tissues.clear(); }
    /// Appends an empty tissue and returns its index.
    int addTissue();
    /// Adds a key point to tissue `tissue`, kept in position order; ignored for a bad index.
    void addKeyPoint(int tissue, double position, Eigen::Vector4d const& colour, bool locked);
    /// Adds a tissue over the whole range [0, 1] with one key point per colour-map entry, evenly spaced; `flags`
    /// are `DeriveFlags`. Window and level stay.
    void deriveFrom(GlColormap const& colormap, int flags);

  private:
    double m_window = 1.0;
    double m_level = 0.5;
    std::vector<Tissue> m_tissues;
  };
} // namespace Tarvonix
