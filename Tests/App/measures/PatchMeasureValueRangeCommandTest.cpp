// SPDX-License-Identifier: Apache-2.0
// SSIM (CPU and GPU) and NGF (GPU) register the example pair whatever the range and type of its values, as a user
// hands them to `tarvonix`: the pair times 1e-9 (the range of a diffusion map in m²/s) and cast to int16 find the
// pose of Examples/truth.txt; SSIM never reports a value above 1 (a 2-D slice pair of float images); NGF of images
// that do not overlap fails with that reason instead of scoring 0.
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
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::printedMatrix;
using Testing::quoted;
using Testing::tarvonix;

namespace PatchMeasureValueRangeCommandTestFile
{
  namespace
  {
    /// How the example images are handed over.
    enum class Variant
    {
      Scaled1e9, ///< float, times 1e-9
      Int16,     ///< int16, 0 … 180
      Slice2D,   ///< float, the middle axial slice as a 2-D image
      FarAway,   ///< the moving image 1000 mm away along x
    };

    enum class Outcome
    {
      FindsTruth, ///< exit 0, the pose within the tolerances of Examples/truth.txt, the similarity at most 1
      FindsPlane, ///< a 2-D pair: exit 0, the in-plane pose near the truth's, the similarity at most 1
      NoOverlap,  ///< exit 1 saying the images do not overlap
    };

    struct Row
    {
      std::string measure;
      char const* device;
      Variant variant;
      Outcome outcome;
      double millimetres = 0.5; ///< tolerance of the pose
      double degrees = 0.5;
    };

    char const* variantName(Variant variant)
    {
      switch (variant)
      {
      case Variant::Scaled1e9:
        return "Times1e9";
      case Variant::Int16:
        return "Int16";
      case Variant::Slice2D:
        return "Slice2D";
      case Variant::FarAway:
        return "FarAway";
      }
      return "";
    }

    void PrintTo(Row const& row, std::ostream* out)
    {
      *out << row.measure << " on " << row.device << ", " << variantName(row.variant);
    }

    std::string rowName(::testing::TestParamInfo<Row> const& info)
    {
      return fmt::format("{}_{}_{}", info.param.measure, info.param.device, variantName(info.param.variant));
    }

    std::vector<Row> rows()
    {
      return {
          {"SSIM", "CPU", Variant::Scaled1e9, Outcome::FindsTruth},
          {"SSIM", "CPU", Variant::Int16, Outcome::FindsTruth},
          {"SSIM", "GL", Variant::Scaled1e9, Outcome::FindsTruth},
          {"SSIM", "GL", Variant::Int16, Outcome::FindsTruth},
          {"NGF", "GL", Variant::Scaled1e9, Outcome::FindsTruth, 1.0, 1.0},
          {"NGF", "GL", Variant::Int16, Outcome::FindsTruth, 1.0, 1.0},
          // The 2-D slices are not related by an in-plane pose exactly (the truth also turns about x and y).
          {"SSIM", "CPU", Variant::Slice2D, Outcome::FindsPlane, 1.0, 1.0},
          {"SSIM", "GL", Variant::Slice2D, Outcome::FindsPlane, 1.0, 1.0},
          {"NGF", "GL", Variant::FarAway, Outcome::NoOverlap},
      };
    }

