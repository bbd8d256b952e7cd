// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixGL/Cuboid.h"
#include "TarvonixGL/InstanceManager.h"

#include "TarvonixCore/NotCopyable.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace Tarvonix
{
  class GlImage;

  /// Reduces a region of a GPU image to one value per channel: its minimum, maximum, sum or average.
  ///
  /// Values are those a shader reads: normalised for normalised textures, integers for integer textures (see
  /// `GlUtils::normalizedToStorage` to get stored values back).
  ///
  /// How: a compute shader (OpenGL 4.3) splits the region into up to 1024 runs; the 256 threads of a work group
  /// each go through every 256th element of their run, then combine their results in a tree; the partial results
  /// are read back and combined in double precision. Regions of at most `downloadLimit()` pixels are read back
  /// whole instead and reduced on the CPU in the shader's order and single precision, so with the same results: a
  /// compute dispatch costs a synchronisation that for small regions outweighs the work (software renderers wake a
  /// thread pool for it). Without OpenGL 4.3 the region is downloaded and reduced on the CPU, with the same results
  /// up to rounding.
  ///
  /// Precision: minimum and maximum are exact (integer textures are compared as integers). Sums and averages are
  /// accumulated in single precision on the GPU over at most ⌈N / 256⌉ + 8 additions per value, so their relative
  /// error stays below N · ε · (Σ|x|)/|Σx| for N elements and ε = 2⁻²⁴, and is usually far smaller. NaN elements
  /// give undefined results.
  ///
  /// An optional mask (a `GlImage` of the image's size, e.g. from `GlMask::createExplicitMaskGl`) restricts the
  /// reduction to the pixels whose mask channel 0 is not 0; the average is taken over those.
  ///
  /// Needs a GL context of the share group: the calling thread's current one, or one had through
  /// `GL::ContextManager::runWithOpenGL`. Images written by shader image stores must be made visible first
  /// (`GL::memoryBarrier`). Not thread-safe: one thread at a time.
  class TARVONIX_LIB_EXPORT GlReduction : private Utils::NotCopyable
  {
  public:
    /// The reduction-operator numbers.
    enum Operator : int
    {
      Minimum = 0,
      Maximum = 1,
      Sum = 2,
      Average = 4, ///< sum divided by the number of pixels reduced
    };

    /// An operator number outside `Operator` is reported; such a reduction gives nothing.
    explicit GlReduction(int reductionOperator);
    virtual ~GlReduction();

    int reductionOperator() const { return m_operator; }

    /// Regions of at most this many pixels are reduced on the CPU after one read-back (0: always by compute shader).
    std::uint64_t downloadLimit() const { return m_downloadLimit; }
    void setDownloadLimit(std::uint64_t pixels) { m_downloadLimit = pixels; }
    static constexpr std::uint64_t defaultDownloadLimit = 1u << 16;

    /// The whole image, one value per channel; empty (logged) on failure or when the mask leaves no pixel.
    std::vector<double> reduce(GlImage const& image, GlImage const* mask = nullptr);
    /// The region of `size` pixels from the image's first pixel.
    std::vector<double> reduceSubregion(GlImage const& image, Eigen::Vector3i const& size,
                                        GlImage const* mask = nullptr);
    std::vector<double> reduceSubregion(GlImage const& image, Eigen::Vector3i const& offset,
                                        Eigen::Vector3i const& size, GlImage const* mask = nullptr);
    /// The region in pixels (an empty cuboid is the whole image). A region outside the image is reported.
    std::vector<double> reduceSubregion(GlImage const& image, GL::Cuboid const& region, GlImage const* mask = nullptr);

  private:
    struct Impl;

    int m_operator;
    std::uint64_t m_downloadLimit = defaultDownloadLimit;
    std::unique_ptr<Impl> m_impl;
  };

  /// The minimum reduction of the current GL context: `GlMinReduction::instance()`.
  class TARVONIX_LIB_EXPORT GlMinReduction : public GlReduction, public GL::InstanceManager<GlMinReduction>
  {
  public:
    GlMinReduction();
    ~GlMinReduction() override;
  };

  /// The maximum reduction of the current GL context: `GlMaxReduction::instance()`.
  class TARVONIX_LIB_EXPORT GlMaxReduction : public GlReduction, public GL::InstanceManager<GlMaxReduction>
  {
  public:
    GlMaxReduction();
    ~GlMaxReduction() override;
  };
} // namespace Tarvonix
