// SPDX-License-Identifier: Apache-2.0
// Every measure on both devices against its plain reference (MeasureReference.h: the definition evaluated pixel by
// pixel and patch by patch in double precision), on real images as real pairs come: brain slices of all three planes
// and a crop of the brain volume, each with a background of exact 0, of the residue a resampling leaves (±1e-9 of the
// range, single-precision rounding, for two images; ±1e-15, double rounding, for the others) and of scanner-like
// noise (1–3 % of the range), stored as the values times 1e-6, 1 and 1e6 and plus 1e4, at poses drawn across what a
// registration visits: near the truth and up to 25 mm and 25° off, where much of the moving image lies outside the
// fixed one (the scale variants at the far pose alone). For each measure, device, background, variant and pose:
// - the measure has a value there, in the measure's range, and the class that ran is the device's twin;
// - at ×1 and +1e4 it agrees with the reference within a tolerance that half a pixel of shift exceeds many times
//   (checked per image), which a kernel that samples, sums or judges a patch otherwise cannot meet;
// - ×1e-6 and ×1e6 give the value of ×1, since none of these measures depends on the values' scale (SAD and SSD
//   carry the images' unit: their mean difference scales with it).
// The draws come from a seed printed at the start and named in every failure (TARVONIX_REFERENCE_SEED replays
// another); a failure names the image, the background, the variant and the pose. TARVONIX_REFERENCE_VERBOSE=1 prints
// every value beside its reference.
//
// The CPU LNCC once summed each patch from running sums of B² along whole rows, whose rounding swamped the spread of
// a background of resampling residue: such patches scored correlations far beyond 1 (93.9 on a resampled slice), and
// a registration ended where it started with exit 0. A patch now counts as constant by one rule on both devices,
// relative to the image's range (PatchSpreadRule), far above the rounding of either device's sums: the shaders sum
// a patch about its own means, the CPU twin keeps running sums in double precision of the values less the middle of
// each image's range.
#include "MeasureReference.h"
#include "PreparedMeasure.h"

#include "Support/BrainSlicePair.h"
#include "Support/RequiredParts.h"

