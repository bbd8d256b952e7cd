// SPDX-License-Identifier: Apache-2.0
#include "MotionTestSupport.h"

#include "Reg/motion/AnalyzeMotion.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/TimestampDataComponent.h"
#include "TarvonixLib/data/TrackedSharedImageSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <utility>

using namespace Tarvonix;

namespace
{
  // Names come back in table order, so comparing the whole vector checks the order of the columns
  // as well as their presence. A missing, extra or swapped column fails the test.
  std::vector<std::string> columnsOf(Table const& table)
  {
    std::vector<std::string> names;
    for (int i = 0; i < table.cols(); ++i)
      names.push_back(table.colName(i));
    return names;
  }

  /// Configures the algorithm with the given integer settings and runs it.
  void runWith(AnalyzeMotion& algorithm, std::initializer_list<std::pair<char const*, int>> settings)
  {
    // Only the given keys reach configure(), and compute() follows at once. Tests that need a bool
    // or string setting, such as createData or csvOutputFile, build their own Properties instead.
    Properties tree;
    for (auto const& [key, value] : settings)
      tree.setParam(key, value);
    algorithm.configure(&tree);
    algorithm.compute();
  }

  // One 4 x 2 image per value, each filled with that value. Two frames therefore differ by the
  // same amount at every pixel, and the expected mean difference can be read off the list: 10 and
  // 14 give 4.
  std::unique_ptr<SharedImageSet> byteFrames(std::vector<unsigned char> const& values)
  {
    auto set = std::make_unique<SharedImageSet>();
    for (unsigned char v : values)
    {
      auto image = TypedImage<unsigned char>::create(4, 2);
      image->fill(v);
      set->add(std::move(image));
    }
    return set;
  }

  // Every channel of every 3 x 2 frame holds -1.5. The negative value tells a signed mean (-1.5)
  // from a mean of absolute values (1.5).
  std::unique_ptr<SharedImageSet> floatFrames(int frames, int channels)
  {
    auto set = std::make_unique<SharedImageSet>();
    for (int i = 0; i < frames; ++i)
    {
      auto image = TypedImage<float>::create(3, 2, 1, channels);
      image->fill(-1.5f);
      set->add(std::move(image));
    }
    return set;
  }

  using AnalyzeMotionGL = Testing::MotionGLTest;
} // namespace

TEST(AnalyzeMotion, ConfigurationShowsTheKeysOfTheCurrentModeOnly)
{
  struct Case
  {
    int mode;
    std::vector<std::string> keys;
    // Checked apart from `keys` because keys() does not list the sub-block: modes 0 and 1 expect
    // the same three keys, and only subProperties() tells them apart.
    bool autoCorrelationBlock;
  };
  Case const cases[] = {
      {0, {"mode", "createData", "csvOutputFile"}, false},
      {1, {"mode", "createData", "csvOutputFile"}, true},
      {2, {"mode", "createData", "csvOutputFile", "estimatorMode"}, false},
      {3, {"mode", "createData", "csvOutputFile", "poseType"}, false},
  };
  auto const set = byteFrames({1, 2});
  for (Case const& c : cases)
  {
    AnalyzeMotion algorithm(*set);
    Properties settings;
    settings.setParam("mode", c.mode);
    algorithm.configure(&settings);
    Properties written;
    algorithm.configuration(&written);
    EXPECT_EQ(written.keys(), c.keys) << "mode " << c.mode;
    EXPECT_EQ(written.subProperties("Auto-Correlation") != nullptr, c.autoCorrelationBlock) << "mode " << c.mode;
    // The mode went in as a plain int and must come back typed as an Enum, whichever mode is set.
    EXPECT_EQ(written.paramType("mode"), PropertiesDetail::Enum);
  }
}

