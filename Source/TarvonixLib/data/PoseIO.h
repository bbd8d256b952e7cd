// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Core>

#include <string>

/// Poses as text, to hand them to other programs through the clipboard.
namespace Tarvonix::PoseIO
{
  /// Four lines of four numbers, row by row, blank-separated, at full double precision.
  TARVONIX_LIB_EXPORT std::string poseToText(Eigen::Matrix4d const& pose);
  /// Four lines "translation: x y z", "rotation: x y z", "scale: x y z", "shear: x y z".
  TARVONIX_LIB_EXPORT std::string affineToText(Eigen::Vector3d const& translation, Eigen::Vector3d const& rotation,
                                               Eigen::Vector3d const& scale, Eigen::Vector3d const& shear);

  /// Puts the text of `poseToText` on the application's clipboard; false when there is no GUI application.
  TARVONIX_LIB_EXPORT bool poseToClipboard(Eigen::Matrix4d const& pose);
  /// Puts the text of `affineToText` on the application's clipboard; false when there is no GUI application.
  TARVONIX_LIB_EXPORT bool affineToClipboard(Eigen::Vector3d const& translation, Eigen::Vector3d const& rotation,
                                             Eigen::Vector3d const& scale, Eigen::Vector3d const& shear);
} // namespace Tarvonix::PoseIO
