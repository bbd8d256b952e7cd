// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/OpticalFlowPass.h"

#include "Reg/motion/MotionEstimator.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/Table.h"
#include "TarvonixLib/image/OpenCV.h"
#include "TarvonixLib/image/TypedImage.h"

#include <opencv2/video/tracking.hpp>

#include <cmath>

namespace Tarvonix
{
  // Computes dense optical flow between neighbouring frames and reduces each field to one set of
  // table values. run() wraps the pixels of both frames and of a flow image as OpenCV matrices,
  // lets OpenCV fill the field, then reads the result back through the flow image. The flow images
  // are collected in a set only when data is to be created, and that set is handed to the outputs
  // at the end.
  OpticalFlowPass::OpticalFlowPass(Table& table, int estimatorMode, bool createData, Progress* progress)
    : m_table(table)
    , m_estimatorMode(estimatorMode)
    , m_createData(createData)
    , m_progress(progress)
  {
  }

  void OpticalFlowPass::run(SharedImageSet const& images, OwningDataList& outputs)
  {
    int const n = images.size();
    Progress::Task task(m_progress, n, "Computing optical flow...");
    std::unique_ptr<SharedImageSet> flows;
    if (m_createData)
    {
      flows = std::make_unique<SharedImageSet>();
      flows->setName("Optical Flow");
    }
    Timer timer;
    std::shared_ptr<TypedImage<float>> flow;
    for (int i = 1; i < n; ++i)
    {
      MemImage const* previous = images.mem(i - 1);
      MemImage const* current = images.mem(i);
      // A pair skipped here or below adds neither a table row nor a flow field, so row numbers
      // need not match frame numbers.
      if (!previous || !current || !Image::compatible(previous, current, false, false, false))
        continue;
      // Kept fields need an image of their own for each pair, as the set shares ownership;
      // otherwise one buffer is overwritten again and again.
      if (!flow || m_createData)
        flow = std::shared_ptr<TypedImage<float>>(TypedImage<float>::create(current->width(), current->height(), 1, 2));
      if (!flow)
        break;
      flow->setSpacing(current->spacing(), current->isSpacingMetric());

      cv::Mat before, after, field;
      // The field has to refer to the flow image's own memory, since the sums below read
      // flow->pointer().
      if (!OpenCV::convert(*previous, before, true) || !OpenCV::convert(*current, after, true) ||
          !OpenCV::convert(*flow, field, true) || before.channels() != 1)
        continue;
      cv::calcOpticalFlowFarneback(before, after, field, 0.5, 3, 21, 2, 5, 1.1, 0);

      std::size_t const pixels = flow->descriptor().numberOfPixels();
      float const* v = flow->pointer();
      double sizeSum = 0.0;
      std::size_t content = 0;
      for (std::size_t p = 0; p < pixels; ++p, v += 2)
      {
        float const squares = v[0] * v[0] + v[1] * v[1];
        sizeSum += std::sqrt(static_cast<double>(squares));
        // Tests each component, not the length: (0.008, 0.008) is about 0.0113 long and still does
        // not count.
        if (std::abs(static_cast<double>(v[0])) > 0.01 || std::abs(static_cast<double>(v[1])) > 0.01)
          ++content;
      }
      MotionEstimator::appendEstimates(m_table, *flow, m_estimatorMode);
      m_table.add("Motion Size", sizeSum / static_cast<double>(pixels));
      m_table.add("Content", static_cast<double>(content) / static_cast<double>(pixels));
      if (flows)
        flows->add(std::shared_ptr<Image>(flow));
      task.setCurrentStep(i);
      if (task.wasCanceled())
        break;
    }
    // Also reached after cancelling, so the fields finished by then are still delivered.
    if (flows)
      outputs.add(std::move(flows));
    Log::write(Log::Info, "", "Optical flow computation completed in {} s", timer.getPassedMs() / 1000.0);
  }
} // namespace Tarvonix