TEST(AnalyzeMotion, TakesOneSequenceOfBytesOrFloats)
{
  auto const bytes = byteFrames({1, 2});
  auto const floats = floatFrames(2, 2);
  auto const single = byteFrames({1});
  // Two frames, so that the length is sufficient and the pixel type alone is the ground for
  // refusal.
  auto words = std::make_unique<SharedImageSet>();
  words->add(std::make_unique<TypedImage<unsigned short>>(2, 2));
  words->add(std::make_unique<TypedImage<unsigned short>>(2, 2));
  EXPECT_TRUE(AnalyzeMotion::createCompatible(DataList{bytes.get()}, nullptr));
  EXPECT_TRUE(AnalyzeMotion::createCompatible(DataList{floats.get()}, nullptr));
  EXPECT_FALSE(AnalyzeMotion::createCompatible(DataList{single.get()}, nullptr)) << "a single image is no sequence";
  EXPECT_FALSE(AnalyzeMotion::createCompatible(DataList{words.get()}, nullptr));
  // Each of these sets is accepted alone above, so it is their number that rules the pair out.
  EXPECT_FALSE(AnalyzeMotion::createCompatible(DataList{bytes.get(), floats.get()}, nullptr));
}

TEST(AnalyzeMotion, OneFrameGivesAnEmptyTableAnEmptyDifferenceSetAndAZeroMeanDifference)
{
  auto const set = byteFrames({7});
  AnalyzeMotion algorithm(*set);
  runWith(algorithm, {{"mode", 0}});
  // No pair means no columns at all, not a "Difference" column without values.
  EXPECT_EQ(algorithm.motionTable().cols(), 0);
  OwningDataList outputs = algorithm.takeOutput();
  // Both outputs exist even without a pair. The first set is empty, while the second must still
  // hold an image, since mem(0) is read from it below.
  ASSERT_EQ(outputs.size(), 2);
  EXPECT_TRUE(dynamic_cast<SharedImageSet*>(outputs.getItem(0))->empty());
  MemImage const* mean = dynamic_cast<SharedImageSet*>(outputs.getItem(1))->mem(0);
  EXPECT_EQ(mean->minMax(), std::make_pair(0.0, 0.0));
}

TEST(AnalyzeMotion, DifferencesAndTheirMeanImage)
{
  auto const set = byteFrames({10, 14, 4});
  AnalyzeMotion algorithm(*set);
  runWith(algorithm, {{"mode", 0}});
  // One value per pair of neighbouring frames, as a magnitude: |14 - 10| = 4 and |4 - 14| = 10.
  EXPECT_EQ(algorithm.motionTable().numData("Difference"), (std::vector<double>{4.0, 10.0}));
  OwningDataList outputs = algorithm.takeOutput();
  auto const* differences = dynamic_cast<SharedImageSet*>(outputs.getItem(0));
  ASSERT_EQ(differences->size(), 2);
  // The difference images keep the sign, later frame minus earlier, shifted by 128: 4 - 14 = -10
  // is stored as 118.
  EXPECT_EQ(differences->mem(1)->valueDouble(0, 0, 0), 118.0) << "-10 + 128";
  // The mean image averages the magnitudes without the shift of 128: (4 + 10) / 2 = 7. Signed
  // differences would have given (4 - 10) / 2 = -3.
  EXPECT_EQ(dynamic_cast<SharedImageSet*>(outputs.getItem(1))->mem(0)->valueDouble(2, 1, 0), 7.0);
}

