// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../../TarvonixLib/TestDeformation.h"

#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/cl/ClImage.h"
#include "TarvonixLib/cl/ClKernel.h"
#include "TarvonixLib/deformations/ClDeformation.h"

#include <memory>
#include <vector>

namespace Tarvonix::Testing
{
  /// A test-only OpenCL deformation: a translation by three parameters of the positions where the fixed features
  /// are read (and of the fixed correspondence points). It uses every hook of the kernel.
  class TranslationClDeformation final : public ClDeformation
  {
  public:
    explicit TranslationClDeformation(Eigen::Vector3d shift = Eigen::Vector3d::Zero())
      : m_shift(shift)
    {
    }

    // The text begins with a comma because it continues an argument list that already has entries.
    std::string argumentsCode() const override { return ", __global const float* deformationShift"; }
    std::string deformationCode() const override
    {
      // Calls the helper that functionsCode supplies; batchIndex picks the shift belonging to the
      // pose being evaluated.
      return "deformedPos = shifted(deformedPos, deformationShift, batchIndex);";
    }
    std::string gradientCode() const override
    {
      // The position moves one to one with the shift, so the derivative by the world position is
      // added to the three gradient slots unchanged.
      return "for (int l = 0; l < 3; ++l) acc[DEF_GRAD_INDEX + l] += ((float*)&dTermdWorld)[l];";
    }
    std::string functionsCode() const override
    {
      // vload3 reads three packed floats from 3 * b on, so batch 2 takes entries 6 to 8. This has
      // to match the packing in setKernelArguments.
      return "float3 shifted(float3 p, __global const float* shifts, int b) { return p + vload3(b, shifts); }";
    }
    void setKernelArguments(ClKernel& kernel, unsigned firstIndex, std::vector<std::vector<double>> const& vectors,
                            int poseCount) override
    {
      // Each vector holds the pose parameters first and the three shifts after them, so it needs
      // at least poseCount + 3 entries. Two vectors with a poseCount of 6 give six floats, read
      // from indices 6 to 8 of each.
      std::vector<float> shifts;
      for (std::vector<double> const& x : vectors)
        for (int l = 0; l < 3; ++l)
          shifts.push_back(static_cast<float>(x[poseCount + l]));
      // Kept in a member so that the buffer still exists when the kernel runs after this method
      // has returned.
      m_buffer = std::make_unique<ClImage>(ImageDescriptor(PixelType::Float, static_cast<int>(shifts.size()), 1),
                                           ClImage::Buffer, ClImage::ReadWrite, shifts.data(), kernel.environment());
      kernel.setArgument(firstIndex, *m_buffer);
      ++argumentCalls;
    }
    std::unique_ptr<Deformation> createDeformation() const override
    {
      return std::make_unique<TestDeformation>(m_shift);
    }
    Eigen::Vector3d transformPoint(Eigen::Vector3d const& point) const override { return point + m_shift; }
    void setParameters(double const* values) override { m_shift = Eigen::Vector3d(values[0], values[1], values[2]); }
    void getParameters(double* values) const override
    {
      for (int l = 0; l < 3; ++l)
        values[l] = m_shift[l];
    }
    std::vector<Parameter> parameters() const override
    {
      return {{"Shift X", -5.0, 5.0}, {"Shift Y", -5.0, 5.0}, {"Shift Z", -5.0, 5.0}};
    }

    // Lets a test see how often the kernel arguments were set.
    int argumentCalls = 0;

  private:
    Eigen::Vector3d m_shift;
    std::unique_ptr<ClImage> m_buffer;
  };
} // namespace Tarvonix::Testing
