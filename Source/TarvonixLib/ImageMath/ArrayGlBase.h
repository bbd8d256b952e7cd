// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprInterface.h"

#include <Eigen/Core>

namespace Tarvonix
{
  class SharedImage;
}

namespace Tarvonix::ImageMath::internal
{
  /// GPU face shared by all image leaves: the leaf's sampling settings, its GLSL name and the GPU assignment.
  ///
  /// The settings (raw-values flag, filter, wrap mode, border colour) are copied with the leaf; the GLSL name
  /// is not: a copied leaf is "uninitialized" again until the next naming pass.
  class TARVONIX_LIB_EXPORT ArrayGlBase : public GlExprInterface
  {
  public:
    ~ArrayGlBase() override;

    /// Evaluates `expression` into this leaf's image on the GPU (`GlExprRenderer::assign`); true when done, false
    /// when the GPU declines and the CPU must evaluate it. The offer is seen by the installed `GpuOfferObserver`
    /// first, which may claim it; only leaves with a `gpuDestination()` are evaluated.
    bool assignGl(GlExprInterface const& expression);

    /// The host image the leaf reads on the GPU; null for leaves over typed CPU images and image sets.
    SharedImage const* gpuOperandImage() const { return gpuImage(); }
    /// Whether the leaf shows a box of its image (read through `blockPlacement`).
    bool isBlockView() const;

    std::string const& glName() const { return m_glName; }
    bool useStoredValues() const { return m_useStoredValues; }
    MagFilter magFilter() const { return m_magFilter; }
    Wrap wrap() const { return m_wrap; }
    BorderColor const& borderColor() const { return m_borderColor; }

    /// The GLSL value of the leaf at the evaluated voxel: a call of its read function, `<name>Read(imageMathPos)`.
    std::string evalString(bool tag) const override;
    /// Leaves of the same kind and settings over the same image share one name; the first one named declares it.
    void tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const override;
    /// The sampler `<name>`, the intensity map `<name>Map` (shift and scale from texture values to values) and
    /// the border colour `<name>Border`.
    void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                  std::string const& prefix) const override;
    /// The read function: nearest reads clamp to the edge or give the border colour by the wrap mode, linear
    /// reads go through a sampler object with the leaf's filter and wrap mode.
    void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                   std::string const& prefix) const override;
    /// Binds the image's GPU copy (made or uploaded when needed) and sets the map and border colour; false for a
    /// leaf that does not own its name or has no GPU copy.
    bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;
    std::vector<GlExprInterface*> children() override { return {}; }
    std::vector<GlExprInterface const*> children() const override { return {}; }
    /// Stores the filter; true exactly when it differed.
    bool setMagFilter(MagFilter filter) override;
    /// Stores the wrap mode; true exactly when it differed.
    bool setWrap(Wrap wrap) override;

  protected:
    ArrayGlBase(bool useStoredValues, MagFilter magFilter, Wrap wrap, BorderColor const& borderColor);
    ArrayGlBase(ArrayGlBase const& other);

    /// The host image the leaf reads on the GPU; null for leaves over typed CPU images.
    virtual SharedImage const* gpuImage() const = 0;
    /// The host image the leaf writes when it is assigned to on the GPU: that of a leaf over a whole writable
    /// host image, null otherwise (the default).
    virtual SharedImage* gpuDestination();
    /// For a block view: voxel v of the view reads image voxel v[k] + offset[k], k = inverseAxisOrder[a], along
    /// each image axis a (the offset is kept in view axis order). False for whole-image leaves.
    virtual bool blockPlacement(Eigen::Vector3i& offset, Eigen::Vector3i& inverseAxisOrder) const;

  private:
    int glChannels() const;

    mutable std::string m_glName = "uninitialized";
    mutable std::string m_namedPrefix;
    mutable bool m_ownsName = false;
    bool m_useStoredValues;
    MagFilter m_magFilter;
    Wrap m_wrap;
    BorderColor m_borderColor;
  };
} // namespace Tarvonix::ImageMath::internal