#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace MeasureReferenceTableTestFile
{
  namespace
  {
    using Mode = SimilarityMeasureFactory::Mode;
    namespace Reference = MeasureReference;

    constexpr std::uint64_t kDefaultSeed = 20260613;

    std::uint64_t seed()
    {
      char const* const text = std::getenv("TARVONIX_REFERENCE_SEED");
      return text && *text ? std::strtoull(text, nullptr, 10) : kDefaultSeed;
    }

    struct MeasureRow
    {
      char const* name;
      Mode mode;
      /// Of |measure − reference| (relative to the mean difference 1 − value for SAD and SSD, whose values carry the
      /// images' unit). Single-precision samples and sums left at most 2e-6 (5e-7 for the patch measures) over the
      /// default seed's draws; MI's GPU bins samples interpolated in single precision, which rounds values of 1e4 + v
      /// to some 1e-3 and moves its integer Parzen counts: 2.4e-5.
      double tolerance;
      double lowest;
      double highest;
      std::function<Reference::Value(Reference::Pair const&)> reference;
      /// The twins that exist for the image: LNCC has no CPU twin for volumes, NGF none at all.
      bool cpuForSlices = true;
      bool cpuForVolumes = true;
      /// Whether the value carries the images' unit (to this power) rather than being free of their scale.
      int unitPower = 0;
      /// MI keeps the value ranges of the first images it evaluated: it is prepared afresh for every pair.
      bool keepsRanges = false;
    };

    std::vector<MeasureRow> const& measureRows()
    {
      constexpr int p = 3;
      static std::vector<MeasureRow> const rows = {
          {"LNCC", Mode::LNCC, 1e-5, -1.0, 1.0, [](auto const& pair) { return Reference::lncc(pair, p); }, true, false},
          {"LC2", Mode::LC2, 1e-5, 0.0, 1.0, [](auto const& pair) { return Reference::lc2(pair, p); }},
          {"SSIM", Mode::SSIM, 1e-5, -1.0, 1.0, [](auto const& pair) { return Reference::ssim(pair, p); }},
          {"NCC", Mode::NCC, 1e-5, 0.0, 1.0, Reference::ncc},
          {"SAD", Mode::SAD, 1e-5, -HUGE_VAL, 1.0, Reference::sad, true, true, 1},
          {"SSD", Mode::SSD, 1e-5, -HUGE_VAL, 1.0, Reference::ssd, true, true, 2},
          {"MI", Mode::MI, 1e-4, 0.0, std::log(256.0), Reference::mi, true, true, 0, true},
          {"NGF", Mode::NGF, 1e-5, 0.0, 1.0, Reference::ngf, false, false},
      };
      return rows;
    }

    /// The image pair of a row: a slice of a plane, or a crop of the volume, and the pose it was sampled under.
    struct ImageRow
    {
      char const* name;
      std::function<BrainPair(BrainVolumes const&)> make;
      /// The residue a resampling left, as a share of the range: 1e-9 (single-precision rounding) or 1e-15 (double).
      double residueShare = 1e-9;
      bool volume = false;
    };

    /// A crop of the T1 volume at the head's edge (a fifth of it background), 32 × 32 × 16 voxels, and the same
    /// crop turned by 6° and shifted by (3, −2, 1) mm.
    BrainPair volumeCrop(BrainVolumes const& volumes)
    {
      if (!volumes.error.empty())
        return BrainPair{nullptr, nullptr, nullptr, Eigen::Matrix4d::Zero(), volumes.error};
      auto const crop = [](MemImage const& source)
      {
        constexpr int x0 = 2;
        constexpr int y0 = 68;
        constexpr int z0 = 82;
        constexpr int side = 32;
        constexpr int slices = 16;
        auto image = TypedImage<float>::create(side, side, slices, 1);
        image->setSpacing(Eigen::Vector3d::Ones(), true);
        ImageDescriptor const& d = source.descriptor();
        for (int z = 0; z < slices; ++z)
          for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
              image->setValue(static_cast<float>(d.storedToOriginal(source.valueDouble(x0 + x, y0 + y, z0 + z))), x, y,
                              z);
        return image;
      };
      std::unique_ptr<TypedImage<float>> const fixed = crop(*volumes.t1);
      std::unique_ptr<TypedImage<float>> const brain = crop(*volumes.extracted);
      return BrainPairDetail::make(*fixed, *brain, BrainVariant::Unit, Eigen::Vector3d(15.5, 15.5, 7.5),
                                   Eigen::Vector3d(3.0, -2.0, 1.0), 6.0);
    }

    std::vector<ImageRow> const& imageRows()
    {
      static std::vector<ImageRow> const rows = {
          {"axial slice 90",
           [](BrainVolumes const& v) {
             return brainSlicePair(v, {BrainPlane::Axial, 90});
           },
           1e-9},
          {"coronal slice 110",
           [](BrainVolumes const& v) {
             return brainSlicePair(v, {BrainPlane::Coronal, 110, -6.0, {5.0, 8.0}});
           },
           1e-15},
          {"sagittal slice 80",
           [](BrainVolumes const& v) {
             return brainSlicePair(v, {BrainPlane::Sagittal, 80, -4.0, {-6.0, -5.0}});
           },
           1e-9},
          {"volume crop 32 × 32 × 16", volumeCrop, 1e-15, true},
      };
      return rows;
    }

    /// What the background (and the rest) of both images holds besides the T1 values.
    enum class Background
    {
      Zero,
      Residue,
      Noise,
    };

    constexpr std::array<Background, 3> kBackgrounds = {Background::Zero, Background::Residue, Background::Noise};

    struct VariantRow
    {
      char const* name;
      double factor;
      double offset;
    };

    constexpr std::array<VariantRow, 4> kVariants = {VariantRow{"x1e-6", 1e-6, 0.0}, VariantRow{"x1", 1.0, 0.0},
                                                     VariantRow{"x1e6", 1e6, 0.0}, VariantRow{"+1e4", 1.0, 1e4}};
    constexpr std::size_t kUnit = 1;
    constexpr std::size_t kOffset = 3;
    /// The far pose: the scale variants are evaluated there alone, which is where a kernel that judges a patch of
    /// the background otherwise than by the image's range goes wrong (the near pose adds nothing the ×1 variant
    /// does not show, and halves the test's time).
    constexpr std::size_t kFar = 1;

    bool evaluatedAt(std::size_t variant, std::size_t pose)
    {
      return variant == kUnit || variant == kOffset || pose == kFar;
    }

    /// The T1 values of both images with a background drawn from `random`, in double precision.
    struct Values
    {
      std::vector<double> fixed;
      std::vector<double> moving;
      std::string description;
    };

    std::vector<double> valuesOf(MemImage const& image)
    {
      std::vector<double> values(image.descriptor().numberOfPixels());
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = image.valueDouble(i);
      return values;
    }

    Values withBackground(BrainPair const& pair, Background background, double residueShare, std::mt19937_64& random)
    {
      Values values{valuesOf(*pair.fixed->mem()), valuesOf(*pair.moving->mem()), {}};
      auto const [lo, hi] = Reference::extentOf(*pair.fixed->mem());
      double const range = hi - lo;
      std::uniform_real_distribution<double> uniform(-1.0, 1.0);
      auto const each = [&](auto const& change)
      {
        for (double& v : values.fixed)
          v = change(v);
        for (double& v : values.moving)
          v = change(v);
      };
      switch (background)
      {
      case Background::Zero:
        values.description = "a background of exact 0";
        break;
      case Background::Residue:
        // What a resampling leaves: rounding of about this share of the range on every voxel, which survives the
        // float storage only where the value is 0.
        each([&](double v) { return v + residueShare * range * uniform(random); });
        values.description = fmt::format("a residue of ±{:g} of the range", residueShare);
        break;
      case Background::Noise:
      {
        // Magnitude images of complex Gaussian noise: Rician, positive in the background.
        double const share = std::uniform_real_distribution<double>(0.01, 0.03)(random);
        std::normal_distribution<double> noise(0.0, share * range);
        each(
            [&](double v)
            {
              double const re = v + noise(random);
              double const im = noise(random);
              return std::sqrt(re * re + im * im);
            });
        values.description = fmt::format("Rician noise of {:.1f} % of the range", 100.0 * share);
        break;
      }
      }
      return values;
    }

    /// A float image of `grid`'s size and spacing holding `values` times the variant's factor plus its offset.
    std::unique_ptr<SharedImage> stored(MemImage const& grid, std::vector<double> const& values,
                                        VariantRow const& variant)
    {
      auto image = TypedImage<float>::create(grid.width(), grid.height(), grid.slices(), 1);
      image->setSpacing(grid.spacing(), true);
      float* out = image->pointer();
      for (double v : values)
        *out++ = static_cast<float>(v * variant.factor + variant.offset);
      return std::make_unique<SharedImage>(std::move(image));
    }

    struct DrawnPose
    {
      Eigen::Matrix4d matrix;
      std::string description;
    };

    /// Poses of the moving image around the truth: one near it (up to 2 mm and 2°) and one far (up to 25 mm and
    /// 25°), turned about the z axis (volumes a little about x and y too) and shifted in the slice's plane (volumes up
    /// to 6 mm across the slices).
    std::vector<DrawnPose> drawPoses(Eigen::Matrix4d const& truth, bool volume, std::mt19937_64& random)
    {
      std::vector<DrawnPose> poses;
      for (double reach : {2.0, 25.0})
      {
        std::uniform_real_distribution<double> share(-1.0, 1.0);
        double const turn = reach * share(random);
        double const angle = std::uniform_real_distribution<double>(0.0, 2.0 * std::numbers::pi)(random);
        double const length = reach * std::sqrt(std::uniform_real_distribution<double>(0.0, 1.0)(random));
        Eigen::Vector3d shift(length * std::cos(angle), length * std::sin(angle), 0.0);
        Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
        if (volume)
        {
          shift.z() = std::min(reach, 6.0) * share(random);
          axis = Eigen::Vector3d(0.2 * share(random), 0.2 * share(random), 1.0).normalized();
        }
        Eigen::Affine3d const offset =
            Eigen::Translation3d(shift) * Eigen::AngleAxisd(turn * std::numbers::pi / 180.0, axis);
        poses.push_back({truth * offset.matrix(), fmt::format("{:.1f}° and ({:.1f}, {:.1f}, {:.1f}) mm off the truth",
                                                              turn, shift.x(), shift.y(), shift.z())});
      }
      return poses;
    }

    /// Fixed pixel → moving pixel at the moving image's current pose.
    Eigen::Matrix4d fixedToMovingPixels(SharedImage const& fixed, SharedImage const& moving)
    {
      return moving.descriptor().imageToPixelMatrix() * moving.matrix() * fixed.matrix().inverse() *
             fixed.descriptor().pixelToImageMatrix();
    }

    char const* deviceName(Device device)
    {
      return device == Device::CPU ? "CPU" : "GPU";
    }

    /// The values of one measure on one device: [variant][pose], NaN where it gave none (a failure is added).
    using Table = std::array<std::vector<double>, kVariants.size()>;

    class MeasureReferenceTable : public RegGLTest, public ::testing::WithParamInterface<ImageRow>
    {
    protected:
      static void SetUpTestSuite()
      {
        s_volumes = std::make_unique<BrainVolumes>(BrainVolumes::read());
        std::printf("MeasureReferenceTable: seed %llu (TARVONIX_REFERENCE_SEED replays another)\n",
                    static_cast<unsigned long long>(seed()));
      }
      static void TearDownTestSuite() { s_volumes.reset(); }
      void SetUp() override
      {
        RegGLTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
          return;
        if (!s_volumes->error.empty())
          return reportMissingPart(s_volumes->error);
        Log::ScopedCapture quiet;
        RegAlgorithmFactory::registerSimilarityMeasures();
      }

      static std::unique_ptr<BrainVolumes> s_volumes;
    };
    std::unique_ptr<BrainVolumes> MeasureReferenceTable::s_volumes;

    /// Names the image row in failures rather than dumping its bytes.
    [[maybe_unused]] void PrintTo(ImageRow const& row, std::ostream* out)
    {
      *out << row.name;
    }

    std::string rowName(::testing::TestParamInfo<ImageRow> const& info)
    {
      std::string name = info.param.name;
      name = name.substr(0, name.find(' '));
      return name;
    }
  } // namespace

  TEST_P(MeasureReferenceTable, TwinsAgreeWithThePlainReferenceWhateverTheBackgroundScaleAndPose)
  {
    ImageRow const& imageRow = GetParam();
    BrainPair const base = imageRow.make(*s_volumes);
    ASSERT_TRUE(base) << base.error;
    std::uint64_t const drawn = seed();
    std::mt19937_64 random(drawn + std::hash<std::string>{}(imageRow.name));
    Log::ScopedCapture quiet;

    for (Background background : kBackgrounds)
    {
      Values const values = withBackground(base, background, imageRow.residueShare, random);
      std::vector<DrawnPose> const poses = drawPoses(base.truth, imageRow.volume, random);
      auto const where = [&](std::size_t variant, std::size_t pose)
      {
        return fmt::format("{} with {}, variant {}, pose {} ({}), seed {}", imageRow.name, values.description,
                           kVariants[variant].name, pose, poses[pose].description, drawn);
      };
      std::array<std::shared_ptr<SharedImage>, kVariants.size()> fixedImages;
      std::array<std::unique_ptr<SharedImage>, kVariants.size()> movingImages;
      for (std::size_t v = 0; v < kVariants.size(); ++v)
      {
        fixedImages[v] = stored(*base.fixed->mem(), values.fixed, kVariants[v]);
        movingImages[v] = stored(*base.moving->mem(), values.moving, kVariants[v]);
      }

      for (MeasureRow const& row : measureRows())
      {
        std::vector<Device> devices = {Device::GL};
        if (imageRow.volume ? row.cpuForVolumes : row.cpuForSlices)
          devices.push_back(Device::CPU);
        // The references at ×1 and +1e4 (the scale variants must give the value of ×1); of every variant for the
        // measures whose value carries the unit.
        std::array<std::vector<Reference::Value>, kVariants.size()> references;
        for (Device device : devices)
        {
          Table table;
          std::unique_ptr<PreparedMeasure> prepared;
          for (std::size_t v = 0; v < kVariants.size(); ++v)
          {
            std::string const key = fmt::format("{} on the {}: {}", row.name, deviceName(device), where(v, 0));
            if (!prepared || row.keepsRanges)
            {
              prepared = std::make_unique<PreparedMeasure>(fixedImages[v], movingImages[v]->clone(), row.mode, device);
              ASSERT_TRUE(prepared->setupFailure().empty() && prepared->refusal().empty())
                  << key << ": " << prepared->setupFailure() << prepared->refusal();
              ASSERT_EQ(deviceOf(prepared->measure()), std::optional<Device>(device)) << key << ": another twin ran";
            }
            else
              ASSERT_TRUE(prepared->replaceImages(fixedImages[v], movingImages[v]->clone()))
                  << key << ": " << prepared->setupFailure();
            bool const needsReference = device == devices.front() && (row.unitPower != 0 || v == kUnit || v == kOffset);
            for (std::size_t i = 0; i < poses.size(); ++i)
            {
              if (!evaluatedAt(v, i))
              {
                table[v].push_back(std::nan(""));
                if (needsReference)
                  references[v].push_back(std::nullopt);
                continue;
              }
              prepared->moving().setMatrix(poses[i].matrix);
              PreparedMeasure::Evaluation const e = prepared->evaluate();
              std::string const at = fmt::format("{} on the {}: {}", row.name, deviceName(device), where(v, i));
              EXPECT_TRUE(e.failure.empty() && e.poseFailure.empty()) << at << ": " << e.failure << e.poseFailure;
              EXPECT_TRUE(std::isfinite(e.value) && e.value >= row.lowest && e.value <= row.highest)
                  << at << ": " << e.value << " lies outside the measure's range [" << row.lowest << ", " << row.highest
                  << "]";
              table[v].push_back(e.failure.empty() && e.poseFailure.empty() ? e.value : std::nan(""));
              if (needsReference)
              {
                Reference::Pair const pair{*prepared->measuredFixedImage().mem(), *prepared->moving().mem(),
                                           fixedToMovingPixels(prepared->measuredFixedImage(), prepared->moving())};
                references[v].push_back(row.reference(pair));
              }
            }
          }

          for (std::size_t v = 0; v < kVariants.size(); ++v)
            for (std::size_t i = 0; i < poses.size(); ++i)
            {
              if (!evaluatedAt(v, i))
                continue;
              std::string const at = fmt::format("{} on the {}: {}", row.name, deviceName(device), where(v, i));
              double const value = table[v][i];
              std::size_t const compared = references[v].empty() ? kUnit : v;
              Reference::Value const reference = references[compared][i];
              if (std::getenv("TARVONIX_REFERENCE_VERBOSE"))
                std::printf("%s: %.12g reference %.12g\n", at.c_str(), value, reference.value_or(std::nan("")));
              if (!reference)
              {
                ADD_FAILURE() << at << ": the reference has no value (nothing enters) where the measure gave " << value;
                continue;
              }
              if (row.unitPower != 0)
              {
                EXPECT_NEAR(value, *reference, row.tolerance * std::abs(1.0 - *reference))
                    << at << ": off the reference";
                continue;
              }
              if (references[v].empty())
                // A scale variant: the value of ×1 on the same device, which the reference checks.
                EXPECT_NEAR(value, table[kUnit][i], row.tolerance)
                    << at << ": the value changes with the values' scale (×1 gives " << table[kUnit][i] << ")";
              else
                EXPECT_NEAR(value, *reference, row.tolerance)
                    << at << ": off the reference";
            }
          if (row.unitPower != 0)
          {
            // The mean difference (1 − value) N in the images' unit scales with it.
            auto const difference = [&](std::size_t v, std::size_t i)
            {
              double const unit = Reference::differenceUnit(*fixedImages[v]->mem(), *movingImages[v]->mem());
              return (1.0 - table[v][i]) * std::pow(unit, row.unitPower) / std::pow(kVariants[v].factor, row.unitPower);
            };
            for (std::size_t v : {std::size_t{0}, std::size_t{2}})
              EXPECT_NEAR(difference(v, kFar), difference(kUnit, kFar), row.tolerance * difference(kUnit, kFar))
                  << row.name << " on the " << deviceName(device) << ": " << where(v, kFar)
                  << ": the mean difference does not scale with the values";
          }
        }

        if (background == Background::Zero)
        {
          // The tolerance is tight: half a pixel of shift from the near pose moves the reference by five of them.
          std::shared_ptr<SharedImage> const fixed = fixedImages[kUnit];
          std::unique_ptr<SharedImage> const moving = movingImages[kUnit]->clone();
          std::unique_ptr<SharedImageSet> preprocessed;
          SharedImage const* measured = fixed.get();
          if (row.mode == Mode::LC2)
          {
            SharedImageSet input(fixed);
            LC2Preprocessing filter(&input);
            filter.compute();
            preprocessed = filter.output();
            ASSERT_TRUE(preprocessed && preprocessed->get(0));
            measured = preprocessed->get(0);
          }
          auto const referenceAt = [&](Eigen::Matrix4d const& pose)
          {
            moving->setMatrix(pose);
            return row.reference({*measured->mem(), *moving->mem(), fixedToMovingPixels(*measured, *moving)});
          };
          Eigen::Matrix4d const shifted = poses[0].matrix * Pose::translation(Eigen::Vector3d(0.5, 0.0, 0.0));
          Reference::Value const atPose = referenceAt(poses[0].matrix);
          Reference::Value const halfAPixelOff = referenceAt(shifted);
          ASSERT_TRUE(atPose && halfAPixelOff);
          double const allowed = row.tolerance * (row.unitPower != 0 ? std::abs(1.0 - *atPose) : 1.0);
          EXPECT_GT(std::abs(*atPose - *halfAPixelOff), 5.0 * allowed)
              << row.name << ": " << where(kUnit, 0) << ": half a pixel of shift changes the reference by less than "
              << "five tolerances";
        }
      }
    }
  }

  INSTANTIATE_TEST_SUITE_P(Images, MeasureReferenceTable, ::testing::ValuesIn(imageRows()), rowName);
} // namespace MeasureReferenceTableTestFile
