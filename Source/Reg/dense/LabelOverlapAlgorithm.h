// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class GlImage;
  class GlReduction;
  class ImageTransformer;
  class SharedImage;
  class SharedImageSet;
  namespace GL
  {
    class ImageProgram;
    class MultiAbstractInclude;
    class Sampler;
  } // namespace GL

  /// How well two label maps agree: the Dice coefficient, the overlap relative to the smaller label, both label
  /// volumes (areas for 2-D maps) and the overlap volume. Map 2 is sampled on the grid of map 1 through the poses
  /// and map 2's deformation; the per-pixel indicators are rendered by "Overlap.frag" and summed on the GPU. When
  /// map 2's voxels are smaller and neither map is deformed, `compute` and `computeDice` (with the separate second
  /// volume) count the overlap on map 2's grid instead, so the result does not depend on the maps' order.
  /// Inside a label means a non-zero value, for every pixel type; in float maps NaN and ±infinity are unlabelled.
  ///
  /// The GL objects, the transformer and the cached volume of map 2 are reused while the pair is unchanged; a
  /// change of either focused image, of map 2's pixels or of the 2-D/3-D decision rebuilds them.
  ///
  /// Runs on the thread whose GL context is current.
  class TARVONIX_REG_EXPORT LabelOverlapAlgorithm : public Algorithm
  {
  public:
    /// Label map 1 gives the measuring grid; with `separateSecondVolume` the volume of map 2 is measured on map
    /// 2's own grid (otherwise on map 1's).
    LabelOverlapAlgorithm(SharedImageSet& labelMap1, SharedImageSet& labelMap2, bool separateSecondVolume);
    ~LabelOverlapAlgorithm() override;

    /// Two image sets of 3-D images (or else of 2-D images) with one channel each, and nothing else.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    static std::string inputDescription();
    static std::string outputDescription();

    /// [Dice, relative overlap, volume 1, volume 2, overlap volume]; volumes in cubic (areas in square)
    /// millimetres. Empty on failure, with status 1.
    std::vector<double> computeDice();
    /// The values of `computeDice` as text: the one-line short form of the panel or the long form.
    std::string printStats(std::vector<double> const& values, bool shortForm) const;

    /// Computes the statistics into a 1-row double image (the output) and logs their long form; two empty maps
    /// (no voxel non-zero) have none: status 1, logged.
    void compute() override;
    OwningDataList takeOutput() override;
    /// The long form of the last successful statistics.
    std::string resultSummary() const override;

    /// A new image set holding the overlap image of the last computation (its channels: inside map 1, inside
    /// map 2, inside both, summed over the slices); null when there is none. The next computation makes a new one.
    std::unique_ptr<SharedImageSet> debugImage();

  private:
    /// What the cached GL objects and volume were made for.
    struct PairState
    {
      SharedImage const* image1 = nullptr;
      SharedImage const* image2 = nullptr;
      std::uint64_t revision2 = 0;
      bool is2D = false;
      bool operator==(PairState const&) const = default;
    };

    bool is2D() const;
    /// Whether map 2's voxels are smaller than map 1's, or of one volume and map 2's grid first by a rule that does
    /// not depend on the order of the maps (more voxels, then spacing, size and pose), and neither map is deformed:
    /// the overlap is then counted on map 2's grid.
    bool secondGridIsFiner() const;
    PairState currentPair() const;
    void dropCaches();
    std::vector<double> measure();
    void prepareProgram(bool is2D, SharedImage& image1, SharedImage& image2);
    void renderIndicators(bool is2D, SharedImage& image1, SharedImage& image2);

    SharedImageSet& m_labelMap1;
    SharedImageSet& m_labelMap2;
    bool m_separateSecondVolume = false;
    double m_cachedVolume2 = -1.0;
    std::unique_ptr<SharedImageSet> m_output;
    std::string m_summary;
    PairState m_pair;

    std::unique_ptr<GlImage> m_overlapImage;
    std::unique_ptr<GL::ImageProgram> m_program;
    std::unique_ptr<GlReduction> m_reduction;
    std::unique_ptr<GL::Sampler> m_sampler;
    std::unique_ptr<ImageTransformer> m_transformer;
    std::shared_ptr<GL::MultiAbstractInclude> m_maskInclude1;
    std::shared_ptr<GL::MultiAbstractInclude> m_maskInclude2;
  };
} // namespace Tarvonix
