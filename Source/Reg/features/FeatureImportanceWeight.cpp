// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/FeatureImportanceWeight.h"

#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/cl/ClImage.h"
#include "TarvonixLib/cl/ClKernel.h"
#include "TarvonixLib/cl/ClProgram.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Log.h"

#include <CL/cl.h>

#include <cmath>
#include <exception>

namespace Tarvonix
{
  namespace
  {
    // Produces a one-channel weight for a descriptor image by running an OpenCL kernel over its
    // voxels. `compute` checks the input formats, builds the program with the channel count
    // compiled in, uploads descriptors, direction table and optional mask as buffers, then runs
    // the kernel and downloads the result. The failures it detects end in a null pointer, so
    // callers must test the result.
    constexpr char const* kImportanceWeightCategory = "DescriptorsRegistrationAlgorithm";
    constexpr char const* g_program = "DescriptorsRegistrationFeatureImportanceWeight.cl";
  } // namespace

  std::vector<Eigen::Vector4f> FeatureImportanceWeight::directionSet(int count)
  {
    std::vector<Eigen::Vector4f> directions;
    for (int i = 0; i < count; ++i)
    {
      // A count of 1 would divide by zero, so it yields just the pole y = 1. With 3 directions y
      // runs 1, 0, −1; with 32 it drops by 2/31 per step.
      double const y = count > 1 ? 1.0 - 2.0 * i / (count - 1.0) : 1.0;
      // The clamp keeps a rounding error near the poles from turning the root into NaN.
      double const r = std::sqrt(std::max(0.0, 1.0 - y * y));
      double const a = i * 3.883222077451189;
      // The trailing 0 pads each direction to four floats, the stride on which the upload in
      // `compute` relies.
      directions.emplace_back(static_cast<float>(std::cos(a) * r), static_cast<float>(y),
                              static_cast<float>(std::sin(a) * r), 0.0f);
    }
    return directions;
  }

  std::string FeatureImportanceWeight::definitions(int channels)
  {
    // The channel count is a compile-time constant of the kernel, so a program built for one count
    // does not fit descriptors with another.
    return "#define CH " + std::to_string(channels) + "\n";
  }

  std::unique_ptr<TypedImage<float>> FeatureImportanceWeight::compute(MemImage const& descriptors, MemImage const* mask)
  {
    ClEnvironment* environment = nullptr;
    try
    {
      environment = &ClEnvironment::defaultEnvironment();
    }
    catch (std::exception const&)
    {
      Log::write(Log::Error, kImportanceWeightCategory, "Failed creating OpenCL environment");
      return nullptr;
    }
    Log::write(Log::Info, kImportanceWeightCategory, "Device: {} CC: {}", environment->device().name(),
               environment->device().cudaComputeCapability());

    ImageDescriptor const& d = descriptors.descriptor();
    if (d.pixelType != PixelType::Float ||
        (mask && (mask->descriptor().pixelType != PixelType::UnsignedByte || mask->descriptor().size() != d.size())))
    {
      Log::write(Log::Error, kImportanceWeightCategory, "Feature importance needs float descriptors and an 8-bit mask of their size");
      return nullptr;
    }
    // Set before the build, so both accessors describe this call even if a later step fails; the
    // early returns above leave the values of the previous call.
    m_definitions = definitions(d.channels);
    m_maskWasNull = mask == nullptr;
    try
    {
      ClProgram const program(g_program, m_definitions, "", *environment);
      std::unique_ptr<ClKernel> kernel = program.createKernel("featureImportance");
      if (!ClEnvironment::clCheck(*environment) || !kernel)
        return nullptr;

      std::vector<Eigen::Vector4f> const directionValues = directionSet(kDirections);
      // Holds 4 · 32 = 128 floats in a row, which the update below fills from the contiguous
      // vectors.
      ClImage directions(ImageDescriptor(PixelType::Float, 4 * kDirections, 1, 1, 1), ClImage::Buffer,
                         ClImage::DeviceReadWrite, nullptr, *environment);
      if (!directions.update(directionValues.front().data(), 4 * directionValues.size()) ||
          !ClEnvironment::clCheck(*environment))
        return nullptr;

      ClImage const features(descriptors, ClImage::Buffer, ClImage::DeviceReadWrite, *environment);
      std::unique_ptr<ClImage> maskBuffer;
      if (mask)
        maskBuffer = std::make_unique<ClImage>(*mask, ClImage::Buffer, ClImage::DeviceReadWrite, *environment);
      // Keeps the descriptors' grid and float type, so the output has exactly one float per voxel.
      ImageDescriptor outputDescriptor = d;
      outputDescriptor.channels = 1;
      ClImage output(outputDescriptor, ClImage::Buffer, ClImage::DeviceReadWrite, nullptr, *environment);
      float const distance = kSamplingDistance;
      ClImage const samplingDistance(ImageDescriptor(PixelType::Float, 1, 1, 1, 1), ClImage::Buffer,
                                     ClImage::DeviceReadWrite, &distance, *environment);

      // The indices follow the parameter order of the kernel in the .cl file; both must change
      // together.
      kernel->setArgument(0, output);
      kernel->setArgument(1, features);
      // Slot 2 is set even without a mask, because OpenCL refuses to run a kernel that has an
      // unset argument.
      if (maskBuffer)
        kernel->setArgument(2, *maskBuffer);
      else
        kernel->setNullArgument(2);
      kernel->setArgument(3, directions);
      kernel->setArgument(4, samplingDistance);
      cl_int3 const size = {{d.width, d.height, d.slices}};
      kernel->setArgument(5, size);
      kernel->setArgument(6, static_cast<cl_int>(kDirections));
      kernel->setArgument(7, static_cast<cl_int>(1));

      // The range is one-dimensional over the voxels, which is why the grid dimensions are passed
      // separately as argument 5.
      std::size_t const voxels = d.numberOfPixels();
      std::size_t const localSize = 64;
      if (!kernel->run(ClKernel::computeKernelWorkSize(voxels, localSize), localSize))
        return nullptr;
      auto weight = TypedImage<float>::create(d.width, d.height, d.slices, 1);
      // `create` received only dimensions, so the spacing is carried over to keep the weight's
      // physical extent equal to the descriptors'.
      weight->setSpacing(d.spacing, d.isMetric);
      if (!output.download(*weight) || !ClEnvironment::clCheck(*environment))
        return nullptr;
      return weight;
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Error, kImportanceWeightCategory, "Feature importance failed: {}", e.what());
      return nullptr;
    }
  }
} // namespace Tarvonix
