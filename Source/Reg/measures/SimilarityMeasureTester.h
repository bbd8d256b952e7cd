// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include <memory>

namespace Tarvonix
{
  class DataList;
  class ImageTransformer;
  class SharedImageSet;
  class SimilarityMeasureFactory;
  class SimilarityMeasureImpl;

  /// Evaluates one similarity measure, built by its own `SimilarityMeasureFactory`, on the focused images of two
  /// image sets (image 1 fixed, image 2 moving) and reports in the log. Three ways of working:
  /// - once: "Similarity: <value> Overlap: <count>" (info);
  /// - "measurePerformance": 100 evaluations in a row, with an error line for every pair of neighbouring runs whose
  ///   value or overlap count differs, then the first run's line and "Average over 100 runs: <ms> ms" (info);
  /// - "computePerPixel": for the GPU patch measures (LC2, LNCC, SSIM) the per-pixel similarity image, appended to
  ///   the output as a new image set, instead of a value.
  /// After a value (once or timed) the CPU mutual-information measure's joint histogram is appended as a new set.
  ///
  /// Parameters: the factory's "mode", "device" and "SimilarityMeasure" (default NCC on the GPU) at the top level,
  /// then "useTransformation" (bool, default true: the moving image is sampled through both poses, else both
  /// images are compared on one grid), "computePerPixel" (default false) and "measurePerformance" (default false).
  ///
  /// Status: 0 after a completed evaluation; 2 for sets without an image; 1 when no measure can be built, the
  /// measure throws, or the per-pixel map is asked of another measure or cannot be made. Output images collect over
  /// runs until `takeOutput`. Runs on the calling thread; GPU measures need its GL context.
  class TARVONIX_REG_EXPORT SimilarityMeasureTester : public Algorithm
  {
  public:
    /// Evaluations of the performance test.
    static constexpr int performanceRuns = 100;

    /// The sets are not owned; both may be the same set.
    SimilarityMeasureTester(SharedImageSet* image1, SharedImageSet* image2);
    ~SimilarityMeasureTester() override;

    /// Accepts a list of one or two image sets and nothing else; two must be of the same data kind. One set is
    /// compared with itself. With `output`, a new tester is stored there.
    static bool createCompatible(DataList const& data, Algorithm** output);

    /// The factory's keys, then the three flags where present. Nothing for null.
    void configure(Properties const* properties) override;
    /// The factory's keys, then the three flags. Nothing for null.
    void configuration(Properties* properties) const override;

    void compute() override;
    /// The images produced since the last call; the tester keeps none.
    OwningDataList takeOutput() override;

    SimilarityMeasureFactory& factory() { return *m_factory; }
    SimilarityMeasureFactory const& factory() const { return *m_factory; }
    bool useTransformation() const { return m_useTransformation; }
    void setUseTransformation(bool use) { m_useTransformation = use; }
    bool computePerPixel() const { return m_computePerPixel; }
    void setComputePerPixel(bool perPixel) { m_computePerPixel = perPixel; }
    bool measurePerformance() const { return m_measurePerformance; }
    void setMeasurePerformance(bool measure) { m_measurePerformance = measure; }

  private:
    void evaluate(SimilarityMeasureImpl& measure, ImageTransformer const* transformer);
    void evaluateRepeatedly(SimilarityMeasureImpl& measure, ImageTransformer const* transformer);
    void appendPerPixelMap(SimilarityMeasureImpl& measure, ImageTransformer const* transformer);
    /// A copy of the joint histogram of the CPU mutual-information measure; nothing for other measures.
    void appendJointHistogram(SimilarityMeasureImpl const& measure);

    std::unique_ptr<SimilarityMeasureFactory> m_factory;
    bool m_useTransformation = true;
    bool m_computePerPixel = false;
    bool m_measurePerformance = false;
    SharedImageSet* m_image1;
    SharedImageSet* m_image2;
    OwningDataList m_output;
  };
} // namespace Tarvonix
