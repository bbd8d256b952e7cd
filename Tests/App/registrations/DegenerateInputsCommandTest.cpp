// SPDX-License-Identifier: Apache-2.0
// Images that leave a registration little or nothing to compare, handed to `tarvonix` as a user hands them: voxels
// that are not finite, values near the end of the double range, a moving image far away, images without two values,
// a single voxel, voxels of 100 m. Every row of linear (CPU and GPU), free-form and thin-plate-spline registration
// either registers (exit 0, the moving image brought towards the truth) or fails with its reason (exit 1, or 2
// before the run), and none ends with exit 0 having moved nothing.
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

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
using Testing::quoted;
using Testing::tarvonix;

namespace DegenerateInputsCommandTestFile
{
  namespace
  {
    constexpr int kSide = 24;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    /// The registrations of the table: the algorithm and its settings (few evaluations).
    struct Model
    {
      std::string name;
      std::string arguments;
      bool gpu = false;
      bool deformable = false;
    };

    std::vector<Model> models()
    {
      return {
          {"LinearCpu", "Reg.ImageRegistration --set Linear/SimilarityMeasureFactory/mode=NCC --set "
                        "Linear/SimilarityMeasureFactory/device=CPU --set Linear/Optimizer/maxEvaluations=80"},
          {"LinearGpu",
           "Reg.ImageRegistration --set Linear/SimilarityMeasureFactory/mode=NCC --set "
           "Linear/SimilarityMeasureFactory/device=GL --set Linear/Optimizer/maxEvaluations=80",
           true},
          {"FFD",
           "Reg.FFDImageRegistration --set 'Deformation/subdivisions=1 1 1' --set SimilarityMeasureFactory/mode=SSD "
           "--set SimilarityMeasureFactory/device=CPU --set Optimizer/maxEvaluations=15",
           false, true},
          {"TPS",
           "Reg.TPSImageRegistration --set SimilarityMeasureFactory/mode=SSD --set SimilarityMeasureFactory/device=CPU "
           "--set Optimizer/maxEvaluations=15",
           false, true},
      };
    }

    /// Two blobs of different size and brightness (no shift or turn maps them onto themselves), in [0, 1.6]; `p` in
    /// voxels from the image centre.
    double pattern(Eigen::Vector3d const& p)
    {
      auto const blob = [&](Eigen::Vector3d const& centre, double sigma)
      { return std::exp(-(p - centre).squaredNorm() / (2.0 * sigma * sigma)); };
      return blob({-3.0, -2.0, 1.0}, 4.0) + 0.6 * blob({5.0, 4.0, -2.0}, 2.5);
    }

    /// The moving image shows the pattern this many voxels further along each axis.
    Eigen::Vector3d const kShiftVoxels(2.0, 1.0, -1.0);

