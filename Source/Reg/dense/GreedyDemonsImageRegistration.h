// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/dense/DemonsImageRegistration.h"

#include <chrono>
#include <memory>
#include <optional>

namespace Tarvonix
{
  class GreedyLnccForce;
  class ImageTransformer;
  class SimilarityMeasureImpl;

  /// Demons whose force comes from local similarity maps instead of intensity differences (transformation model 4
  /// "Greedy Demons"). In every iteration of a pyramid level the moving image is probed at its pose and with its
  /// world → image translation moved by one probe step s along each image axis (five probes in 2-D, seven in 3-D);
  /// a local measure (LNCC, or LC2 when either image has several channels) fills one map per probe on the fixed grid.
  /// "GreedyDemonsGradient.frag" turns the maps into a force (volumes of one channel get the same force from patch
  /// moments in four passes, `GreedyLnccForce`, unless `setForceFromProbes` asks for the probes),
  /// "GreedyDemonsReg.frag" into a world-millimetre update on the field's grid, which is composed with
  /// ("Diffeomorphic") or added to ("Additive"; "Affine" adds too) the moving set's dense deformation and smoothed with
  /// the kernel 2 "halfKernelSize" + 1.
  ///
  /// s is the smaller of the fixed image's x and y spacing, or its z spacing when that is smaller still and the
  /// image has several slices. The moving image's matrix holds the probe poses only while the maps are filled; it is
  /// back at its value before the probes on every exit, an exception in a probe included.
  ///
  /// With "device" CPU, levels of volumes of one channel without masks run `GreedyLevelIterationCpu`, the same steps
  /// with the patch-moment force; the others run on the GPU and the run says so.
  ///
  /// Settings added to the demons' parameters (plain keys after them): "similarity" (0 LNCC, 1 LC2; selects the LC2
  /// preprocessing filter of the front end), "patchSize" (3, 1 to 10 pixels as in those measures) and "weighting" (1.0, scales the update). The base's
  /// driver validates its parameters and builds the pyramids; the focused images are registered as one pair, all
  /// channels kept, so that an image and its LC2 gradient channel reach the LC2 measure together. `compute` logs the
  /// similarity of the full-resolution focused images before and after the run.
  class TARVONIX_REG_EXPORT GreedyDemonsImageRegistration : public DemonsImageRegistration
  {
  public:
    enum Similarity : int
    {
      LNCC = 0,
      LC2 = 1,
    };

    /// Builds the demons base (single-image mode) and both programs when a GL context is current.
    GreedyDemonsImageRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~GreedyDemonsImageRegistration() override;

    /// Two image sets, the FIRST the moving one (no deformation or a dense one), the second the fixed one; a missing
    /// dense deformation is created when `algorithm` is given.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    void compute() override;
    int requiredPreprocessingFilter() const override { return m_similarity == LC2 ? 1 : 0; }
    int localSimilarity() const override { return m_similarity; }
    void setLocalSimilarity(int similarity) override { setSimilarity(similarity == LC2 ? LC2 : LNCC); }

    Similarity similarity() const { return m_similarity; }
    void setSimilarity(Similarity similarity) { m_similarity = similarity; }
    int patchSize() const { return m_patchSize; }
    double weighting() const { return m_weighting; }

    /// One pyramid level of greedy iterations on the pair (fixed, moving); the flag is not used.
    void runRegistration(SharedImage* fixed, SharedImage* moving, Progress* progress, bool isFinestLevel) override;

    /// The probe step of a fixed image: min(x, y spacing), or the z spacing when smaller with several slices.
    static double probeStepMm(SharedImage const& fixed);
    /// The similarity of the focused images at full resolution, through the current deformation; an image whose
    /// largest magnitude lies outside [`kSimilarityRangeLow`, `kSimilarityRangeHigh`] is measured scaled by a power
    /// of two into [1, 2). NaN (nothing measured, nothing logged) when an image has no finite voxel or is constant.
    double focusedSimilarity();
    /// Largest magnitudes of an image that the reported similarity takes as they are.
    static constexpr double kSimilarityRangeLow = 1.0 / 65536.0;
    static constexpr double kSimilarityRangeHigh = 65536.0;
    /// Whether volumes of one channel take their LNCC force from shifted poses too (as LC2 and planar images do)
    /// instead of from patch moments in one go; off by default.
    void setForceFromProbes(bool probes) { m_forceFromProbes = probes; }
    bool forceFromProbes() const { return m_forceFromProbes; }

  protected:
    bool registersFocusedImagesWhole() const override { return true; }
    /// Planar or multi-channel images (probed on the GPU), masks, and a force asked of the probes.
    std::optional<std::string> cpuFallback() const override;
    /// The local correlation does not change when an image's intensities are multiplied: each image is brought into
    /// single precision alone.
    DenseInputCheck::Scaling intensityScaling() const override { return DenseInputCheck::Scaling::PerImage; }
    /// Fills `map` with the local similarity of one probe; a seam for tests that need a probe to fail.
    virtual void fillProbeMap(SimilarityMeasureImpl& measure, ImageTransformer const& transformer, SharedImage& map);

  private:
    static void logLevel(ImageDescriptor const& grid, int iterations, std::chrono::duration<double> seconds,
                         std::optional<double> meanSimilarity);
    /// Builds the programs for the moving image's dimension; false (logged at level 4) when they cannot be built.
    bool createPrograms();
    std::unique_ptr<SimilarityMeasureImpl> makeMeasure(SharedImage& fixed, SharedImage& moving) const;
    /// The power of two by whose exponent the reported similarity scales `image` (see `focusedSimilarity`), 0 for
    /// none; nothing when the image has nothing to compare.
    static std::optional<int> similarityScaling(SharedImage const& image);

    std::unique_ptr<GL::ImageProgram> m_updateProgram;
    std::unique_ptr<GL::ImageProgram> m_gradientProgram;
    // Made by the first level that needs it, kept for the following ones.
    std::unique_ptr<GreedyLnccForce> m_lnccForce;
    bool m_forceFromProbes = false;
    int m_programsDimension = 0;
    Similarity m_similarity = LNCC;
    int m_patchSize = 3;
    double m_weighting = 1.0;
    bool m_levelRefused = false;
  };
} // namespace Tarvonix
