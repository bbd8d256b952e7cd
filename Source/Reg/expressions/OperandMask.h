// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ElementRules.h"
#include "Reg/expressions/ExpressionError.h"
#include "Reg/expressions/ImageMathFwd.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/ImageMath/GlExprInterface.h"
#include "TarvonixLib/ImageMath/GlExprMask.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/data/SharedImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

namespace Tarvonix::ImageMath
{
  /// What a mask made from an expression offers besides `Mask`: the expression's GPU face.
  class OperandMaskBase
  {
  public:
    virtual ~OperandMaskBase() = default;

    virtual internal::GlExprInterface& operand() = 0;
    virtual internal::GlExprInterface const& operand() const = 0;

  protected:
    OperandMaskBase() = default;
  };

  namespace internal
  {
    /// Calls `f` with every host image that an image leaf of `expression` reads.
    template <class X, class F>
    void forEachSharedImage(X const& expression, F&& f)
    {
      if constexpr (requires { expression.sharedImage(); })
      {
        if (SharedImage const* image = expression.sharedImage())
          f(*image);
      }
      if constexpr (requires { expression.argument(); })
        forEachSharedImage(expression.argument(), f);
      if constexpr (requires {
                      expression.left();
                      expression.right();
                    })
      {
        forEachSharedImage(expression.left(), f);
        forEachSharedImage(expression.right(), f);
      }
      if constexpr (requires { expression.arguments(); })
        std::apply([&](auto const&... operand) { (forEachSharedImage(operand, f), ...); }, expression.arguments());
    }

    /// Channel 0 of a lowered expression at a voxel of its grid.
    class MaskEvaluator
    {
    public:
      virtual ~MaskEvaluator() = default;
      virtual double value(int x, int y, int z) const = 0;
    };

    template <class Lowered>
    class MaskEvaluatorTpl final : public MaskEvaluator
    {
    public:
      MaskEvaluatorTpl(Lowered const& lowered, int channels)
        : m_lowered(lowered)
        , m_grid(lowered.imgDesc())
        , m_channels(static_cast<std::uint64_t>(channels))
      {
      }

      double value(int x, int y, int z) const override
      {
        auto const voxel = (static_cast<std::uint64_t>(z) * static_cast<std::uint64_t>(m_grid.height) +
                            static_cast<std::uint64_t>(y)) *
                               static_cast<std::uint64_t>(m_grid.width) +
                           static_cast<std::uint64_t>(x);
        return m_lowered.eval(voxel * m_channels, x, y, z, 0);
      }

    private:
      Lowered m_lowered;
      ImageDescriptor m_grid;
      std::uint64_t m_channels;
    };
  } // namespace internal

  /// A host mask whose value at a voxel is channel 0 of an expression there, truncated toward zero (NaN gives 0);
  /// voxels outside the expression's grid are outside the mask. Made by `ExprBaseTpl::toMask`.
  ///
  /// The mask holds a copy of the expression and, for the CPU values, the expression lowered to the CPU copies of
  /// its images as they were when the mask was made; it keeps those copies alive, and with them anything the
  /// caller hands over as owners (the images themselves, when the mask may outlive the caller's references), so
  /// that the mask can be used for as long as it exists. Later changes of the images' CPU copies are seen, a
  /// replaced copy (another size or type) is not. When the expression cannot be read on the CPU the mask is
  /// empty (every value 0), which is logged once when it is made.
  ///
  /// GPU side: the mask rendered once, on first request, as an explicit mask over its grid (1 where the value is
  /// not 0), whose include shaders read; so the GPU sees exactly the CPU values. Besides it,
  /// `expressionGlMask()` offers a mask include that evaluates the expression itself in the consumer's shader
  /// (`GlExprMask`), when the expression can be read on the GPU (device strategy not 0).
  template <class Expr>
  class OperandMask final : public Mask, public OperandMaskBase
  {
    static_assert(!Expr::kHasSetLeaf, "masks are made from expressions over single images");

