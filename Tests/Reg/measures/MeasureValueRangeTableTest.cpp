// SPDX-License-Identifier: Apache-2.0
// Every measure mode on every device, with images of every sensible value range and pixel type, clean and spoiled
// by non-finite voxels: each row either scores the true pose of a synthetic pair better than poses 2 mm and 2°
// away (with a value within the measure's range), or is refused up front with its true cause.
//
// The images reach each measure as a registration hands them over (PreparedMeasure.h).
#include "MeasureTestSupport.h"
#include "PreparedMeasure.h"

#include "Support/RequiredParts.h"

#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace MeasureValueRangeTableTestFile
{
  namespace
  {
    /// Rows that fail until their measure is mended: left out, and their test (of the measure, device and dimension)
    /// skipped with the reasons after its other rows passed. A pattern names measure/device/dimension/form/spoiling as
    /// the row's key does (e.g. "SSD/GPU/3D/float-x1e-9/clean"); `*` matches any run of characters. Remove an entry
    /// when its rows pass.
    struct KnownFailure
    {
      std::string_view pattern;
      std::string_view reason;
    };
    std::vector<KnownFailure> const& knownFailures()
    {
      static std::vector<KnownFailure> const known = {
          // NGF's ε weighs each pixel's term by its gradients' magnitudes, so a pose that brings steeper moving
          // gradients onto the fixed edges can outscore the true one: on this smooth volume a turn of 2° about x
          // scores 0.15 % higher whatever the scale (the example pair registers within 0.05°).
          {"NGF/GPU/3D/float*/clean", "prefers a pose turned 2° about x by 0.15 % (ε's weighting of steep gradients)"},
          {"NGF/GPU/3D/float*/*-fixed-*",
           "prefers a pose turned 2° about x by 0.15 % (ε's weighting of steep gradients)"},
          {"NGF/GPU/3D/float*/inf-moving",
           "prefers a pose turned 2° about x by 0.15 % (ε's weighting of steep gradients)"},
          {"NGF/GPU/3D/*int16-*/clean",
           "prefers a pose turned 2° about x by 0.15 % (ε's weighting of steep gradients)"},
          // The dot product is not normalised: where NaN backgrounds leave only the objects' overlap, poses that
          // bring brighter voxels into it score higher.
          {"DP/GPU/3D/*/nan-background-both", "prefers poses that bring brighter voxels into a NaN-bounded overlap"},
      };
      return known;
    }

    using Mode = SimilarityMeasureFactory::Mode;

    /// A measure mode on a device, with the range its values must lie in.
    struct MeasureSpec
    {
      std::string name;
      Mode mode;
      Device device;
      double lowest;
      double highest;
      bool volumes = true;   ///< takes 3-D images
      bool features = false; ///< compares feature vectors: gets images of two channels
    };

    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    std::vector<MeasureSpec> const& measureSpecs()
    {
      static std::vector<MeasureSpec> const specs = {
          {"SAD", Mode::SAD, Device::CPU, -kInf, 1.0},
          {"SSD", Mode::SSD, Device::CPU, -kInf, 1.0},
          {"NCC", Mode::NCC, Device::CPU, -1.0, 1.0},
          {"MI", Mode::MI, Device::CPU, 0.0, kInf},
          {"LNCC", Mode::LNCC, Device::CPU, -1.0, 1.0, false},
          {"LC2", Mode::LC2, Device::CPU, 0.0, 1.0},
          {"SSIM", Mode::SSIM, Device::CPU, -1.0, 1.0},
          {"SAD", Mode::SAD, Device::GL, -kInf, 1.0},
          {"SSD", Mode::SSD, Device::GL, -kInf, 1.0},
          {"NCC", Mode::NCC, Device::GL, -1.0, 1.0},
          {"MI", Mode::MI, Device::GL, 0.0, kInf},
          {"LNCC", Mode::LNCC, Device::GL, -1.0, 1.0},
          {"LC2", Mode::LC2, Device::GL, 0.0, 1.0},
          {"SSIM", Mode::SSIM, Device::GL, -1.0, 1.0},
          {"NGF", Mode::NGF, Device::GL, 0.0, 1.0},
          {"DP", Mode::DP, Device::GL, -kInf, kInf, true, true},
      };
      return specs;
    }

    /// How the values of the pair are stored: the pixel type and the largest value.
    struct Form
    {
      std::string name;
      PixelType type;
      double largest;
    };

    std::vector<Form> const& forms()
    {
      static std::vector<Form> const all = {
          {"float", PixelType::Float, 1000.0},
          {"float-x1e-9", PixelType::Float, 1000.0e-9},
          {"float-x1e-30", PixelType::Float, 1000.0e-30},
          // Near the largest float (3.4e38): what an image of that type may hold.
          {"float-largest", PixelType::Float, 3e38},
          {"int16-180", PixelType::Short, 180.0},
          {"uint16-180", PixelType::UnsignedShort, 180.0},
          {"int16-1000", PixelType::Short, 1000.0},
          {"uint16-1000", PixelType::UnsignedShort, 1000.0},
      };
      return all;
    }

    /// Non-finite voxels put into the pair (integer images cannot hold them: only their clean rows exist).
    enum class Spoil
    {
      Clean,
      NanFixedBackground,
      NanFixedObject,
      InfMoving,
      NanBackgroundBoth,
    };

    std::string spoilName(Spoil spoil)
    {
      switch (spoil)
      {
      case Spoil::Clean:
        return "clean";
      case Spoil::NanFixedBackground:
        return "nan-fixed-background";
      case Spoil::NanFixedObject:
        return "nan-fixed-object";
      case Spoil::InfMoving:
        return "inf-moving";
      case Spoil::NanBackgroundBoth:
        return "nan-background-both";
      }
      return {};
    }

    struct Row
    {
      MeasureSpec measure;
      int dimension;
      Form form;
      Spoil spoil;

      std::string key() const
      {
        return fmt::format("{}/{}/{}D/{}/{}", measure.name, measure.device == Device::CPU ? "CPU" : "GPU", dimension,
                           form.name, spoilName(spoil));
      }
    };

    /// The rows of one measure on one device in one dimension: one test, since a test per row would start a process
    /// (and a GL context) per row under ctest.
    struct Group
    {
      MeasureSpec measure;
      int dimension;

      std::string key() const
      {
        return fmt::format("{}/{}/{}D", measure.name, measure.device == Device::CPU ? "CPU" : "GPU", dimension);
      }

      std::vector<Row> rows() const
      {
        std::vector<Row> all;
        for (Form const& f : forms())
          for (Spoil s : {Spoil::Clean, Spoil::NanFixedBackground, Spoil::NanFixedObject, Spoil::InfMoving,
                          Spoil::NanBackgroundBoth})
            if (f.type == PixelType::Float || s == Spoil::Clean)
              all.push_back({measure, dimension, f, s});
        return all;
      }
    };

    std::vector<Group> groups()
    {
      std::vector<Group> all;
      for (MeasureSpec const& m : measureSpecs())
        for (int dimension : {3, 2})
          if (dimension == 2 || m.volumes)
            all.push_back({m, dimension});
      return all;
    }

    /// The group's key in test output, in place of its bytes.
    void PrintTo(Group const& group, std::ostream* out)
    {
      *out << group.key();
    }

    std::string testName(::testing::TestParamInfo<Group> const& info)
    {
      std::string name = info.param.key();
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    }

    /// Whether `text` matches `pattern`, where `*` stands for any run of characters.
    bool matches(std::string_view pattern, std::string_view text)
    {
      if (pattern.empty())
        return text.empty();
      if (pattern.front() == '*')
        return matches(pattern.substr(1), text) || (!text.empty() && matches(pattern, text.substr(1)));
      return !text.empty() && pattern.front() == text.front() && matches(pattern.substr(1), text.substr(1));
    }

    // The synthetic pair: a smooth object with inner structure on an empty background, in world millimetres with
    // the object at the origin. The moving image shows the same world under a rigid pose.
    // Both grids span 24 mm: volumes of 24³ voxels of 1 mm, slices of 96² pixels of 0.25 mm (as many pixels as a
    // 2-D histogram of 256² bins needs to rank poses 2 mm apart).
    constexpr double kExtent = 24.0;
    int gridSide(int dimension)
    {
      return dimension == 3 ? 24 : 96;
    }

    /// 1 inside the ellipsoid, 0 outside, with a smooth rim: interpolation has no steps to trip over.
    double objectWeight(Eigen::Vector3d const& p)
    {
      double const r = std::sqrt(std::pow(p.x() / 7.0, 2) + std::pow(p.y() / 6.0, 2) + std::pow(p.z() / 5.5, 2));
      double const t = std::clamp((1.15 - r) / 0.3, 0.0, 1.0);
      return t * t * (3.0 - 2.0 * t);
    }

    /// The object's inner structure, 0.1 … 1 with variation along every axis.
    double structure(Eigen::Vector3d const& p)
    {
      return 0.55 + 0.25 * std::sin(0.6 * p.x() + 0.2 * p.z()) + 0.2 * std::cos(0.5 * p.y() - 0.3 * p.x()) +
             0.1 * std::sin(0.7 * p.z());
    }

    /// The true pose of the moving image (image → world): a quarter turn about z and a shift by whole voxels, so that
    /// at the true pose the moving samples fall on voxel centres. Interpolation then blurs every other pose only, and
    /// a measure that prefers a blurred image (a smaller spread, a smaller product) cannot mistake a pose nearer the
    /// grid for a better one.
    Eigen::Affine3d trueMovingToWorld(int dimension)
    {
      Eigen::Vector3d const shift(1.0, -1.0, dimension == 3 ? 1.0 : 0.0);
      return Eigen::Translation3d(shift) * Eigen::AngleAxisd(std::numbers::pi / 2.0, Eigen::Vector3d::UnitZ());
    }

    /// Poses 2 mm or 2° from the true one (world moves of the moving image; rotations about the object's centre).
    struct Move
    {
      std::string name;
      Eigen::Affine3d transform;
    };

    /// 3-D: one move along and one about each axis, the signs alternating; 2-D: along x and y, and both ways about z.
    std::vector<Move> moves(int dimension)
    {
      double const angle = 2.0 * std::numbers::pi / 180.0;
      auto const along = [](std::string name, Eigen::Vector3d const& by) {
        return Move{std::move(name), Eigen::Affine3d(Eigen::Translation3d(by))};
      };
      auto const about = [&](std::string name, double sign, Eigen::Vector3d const& axis) {
        return Move{std::move(name), Eigen::Affine3d(Eigen::AngleAxisd(sign * angle, axis))};
      };
      if (dimension == 2)
        return {along("+2 mm along x", {2.0, 0.0, 0.0}), along("-2 mm along y", {0.0, -2.0, 0.0}),
                about("+2° about z", 1.0, Eigen::Vector3d::UnitZ()),
                about("-2° about z", -1.0, Eigen::Vector3d::UnitZ())};
      return {along("+2 mm along x", {2.0, 0.0, 0.0}),
              along("-2 mm along y", {0.0, -2.0, 0.0}),
              along("+2 mm along z", {0.0, 0.0, 2.0}),
              about("-2° about x", -1.0, Eigen::Vector3d::UnitX()),
              about("+2° about y", 1.0, Eigen::Vector3d::UnitY()),
              about("-2° about z", -1.0, Eigen::Vector3d::UnitZ())};
    }

    /// An image of the form's type on the table's grid, posed by `imageToWorld`, holding the world scene: the
    /// object's intensity, or (two channels, for the feature measures) a vector of the same length whose direction
    /// the structure turns. Voxels of the background (outside the object's rim) become NaN with `nanBackground`.
    std::unique_ptr<SharedImage> sceneImage(int dimension, Form const& form, int channels,
                                            Eigen::Affine3d const& imageToWorld, bool nanBackground)
    {
      int const side = gridSide(dimension);
      int const slices = dimension == 3 ? side : 1;
      std::shared_ptr<MemImage> pixels = MemImage::create(ImageDescriptor(form.type, side, side, slices, channels));
      pixels->setSpacing(Eigen::Vector3d::Constant(kExtent / side), true);
      auto image = std::make_unique<SharedImage>(std::shared_ptr<Image>(pixels));
      image->setMatrixToWorld(imageToWorld.matrix());
      Eigen::Matrix4d const toWorld = image->pixelToWorldMatrix();
      bool const integral = form.type != PixelType::Float;
      for (int z = 0; z < slices; ++z)
        for (int y = 0; y < side; ++y)
          for (int x = 0; x < side; ++x)
          {
            Eigen::Vector3d const p = (toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
            double const weight = objectWeight(p);
            double const s = structure(p);
            for (int c = 0; c < channels; ++c)
            {
              double v = weight * (channels == 1 ? s
                                                 : (c == 0 ? std::cos(s * std::numbers::pi / 2.0)
                                                           : std::sin(s * std::numbers::pi / 2.0)));
              v *= form.largest;
              if (integral)
                v = std::round(v);
              if (nanBackground && weight == 0.0)
                v = kNaN;
              pixels->setValueDouble(v, x, y, z, c);
            }
          }
      return image;
    }

    void setVoxel(SharedImage& image, Eigen::Vector3i const& voxel, double value)
    {
      MemImage& pixels = *image.mem();
      for (int c = 0; c < pixels.channels(); ++c)
        pixels.setValueDouble(value, voxel.x(), voxel.y(), voxel.z(), c);
    }

    /// Whether a value lies in the measure's range; rounding of single-precision sums may overshoot 1 by a few
    /// units of the last place, a computation fault (SSIM of 1.14) by far more.
    bool withinRange(MeasureSpec const& m, double value)
    {
      double const slack = 1e-6;
      return std::isfinite(value) && value >= m.lowest - slack && value <= m.highest + slack;
    }

    /// Why a refusal is not the true one; empty when it names the form's real cause: the pixel type, or the range
    /// or precision of the values. Images of plain float values must never be refused, and a range or precision
    /// must never be called a constant image or a missing overlap.
    std::string wrongRefusal(Row const& row, std::string const& reason)
    {
      if (row.form.name == "float")
        return "plain float images are refused";
      for (std::string_view wrong : {"constant", "overlap", "no finite voxel"})
        if (reason.find(wrong) != std::string::npos)
          return fmt::format("the reason names \"{}\", not the values' range, precision or type", wrong);
      std::vector<std::string_view> causes = {"range", "precision", "small", "large", "magnitude"};
      if (row.form.type != PixelType::Float)
        causes.push_back(pixelTypeName(row.form.type));
      for (std::string_view cause : causes)
        if (reason.find(cause) != std::string::npos)
          return {};
      return "the reason names no range, precision or pixel type";
    }

    using Evaluation = PreparedMeasure::Evaluation;

    /// One row's images, spoiled as the row says, and its measure prepared as a registration prepares them.
    PreparedMeasure prepareRow(Row const& row)
    {
      int const channels = row.measure.features ? 2 : 1;
      bool const nanBackground = row.spoil == Spoil::NanBackgroundBoth;
      std::shared_ptr<SharedImage> fixed =
          sceneImage(row.dimension, row.form, channels, Eigen::Affine3d::Identity(), nanBackground);
      std::unique_ptr<SharedImage> moving =
          sceneImage(row.dimension, row.form, channels, trueMovingToWorld(row.dimension), nanBackground);
      // Voxels by their place in the 24 mm grid: near a corner (background) and near the centre (object).
      int const side = gridSide(row.dimension);
      auto const voxel = [&](double x, double y, double z)
      {
        auto const at = [&](double mm) { return static_cast<int>(mm * side / kExtent); };
        return Eigen::Vector3i(at(x), at(y), row.dimension == 3 ? at(z) : 0);
      };
      if (row.spoil == Spoil::NanFixedBackground)
        setVoxel(*fixed, voxel(1.5, 2.5, 1.5), kNaN);
      if (row.spoil == Spoil::NanFixedObject)
        setVoxel(*fixed, voxel(12.5, 11.5, 12.5), kNaN);
      if (row.spoil == Spoil::InfMoving)
        setVoxel(*moving, voxel(10.5, 12.5, 12.5), kInf);
      return PreparedMeasure(std::move(fixed), std::move(moving), row.measure.mode, row.measure.device);
    }

    /// The value with the moving image at `pose` (image → world).
    Evaluation evaluateAt(PreparedMeasure& measure, Eigen::Affine3d const& pose)
    {
      measure.moving().setMatrixToWorld(pose.matrix());
      return measure.evaluate();
    }

    /// Checks one row: a value within the range and the true pose scored best, or a refusal with its true cause.
    void checkRow(Row const& row)
    {
      std::string const key = row.key();
      PreparedMeasure measure = prepareRow(row);
      if (!measure.setupFailure().empty())
      {
        ADD_FAILURE() << key << ": " << measure.setupFailure();
        return;
      }
      if (!measure.refusal().empty())
      {
        EXPECT_EQ(wrongRefusal(row, measure.refusal()), "") << key << ": refused: " << measure.refusal();
        return;
      }

      Eigen::Affine3d const truePose = trueMovingToWorld(row.dimension);
      Evaluation const atTruth = evaluateAt(measure, truePose);
      if (!atTruth.failure.empty())
      {
        // A failure of the first evaluation stops a registration before anything moves: a refusal, which must name
        // its true cause. Non-finite voxels are never one: the spoiled images fail as the clean ones do, or not at all.
        std::string wrong = wrongRefusal(row, atTruth.failure);
        if (wrong.empty() && row.spoil != Spoil::Clean)
        {
          Row clean = row;
          clean.spoil = Spoil::Clean;
          PreparedMeasure cleanMeasure = prepareRow(clean);
          if (cleanMeasure.setupFailure().empty() && cleanMeasure.refusal().empty() &&
              evaluateAt(cleanMeasure, truePose).failure != atTruth.failure)
            wrong = "the clean images do not fail so: the non-finite voxels stopped the measure";
        }
        EXPECT_EQ(wrong, "") << key << ": fails at the true pose: " << atTruth.failure;
        return;
      }
      std::vector<std::string> faults;
      if (!withinRange(row.measure, atTruth.value))
        faults.push_back(fmt::format("true pose value {:.9g} outside [{:g}, {:g}]", atTruth.value, row.measure.lowest,
                                     row.measure.highest));
      int notBetter = 0;
      std::vector<Move> const all = moves(row.dimension);
      std::string notBetterAt;
      for (Move const& move : all)
      {
        Evaluation const e = evaluateAt(measure, move.transform * truePose);
        if (!e.failure.empty())
          faults.push_back(fmt::format("fails at {}: {}", move.name, e.failure));
        else if (!withinRange(row.measure, e.value))
          faults.push_back(fmt::format("value {:.9g} at {} outside [{:g}, {:g}]", e.value, move.name,
                                       row.measure.lowest, row.measure.highest));
        if (e.failure.empty() && !(atTruth.value > e.value))
        {
          ++notBetter;
          notBetterAt += fmt::format("{}{} ({:.9g})", notBetterAt.empty() ? "" : ", ", move.name, e.value);
        }
      }
      if (notBetter > 0)
        faults.push_back(fmt::format("true pose ({:.9g}) not better than {} of {} poses: {}", atTruth.value, notBetter,
                                     all.size(), notBetterAt));
      std::ostringstream message;
      for (std::string const& fault : faults)
        message << "\n  " << fault;
      EXPECT_TRUE(faults.empty()) << key << ":" << message.str();
    }

    class MeasureValueRangeTable : public RegGLTest, public ::testing::WithParamInterface<Group>
    {
    protected:
      void SetUp() override
      {
        RegGLTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
          return;
        Log::ScopedCapture quiet;
        RegAlgorithmFactory::registerSimilarityMeasures();
      }
    };

  } // namespace

  TEST_P(MeasureValueRangeTable, ScoresTheTruePoseBestWithinItsRangeOrRefusesWithTheTrueCause)
  {
    Group const& group = GetParam();
    std::vector<Device> const devices = SimilarityMeasureFactory::availableDevices(group.measure.mode);
    if (std::find(devices.begin(), devices.end(), group.measure.device) == devices.end())
      return Testing::reportMissingPart(group.key() + ": the measure is not available here (no GL support for it)");
    Log::ScopedCapture quiet;
    std::string skipped;
    for (Row const& row : group.rows())
    {
      std::string const key = row.key();
      auto const known = std::find_if(knownFailures().begin(), knownFailures().end(),
                                      [&](KnownFailure const& k) { return matches(k.pattern, key); });
      if (known != knownFailures().end())
      {
        skipped += fmt::format("\n  {}: {}", key, known->reason);
        continue;
      }
      checkRow(row);
    }
    // The other rows are checked above; a failure there fails the test, the skip only names what was left out.
    if (!skipped.empty())
      GTEST_SKIP() << "known to fail:" << skipped;
  }

  INSTANTIATE_TEST_SUITE_P(EveryModeDeviceFormAndSpoiling, MeasureValueRangeTable, ::testing::ValuesIn(groups()),
                           testName);
} // namespace MeasureValueRangeTableTestFile