TEST(AnalyzeMotion, TimestampColumnsWithAndWithoutDeviceComponents)
{
  auto const set = byteFrames({1, 2, 3, 4});
  // Steps of 0.1 here are expected as 100 in the "Timestamp Diff" column, a factor of 1000.
  for (int i = 0; i < 4; ++i)
    set->setTimestamp(0.1 * i, i);
  // Frame 0 has no component, frames 1 and 2 have one, frame 3 none again.
  set->elementwiseComponents().element(1).add(std::make_unique<TimestampDataComponent>(1000, 5100));
  // The two components differ by 1098 - 1000 = 98 and 5203 - 5100 = 103, distinct numbers, so that
  // swapped device and arrival columns would show.
  set->elementwiseComponents().element(2).add(std::make_unique<TimestampDataComponent>(1098, 5203));
  AnalyzeMotion algorithm(*set);
  runWith(algorithm, {{"mode", 0}});
  Table const& table = algorithm.motionTable();
  EXPECT_EQ(columnsOf(table), (std::vector<std::string>{"Difference", "Timestamp Diff", "Device Timestamp Diff",
                                                        "Arrival Timestamp Diff", "Arrival - Device Time"}));
  // Pair (0, 1) uses the plain timestamps and pair (1, 2) the components. In pair (2, 3) the
  // earlier frame has a component and the later one has none, so it adds to neither kind of
  // column.
  ASSERT_EQ(table.numData("Timestamp Diff").size(), 1u) << "only the pair whose earlier frame has no component";
  EXPECT_NEAR(table.numData("Timestamp Diff")[0], 100.0, 1e-9);
  EXPECT_EQ(table.numData("Device Timestamp Diff"), std::vector<double>{98.0});
  EXPECT_EQ(table.numData("Arrival Timestamp Diff"), std::vector<double>{103.0});
  // Columns may differ in length within one table: the same row in two columns need not belong to
  // the same pair of frames.
  EXPECT_EQ(table.numData("Difference").size(), 3u) << "the pair (2, 3) gave no timestamp value";
}

TEST(AnalyzeMotion, FloatFramesGetChannelStatisticsAndMotionOnlyWithTwoChannels)
{
  struct Case
  {
    int channels;
    std::vector<std::string> columns;
  };
  Case const cases[] = {
      {1, {"Value Channel 1", "Value Channel 1 Absolute"}},
      {2,
       {"Value Channel 1", "Value Channel 2", "Value Channel 1 Absolute", "Value Channel 2 Absolute",
        "Value Vector Length", "Motion X Mean", "Motion Y Mean"}},
  };
  for (Case const& c : cases)
  {
    auto const set = floatFrames(3, c.channels);
    AnalyzeMotion algorithm(*set);
    // Runs without configure(), so the default settings apply. With them the two-channel case gets
    // means of the motion but no median or mode columns.
    algorithm.compute();
    EXPECT_EQ(columnsOf(algorithm.motionTable()), c.columns) << c.channels << " channels";
    // One value per frame, not per pair: three frames give three entries.
    EXPECT_EQ(algorithm.motionTable().numData("Value Channel 1"), std::vector<double>(3, -1.5));
    EXPECT_EQ(algorithm.motionTable().numData("Value Channel 1 Absolute"), std::vector<double>(3, 1.5));
  }
}

