// SPDX-License-Identifier: Apache-2.0
// Degenerate images in the dense registrations, demons and greedy demons, each on the CPU and on the GPU:
//
// - voxels that are NaN or infinite are left out: placed in the far background of the warped textured phantom, cut
//   to exactly 0 beyond a sphere so that no force moves anything there, they must leave the field exactly as the same
//   pair without them does (a step that let one in would turn the field into NaN, a similarity that took one in
//   would end at 0), and the run must log how many it left out. Values beyond single precision (1e298 times the
//   phantom, in double) must register as the pair does at its own scale;
// - images with nothing to compare (constant, all-zero, without a finite voxel, not overlapping) fail with their
//   reason and move nothing;
// - the GPU iterations find the field and similarity of their CPU twins on a pair with NaN voxels inside the body and
//   a NaN background, on a field a fraction of a voxel off the images' grid, so that no sample falls exactly onto a
//   voxel centre (where the two devices may round a position to either side of a NaN voxel).
#include "DemonsTestSupport.h"

#include "Support/ScopedLogLevel.h"

#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"

#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace DenseInputCheckTestFile
{
  namespace
  {
    using R = DemonsImageRegistration;
    constexpr char const* kCategory = R::kCategory;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();

    enum class Method
    {
      Demons,
      Greedy,
    };

    struct DenseRun
    {
      Method method;
      int device;
    };
    DenseRun const kSetups[] = {
        {Method::Demons, R::kDeviceCpu},
        {Method::Demons, R::kDeviceGl},
        {Method::Greedy, R::kDeviceCpu},
        {Method::Greedy, R::kDeviceGl},
    };

    std::string nameOf(DenseRun const& setup)
    {
      return fmt::format("{} on the {}", setup.method == Method::Demons ? "demons" : "greedy demons",
                         setup.device == R::kDeviceCpu ? "CPU" : "GPU");
    }

    struct Outcome
    {
      int status = -1;
      std::shared_ptr<GlDenseDeformation> deformation;
      double similarity = kNaN;
      std::vector<int> levelDevices;
    };

    /// Runs `setup` on the pair with a fixed number of iterations per level: demons 6 (tolAbs 0), greedy demons 4
    /// (fewer than its stop rule needs to look at).
    Outcome registerPair(DenseRun const& setup, SharedImageSet* fixed, SharedImageSet* moving, int levels)
    {
      std::unique_ptr<R> registration;
      if (setup.method == Method::Demons)
      {
        registration = std::make_unique<R>(fixed, moving, false);
        registration->p_maxIterations = 6;
        registration->p_tolAbs = 0.0;
      }
      else
      {
        registration = std::make_unique<GreedyDemonsImageRegistration>(fixed, moving);
        registration->p_maxIterations = 4;
      }
      registration->initializeTransformationModel();
      registration->p_maxLevel = levels;
      registration->p_verbose = false;
      registration->p_device = setup.device;
      registration->compute();
      return {registration->status(), registration->deformation(), registration->bestSimilarityValue(),
              registration->levelDevices()};
    }

    double distanceFromCentre(Eigen::Vector3i const& p, Eigen::Vector3i const& size)
    {
      return (p.cast<double>() - 0.5 * (size - Eigen::Vector3i::Ones()).cast<double>()).norm();
    }

    /// Sets channel 0 of every voxel of `image` for which `where` holds to `value`; returns how many.
    long setVoxels(SharedImage& image, std::function<bool(Eigen::Vector3i const&)> const& where, double value)
    {
      MemImage& pixels = *image.mem();
      ImageDescriptor const& d = pixels.descriptor();
      long count = 0;
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
            if (where({x, y, z}))
            {
              pixels.setValueDouble(value, x, y, z);
              ++count;
            }
      image.setDirtyMem();
      return count;
    }

    /// The image as a double image with every value multiplied by `factor`, pose kept.
    void turnIntoScaledDoubles(SharedImageSet& set, double factor)
    {
      SharedImage const& image = *set.get(-1);
      ImageDescriptor const& d = image.descriptor();
      MemImage const& source = *image.mem();
      std::shared_ptr<SharedImage> const scaled = makeImage<double>(
          d.width, d.height, d.slices, [&](int x, int y, int z) { return factor * source.valueDouble(x, y, z); },
          d.spacing);
      scaled->setMatrix(image.matrix());
      set.clear();
      set.add(scaled);
    }

    /// The warped textured phantom on 20³ voxels of 2 mm, both images cut to exactly 0 farther than `kCutVoxels`
    /// from the centre: there fixed and moving agree, and no force moves anything.
    constexpr double kCutVoxels = 8.0;
    /// Non-finite voxels go farther than this from the centre: every sample that reads one, even through a field of a
    /// voxel, reads only zeros in the pair without them.
    constexpr double kFarVoxels = 13.0;

    struct FarBackgroundPair
    {
      FarBackgroundPair()
      {
        Eigen::Vector3i const size = pair.size;
        for (SharedImageSet* set : {pair.fixed.get(), pair.moving.get()})
          setVoxels(
              *set->get(-1), [&](Eigen::Vector3i const& p) { return distanceFromCentre(p, size) > kCutVoxels; }, 0.0);
      }
      bool isFar(Eigen::Vector3i const& p) const { return distanceFromCentre(p, pair.size) > kFarVoxels; }

      DemonsPair pair{20, 2.0, 2.4};
    };

    /// The largest difference of two fields and the largest displacement of the second, in millimetres.
    std::pair<double, double> largestDifference(GlDenseDeformation const& field, GlDenseDeformation const& reference)
    {
      auto const a = CpuDisplacementField::read(field.displacementField());
      auto const b = CpuDisplacementField::read(reference.displacementField());
      EXPECT_TRUE(a && b && a->voxelCount() == b->voxelCount());
      if (!a || !b || a->voxelCount() != b->voxelCount())
        return {kInf, 0.0};
      double difference = 0.0;
      double largest = 0.0;
      for (std::size_t i = 0; i < b->voxelCount(); ++i)
      {
        // NaN compares false: a field that is not finite counts as infinitely far.
        double const d = ((*a)[i] - (*b)[i]).norm();
        difference = std::isfinite(d) ? std::max(difference, d) : kInf;
        largest = std::max(largest, double((*b)[i].norm()));
      }
      return {difference, largest};
    }

    bool isIdentity(GlDenseDeformation const& deformation)
    {
      MemImage const& field = *deformation.displacementField().mem();
      for (std::size_t i = 0; i < field.descriptor().numberOfElements(); ++i)
        if (field.valueDouble(i) != 0.0)
          return false;
      return true;
    }

    void PrintTo(DenseRun const& run, std::ostream* out)
    {
      *out << nameOf(run);
    }

    class DegenerateDenseInputs : public RegGLTest, public ::testing::WithParamInterface<DenseRun>
    {
    };
  } // namespace

  TEST_P(DegenerateDenseInputs, NonFiniteVoxelsAreLeftOutAndValuesBeyondSinglePrecisionRegisterAtTheirOwnScale)
  {
    struct Case
    {
      char const* name;
      /// Changes the pair; returns the line the run must log, empty for none.
      std::function<std::string(FarBackgroundPair&)> change;
      std::optional<Method> only; ///< the method the row is for, all without
    };
    Case const cases[] = {
        {"a NaN voxel of the moving image",
         [](FarBackgroundPair& p)
         {
           setVoxels(
               *p.pair.moving->get(-1), [](Eigen::Vector3i const& v) { return v == Eigen::Vector3i(1, 2, 1); }, kNaN);
           return std::string("The registration left out 1 non-finite voxel of the moving image");
         },
         std::nullopt},
        {"an infinite voxel of the fixed image",
         [](FarBackgroundPair& p)
         {
           setVoxels(
               *p.pair.fixed->get(-1), [](Eigen::Vector3i const& v) { return v == Eigen::Vector3i(18, 1, 2); }, -kInf);
           return std::string("The registration left out 1 non-finite voxel of the fixed image");
         },
         std::nullopt},
        {"a NaN background of the moving image",
         [](FarBackgroundPair& p)
         {
           long const n = setVoxels(
               *p.pair.moving->get(-1), [&](Eigen::Vector3i const& v) { return p.isFar(v); }, kNaN);
           return fmt::format("The registration left out {} non-finite voxels of the moving image", n);
         },
         std::nullopt},
        {"a NaN background of the fixed image",
         [](FarBackgroundPair& p)
         {
           long const n = setVoxels(
               *p.pair.fixed->get(-1), [&](Eigen::Vector3i const& v) { return p.isFar(v); }, kNaN);
           return fmt::format("The registration left out {} non-finite voxels of the fixed image", n);
         },
         std::nullopt},
        {"both images 1e298 times larger, in double",
         [](FarBackgroundPair& p)
         {
           turnIntoScaledDoubles(*p.pair.fixed, 1e298);
           turnIntoScaledDoubles(*p.pair.moving, 1e298);
           return std::string("The values of the moving image reach a magnitude of");
         },
         Method::Demons},
        {"the moving image 1e298 times larger, in double",
         [](FarBackgroundPair& p)
         {
           turnIntoScaledDoubles(*p.pair.moving, 1e298);
           return std::string("The values of the moving image reach a magnitude of");
         },
         Method::Greedy},
    };
    DenseRun const& setup = GetParam();
    FarBackgroundPair reference;
    Outcome const expected = registerPair(setup, reference.pair.fixed.get(), reference.pair.moving.get(), 1);
    ASSERT_EQ(expected.status, Algorithm::Success);
    expectEveryLevelOn(setup.device, expected.levelDevices);
    for (Case const& c : cases)
    {
      if (c.only && *c.only != setup.method)
        continue;
      SCOPED_TRACE(c.name);
      FarBackgroundPair changed;
      std::string const line = c.change(changed);
      ScopedLogLevel const info(Log::Info);
      Log::ScopedCapture capture;
      Outcome const outcome = registerPair(setup, changed.pair.fixed.get(), changed.pair.moving.get(), 1);
      ASSERT_EQ(outcome.status, Algorithm::Success);
      expectEveryLevelOn(setup.device, outcome.levelDevices);
      EXPECT_TRUE(capture.sink().containsText(line)) << line;
      auto const [difference, largest] = largestDifference(*outcome.deformation, *expected.deformation);
      EXPECT_GT(largest, 0.3 * reference.pair.spacing.x()) << "the run must move the field";
      EXPECT_LT(difference, 1e-5 * largest) << "largest displacement " << largest << " mm";
      EXPECT_TRUE(std::isfinite(outcome.similarity));
      // The similarity leaves out what the reference pair counts as agreeing zeros: close, not equal.
      EXPECT_NEAR(outcome.similarity, expected.similarity, 0.02);
    }
  }

  TEST_P(DegenerateDenseInputs, ImagesWithNothingToCompareFailWithTheirReasonAndMoveNothing)
  {
    struct Case
    {
      char const* name;
      std::function<void(DemonsPair&)> change;
      char const* reason;
      std::optional<Method> only;
    };
    auto const everywhere = [](Eigen::Vector3i const&) { return true; };
    Case const cases[] = {
        {"a constant fixed image", [&](DemonsPair& p) { setVoxels(*p.fixed->get(-1), everywhere, 7.0); },
         "The fixed image is constant (every finite voxel is 7): there is nothing to register", std::nullopt},
        {"an all-zero moving image", [&](DemonsPair& p) { setVoxels(*p.moving->get(-1), everywhere, 0.0); },
         "The moving image is constant (every finite voxel is 0): there is nothing to register", std::nullopt},
        {"a moving image without a finite voxel",
         [&](DemonsPair& p) { setVoxels(*p.moving->get(-1), everywhere, kNaN); },
         "The moving image has no finite voxel (all are NaN or infinite): there is nothing to register", std::nullopt},
        {"a constant image beside a NaN background",
         [&](DemonsPair& p)
         {
           setVoxels(*p.moving->get(-1), everywhere, 3.0);
           setVoxels(
               *p.moving->get(-1), [](Eigen::Vector3i const& v) { return v.x() < 4; }, kNaN);
         },
         "The moving image is constant (every finite voxel is 3): there is nothing to register", std::nullopt},
        {"images 300 mm apart",
         [](DemonsPair& p)
         {
           Eigen::Matrix4d moved = p.moving->get(-1)->matrix();
           moved(0, 3) -= 300.0;
           p.moving->get(-1)->setMatrix(moved);
         },
         "The fixed image and the moving image do not overlap: no voxel of the fixed image meets a finite voxel of "
         "the moving image",
         std::nullopt},
        {"finite halves that do not meet",
         [](DemonsPair& p)
         {
           setVoxels(
               *p.fixed->get(-1), [](Eigen::Vector3i const& v) { return v.x() >= 8; }, kNaN);
           setVoxels(
               *p.moving->get(-1), [](Eigen::Vector3i const& v) { return v.x() < 10; }, kNaN);
         },
         "The fixed image and the moving image do not overlap: no voxel of the fixed image meets a finite voxel of "
         "the moving image",
         std::nullopt},
        {"intensities 1e298 apart for a force that compares them",
         [](DemonsPair& p) { turnIntoScaledDoubles(*p.moving, 1e298); },
         "The intensities of the fixed image (largest magnitude", Method::Demons},
    };
    DenseRun const& setup = GetParam();
    for (Case const& c : cases)
    {
      if (c.only && *c.only != setup.method)
        continue;
      SCOPED_TRACE(c.name);
      DemonsPair pair(16, 2.0, 2.4);
      c.change(pair);
      Log::ScopedCapture capture;
      Outcome const outcome = registerPair(setup, pair.fixed.get(), pair.moving.get(), 1);
      EXPECT_EQ(outcome.status, Algorithm::Error);
      bool logged = false;
      for (Log::Record const& record : capture.sink().records())
        logged = logged ||
                 (record.level == Log::Error && record.category == kCategory && record.message.starts_with(c.reason));
      EXPECT_TRUE(logged) << c.reason;
      ASSERT_TRUE(outcome.deformation);
      EXPECT_TRUE(isIdentity(*outcome.deformation)) << "nothing moved";
      EXPECT_TRUE(outcome.levelDevices.empty()) << "no level ran";
    }
  }

  INSTANTIATE_TEST_SUITE_P(MethodsAndDevices, DegenerateDenseInputs, ::testing::ValuesIn(kSetups),
                           [](auto const& info)
                           {
                             return std::string(info.param.method == Method::Demons ? "Demons" : "GreedyDemons") +
                                    (info.param.device == R::kDeviceCpu ? "OnTheCpu" : "OnTheGpu");
                           });

  TEST_F(RegGLTest, TheGpuDenseIterationsFindTheFieldOfTheirCpuTwinsOnAPairWithNaNVoxels)
  {
    auto const pairWithNaNs = []
    {
      auto pair = std::make_unique<DemonsPair>(24, 2.0, 2.4);
      SharedImage& moving = *pair->moving->get(-1);
      for (Eigen::Vector3i const& v : {Eigen::Vector3i(12, 11, 12), Eigen::Vector3i(8, 14, 10)})
        setVoxels(
            moving, [&](Eigen::Vector3i const& p) { return p == v; }, kNaN);
      setVoxels(
          *pair->fixed->get(-1), [](Eigen::Vector3i const& p) { return p == Eigen::Vector3i(13, 9, 12); }, kInf);
      Eigen::Vector3i const size = pair->size;
      setVoxels(
          *pair->fixed->get(-1), [&](Eigen::Vector3i const& p) { return distanceFromCentre(p, size) > 14.0; }, kNaN);
      // The field off both images' grid by a fraction of a voxel, so that no sample falls onto a voxel centre.
      ImageDescriptor grid(PixelType::Float, size.x(), size.y(), size.z(), 3);
      grid.spacing = pair->spacing;
      Eigen::Matrix4d pose = moving.matrix();
      pose.block<3, 1>(0, 3) += Eigen::Vector3d(0.74, -0.46, 0.3);
      pair->moving->setDeformation(std::make_shared<GlDenseDeformation>(grid, pose), -1);
      return pair;
    };
    for (Method const method : {Method::Demons, Method::Greedy})
    {
      SCOPED_TRACE(method == Method::Demons ? "demons" : "greedy demons");
      auto const onGpu = pairWithNaNs();
      auto const onCpu = pairWithNaNs();
      Outcome const gpu = registerPair({method, R::kDeviceGl}, onGpu->fixed.get(), onGpu->moving.get(), 2);
      Outcome const cpu = registerPair({method, R::kDeviceCpu}, onCpu->fixed.get(), onCpu->moving.get(), 2);
      ASSERT_EQ(gpu.status, Algorithm::Success);
      ASSERT_EQ(cpu.status, Algorithm::Success);
      expectEveryLevelOn(R::kDeviceGl, gpu.levelDevices);
      expectEveryLevelOn(R::kDeviceCpu, cpu.levelDevices);
      auto const [difference, largest] = largestDifference(*cpu.deformation, *gpu.deformation);
      EXPECT_GT(largest, 0.8 * onGpu->spacing.x()) << "the run must move the field by a good part of a voxel";
      // The tolerances of the twin tests without NaN voxels.
      EXPECT_LT(difference, (method == Method::Demons ? 1e-4 : 1e-3) * largest)
          << "largest displacement " << largest << " mm";
      EXPECT_NEAR(cpu.similarity, gpu.similarity, method == Method::Demons ? 1e-6 : 1e-5);
    }
  }
} // namespace DenseInputCheckTestFile
