// SPDX-License-Identifier: Apache-2.0
// The overlap rule of linear registration through `tarvonix`, judged on the images' contents rather than their boxes:
// a partial field of view (two parts of one brain slice with 30 rows in common, the moving part's header 20 mm off)
// registers to the truth, though its contents overlap less at the truth than at the start; a moving slice in a
// 150-pixel margin of background that SSD moves off the brain (its box still covering the fixed image) fails with
// the overlap reason.
#include "Support/BrainSlicePair.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;

namespace ContentOverlapCommandTestFile
{
  namespace
  {
    /// Rows [first, last) of a one-slice image as an image of their own, placed where they lie in `image`, then
    /// `offsetMm` further along the second axis (the header's pose, which the registration starts from).
    std::shared_ptr<SharedImage> rowsOf(SharedImage const& image, int first, int last, double offsetMm = 0.0)
    {
      MemImage const& source = *image.mem();
      ImageDescriptor descriptor = source.descriptor();
      descriptor.height = last - first;
      std::unique_ptr<MemImage> rows = MemImage::create(descriptor);
      for (int y = first; y < last; ++y)
        for (int x = 0; x < source.width(); ++x)
          rows->setValueDouble(source.valueDouble(x, y, 0), x, y - first, 0);
      auto result = std::make_shared<SharedImage>(std::move(rows));
      double const centreMm = (0.5 * (first + last - 1) - 0.5 * (source.height() - 1)) * descriptor.spacing.y();
      result->setMatrix(Eigen::Affine3d(Eigen::Translation3d(0.0, -(centreMm + offsetMm), 0.0)).matrix() *
                        image.matrix());
      return result;
    }

    /// `image` in a margin of `margin` pixels of `background` on every side of its plane, centred where it was.
    std::shared_ptr<SharedImage> inMargin(SharedImage const& image, int margin, double background)
    {
      MemImage const& source = *image.mem();
      ImageDescriptor descriptor = source.descriptor();
      descriptor.width += 2 * margin;
      descriptor.height += 2 * margin;
      std::unique_ptr<MemImage> padded = MemImage::create(descriptor);
      for (int y = 0; y < descriptor.height; ++y)
        for (int x = 0; x < descriptor.width; ++x)
        {
          bool const inside = x >= margin && x < margin + source.width() && y >= margin && y < margin + source.height();
          padded->setValueDouble(inside ? source.valueDouble(x - margin, y - margin, 0) : background, x, y, 0);
        }
      auto result = std::make_shared<SharedImage>(std::move(padded));
      result->setMatrix(image.matrix());
      return result;
    }

    enum class Expect
    {
      Registers,          ///< exit 0, within 0.5 mm of the truth
      FailsForItsOverlap, ///< exit 1, the overlap reason
    };

    struct Row
    {
      char const* name;
      Testing::BrainSliceGeometry geometry;
      int fixedRowsEnd = 0;     ///< the fixed image is rows [0, fixedRowsEnd) of the slice (0: all of it)
      int movingRowsBegin = 0;  ///< the moving image is rows [movingRowsBegin, height) of the moving slice
      double headerOffsetMm = 0;
      int margin = 0;           ///< pixels of background (the moving image's value for the air) around it
      char const* measure = "NCC";
      Testing::BrainVariant variant = Testing::BrainVariant::Unit; ///< the moving image's (the fixed one is x1)
      Expect expect = Expect::Registers;
      Testing::BrainVariant fixedVariant = Testing::BrainVariant::Unit;
    };

    void PrintTo(Row const& row, std::ostream* out)
    {
      *out << row.name;
    }

    Testing::BrainSliceGeometry turned(Testing::BrainPlane plane, int index)
    {
      return {plane, index, 5.0, {0.0, 0.0}};
    }

