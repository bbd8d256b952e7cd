// SPDX-License-Identifier: Apache-2.0
#include "RegistrationTestSupport.h"

#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Pose.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace LinearImageRegistrationTestFile
{
  namespace
  {
    // One slice gives a 2-D image and more slices a volume. Two sets of the same size hold
    // identical content, as both sample the same pattern.
    std::unique_ptr<SharedImageSet> imageSet(int slices)
    {
      return std::make_unique<SharedImageSet>(
          std::shared_ptr<SharedImage>(makeImage<float>(12, 10, slices, smoothPattern)));
    }

    // All six values are non-zero, so that P·I0 and I0·P differ and a product in the wrong order
    // cannot pass.
    Eigen::Matrix4d const kStart = Pose::eulerToMat(Eigen::Vector3d(5, -3, 2), Eigen::Vector3d(10, 20, -15));

    /// A registration whose last run started at `start` (which sets its initial matrix I0) and moved nothing.
    struct StartedRegistration
    {
      StartedRegistration(int fixedSlices, int affine, Eigen::Matrix4d const& start)
        : fixed(imageSet(fixedSlices))
        , moving(imageSet(fixedSlices))
        , registration(fixed.get(), moving.get())
      {
        registerMeasuresQuietly();
        Properties tree;
        tree.setParam("affine", affine);
        // The affine setting has to be in place before numberOfParameters() is asked below,
        // because it decides the dimension of the optimiser.
        registration.configure(&tree);
        registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
        registration.similarityMeasureFactory().setDevice(Device::CPU);
        // The script is empty, so the run evaluates no point and leaves the moving set where it
        // was.
        registration.setOptimizer(
            std::make_shared<ScriptedOptimizer>(registration.numberOfParameters(), std::vector<std::vector<double>>{}));
        // The pose is set before compute(), which takes the moving set's current pose as I0.
        moving->setMatrix(start);
        registration.compute();
      }

      // Members are initialised in the order of their declaration: both sets must stand before
      // `registration`, whose constructor receives their pointers. On destruction the registration
      // goes first.
      std::unique_ptr<SharedImageSet> fixed;
      std::unique_ptr<SharedImageSet> moving;
      LinearImageRegistration registration;
    };

    struct TransformCase
    {
      char const* name;
      int fixedSlices;
      int affine;
      bool relWorld;
      Eigen::Matrix4d reference; ///< the reference coordinate system R
      std::vector<double> x;     ///< empty: a null parameter pointer
      // The length is passed apart from `x`, so the null pointer case can still claim a valid
      // length of 6 and only the pointer decides the result.
      int n;
      std::function<Eigen::Matrix4d(Eigen::Matrix4d const& i0, std::vector<double> const& x)> expected;
    };

    /// Names the case in test listings instead of dumping its bytes.
    void PrintTo(TransformCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    std::vector<double> const kRigid = {1.5, -2.0, 0.5, 3.0, -4.0, 6.0};
    Eigen::Matrix4d const kIdentity = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d const kShift = Pose::translation(Eigen::Vector3d(10, -20, 5));

    std::vector<TransformCase> transformCases()
    {
      // Null parameters, an unexpected length and zero parameters all have to leave I0 as it is,
      // so these cases share this expectation.
      auto const start = [](Eigen::Matrix4d const& i0, std::vector<double> const&) { return i0; };
      auto const rigid = [](std::vector<double> const& x) { return Pose::eulerToMat(x); };
      std::vector<double> affine12 = {1, 2, 3, 4, 5, 6, 7, -8, 9, 1, -2, 3};
      std::vector<double> raw(16, 0.0);
      // The values run from 1 to 16, all different, so that each misplaced entry shows. They also
      // give a last row of 4, 8, 12, 16, which means the matrix has to be taken as it is, without
      // being forced into an affine form.
      for (int i = 0; i < 16; ++i)
        raw[static_cast<std::size_t>(i)] = i + 1;
      // With the identity as reference R, relWorld picks the side on which the parameters act:
      // P·I0 when false and I0·P when true. With any other R both settings have to give
      // I0·R·P·R⁻¹, which is why the two translated cases share one formula.
      return {
          {"a null parameter vector gives the start pose", 4, 0, false, kIdentity, {}, 6, start},
          {"an unexpected length gives the start pose", 4, 0, false, kIdentity, {1, 2, 3, 4, 5}, 5, start},
          {"zero parameters keep the start pose", 4, 0, false, kIdentity, std::vector<double>(6, 0.0), 6, start},
          {"identity reference and relWorld false act in image coordinates", 4, 0, false, kIdentity, kRigid, 6,
           [&](Eigen::Matrix4d const& i0, std::vector<double> const& x) { return Eigen::Matrix4d(rigid(x) * i0); }},
          {"identity reference and relWorld true act in world coordinates", 4, 0, true, kIdentity, kRigid, 6,
           [&](Eigen::Matrix4d const& i0, std::vector<double> const& x) { return Eigen::Matrix4d(i0 * rigid(x)); }},
          {"a translated reference conjugates with relWorld false", 4, 0, false, kShift, kRigid, 6,
           [&](Eigen::Matrix4d const& i0, std::vector<double> const& x)
           { return Eigen::Matrix4d(i0 * kShift * rigid(x) * kShift.inverse()); }},
          {"a translated reference conjugates alike with relWorld true", 4, 0, true, kShift, kRigid, 6,
           [&](Eigen::Matrix4d const& i0, std::vector<double> const& x)
           { return Eigen::Matrix4d(i0 * kShift * rigid(x) * kShift.inverse()); }},
          {"three values are a planar rigid pose",
           1,
           0,
           false,
           kIdentity,
           {2, -3, 30},
           3,
           [](Eigen::Matrix4d const& i0, std::vector<double> const& x) {
             // The three values are the shifts along x and y and the turn about z: {2, -3, 30}
             // moves by (2, -3, 0) and turns by 30 degrees in the plane.
             return Eigen::Matrix4d(Pose::eulerToMat(Eigen::Vector3d(x[0], x[1], 0), Eigen::Vector3d(0, 0, x[2])) * i0);
           }},
          {"six values with affine set on a 2-D pair are a planar affine pose", 1, 1, false, kIdentity, kRigid, 6,
           [](Eigen::Matrix4d const& i0, std::vector<double> const& x)
           {
             // The same six numbers that make a rigid 3-D pose elsewhere are split differently
             // here: 1.5 and -2 are the shift, 0.5 the turn about z, 3 and -4 the third vector and
             // 6 the first entry of the fourth.
             Eigen::Matrix4d const p =
                 Pose::affineToMat(Eigen::Vector3d(x[0], x[1], 0), Eigen::Vector3d(0, 0, x[2]),
                                   Eigen::Vector3d(x[3], x[4], 0), Eigen::Vector3d(x[5], 0, 0), false);
             return Eigen::Matrix4d(p * i0);
           }},
          {"six values with affine set on volumes are read as planar affine too", 4, 1, false, kIdentity, kRigid, 6,
           [](Eigen::Matrix4d const& i0, std::vector<double> const& x)
           {
             // The expectation equals that of the 2-D pair: with affine set, the length of 6 alone
             // selects the planar reading, and the number of slices plays no part.
             Eigen::Matrix4d const p =
                 Pose::affineToMat(Eigen::Vector3d(x[0], x[1], 0), Eigen::Vector3d(0, 0, x[2]),
                                   Eigen::Vector3d(x[3], x[4], 0), Eigen::Vector3d(x[5], 0, 0), false);
             return Eigen::Matrix4d(p * i0);
           }},
          {"twelve values are a 3-D affine pose", 4, 1, false, kIdentity, affine12, 12,
           [](Eigen::Matrix4d const& i0, std::vector<double> const& x)
           { return Eigen::Matrix4d(Pose::affineToMat(x, false) * i0); }},
          {"sixteen values are the matrix column by column", 4, 0, false, kIdentity, raw, 16,
           [](Eigen::Matrix4d const& i0, std::vector<double> const& x)
           {
             Eigen::Matrix4d p;
             // Column c starts at index 4c, so x[4] = 5 lands in row 0 of column 1, and x[12] to
             // x[14] = 13, 14, 15 form the translation column.
             for (int c = 0; c < 4; ++c)
               for (int r = 0; r < 4; ++r)
                 p(r, c) = x[static_cast<std::size_t>(4 * c + r)];
             return Eigen::Matrix4d(p * i0);
           }},
      };
    }

    // The fixture holds no state; it only gives the parameterised test its name and type, and each
    // case builds its own StartedRegistration.
    class UpdateLinearTransform : public ::testing::TestWithParam<TransformCase>
    {
    };
  } // namespace

  TEST_P(UpdateLinearTransform, ComposesTheParametersWithTheStartPose)
  {
    TransformCase const& c = GetParam();
    StartedRegistration started(c.fixedSlices, c.affine, kStart);
    LinearImageRegistration& registration = started.registration;
    ASSERT_TRUE(registration.initialMatrix().isApprox(kStart)) << "the run took the moving pose as its start";
    // Both settings are made after the run, so they cannot have influenced I0 and act only on the
    // calls below.
    registration.setRelativeToWorld(c.relWorld);
    registration.setReferenceCoordinateSystem(c.reference);

    // An empty vector's data() need not be null, so the null pointer is passed explicitly.
    Eigen::Matrix4d const result = registration.updateLinearTransform(c.n, c.x.empty() ? nullptr : c.x.data());
    Eigen::Matrix4d const expected = c.expected(kStart, c.x);
    EXPECT_TRUE(result.isApprox(expected, 1e-12)) << result << "\nexpected\n" << expected;

    // An evaluation writes the same pose onto the moving set.
    registration.evaluate(c.n, c.x.empty() ? nullptr : c.x.data(), nullptr);
    EXPECT_TRUE(started.moving->matrix().isApprox(expected, 1e-12));
  }

  // gtest accepts only letters, digits and underscores in such names and wants them unique, so the
  // sentences are converted first and have to stay distinct.
  INSTANTIATE_TEST_SUITE_P(All, UpdateLinearTransform, ::testing::ValuesIn(transformCases()),
                           [](auto const& info) { return sentenceName(info.param.name); });

  TEST(LinearImageRegistration, CountsParametersByTheFixedSetsKindAndTheAffineSetting)
  {
    struct Case
    {
      int fixedSlices;
      int affine;
      int parameters;
    };
    // A planar pose takes 3 rigid or 6 affine values, a volume 6 or 12. The settings 1 and 2 both
    // count as affine and give the same numbers. No deformation is involved, so the linear count
    // equals the total.
    for (Case const c : {Case{4, 0, 6}, Case{4, 1, 12}, Case{4, 2, 12}, Case{1, 0, 3}, Case{1, 1, 6}, Case{1, 2, 6}})
    {
      SCOPED_TRACE(::testing::Message() << "slices " << c.fixedSlices << ", affine " << c.affine);
      auto fixed = imageSet(c.fixedSlices);
      auto moving = imageSet(c.fixedSlices);
      LinearImageRegistration registration(fixed.get(), moving.get());
      Properties tree;
      tree.setParam("affine", c.affine);
      registration.configure(&tree);
      EXPECT_EQ(registration.numberOfParameters(), c.parameters);
      EXPECT_EQ(registration.numberOfLinearParameters(), c.parameters);
    }
  }

  TEST(LinearImageRegistration, StartsRigidWithADefaultOptimizerOfThreeOrSixParameters)
  {
    for (int slices : {1, 4})
    {
      auto fixed = imageSet(slices);
      auto moving = imageSet(slices);
      LinearImageRegistration registration(fixed.get(), moving.get());
      ASSERT_TRUE(registration.optimizer());
      // The default optimiser is already sized at construction, before any configure() call, and
      // has to match the rigid pose of the image kind.
      EXPECT_EQ(registration.optimizer()->dimension(), slices == 1 ? 3 : 6);
      EXPECT_FALSE(registration.isAffine());
      EXPECT_FALSE(registration.isDeformable());
    }
  }

  TEST(LinearImageRegistration, ResetRestoresThePoseFromBeforeTheFirstRun)
  {
    registerMeasuresQuietly();
    auto fixed = imageSet(4);
    auto moving = imageSet(4);
    Eigen::Matrix4d const original = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 5));
    moving->setMatrix(original);
    LinearImageRegistration registration(fixed.get(), moving.get());
    registration.similarityMeasureFactory().setDevice(Device::CPU);
    // One evaluation per run, a shift of 1 mm along x.
    std::vector<std::vector<double>> const script = {{1, 0, 0, 0, 0, 0}};
    // Two runs are needed to tell the pose before the first run from the start of the latest one;
    // after a single run both would be the same.
    for (int run = 0; run < 2; ++run)
    {
      registration.setOptimizer(std::make_shared<ScriptedOptimizer>(6, script));
      registration.compute();
    }
    ASSERT_FALSE(moving->matrix().isApprox(original)) << "each run moved the set by 1 mm";
    // After the second run I0 is the original moved by one step, while the moving set itself is
    // two steps away.
    EXPECT_TRUE(registration.initialMatrix().isApprox(Pose::eulerToMat({1, 0, 0, 0, 0, 0}) * original))
        << "the second run started where the first ended";
    // The expected result is the original pose and not I0, which would still be 1 mm off.
    registration.reset();
    EXPECT_TRUE(moving->matrix().isApprox(original));
  }

  TEST(LinearImageRegistration, IsCompatibleWithExactlyTwoImagesOfOneDimension)
  {
    auto volumeA = imageSet(4);
    auto volumeB = imageSet(4);
    auto volumeC = imageSet(4);
    auto planeA = imageSet(1);
    auto planeB = imageSet(1);
    struct Case
    {
      char const* name;
      // The pointers are borrowed from the sets above, which live until the end of the test;
      // several cases share the same set.
      std::vector<Data*> data;
      bool compatible;
    };
    Case const cases[] = {
        {"two volumes", {volumeA.get(), volumeB.get()}, true},
        {"two 2-D images", {planeA.get(), planeB.get()}, true},
        {"three volumes", {volumeA.get(), volumeB.get(), volumeC.get()}, false},
        {"one volume and one 2-D image", {volumeA.get(), planeA.get()}, false},
        {"one volume", {volumeA.get()}, false},
        {"nothing", {}, false},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      DataList const data{c.data};
      EXPECT_EQ(LinearImageRegistration::createCompatible(data, nullptr), c.compatible);
      // The second call hands over an algorithm that the caller owns, so it goes straight into a
      // unique_ptr. On refusal the pointer stays null and there is nothing to delete.
      Algorithm* created = nullptr;
      LinearImageRegistration::createCompatible(data, &created);
      std::unique_ptr<Algorithm> owned(created);
      EXPECT_EQ(owned != nullptr, c.compatible);
      // The cast of a null pointer gives null, so refused cases skip this block, and data[0] and
      // data[1] are read only where two sets exist.
      if (auto* registration = dynamic_cast<LinearImageRegistration*>(owned.get()))
      {
        EXPECT_EQ(registration->image1(), c.data[0]) << "the first set is the fixed one";
        EXPECT_EQ(registration->image2(), c.data[1]);
      }
    }
  }

  TEST(LinearImageRegistration, FactoryCreatesItByIdForTwoVolumes)
  {
    RegAlgorithmFactory factory;
    auto fixed = imageSet(4);
    auto moving = imageSet(4);
    // The factory is asked by the id string and returns a base class pointer owned by the caller;
    // the cast at the end proves which type was built.
    std::unique_ptr<Algorithm> algorithm =
        factory.instantiateAlgorithm("Reg.LinearImageRegistration", DataList{fixed.get(), moving.get()});
    ASSERT_TRUE(algorithm);
    EXPECT_EQ(algorithm->factoryInfo().name, "Linear Image Registration");
    EXPECT_NE(dynamic_cast<LinearImageRegistration*>(algorithm.get()), nullptr);
  }
} // namespace LinearImageRegistrationTestFile
