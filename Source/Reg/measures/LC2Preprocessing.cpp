// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/LC2Preprocessing.h"

#include "Reg/core/GpuSampling.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Core>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Tarvonix
{
  namespace
  {
    /// Bytes that 12 per input element may reach before the output switches to half float.
    constexpr std::uint64_t g_halfFloatThreshold = std::uint64_t{1} << 30;
  } // namespace

  // Builds the shader program up front and settles `m_volume`, which `filterFrames` later holds
  // every frame against. A failure does not throw: it leaves `m_program` null, and `compute` turns
  // that into an error status. The input set is kept as a plain pointer and read again in
  // `compute`, so it must outlive that call.
  LC2Preprocessing::LC2Preprocessing(SharedImageSet* input)
    : m_input(input)
  {
    SharedImage const* focused = input ? input->get(-1) : nullptr;
    if (!focused)
    {
      Log::write(Log::Error, "", "Failed to create shader program");
      return;
    }
    m_volume = focused->descriptor().slices > 1;
    std::string const definitions = m_volume ? "#define IS_VOLUME\n" : "";
    bool built = false;
    try
    {
      // The return value is not needed: when the callback does not run, `built` simply stays
      // false.
      GlUtils::withOpenGL(
          [&]
          {
            m_program = std::make_unique<GL::ImageProgram>("TarvonixReg/GradientMagnitude.frag", definitions, m_volume,
                                                           GL::ImageProgram::TexCoordMode::Target,
                                                           GL::Program::Compilation::Now);
            built = m_program->isValid();
            if (!built)
              m_program.reset();
          });
    }
    catch (std::exception const&)
    {
      // An exception can come after `built` was set, so it is cleared again.
      built = false;
    }
    if (!built)
    {
      // The release goes through `withOpenGL` because the program holds GL objects.
      if (m_program)
        GlUtils::withOpenGL([this] { m_program.reset(); });
      Log::write(Log::Error, "", "Failed to create shader program");
    }
  }

  LC2Preprocessing::~LC2Preprocessing()
  {
    // GL objects go with a context current, whichever thread destroys the algorithm.
    if (m_program || m_output)
      GlUtils::withOpenGL(
          [this]
          {
            m_program.reset();
            m_output.reset();
          });
  }

  bool LC2Preprocessing::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() != 1)
      return false;
    auto* set = dynamic_cast<SharedImageSet*>(data.getItem(0));
    if (!set || set->size() != 1 || set->kind() == Data::ImageSet3D)
      return false;
    // With a null `algorithm` the call is a pure test and creates nothing.
    if (algorithm)
      *algorithm = new LC2Preprocessing(set);
    return true;
  }

  PixelType LC2Preprocessing::outputPixelType(ImageDescriptor const& source)
  {
    // Each factor is widened before multiplying: 2048 x 2048 x 1024 is already 2^32, which a
    // 32-bit product cannot hold.
    std::uint64_t const elements =
        static_cast<std::uint64_t>(source.width) * static_cast<std::uint64_t>(source.height) *
        static_cast<std::uint64_t>(source.slices) * static_cast<std::uint64_t>(source.channels);
    // With one channel, 512 x 512 x 341 gives 1072693248 bytes and stays float; one more slice
    // gives 1075838976, above 2^30 = 1073741824, and switches to half float.
    if (12 * elements <= g_halfFloatThreshold)
      return PixelType::Float;
    Log::write(Log::Warning, "", "Using half-precision output for LC2 pre-processing due to large image size.");
    return PixelType::HalfFloat;
  }

  void LC2Preprocessing::compute()
  {
    // The previous result goes first, so that after a failed run `output()` gives null and not the
    // frames of an earlier run.
    m_output.reset();
    // Frames are gathered in a local set that reaches `m_output` only once all of them have
    // rendered.
    auto output = std::make_unique<SharedImageSet>();
    try
    {
      if (!m_input)
        throw std::runtime_error("no input image set");
      if (!m_program)
        throw std::runtime_error("no shader program");
      // `filterFrames` reports its failures by throwing; a false result here means that it was not
      // run.
      if (!GlUtils::withOpenGL([&] { filterFrames(*output); }))
        throw std::runtime_error("no OpenGL context");
    }
    catch (std::exception const& error)
    {
      Log::write(Log::Error, "", "LC2Preprocessing failed ({})", error.what());
      // The partial set holds GPU images, so it is released inside `withOpenGL`. The second reset
      // covers the case where the callback does not run, and does nothing otherwise.
      GlUtils::withOpenGL([&] { output.reset(); });
      output.reset();
      setStatus(Error);
      return;
    }
    m_output = std::move(output);
    setStatus(Success);
  }

  // Must run with a GL context current. Each frame is checked, given a target image with the
  // input's geometry, and rendered; the first failure throws and abandons the whole set.
  void LC2Preprocessing::filterFrames(SharedImageSet& output)
  {
    for (int i = 0; i < m_input->size(); ++i)
    {
      SharedImage* frame = m_input->get(i);
      if (!frame)
        throw std::runtime_error(fmt::format("frame {} is missing", i));
      ImageDescriptor const& source = frame->descriptor();
      if (!source.isValid())
        throw std::runtime_error(fmt::format("frame {} has no pixels", i));
      if (!GpuSampling::isFloatSampled(source.pixelType))
        throw std::runtime_error("Unsupported pixel type");
      // The program samples the texture kind it was built for; another kind would read nothing.
      if ((source.slices > 1) != m_volume)
        throw std::runtime_error(fmt::format("frame {} is {} but the first frame is {}", i,
                                             source.slices > 1 ? "a volume" : "2-D", m_volume ? "a volume" : "2-D"));
      GlImage const* texture = frame->gl();
      if (!texture || !texture->isValid())
        throw std::runtime_error(fmt::format("frame {} has no GPU image", i));

      auto target =
          std::make_shared<GlImage>(outputPixelType(source), source.width, source.height, source.slices, 2, 0, nullptr);
      if (!target->isValid())
        throw std::runtime_error(fmt::format("the GPU image of frame {} could not be made", i));
      target->setSpacing(source.spacing, source.isMetric);
      // The shared image and `target` own the same GPU image, so the pass below can still render
      // into it after it has joined the set.
      auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(target));
      output.add(image);
      // `compute` passes an empty set and each earlier pass added one image, so this index equals
      // `i`.
      int const index = output.size() - 1;
      output.setMatrix(m_input->matrix(i), index, false);
      output.setMask(m_input->sharedMask(i), index);
      output.setDeformation(m_input->sharedDeformation(i), index);

      auto const [shift, scale] = GlUtils::shiftScaleOrignalToNormalized(source);
      m_program->enable();
      m_program->setArgument("tex", &texture->texture());
      m_program->setArgument("mode", 1);
      m_program->setArgument("intensityShift", shift);
      m_program->setArgument("intensityScale", scale);
      m_program->setArgument("weighting", Eigen::Vector3d(1.0, 2.0, 1.0));
      // LC2 does not depend on the scale of the regressors: values near the float limits are brought into range.
      m_program->setArgument("valueScale", static_cast<float>(SinglePrecisionScale::of(*frame)));
      // The result is only tested after the program is disabled and its images are unbound, so
      // that a failed pass does not leave them bound when the exception leaves the loop.
      bool const rendered = m_program->compute(target->texture());
      m_program->disable();
      m_program->unbindImages(true);
      if (!rendered)
        throw std::runtime_error(fmt::format("rendering frame {} failed", i));
      // The pixels were written through the texture, past the shared image, so it is told of the
      // change once rendering has succeeded.
      image->setDirtyGl();
    }
  }

  // Draws on the same member as `output()`: whichever is called first takes the set, and the other
  // then finds none.
  OwningDataList LC2Preprocessing::takeOutput()
  {
    OwningDataList list;
    list.add(std::move(m_output));
    return list;
  }

  std::unique_ptr<SharedImageSet> LC2Preprocessing::output()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix
