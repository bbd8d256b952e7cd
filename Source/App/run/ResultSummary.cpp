// SPDX-License-Identifier: Apache-2.0
#include "App/run/ResultSummary.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix::App
{
  namespace
  {
    double const kNoValue = std::numeric_limits<double>::quiet_NaN();

    std::string matrixText(Eigen::Matrix4d const& m)
    {
      std::string text;
      for (int r = 0; r < 4; ++r)
        text += fmt::format("  {:>14.8f} {:>14.8f} {:>14.8f} {:>14.8f}\n", m(r, 0), m(r, 1), m(r, 2), m(r, 3));
      return text;
    }

    /// Translation and Euler angles of a world-to-image matrix, in the order of the table's pose columns.
    std::vector<double> poseOf(Eigen::Matrix4d const& matrix)
    {
      Eigen::Vector3d translation, angles;
      Pose::matToEuler(matrix, translation, angles);
      return {translation.x(), translation.y(), translation.z(), angles.x(), angles.y(), angles.z()};
    }

    bool moved(ResultSummary::Input const& input)
    {
      if (static_cast<int>(input.matrices.size()) != input.set->size())
        return input.changed;
      for (int i = 0; i < input.set->size(); ++i)
        if (input.set->matrix(i) != input.matrices[static_cast<std::size_t>(i)])
          return true;
      return false;
    }

    /// A number for people: fixed decimals, or the shortest general form; "-" (text) or nothing (CSV) for NaN.
    std::string numberText(double value, int decimals, char const* missing)
    {
      if (std::isnan(value))
        return missing;
      std::string text = decimals >= 0 ? fmt::format("{:.{}f}", value, decimals) : fmt::format("{:.6g}", value);
      // A tiny negative rounding error is no direction: "-0.0000" reads as 0.
      if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos)
        text.erase(0, 1);
      return text;
    }

    /// Lists hold counts and frame indices: whole numbers without decimals.
    std::string listText(std::vector<double> const& values)
    {
      std::string text;
      for (double value : values)
        text += (text.empty() ? "" : " ") + numberText(value, -1, "-");
      return text.empty() ? "none" : text;
    }

    /// What the 3 x 3 part of `matrix` is when the matrix is not rigid (`Pose::isRigid`, the test that also
    /// chooses how a results file stores the pose), in words; empty for a rigid one. Euler angles read from a part
    /// that mirrors space (a negative determinant) would show a rotation by 180 degrees that is not there, and those
    /// read from one that scales or shears would show no change at all.
    std::string nonRotationText(Eigen::Matrix4d const& matrix)
    {
      if (Pose::isRigid(matrix))
        return {};
      Eigen::Matrix3d const part = matrix.topLeftCorner<3, 3>();
      if (part.determinant() < 0.0)
        return fmt::format("a reflection (its 3 x 3 part has the determinant {}), which no rotation describes",
                           numberText(part.determinant(), 4, "-"));
      Eigen::Vector3d const scales = Eigen::JacobiSVD<Eigen::Matrix3d>(part).singularValues(); // descending
      std::string const by = scales(0) - scales(2) <= 1e-4 * scales(0)
                                 ? fmt::format("{} in every direction", numberText(scales(0), 4, "-"))
                                 : fmt::format("{} to {} along its principal directions", numberText(scales(2), 4, "-"),
                                               numberText(scales(0), 4, "-"));
      return fmt::format("a scaling or shear (its 3 x 3 part scales by {}), which no rotation describes", by);
    }

    /// How far the run moved an image from its start, as a user compares it with the motion they expect. The
    /// change is read in world axes, so that it is the same however a file orders or flips its voxel axes: the map
    /// `before^-1 * after` takes a world point to where the content that sits there now sat before the run, and is
    /// printed as a rotation about the image's centre (where it was before) followed by a translation. For an image
    /// whose axes are the world's this is the change `after * before^-1` of the world-to-image pose.
    std::string changeLine(std::string const& name, Eigen::Matrix4d const& before, Eigen::Matrix4d const& after)
    {
      Eigen::Matrix4d const toWorld = before.inverse();
      Eigen::Matrix4d const inWorld = toWorld * after;
      Eigen::Vector3d const centre = toWorld.block<3, 1>(0, 3);
      Eigen::Affine3d const aboutCentre =
          Eigen::Translation3d(-centre) * Eigen::Affine3d(inWorld) * Eigen::Translation3d(centre);
      Eigen::Matrix4d const changeMatrix = aboutCentre.matrix();
      std::vector<double> const change = poseOf(changeMatrix);
      double millimetres = 0.0;
      double degrees = 0.0;
      Pose::distance(before, after, millimetres, degrees);
      auto const fixed = [&change](std::size_t from)
      {
        return fmt::format("{} {} {}", numberText(change[from], 4, "-"), numberText(change[from + 1], 4, "-"),
                           numberText(change[from + 2], 4, "-"));
      };
      if (std::string const other = nonRotationText(changeMatrix); !other.empty())
        return fmt::format("{} change from its start: translation (mm) {}, {} ({} mm in all, about the image "
                           "centre, in world axes)\n",
                           name, fixed(0), other, numberText(millimetres, 4, "-"));
      return fmt::format("{} change from its start: translation (mm) {}, Euler angles (deg) {} ({} mm and {} deg in "
                         "all, about the image centre, in world axes)\n",
                         name, fixed(0), fixed(3), numberText(millimetres, 4, "-"), numberText(degrees, 4, "-"));
    }
  } // namespace

  ResultSummary::ResultSummary(std::string algorithmId, std::vector<Input> inputs, ResultValues values,
                               std::string algorithmText)
  {
    std::string body;
    bool showsPoses = false;

    // The algorithm's frame values belong to its sequence: the first input with several frames.
    auto const sequence =
        std::find_if(inputs.begin(), inputs.end(), [](Input const& in) { return in.set && in.set->size() > 1; });
    for (auto it = inputs.begin(); it != inputs.end(); ++it)
    {
      Input const& input = *it;
      if (!input.set || input.set->size() == 0)
        continue;
      bool const frameMoved = moved(input);
      if (input.set->size() > 1)
      {
        bool const withColumns = it == sequence && !values.frameColumns.empty();
        if (!hasTable() && (frameMoved || withColumns))
        {
          addTable(input, frameMoved, withColumns ? values.frameColumns : std::vector<ResultValues::List>());
          showsPoses = showsPoses || frameMoved;
        }
        else if (frameMoved)
          body += fmt::format("{}: its frames moved; their poses are in its output file\n", input.name);
        continue;
      }
      if (!input.changed && !frameMoved)
        continue;
      showsPoses = true;
      Eigen::Matrix4d const matrix = input.set->matrix(0);
      std::vector<double> const pose = poseOf(matrix);
      body += fmt::format("{} world-to-image matrix:\n{}", input.name, matrixText(matrix));
      if (std::string const other = nonRotationText(matrix); !other.empty())
        body += fmt::format("{} pose: translation (mm) {:.4f} {:.4f} {:.4f}, {}\n", input.name, pose[0], pose[1],
                            pose[2], other);
      else
        body += fmt::format("{} pose: translation (mm) {:.4f} {:.4f} {:.4f}, Euler angles (deg) {:.4f} {:.4f} {:.4f}\n",
                            input.name, pose[0], pose[1], pose[2], pose[3], pose[4], pose[5]);
      if (frameMoved && input.matrices.size() == 1)
        body += changeLine(input.name, input.matrices.front(), matrix);
    }
    body += tableText();
    for (ResultValues::Value const& value : values.values)
      body += fmt::format("{}: {}\n", value.name, numberText(value.value, -1, "-"));
    for (ResultValues::List const& list : values.lists)
      body += fmt::format("{}: {}\n", list.name, listText(list.values));
    if (!algorithmText.empty())
      body += algorithmText + (algorithmText.back() == '\n' ? "" : "\n");
    if (body.empty())
      return;
    m_text = fmt::format("Result of {}:\n{}{}", algorithmId, showsPoses ? conventionLine() : "", body);
  }

  std::vector<std::string> ResultSummary::inputNames(std::vector<std::filesystem::path> const& given,
                                                     std::vector<std::string> const& written)
  {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < given.size() && i < written.size(); ++i)
    {
      std::filesystem::path const fileName = given[i].filename();
      bool const shared =
          std::count_if(given.begin(), given.end(),
                        [&](std::filesystem::path const& other) { return other.filename() == fileName; }) > 1;
      names.push_back(shared || written[i] != fileName.string() ? fmt::format("{} ({})", written[i], given[i].string())
                                                                : written[i]);
    }
    return names;
  }

  std::vector<Eigen::Matrix4d> ResultSummary::matricesOf(SharedImageSet const& set)
  {
    std::vector<Eigen::Matrix4d> matrices;
    for (int i = 0; i < set.size(); ++i)
      matrices.push_back(set.matrix(i));
    return matrices;
  }

  std::string ResultSummary::conventionLine()
  {
    return "Poses map world to image coordinates (millimetres, centred on the image); their Euler angles in degrees "
           "are those of M = T(t) Rz(rz) Ry(ry) Rx(rx), the rotation about x applied first.\n";
  }

  void ResultSummary::addTable(Input const& input, bool withPoses, std::vector<ResultValues::List> const& columns)
  {
    m_table.title = fmt::format("{}: {} frames", input.name, input.set->size());
    m_table.header = {"frame"};
    m_table.decimals = {0};
    if (withPoses)
    {
      for (char const* name : {"tx (mm)", "ty (mm)", "tz (mm)", "rx (deg)", "ry (deg)", "rz (deg)"})
        m_table.header.push_back(name);
      m_table.decimals.insert(m_table.decimals.end(), 6, 4);
    }
    for (ResultValues::List const& column : columns)
    {
      m_table.header.push_back(column.name);
      m_table.decimals.push_back(-1);
    }
    for (int i = 0; i < input.set->size(); ++i)
    {
      std::vector<double> row = {static_cast<double>(i)};
      if (withPoses)
        for (double value : poseOf(input.set->matrix(i)))
          row.push_back(value);
      for (ResultValues::List const& column : columns)
        row.push_back(static_cast<std::size_t>(i) < column.values.size() ? column.values[static_cast<std::size_t>(i)]
                                                                         : kNoValue);
      m_table.rows.push_back(std::move(row));
    }
  }

  std::string ResultSummary::tableText() const
  {
    if (!hasTable())
      return {};
    std::vector<std::size_t> widths;
    for (std::size_t c = 0; c < m_table.header.size(); ++c)
    {
      std::size_t width = m_table.header[c].size();
      for (std::vector<double> const& row : m_table.rows)
        width = std::max(width, numberText(row[c], m_table.decimals[c], "-").size());
      widths.push_back(width);
    }
    std::string text = m_table.title + "\n";
    for (std::size_t c = 0; c < m_table.header.size(); ++c)
      text += fmt::format("{}{:>{}}", c == 0 ? "" : "  ", m_table.header[c], widths[c]);
    text += "\n";
    for (std::vector<double> const& row : m_table.rows)
    {
      for (std::size_t c = 0; c < row.size(); ++c)
        text += fmt::format("{}{:>{}}", c == 0 ? "" : "  ", numberText(row[c], m_table.decimals[c], "-"), widths[c]);
      text += "\n";
    }
    return text;
  }

  std::string ResultSummary::csv() const
  {
    if (!hasTable())
      return {};
    std::string text;
    for (std::size_t c = 0; c < m_table.header.size(); ++c)
      text += (c == 0 ? "" : ",") + m_table.header[c];
    text += "\n";
    // Full precision: the file is for further work, the printed table for reading.
    for (std::vector<double> const& row : m_table.rows)
    {
      for (std::size_t c = 0; c < row.size(); ++c)
        text += (c == 0 ? "" : ",") + (std::isnan(row[c]) ? std::string() : fmt::format("{}", row[c]));
      text += "\n";
    }
    return text;
  }
} // namespace Tarvonix::App
