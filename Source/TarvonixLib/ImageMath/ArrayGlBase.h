// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprInterface.h"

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

    /// Evaluates `expression` into this leaf's image on the GPU; true when done, false when the GPU declines and
    /// the CPU must evaluate it. The offer is seen by the installed `GpuOfferObserver` first. The GPU evaluation
    /// of expressions is not part of this library yet: every offer that no observer claims is declined, and so
    /// is every offer on a thread without a current GL context.
    bool assignGl(GlExprInterface const& expression);

    std::string const& glName() const { return m_glName; }
    bool useStoredValues() const { return m_useStoredValues; }
    MagFilter magFilter() const { return m_magFilter; }
    Wrap wrap() const { return m_wrap; }
    BorderColor const& borderColor() const { return m_borderColor; }

    std::string evalString(bool tag) const override;
    /// Leaves of the same kind over the same image share one name; the first one named declares it.
    void tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const override;
    void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                  std::string const& prefix) const override;
    void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                   std::string const& prefix) const override;
    /// Binds nothing yet (see `assignGl`); returns false.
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

  private:
    mutable std::string m_glName = "uninitialized";
    mutable bool m_ownsName = false;
    bool m_useStoredValues;
    MagFilter m_magFilter;
    Wrap m_wrap;
    BorderColor m_borderColor;
  };
} // namespace Tarvonix::ImageMath::internal
