// SPDX-License-Identifier: Apache-2.0
// The pose initialisations without a factory row of their own, run from the command line through the test plugin
// that publishes them: liver label maps, and prediction maps through the machine-learning plugin's shipped model with
// a segmentation cache. Inputs are ".tvf" files, which carry their modality (label maps 8, CT 2).
#include "Support/MirrorPhantom.h"
#include "Support/SampledVolume.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace
{
  // The trace of a rotation is 1 + 2 cos(angle): for 10 degrees it is about 2.9696, and (2.9696 -
  // 1) / 2 = 0.9848 gives the 10 degrees back. Rounding can push the quotient just past 1 for a
  // near-identity, where acos would return NaN, hence the clamp.
  double rotationDegrees(Eigen::Matrix3d const& r)
  {
    return std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / std::numbers::pi;
  }

  class InitializationCommand : public ::testing::Test
  {
  protected:
    // If the folder cannot be made, GoogleTest skips the test body.
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    void write(SharedImageSet const& set, std::string const& name) const
    {
      // ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper;
      // the calling test goes on with the failure recorded.
      ASSERT_EQ(TarvonixFile::write({&set}, path(name)), "");
    }

    // The arguments are inserted as they come, so callers quote their own paths. Every run of a
    // test writes to the same output folder.
    CommandRun run(std::string const& algorithm, std::string const& arguments) const
    {
      return tarvonix("run --plugin " + quoted(TARVONIX_INITIALIZATION_PLUGIN) + " " + algorithm + " " + arguments +
                      " --output " + quoted(path("out")));
    }

    /// The registered moving pose read back, compared with the truth: rotation (degrees) and shift (mm) of the rest.
    std::pair<double, double> error(Eigen::Matrix4d const& truth, std::string const& output) const
    {
      ImageFiles::ReadResult const moved = ImageFiles::read(path("out/" + output));
      EXPECT_TRUE(moved.data) << moved.error;
      // ASSERT macros cannot be used in a function that returns a value. The failure is recorded
      // above, and the returned numbers exceed every bound the tests set.
      if (!moved.data)
        return {180.0, 1e9};
      // The truth maps image to world and the registered matrix world to image. Their product is
      // the identity for a perfect result, so whatever is left is the error.
      Eigen::Matrix4d const rest = moved.data->matrix() * truth;
      return {rotationDegrees(rest.topLeftCorner<3, 3>()), rest.block<3, 1>(0, 3).norm()};
    }

  private:
    Filesystem::TemporaryDirectory m_folder{"tarvonix-initialization"};
  };
} // namespace

TEST_F(InitializationCommand, LiverLabelMapsInitialiseTheMovingImage)
{
  // A shift of sqrt(144 + 81) = 15 mm and a turn of 10 degrees, ten and almost seven times the
  // bounds at the end.
  Eigen::Matrix4d const truth = Pose::eulerToMat(Eigen::Vector3d(12, -9, 0), Eigen::Vector3d(0, 0, 10));
  // Each round writes an image and its label map with the same pose, so the labels lie exactly on
  // the anatomy they describe. Only the moving pair carries the truth.
  for (auto const& [name, imageToWorld] :
       {std::pair{std::string("fixed"), Eigen::Matrix4d(Eigen::Matrix4d::Identity())},
        std::pair{std::string("moving"), truth}})
  {
    // The intensity follows the label: 40 where it is 0 and 100 where it is 1.
    write(*Testing::sampledVolume<unsigned char>(
              48, 3.0, imageToWorld,
              [](Eigen::Vector3d const& w, int) { return 40.0 + 60.0 * Testing::liverLikeLabel(w); }, Data::CT),
          name + ".tvf");
    write(*Testing::sampledVolume<unsigned char>(
              48, 3.0, imageToWorld, [](Eigen::Vector3d const& w, int) { return Testing::liverLikeLabel(w); },
              Data::LabelMap),
          name + "Labels.tvf");
  }
  // The plugin receives each image directly followed by its label map, fixed pair first.
  CommandRun const result =
      run("Test.LiverInitialization", quoted(path("fixed.tvf")) + " " + quoted(path("fixedLabels.tvf")) + " " +
                                          quoted(path("moving.tvf")) + " " + quoted(path("movingLabels.tvf")));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  auto const [degrees, mm] = error(truth, "moving.tvf");
  EXPECT_LT(degrees, 1.5) << result.output;
  EXPECT_LT(mm, 1.5) << result.output;
}

