// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/TypedImage.h"

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Tarvonix
{
  class MemImage;

  /// LC2, the linear correlation of a linear combination, on the CPU: how well one image (the target, normally
  /// an ultrasound image) is explained patch by patch by a linear combination of the channels of another (the
  /// regressors, normally intensity and gradient magnitude of a CT or MR image).
  ///
  /// Both images travel in one float *combined image*: its last channel is the target, the channels before it the
  /// regressors (`createLC2Aux` builds it from an image pair).
  ///
  /// Per pixel, over the patch of (2p + 1) pixels per axis around it (clipped at the image border; 2-D for one
  /// slice, 3-D otherwise), with the N pixels that take part (see below):
  /// - a pixel takes part when it is inside the mask (if any) and all its channels are finite: a non-finite
  ///   value is left out of every patch sum, as if the pixel lay outside the image;
  /// - the patch is evaluated only when its centre takes part and N > floor((2p + 1)^d / 2);
  /// - every channel enters less its smallest value over the pixels that take part, so that the statistic does
  ///   not depend on the values' offset (raw scanner values of 1e4 + v give what v gives);
  /// - the target must vary over the patch by `PatchSpreadRule` (s_uu, its centred sum of squares, above N times
  ///   the square of `PatchSpreadRule::shareOfRange` of the target's range), else the patch is constant and counts
  ///   for nothing;
  /// - the target is regressed on the regressors with an intercept; regressors that are constant in the patch
  ///   (the same rule, by each regressor's range) or nearly a combination of earlier ones (residual spread at most
  ///   `collinearThreshold` of their own) are left out;
  /// - lc2 = explained sum of squares / s_uu, clamped to [0, 1]; its weight w = sqrt(s_uu / N), the standard
  ///   deviation of the target in the patch.
  /// The value is Σ lc2·w / Σ w over the evaluated pixels, 0 when none is evaluated.
  ///
  /// The GPU measure evaluates the same statistic with two regressors in single precision.
  class TARVONIX_LIB_EXPORT LC2
  {
  public:
    /// Relative residual spread below which a regressor counts as a combination of the earlier ones.
    static constexpr double collinearThreshold = 1e-4;
    /// `compute`'s patch sums: an element is one window sum of a pixel (its product, prefix and difference), about a
    /// seventh of a light element (`ImageSampling::loopThreads`).
    static constexpr double kWorkPerWindowSum = 0.14;
    /// `fillLC2Aux`: an element is a value copied into the combined image, a hundredth of a light element.
    static constexpr double kCombineWorkPerValue = 0.01;

    /// Working storage of `compute`, kept by a caller that evaluates repeatedly so that the buffers are
    /// allocated once. It holds (2p + 2) plus two batches of sixteen slices of sums, not the whole volume.
    class Workspace
    {
    public:
      /// Σ w over the patches evaluated by the last `compute` with this workspace: 0 when none was (no pixel took
      /// part, or every patch was constant or too small), where the value 0 says nothing of the images.
      double weightSum() const { return m_weightSum; }

    private:
      friend class LC2;
      std::vector<double> m_prefixSlices;
      std::vector<double> m_slice;
      std::vector<double> m_rowWeighted;
      std::vector<double> m_rowWeights;
      double m_weightSum = 0.0;
    };

    /// One patch's lc2 and weight.
    struct PatchValue
    {
      double lc2 = 0.0;
      double weight = 0.0;
    };

    /// The statistic of one patch from its plain sums over the N pixels that take part, k regressors m and the
    /// target u: `sumM` (k), `sumMM` (k·k, row-major, symmetric) and `sumMU` (k), with `ranges` the ranges of the
    /// regressors and the target (k + 1) by which a channel is constant over the patch; without them a channel is
    /// constant only when it does not vary at all. Nothing for a constant target or N < 1.
    static std::optional<PatchValue> patchValue(double n, std::span<double const> sumM, double sumU,
                                                std::span<double const> sumMM, std::span<double const> sumMU,
                                                double sumUU, std::span<double const> ranges = {});

    /// The LC2 value of a combined image with patch radius `patchSize` (negative counts as 0). With `mask` (an
    /// image of the same width, height and slices), only pixels whose channel 0 there is non-zero take part. With
    /// `localValues` (float, same width, height and slices), channel 0 receives each pixel's lc2 and channel 1,
    /// when it has one, its weight (0 where nothing was evaluated). 0 for a null image, fewer than two channels,
    /// or a mask or output of another size. Runs on OpenMP threads; the value does not depend on their number.
    /// `workspace` (optional) keeps the working storage between calls. `channelRanges` (one per channel) are the
    /// ranges a channel's spread over a patch is judged against (`PatchSpreadRule`); without them, the ranges of the
    /// channels over the pixels that take part.
    static double compute(int patchSize, TypedImage<float> const* image, MemImage const* mask = nullptr,
                          TypedImage<float>* localValues = nullptr, Workspace* workspace = nullptr,
                          std::span<double const> channelRanges = {});

    /// The combined image of two images of equal width, height and slices: the first two channels of the one
    /// with more than one channel (the first image when both have), then channel 0 of the other as the target.
    /// Values are the stored numbers. Null when a size differs or neither image has two channels.
    template <class T>
    static std::unique_ptr<TypedImage<float>> createLC2Aux(TypedImage<float> const& first, TypedImage<T> const& second);

    /// As `createLC2Aux`, into `combined`, which is reused when it already has the size (three channels, the
    /// images' grid) and replaced otherwise. False (and `combined` unchanged) where `createLC2Aux` gives null.
    template <class T>
    static bool fillLC2Aux(TypedImage<float> const& first, TypedImage<T> const& second,
                           std::unique_ptr<TypedImage<float>>& combined);
  };

  extern template std::unique_ptr<TypedImage<float>> LC2::createLC2Aux<unsigned char>(TypedImage<float> const&,
                                                                                      TypedImage<unsigned char> const&);
  extern template std::unique_ptr<TypedImage<float>>
  LC2::createLC2Aux<unsigned short>(TypedImage<float> const&, TypedImage<unsigned short> const&);
  extern template std::unique_ptr<TypedImage<float>> LC2::createLC2Aux<short>(TypedImage<float> const&,
                                                                              TypedImage<short> const&);
  extern template std::unique_ptr<TypedImage<float>> LC2::createLC2Aux<float>(TypedImage<float> const&,
                                                                              TypedImage<float> const&);
  extern template bool LC2::fillLC2Aux<char>(TypedImage<float> const&, TypedImage<char> const&,
                                             std::unique_ptr<TypedImage<float>>&);
  extern template bool LC2::fillLC2Aux<unsigned char>(TypedImage<float> const&, TypedImage<unsigned char> const&,
                                                      std::unique_ptr<TypedImage<float>>&);
  extern template bool LC2::fillLC2Aux<unsigned short>(TypedImage<float> const&, TypedImage<unsigned short> const&,
                                                       std::unique_ptr<TypedImage<float>>&);
  extern template bool LC2::fillLC2Aux<short>(TypedImage<float> const&, TypedImage<short> const&,
                                              std::unique_ptr<TypedImage<float>>&);
  extern template bool LC2::fillLC2Aux<float>(TypedImage<float> const&, TypedImage<float> const&,
                                              std::unique_ptr<TypedImage<float>>&);
} // namespace Tarvonix
