// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class ClKernel;
  class Deformation;

  /// A deformation that contributes OpenCL code and parameters to a kernel that evaluates many parameter vectors
  /// at once. The kernel's owner splices the code texts into its program and hands the deformation its share of
  /// every parameter vector.
  class TARVONIX_LIB_EXPORT ClDeformation
  {
  public:
    /// Name and bounds of one parameter.
    struct Parameter
    {
      std::string name;
      double lower = 0.0;
      double upper = 0.0;
    };

    virtual ~ClDeformation();

    /// Kernel parameter declarations, each starting with ", " (they follow the kernel's own).
    virtual std::string argumentsCode() const = 0;
    /// Statements that change `deformedPos` (a world position) of the parameter vector `batchIndex`.
    virtual std::string deformationCode() const = 0;
    /// Sets this deformation's kernel arguments from `firstIndex` on, for all `vectors` of a batch; its parameters
    /// start at entry `poseCount` of each vector.
    virtual void setKernelArguments(ClKernel& kernel, unsigned firstIndex,
                                    std::vector<std::vector<double>> const& vectors, int poseCount) = 0;
    /// A host deformation for the current parameters, or none.
    virtual std::unique_ptr<Deformation> createDeformation() const = 0;
    /// The deformed position of a world point under the current parameters.
    virtual Eigen::Vector3d transformPoint(Eigen::Vector3d const& point) const = 0;
    /// Takes `parameters().size()` values.
    virtual void setParameters(double const* values) = 0;
    /// Writes `parameters().size()` values.
    virtual void getParameters(double* values) const = 0;
    /// Statements that add the derivatives of the voxel's term to `acc[DEF_GRAD_INDEX + l]` from `dTermdWorld`.
    virtual std::string gradientCode() const = 0;
    /// Helper functions placed before the kernel.
    virtual std::string functionsCode() const = 0;
    virtual std::vector<Parameter> parameters() const = 0;
  };
} // namespace Tarvonix
