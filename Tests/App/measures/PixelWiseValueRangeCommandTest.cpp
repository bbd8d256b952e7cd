// SPDX-License-Identifier: Apache-2.0
// The pixel-wise measures on each device register the bundled example pair whatever range its values have and
// whatever type holds them: its values scaled to those of a diffusion map (×1e-9), or cast to 16-bit integers of a
// small range, to 1e-30 or as doubles up to 1e300. A run finds the pose it was sampled under as the plain pair does;
// what a device cannot take (the dot product an intensity pair, the CPU a double image) is refused before the run.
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
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::printedMatrix;
using Testing::quoted;
using Testing::tarvonix;

namespace PixelWiseValueRangeCommandTestFile
{
  namespace
  {
    constexpr char const* kBlock = "Linear/SimilarityMeasureFactory";

    /// How the example pair is handed to the run: the pixel type of both images and what becomes of a stored value.
    struct Values
    {
      char const* name;
      PixelType type;
      std::function<double(double)> map;
    };

    Values const kSmall{"float_x1e-9", PixelType::Float, [](double v) { return v * 1e-9; }};
    Values const kShort{"int16_0_180", PixelType::Short, [](double v) { return v; }};
    Values const kTiny{"float_x1e-30", PixelType::Float, [](double v) { return v * 1e-30; }};
    Values const kHuge{"double_to_1e300", PixelType::Double, [](double v) { return v * (1e300 / 180.0); }};

    struct Row
    {
      char const* measure; ///< the acronym
      char const* device;  ///< "CPU" or "GL"
      Values values;
      char const* refusal; ///< what the output says of a row refused or failed; null: it registers
      bool failsInTheRun = false; ///< refused by the run's measure (exit 1), not before the run (exit 2)
    };

    void PrintTo(Row const& row, std::ostream* out)
    {
      *out << row.measure << " on " << row.device << ", " << row.values.name;
    }

    std::string rowName(::testing::TestParamInfo<Row> const& info)
    {
      std::string name = fmt::format("{}_{}_{}", info.param.measure, info.param.device, info.param.values.name);
      for (char& c : name)
        if (c == '-')
          c = 'm';
      return name;
    }

    std::vector<Row> allRows()
    {
      std::vector<Row> rows;
      for (Values const& values : {kSmall, kShort})
      {
        for (char const* measure : {"SAD", "SSD", "NCC"})
          for (char const* device : {"CPU", "GL"})
            rows.push_back({measure, device, values, nullptr});
        rows.push_back({"DP", "GL", values,
                        "DP compares feature images by the dot product of their voxels' feature vectors, but both "
                        "images have one channel"});
      }
      // Squares of 1e-30 underflow single precision, and differences of 1e-30 vanish beside 1: the named faults of
      // SAD on the CPU and NCC on the GPU there.
      rows.push_back({"SAD", "CPU", kTiny, nullptr});
      rows.push_back({"NCC", "GL", kTiny, nullptr});
      // Doubles beyond the float range: the GPU reads them scaled into it; the CPU reads doubles through a float copy,
      // which cannot hold them, and its measure fails the run naming the values.
      for (char const* measure : {"SAD", "SSD", "NCC"})
      {
        rows.push_back({measure, "GL", kHuge, nullptr});
        rows.push_back({measure, "CPU", kHuge, "beyond the float range", true});
      }
      return rows;
    }

    class PixelWiseValueRange : public ::testing::TestWithParam<Row>
    {
    protected:
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      /// Writes an image of the example pair with its values mapped and stored in the type of `values`.
      void writeMapped(std::string const& name, Values const& values)
      {
        ImageFiles::ReadResult read = ImageFiles::read(Testing::g_examples + "/" + name);
        ASSERT_TRUE(read.data) << read.error;
        MemImage const& source = *read.data->get(0)->mem();
        ImageDescriptor descriptor = source.descriptor();
        descriptor.pixelType = values.type;
        std::shared_ptr<MemImage> mapped = MemImage::create(descriptor);
        for (int z = 0; z < descriptor.slices; ++z)
          for (int y = 0; y < descriptor.height; ++y)
            for (int x = 0; x < descriptor.width; ++x)
              mapped->setValueDouble(values.map(source.valueDouble(x, y, z)), x, y, z);
        SharedImageSet set{std::shared_ptr<Image>(mapped)};
        set.setMatrix(read.data->matrix());
        ASSERT_EQ(ImageFiles::write(set, path(name)), "");
      }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-pixel-wise-value-range"};
    };
  } // namespace

  TEST_P(PixelWiseValueRange, FindsThePoseOfTheExamplePairOrIsRefusedBeforeTheRun)
  {
    Row const& row = GetParam();
    GL::ContextManager const& contexts = GL::ContextManager::get();
    if (std::string(row.device) == "GL" && !contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());
    writeMapped("fixed.nii.gz", row.values);
    writeMapped("moving.nii.gz", row.values);
    std::string const output = path("out");
    CommandRun const run = tarvonix(fmt::format("run Reg.ImageRegistration --set {0}/mode={1} --set {0}/device={2} {3} "
                                                "{4} --output {5}",
                                                kBlock, row.measure, row.device, quoted(path("fixed.nii.gz")),
                                                quoted(path("moving.nii.gz")), quoted(output)));
    if (row.refusal)
    {
      EXPECT_EQ(run.exitCode, row.failsInTheRun ? 1 : 2) << run.output;
      EXPECT_NE(run.output.find(row.refusal), std::string::npos) << run.output;
      EXPECT_FALSE(std::filesystem::exists(output));
      return;
    }
    ASSERT_EQ(run.exitCode, 0) << run.output;
    double millimetres = 0.0;
    double degrees = 0.0;
    Pose::distance(printedMatrix(run.output), Testing::examplePairTruth(), millimetres, degrees);
    EXPECT_LT(millimetres, 0.5) << run.output;
    EXPECT_LT(degrees, 0.5) << run.output;
  }

  INSTANTIATE_TEST_SUITE_P(Rows, PixelWiseValueRange, ::testing::ValuesIn(allRows()), rowName);
} // namespace PixelWiseValueRangeCommandTestFile
