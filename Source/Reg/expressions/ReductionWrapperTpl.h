// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/Assignment.h"
#include "Reg/expressions/ImgOps.h"
#include "Reg/expressions/SliceLoop.h"

#include "TarvonixLib/ImageMath/ReductionWrapperGl.h"
#include "TarvonixLib/ImageMath/ThreadDispatch.h"
#include "TarvonixLib/Selection.h"

#include <Eigen/Core>

#include <functional>
#include <type_traits>
#include <vector>

namespace Tarvonix::ImageMath::internal
{
  /// Summation unit: the per-channel sums of an expression over all voxels of its images. Holds its own copy
  /// of the expression and the selection of the images of a set to sum.
  template <class Op, class X>
  class ReductionWrapperTpl : public ReductionWrapperGl
  {
    static_assert(std::is_same_v<Op, ImgOps::add>, "expressions are reduced by summation only");

  public:
    ReductionWrapperTpl(X const& expression, Op const&, Selection selection)
      : m_expression(expression)
      , m_selection(std::move(selection))
    {
    }

    /// Sums over the expression's one grid: on the GPU when it accepts (`positions` is for it only), else on
    /// the CPU after lowering for the element type of the first untyped image operand's CPU copy (double when
    /// there is none). One entry per channel; empty for a CPU copy of no known pixel type.
    Eigen::VectorXd evalImplSharedImage(std::vector<Eigen::Vector4i>* positions) const
    {
      Eigen::VectorXd result;
      if (reduceGl(result, positions))
        return result;
      ImageDescriptor const grid = m_expression.imgDesc();
      auto const sumFor = [&](auto tag)
      {
        using T = typename decltype(tag)::type;
        auto const lowered = m_expression.template convertToMemImgExpr<T>();
        lowered.checkCpuOperands(CpuGrid{grid.width, grid.height, grid.slices, grid.channels});
        result = sumSlices(lowered, grid);
      };
      PixelType type = PixelType::Double;
      if (SharedImage const* image = m_expression.firstRuntimeImage())
        if (auto const mem = image->sharedMem())
          type = mem->descriptor().pixelType;
      visitEvaluationType(type, sumFor);
      return result;
    }

    /// Sums over the selected images of the expression's first image set (all of them when nothing is
    /// selected), each image through the expression specialised to it: at once on the calling thread when its
    /// pixel type suits the GPU and it is not one-dimensional, else as a pool task. One entry per channel of the
    /// set's focused image; empty for an empty set.
    Eigen::VectorXd evalImplSharedImageSet(std::vector<Eigen::Vector4i>* positions) const
    {
      SharedImageSet const* set = m_expression.firstImageSet();
      if (!set || set->empty())
        return {};
      int const n = set->size();
      int const channels = std::max(m_expression.imgDesc().channels, 0);
      Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(channels, n);
      std::vector<int> columns;
      std::vector<std::function<Eigen::VectorXd()>> tasks;
      for (int i = 0; i < n; ++i)
      {
        if (!m_selection.isSelected(i, Selection::AllIfNone))
          continue;
        auto const perImage = m_expression.convertToSharedImgExpr(static_cast<std::uint64_t>(i));
        using PerImage = std::remove_cvref_t<decltype(perImage)>;
        SharedImage const& image = *set->get(n == 1 ? 0 : i);
        ImageDescriptor const d = image.descriptor();
        if (leafDeviceStrategy(d) != DeviceStrategy::CpuOnly && d.dimension() != 1)
        {
          Eigen::VectorXd const imageSums =
              ReductionWrapperTpl<Op, PerImage>(perImage, m_op, Selection()).evalImplSharedImage(positions);
          Eigen::Index const count = std::min(imageSums.size(), sums.rows());
          sums.col(i).head(count) = imageSums.head(count);
          continue;
        }
        // Pool threads only read the CPU copies: they are made current here.
        if (auto const mem = image.sharedMem())
          prefetchCpuCopies(perImage, mem->descriptor().pixelType);
        columns.push_back(i);
        tasks.emplace_back(
            [perImage, positions]()
            { return ReductionWrapperTpl<Op, PerImage>(perImage, Op(), Selection()).evalImplSharedImage(positions); });
      }
      reduceThreadPool(sums, columns, tasks);
      return sums.rowwise().sum();
    }

  protected:
    GlExprInterface const& reducedExpression() const override { return m_expression; }
    SharedImage const* reducedImage() const override { return m_expression.firstRuntimeImage(); }

  private:
    X m_expression;
    Op m_op;
    Selection m_selection;
  };
} // namespace Tarvonix::ImageMath::internal
