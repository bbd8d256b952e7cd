// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureTester.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureImpl.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasureSSIM_GL.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/Timer.h"

#include <exception>
#include <utility>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Runs one similarity measure on a pair of images and turns the outcome into log lines, output
    // images and a status. compute fetches the images, lets the factory build the measure, creates
    // a transformer if wanted, and then takes one of three paths: a per-pixel map, a single
    // evaluation or a timed series. The two paths that yield a value end by looking for a joint
    // histogram to append. Images gather in m_output over several computations until takeOutput
    // hands them over, so the settings must be made before compute but the output may be fetched
    // later.
    constexpr char const* g_measureTesterCategory = "SimilarityMeasureTester";
  } // namespace

  // Null sets are accepted here; compute reports them as invalid input.
  SimilarityMeasureTester::SimilarityMeasureTester(SharedImageSet* image1, SharedImageSet* image2)
    : m_factory(std::make_unique<SimilarityMeasureFactory>(SimilarityMeasureFactory::NCC, Device::GL))
    , m_image1(image1)
    , m_image2(image2)
  {
  }

  SimilarityMeasureTester::~SimilarityMeasureTester() = default;

  bool SimilarityMeasureTester::createCompatible(DataList const& data, Algorithm** output)
  {
    std::vector<SharedImageSet*> const sets = data.getImages(Data::AnyKind, Data::NoModality);
    // Comparing the two counts rejects lists that hold anything besides image sets: two image sets
    // and one other item give 2 against 3.
    if (static_cast<int>(sets.size()) != data.size() || (sets.size() != 1 && sets.size() != 2))
      return false;
    // With a single set, front and back are the same pointer, so the kind test below passes and
    // the set is compared with itself.
    SharedImageSet* const first = sets.front();
    SharedImageSet* const second = sets.back();
    if (first->kind() != second->kind())
      return false;
    // A null output makes this a mere compatibility query that allocates nothing. Otherwise the
    // caller receives a raw pointer to a new object and has to take ownership.
    if (output)
      *output = new SimilarityMeasureTester(first, second);
    return true;
  }

  void SimilarityMeasureTester::configure(Properties const* properties)
  {
    if (!properties)
      return;
    m_factory->configure(properties);
    properties->param("useTransformation", m_useTransformation);
    properties->param("computePerPixel", m_computePerPixel);
    properties->param("measurePerformance", m_measurePerformance);
  }

  void SimilarityMeasureTester::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    m_factory->configuration(properties);
    // The last arguments repeat the initial values of the members in the class and have to change
    // together with them.
    properties->setParam("useTransformation", m_useTransformation, true);
    properties->setParam("computePerPixel", m_computePerPixel, false);
    properties->setParam("measurePerformance", m_measurePerformance, false);
  }

  void SimilarityMeasureTester::compute()
  {
    SharedImage* const image1 = m_image1 ? m_image1->get(-1) : nullptr;
    SharedImage* const image2 = m_image2 ? m_image2->get(-1) : nullptr;
    if (!image1 || !image2)
    {
      Log::write(Log::Error, g_measureTesterCategory, "Both inputs must hold an image");
      setStatus(InvalidInput);
      return;
    }
    // Set before the work starts, because the steps below touch the status only on failure.
    // Setting it at the end would overwrite an error from appendPerPixelMap.
    setStatus(Success);
    try
    {
      std::unique_ptr<SimilarityMeasureImpl> const measure = m_factory->generate(image1, image2);
      if (!measure)
      {
        Log::write(Log::Error, "", "Could not create similarity measure");
        setStatus(Error);
        return;
      }
      // A null transformer is a valid choice and means that both images are compared on one grid.
      std::unique_ptr<ImageTransformer> const transformer =
          m_useTransformation ? std::make_unique<ImageTransformer>(image1, image2) : nullptr;
      // The map takes precedence: when it is requested, measurePerformance has no effect and no
      // histogram is appended.
      if (m_computePerPixel)
        appendPerPixelMap(*measure, transformer.get());
      else
      {
        if (m_measurePerformance)
          evaluateRepeatedly(*measure, transformer.get());
        else
          evaluate(*measure, transformer.get());
        // Has to follow the evaluation, since it reads what the measure holds afterwards.
        appendJointHistogram(*measure);
      }
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Error, "", "{}", e.what());
      setStatus(Error);
    }
  }

  void SimilarityMeasureTester::evaluate(SimilarityMeasureImpl& measure, ImageTransformer const* transformer)
  {
    unsigned long overlap = 0;
    double const value = measure.compute(transformer, &overlap);
    Log::write(Log::Info, "", "Similarity: {:g} Overlap: {}", value, overlap);
  }

  void SimilarityMeasureTester::evaluateRepeatedly(SimilarityMeasureImpl& measure, ImageTransformer const* transformer)
  {
    Timer timer;
    // All results are stored and compared after the last run, so that no comparison or log line
    // falls between two evaluations.
    std::vector<double> values;
    std::vector<unsigned long> overlaps;
    for (int run = 0; run < performanceRuns; ++run)
    {
      // Starts at 0 in every run, so a count left by the previous run cannot pass for a new one.
      unsigned long overlap = 0;
      values.push_back(measure.compute(transformer, &overlap));
      overlaps.push_back(overlap);
    }
    // Neighbours are compared, not each run with the first: values 1, 1, 2, 2 give a single error,
    // between run 1 and run 2. Writing i + 1 < size avoids the wrap-around that size - 1 would
    // have on an empty vector.
    for (std::size_t i = 0; i + 1 < values.size(); ++i)
    {
      // Not a number differs from everything, itself included.
      if (!(values[i] == values[i + 1]))
        Log::write(Log::Error, "", "Similarity measure changed between run {} and run {} from {:g} to {:g}", i, i + 1,
                   values[i], values[i + 1]);
      if (overlaps[i] != overlaps[i + 1])
        Log::write(Log::Error, "", "Similarity overlap changed between run {} and run {} from {} to {}", i, i + 1,
                   overlaps[i], overlaps[i + 1]);
    }
    double const elapsed = timer.getPassedMsAndReset();
    // front needs at least one result, and the average below divides by the same constant, so
    // performanceRuns must stay above 0.
    Log::write(Log::Info, "", "Similarity: {:g} Overlap: {}", values.front(), overlaps.front());
    Log::write(Log::Info, "", "Average over {} runs: {:g} ms", performanceRuns, elapsed / performanceRuns);
  }

  void SimilarityMeasureTester::appendPerPixelMap(SimilarityMeasureImpl& measure, ImageTransformer const* transformer)
  {
    std::unique_ptr<SharedImage> map;
    // The map is requested through the concrete classes, so a further measure that offers one
    // needs its own branch here.
    if (auto* lc2 = dynamic_cast<SimilarityMeasureLC2_GPU*>(&measure))
      map = lc2->computePerPixel(transformer);
    else if (auto* lncc = dynamic_cast<SimilarityMeasureLNCC_GL*>(&measure))
      map = lncc->computePerPixel(transformer);
    else if (auto* ssim = dynamic_cast<SimilarityMeasureSSIM_GL*>(&measure))
      map = ssim->computePerPixel(transformer);
    else
    {
      Log::write(Log::Error, g_measureTesterCategory, "Compute Per Pixel is only available for SSIM, LC2 and LNCC.");
      setStatus(Error);
      return;
    }
    if (!map)
    {
      Log::write(Log::Error, g_measureTesterCategory, "The per-pixel similarity could not be computed");
      setStatus(Error);
      return;
    }
    // The image set takes shared ownership, so the unique pointer is converted; map is null
    // afterwards.
    m_output.add(std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(map))));
  }

  // A clone is stored because the measure is local to compute and is destroyed on return, whereas
  // the output lives on until takeOutput.
  void SimilarityMeasureTester::appendJointHistogram(SimilarityMeasureImpl const& measure)
  {
    // The GPU variant keeps its histogram on the GPU and hands out nothing.
    if (auto const* mi = dynamic_cast<SimilarityMeasureMI_CPU const*>(&measure); mi && mi->histogramJoint())
      m_output.add(std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(mi->histogramJoint()->clone())));
  }

  OwningDataList SimilarityMeasureTester::takeOutput()
  {
    // Leaves a fresh empty list behind, so a second call without a computation in between returns
    // nothing.
    return std::exchange(m_output, OwningDataList());
  }
} // namespace Tarvonix
