// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/results/RegistrationResults.h"

#include <string>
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

    /// "pose" as the 6 values of a rigid pose (translation, Euler angles) when the pose is rigid (`Pose::isRigid`),
    /// else its 16 entries row by row.
    static void writePose(Properties& block, Eigen::Matrix4d const& pose);
    /// The largest translation a stored pose may hold per axis, in millimetres: the largest image extent the host
    /// takes, so that a pose beyond it is an edited or damaged value rather than a registration's.
    static constexpr double kMaxTranslationMm = 1e7;
    /// The largest Euler angle a stored rigid pose may hold, in degrees: beyond it the angle is an edited or damaged
    /// value (no registration winds round tens of thousands of times), and its cosine and sine have lost their digits.
    static constexpr double kMaxAngleDeg = 1e7;

    /// The bounds of the singular values of a stored pose's 3 x 3 part: a pose that shrinks or stretches the data a
    /// thousandfold along some direction is an edited or damaged value rather than a registration's, and one nearer
    /// to singular cannot be inverted reliably.
    static constexpr double kMinScale = 1e-3;
    static constexpr double kMaxScale = 1e3;

    /// Why a pose cannot be put on data, completing "the pose …": a value that is not finite, a translation beyond
    /// `kMaxTranslationMm`, a last row other than 0 0 0 1, a 3 x 3 part that cannot be inverted or whose singular
    /// values leave [`kMinScale`, `kMaxScale`]. Empty for a usable pose. Reading a results file and applying a result
    /// both test poses with it.
    static std::string poseProblem(Eigen::Matrix4d const& pose);

    /// 6 values as a rigid pose, 16 row by row; no "pose" gives the identity. A pose that is no usable pose gives the
    /// identity and says why in `problem` (empty otherwise): no numbers, another number of values, an Euler angle
    /// beyond `kMaxAngleDeg`, or what `poseProblem` finds.
    static Eigen::Matrix4d readPose(Properties const& block, std::string& problem);

    /// Writes the "Data" block of a data result (everything but the deformation image itself; the name only when an
    /// older file gave one).
    static void writeDataResult(Properties& block, RegistrationResults::DataResult const& dataResult);
    /// Reads a "Data" block; `hasDeformationImage` tells whether it asks for an image of the deformation file,
    /// `olderDenseDeformation` whether it is an older block that names a per-result deformation file instead, and
    /// `poseProblem` what makes its pose unusable (see `readPose`).
    static RegistrationResults::DataResult readDataResult(Properties const& block, bool& hasDeformationImage,
                                                          bool& olderDenseDeformation, std::string& poseProblem);

    /// Stores a path parameter with the path type.
    static void setPathParam(Properties& block, std::string_view key, std::string const& path);
  };
} // namespace Tarvonix
