// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../RegTestSupport.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/LC2Preprocessing.h"
#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureImpl.h"
#include "Reg/measures/SimilarityMeasureLC2_CPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasureMI_GL.h"
#include "Reg/measures/SimilarityMeasurePatchBased_GL.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tarvonix::Testing
{
  /// Which twin `measure` is: a test that compares the devices asserts the one it asked for ran.
  inline std::optional<Device> deviceOf(SimilarityMeasureImpl& measure)
  {
    if (dynamic_cast<SimilarityMeasurePatchBased_GL*>(&measure) ||
        dynamic_cast<SimilarityMeasurePixelWise_GL*>(&measure) || dynamic_cast<SimilarityMeasureMI_GL*>(&measure))
      return Device::GL;
    if (dynamic_cast<SimilarityMeasureLNCC_CPU*>(&measure) || dynamic_cast<SimilarityMeasureLC2_CPU*>(&measure) ||
        dynamic_cast<SimilarityMeasureSSIM_CPU*>(&measure) || dynamic_cast<SimilarityMeasurePixelWise_CPU*>(&measure) ||
        dynamic_cast<SimilarityMeasureMI_CPU*>(&measure))
      return Device::CPU;
    return std::nullopt;
  }

  /// One measure on one device with a pair of images prepared as a registration prepares them: LC2's fixed image
  /// through the LC2 preprocessing (intensity and gradient magnitude), and for the CPU LC2, LNCC and SSIM, which
  /// compare both images on one grid, the moving image warped onto the fixed grid before each evaluation, sampled
  /// between voxel centres as the GPU twins sample it.
  class PreparedMeasure
  {
  public:
    struct Evaluation
    {
      double value = 0.0;
      std::string failure;
      std::string poseFailure;
    };

    PreparedMeasure(std::shared_ptr<SharedImage> fixed, std::unique_ptr<SharedImage> moving,
                    SimilarityMeasureFactory::Mode mode, Device device)
      : m_fixed(std::move(fixed))
      , m_moving(std::move(moving))
    {
      using Mode = SimilarityMeasureFactory::Mode;
      m_lc2 = mode == Mode::LC2;
      if (!preprocess())
        return;
      SharedImage* const fixedImage = measuredFixed();
      SimilarityMeasureFactory factory(mode, device);
      m_refusal = factory.inputRefusal(device, fixedImage->descriptor(), m_moving->descriptor(), false);
      if (!m_refusal.empty())
        return;
      bool const warpFirst = device == Device::CPU && (mode == Mode::LC2 || mode == Mode::LNCC || mode == Mode::SSIM);
      m_transformer = std::make_unique<ImageTransformer>(fixedImage, m_moving.get());
      if (warpFirst)
      {
        ImageDescriptor const descriptor = m_transformer->warpDescriptor();
        m_buffer = std::make_unique<SharedImage>(std::shared_ptr<Image>(std::make_shared<GlImage>(descriptor)));
        m_buffer->setMatrix(fixedImage->matrix());
        m_buffer->setMask(std::make_shared<ExplicitMask>(descriptor.width, descriptor.height, descriptor.slices));
      }
      if (m_buffer)
        m_transformer->setWarpSampling(ImageTransformer::WarpSampling::BetweenVoxelCentres);
      m_measure = factory.generate(fixedImage, m_buffer ? m_buffer.get() : m_moving.get());
      if (!m_measure)
      {
        m_setupFailure = "the factory made no measure";
        return;
      }
      if (m_buffer)
        m_measure->setImage2Source(m_moving.get());
    }

    /// Points the prepared measure at another pair of the same grids and pixel types (a variant of the values), as
    /// a registration's measure is pointed at other frames: cheaper than preparing it again, since its programs
    /// stay. False (and `setupFailure` set) when the measure refuses them.
    bool replaceImages(std::shared_ptr<SharedImage> fixed, std::unique_ptr<SharedImage> moving)
    {
      // The images replaced stay alive: measures keep what they found of an image by its address and revision,
      // which a new image made where an old one was could repeat.
      m_retired.emplace_back(std::move(m_preprocessed), std::move(m_moving));
      m_fixed = std::move(fixed);
      m_moving = std::move(moving);
      if (!preprocess())
        return false;
      SharedImage* const fixedImage = measuredFixed();
      m_transformer->setImage1(fixedImage);
      m_transformer->setImage2(m_moving.get());
      if (!m_measure->setImage1(fixedImage) || (!m_buffer && !m_measure->setImage2(m_moving.get())))
      {
        m_setupFailure = "the measure refused the replaced images";
        return false;
      }
      if (m_buffer)
        m_measure->setImage2Source(m_moving.get());
      return true;
    }

    /// The fixed image the measure compares: LC2's preprocessed one (intensity and gradient magnitude), else the
    /// fixed image itself.
    SharedImage const& measuredFixedImage() const { return *measuredFixed(); }

    /// What kept the measure from being prepared by the test's own doing; empty when it is ready.
    std::string const& setupFailure() const { return m_setupFailure; }
    /// The factory's refusal of the images, before any evaluation.
    std::string const& refusal() const { return m_refusal; }

    SharedImage& moving() { return *m_moving; }
    SimilarityMeasureImpl& measure() { return *m_measure; }

    /// The value with the moving image where its matrix puts it now.
    Evaluation evaluate()
    {
      m_measure->clearFailure();
      m_measure->clearPoseFailure();
      Evaluation e;
      if (m_buffer)
      {
        m_transformer->warpMoving(m_buffer.get());
        e.value = m_measure->compute(nullptr);
      }
      else
        e.value = m_measure->compute(m_transformer.get());
      e.failure = m_measure->failure();
      e.poseFailure = m_measure->poseFailure();
      return e;
    }

  private:
    SharedImage* measuredFixed() const { return m_preprocessed ? m_preprocessed->get(0) : m_fixed.get(); }

    /// LC2's fixed image through the LC2 preprocessing (intensity and gradient magnitude); true for other measures.
    bool preprocess()
    {
      if (!m_lc2)
        return true;
      SharedImageSet input(m_fixed);
      LC2Preprocessing filter(&input);
      filter.compute();
      m_preprocessed = filter.output();
      if (filter.status() == 0 && m_preprocessed && m_preprocessed->get(0))
        return true;
      m_setupFailure = "the LC2 preprocessing failed";
      return false;
    }

    std::shared_ptr<SharedImage> m_fixed;
    std::unique_ptr<SharedImage> m_moving;
    std::unique_ptr<SharedImageSet> m_preprocessed;
    std::unique_ptr<SharedImage> m_buffer;
    std::unique_ptr<ImageTransformer> m_transformer;
    std::unique_ptr<SimilarityMeasureImpl> m_measure;
    std::string m_setupFailure;
    std::string m_refusal;
    bool m_lc2 = false;
    std::vector<std::pair<std::unique_ptr<SharedImageSet>, std::unique_ptr<SharedImage>>> m_retired;
  };
} // namespace Tarvonix::Testing