    // The partial fields: the fixed image the slice's first rows, the moving image its last ones (30 rows in common),
    // the moving header 20 mm towards the fixed rows, so that the contents overlap more at the start than at the
    // truth (about 50 % against 30 % of the smaller content, where the boxes overlapped 38 % against 23 %).
    Row const kRows[] = {
        {"PartialFieldAxial", turned(Testing::BrainPlane::Axial, 75), 130, 100, -20.0},
        {"PartialFieldCoronal", turned(Testing::BrainPlane::Coronal, 100), 100, 70, -20.0},
        {"PartialFieldSagittal", turned(Testing::BrainPlane::Sagittal, 90), 100, 70, -20.0},
        {"SsdMovesTheBrainOutOfItsMargin", {}, 0, 0, 0.0, 150, "SSD", Testing::BrainVariant::Offset,
         Expect::FailsForItsOverlap},
    };

    class ContentOverlapCommand : public ::testing::TestWithParam<Row>
    {
    protected:
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-content-overlap"};
    };
  } // namespace

  TEST_P(ContentOverlapCommand, JudgesTheOverlapOfTheContentsNotOfTheBoxes)
  {
    Row const& row = GetParam();
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    Testing::BrainPair const pair = Testing::brainSlicePair(volumes, row.geometry);
    ASSERT_TRUE(pair) << pair.error;
    std::shared_ptr<SharedImage> fixed = pair.fixed;
    std::shared_ptr<SharedImage> moving = pair.moving;
    std::shared_ptr<SharedImage> mask = pair.mask;
    Eigen::Matrix4d truth = pair.truth;
    if (row.fixedRowsEnd > 0)
    {
      int const height = pair.moving->descriptor().height;
      fixed = rowsOf(*pair.fixed, 0, row.fixedRowsEnd);
      mask = rowsOf(*pair.mask, 0, row.fixedRowsEnd);
      moving = rowsOf(*pair.moving, row.movingRowsBegin, height, row.headerOffsetMm);
      // The rows' image coordinates are the slice's less the rows' centre; the offset is the header's alone.
      truth = rowsOf(*pair.moving, row.movingRowsBegin, height)->matrix() * pair.truth;
    }
    if (row.margin > 0)
    {
      Testing::BrainPair const stored = Testing::brainSlicePair(volumes, row.geometry, row.variant);
      ASSERT_TRUE(stored) << stored.error;
      moving = inMargin(*stored.moving, row.margin, stored.moving->mem()->valueDouble(0, 0, 0));
    }
    if (row.fixedVariant != Testing::BrainVariant::Unit)
    {
      Testing::BrainPair const stored = Testing::brainSlicePair(volumes, row.geometry, row.fixedVariant);
      ASSERT_TRUE(stored) << stored.error;
      fixed = stored.fixed;
    }
    ASSERT_EQ(ImageFiles::write(SharedImageSet(fixed), path("fixed.nii")), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(moving), path("moving.nii")), "");
    CommandRun const run = Testing::tarvonix("run Reg.LinearImageRegistration --set SimilarityMeasureFactory/mode=" +
                                             std::string(row.measure) + " --set SimilarityMeasureFactory/device=0 " +
                                             quoted(path("fixed.nii")) + " " + quoted(path("moving.nii")));
    if (row.expect == Expect::Registers)
    {
      ASSERT_EQ(run.exitCode, 0) << run.output;
      Eigen::Matrix4d const found = Testing::printedMatrix(run.output, "moving.nii");
      ASSERT_NE(found, Eigen::Matrix4d::Zero()) << run.output;
      EXPECT_LT(Testing::meanMaskDistanceMm(*mask, found, truth), 0.5) << run.output;
    }
    else
    {
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find("contents"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("overlapping in"), std::string::npos) << run.output;
    }
  }

  INSTANTIATE_TEST_SUITE_P(Rows, ContentOverlapCommand, ::testing::ValuesIn(kRows),
                           [](::testing::TestParamInfo<Row> const& info) { return std::string(info.param.name); });
} // namespace ContentOverlapCommandTestFile
