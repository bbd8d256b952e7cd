// SPDX-License-Identifier: Apache-2.0
// The example pair scaled, cast and spoiled as users' images come, through `tarvonix`: mutual information on each
// device finds the pose whatever the images' value range and pixel type, greedy demons report the similarity of
// images near the ends of their type's range, and what a run cannot serve is refused before it with its true cause.
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "../ExamplePair.h"
#include "../GlCommandTest.h"
#include "../TarvonixRun.h"

#include <Eigen/Core>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::printedMatrix;
using Testing::quoted;
using Testing::tarvonix;

namespace HistogramAndDenseValueRangeCommandTestFile
{
  namespace
  {
    constexpr char const* kMeasure = "Linear/SimilarityMeasureFactory";

    /// How a file of the example pair is made from its stored values v (0 to 180): the pixel type written, the
    /// value each voxel gets, and every how many voxels along each axis one is kept (3: 22 × 22 × 16 voxels of three
    /// times the spacing, for the dense runs).
    struct Variant
    {
      PixelType type;
      std::function<double(double)> value;
      int stride = 1;
    };

    Variant scaled(PixelType type, double factor, int stride = 1)
    {
      return {type, [factor](double v) { return v * factor; }, stride};
    }

    /// The numbers of greedy demons' line "Similarity measure before demons B, after A"; NaN where missing.
    std::pair<double, double> demonsSimilarity(std::string const& output)
    {
      std::string const heading = "Similarity measure before demons ";
      std::size_t const at = output.rfind(heading);
      if (at == std::string::npos)
        return {std::nan(""), std::nan("")};
      std::string const rest = output.substr(at + heading.size());
      std::size_t const after = rest.find(", after ");
      return {std::strtod(rest.c_str(), nullptr),
              after == std::string::npos ? std::nan("") : std::strtod(rest.c_str() + after + 8, nullptr)};
    }

    class HistogramAndDenseValueRangeCommand : public Testing::GlCommandTest<>
    {
    protected:
      HistogramAndDenseValueRangeCommand()
        : GlCommandTest("tarvonix-value-range")
      {
      }

      /// Writes example image `name` ("fixed", "moving") as `variant` into the test's folder; its path.
      std::string write(std::string const& name, Variant const& variant) const
      {
        ImageFiles::ReadResult read = ImageFiles::read(Testing::g_examples + "/" + name + ".nii.gz");
        EXPECT_TRUE(read.data) << read.error;
        if (!read.data)
          return {};
        MemImage const& source = *read.data->get(0)->mem();
        ImageDescriptor const& full = source.descriptor();
        int const k = variant.stride;
        ImageDescriptor descriptor(variant.type, (full.width + k - 1) / k, (full.height + k - 1) / k,
                                   (full.slices + k - 1) / k, 1);
        std::unique_ptr<MemImage> image = MemImage::create(descriptor);
        image->setSpacing(full.spacing * k, full.isMetric);
        for (int z = 0; z < descriptor.slices; ++z)
          for (int y = 0; y < descriptor.height; ++y)
            for (int x = 0; x < descriptor.width; ++x)
              image->setValueDouble(variant.value(source.valueDouble(k * x, k * y, k * z)), x, y, z);
        SharedImageSet set(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(image))));
        set.setMatrix(read.data->matrix());
        std::string const file = path(name + ".nii.gz");
        EXPECT_EQ(ImageFiles::write(set, file), "");
        return file;
      }

