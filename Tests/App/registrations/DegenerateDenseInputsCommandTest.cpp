// SPDX-License-Identifier: Apache-2.0
// Demons and greedy demons through the image-registration front end on degenerate images, as a user runs them: the
// textured phantom (16³ voxels of 4 mm) against its copy through a known smooth warp, NIfTI files, with one image
// changed per row: NaN, infinite and 1e300 values, NaN backgrounds, constant images, images 300 mm apart. Each row
// either registers (exit 0, and the deformed image's correlation with the fixed one closes at least half of the gap
// that the moving image's left to 1, over the voxels where all three are finite) or fails with its reason (exit 1). An image without a finite voxel is
// refused before the run (exit 3, naming the file). The demons' progress bar, printed as lines off a terminal, is
// labelled from its first line and ends at 100 %.
#include "Support/RegistrationPhantom.h"
#include "Support/SmoothWarp.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "../GlCommandTest.h"
#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace DegenerateDenseInputsCommandTestFile
{
  namespace
  {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Both fixtures build their images from this grid. kBodyVoxel writes the side of 16 out as a
    // number and the 300 mm row counts on a field of view smaller than that, so a change of size
    // here has to be carried over to them.
    constexpr Testing::WarpedPairGeometry kGeometry{16, 4.0, 4.0};

    struct Method
    {
      char const* name;
      char const* settings;
    };
    // The order matters: the table test takes index 0 for the demons and looks up
    // Row::demonsFailure for it, and greedyFailure for any other index. The inner quotes keep a
    // setting whose name or value contains a space together as one argument.
    Method const kMethods[] = {
        {"demons", "--set Mode=Demons --set Demons/maxIterations=20"},
        {"greedy demons", "--set 'Mode=Greedy Demons' --set 'Greedy Demons/maxIterations=10'"},
    };

    /// One image of a pair as values on the pair's grid, with its pose.
    struct Volume
    {
      // In the flat order that voxelOf() takes apart: x runs fastest, then y, then z.
      std::vector<double> values;
      Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
      // The type the file is written with; the values here are doubles whatever it says.
      // volumeOf() leaves it at Float, so a row whose values exceed the float range has to set it
      // itself.
      PixelType type = PixelType::Float;
    };

    struct Pair
    {
      Volume fixed;
      Volume moving;
    };

    // The inverse of index = (z * n + y) * n + x. With n = 16, kBodyVoxel = 2169 gives x = 2169 %
    // 16 = 9, y = 135 % 16 = 7 and z = 2169 / 256 = 8. The product n * n is taken in std::size_t,
    // so the division by it is unsigned like the index.
    Eigen::Vector3i voxelOf(std::size_t i)
    {
      int const n = kGeometry.voxels;
      return {int(i % n), int((i / n) % n), int(i / (std::size_t(n) * n))};
    }

    // True outside a ball of 0.45 * 16 = 7.2 voxels around the grid's centre at (7.5, 7.5, 7.5). A
    // voxel on an outer face is at least 7.5 away, so the background reaches the border on all six
    // sides: (0, 7, 7) is about 7.53 away and far, (1, 7, 7) about 6.54 and near.
    bool farFromTheCentre(std::size_t i)
    {
      Eigen::Vector3d const centre = Eigen::Vector3d::Constant(0.5 * (kGeometry.voxels - 1));
      return (voxelOf(i).cast<double>() - centre).norm() > 0.45 * kGeometry.voxels;
    }

    struct Row
    {
      char const* name;
      // Applied to a fresh pair in memory before the files are written, so the files and the later
      // scoring both see the changed values.
      std::function<void(Pair&)> change;
      /// Per method (demons, greedy demons): empty when the row registers, else the start of the reason it fails.
      char const* demonsFailure;
      char const* greedyFailure;
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // Row. Without it a failing row would be printed as the bytes of the struct.
    void PrintTo(Row const& row, std::ostream* out)
    {
      *out << row.name;
    }

    /// The voxel near the centre of the body: inside it, where forces act.
    constexpr std::size_t kBodyVoxel = (8 * 16 + 7) * 16 + 9;

    Row const kRows[] = {
        {"OneNaNVoxelInTheMovingImage", [](Pair& p) { p.moving.values[kBodyVoxel] = kNaN; }, nullptr, nullptr},
        {"OneInfiniteVoxelInTheMovingImage", [](Pair& p) { p.moving.values[kBodyVoxel] = kInf; }, nullptr, nullptr},
        {"OneNaNVoxelInTheFixedImage", [](Pair& p) { p.fixed.values[kBodyVoxel] = kNaN; }, nullptr, nullptr},
        {"ValuesOf1e300InTheMovingImage",
         [](Pair& p)
         {
           // A float ends near 3.4e38, so the file has to be double for these values to stay
           // finite: an intensity of 100 becomes 1e300. Only the demons are expected to fail on
           // them; the greedy demons have to register.
           p.moving.type = PixelType::Double;
           for (double& v : p.moving.values)
             v *= 1e298;
         },
         "The intensities of the fixed image (largest magnitude", nullptr},
        {"ANaNBackgroundInTheMovingImage",
         [](Pair& p)
         {
           // Only the ball around the centre keeps its values. The score skips the voxels made NaN
           // here, so it rests on the body alone.
           for (std::size_t i = 0; i < p.moving.values.size(); ++i)
             if (farFromTheCentre(i))
               p.moving.values[i] = kNaN;
         },
         nullptr, nullptr},
        {"ANaNBackgroundInTheFixedImage",
         [](Pair& p)
         {
           for (std::size_t i = 0; i < p.fixed.values.size(); ++i)
             if (farFromTheCentre(i))
               p.fixed.values[i] = kNaN;
         },
         nullptr, nullptr},
        {"AnAllZeroMovingImage", [](Pair& p) { std::ranges::fill(p.moving.values, 0.0); },
         "The moving image is constant (every finite voxel is 0): there is nothing to register",
         "The moving image is constant (every finite voxel is 0): there is nothing to register"},
        {"AConstantFixedImage", [](Pair& p) { std::ranges::fill(p.fixed.values, 7.0); },
         "The fixed image is constant (every finite voxel is 7): there is nothing to register",
         "The fixed image is constant (every finite voxel is 7): there is nothing to register"},
        {"Images300MmApart", [](Pair& p) { p.moving.matrix(0, 3) = -300.0; },
         "The fixed image and the moving image do not overlap", "The fixed image and the moving image do not overlap"},
    };

    // Serves the phantom's images and the deformed image read back from disk alike, which makes
    // their values comparable index by index. It relies on the flat index of valueDouble() running
    // in the same order as voxelOf().
    Volume volumeOf(SharedImage const& image)
    {
      Volume volume;
      MemImage const& pixels = *image.mem();
      for (std::size_t i = 0; i < pixels.descriptor().numberOfElements(); ++i)
        volume.values.push_back(pixels.valueDouble(i));
      volume.matrix = image.matrix();
      return volume;
    }

    /// Pearson correlation of the voxels where all three images are finite, each image divided by its largest
    /// magnitude first, so that values of 1e300 square without overflow.
    double correlationWhereFinite(std::vector<double> const& a, std::vector<double> const& b,
                                  std::vector<double> const& c)
    {
      // The largest finite magnitude. Infinite values are left out, since dividing by one would
      // turn the finite values into zeros; an image of zeros gets 1 so that the division stays
      // defined.
      auto const largest = [](std::vector<double> const& values)
      {
        double result = 0.0;
        for (double v : values)
          if (std::isfinite(v))
            result = std::max(result, std::abs(v));
        return result > 0.0 ? result : 1.0;
      };
      double const sa = largest(a);
      double const sb = largest(b);
      // Running sums for a single pass: the count, the sums of x and y, of their squares and of
      // their product.
      double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (std::size_t i = 0; i < a.size(); ++i)
      {
        // `c` takes part only in this mask, never in the sums. All three vectors are read with the
        // indices of `a`, so they need the same length.
        if (!std::isfinite(a[i]) || !std::isfinite(b[i]) || !std::isfinite(c[i]))
          continue;
        double const x = a[i] / sa;
        double const y = b[i] / sb;
        n += 1, sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
      }
      // Covariance and variances are all left undivided by n, as that factor cancels in the
      // quotient. The scales sa and sb cancel too, so the result is that of the unscaled images.
      // Without a common finite voxel n is 0 and the result NaN, which fails the comparison in the
      // test.
      double const cov = sxy - sx * sy / n;
      return cov / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n));
    }

    class DegenerateDenseInputsCommand : public Testing::GlCommandTest<::testing::TestWithParam<Row>>
    {
    protected:
      DegenerateDenseInputsCommand()
        : GlCommandTest("tarvonix-degenerate-dense")
      {
      }

      void SetUp() override
      {
        GlCommandTest::SetUp();
        // A skip or a fatal failure inside the base SetUp() only returns from that function, so it
        // has to be asked for here before the images are built.
        if (IsSkipped() || HasFatalFailure())
          return;
        // The moving image samples the same phantom through the warp, so the two differ by a known
        // smooth deformation until the row changes one of them.
        Testing::RegistrationPhantom const phantom = Testing::RegistrationPhantom::textured(kGeometry.fieldOfViewMm());
        Testing::SmoothWarp const warp(kGeometry.fieldOfViewMm(), kGeometry.warpMm);
        m_pair.fixed =
            volumeOf(*phantom.sample<float>(kGeometry.size(), kGeometry.spacing(), Eigen::Matrix4d::Identity(), 100.0));
        m_pair.moving = volumeOf(*phantom.sampleThrough<float>(kGeometry.size(), kGeometry.spacing(), warp, 100.0));
      }

      /// Writes `volume` as the NIfTI file `name` in the test's folder; returns its path.
      std::string write(Volume const& volume, std::string const& name)
      {
        ImageDescriptor descriptor(volume.type, kGeometry.voxels, kGeometry.voxels, kGeometry.voxels, 1);
        std::shared_ptr<MemImage> pixels = MemImage::create(descriptor);
        pixels->setSpacing(kGeometry.spacing(), true);
        for (std::size_t i = 0; i < volume.values.size(); ++i)
        {
          // The setter takes coordinates where the values are stored flat, hence the way through
          // voxelOf().
          Eigen::Vector3i const v = voxelOf(i);
          pixels->setValueDouble(volume.values[i], v.x(), v.y(), v.z());
        }
        // The pixels are moved into the set here, so `pixels` is empty afterwards; spacing and
        // values have to be set before, and the pose goes through the set.
        SharedImageSet set(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(pixels))));
        set.get(-1)->setMatrix(volume.matrix);
        std::string const file = path(name);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns a string.
        EXPECT_EQ(ImageFiles::write(set, file), "");
        return file;
      }

      CommandRun run(Method const& method, std::string const& fixed, std::string const& moving,
                     std::string const& output)
      {
        return tarvonix(fmt::format("run Reg.ImageRegistration {} {} {} --output {}", method.settings, quoted(fixed),
                                    quoted(moving), quoted(output)));
      }

      // Built anew for each row, as GoogleTest creates a fixture object per test. Once the row has
      // changed it, it is both what the files are written from and the reference for the score.
      Pair m_pair;
    };
  } // namespace

  TEST_P(DegenerateDenseInputsCommand, RegistersOrFailsWithItsReason)
  {
    Row const& row = GetParam();
    row.change(m_pair);
    std::string const fixed = write(m_pair.fixed, "fixed.nii.gz");
    std::string const moving = write(m_pair.moving, "moving.nii.gz");
    for (std::size_t k = 0; k < std::size(kMethods); ++k)
    {
      Method const& method = kMethods[k];
      SCOPED_TRACE(method.name);
      // One output per method, so that the second cannot be scored on the image the first one
      // left.
      std::string const output = path(fmt::format("out{}", k));
      CommandRun const result = run(method, fixed, moving, output);
      // A null reason means that the row has to register and falls through to the scoring below.
      if (char const* reason = k == 0 ? row.demonsFailure : row.greedyFailure)
      {
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_NE(result.output.find(reason), std::string::npos) << reason << "\n" << result.output;
        EXPECT_EQ(result.output.find("100%"), std::string::npos) << "a refused run shows no bar\n" << result.output;
        continue;
      }
      ASSERT_EQ(result.exitCode, 0) << result.output;
      ImageFiles::ReadResult const deformed = ImageFiles::read(output + "/moving_deformed.nii.gz");
      ASSERT_TRUE(deformed.data) << deformed.error;
      std::vector<double> const& f = m_pair.fixed.values;
      std::vector<double> const& m = m_pair.moving.values;
      std::vector<double> const d = volumeOf(*deformed.data->get(-1)).values;
      // Has to hold before scoring, which indexes all three images alike.
      ASSERT_EQ(d.size(), f.size());
      // The two calls swap the moving and the deformed image between the scored place and the
      // mask, so both correlations cover exactly the same voxels and can be compared.
      double const before = correlationWhereFinite(m, f, d);
      double const after = correlationWhereFinite(d, f, m);
      // With 0.8 before, more than 0.8 + 0.5 * 0.2 = 0.9 is needed after. A fixed threshold would
      // not do, since each row starts from another correlation.
      EXPECT_GT(after, before + 0.5 * (1.0 - before)) << "the deformed image is closer to the fixed one";
    }
  }

  // The row names become part of the test names, so they have to be unique and made of letters,
  // digits and underscores.
  INSTANTIATE_TEST_SUITE_P(Rows, DegenerateDenseInputsCommand, ::testing::ValuesIn(kRows),
                           [](auto const& info) { return std::string(info.param.name); });

  class DegenerateDenseInputsRefusal : public Testing::GlCommandTest<>
  {
  protected:
    DegenerateDenseInputsRefusal()
      : GlCommandTest("tarvonix-degenerate-refusal")
    {
    }
  };

  TEST_F(DegenerateDenseInputsRefusal, AnImageWithoutAFiniteVoxelIsRefusedBeforeTheRunNamingItsFile)
  {
    // Writes an 8 x 8 x 8 image filled with one value and returns its path. The index is taken
    // apart as in voxelOf(), with the side written out: 75 becomes (3, 1, 1).
    auto const imageOf = [&](double value, std::string const& name)
    {
      std::shared_ptr<MemImage> pixels = MemImage::create(ImageDescriptor(PixelType::Float, 8, 8, 8, 1));
      for (std::size_t i = 0; i < pixels->descriptor().numberOfElements(); ++i)
        pixels->setValueDouble(value, int(i % 8), int((i / 8) % 8), int(i / 64));
      SharedImageSet set(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(pixels))));
      EXPECT_EQ(ImageFiles::write(set, path(name)), "");
      return path(name);
    };
    // Constant as well, which the table above expects to end with exit 1. Exit 3 below therefore
    // also shows that the search for a finite voxel comes before the check for constant images.
    std::string const finite = imageOf(1.0, "finite.nii.gz");
    std::string const allNaN = imageOf(kNaN, "allnan.nii.gz");
    std::string const allInfinite = imageOf(-kInf, "allinfinite.nii.gz");
    // Each side is refused once: the moving image for NaN, the fixed one for negative infinity.
    // The first element spells out std::tuple to settle the type of the list, so the second can be
    // bare braces.
    for (auto const& [fixed, moving, refused] :
         {std::tuple{finite, allNaN, allNaN}, {allInfinite, finite, allInfinite}})
      for (Method const& method : kMethods)
      {
        SCOPED_TRACE(std::string(method.name) + " refusing " + refused);
        CommandRun const result =
            tarvonix(fmt::format("run Reg.ImageRegistration {} {} {} --output {}", method.settings, quoted(fixed),
                                 quoted(moving), quoted(path("out"))));
        EXPECT_EQ(result.exitCode, 3) << result.output;
        // The path directly in front of the words ties the message to the bad file, not merely to
        // one of the two.
        EXPECT_NE(result.output.find(refused + " has no finite voxel (all are NaN or infinite)"), std::string::npos)
            << result.output;
      }
  }

  TEST_F(DegenerateDenseInputsRefusal, TheDemonsProgressBarIsLabelledAndReachesHundredPercent)
  {
    Testing::RegistrationPhantom const phantom = Testing::RegistrationPhantom::textured(kGeometry.fieldOfViewMm());
    Testing::SmoothWarp const warp(kGeometry.fieldOfViewMm(), kGeometry.warpMm);
    SharedImageSet const fixed(std::shared_ptr<SharedImage>(
        phantom.sample<float>(kGeometry.size(), kGeometry.spacing(), Eigen::Matrix4d::Identity(), 100.0)));
    SharedImageSet const moving(
        std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(kGeometry.size(), kGeometry.spacing(), warp, 100.0)));
    ASSERT_EQ(ImageFiles::write(fixed, path("fixed.nii.gz")), "");
    ASSERT_EQ(ImageFiles::write(moving, path("moving.nii.gz")), "");
    for (Method const& method : kMethods)
    {
      SCOPED_TRACE(method.name);
      // Off a terminal the bar is a line at the start, at each tenth and at the end.
      CommandRun const result = tarvonix(fmt::format("run Reg.ImageRegistration {} {} {}", method.settings,
                                                     quoted(path("fixed.nii.gz")), quoted(path("moving.nii.gz"))));
      ASSERT_EQ(result.exitCode, 0) << result.output;
      // A bar is recognised by its opening bracket after a space and by the percent sign at the
      // end of the line; other output is passed over.
      std::vector<std::string> bars;
      for (std::string const& line : Testing::shownLines(result.output))
        if (line.find(" [") != std::string::npos && line.ends_with('%'))
          bars.push_back(line);
      // Stops here on too few lines, since front() and back() need a non-empty vector and the
      // first and last bar are expected to differ.
      ASSERT_GE(bars.size(), 2u) << result.output;
      EXPECT_TRUE(bars.front().starts_with("Registering... [")) << bars.front();
      for (std::string const& bar : bars)
        EXPECT_TRUE(bar.starts_with("Registering")) << "every line is labelled: " << bar;
      // The settings in kMethods name no number of levels, so the 2 comes from what the program
      // chooses for this run by itself.
      EXPECT_TRUE(bars.back().starts_with("Registering level 2 of 2... [")) << bars.back();
      EXPECT_TRUE(bars.back().ends_with("] 100%")) << bars.back();
    }
  }
} // namespace DegenerateDenseInputsCommandTestFile
