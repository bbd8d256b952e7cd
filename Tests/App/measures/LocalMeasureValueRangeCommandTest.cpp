// SPDX-License-Identifier: Apache-2.0
// The local measures LC2 and LNCC on each device, given the bundled example pair as a user hands it to `tarvonix`
// with its values scaled, cast to 16-bit integers, spoilt by voxels that are not finite, or moved far away: a run
// either finds the pose Examples/truth.txt gives (within 0.5 mm and 0.5°; 1 mm and 1° with half the fixed image
// lost), is refused before it starts with the true reason (exit 2), or fails with it (exit 1). None ends with exit 0
// having scored a constant.
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "../TarvonixRun.h"

#include <Eigen/Core>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::printedMatrix;
using Testing::quoted;
using Testing::tarvonix;

namespace LocalMeasureValueRangeCommandTestFile
{
  namespace
  {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    /// The largest value of the example images.
    constexpr double kExampleMaximum = 180.0;

    /// What a row does to one image of the pair: its pixel type, a new value from the stored one at a voxel, and
    /// the world-to-image matrix from the file's.
    struct Edit
    {
      PixelType type = PixelType::Float;
      std::function<double(double, Eigen::Vector3i const&)> value = [](double v, Eigen::Vector3i const&) { return v; };
      std::function<Eigen::Matrix4d(Eigen::Matrix4d const&)> pose = [](Eigen::Matrix4d const& m) { return m; };
    };

    Edit scaledBy(double factor)
    {
      return {PixelType::Float, [factor](double v, Eigen::Vector3i const&) { return v * factor; }};
    }

    /// The values mapped linearly from 0 … 180 onto 0 … `maximum`, stored as `type`.
    Edit castTo(PixelType type, double maximum)
    {
      return {type, [maximum](double v, Eigen::Vector3i const&) { return std::round(v * maximum / kExampleMaximum); }};
    }

    /// One voxel set to `bad`.
    Edit oneVoxel(Eigen::Vector3i const& voxel, double bad)
    {
      return {PixelType::Float, [voxel, bad](double v, Eigen::Vector3i const& p) { return p == voxel ? bad : v; }};
    }

    /// The background (value 0) not a number.
    Edit nanBackground()
    {
      return {PixelType::Float, [](double v, Eigen::Vector3i const&) { return v == 0.0 ? kNaN : v; }};
    }

    /// The voxels of the first half along x not a number.
    Edit nanHalf()
    {
      return {PixelType::Float, [](double v, Eigen::Vector3i const& p) { return p.x() < 32 ? kNaN : v; }};
    }

    /// The image 1000 mm further along x.
    Edit farAway()
    {
      Edit edit;
      edit.pose = [](Eigen::Matrix4d const& m)
      { return Eigen::Matrix4d(m * Pose::translation(Eigen::Vector3d(-1000.0, 0.0, 0.0))); };
      return edit;
    }

    /// How a row ends.
    enum class Outcome
    {
      Registers, ///< exit 0, the pose of Examples/truth.txt within the row's tolerance
      Refused,   ///< exit 2 before the run, with the reason
      Fails,     ///< exit 1, with the reason
    };

    struct Row
    {
      std::string name;
      std::string mode;   ///< "LC2" or "LNCC"
      char const* device; ///< "CPU" or "GL"
      Edit fixed;
      Edit moving;
      Outcome outcome = Outcome::Registers;
      std::string reason = {}; ///< what the output says of a row that is refused or fails
      double tolerance = 0.5;  ///< millimetres and degrees from the truth of a row that registers
    };

    void PrintTo(Row const& row, std::ostream* out)
    {
      *out << row.mode << " on " << row.device << ", " << row.name;
    }

    Eigen::Vector3i const kCorner(0, 0, 0);
    Eigen::Vector3i const kInObject(32, 32, 24);

