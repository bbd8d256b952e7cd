// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/PoseIO.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include <fmt/format.h>

namespace Tarvonix::PoseIO
{
  namespace
  {
    // Turns poses and affine parameters into plain text and, on request, puts the same text on the
    // application's clipboard; building the text needs no GUI application, the clipboard step
    // does.
    std::string vectorLine(char const* label, Eigen::Vector3d const& v)
    {
      // Without a precision in the braces, fmt writes the shortest decimal that reads back as the
      // same double: 0.1 gives "0.1", and no digits are lost.
      return fmt::format("{}: {} {} {}\n", label, v.x(), v.y(), v.z());
    }

    bool toClipboard(std::string const& text)
    {
      // The cast gives null both when no application object exists and when it is a plain
      // QCoreApplication. The clipboard belongs to QGuiApplication, so this test has to come
      // first.
      if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
      QGuiApplication::clipboard()->setText(QString::fromStdString(text));
      return true;
    }
  } // namespace

  std::string poseToText(Eigen::Matrix4d const& pose)
  {
    std::string text;
    for (int r = 0; r < 4; ++r)
      text += fmt::format("{} {} {} {}\n", pose(r, 0), pose(r, 1), pose(r, 2), pose(r, 3));
    return text;
  }

  std::string affineToText(Eigen::Vector3d const& translation, Eigen::Vector3d const& rotation,
                           Eigen::Vector3d const& scale, Eigen::Vector3d const& shear)
  {
    return vectorLine("translation", translation) + vectorLine("rotation", rotation) + vectorLine("scale", scale) +
           vectorLine("shear", shear);
  }

  bool poseToClipboard(Eigen::Matrix4d const& pose)
  {
    return toClipboard(poseToText(pose));
  }

  bool affineToClipboard(Eigen::Vector3d const& translation, Eigen::Vector3d const& rotation,
                         Eigen::Vector3d const& scale, Eigen::Vector3d const& shear)
  {
    return toClipboard(affineToText(translation, rotation, scale, shear));
  }
} // namespace Tarvonix::PoseIO
