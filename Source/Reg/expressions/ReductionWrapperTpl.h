// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/Assignment.h"
#include "Reg/expressions/ExpressionError.h"
#include "Reg/expressions/ImgOps.h"
#include "Reg/expressions/SliceLoop.h"

#include "TarvonixLib/ImageMath/ReductionWrapperGl.h"
#include "TarvonixLib/ImageMath/ThreadDispatch.h"
#include "TarvonixLib/data/Selection.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace Tarvonix::ImageMath::internal
{
  /// A summation unit seen without its expression type: what the image-set path queues for the thread pool.
  class ReductionWrapperBase
  {
  public:
    virtual ~ReductionWrapperBase() = default;

    /// GPU face of the summed expression.
    virtual GlExprInterface& operand() = 0;
    virtual GlExprInterface const& operand() const = 0;
    virtual ImgOps::add const& op() const = 0;
    /// The per-channel sums by the path of the expression's kind (typed images, one host image, image set).
    virtual Eigen::VectorXd eval(std::vector<Eigen::Vector4i>* positions) const = 0;

    /// Which images of a set are summed; no selection means all of them.
    Selection const& selection() const { return m_selection; }

  protected:
    explicit ReductionWrapperBase(Selection selection)
      : m_selection(std::move(selection))
    {
    }
    ReductionWrapperBase(ReductionWrapperBase const&) = default;
    ReductionWrapperBase& operator=(ReductionWrapperBase const&) = delete;

  private:
    Selection m_selection;
  };

  /// The totals of the per-image sums of a set: row r summed over all columns (zeros without columns). The
  /// position arguments are for GPU reductions that report positions; sums ignore them.
  template <class Op>
  Eigen::VectorXd finaleReductionSharedImageSet(Eigen::MatrixXd const& sums, std::vector<Eigen::MatrixXi> const&,
                                                std::vector<Eigen::Vector4i>*)
  {
    static_assert(std::is_same_v<Op, ImgOps::add>, "expressions are reduced by summation only");
    return sums.rowwise().sum();
  }

  /// Summation unit: the per-channel sums of an expression over all voxels of its image (of the selected images of
  /// a set). Holds its own copy of the expression; nothing is cached between evaluations.
  ///
  /// The evaluation follows the kind of the expression, fixed at compile time: a lowered tree (typed images only)
  /// is summed on the CPU at once (`evalImplTypedImage`); a tree over one host image is offered to the GPU and
  /// else lowered and summed on the CPU (`evalImplSharedImage`); a tree over an image set is summed image by
  /// image (`evalImplSharedImageSet`).
  template <class Op, class X>
  class ReductionWrapperTpl : public ReductionWrapperBase, public ReductionWrapperGl
  {
    static_assert(std::is_same_v<Op, ImgOps::add>, "expressions are reduced by summation only");

  public:
    ReductionWrapperTpl(X const& expression, Op const& op, Selection selection)
      : ReductionWrapperBase(std::move(selection))
      , m_expression(expression)
      , m_op(op)
    {
    }
    ReductionWrapperTpl(X const& expression, Selection selection)
      : ReductionWrapperTpl(expression, Op(), std::move(selection))
    {
    }
    ReductionWrapperTpl(ReductionWrapperTpl const&) = default;

    GlExprInterface& operand() override { return m_expression; }
    GlExprInterface const& operand() const override { return m_expression; }
    Op const& op() const override { return m_op; }
    X const& expression() const { return m_expression; }

    Eigen::VectorXd eval(std::vector<Eigen::Vector4i>* positions) const override
    {
      if constexpr (X::kHasSetLeaf)
        return evalImplSharedImageSet(positions);
      else if constexpr (X::kIsLowered)
        return evalImplTypedImage(positions);
      else
        return evalImplSharedImage(positions);
    }

    /// Sums of a lowered tree over the grid of its descriptor (see `sumVoxels`; the same bits for any number of
    /// threads). `positions` is not touched. Throws `ExpressionError` for an operand that cannot be read on that
    /// grid (an image leaf without an image, or of another layout).
    Eigen::VectorXd evalImplTypedImage(std::vector<Eigen::Vector4i>*) const requires X::kIsLowered
    {
      ImageDescriptor const grid = m_expression.imgDesc();
      m_expression.checkCpuOperands(CpuGrid{grid.width, grid.height, grid.slices, grid.channels});
      return sumVoxels(m_expression, grid);
    }

    /// Sums over the expression's one grid: on the GPU when it accepts (`positions` is for it only), else on
    /// the CPU after lowering for the element type of the first untyped image operand's CPU copy (double when
    /// there is none). One entry per channel; empty when the CPU cannot sum: a CPU copy of no known pixel type,
    /// or an image operand without a CPU copy of the chosen element type. Throws `ExpressionError` for operands
    /// that do not fit the expression's grid.
    Eigen::VectorXd evalImplSharedImage(std::vector<Eigen::Vector4i>* positions) const requires(!X::kHasSetLeaf)
    {
      Eigen::VectorXd result;
      if (reduceGl(result, positions))
        return result;
      if constexpr (X::kIsLowered)
        return evalImplTypedImage(positions);
      else
      {
        auto const sumFor = [&](auto tag)
        {
          using T = typename decltype(tag)::type;
          auto const lowered = m_expression.template convertToMemImgExpr<T>();
          using Lowered = std::remove_cvref_t<decltype(lowered)>;
          try
          {
            result = ReductionWrapperTpl<Op, Lowered>(lowered, m_op, Selection()).evalImplTypedImage(nullptr);
          }
          catch (MissingCpuCopyError const&)
          {
            result = Eigen::VectorXd();
          }
        };
        PixelType type = PixelType::Double;
        if (SharedImage const* image = m_expression.firstRuntimeImage())
        {
          auto const mem = image->sharedMem();
          if (!mem)
            return result;
          type = mem->descriptor().pixelType;
        }
        visitEvaluationType(type, sumFor);
        return result;
      }
    }

    /// Sums over the selected images of the expression's first image set (all of them when nothing is
    /// selected), each image through the expression specialised to it: at once on the calling thread when its
    /// pixel type suits the GPU and it is not one-dimensional, else as a pool task. One entry per channel of the
    /// set's focused image (an image of fewer channels leaves the rest of its share 0, further channels are
    /// dropped); an empty set gives an empty vector, a selection of none of the images zeros. The caller's
    /// `positions` is not written.
    Eigen::VectorXd evalImplSharedImageSet(std::vector<Eigen::Vector4i>*) const requires X::kHasSetLeaf
    {
      SharedImageSet const* set = m_expression.firstImageSet();
      if (!set || set->empty())
        return {};
      int const n = set->size();
      int const channels = std::max(m_expression.imgDesc().channels, 0);
      Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(channels, n);
      std::vector<int> columns;
      std::vector<std::unique_ptr<ReductionWrapperBase>> queued;
      for (int i = 0; i < n; ++i)
      {
        if (!selection().isSelected(i, Selection::AllIfNone))
          continue;
        auto const perImage = m_expression.convertToSharedImgExpr(static_cast<std::uint64_t>(i));
        using PerImage = std::remove_cvref_t<decltype(perImage)>;
        SharedImage const& image = *set->get(n == 1 ? 0 : i);
        ImageDescriptor const d = image.descriptor();
        if (leafDeviceStrategy(d) != DeviceStrategy::CpuOnly && d.dimension() != 1)
        {
          // Positions the GPU may report for one image are not the caller's to receive.
          std::vector<Eigen::Vector4i> imagePositions;
          Eigen::VectorXd const imageSums =
              ReductionWrapperTpl<Op, PerImage>(perImage, m_op, Selection()).evalImplSharedImage(&imagePositions);
          Eigen::Index const count = std::min(imageSums.size(), sums.rows());
          sums.col(i).head(count) = imageSums.head(count);
          continue;
        }
        // Pool threads only read the CPU copies: they are made current here.
        if (auto const mem = image.sharedMem())
          prefetchCpuCopies(perImage, mem->descriptor().pixelType);
        columns.push_back(i);
        queued.push_back(std::make_unique<ReductionWrapperTpl<Op, PerImage>>(perImage, Selection()));
      }
      if (!queued.empty())
      {
        std::vector<std::function<Eigen::VectorXd()>> tasks;
        tasks.reserve(queued.size());
        for (auto const& wrapper : queued)
          tasks.emplace_back([unit = wrapper.get()]() { return unit->eval(nullptr); });
        reduceThreadPool(sums, columns, tasks);
      }
      return finaleReductionSharedImageSet<Op>(sums, {}, nullptr);
    }

  protected:
    GlExprInterface const& reducedExpression() const override { return m_expression; }
    SharedImage const* reducedImage() const override { return m_expression.firstRuntimeImage(); }

  private:
    X m_expression;
    Op m_op;
  };
} // namespace Tarvonix::ImageMath::internal