    std::vector<Row> allRows()
    {
      std::vector<Row> rows;
      std::string const signedMoving =
          "LC2 on the CPU cannot take a moving image of int16; it takes uint8, uint16, float or double";
      std::string const planarOnly = "LNCC on the CPU takes only 2-D images";
      for (char const* device : {"CPU", "GL"})
      {
        bool const cpu = std::string(device) == "CPU";
        rows.push_back({"ScaledBy1e-9", "LC2", device, scaledBy(1e-9), scaledBy(1e-9)});
        rows.push_back({"Int16Of0To180", "LC2", device, castTo(PixelType::Short, 180.0),
                        castTo(PixelType::Short, 180.0), cpu ? Outcome::Refused : Outcome::Registers,
                        cpu ? signedMoving : std::string()});
        rows.push_back({"ScaledBy1e-9", "LNCC", device, scaledBy(1e-9), scaledBy(1e-9),
                        cpu ? Outcome::Refused : Outcome::Registers, cpu ? planarOnly : std::string()});
        rows.push_back({"Int16Of0To180", "LNCC", device, castTo(PixelType::Short, 180.0),
                        castTo(PixelType::Short, 180.0), cpu ? Outcome::Refused : Outcome::Registers,
                        cpu ? planarOnly : std::string()});
        rows.push_back({"MovingFarAway", "LC2", device, {}, farAway(), Outcome::Fails, "the images do not overlap"});
      }
      // One voxel that is not finite must not spoil the window sums of the CPU's LC2.
      rows.push_back({"NaNInTheFixedCorner", "LC2", "CPU", oneVoxel(kCorner, kNaN), {}});
      rows.push_back({"NaNInTheFixedObject", "LC2", "CPU", oneVoxel(kInObject, kNaN), {}});
      rows.push_back({"InfInTheFixedObject", "LC2", "CPU", oneVoxel(kInObject, kInf), {}});
      rows.push_back({"NaNBackgrounds", "LC2", "CPU", nanBackground(), nanBackground()});
      // Half the fixed image holds half the information: the pose is found less precisely.
      rows.push_back({"HalfTheFixedImageNaN", "LC2", "CPU", nanHalf(), {}, Outcome::Registers, {}, 1.0});
      // Values near the largest float: the GPU brings them into its range.
      double const largest = 3e38 / kExampleMaximum;
      rows.push_back({"NearTheLargestFloat", "LC2", "GL", scaledBy(largest), scaledBy(largest)});
      rows.push_back({"NearTheLargestFloat", "LNCC", "GL", scaledBy(largest), scaledBy(largest)});
      return rows;
    }

    std::string rowName(::testing::TestParamInfo<Row> const& info)
    {
      std::string name = fmt::format("{}_{}_{}", info.param.mode, info.param.device, info.param.name);
      for (char& c : name)
        if (c == '-')
          c = 'm';
      return name;
    }

    /// The example image `file` with `edit` applied, written to `path`.
    void writeEdited(std::string const& file, Edit const& edit, std::string const& path)
    {
      ImageFiles::ReadResult read = ImageFiles::read(Testing::g_examples + "/" + file);
      ASSERT_TRUE(read.data) << read.error;
      MemImage const& source = *read.data->get(0)->mem();
      ImageDescriptor descriptor = source.descriptor();
      descriptor.pixelType = edit.type;
      std::unique_ptr<MemImage> image = MemImage::create(descriptor);
      image->setSpacing(source.spacing(), source.isSpacingMetric());
      for (int z = 0; z < source.slices(); ++z)
        for (int y = 0; y < source.height(); ++y)
          for (int x = 0; x < source.width(); ++x)
            image->setValueDouble(edit.value(source.valueDouble(x, y, z, 0), {x, y, z}), x, y, z);
      SharedImageSet edited(std::shared_ptr<Image>(std::move(image)));
      edited.setMatrix(edit.pose(read.data->matrix()));
      ASSERT_EQ(ImageFiles::write(edited, path), "");
    }

    class LocalMeasureValueRange : public ::testing::TestWithParam<Row>
    {
    protected:
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-local-measure-value-range"};
    };
  } // namespace

  TEST_P(LocalMeasureValueRange, FindsThePoseOrSaysWhyNot)
  {
    Row const& row = GetParam();
    GL::ContextManager const& contexts = GL::ContextManager::get();
    // The GPU measures, the LC2 preprocessing and the pre-warp of the CPU measures run through OpenGL.
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());

    ASSERT_NO_FATAL_FAILURE(writeEdited("fixed.nii.gz", row.fixed, path("fixed.nii")));
    ASSERT_NO_FATAL_FAILURE(writeEdited("moving.nii.gz", row.moving, path("moving.nii")));
    std::string const output = path("out");
    CommandRun const run =
        Testing::linearRegistration(row.mode, row.device, path("fixed.nii"), path("moving.nii"), output);

    switch (row.outcome)
    {
    case Outcome::Registers:
    {
      ASSERT_EQ(run.exitCode, 0) << run.output;
      double millimetres = 0.0;
      double degrees = 0.0;
      Pose::distance(printedMatrix(run.output, "moving.nii"), Testing::examplePairTruth(), millimetres, degrees);
      EXPECT_LT(millimetres, row.tolerance) << run.output;
      EXPECT_LT(degrees, row.tolerance) << run.output;
      break;
    }
    case Outcome::Refused:
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_NE(run.output.find(row.reason), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("Registering"), std::string::npos) << "the run started\n" << run.output;
      EXPECT_FALSE(std::filesystem::exists(output));
      break;
    case Outcome::Fails:
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find(row.reason), std::string::npos) << run.output;
      EXPECT_FALSE(std::filesystem::exists(output));
      break;
    }
  }

  INSTANTIATE_TEST_SUITE_P(Rows, LocalMeasureValueRange, ::testing::ValuesIn(allRows()), rowName);
} // namespace LocalMeasureValueRangeCommandTestFile