TEST_F(InitializationCommand, PredictionMapsComeFromTheModelOnceAndThenFromTheCache)
{
  // 8-bit CT volumes in the intensity bands of the shipped model: its three classes are the three organ blobs.
  Eigen::Matrix4d const truth = Pose::eulerToMat(Eigen::Vector3d(6, -8, 0), Eigen::Vector3d(0, 3, 7.4));
  // The class is shifted by one to index the table, so -1 for background reads 0.0 and classes 0
  // to 2 read 75, 130 and 200. A class outside -1 to 2 would read past the table.
  auto const band = [](Eigen::Vector3d const& w, int)
  {
    static double const intensity[] = {0.0, 75.0, 130.0, 200.0};
    return intensity[Testing::organClass(w) + 1];
  };
  write(*Testing::sampledVolume<unsigned char>(44, 2.5, truth, band, Data::CT), "moving.tvf");
  write(*Testing::sampledVolume<unsigned char>(44, 2.5, Eigen::Matrix4d::Identity(), band, Data::CT), "reference.tvf");
  // The cache folder starts empty, so whatever is found in it later was written by the first run.
  std::filesystem::create_directory(path("cache"));
  // The setting is quoted as a whole because its key contains a space. Both runs share this
  // string, so the second meets the same inputs and the same cache.
  std::string const arguments = quoted(path("moving.tvf")) + " " + quoted(path("reference.tvf")) + " --set " +
                                quoted("Cache Folder=" + path("cache")) + " --verbose";

  CommandRun const first = run("Test.RegistrationFromPredictionMap", arguments);
  ASSERT_EQ(first.exitCode, 0) << first.output;
  auto const [degrees, mm] = error(truth, "moving.tvf");
  EXPECT_LT(degrees, 1.0) << first.output;
  EXPECT_LT(mm, 2.5) << first.output;

  std::vector<std::filesystem::path> files;
  for (auto const& entry : std::filesystem::directory_iterator(path("cache")))
    files.push_back(entry.path());
  // Has to stop the test on failure, as the first file is used again below.
  ASSERT_EQ(files.size(), 2u) << "one prediction per image";
  for (auto const& file : files)
  {
    std::string const stem = file.stem().string();
    EXPECT_EQ(file.extension(), ".tvf");
    EXPECT_FALSE(stem.empty());
    // all_of holds for an empty range, which is why emptiness is checked on its own above.
    EXPECT_TRUE(std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) << stem;
    EXPECT_NE(stem.front(), '0') << "no leading zeros";
  }

  // The second run reads both predictions back: the files are not written again.
  auto const written = std::filesystem::last_write_time(files.front());
  CommandRun const second = run("Test.RegistrationFromPredictionMap", arguments);
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_NE(second.output.find("Using segmentation cache file"), std::string::npos) << second.output;
  // An unchanged time stamp, taken before the second run, shows that the file was read and not
  // replaced.
  EXPECT_EQ(std::filesystem::last_write_time(files.front()), written);
}

TEST_F(InitializationCommand, MirrorPlaneIsRefinedFromAGuessGivenAsSettings)
{
  Testing::MirrorPhantom const truth;
  write(*truth.volume(), "symmetric.tvf");
  Eigen::Vector3d point, first, second;
  // Fills the three vectors that become the starting settings.
  truth.guess(point, first, second);
  // The three numbers are separated by spaces, so key and value are quoted together to stay one
  // argument.
  auto const setting = [](char const* key, Eigen::Vector3d const& v)
  { return " --set " + quoted(fmt::format("{}={:.9f} {:.9f} {:.9f}", key, v.x(), v.y(), v.z())); };
  CommandRun const result =
      run("Test.MirrorPlane", quoted(path("symmetric.tvf")) + setting("centre", point) + setting("firstAxis", first) +
                                  setting("secondAxis", second) + " --set 'extent=60 60 60' --set 'spacing=3 3 3'");
  ASSERT_EQ(result.exitCode, 0) << result.output;

  // The summary: "centre x y z", "first axis x y z", "second axis x y z".
  auto const read = [&](std::string const& label)
  {
    // Stays zero if the label is missing; the failure is then already recorded with the whole
    // output.
    Eigen::Vector3d v = Eigen::Vector3d::Zero();
    std::size_t const at = result.output.find(label + " ");
    EXPECT_NE(at, std::string::npos) << result.output;
    if (at != std::string::npos)
      std::istringstream(result.output.substr(at + label.size())) >> v.x() >> v.y() >> v.z();
    return v;
  };
  // Two axes can turn within a plane without changing it, so they are judged together by the
  // normal they span and not one by one.
  EXPECT_LT(truth.normalErrorDegrees(read("first axis"), read("second axis")), 1.0) << result.output;
  EXPECT_LT(truth.distanceMm(read("centre")), 1.0) << result.output;
}
