// SPDX-License-Identifier: Apache-2.0
// Every similarity measure on each of its devices, given images of the common medical pixel types as a user hands
// them to `tarvonix`: a run either registers the pair (exit 0, the moving image brought most of the way to its
// known shift) or is refused before it starts (exit 2) with the measure's reason, which names the image and its
// type. No run ends with exit 0 having scored a constant.
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"

#include "App/run/MeasureDevicePolicy.h"
#include "../TarvonixRun.h"

#include <Eigen/Core>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace MeasurePixelTypesCommandTestFile
{
  namespace
  {
    constexpr char const* kBlock = "Linear/SimilarityMeasureFactory";

    /// How a row ends.
    enum class Outcome
    {
      Registers, ///< exit 0, the moving pose brought at least 0.5 mm closer to the truth
      Refused,   ///< exit 2 before the run, with the reason
    };

    struct Row
    {
      std::string measure;   ///< the acronym
      char const* device;    ///< "CPU", "GL", or null: the command line's choice
      PixelType fixedType;
      PixelType movingType;
      int dimension;         ///< 2: 32 × 32 pixels, 3: 24 × 24 × 24 voxels
      Outcome outcome;
      std::string reason;    ///< what the output says of a refused row
    };

    void PrintTo(Row const& row, std::ostream* out)
    {
      *out << row.measure << " on " << (row.device ? row.device : "the default device") << ", " << row.dimension
           << "-D, " << pixelTypeName(row.fixedType) << " and " << pixelTypeName(row.movingType);
    }

    /// The intensities of a type: a range a scanner's images of that type have (CT numbers for int16).
    struct Intensities
    {
      double low;
      double high;
    };

    Intensities intensitiesOf(PixelType type)
    {
      switch (type)
      {
      case PixelType::Byte:
        return {-110.0, 110.0};
      case PixelType::UnsignedByte:
        return {10.0, 230.0};
      case PixelType::Short:
        return {-1000.0, 1500.0};
      case PixelType::UnsignedShort:
        return {100.0, 3100.0};
      case PixelType::Int:
        return {-500.0, 2000.0};
      default:
        return {0.1, 1.1};
      }
    }

    /// Two blobs of different size and brightness, so that no shift or turn maps the pattern onto itself; `p` in
    /// millimetres from the image centre.
    double pattern(Eigen::Vector3d const& p, int dimension)
    {
      auto const blob = [&](Eigen::Vector3d centre, double sigma)
      {
        if (dimension == 2)
          centre.z() = p.z();
        return std::exp(-(p - centre).squaredNorm() / (2.0 * sigma * sigma));
      };
      return blob({-3.0, -2.0, 1.0}, 4.0) + 0.6 * blob({5.0, 4.0, -2.0}, 2.5);
    }

    /// The pattern shifted by `shift` (millimetres), sampled on a grid of 1 mm spacing in the intensities of `type`.
    std::unique_ptr<SharedImage> patternImage(PixelType type, int dimension, Eigen::Vector3d const& shift)
    {
      int const side = dimension == 2 ? 32 : 24;
      int const slices = dimension == 2 ? 1 : side;
      std::unique_ptr<MemImage> image = MemImage::create(ImageDescriptor(type, side, side, slices, 1));
      image->setSpacing(Eigen::Vector3d::Ones(), true);
      Intensities const range = intensitiesOf(type);
      Eigen::Vector3d const centre(side / 2.0 - 0.5, side / 2.0 - 0.5, slices / 2.0 - 0.5);
      for (int z = 0; z < slices; ++z)
        for (int y = 0; y < side; ++y)
          for (int x = 0; x < side; ++x)
          {
            Eigen::Vector3d const p = Eigen::Vector3d(x, y, z) - centre - shift;
            image->setValueDouble(range.low + (range.high - range.low) * pattern(p, dimension), x, y, z);
          }
      return std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(image)));
    }

    /// The translation of the line "moving.nii pose: translation (mm) X Y Z, ..."; NaN when there is none.
    Eigen::Vector3d printedTranslation(std::string const& output)
    {
      std::string const heading = "moving.nii pose: translation (mm)";
      std::size_t const at = output.find(heading);
      if (at == std::string::npos)
        return Eigen::Vector3d::Constant(std::nan(""));
      std::istringstream numbers(output.substr(at + heading.size()));
      Eigen::Vector3d t;
      numbers >> t.x() >> t.y() >> t.z();
      return t;
    }

    std::string typeName(PixelType type)
    {
      return std::string(pixelTypeName(type));
    }

    std::string rowName(::testing::TestParamInfo<Row> const& info)
    {
      Row const& row = info.param;
      std::string name = fmt::format("{}_{}_{}D_{}", row.measure, row.device ? row.device : "Default", row.dimension,
                                     typeName(row.fixedType));
      if (row.movingType != row.fixedType)
        name += "_" + typeName(row.movingType);
      return name;
    }

    /// The rows of one measure and device over the four types in 2-D and 3-D (both images of one type), with the
    /// outcome of each dimension.
    std::vector<Row> overTypes(std::string const& measure, char const* device, Outcome planar, Outcome volume,
                               std::string const& volumeReason = {})
    {
      std::vector<Row> rows;
      for (PixelType type : {PixelType::UnsignedByte, PixelType::Short, PixelType::UnsignedShort, PixelType::Float})
      {
        rows.push_back({measure, device, type, type, 2, planar, {}});
        rows.push_back({measure, device, type, type, 3, volume, volumeReason});
      }
      return rows;
    }

    /// What the CPU measures that compare a pre-warped moving image say of a signed one.
    std::string signedMovingRefusal(std::string const& measure, PixelType type)
    {
      return fmt::format("{} on the CPU cannot take a moving image of {}; it takes uint8, uint16, float or double", measure,
                         pixelTypeName(type));
    }

    std::vector<Row> allRows()
    {
      std::vector<Row> rows;
      auto const add = [&rows](std::vector<Row> const& more) { rows.insert(rows.end(), more.begin(), more.end()); };
      for (char const* measure : {"SAD", "SSD", "NCC", "MI", "SSIM", "LC2"})
      {
        add(overTypes(measure, "CPU", Outcome::Registers, Outcome::Registers));
        add(overTypes(measure, "GL", Outcome::Registers, Outcome::Registers));
      }
      add(overTypes("LNCC", "CPU", Outcome::Registers, Outcome::Refused, "LNCC on the CPU takes only 2-D images"));
      add(overTypes("LNCC", "GL", Outcome::Registers, Outcome::Registers));
      add(overTypes("NGF", "GL", Outcome::Registers, Outcome::Registers));
      // Pairs of a float image and a CT volume's int16, as a user who registers a processed image to a scan has them,
      // for the measures that do not compare intensities as they are; without a device set the command line chooses
      // one that takes them.
      for (char const* measure : {"NCC", "LNCC", "MI", "LC2"})
      {
        for (char const* device : {"CPU", "GL"})
          rows.push_back({measure, device, PixelType::Float, PixelType::Short, 2, Outcome::Registers, {}});
        rows.push_back({measure, nullptr, PixelType::Float, PixelType::Short, 2, Outcome::Registers, {}});
      }
      // Signed bytes, which every GPU measure reads and so every CPU twin takes as well (2-D, to keep it short).
      for (char const* measure : {"SAD", "SSD", "NCC", "MI", "SSIM", "LC2", "LNCC"})
        rows.push_back({measure, "CPU", PixelType::Byte, PixelType::Byte, 2, Outcome::Registers, {}});
      // The CPU LNCC and LC2 compare the moving image warped with 0 outside it, which for a signed image lies amid
      // its values: they refuse it, and the GPU takes it.
      for (Row& row : rows)
        if ((row.measure == "LNCC" || row.measure == "LC2") && row.device && std::string(row.device) == "CPU" &&
            (row.movingType == PixelType::Short || row.movingType == PixelType::Byte) &&
            row.outcome == Outcome::Registers)
        {
          row.outcome = Outcome::Refused;
          row.reason = signedMovingRefusal(row.measure, row.movingType);
        }
      // 32-bit integers, which the CPU twins read through a float copy and no GPU measure of these reads. The CPU
      // measures that compare a moving image warped on the GPU refuse it as that image, which the warp cannot sample.
      std::string const int32 = "cannot take a moving image of int32; it takes ";
      for (char const* measure : {"SAD", "SSD", "NCC"})
      {
        // SAD and SSD compare the values themselves: a float image and an int32 one of a scanner's range hold
        // other units, which only NCC of these does not mind.
        if (std::string_view(measure) == "NCC")
          rows.push_back({measure, "CPU", PixelType::Float, PixelType::Int, 2, Outcome::Registers, {}});
        rows.push_back({measure, "CPU", PixelType::Int, PixelType::Int, 3, Outcome::Registers, {}});
      }
      rows.push_back({"SSIM", "CPU", PixelType::Int, PixelType::Float, 2, Outcome::Registers, {}});
      rows.push_back({"SSIM", "CPU", PixelType::Float, PixelType::Int, 2, Outcome::Refused,
                      "SSIM on the CPU " + int32 + "int8, uint8, int16, uint16, float or double"});
      for (char const* measure : {"SAD", "SSD", "NCC", "SSIM"})
        rows.push_back({measure, "GL", PixelType::Float, PixelType::Int, 2, Outcome::Refused,
                        fmt::format("{} on the GPU {}", measure, int32)});
      rows.push_back({"LNCC", "CPU", PixelType::Float, PixelType::Int, 2, Outcome::Refused,
                      "LNCC on the CPU " + int32 + "uint8, uint16, float or double"});
      for (char const* measure : {"LNCC", "NGF", "MI"})
        rows.push_back({measure, "GL", PixelType::Float, PixelType::Int, 2, Outcome::Refused,
                        fmt::format("{} on the GPU {}", measure, int32)});
      // Without a device set, a pair that only the CPU twin takes runs there, on any renderer; one that neither
      // device takes is refused by the device the measure would run on.
      rows.push_back({"NCC", nullptr, PixelType::Float, PixelType::Int, 2, Outcome::Registers, {}});
      rows.push_back({"LNCC", nullptr, PixelType::Float, PixelType::Int, 2, Outcome::Refused, "LNCC on the {} " + int32});
      // Doubles, as scripts write them: every CPU twin takes them as it takes float.
      for (char const* measure : {"SAD", "SSD", "NCC", "MI", "SSIM", "LNCC"})
        rows.push_back({measure, "CPU", PixelType::Double, PixelType::Double, 2, Outcome::Registers, {}});
      return rows;
    }

    class MeasurePixelTypes : public ::testing::TestWithParam<Row>
    {
    protected:
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-measure-pixel-types"};
    };
  } // namespace

  TEST_P(MeasurePixelTypes, RegistersOrSaysWhyNotAndNeverScoresAConstant)
  {
    Row const& row = GetParam();
    GL::ContextManager const& contexts = GL::ContextManager::get();
    // The command line runs GPU measures and the pre-warp of the CPU patch measures through OpenGL.
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());

    // The moving image shows the pattern 2 mm further along x and 1 mm along y (and -1 mm along z).
    Eigen::Vector3d const shift(2.0, 1.0, row.dimension == 3 ? -1.0 : 0.0);
    ASSERT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(
                                    patternImage(row.fixedType, row.dimension, Eigen::Vector3d::Zero()))),
                                path("fixed.nii")),
              "");
    ASSERT_EQ(ImageFiles::write(
                  SharedImageSet(std::shared_ptr<SharedImage>(patternImage(row.movingType, row.dimension, shift))),
                  path("moving.nii")),
              "");
    std::string settings = fmt::format("--set {}/mode={} --set Linear/Optimizer/maxEvaluations={}", kBlock,
                                       row.measure, row.dimension == 2 ? 40 : 60);
    if (row.device)
      settings += fmt::format(" --set {}/device={}", kBlock, row.device);
    std::string const output = path("out");
    CommandRun const run = tarvonix("run Reg.ImageRegistration --verbose " + settings + " " + quoted(path("fixed.nii")) +
                                    " " + quoted(path("moving.nii")) + " --output " + quoted(output));

    switch (row.outcome)
    {
    case Outcome::Registers:
    {
      ASSERT_EQ(run.exitCode, 0) << run.output;
      Eigen::Vector3d const found = printedTranslation(run.output);
      ASSERT_TRUE(found.allFinite()) << "no pose printed: nothing moved\n" << run.output;
      // The moving image's world-to-image matrix that undoes the shift translates by it. A few evaluations on a
      // tiny image need not reach it, but a measure that works brings the image closer.
      Eigen::Vector3d const truth = shift;
      EXPECT_LT((found - truth).norm(), truth.norm() - 0.5) << "found " << found.transpose() << "\n" << run.output;
      break;
    }
    case Outcome::Refused:
    {
      bool const software = App::MeasureDevicePolicy::isSoftwareRenderer(contexts.renderer());
      std::string const reason = fmt::format(fmt::runtime(row.reason), software ? "CPU" : "GPU");
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_NE(run.output.find(reason), std::string::npos) << reason << "\n" << run.output;
      EXPECT_EQ(run.output.find("Registering"), std::string::npos) << "the run started\n" << run.output;
      EXPECT_FALSE(std::filesystem::exists(output));
      break;
    }
    }
  }

  INSTANTIATE_TEST_SUITE_P(Rows, MeasurePixelTypes, ::testing::ValuesIn(allRows()), rowName);

  /// The bundled example pair (uint8 v) stored as `type` with the values v + `offset`, in `folder`.
  void writeExamplePairAs(std::string const& folder, PixelType type, double offset)
  {
    for (char const* name : {"fixed", "moving"})
    {
      ImageFiles::ReadResult read = ImageFiles::read(Testing::g_examples + "/" + name + ".nii.gz");
      ASSERT_TRUE(read.data) << read.error;
      MemImage const& bytes = *read.data->get(0)->mem();
      ImageDescriptor descriptor = bytes.descriptor();
      descriptor.pixelType = type;
      std::unique_ptr<MemImage> stored = MemImage::create(descriptor);
      stored->setSpacing(bytes.spacing(), true);
      for (int z = 0; z < bytes.slices(); ++z)
        for (int y = 0; y < bytes.height(); ++y)
          for (int x = 0; x < bytes.width(); ++x)
            stored->setValueDouble(bytes.valueDouble(x, y, z) + offset, x, y, z);
      auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(stored)));
      image->setMatrix(read.data->get(0)->matrix());
      ASSERT_EQ(ImageFiles::write(SharedImageSet(image), folder + "/" + name + ".nii"), "");
    }
  }

  TEST(MeasurePixelTypesOnTheCpu, RigidAndFreeFormRunsOnEveryStoredTypeRunNccOnTheCpuWithItsGradient)
  {
    // An int8 pair once sent NCC to the GPU (its CPU twin refused the type), where it has no analytic gradient and
    // the optimiser fell back to a derivative-free search a thousand times slower on a software renderer; double
    // pairs, as scripts write them, did so too (a free-form run still going after 120 s where float ends in 2 s),
    // and int32 pairs were refused.
    struct Stored
    {
      PixelType type;
      double offset;
    };
    Filesystem::TemporaryDirectory const folder("tarvonix-stored-types");
    ASSERT_TRUE(folder.isValid());
    std::string const directory = folder.directory().string();
    GL::ContextManager const& contexts = GL::ContextManager::get();
    // Where the command line would keep NCC on the GPU (a hardware renderer) it is asked for the CPU.
    bool const movedByTheCommandLine =
        !contexts.isAvailable() || App::MeasureDevicePolicy::isSoftwareRenderer(contexts.renderer());
    for (Stored const stored : {Stored{PixelType::Byte, -128.0}, Stored{PixelType::Int, 0.0},
                                Stored{PixelType::Double, 0.0}, Stored{PixelType::UnsignedByte, 0.0}})
    {
      writeExamplePairAs(directory, stored.type, stored.offset);
      if (::testing::Test::HasFatalFailure())
        return;
      std::string const pair = quoted(directory + "/fixed.nii") + " " + quoted(directory + "/moving.nii");
      for (char const* mode : {"Linear", "FFD"})
      {
        SCOPED_TRACE(fmt::format("{} on {}", mode, pixelTypeName(stored.type)));
        std::string const block = fmt::format("{}/SimilarityMeasureFactory", mode);
        std::string const device = movedByTheCommandLine ? "" : fmt::format("--set {}/device=CPU ", block);
        CommandRun const run = tarvonix(fmt::format("run Reg.ImageRegistration --verbose --set Mode={} --set {}/mode=NCC ",
                                                    mode, block) +
                                        device + pair + " --output " + quoted(directory + "/out"));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find(fmt::format("similarity measure NCC ({}) on the CPU", block)), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("No analytic gradient"), std::string::npos) << run.output;
        std::filesystem::remove_all(directory + "/out");
      }
    }
  }
} // namespace MeasurePixelTypesCommandTestFile
