// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/ResultsFileFormat.h"

#include "TarvonixLib/data/Pose.h"

#include <Eigen/SVD>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  // Converts data results and their poses to and from property blocks. A rigid pose is stored as 6
  // values and any other as 16, and readPose tells the two apart by the count alone. Unusable
  // poses are not thrown: the reader returns the identity with a text saying why, which
  // readDataResult passes on to its caller. poseProblem holds the checks on the finished matrix,
  // while readPose adds those that need the raw numbers.
  void ResultsFileFormat::writePose(Properties& block, Eigen::Matrix4d const& pose)
  {
    std::vector<double> values;
    if (Pose::isRigid(pose))
      values = Pose::matToEuler(pose);
    else
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          values.push_back(pose(r, c));
    block.setParam("pose", values);
  }

  Eigen::Matrix4d ResultsFileFormat::readPose(Properties const& block, std::string& problem)
  {
    problem.clear();
    std::vector<double> values;
    // A missing pose is no problem: the identity comes back with the text left empty, unlike in
    // the rejections below.
    if (!block.hasParam("pose"))
      return Eigen::Matrix4d::Identity();
    if (!block.param("pose", values))
    {
      problem = "is not a list of numbers";
      return Eigen::Matrix4d::Identity();
    }
    if (values.size() != 6 && values.size() != 16)
    {
      problem = fmt::format("has {} values, where a pose has 6 (a translation in mm and Euler angles in degrees) or 16 "
                            "(a 4 x 4 matrix, row by row)",
                            values.size());
      return Eigen::Matrix4d::Identity();
    }
    // Has to precede the angle test, because a NaN compares false with the limit and would slip
    // through it.
    if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); }))
    {
      problem = "holds a value that is not a finite number";
      return Eigen::Matrix4d::Identity();
    }
    // Angles are tested on the raw values since the matrix no longer shows them: 360 and 3.6e9
    // degrees both give about the same rotation. Entries 0 to 2 are the translation, so axis 1
    // reads values[4] and is reported as y.
    if (values.size() == 6)
      for (std::size_t axis = 0; axis < 3; ++axis)
        if (double const angle = values[3 + axis]; std::abs(angle) > kMaxAngleDeg)
        {
          problem = fmt::format("rotates by {:g} deg about {}, beyond the limit of {:g} deg per angle", angle,
                                "xyz"[axis], kMaxAngleDeg);
          return Eigen::Matrix4d::Identity();
        }
    Eigen::Matrix4d pose;
    if (values.size() == 6)
      pose = Pose::eulerToMat(values);
    else
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          pose(r, c) = values[static_cast<std::size_t>(r * 4 + c)];
    // Done before poseProblem, which compares the last row with 0 0 0 1 exactly and without a
    // tolerance.
    pose = Pose::withExactAffineRow(pose);
    problem = poseProblem(pose);
    return problem.empty() ? pose : Eigen::Matrix4d::Identity();
  }

  // Returns the first problem found, so the order matters: the finiteness test comes first because
  // the later comparisons would let a NaN pass or report it misleadingly.
  std::string ResultsFileFormat::poseProblem(Eigen::Matrix4d const& pose)
  {
    if (!pose.allFinite())
      return "holds a value that is not a finite number";
    Eigen::Vector3d const translation = pose.topRightCorner<3, 1>();
    // The limit holds per axis, not for the length: (9e6, 9e6, 0) passes although it is about
    // 1.27e7 mm long.
    if (translation.cwiseAbs().maxCoeff() > kMaxTranslationMm)
      return fmt::format("translates by ({:g}, {:g}, {:g}) mm, beyond the limit of {:g} mm per axis", translation.x(),
                         translation.y(), translation.z(), kMaxTranslationMm);
    if (pose.row(3) != Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0))
      return fmt::format("has the last row {} {} {} {}, where a pose has 0 0 0 1", pose(3, 0), pose(3, 1),
                         pose(3, 2), pose(3, 3));
    // The singular values are the scalings along the principal directions, whatever the rotation: one collapsed
    // axis shows beside stretched ones (a determinant hides it), and so does a uniformly tiny part (a rank test
    // relative to the matrix's own size passes it).
    Eigen::Vector3d const scales =
        Eigen::JacobiSVD<Eigen::Matrix3d>(Eigen::Matrix3d(pose.topLeftCorner<3, 3>())).singularValues();
    // Written as a negated comparison so that a NaN singular value is refused too.
    if (!(scales.minCoeff() > 0.0))
      return "has a 3 x 3 part that cannot be inverted (it maps the image onto a plane, a line or a point)";
    // For example, scalings of 1e-4, 100 and 100 have determinant 1 but are refused because 1e-4
    // is below kMinScale. When both bounds are broken, the text names the smallest scaling.
    if (scales.minCoeff() < kMinScale || scales.maxCoeff() > kMaxScale)
      return fmt::format("has a 3 x 3 part that scales by {:g} along some direction, outside the {:g} to {:g} that "
                         "a registration result keeps to (no registration shrinks or stretches data a thousandfold)",
                         scales.minCoeff() < kMinScale ? scales.minCoeff() : scales.maxCoeff(), kMinScale, kMaxScale);
    return {};
  }

  void ResultsFileFormat::writeDataResult(Properties& block, RegistrationResults::DataResult const& dataResult)
  {
    block.setParam("modality", dataResult.modality);
    block.setParam("hash", dataResult.hash);
    // The name an older file recorded its item by, without a hash: written back, or the record could never be
    // matched again.
    if (!dataResult.name.empty())
      block.setParam("name", dataResult.name);
    writePose(block, dataResult.pose);
    block.setParam("deformationID", dataResult.deformationID);
    // Only a flag saying that an image exists; the image itself is not put into the block.
    block.setParam("deformationImage", dataResult.deformationImage != nullptr);
    block.addSubProperties("Deformation", dataResult.deformation);
    block.addSubProperties("Points", dataResult.pointSets);
  }

  // Absent entries fall back to defaults, so a block without a hash gets 0 and can still carry a
  // name. An unusable pose does not stop the reading: the result comes back with the identity and
  // the caller has to look at poseProblem.
  RegistrationResults::DataResult ResultsFileFormat::readDataResult(Properties const& block, bool& hasDeformationImage,
                                                                    bool& olderDenseDeformation,
                                                                    std::string& poseProblem)
  {
    RegistrationResults::DataResult dataResult;
    dataResult.modality = block.paramOr("modality", 0);
    dataResult.hash = block.paramOr<std::uint64_t>("hash", 0);
    dataResult.pose = readPose(block, poseProblem);
    dataResult.name = block.paramOr<std::string>("name", "");
    olderDenseDeformation = block.paramOr("hasDenseDeformation", false);
    hasDeformationImage = false;
    // For an older block the deformation ID and parameters keep their defaults and no image is
    // asked for; the flag alone tells the caller about its deformation. Point sets are read for
    // both kinds.
    if (!olderDenseDeformation)
    {
      dataResult.deformationID = block.paramOr<std::string>("deformationID", "");
      hasDeformationImage = block.paramOr("deformationImage", false);
      if (Properties const* deformation = block.subProperties("Deformation"))
        dataResult.deformation.copyFrom(*deformation);
    }
    if (Properties const* points = block.subProperties("Points"))
      dataResult.pointSets.copyFrom(*points);
    return dataResult;
  }

  void ResultsFileFormat::setPathParam(Properties& block, std::string_view key, std::string const& path)
  {
    block.setParam(key, path);
    block.setParamType(key, Properties::ParamType::Path);
  }
} // namespace Tarvonix