      /// Runs `run` (the algorithm and its settings) on the pair made of the two variants.
      CommandRun runOn(std::string const& run, Variant const& fixed, Variant const& moving) const
      {
        std::string const pair = quoted(write("fixed", fixed)) + " " + quoted(write("moving", moving));
        return tarvonix("run " + run + " " + pair + " --output " + quoted(path("out")));
      }
    };
  } // namespace

  TEST_F(HistogramAndDenseValueRangeCommand, MutualInformationFindsThePoseOfTinyAndNarrowSixteenBitPairsOnBothDevices)
  {
    struct Row
    {
      char const* name;
      char const* device;
      Variant values;
    };
    // A diffusion map's range, and an 8-bit scan stored as 16 bits, which binned over the type's range filled one bin
    // and scored 0 at every pose.
    Row const rows[] = {
        {"CPU, ×1e-9", "CPU", scaled(PixelType::Float, 1e-9)},
        {"GPU, ×1e-9", "GL", scaled(PixelType::Float, 1e-9)},
        {"CPU, int16 of 0 to 180", "CPU", scaled(PixelType::Short, 1.0)},
        {"GPU, int16 of 0 to 180", "GL", scaled(PixelType::Short, 1.0)},
    };
    Eigen::Matrix4d const truth = Testing::examplePairTruth();
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.name);
      CommandRun const run =
          runOn(fmt::format("Reg.ImageRegistration --set {0}/mode=MI --set {0}/device={1}", kMeasure, row.device),
                row.values, row.values);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_GT(Testing::summaryValue(run.output, "final similarity"), 1.0) << run.output;
      double millimetres = 0.0;
      double degrees = 0.0;
      Pose::distance(printedMatrix(run.output), truth, millimetres, degrees);
      EXPECT_LT(millimetres, 1.0) << run.output;
      // Mutual information of hard bins is flat in rotation on this pair: the float pair as it is ends 1.6° (GPU)
      // and 2.1° (CPU) from the truth, and so do these (an unmoved run is 7.8° off).
      EXPECT_LT(degrees, 3.0) << run.output;
    }
  }

  TEST_F(HistogramAndDenseValueRangeCommand, GreedyDemonsReportTheSimilarityOfValuesNearTheEndOfTheirType)
  {
    struct Row
    {
      char const* name;
      Variant values;
    };
    // Near the largest float, and doubles far beyond it: the iterations read them scaled into single precision, and
    // the reported similarity, summed in single precision, overflowed to 0.
    Row const rows[] = {
        {"float near 3e38", scaled(PixelType::Float, 3e38 / 180.0, 3)},
        {"double up to 1e300", scaled(PixelType::Double, 1e300 / 180.0, 3)},
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.name);
      CommandRun const run = runOn("Reg.ImageRegistration --verbose --set 'Mode=Greedy Demons' --set 'Greedy "
                                   "Demons/maxIterations=2' --set 'Greedy Demons/device=GL'",
                                   row.values, row.values);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      auto const [before, after] = demonsSimilarity(run.output);
      // The local correlation of the pair lies well inside (0, 1] (0.84 before, as for the pair of 0 to 180), and the
      // iterations raise it.
      EXPECT_GT(before, 0.5) << run.output;
      EXPECT_LE(after, 1.0) << run.output;
      EXPECT_GT(after, before) << run.output;
    }
  }

  TEST_F(HistogramAndDenseValueRangeCommand, ConstantImagesAndDoublesBeyondTheFloatRangeRegisterOrNameTheTrueCause)
  {
    struct Row
    {
      char const* name;
      std::string run;
      Variant fixed;
      Variant moving;
      int exitCode;
      std::string says;
      std::string neverSays;
    };
    Variant const huge = scaled(PixelType::Double, 1e300 / 180.0, 3);
    Variant const constant{PixelType::Float, [](double) { return 7.0; }, 3};
    std::string const gpu = "SimilarityMeasureFactory/device=GL";
    std::string const kBeyondFloat = "beyond the float range (3.40282e+38) in which a measure on the GPU reads it";
    Row const rows[] = {
        {"greedy demons on a constant fixed image",
         "Reg.ImageRegistration --set 'Mode=Greedy Demons' --set 'Greedy Demons/maxIterations=2' --set 'Greedy "
         "Demons/device=GL'",
         constant, scaled(PixelType::Float, 1.0, 3), 1, "The fixed image is constant (every finite voxel is 7)",
         "too few voxels"},
        // Doubles far beyond the float range: the GPU's pixel-wise measures read them from a copy brought into
        // range, so the deformable models register them instead of calling them constant.
        {"a free-form grid with a GPU measure on doubles up to 1e300",
         "Reg.ImageRegistration --set Mode=FFD --set 'FFD/Deformation/subdivisions=1 1 1' --set FFD/" + gpu, huge, huge,
         0, "final similarity: 0.99", "is constant"},
        {"a thin-plate spline with a GPU measure on doubles up to 1e300",
         "Reg.ImageRegistration --set Mode=TPS --set TPS/" + gpu, huge, huge, 0, "final similarity: 0.99",
         "is constant"},
        // Mutual information on the GPU reads them as floats, where they are infinite: refused with that cause.
        {"mutual information on the GPU on doubles up to 1e300",
         "Reg.ImageRegistration --set Linear/SimilarityMeasureFactory/mode=MI --set Linear/" + gpu, huge, huge, 1,
         kBeyondFloat, "is constant"},
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.name);
      CommandRun const run = runOn(row.run, row.fixed, row.moving);
      EXPECT_EQ(run.exitCode, row.exitCode) << run.output;
      EXPECT_NE(run.output.find(row.says), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find(row.neverSays), std::string::npos) << run.output;
    }
  }
} // namespace HistogramAndDenseValueRangeCommandTestFile
