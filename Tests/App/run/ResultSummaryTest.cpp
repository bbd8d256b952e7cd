// SPDX-License-Identifier: Apache-2.0
// The result summary as a front end shows it: poses of moved inputs, the table of frames and the algorithm's numbers.
#include "App/run/ResultSummary.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

using namespace Tarvonix;
using App::ResultSummary;

namespace ResultSummaryTestFile
{
  namespace
  {
    // Builds a set of `frames` images of 4 x 4 x 4 float voxels; 1 gives a plain image, more give
    // a sequence. The tests hand the set to ResultSummary as a raw pointer, so the returned owner
    // has to stay alive while a summary is made from it.
    std::unique_ptr<SharedImageSet> blankSet(int frames)
    {
      auto set = std::make_unique<SharedImageSet>();
      for (int i = 0; i < frames; ++i)
        set->add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, 4, 4, 4)));
      return set;
    }

    std::vector<std::string> linesOf(std::string const& text)
    {
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
        lines.push_back(line);
      return lines;
    }

    std::vector<std::string> fieldsOf(std::string const& line)
    {
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string field; std::getline(in, field, ',');)
        fields.push_back(field);
      // std::getline reports no field after a last comma: a frame number, six pose values and a
      // missing value, "0,0,0,0,0,0,0,", would give 7 fields rather than 8. The empty one is added
      // here so that a missing value keeps its column.
      if (!line.empty() && line.back() == ',')
        fields.emplace_back();
      return fields;
    }
  } // namespace

  TEST(ResultSummary, AMovedImageShowsItsMatrixAndItsPoseAndTheAlgorithmsValues)
  {
    auto fixed = blankSet(1);
    auto moving = blankSet(1);
    // Taken before setMatrix below, since it records where the image started; read afterwards it
    // would equal the new matrix and no motion could be told from it.
    std::vector<Eigen::Matrix4d> const before = ResultSummary::matricesOf(*moving);
    Eigen::Matrix4d const found = Pose::eulerToMat(Eigen::Vector3d(1.25, -2.5, 3.0), Eigen::Vector3d(4.0, -5.5, 6.0));
    moving->setMatrix(found);

    ResultValues values;
    values.values.push_back({"final similarity", -0.875});
    values.lists.push_back({"peaks (frames)", {3.0, 23.0}});
    ResultSummary const summary("Reg.Example",
                                {{"fixed.nii", fixed.get(), ResultSummary::matricesOf(*fixed), false},
                                 {"moving.nii", moving.get(), before, true}},
                                values, "Dice similarity coefficient (DSC) = 90 %");
    std::string const& text = summary.text();
    EXPECT_EQ(text.find("Result of Reg.Example:\n" + ResultSummary::conventionLine()), 0u) << text;
    EXPECT_EQ(text.find("fixed.nii"), std::string::npos) << "an unchanged input has nothing to report\n" << text;
    EXPECT_NE(text.find("moving.nii world-to-image matrix:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("moving.nii pose: translation (mm) 1.2500 -2.5000 3.0000, Euler angles (deg) 4.0000 -5.5000 "
                        "6.0000\n"),
              std::string::npos)
        << text;
    // One search string over three lines pins the order as well: single values, then lists, then
    // the closing text handed over as the last argument. The numbers come out with the digits they
    // have, unlike the pose with its four fixed decimals.
    EXPECT_NE(text.find("final similarity: -0.875\npeaks (frames): 3 23\nDice similarity coefficient (DSC) = 90 %\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(summary.hasTable());
  }

  TEST(ResultSummary, AMovedImageShowsHowFarTheRunMovedItFromItsStartAboutItsCentreInWorldAxes)
  {
    // The motion of the image's content in world axes about its centre, and where the image started: at the
    // identity or at a header's pose (an offset and a tilt), stored as given, with its second voxel axis reversed or
    // with its axes in another order. The printed pose carries the start along; the change is the same for all.
    Eigen::Matrix4d const motion = Pose::eulerToMat(Eigen::Vector3d(7.0, -4.0, 5.0), Eigen::Vector3d(3.0, -2.0, 4.0));
    Eigen::Matrix4d const tilted =
        Pose::eulerToMat(Eigen::Vector3d(-114.9, -97.4, -80.9), Eigen::Vector3d(0.0, 12.0, 0.0));
    // Flips the second axis, which makes the determinant -1: no longer a rotation, so Euler angles
    // alone cannot describe this start.
    Eigen::Matrix4d reversed = Eigen::Matrix4d::Identity();
    reversed(1, 1) = -1.0;
    Eigen::Matrix4d permuted = Eigen::Matrix4d::Zero();
    // Takes (x, y, z) to (z, x, y). The determinant stays +1, so unlike the reversal this is a
    // proper rotation.
    permuted(0, 2) = permuted(1, 0) = permuted(2, 1) = permuted(3, 3) = 1.0;
    struct Case
    {
      char const* name;
      Eigen::Matrix4d start;
    };
    Case const cases[] = {
        {"from the identity", Eigen::Matrix4d::Identity()},
        {"from a header's pose", tilted},
        {"from the identity, the second axis reversed", reversed},
        {"from a header's pose, the second axis reversed", reversed * tilted},
        {"from a header's pose, the axes in another order", permuted * tilted},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto moving = blankSet(1);
      moving->setMatrix(c.start);
      std::vector<Eigen::Matrix4d> const before = ResultSummary::matricesOf(*moving);
      // The matrices go from world to image, so the translation of the inverse is the world
      // position of the image's origin, the centre the change is measured about. For the tilted
      // start it lies far from the world's origin, where turning about the wrong point would show
      // up as extra translation.
      Eigen::Vector3d const centre = c.start.inverse().block<3, 1>(0, 3);
      // Read from right to left: shift the centre to the origin, apply the motion, shift back. The
      // rotation then leaves the centre in place and the translation alone moves it.
      Eigen::Affine3d const aboutCentre =
          Eigen::Translation3d(centre) * Eigen::Affine3d(motion) * Eigen::Translation3d(-centre);
      // The motion is multiplied on the world side of the start, so it acts before the start's
      // tilt, reversal or axis order. The start's inverse times the new matrix gives aboutCentre
      // back in each case, which is why one expected text serves them all.
      moving->setMatrix(c.start * aboutCentre.matrix());
      ResultSummary const summary("Reg.Example", {{"moving.nii", moving.get(), before, true}}, ResultValues(), "");
      // 9.4868 is the length of the translation, the square root of 49 + 16 + 25 = 90. The
      // expected text stops before the total angle, so that number is not fixed here.
      EXPECT_NE(summary.text().find("moving.nii change from its start: translation (mm) 7.0000 -4.0000 5.0000, "
                                    "Euler angles (deg) 3.0000 -2.0000 4.0000 (9.4868 mm and "),
                std::string::npos)
          << summary.text();
      EXPECT_NE(summary.text().find("in world axes)\n"), std::string::npos) << summary.text();
    }

    // An image the run deformed without moving it has no change to show.
    auto deformed = blankSet(1);
    ResultSummary const unmoved("Reg.Example",
                                {{"moving.nii", deformed.get(), ResultSummary::matricesOf(*deformed), true}},
                                ResultValues(), "");
    // The input is flagged true but its matrices before and after are equal: the pose is still
    // shown, and the line about the change drops out.
    EXPECT_NE(unmoved.text().find("moving.nii pose:"), std::string::npos) << unmoved.text();
    EXPECT_EQ(unmoved.text().find("change from its start"), std::string::npos) << unmoved.text();
  }

  TEST(ResultSummary, ASequenceShowsOneRowPerFrameWithItsPoseAndValuesAndTheSameInItsCsv)
  {
    auto sequence = blankSet(3);
    std::vector<Eigen::Matrix4d> const before = ResultSummary::matricesOf(*sequence);
    std::vector<Eigen::Matrix4d> const poses = {
        Eigen::Matrix4d::Identity(),
        Pose::eulerToMat(Eigen::Vector3d(6.0, 0.0, 0.0), Eigen::Vector3d(0.0, 0.0, 0.0)),
        Pose::eulerToMat(Eigen::Vector3d(0.5, 1.5, -2.0), Eigen::Vector3d(10.0, 0.0, -3.0)),
    };
    for (int i = 0; i < 3; ++i)
      sequence->setMatrix(poses[static_cast<std::size_t>(i)], i, false);
    // NaN marks a frame without a value: an empty field in the CSV and a "-" in the printed table.
    double const none = std::numeric_limits<double>::quiet_NaN();
    ResultValues values;
    values.frameColumns.push_back({"final similarity", {none, 0.5, 0.25}});

    ResultSummary const summary("Reg.Sequence", {{"seq.tvf", sequence.get(), before, true}}, values, "");
    ASSERT_TRUE(summary.hasTable());
    std::vector<std::string> const csv = linesOf(summary.csv());
    ASSERT_EQ(csv.size(), 4u) << summary.csv();
    EXPECT_EQ(csv[0], "frame,tx (mm),ty (mm),tz (mm),rx (deg),ry (deg),rz (deg),final similarity");
    for (int i = 0; i < 3; ++i)
    {
      std::vector<std::string> const fields = fieldsOf(csv[static_cast<std::size_t>(i) + 1]);
      ASSERT_EQ(fields.size(), 8u) << csv[static_cast<std::size_t>(i) + 1];
      EXPECT_EQ(std::stoi(fields[0]), i);
      // Three translations, then three angles, the order of the columns from tx to rz. Element k
      // belongs to field k + 1, since field 0 is the frame number.
      std::vector<double> const expected = Pose::matToEuler(poses[static_cast<std::size_t>(i)]);
      for (std::size_t k = 0; k < 6; ++k)
        EXPECT_NEAR(std::stod(fields[k + 1]), expected[k], 1e-9) << "frame " << i << " column " << k + 1;
      if (i == 0)
        EXPECT_EQ(fields[7], "") << "a frame without a value has an empty field";
      else
        EXPECT_DOUBLE_EQ(std::stod(fields[7]), i == 1 ? 0.5 : 0.25);
    }
    // The printed table: title, header, one row per frame with "-" for a missing value.
    std::string const& text = summary.text();
    EXPECT_NE(text.find("seq.tvf: 3 frames\n"), std::string::npos) << text;
    std::vector<std::string> const lines = linesOf(text);
    auto const header =
        std::find_if(lines.begin(), lines.end(), [](std::string const& l) { return l.find("frame  ") == 0; });
    ASSERT_NE(header, lines.end()) << text;
    // The header and three rows have to be there before header + 3 is read, or the iterator would
    // run past the end.
    ASSERT_GE(std::distance(header, lines.end()), 4);
    // header + 1 is frame 0, so header + 3 is frame 2. Reading by words ignores the padding
    // between the columns.
    std::istringstream row(*(header + 3));
    std::vector<std::string> words;
    for (std::string word; row >> word;)
      words.push_back(word);
    EXPECT_EQ(words,
              (std::vector<std::string>{"2", "0.5000", "1.5000", "-2.0000", "10.0000", "0.0000", "-3.0000", "0.25"}));
    std::istringstream first(*(header + 1));
    std::string last;
    for (std::string word; first >> word;)
      last = word;
    EXPECT_EQ(last, "-");
  }

  TEST(ResultSummary, FrameValuesWithoutMovedFramesMakeATableWithoutPosesAndNothingMakesNoSummary)
  {
    auto sequence = blankSet(2);
    ResultValues values;
    values.values.push_back({"period (frames)", 20.5});
    values.frameColumns.push_back({"phase", {0.25, 0.75}});
    // The start matrices are taken from the set as it is, so no frame has moved although the input
    // is flagged true. The pose columns are left out and the phase column alone makes the table.
    ResultSummary const gated("Reg.Gating", {{"seq.tvf", sequence.get(), ResultSummary::matricesOf(*sequence), true}},
                              values, "");
    EXPECT_EQ(gated.csv(), "frame,phase\n0,0.25\n1,0.75\n");
    EXPECT_EQ(gated.text().find(ResultSummary::conventionLine()), std::string::npos) << "no pose is shown\n"
                                                                                     << gated.text();
    EXPECT_NE(gated.text().find("period (frames): 20.5\n"), std::string::npos) << gated.text();

    ResultSummary const nothing(
        "Reg.Nothing", {{"seq.tvf", sequence.get(), ResultSummary::matricesOf(*sequence), false}}, ResultValues(), "");
    EXPECT_TRUE(nothing.empty());
    EXPECT_FALSE(nothing.hasTable());
  }

  TEST(ResultSummary, InputsAreNamedAsTheirFilesAreWrittenWithTheirPathWhereTheNameAloneIsAmbiguous)
  {
    std::vector<std::filesystem::path> const given = {"a/img.nii.gz", "b/img.nii.gz", "fixed.tvf", "c/img_2.nii.gz"};
    std::vector<std::string> const written = {"img.nii.gz", "img_2.nii.gz", "fixed.tvf", "img_2_2.nii.gz"};
    // A name stands alone when it is the input's own file name and no other input shares it, as
    // with fixed.tvf. The first img.nii.gz keeps its name but shares it with the second input; the
    // other two are written under new names, so the path says which file is meant.
    EXPECT_EQ(ResultSummary::inputNames(given, written),
              (std::vector<std::string>{"img.nii.gz (a/img.nii.gz)", "img_2.nii.gz (b/img.nii.gz)", "fixed.tvf",
                                        "img_2_2.nii.gz (c/img_2.nii.gz)"}));
  }
} // namespace ResultSummaryTestFile
