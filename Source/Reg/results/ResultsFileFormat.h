// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/results/RegistrationResults.h"

#include <string_view>

namespace Tarvonix
{
  class Properties;

  /// The keys of a results file and the conversion of one data result to and from its "Data" block.
  class ResultsFileFormat
  {
  public:
    static constexpr int g_version = 36;
    static constexpr std::string_view g_header = "Tarvonix Registration Results file";
    static constexpr std::string_view g_resultsBlock = "Reg.RegistrationResults";
    static constexpr std::string_view g_category = "RegistrationResults";

    /// Whether the pose neither scales nor shears: scale factors within 1e-4 of one, shears within 1e-4 of zero
    /// (Euclidean norms), finite, with a plain last row.
    static bool isRigid(Eigen::Matrix4d const& pose);
    /// "pose" as the 6 values of a rigid pose (translation, Euler angles) when the pose neither scales nor
    /// shears, else its 16 entries row by row.
    static void writePose(Properties& block, Eigen::Matrix4d const& pose);
    /// 6 values as a rigid pose, 16 row by row; anything else (or nothing) gives the identity.
    static Eigen::Matrix4d readPose(Properties const& block);

    /// Writes the "Data" block of a data result (everything but the deformation image itself).
    static void writeDataResult(Properties& block, RegistrationResults::DataResult const& dataResult);
    /// Reads a "Data" block; `hasDeformationImage` tells whether it asks for an image of the deformation file,
    /// `olderDenseDeformation` whether it is an older block that names a per-result deformation file instead.
    static RegistrationResults::DataResult readDataResult(Properties const& block, bool& hasDeformationImage,
                                                          bool& olderDenseDeformation);

    /// Stores a path parameter with the path type.
    static void setPathParam(Properties& block, std::string_view key, std::string const& path);
  };
} // namespace Tarvonix