  public:
    explicit OperandMask(Expr const& expression, std::vector<std::shared_ptr<void const>> owners = {})
      : m_owners(std::move(owners))
      , m_expression(expression)
      , m_descriptor(m_expression.imgDesc())
    {
      if (m_expression.deviceStrategy() != DeviceStrategy::CpuOnly)
        m_gl = std::make_unique<internal::GlExprMask>(m_expression, m_descriptor);
      internal::forEachSharedImage(m_expression,
                                   [this](SharedImage const& image) { m_owners.push_back(image.sharedMem()); });
      PixelType type = PixelType::Double;
      if (SharedImage const* image = m_expression.firstRuntimeImage())
        if (auto const mem = image->sharedMem())
          type = mem->descriptor().pixelType;
      try
      {
        if constexpr (Expr::kIsLowered)
          makeEvaluator(m_expression);
        else
          internal::visitEvaluationType(type,
                                        [this](auto tag)
                                        {
                                          using T = typename decltype(tag)::type;
                                          makeEvaluator(m_expression.template convertToMemImgExpr<T>());
                                        });
      }
      catch (ExpressionError const& error)
      {
        m_cpu.reset();
        Log::write(Log::Warning, "Reg.ImageMath", "The mask is empty: its expression cannot be read on the CPU ({})",
                   error.what());
      }
    }

    float maskValue(Eigen::Vector3i const& pixel, float) const override
    {
      if (!m_cpu || !inside(pixel))
        return 0.0f;
      double const value = std::trunc(m_cpu->value(pixel[0], pixel[1], pixel[2]));
      return std::isnan(value) ? 0.0f : static_cast<float>(value);
    }

    bool requiresPixelValue() const override { return false; }

    /// True for images of the mask's width, height and slices, and for every image when the mask is a single
    /// value; false for null. The element type, channels and intensity mapping of the expression describe the
    /// mask's values, not the images it masks.
    bool isCompatible(SharedImage const* image) const override
    {
      if (!image)
        return false;
      ImageDescriptor const& d = m_descriptor;
      if (static_cast<std::int64_t>(d.width) * d.height * d.slices * d.channels < 2)
        return true;
      return d.isApprox(image->descriptor(), ImageDescriptor::CompareSize);
    }

    GlMask* glMask() override { return rendered().glMask(); }
    GlMask const* glMask() const override { return rendered().glMask(); }
    /// The mask include that evaluates the expression on the GPU; null when the GPU cannot read it.
    GlMask const* expressionGlMask() const { return m_gl.get(); }

    internal::GlExprInterface& operand() override { return m_expression; }
    internal::GlExprInterface const& operand() const override { return m_expression; }

    Expr const& expression() const { return m_expression; }
    /// The expression's descriptor when the mask was made.
    ImageDescriptor const& descriptor() const { return m_descriptor; }

  private:
    template <class Lowered>
    void makeEvaluator(Lowered const& lowered)
    {
      ImageDescriptor const grid = lowered.imgDesc();
      lowered.checkCpuOperands(internal::CpuGrid{grid.width, grid.height, grid.slices, grid.channels});
      m_cpu = std::make_unique<internal::MaskEvaluatorTpl<Lowered>>(lowered, grid.channels);
    }

    // The explicit form of the mask on its own grid, made on first use.
    ExplicitMask& rendered() const
    {
      std::call_once(
          m_renderOnce,
          [this]
          {
            ImageDescriptor const& d = m_descriptor;
            auto explicitMask =
                std::make_unique<ExplicitMask>(std::max(d.width, 1), std::max(d.height, 1), std::max(d.slices, 1));
            TypedImage<unsigned char>* const pixels = explicitMask->maskImageTyped();
            for (int z = 0; z < d.slices; ++z)
              for (int y = 0; y < d.height; ++y)
                for (int x = 0; x < d.width; ++x)
                  pixels->setValue(static_cast<unsigned char>(maskValue(Eigen::Vector3i(x, y, z), 0.0f) != 0.0f), x, y,
                                   z, 0);
            explicitMask->maskImage().setDirtyMem();
            m_rendered = std::move(explicitMask);
          });
      return *m_rendered;
    }

    bool inside(Eigen::Vector3i const& pixel) const
    {
      return pixel[0] >= 0 && pixel[1] >= 0 && pixel[2] >= 0 && pixel[0] < m_descriptor.width &&
             pixel[1] < m_descriptor.height && pixel[2] < m_descriptor.slices && m_descriptor.channels > 0;
    }

    // Declared first, destroyed last: what the expression and the lowered tree point into.
    std::vector<std::shared_ptr<void const>> m_owners;
    Expr m_expression;
    ImageDescriptor m_descriptor;
    std::unique_ptr<internal::MaskEvaluator> m_cpu;
    mutable std::once_flag m_renderOnce;
    mutable std::unique_ptr<ExplicitMask> m_rendered;
    // Refers to the expression: declared after it, destroyed before it.
    std::unique_ptr<internal::GlExprMask> m_gl;
  };
} // namespace Tarvonix::ImageMath
