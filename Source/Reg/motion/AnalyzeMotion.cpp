// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/AnalyzeMotion.h"
#include "Reg/motion/FrameSizes.h"

#include "Reg/motion/ImageSetAutoCorrelation.h"
#include "Reg/motion/MotionEstimator.h"
#include "Reg/motion/MotionRegistrationPass.h"
#include "Reg/motion/MotionTableFile.h"
#include "Reg/motion/OpticalFlowPass.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/TimestampDataComponent.h"
#include "TarvonixLib/image/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    /// Frames whose descriptors agree in size, element type, channels and intensity mapping: their pixels can be
    /// accumulated into one mean-difference image.
    constexpr unsigned kSameLayout = ImageDescriptor::CompareSize | ImageDescriptor::ComparePixelType |
                                     ImageDescriptor::CompareChannels | ImageDescriptor::CompareShiftScale;
  } // namespace

  // The auto-correlation object is built whatever the mode, because configure() hands it its
  // sub-properties before compute() looks at the mode.
  AnalyzeMotion::AnalyzeMotion(SharedImageSet& images)
    : m_images(images)
    , m_autoCorrelation(std::make_unique<ImageSetAutoCorrelation>(images, nullptr))
  {
  }

  // Defined here, where ImageSetAutoCorrelation is a complete type, since the unique_ptr member
  // must be able to delete it.
  AnalyzeMotion::~AnalyzeMotion() = default;

  // Serves both as a test and as a factory: with a null `out` it only answers whether the data
  // fit. It wants exactly one entry, a 2-D image set whose image at index -1 exists and holds
  // unsigned bytes or floats, the two types compute() has a path for.
  bool AnalyzeMotion::createCompatible(DataList const& data, Algorithm** out)
  {
    if (data.size() != 1)
      return false;
    SharedImageSet* set = data.getImage(Data::ImageSet2D, 0);
    SharedImage const* focused = set ? set->get(-1) : nullptr;
    if (!focused)
      return false;
    PixelType const type = focused->descriptor().pixelType;
    if (type != PixelType::UnsignedByte && type != PixelType::Float)
      return false;
    if (out)
      *out = new AnalyzeMotion(*set);
    return true;
  }

  std::string AnalyzeMotion::inputDescription()
  {
    return "one sequence of unsigned 8-bit or float 2-D images";
  }

  void AnalyzeMotion::configure(Properties const* p)
  {
    if (!p)
      return;
    p->param("mode", m_mode);
    p->param("estimatorMode", m_estimatorMode);
    p->param("poseType", m_poseType);
    p->param("createData", m_createData);
    p->param("csvOutputFile", m_csvOutputFile);
    m_autoCorrelation->configure(p->subProperties("Auto-Correlation"));
  }

  // Writes the estimator mode, the pose type and the auto-correlation block only in the mode each
  // belongs to, while configure() asks for all of them whatever the mode.
  void AnalyzeMotion::configuration(Properties* p) const
  {
    if (!p)
      return;
    p->setParam("mode", m_mode);
    p->setParamType("mode", PropertiesDetail::Enum);
    p->setParamAttributes("mode",
                          "label:'Mode', values:'Statistics, Auto-Correlation, Optical Flow, Linear Registration'");
    p->setParam("createData", m_createData);
    p->setParam("csvOutputFile", m_csvOutputFile);
    if (m_mode == OpticalFlow)
      p->setParam("estimatorMode", m_estimatorMode);
    if (m_mode == LinearRegistration)
    {
      p->setParam("poseType", m_poseType);
      p->setParamType("poseType", PropertiesDetail::Enum);
      p->setParamAttributes("poseType", "label:'Pose Type', values:'Translation, Rigid, Rigid and Scale, Affine'");
    }
    if (m_mode == AutoCorrelation)
      m_autoCorrelation->configuration(p->addSubProperties("Auto-Correlation"));
  }

  OwningDataList AnalyzeMotion::takeOutput()
  {
    return std::move(m_outputs);
  }

  // An empty string means the input is accepted. Byte frames outside registration are compared
  // pixel by pixel, so their sizes must agree; float frames are evaluated one at a time and need
  // no such check. An empty set is not refused here.
  std::string AnalyzeMotion::inputRefusal() const
  {
    SharedImage const* first = m_images.get(0);
    bool const pixelWise =
        first && first->descriptor().pixelType == PixelType::UnsignedByte && m_mode != LinearRegistration;
    return pixelWise ? FrameSizes::mismatch(m_images) : std::string();
  }

  // The type of frame 0 chooses the path: float frames get their statistics in whatever mode is
  // set, and the mode matters for byte frames only. A refused input returns before the table is
  // reset or a file is written.
  void AnalyzeMotion::compute()
  {
    if (std::string const refusal = inputRefusal(); !refusal.empty())
    {
      Log::write(Log::Error, "", "Motion analysis: {}", refusal);
      setStatus(InvalidInput);
      return;
    }
    // Set before the passes run, so that failRegisteredPairs() can still turn it into Error;
    // setting it at the end would hide failed registrations.
    setStatus(Success);
    m_table = Table(false, false);
    SharedImage const* first = m_images.get(0);
    // Without a frame 0 the type becomes Byte, which matches neither branch below, so an empty set
    // ends with an empty table and Success.
    PixelType const type = first ? first->descriptor().pixelType : PixelType::Byte;
    if (type == PixelType::Float)
      computeFloatStatistics();
    else if (type == PixelType::UnsignedByte)
    {
      // Optical flow also gets the plain frame differences, entered in the table before the flow
      // pass runs.
      if (m_mode == Statistics || m_mode == OpticalFlow)
        computeDifferences();
      if (m_mode == AutoCorrelation)
        computeAutoCorrelation();
      if (m_mode == LinearRegistration)
      {
        MotionRegistrationPass pass(m_table, m_poseType, progress());
        pass.run(m_images);
        failRegisteredPairs(pass.failedFrames());
      }
      if (m_mode == OpticalFlow)
        OpticalFlowPass(m_table, m_estimatorMode, m_createData, progress()).run(m_images, m_outputs);
    }
    // Reached after failed registrations too, so the file then holds the pairs that could be
    // measured.
    writeTableFile();
  }

  // Each entry is the index of the later frame of a pair. Failures {3, 5} in a set of 10 frames
  // are reported as 2 of 9 pairs, "#3 onto #2, #5 onto #4".
  void AnalyzeMotion::failRegisteredPairs(std::vector<int> const& failedFrames)
  {
    if (failedFrames.empty())
      return;
    // The table lacks the pairs whose registration failed: a measurement with holes is no result.
    std::string frames;
    for (int frame : failedFrames)
      frames += fmt::format("{}#{} onto #{}", frames.empty() ? "" : ", ", frame, frame - 1);
    Log::write(Log::Error, "", "The registration of {} of {} frame pairs failed (frame {}); the errors above say why",
               failedFrames.size(), std::max(m_images.size() - 1, 0), frames);
    setStatus(Error);
  }

  // A failed write is logged but leaves the status as it is, since the measurement itself is still
  // there. An empty path means no file is wanted.
  void AnalyzeMotion::writeTableFile() const
  {
    if (m_csvOutputFile.empty())
      return;
    if (std::string const error = MotionTableFile::write(m_table, m_csvOutputFile); !error.empty())
      Log::write(Log::Error, "", "{}", error);
  }

  // compute() calls this only after finding frame 0, so get(0) is not null here. A frame that is
  // missing or not float fails the cast and adds nothing to the table.
  void AnalyzeMotion::computeFloatStatistics()
  {
    int const channels = m_images.get(0)->descriptor().channels;
    for (int i = 0; i < m_images.size(); ++i)
    {
      auto const* frame = dynamic_cast<TypedImage<float> const*>(m_images.mem(i));
      if (!frame || channels < 1)
        continue;
      std::size_t const pixels = frame->descriptor().numberOfElements() / static_cast<std::size_t>(channels);
      std::vector<double> sums(static_cast<std::size_t>(channels), 0.0), absoluteSums = sums;
      double lengthSum = 0.0;
      std::size_t counted = 0;
      float const* v = frame->pointer();
      for (std::size_t p = 0; p < pixels; ++p, v += channels)
      {
        // A pixel with a value that is not finite is left out, as a measure leaves out such voxels.
        if (!std::all_of(v, v + channels, [](float value) { return std::isfinite(value); }))
          continue;
        double squares = 0.0;
        for (int k = 0; k < channels; ++k)
        {
          sums[static_cast<std::size_t>(k)] += v[k];
          absoluteSums[static_cast<std::size_t>(k)] += std::abs(v[k]);
          // One factor is widened first so that the product is formed in double precision; 1e30
          // squared would already be infinite as a float.
          squares += static_cast<double>(v[k]) * v[k];
        }
        // Sums the length of each pixel's vector, not the length of the mean vector. The pixels
        // (3, 4) and (-3, -4) give channel means of 0 but a mean length of 5.
        lengthSum += std::sqrt(squares);
        ++counted;
      }
      // A frame without a finite pixel has no statistics: NaN says so.
      double const n = counted > 0 ? static_cast<double>(counted) : std::numeric_limits<double>::quiet_NaN();
      for (int k = 0; k < channels; ++k)
        m_table.add("Value Channel " + std::to_string(k + 1), sums[static_cast<std::size_t>(k)] / n);
      for (int k = 0; k < channels; ++k)
        m_table.add("Value Channel " + std::to_string(k + 1) + " Absolute",
                    absoluteSums[static_cast<std::size_t>(k)] / n);
      // With one channel the length is the absolute value, so this entry would only repeat the one
      // above.
      if (channels > 1)
        m_table.add("Value Vector Length", lengthSum / n);
      computeEstimation(frame);
    }
  }

  // Walks over neighbouring frames and adds the mean absolute difference of each comparable pair,
  // then the pair's time steps. With m_createData it also builds a difference image per pair and
  // one mean image over the pairs laid out like frame 0.
  void AnalyzeMotion::computeDifferences()
  {
    ImageDescriptor const first = m_images.get(0)->descriptor();
    int const firstChannels = first.channels;
    std::unique_ptr<SharedImageSet> differences;
    std::unique_ptr<TypedImage<float>> meanDifference;
    if (m_createData)
    {
      differences = std::make_unique<SharedImageSet>();
      differences->setName("Difference");
      // One channel whatever the frames have: the absolute differences of all channels of a pixel
      // are gathered in one value.
      meanDifference = TypedImage<float>::create(first.width, first.height, first.slices, 1);
      meanDifference->fill(0.0f);
      meanDifference->setSpacing(first.spacing, first.isMetric);
    }
    int count = 0;
    bool const timestamps = m_images.hasTimestamps();
    double offset = 0.0;

    for (int i = 1; i < m_images.size(); ++i)
    {
      MemImage const* previous = m_images.mem(i - 1);
      MemImage const* current = m_images.mem(i);
      // A pair that cannot be compared is only left out of the differences; its timestamps are
      // still evaluated below.
      if (previous && current && current->descriptor().pixelType == PixelType::UnsignedByte &&
          Image::compatible(previous, current, false, false, false))
      {
        std::size_t const elements = current->descriptor().numberOfElements();
        // Both frames must have frame 0's layout before their difference enters the mean-difference image.
        bool const match =
            previous->descriptor().isApprox(first, kSameLayout) && current->descriptor().isApprox(first, kSameLayout);
        auto const* a = static_cast<unsigned char const*>(previous->data());
        auto const* b = static_cast<unsigned char const*>(current->data());
        std::unique_ptr<TypedImage<unsigned char>> difference;
        if (m_createData)
          difference = std::make_unique<TypedImage<unsigned char>>(current->descriptor());
        // Null without m_createData. It is used only where `difference` exists, which depends on
        // the same flag.
        float* mean = meanDifference ? meanDifference->pointer() : nullptr;
        double sum = 0.0;
        for (std::size_t j = 0; j < elements; ++j)
        {
          int const d = static_cast<int>(b[j]) - static_cast<int>(a[j]);
          sum += std::abs(d);
          if (difference)
          {
            // Shifted so that no change is stored as 128: a change of +30 becomes 158, one of -190
            // is cut to 0. The sum above uses the uncut difference.
            difference->pointer()[j] = static_cast<unsigned char>(std::clamp(d + 128, 0, 255));
            // The integer division maps interleaved elements to their pixel: with three channels,
            // elements 6, 7 and 8 all go to pixel 2.
            if (match)
              mean[j / static_cast<std::size_t>(firstChannels)] += static_cast<float>(std::abs(d));
          }
        }
        m_table.add("Difference", sum / static_cast<double>(elements));
        if (difference)
        {
          difference->setSpacing(current->spacing(), current->isSpacingMetric());
          differences->add(std::move(difference));
        }
        // Counts only the pairs that entered the mean image, because the divisor below depends on
        // it.
        if (match)
          ++count;
      }

      if (!timestamps)
        continue;
      auto const* p = m_images.elementwiseComponents().element(i - 1).get<TimestampDataComponent>();
      auto const* q = m_images.elementwiseComponents().element(i).get<TimestampDataComponent>();
      // Without a timestamp component on the earlier frame, the set's own timestamps are used,
      // turned from seconds into milliseconds: a step of 0.04 s gives 40.
      if (!p)
      {
        m_table.add("Timestamp Diff", (m_images.timestamp(i) - m_images.timestamp(i - 1)) * 1000.0);
        continue;
      }
      // Only at i == 1 does `p` belong to frame 0, so the offset between arrival clock and set
      // timestamps is fixed here once; it stays 0 if frame 0 has no component.
      if (i == 1)
      {
        offset = static_cast<double>(p->arrivalTimestamp) - 1000.0 * m_images.timestamp(0);
        Log::write(Log::Info, "", "First timestamp {} s", m_images.timestamp(0));
      }
      if (q)
      {
        m_table.add("Device Timestamp Diff",
                    static_cast<double>(q->deviceTimestamp) - static_cast<double>(p->deviceTimestamp));
        m_table.add("Arrival Timestamp Diff",
                    static_cast<double>(q->arrivalTimestamp) - static_cast<double>(p->arrivalTimestamp));
        // The offset removes the constant distance of the two clocks and leaves the change since
        // frame 0. With arrival 5000 at 1.0 s for frame 0 the offset is 4000; a later arrival of
        // 5045 at 1.04 s gives 5045 - 1040 - 4000 = 5.
        m_table.add("Arrival - Device Time",
                    static_cast<double>(q->arrivalTimestamp) - 1000.0 * m_images.timestamp(i) - offset);
      }
    }

    // Both image holders are null without m_createData, so nothing below may run then.
    if (!m_createData)
      return;
    m_outputs.add(std::move(differences));
    std::size_t const pixels = meanDifference->descriptor().numberOfPixels();
    if (count > 0 && pixels > 0)
    {
      // Each counted pair added one value per channel to a pixel, so 2 pairs of 3 channels are
      // divided by 6. Without a counted pair the image stays 0 and is still handed out.
      auto const divisor = static_cast<float>(count * firstChannels);
      float* mean = meanDifference->pointer();
      for (std::size_t j = 0; j < pixels; ++j)
        mean[j] /= divisor;
    }
    // Takes the mean image over, so the division above has to be finished first.
    auto meanSet = std::make_unique<SharedImageSet>(std::move(meanDifference));
    meanSet->setName("Mean Difference");
    m_outputs.add(std::move(meanSet));
  }

  void AnalyzeMotion::computeAutoCorrelation()
  {
    m_autoCorrelation->setProgress(progress());
    m_autoCorrelation->compute();
    for (double value : m_autoCorrelation->kernelCorrelation())
      m_table.add("Kernel Correlation", value);

    OwningDataList output = m_autoCorrelation->takeOutput();
    // Without a similarity image the table keeps just the kernel correlations.
    std::unique_ptr<SharedImageSet> similarity = output.extractFirstImage(Data::Image2D, 0);
    if (!similarity)
      return;
    if (MemImage const* image = similarity->mem(-1))
    {
      int const width = image->width();
      int const height = image->height();
      // Reads each row to the right of its diagonal. Columns before r are replaced by column r, so
      // that each row yields width - 1 values: with width 5, row 3 reads columns 3, 3, 3, 4. Since
      // height < width, column r always exists.
      if (height >= 1 && height < width)
        for (int r = 1; r <= height; ++r)
          for (int c = 1; c < width; ++c)
            m_table.add("Correlation " + std::to_string(r), image->valueDouble(std::max(c, r), r - 1, 0));
    }
    if (m_createData)
    {
      similarity->setName("Similarity");
      m_outputs.add(std::move(similarity));
    }
  }

  // A null field or one that is not float adds no estimates.
  void AnalyzeMotion::computeEstimation(MemImage const* field)
  {
    if (auto const* typed = dynamic_cast<TypedImage<float> const*>(field))
      MotionEstimator::appendEstimates(m_table, *typed, m_estimatorMode);
  }

  Eigen::Vector2d AnalyzeMotion::estimateMean(TypedImage<float> const& field)
  {
    return MotionEstimator::mean(field);
  }

  Eigen::Vector2d AnalyzeMotion::estimateMedian(TypedImage<float> const& field)
  {
    return MotionEstimator::median(field);
  }

  Eigen::Vector2d AnalyzeMotion::estimateMode(TypedImage<float> const& field)
  {
    return MotionEstimator::mode(field);
  }

  // Gives one value per neighbouring pair, so n images yield n - 1 values and fewer than two yield
  // none. Components 0 and 1 are the negated x and y shifts, 2 is the absolute z shift, and any
  // other number gives the length of the whole shift.
  std::vector<double> AnalyzeMotion::matrixMotion(int component) const
  {
    std::vector<double> values;
    if (m_images.size() < 2)
      return values;
    Eigen::Vector3d const spacing = m_images.get(0)->descriptor().spacing;
    for (int i = 0; i + 1 < m_images.size(); ++i)
    {
      // The pose of image i + 1 seen from image i, so a transform applied in front of both
      // matrices cancels out.
      Eigen::Matrix4d const step = m_images.matrix(i).inverse() * m_images.matrix(i + 1);
      // Dividing by the spacing of image 0 turns the shift into pixels: a shift of 2 along x at
      // spacing 0.5 is 4 pixels, returned as -4 for component 0.
      Eigen::Vector3d const pixels = step.block<3, 1>(0, 3).cwiseQuotient(spacing);
      switch (component)
      {
      case 0:
        values.push_back(-pixels.x());
        break;
      case 1:
        values.push_back(-pixels.y());
        break;
      case 2:
        values.push_back(std::abs(pixels.z()));
        break;
      default:
        values.push_back(pixels.norm());
      }
    }
    return values;
  }
} // namespace Tarvonix
