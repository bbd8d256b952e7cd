// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class DataList;
  class SharedImageSet;
  template <typename T>
  class TypedImage;

  /// How similar the frames of a 2-D sequence are to each other: the normalised cross-correlation of every frame pair
  /// (full matrix), or of every frame with the `bandSize` frames before it (band), computed on the GPU; then one
  /// analysis of that image (see SimilarityBandAnalysis for the image layouts):
  /// - full matrix: the frames ordered by overall similarity (used only when the similarity image was given, the
  ///   output then being the sequence reordered);
  /// - band with "setResult" > 0: the "setResult"-th longest stretch of steadily falling similarity becomes the
  ///   sequence's selection;
  /// - band with a kernel image (one motion cycle of a band): the periodic peaks of the kernel correlation are
  ///   stored as the integer list "peaks" in the sequence's properties and, when regular, select one frame per
  ///   cycle.
  ///
  /// Parameters: "kernelImageFile" (a .tvf file whose first image is the float kernel; only a regular file of that
  /// kind is read), "kernelcorrPercentThreshold" (peaks must reach this percentage of the highest correlation,
  /// default 75, and a correlation of `SimilarityBandAnalysis::kLeastPeakCorrelation`), "bandSize" (0 or less: full
  /// matrix), "minLength" (shortest stretch, default 10), "setResult" (which stretch to select, 0 or less: none).
  ///
  /// Status 0; 1000 when the similarity computation was cancelled; 2 for frames `inputRefusal` refuses; 1 (`failure`
  /// says why) when frame pairs have no similarity (a constant frame has no correlation), when a kernel was named
  /// but cannot be used, when the kernel analysis finds no period (fewer than two peaks, or peaks whose gaps span no
  /// whole number of cycles of their median, see `SimilarityBandAnalysis::gapsOffPeriod`) or the stretch analysis
  /// no stretch. Without a kernel no period is sought: the similarity image is the result.
  class TARVONIX_REG_EXPORT ImageSetAutoCorrelation : public Algorithm
  {
  public:
    static constexpr int CanceledStatus = 1000;

    /// `similarity` (optional, not owned): a set whose focused float image is a precomputed similarity image.
    ImageSetAutoCorrelation(SharedImageSet& sequence, SharedImageSet* similarity);
    ~ImageSetAutoCorrelation() override;

    /// One 2-D sequence of one-channel frames, optionally followed by a 2-D float image as wide as the sequence is
    /// long (the precomputed similarity).
    static bool createCompatible(DataList const& data, Algorithm** out);
    static std::string inputDescription();

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    void compute() override;
    /// The similarity image set (or the reordered sequence); the algorithm keeps none afterwards.
    OwningDataList takeOutput() override;
    /// After a kernel analysis: the frames of the peaks and, from two peaks on, the period (the median gap between
    /// peaks, in frames and, for a sequence with timestamps, in seconds).
    ResultValues resultValues() const override;
    /// After a successful run without a kernel: what the similarity image holds, and that no period was sought.
    std::string resultSummary() const override;
    /// Frames of different sizes, when the similarity is to be computed from them.
    std::string inputRefusal() const override;
    /// Why the last run or analysis found no result; empty when it found one.
    std::string const& failure() const { return m_failure; }

    /// The analysis of a full matrix or of a band without kernel (see the class comment).
    void analyze(float const* similarity);
    /// The kernel analysis of a band.
    void analyzeKernel(float const* similarity, TypedImage<float> const& kernel);

    /// The kernel correlation of the last run, aligned with the frame pairs; empty without a kernel.
    std::vector<double> const& kernelCorrelation() const { return m_kernelCorrelation; }

    /// Number of similarity evaluations of the last run (0 when the similarity image was given).
    long evaluationCount() const { return m_evaluations; }
    int bandSize() const { return m_bandSize; }
    void setBandSize(int size) { m_bandSize = size; }
    void setKernelImageFile(std::string file) { m_kernelImageFile = std::move(file); }
    void setMinLength(int length) { m_minLength = length; }
    void setSetResult(int which) { m_setResult = which; }
    void setKernelcorrPercentThreshold(int percent) { m_kernelcorrPercentThreshold = percent; }

  private:
    /// Reads the kernel file; null, with the reason in `why`, when it is not a regular .tvf file or holds no float
    /// image.
    std::unique_ptr<SharedImageSet> readKernel(std::string& why) const;
    /// Computes the similarity image into a new output; returns the status. Pairs without a similarity (a constant
    /// frame) are counted into the failure.
    int computeSimilarity();
    /// Height of the similarity image: n for the full matrix, else the band size.
    int similarityHeight() const;

    SharedImageSet& m_sequence;
    std::unique_ptr<SharedImageSet> m_output;
    SharedImageSet* m_similarity;
    std::string m_kernelImageFile;
    int m_kernelcorrPercentThreshold = 75;
    int m_bandSize = 0;
    int m_minLength = 10;
    int m_setResult = 0;
    std::vector<double> m_kernelCorrelation;
    ResultValues m_resultValues; ///< of the last kernel analysis
    std::string m_failure;       ///< of the last run or analysis
    std::string m_summary;       ///< of the last run without a kernel
    long m_evaluations = 0;
  };
} // namespace Tarvonix