    /// A volume of `side`³ voxels of `type` whose value at voxel offset p from the centre is `value(p)`.
    std::unique_ptr<SharedImage> volume(PixelType type, int side, std::function<double(Eigen::Vector3d const&)> value)
    {
      std::unique_ptr<MemImage> image = MemImage::create(ImageDescriptor(type, side, side, side, 1));
      image->setSpacing(Eigen::Vector3d::Ones(), true);
      double const centre = side / 2.0 - 0.5;
      for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
          for (int x = 0; x < side; ++x)
            image->setValueDouble(value(Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(centre)), x, y, z);
      return std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(image)));
    }

    double fixedValue(Eigen::Vector3d const& p)
    {
      return 10.0 + 200.0 * pattern(p);
    }

    double movingValue(Eigen::Vector3d const& p)
    {
      return fixedValue(p - kShiftVoxels);
    }

    /// The images of a row, as the files hold them.
    struct Pair
    {
      std::unique_ptr<SharedImageSet> fixed;
      std::unique_ptr<SharedImageSet> moving;
      double spacing = 1.0; ///< of both, millimetres
    };

    std::unique_ptr<SharedImageSet> setOf(std::unique_ptr<SharedImage> image)
    {
      return std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(image)));
    }

    Pair normalPair(std::function<double(Eigen::Vector3d const&)> moving, PixelType movingType = PixelType::Float)
    {
      return {setOf(volume(PixelType::Float, kSide, fixedValue)), setOf(volume(movingType, kSide, std::move(moving)))};
    }

    /// How a row ends.
    enum class Outcome
    {
      Registers, ///< exit 0, the moving image brought towards the truth
      Fails,     ///< exit 1: the run failed with the reason
      Refused,   ///< exit 2: refused before the run with the reason
    };

    struct Input
    {
      std::string name;
      std::function<Pair()> make;
    };

    std::vector<Input> inputs()
    {
      auto const away = [](double mm)
      {
        return [mm]
        {
          Pair p = normalPair(movingValue);
          p.moving->setMatrix(Pose::translation(Eigen::Vector3d(mm, 0.0, 0.0)));
          return p;
        };
      };
      return {
          {"OneNaNVoxel",
           []
           {
             return normalPair([](Eigen::Vector3d const& p)
                               { return p == Eigen::Vector3d(1.5, -0.5, -1.5) ? kNaN : movingValue(p); });
           }},
          {"OneInfiniteVoxel",
           []
           {
             return normalPair(
                 [](Eigen::Vector3d const& p) {
                   return p == Eigen::Vector3d(-2.5, 0.5, 0.5) ? std::numeric_limits<double>::infinity()
                                                               : movingValue(p);
                 });
           }},
          // A double image with a few voxels near the end of its range: beyond the float range of the GPU.
          {"ValuesOf1e300",
           []
           {
             return normalPair([](Eigen::Vector3d const& p)
                               { return p.z() == 5.5 && p.y() < 0.0 ? 1e300 : movingValue(p); },
                               PixelType::Double);
           }},
          {"NaNBackground",
           []
           {
             return normalPair([](Eigen::Vector3d const& p)
                               { return pattern(p - kShiftVoxels) < 0.05 ? kNaN : movingValue(p); });
           }},
          {"300mmAway", away(300.0)},
          {"10mAway", away(10000.0)},
          {"AllZero", [] { return normalPair([](Eigen::Vector3d const&) { return 0.0; }); }},
          {"Constant", [] { return normalPair([](Eigen::Vector3d const&) { return 7.0; }); }},
          {"OneVoxel",
           []
           {
             return Pair{setOf(volume(PixelType::Float, 1, [](Eigen::Vector3d const&) { return 5.0; })),
                         setOf(volume(PixelType::Float, 1, [](Eigen::Vector3d const&) { return 9.0; }))};
           }},
          {"SpacingOf100m",
           []
           {
             Pair p = normalPair(movingValue);
             for (SharedImageSet* set : {p.fixed.get(), p.moving.get()})
               set->get(-1)->mem()->setSpacing(Eigen::Vector3d::Constant(1e5), true);
             p.spacing = 1e5;
             return p;
           }},
      };
    }

    struct Row
    {
      Model model;
      Input input;
      Outcome outcome;
      std::string reason; ///< what the output says of a row that fails or is refused
    };

    void PrintTo(Row const& row, std::ostream* out)
    {
      *out << row.model.name << " on " << row.input.name;
    }

    std::string rowName(::testing::TestParamInfo<Row> const& info)
    {
      return info.param.model.name + "_" + info.param.input.name;
    }

    std::vector<Row> allRows()
    {
      std::vector<Row> rows;
      for (Model const& model : models())
        for (Input const& input : inputs())
        {
          Row row{model, input, Outcome::Registers, {}};
          std::string const& n = input.name;
          if (n == "300mmAway" || n == "10mAway")
            row = {model, input, Outcome::Fails,
                   "the images do not overlap: fixed spans [-12, 12] × [-12, 12] × [-12, 12] mm"};
          else if (n == "AllZero")
            row = {model, input, Outcome::Fails, "the moving image is constant (every finite voxel is 0)"};
          else if (n == "Constant")
            row = {model, input, Outcome::Fails, "the moving image is constant (every finite voxel is 7)"};
          else if (n == "OneVoxel")
            row = {model, input, Outcome::Fails, "the fixed image is constant (every finite voxel is 5)"};
          else if (n == "ValuesOf1e300" && !model.gpu)
            // The CPU reads a double image through a float copy, which cannot hold 1e300: the measure fails the run.
            row = {model, input, Outcome::Fails, "beyond the float range"};
          rows.push_back(row);
        }
      return rows;
    }

    /// The translation of the line "moving.nii pose: translation (mm) X Y Z, ..."; NaN when there is none.
    Eigen::Vector3d printedTranslation(std::string const& output)
    {
      std::string const heading = "moving.nii pose: translation (mm)";
      std::size_t const at = output.find(heading);
      if (at == std::string::npos)
        return Eigen::Vector3d::Constant(kNaN);
      std::istringstream numbers(output.substr(at + heading.size()));
      Eigen::Vector3d t;
      numbers >> t.x() >> t.y() >> t.z();
      return t;
    }

    /// The first and last value of the optimiser's line "[info] Optimizer: ... value A -> B"; NaN when there is none.
    std::pair<double, double> optimizerValues(std::string const& output)
    {
      for (std::string const& line : Testing::shownLines(output))
      {
        std::size_t const at = line.starts_with("[info] Optimizer: ") ? line.rfind(" value ") : std::string::npos;
        std::size_t const arrow = at == std::string::npos ? at : line.find(" -> ", at);
        if (arrow != std::string::npos)
          return {std::strtod(line.c_str() + at + 7, nullptr), std::strtod(line.c_str() + arrow + 4, nullptr)};
      }
      return {kNaN, kNaN};
    }

    class DegenerateInputs : public ::testing::TestWithParam<Row>
    {
    protected:
      void SetUp() override
      {
        GL::ContextManager const& contexts = GL::ContextManager::get();
        // The command line looks at the OpenGL renderer to choose devices, and the GPU rows run there.
        if (!contexts.isAvailable())
          return Testing::reportMissingPart(contexts.unavailableReason());
        ASSERT_TRUE(m_folder.isValid());
      }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-degenerate-inputs"};
    };
  } // namespace

  TEST_P(DegenerateInputs, RegistersOrFailsWithItsReasonAndNeverSucceedsHavingMovedNothing)
  {
    Row const& row = GetParam();
    Pair const pair = row.input.make();
    ASSERT_EQ(ImageFiles::write(*pair.fixed, path("fixed.nii")), "");
    ASSERT_EQ(ImageFiles::write(*pair.moving, path("moving.nii")), "");
    std::string const output = path("out");
    CommandRun const run = tarvonix("run " + row.model.arguments + " --verbose " + quoted(path("fixed.nii")) + " " +
                                    quoted(path("moving.nii")) + " --output " + quoted(output));

    switch (row.outcome)
    {
    case Outcome::Registers:
    {
      ASSERT_EQ(run.exitCode, 0) << run.output;
      if (row.model.deformable)
      {
        // A deformation of few evaluations: the similarity must have grown.
        auto const [first, last] = optimizerValues(run.output);
        ASSERT_TRUE(std::isfinite(first) && std::isfinite(last)) << run.output;
        EXPECT_GT(last, first) << run.output;
        break;
      }
      Eigen::Vector3d const found = printedTranslation(run.output);
      ASSERT_TRUE(found.allFinite()) << "no pose printed: nothing moved\n" << run.output;
      // The world-to-image matrix that undoes the shift translates by it.
      Eigen::Vector3d const truth = kShiftVoxels * pair.spacing;
      EXPECT_LT((found - truth).norm(), 0.6 * truth.norm()) << "found " << found.transpose() << "\n" << run.output;
      break;
    }
    case Outcome::Fails:
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find(row.reason), std::string::npos) << run.output;
      EXPECT_FALSE(std::filesystem::exists(output)) << "a failed run writes nothing";
      break;
    case Outcome::Refused:
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_NE(run.output.find(row.reason), std::string::npos) << run.output;
      EXPECT_FALSE(std::filesystem::exists(output));
      break;
    }
  }

  INSTANTIATE_TEST_SUITE_P(Rows, DegenerateInputs, ::testing::ValuesIn(allRows()), rowName);
} // namespace DegenerateInputsCommandTestFile
