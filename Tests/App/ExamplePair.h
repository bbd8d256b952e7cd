// SPDX-License-Identifier: Apache-2.0
#pragma once

// The bundled example pair (Examples/fixed.nii.gz, Examples/moving.nii.gz) and the pose its moving image was
// sampled under.
#include <Eigen/Core>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace Tarvonix::Testing
{
  inline std::string const g_examples = TARVONIX_EXAMPLES_DIR;

  /// The world-to-image matrix of the moving image that registers it onto the fixed one, from Examples/truth.txt;
  /// zero where the file cannot be read.
  inline Eigen::Matrix4d examplePairTruth()
  {
    std::ifstream file(g_examples + "/truth.txt");
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Zero();
    std::string line;
    int row = 0;
    while (row < 4 && std::getline(file, line))
    {
      if (line.empty() || line.front() == '#')
        continue;
      std::istringstream values(line);
      for (int column = 0; column < 4; ++column)
        values >> matrix(row, column);
      ++row;
    }
    return row == 4 ? matrix : Eigen::Matrix4d::Zero();
  }
  /// The four rows a successful run prints after "FILE world-to-image matrix:" (the moving input's file name); zero
  /// when absent.
  inline Eigen::Matrix4d printedMatrix(std::string const& output, std::string const& file = "moving.nii.gz")
  {
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Zero();
    std::string const heading = file + " world-to-image matrix:";
    std::size_t const at = output.find(heading);
    if (at == std::string::npos)
      return matrix;
    std::istringstream rows(output.substr(at + heading.size()));
    for (int row = 0; row < 4; ++row)
      for (int column = 0; column < 4; ++column)
        rows >> matrix(row, column);
    return matrix;
  }

  /// The change of pose a successful run prints for `file` ("FILE change from its start: translation (mm) X Y Z,
  /// Euler angles (deg) RX RY RZ ..."): the translation and then the angles; NaN when absent.
  inline Eigen::Matrix<double, 6, 1> printedChange(std::string const& output, std::string const& file = "moving.nii.gz")
  {
    Eigen::Matrix<double, 6, 1> change = Eigen::Matrix<double, 6, 1>::Constant(std::nan(""));
    std::string const heading = "\n" + file + " change from its start: translation (mm) ";
    std::size_t const at = output.find(heading);
    if (at == std::string::npos)
      return change;
    std::string const line = output.substr(at + heading.size(), output.find('\n', at + 1) - at - heading.size());
    std::size_t const angles = line.find(", Euler angles (deg) ");
    if (angles == std::string::npos)
      return change;
    std::istringstream translation(line.substr(0, angles));
    std::istringstream rotation(line.substr(angles + 21));
    translation >> change[0] >> change[1] >> change[2];
    rotation >> change[3] >> change[4] >> change[5];
    return change;
  }
} // namespace Tarvonix::Testing