TEST(AnalyzeMotion, PixelsThatAreNotFiniteAreLeftOutOfTheStatisticsAndTheMotion)
{
  // Two-channel motion fields of (2, −1) everywhere but one pixel per frame: NaN, infinite, or both.
  auto const set = floatFrames(3, 2);
  for (int i = 0; i < 3; ++i)
  {
    auto* field = dynamic_cast<TypedImage<float>*>(set->mem(i));
    ASSERT_NE(field, nullptr);
    // Channels are interleaved: pixel p has x at index 2p and y at 2p + 1.
    for (int p = 0; p < 6; ++p)
      field->pointer()[2 * p] = 2.0f, field->pointer()[2 * p + 1] = -1.0f;
    float const odd[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
    // Frame i spoils the x value of pixel i only, so each frame has a different odd value at a
    // different place. The y value there stays -1.
    field->pointer()[2 * i] = odd[i];
  }
  AnalyzeMotion algorithm(*set);
  Properties tree;
  // Estimator mode 3 brings the median and mode columns beside the mean, and all three are checked
  // below.
  tree.setParam("estimatorMode", 3);
  algorithm.configure(&tree);
  algorithm.compute();
  Table const& table = algorithm.motionTable();
  // An exact 2 in every frame shows that the odd pixel is dropped from the sum and from the count.
  // Counting it as 0 would give 10 / 6, about 1.67.
  EXPECT_EQ(table.numData("Value Channel 1"), std::vector<double>(3, 2.0));
  EXPECT_EQ(table.numData("Value Channel 2 Absolute"), std::vector<double>(3, 1.0));
  // The length of (2, -1) is sqrt(4 + 1). A single non-finite pixel in the average would make the
  // whole column non-finite.
  for (double length : table.numData("Value Vector Length"))
    EXPECT_NEAR(length, std::sqrt(5.0), 1e-6);
  for (char const* column : {"Motion X Mean", "Motion X Median", "Motion X Mode"})
    for (double x : table.numData(column))
      EXPECT_NEAR(x, 2.0, 0.1) << column;
}

TEST(AnalyzeMotion, OpticalFlowFollowsTheStatisticsAndMeasuresATranslation)
{
  Testing::MotionSequencePhantom phantom;
  auto const set = phantom.translating(3, 64, 1.5);
  AnalyzeMotion algorithm(*set);
  Properties settings;
  settings.setParam("estimatorMode", 3);
  // Turns off the output data, not the measurement: the table is still filled, and takeOutput()
  // has nothing to hand over.
  settings.setParam("createData", false);
  algorithm.configure(&settings);
  algorithm.compute();
  Table const& table = algorithm.motionTable();
  // The difference and timestamp columns come before those of the optical flow, which are grouped
  // by axis and then by estimator.
  EXPECT_EQ(columnsOf(table), (std::vector<std::string>{"Difference", "Timestamp Diff", "Motion X Mean",
                                                        "Motion X Median", "Motion X Mode", "Motion Y Mean",
                                                        "Motion Y Median", "Motion Y Mode", "Motion Size", "Content"}));
  for (double x : table.numData("Motion X Median"))
    EXPECT_NEAR(x, 1.5, 0.1);
  for (double y : table.numData("Motion Y Mean"))
    EXPECT_NEAR(y, 0.0, 0.1);
  EXPECT_TRUE(algorithm.takeOutput().empty()) << "no data without createData";
}

TEST(AnalyzeMotion, MatrixMotionGivesTheStepsBetweenFramesInPixels)
{
  auto const set = byteFrames({1, 1, 1});
  // Three different spacings, so that a division by the wrong axis changes the result: -4 / 2 =
  // -2, 1 / 0.5 = 2 and 3 / 1 = 3.
  Eigen::Vector3d const spacing(2.0, 0.5, 1.0);
  for (int i = 0; i < 3; ++i)
    set->get(i)->mem()->setSpacing(spacing, true);
  // Only frame 1 is moved, so the step from 1 to 2 undoes the step from 0 to 1.
  set->setMatrix(Pose::eulerToMat(Eigen::Vector3d(-4.0, 1.0, 3.0), Eigen::Vector3d::Zero()), 1, false);
  // matrixMotion() works from the matrices and spacings directly; neither configure() nor
  // compute() has to run first.
  AnalyzeMotion const algorithm(*set);
  // Frame 1 moved by (-4, 1, 3) mm in its world-to-image matrix: (-2, 2, 3) pixels.
  EXPECT_EQ(algorithm.matrixMotion(0), (std::vector<double>{2.0, -2.0}));
  EXPECT_EQ(algorithm.matrixMotion(1), (std::vector<double>{-2.0, 2.0}));
  // This component has no sign: both steps give 3 although they run in opposite directions, unlike
  // components 0 and 1.
  EXPECT_EQ(algorithm.matrixMotion(2), (std::vector<double>{3.0, 3.0}));
  // Component 3 is the length of the whole step in pixels: sqrt(4 + 4 + 9) = sqrt(17).
  EXPECT_NEAR(algorithm.matrixMotion(3)[0], std::sqrt(17.0), 1e-12);
  auto const single = byteFrames({1});
  EXPECT_TRUE(AnalyzeMotion(*single).matrixMotion(0).empty());
}

TEST(AnalyzeMotion, WritesTheTableOnlyToATextFileInAnExistingFolder)
{
  Filesystem::TemporaryDirectory folder("tarvonix-motion");
  std::filesystem::path const dir = folder.directory().stdPath();
  // A folder with a valid table extension: the name alone would pass, so the check has to look at
  // what already exists at the path.
  std::filesystem::create_directory(dir / "taken.csv");
  {
    // The stream is a temporary, so the file is closed at the end of this statement, before the
    // algorithm writes to the same path.
    std::ofstream(dir / "old.txt") << "old";
  }
  struct Case
  {
    std::string name;
    bool written;
  };
  // The extension counts regardless of case, and an existing text file may be replaced. Refused
  // are another extension, none at all, a path that is a folder, and a parent folder that does not
  // exist.
  Case const cases[] = {
      {"motion.csv", true},   {"old.txt", true},    {"motion.CSV", true},
      {"motion.xml", false},  {"taken.csv", false}, {"missing/motion.csv", false},
      {"noextension", false},
  };
  auto const set = byteFrames({1, 3});
  for (Case const& c : cases)
  {
    AnalyzeMotion algorithm(*set);
    Properties settings;
    settings.setParam("mode", 0);
    settings.setParam("csvOutputFile", (dir / c.name).string());
    algorithm.configure(&settings);
    Log::ScopedCapture capture;
    algorithm.compute();
    EXPECT_EQ(capture.sink().containsText("Motion table not written"), !c.written) << c.name;
    // A refused path costs only the file: the table still holds |3 - 1| = 2.
    EXPECT_EQ(algorithm.motionTable().numData("Difference"), std::vector<double>{2.0}) << "computed all the same";
    if (c.written)
    {
      // The algorithm is still alive here, so compute() itself must have finished writing the
      // file. For old.txt the header also shows that the earlier content is gone.
      std::ifstream in(dir / c.name);
      std::string header;
      std::getline(in, header);
      EXPECT_EQ(header, "Difference") << c.name;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.csv"));
  // A refusal leaves no trace: the missing parent folder is not created on the way.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_FALSE(std::filesystem::exists(dir / "motion.xml"));
}

TEST_F(AnalyzeMotionGL, RegistrationFindsTheRigidStepOfEveryPair)
{
  Eigen::Vector3d const truth(1.5, -1.0, 1.0); // millimetres and degrees
  Eigen::Matrix4d const step =
      Pose::eulerToMat(Eigen::Vector3d(truth.x(), truth.y(), 0.0), Eigen::Vector3d(0.0, 0.0, truth.z()));
  auto const set = phantom.rigidSteps(3, 64, step);
  AnalyzeMotion algorithm(*set);
  // With pose type 1 the table has two translations and one in-plane rotation, matching the three
  // values of `truth`.
  runWith(algorithm, {{"mode", 3}, {"poseType", 1}});
  Table const& table = algorithm.motionTable();
  EXPECT_EQ(columnsOf(table),
            (std::vector<std::string>{"Translation X", "Translation Y", "Rotation", "Parameter Vector Length",
                                      "Similarity Before", "Similarity After", "Similarity Improvement"}));
  for (double x : table.numData("Translation X"))
    EXPECT_NEAR(x, truth.x(), 0.1);
  for (double y : table.numData("Translation Y"))
    EXPECT_NEAR(y, truth.y(), 0.1);
  for (double r : table.numData("Rotation"))
    EXPECT_NEAR(r, truth.z(), 0.2);
  // The steps found go to the table only; the matrices of a plain image set stay as they were.
  EXPECT_EQ(set->matrix(2), Eigen::Matrix4d::Identity()) << "the frames keep their poses";
}

TEST_F(AnalyzeMotionGL, ATrackedSetGetsItsMotionAsAnActiveTrackingSequence)
{
  Eigen::Matrix4d const step = Pose::eulerToMat(Eigen::Vector3d(1.0, 0.5, 0.0), Eigen::Vector3d::Zero());
  auto const frames = phantom.rigidSteps(4, 48, step);
  TrackedSharedImageSet tracked;
  for (int i = 0; i < frames->size(); ++i)
    tracked.add(frames->getShared(i));
  AnalyzeMotion algorithm(tracked);
  Properties settings;
  settings.setParam("mode", 3);
  settings.setParam("poseType", 0);
  settings.setParam("createData", false);
  algorithm.configure(&settings);
  algorithm.compute();
  ASSERT_FALSE(columnsOf(algorithm.motionTable()).empty());
  EXPECT_EQ(columnsOf(algorithm.motionTable()).front(), "Translation X");
  // On a tracked set the motion is stored as a new tracking sequence, which is also made the
  // active one (index 0).
  ASSERT_EQ(tracked.numTracking(), 1);
  EXPECT_EQ(tracked.useTracking(), 0);
  TrackingSequence const* sequence = tracked.activeTracking();
  ASSERT_EQ(sequence->size(), 4);
  // The sequence holds one matrix per frame, so three steps between four frames give four entries.
  // Frame 0 is the fixed start to which the steps are added.
  EXPECT_EQ(sequence->matrix(0), tracked.matrix(0)) << "frame 0 stays";
  EXPECT_TRUE(sequence->matrix(3).isApprox(tracked.matrix(3), 1e-9)) << "the last step closes the chain";
  // Pose type 0 keeps the rotation column but leaves it at exactly 0, hence no tolerance.
  for (double rotation : algorithm.motionTable().numData("Rotation"))
    EXPECT_EQ(rotation, 0.0) << "translation only";

  // A single frame has no pair to register, so no sequence may be added, and the log has to say
  // so.
  TrackedSharedImageSet single;
  single.add(frames->getShared(0));
  AnalyzeMotion alone(single);
  alone.configure(&settings);
  Log::ScopedCapture capture;
  // The message is expected in the log at Info level, so the global level is set for this run.
  // exchange() returns the previous level, which is put back right after compute() so that other
  // tests are not affected.
  int const level = Log::g_globalLevel.exchange(Log::Info);
  alone.compute();
  Log::g_globalLevel = level;
  EXPECT_EQ(single.numTracking(), 0);
  EXPECT_TRUE(capture.sink().containsText("No frame motion to distribute"));
}

TEST_F(AnalyzeMotionGL, FlatFramesAreNotRegisteredAndTheRunSaysWhy)
{
  // Two constant frames carry nothing to compare: their registration is refused before it starts, so the table has
  // no similarity of the pair (rather than a change from a meaningless 0).
  auto const set = byteFrames({9, 9});
  AnalyzeMotion algorithm(*set);
  Log::ScopedCapture capture;
  runWith(algorithm, {{"mode", 3}, {"poseType", 1}});
  EXPECT_TRUE(algorithm.motionTable().numData("Similarity Before").empty());
  EXPECT_TRUE(algorithm.motionTable().numData("Similarity Improvement").empty());
  // The reason names the image and its value, here the 9 that both frames are filled with.
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Reason: the fixed image is constant (every finite voxel is 9)"));
  // A measurement with a pair missing is no result: the run fails, naming the pair.
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  // Two frames make one pair, hence "1 of 1". The later frame is registered onto the earlier one,
  // and the message names them in that order.
  EXPECT_TRUE(capture.sink().containsText("The registration of 1 of 1 frame pairs failed (frame #1 onto #0)"));
}
