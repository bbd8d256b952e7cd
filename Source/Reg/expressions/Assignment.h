// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ArraySupport.h"
#include "Reg/expressions/ElementRules.h"
#include "Reg/expressions/ExpressionError.h"
#include "Reg/expressions/ImageMathFwd.h"
#include "Reg/expressions/SliceLoop.h"

#include "TarvonixLib/ImageMath/ThreadDispatch.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/data/Selection.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

namespace Tarvonix::ImageMath::internal
{
  /// Typed assignment: evaluates a lowered expression into every element of a typed CPU image. Refuses (throws
  /// `ExpressionError`, before any element is written) a destination without a typed image and operands that
  /// cannot be read for it.
  template <class Leaf, class X>
  void assignTyped(Leaf& destination, X const& expression)
  {
    auto* const image = destination.image();
    if (!image)
      throw ExpressionError(destination.cpuCopyError(true));
    ImageDescriptor const& d = image->descriptor();
    expression.checkCpuOperands(CpuGrid{d.width, d.height, d.slices, d.channels, image->pointer()});
    runSliceLoop(expression, image->pointer(), d, destination.useStoredValues());
  }

  /// Whether images of `type` can be evaluated on the CPU.
  inline bool isEvaluationType(PixelType type)
  {
    return visitEvaluationType(type, [](auto) {});
  }

  /// Lowers `expression` for the element type that evaluates `type` and drops the result: every image operand
  /// has its CPU copy fetched (downloaded when needed) on the calling thread.
  template <class X>
  void prefetchCpuCopies(X const& expression, PixelType type)
  {
    visitEvaluationType(type,
                        [&](auto tag)
                        {
                          using T = typename decltype(tag)::type;
                          [[maybe_unused]] auto const lowered = expression.template convertToMemImgExpr<T>();
                        });
  }

  /// Assignment to one host image: offered to the GPU first; when it declines, the expression and the
  /// destination are lowered for the element type of the image's CPU copy (half floats evaluated as float) and
  /// evaluated on the CPU, and the CPU copy is marked modified. An image without a CPU copy gets one (see
  /// `cpuCopyForWriting`); an image without pixels is left alone (logged). Exceptions leave the image unmarked.
  template <class Leaf, class X>
  void assignToSharedImage(Leaf& destination, X const& expression)
  {
    if (destination.assignGl(expression))
      return;
    SharedImage& image = *destination.image();
    std::shared_ptr<MemImage> const mem = cpuCopyForWriting(image);
    if (!mem)
      return;
    auto const evaluateFor = [&](auto tag)
    {
      using T = typename decltype(tag)::type;
      auto const typedExpression = expression.template convertToMemImgExpr<T>();
      auto typedDestination = destination.template convertToMemImgExpr<T>();
      typedDestination = typedExpression;
    };
    PixelType const type = mem->descriptor().pixelType;
    using Element = typename Leaf::Element;
    if constexpr (!std::is_void_v<Element> && !X::kHasRuntimeElement)
    {
      // Nothing here depends on the CPU copy's element type: every known type evaluates the same trees.
      if (isEvaluationType(type))
        evaluateFor(std::type_identity<Element>{});
    }
    else
      visitEvaluationType(type, evaluateFor);
    image.setDirtyMem();
  }

  /// What a pool thread runs for one image of a set assignment: its own destination leaf and per-image tree.
  template <class Leaf, class Expr>
  struct SetAssignmentTask
  {
    Leaf destination;
    Expr expression;

    void operator()() { destination = expression; }
  };

  /// Assignment to every selected image of a set (all images when nothing is selected), in index order. Each
  /// image gets the expression specialised to it (`convertToSharedImgExpr`). It is assigned at once on the
  /// calling thread (GPU first) when its leaf and the per-image expression allow the GPU: strategy 1, or 2 with
  /// a GPU copy of the image. Otherwise its CPU copies are made current on the calling thread and a copy of its
  /// leaf and tree is queued on a thread pool made for the call. Returns when every task has finished; the first
  /// exception of a task is then rethrown.
  template <class Leaf, class X>
  void assignToImageSet(Leaf& destination, X const& expression)
  {
    using Element = typename Leaf::Element;
    SharedImageSet& set = *destination.image();
    int const n = set.size();
    Selection const selection = set.selection();
    std::unique_ptr<Threading::ThreadPool> pool;
    for (int i = 0; i < n; ++i)
    {
      if (!selection.isSelected(i, Selection::AllIfNone))
        continue;
      SharedImage& image = *set.get(n == 1 ? 0 : i);
      auto leaf = destination.template cloneLeaf<SharedImage, Element>(image);
      auto const perImage = expression.convertToSharedImgExpr(static_cast<std::uint64_t>(i));
      if (leaf.deviceStrategy() != DeviceStrategy::CpuOnly)
      {
        DeviceStrategy const strategy = perImage.deviceStrategy();
        if (strategy == DeviceStrategy::Gpu || (strategy == DeviceStrategy::GpuIfDestinationOnGpu && image.hasGl()))
        {
          leaf = perImage;
          continue;
        }
      }
      // A pool thread evaluates this image: its CPU copies are made current here, so that the pool threads
      // only read them.
      std::shared_ptr<MemImage> const mem = cpuCopyForWriting(image);
      if (!mem)
        continue;
      prefetchCpuCopies(perImage, mem->descriptor().pixelType);
      image.syncMem();
      using Task = SetAssignmentTask<decltype(leaf), std::remove_cvref_t<decltype(perImage)>>;
      dispatchThread(std::function<void()>(Task{destination.template cloneLeaf<SharedImage, Element>(image), perImage}),
                     pool);
    }
    if (pool)
      pool->waitUntilFinished(std::chrono::milliseconds(0));
  }
} // namespace Tarvonix::ImageMath::internal