    /// A copy of the one-channel `image` of `type` (same grid and pose) whose voxels hold `value(stored value)`.
    std::shared_ptr<SharedImage> converted(SharedImage& image, PixelType type, std::function<double(double)> value)
    {
      MemImage const& source = *image.mem();
      ImageDescriptor descriptor = source.descriptor();
      descriptor.pixelType = type;
      std::unique_ptr<MemImage> target = MemImage::create(descriptor);
      target->setSpacing(source.spacing(), true);
      for (int z = 0; z < source.slices(); ++z)
        for (int y = 0; y < source.height(); ++y)
          for (int x = 0; x < source.width(); ++x)
            target->setValueDouble(value(source.valueDouble(x, y, z)), x, y, z);
      auto result = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(target)));
      result->setMatrix(image.matrix());
      return result;
    }

    /// The middle axial slice of `image` as a float 2-D image, at the volume's pose.
    std::shared_ptr<SharedImage> middleSlice(SharedImage& image)
    {
      MemImage const& source = *image.mem();
      int const z = source.slices() / 2;
      std::unique_ptr<MemImage> slice =
          MemImage::create(ImageDescriptor(PixelType::Float, source.width(), source.height(), 1, 1));
      slice->setSpacing(source.spacing(), true);
      for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
          slice->setValueDouble(source.valueDouble(x, y, z), x, y, 0);
      auto result = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(slice)));
      result->setMatrix(image.matrix());
      return result;
    }

    /// The example image `name` ("fixed", "moving") as `variant` hands it over.
    std::shared_ptr<SharedImage> exampleImage(std::string const& name, Variant variant)
    {
      ImageFiles::ReadResult read = ImageFiles::read(Testing::g_examples + "/" + name + ".nii.gz");
      if (!read.data)
        return nullptr;
      SharedImage& image = *read.data->get(0);
      switch (variant)
      {
      case Variant::Scaled1e9:
        return converted(image, PixelType::Float, [](double v) { return v * 1e-9; });
      case Variant::Int16:
        return converted(image, PixelType::Short, [](double v) { return v; });
      case Variant::Slice2D:
        return middleSlice(image);
      case Variant::FarAway:
      {
        std::shared_ptr<SharedImage> copy = converted(image, image.descriptor().pixelType, [](double v) { return v; });
        if (name == "moving")
        {
          Eigen::Matrix4d far = Eigen::Matrix4d::Identity();
          far(0, 3) = 1000.0;
          copy->setMatrix(image.matrix() * far);
        }
        return copy;
      }
      }
      return nullptr;
    }

    class PatchMeasureValueRange : public ::testing::TestWithParam<Row>
    {
    protected:
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-patch-measure-value-range"};
    };
  } // namespace

  TEST_P(PatchMeasureValueRange, RegistersWhateverTheValuesAndNeverScoresAboveOne)
  {
    Row const& row = GetParam();
    GL::ContextManager const& contexts = GL::ContextManager::get();
    // GPU measures, and the warp that the CPU SSIM compares, run through OpenGL.
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());

    for (char const* name : {"fixed", "moving"})
    {
      std::shared_ptr<SharedImage> image = exampleImage(name, row.variant);
      ASSERT_TRUE(image) << name;
      ASSERT_EQ(ImageFiles::write(SharedImageSet(image), path(std::string(name) + ".nii")), "");
    }
    std::string const output = path("out");
    CommandRun const run =
        Testing::linearRegistration(row.measure, row.device, path("fixed.nii"), path("moving.nii"), output);

    if (row.outcome == Outcome::NoOverlap)
    {
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find("the images do not overlap"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("final similarity"), std::string::npos) << run.output;
      return;
    }
    ASSERT_EQ(run.exitCode, 0) << run.output;
    double const similarity = Testing::summaryValue(run.output, "final similarity");
    EXPECT_LE(similarity, 1.0) << "SSIM and NGF lie in [0, 1]\n" << run.output;
    Eigen::Matrix4d const found = printedMatrix(run.output, "moving.nii");
    ASSERT_NE(found, Eigen::Matrix4d::Zero()) << run.output;
    Eigen::Matrix4d truth = Testing::examplePairTruth();
    if (row.outcome == Outcome::FindsPlane)
    {
      // The in-plane part of the truth: its turn about z and its translation along x and y.
      double const angle = 6.0 * M_PI / 180.0;
      Eigen::Matrix4d plane = Eigen::Matrix4d::Identity();
      plane.topLeftCorner<2, 2>() << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
      plane.topRightCorner<2, 1>() = truth.topRightCorner<2, 1>();
      plane(2, 3) = found(2, 3); // the slices' placement along z is not registered
      truth = plane;
    }
    double millimetres = 0.0;
    double degrees = 0.0;
    Pose::distance(found, truth, millimetres, degrees);
    EXPECT_LT(millimetres, row.millimetres) << run.output;
    EXPECT_LT(degrees, row.degrees) << run.output;
  }

  INSTANTIATE_TEST_SUITE_P(Rows, PatchMeasureValueRange, ::testing::ValuesIn(rows()), rowName);
} // namespace PatchMeasureValueRangeCommandTestFile
