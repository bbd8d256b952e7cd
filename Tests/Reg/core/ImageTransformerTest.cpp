// SPDX-License-Identifier: Apache-2.0
#include "../RegTestSupport.h"

#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/deformations/IdentityDeformation.h"
#include "TarvonixLib/data/IntensityMask.h"

#include "TarvonixGL/AbstractInclude.h"
#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// Image coordinate (millimetres, origin at the centre) of pixel index i along an axis of n voxels of spacing s.
  double imageCoord(double i, int n, double s)
  {
    return (i + 0.5 - 0.5 * n) * s;
  }
  // The inverse of imageCoord for the same n and s. With n = 8 and s = 1, pixel 0 lies at (0.5 -
  // 4) · 1 = -3.5, and -3.5 - 0.5 + 4 gives 0 again. The result is not clamped, so a coordinate
  // outside the image gives a negative index or one beyond n - 1.
  double pixelIndex(double coord, int n, double s)
  {
    return coord / s - 0.5 + 0.5 * n;
  }

  // One row of the mapping table. The expected function works on pixel indices without calling the
  // transformer, so a mistake in its matrices cannot cancel out in the comparison.
  struct MappingCase
  {
    char const* name;
    Eigen::Vector3i fixedSize;
    Eigen::Vector3d fixedSpacing;
    Eigen::Vector3i movingSize;
    Eigen::Vector3d movingSpacing;
    Eigen::Matrix4d movingMatrix; ///< world → image of the moving image; the fixed one is the identity
    // When set, the test attaches a WavyDeformation to the moving image, and expected must then
    // include the same displacement.
    bool deformed;
    /// The moving pixel of a fixed pixel, worked out by hand for the case.
    std::function<Eigen::Vector3d(Eigen::Vector3d const&)> expected;
  };

  std::vector<MappingCase> mappingCases()
  {
    Eigen::Vector3i const size(8, 6, 4);
    Eigen::Vector3d const one = Eigen::Vector3d::Ones();
    Eigen::Matrix4d const identity = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d half = Eigen::Matrix4d::Identity();
    // Only the three linear diagonal entries become 0.5. The homogeneous entry stays 1, because
    // scaling it as well would cancel the scale after the homogeneous divide.
    half.diagonal().head<3>().setConstant(0.5);
    // The deformed case captures this object by value, since its lambda is called after this
    // function has returned.
    WavyDeformation const wave;
    // The doubled spacing case follows from the two helpers: pixel 0 of 8 lies at -3.5 mm, and
    // -3.5 / 2 - 0.5 + 2 = -0.25, which is 0 / 2 - 0.25. The offset is there because pixel
    // centres, not pixel corners, carry the integer indices. The quarter turn uses 7 - x because
    // the last index of an 8-voxel axis is 7.
    return {
        {"equal grids and identity poses map every pixel onto itself", size, one, size, one, identity, false,
         [](Eigen::Vector3d const& p) { return p; }},
        {"a moving image shifted by (2.5, -1, 0.5) mm is met that much earlier", size, one, size, one,
         poseMatrix(0.0, {2.5, -1.0, 0.5}), false,
         [](Eigen::Vector3d const& p) { return Eigen::Vector3d(p - Eigen::Vector3d(2.5, -1.0, 0.5)); }},
        {"a moving image of twice the spacing over the same extent halves the index",
         {8, 8, 4},
         one,
         {4, 4, 2},
         2.0 * one,
         identity,
         false,
         [](Eigen::Vector3d const& p) { return Eigen::Vector3d((p.array() / 2.0 - 0.25).matrix()); }},
        {"a pose that scales world to image by one half maps about the centre",
         {8, 8, 4},
         one,
         {8, 8, 4},
         one,
         half,
         false,
         [](Eigen::Vector3d const& p)
         {
           Eigen::Vector3d q;
           for (int i = 0; i < 3; ++i)
           {
             int const n = i < 2 ? 8 : 4;
             // Halving happens in centred millimetres, so the middle of the image stays fixed and
             // not pixel 0. For n = 8, pixel 0 goes from -3.5 to -1.75 and so to index 1.75, and
             // pixel 7 goes to 5.25.
             q[i] = pixelIndex(0.5 * imageCoord(p[i], n, 1.0), n, 1.0);
           }
           return q;
         }},
        {"a moving image turned by 90 degrees about z swaps the in-plane axes",
         {8, 8, 4},
         one,
         {8, 8, 4},
         one,
         poseMatrix(90.0, Eigen::Vector3d::Zero()),
         false,
         [](Eigen::Vector3d const& p) { return Eigen::Vector3d(p.y(), 7.0 - p.x(), p.z()); }},
        {"a dense deformation of the moving image displaces each world point by its own vector", size, one, size,
         0.5 * one, identity, true,
         [wave, size](Eigen::Vector3d const& p)
         {
           Eigen::Vector3d w;
           for (int i = 0; i < 3; ++i)
             w[i] = imageCoord(p[i], size[i], 1.0);
           // The displacement is looked up at the undisplaced world point and then added. The
           // fixed matrix is the identity, so image and world coordinates agree here. At half the
           // spacing the moving image covers half the extent, so many of these points fall outside
           // it, and the mapping has to hold there too.
           w += wave.displacement(w);
           Eigen::Vector3d q;
           for (int i = 0; i < 3; ++i)
             q[i] = pixelIndex(w[i], size[i], 0.5);
           return q;
         }},
    };
  }

  // An image of zeros for tests that look only at sizes, spacings and poses. The caller owns it
  // and keeps it alive while a transformer holds the raw pointer.
  std::unique_ptr<SharedImage> blank(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing)
  {
    return makeImage<float>(
        size.x(), size.y(), size.z(), [](int, int, int) { return 0.0; }, spacing);
  }
} // namespace

// Walks the whole fixed grid of each case and compares the transformer with the hand-worked
// position to within 1e-12 pixels, which leaves room for rounding only. The mapping object is
// fetched once per case and must agree exactly with getMovingCoord at each pixel.
TEST(ImageTransformer, MapsEveryFixedPixelToTheMovingPositionOfItsWorldPoint)
{
  for (MappingCase const& c : mappingCases())
  {
    SCOPED_TRACE(c.name);
    auto fixed = blank(c.fixedSize, c.fixedSpacing);
    auto moving = blank(c.movingSize, c.movingSpacing);
    moving->setMatrix(c.movingMatrix);
    if (c.deformed)
      moving->setDeformation(std::make_shared<WavyDeformation>());
    ImageTransformer const transformer(fixed.get(), moving.get());
    ImageTransformer::Mapping const mapping = transformer.mapping();
    for (int z = 0; z < c.fixedSize.z(); ++z)
      for (int y = 0; y < c.fixedSize.y(); ++y)
        for (int x = 0; x < c.fixedSize.x(); ++x)
        {
          Eigen::Vector3d const p(x, y, z);
          Eigen::Vector3d const q = transformer.getMovingCoord(p);
          EXPECT_LT((q - c.expected(p)).norm(), 1e-12) << "pixel " << p.transpose();
          // The loop form is the same arithmetic.
          EXPECT_EQ(mapping(p), q);
        }
  }
}

// Compares a transformer whose fixed image is deformed with a reference whose fixed image is the
// same grid without deformation. Equal coordinates from both show that the deformation had no
// influence.
TEST(ImageTransformer, IgnoresADeformationOfTheFixedImageWithOneWarningPerAssignment)
{
  auto fixed = blank({6, 5, 3}, Eigen::Vector3d::Ones());
  auto plain = blank({6, 5, 3}, Eigen::Vector3d::Ones());
  auto moving = blank({6, 5, 3}, Eigen::Vector3d::Ones());
  // A turned and shifted pose keeps the mapping away from the identity, so the two transformers
  // cannot agree merely by returning their input.
  moving->setMatrix(poseMatrix(30.0, {1.0, 2.0, 0.0}));
  fixed->setDeformation(std::make_shared<WavyDeformation>());
  std::string const warning =
      "ImageTransformer: Deformations are only allowed on img2, img1 deformations will be ignored!";

  // The capture has to exist before the transformers are built, because constructing one with a
  // deformed fixed image is what logs the warning.
  Log::ScopedCapture capture;
  ImageTransformer transformer(fixed.get(), moving.get());
  ImageTransformer const reference(plain.get(), moving.get());
  EXPECT_TRUE(capture.sink().contains(Log::Warning, "", warning));
  // The reference transformer was built under the same capture, so a count of one also shows that
  // an undeformed fixed image logs nothing.
  EXPECT_EQ(capture.sink().records().size(), 1u);
  for (int x = 0; x < 6; ++x)
    EXPECT_EQ(transformer.getMovingCoord({double(x), 2.0, 1.0}), reference.getMovingCoord({double(x), 2.0, 1.0}));

  // Emptying the sink makes the next count cover the two assignments alone: the deformed image
  // adds one warning and the plain one adds none.
  capture.sink().clear();
  transformer.setImage1(fixed.get());
  transformer.setImage1(plain.get());
  EXPECT_EQ(capture.sink().records().size(), 1u);
}

TEST(ImageTransformer, WithoutBothImagesMapsPixelsOntoThemselves)
{
  auto image = blank({4, 4, 1}, Eigen::Vector3d::Ones());
  // The pose is far from the identity, so getting the input back shows that the matrix of the one
  // image present is not applied.
  image->setMatrix(poseMatrix(45.0, {3.0, 0.0, 0.0}));
  Log::ScopedCapture capture;
  ImageTransformer const noMoving(image.get(), nullptr);
  EXPECT_EQ(noMoving.getMovingCoord({1.5, 2.0, 0.0}), Eigen::Vector3d(1.5, 2.0, 0.0));
  ImageTransformer const noFixed(nullptr, image.get());
  EXPECT_EQ(noFixed.getMovingCoord({1.5, 2.0, 0.0}), Eigen::Vector3d(1.5, 2.0, 0.0));
  EXPECT_TRUE(capture.sink().containsText("no fixed image"));
}

// The two images differ in pixel type, channel count and size, so each checked value shows which
// image it was taken from: type, channels, shift and scale from the moving one, size and spacing
// from the fixed one.
TEST(ImageTransformer, WarpDescriptorIsTheFixedGridHoldingTheMovingValuesAndNoneWithoutBothImages)
{
  auto fixedPixels = TypedImage<short>::create(9, 7, 3, 1);
  fixedPixels->setSpacing({0.5, 0.75, 2.0}, true);
  // The pixels are moved into the shared image and the local pointer is empty afterwards, so the
  // spacing has to be set before this line.
  SharedImage fixed(std::move(fixedPixels));
  auto movingPixels = TypedImage<float>::create(4, 5, 6, 2);
  movingPixels->setShiftAndScale(-10.0, 2.0);
  SharedImage moving(std::move(movingPixels));
  ImageDescriptor const d = ImageTransformer(&fixed, &moving).warpDescriptor();
  EXPECT_EQ(d.pixelType, PixelType::Float);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.size(), Eigen::Vector3i(9, 7, 3));
  EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 0.75, 2.0));
  EXPECT_EQ(d.shift, -10.0);
  EXPECT_EQ(d.scale, 2.0);

  Log::ScopedCapture capture;
  EXPECT_FALSE(ImageTransformer(&fixed, nullptr).warpDescriptor().isValid());
  EXPECT_FALSE(ImageTransformer(nullptr, &moving).warpDescriptor().isValid());
}

// ----------------------------------------------------------------------------------------------------------------
// GPU side

namespace
{
  /// Reads back what `initShaderInclude` set: output 0 = (hasTransformation, normalizedPixelSpacing), outputs 1 to 4
  /// the columns of img1ToImg2, output 5 = transformationMatrix · (1, 2, 3, 1).
  constexpr char const* g_uniformProbe = R"(#version 330 core
#extension GL_ARB_gpu_shader_fp64 : enable
#include "TarvonixReg/ImageTransformations.glh"
layout(location = 0) out vec4 o0;
layout(location = 1) out vec4 o1;
layout(location = 2) out vec4 o2;
layout(location = 3) out vec4 o3;
layout(location = 4) out vec4 o4;
layout(location = 5) out vec4 o5;
void main()
{
  o0 = vec4(hasTransformation ? 1.0 : 0.0, normalizedPixelSpacing);
  o1 = vec4(img1ToImg2[0]);
  o2 = vec4(img1ToImg2[1]);
  o3 = vec4(img1ToImg2[2]);
  o4 = vec4(img1ToImg2[3]);
  o5 = transformationMatrix * vec4(1.0, 2.0, 3.0, 1.0);
}
)";

  // The six probe outputs decoded on the CPU. The flag and the spacing share output 0, and
  // transformed is the probe vector (1, 2, 3, 1) after multiplication by transformationMatrix.
  struct ProbeResult
  {
    bool hasTransformation = false;
    Eigen::Vector3f spacing;
    Eigen::Matrix4f img1ToImg2;
    Eigen::Vector4f transformed;
  };

  class ImageTransformerGL : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      // A skip or a fatal failure in the base SetUp returns from that function only, so without
      // this check the shaders would be added even though the GL setup did not complete.
      if (IsSkipped() || HasFatalFailure())
        return;
      // The fake include returns its coordinate unchanged. It only needs to exist so that a test
      // can define a deformation include on the program and see whether it is removed.
      addShaders({{"UniformProbe.frag", g_uniformProbe},
                  {"FakeDeformation.glh", "vec3 deformMovingTexCoord(vec3 c) { return c; }\n"}});
    }

    // Renders the probe shader once and reads back what initShaderInclude set. The transformer may
    // be null, which is a case under test. The program is enabled before the uniforms are set and
    // stays enabled until the draw is done.
    ProbeResult probe(ImageTransformer const* transformer, GL::ImageProgram& program)
    {
      std::vector<std::unique_ptr<GlImage>> targets;
      std::vector<GL::Texture*> pointers;
      // One 1×1 target of four float channels per shader output, pushed in the order of the output
      // locations. The raw texture pointers belong to the images in targets, which therefore have
      // to live until the draw and the readback are over.
      for (int i = 0; i < 6; ++i)
      {
        targets.push_back(std::make_unique<GlImage>(PixelType::Float, 1, 1, 1, 4, 0, nullptr));
        pointers.push_back(&targets.back()->texture());
      }
      program.enable();
      EXPECT_TRUE(ImageTransformer::initShaderInclude(transformer, &program));
      EXPECT_TRUE(program.compute(pointers));
      program.disable();
      ProbeResult result;
      auto const read = [&](int i)
      {
        auto image = targets[static_cast<std::size_t>(i)]->toMemImage();
        return Eigen::Vector4f(
            static_cast<float>(image->valueDouble(0, 0, 0, 0)), static_cast<float>(image->valueDouble(0, 0, 0, 1)),
            static_cast<float>(image->valueDouble(0, 0, 0, 2)), static_cast<float>(image->valueDouble(0, 0, 0, 3)));
      };
      Eigen::Vector4f const flags = read(0);
      result.hasTransformation = flags[0] != 0.0f;
      result.spacing = flags.tail<3>();
      // Output 0 holds the flag and spacing, so column c of the matrix comes from output c + 1.
      for (int c = 0; c < 4; ++c)
        result.img1ToImg2.col(c) = read(c + 1);
      result.transformed = read(5);
      return result;
    }
  };

  /// Trilinear sample of a float image at a texture coordinate, as GL filters with a clamp-to-border (zero)
  /// sampler: texel centres at (i + 0.5) / n, texels outside the image read 0. A one-slice image ignores z.
  double borderSample(TypedImage<float> const& image, Eigen::Vector3d const& t)
  {
    Eigen::Vector3i const n(image.width(), image.height(), image.slices());
    // A single slice is sampled along x and y only. Including z would blend with the zero border
    // as soon as the coordinate left the slice's centre.
    int const axes = n.z() > 1 ? 3 : 2;
    Eigen::Vector3i i0 = Eigen::Vector3i::Zero();
    Eigen::Vector3d frac = Eigen::Vector3d::Zero();
    for (int a = 0; a < axes; ++a)
    {
      // Undoes the texel centre convention: with n = 4 and t = 0.5, u is 1.5, halfway between
      // texels 1 and 2.
      double const u = t[a] * n[a] - 0.5;
      // Floor and not a plain cast, which rounds towards zero: u = -0.25 must give texel -1 with
      // fraction 0.75, where a cast would give texel 0 and a negative fraction.
      i0[a] = static_cast<int>(std::floor(u));
      frac[a] = u - i0[a];
    }
    double value = 0.0;
    // Bit a of corner selects the lower or upper neighbour along axis a, so the loop visits 4
    // corners for a slice and 8 for a volume. The weights of all corners add up to 1.
    for (int corner = 0; corner < (1 << axes); ++corner)
    {
      Eigen::Vector3i p = i0;
      double weight = 1.0;
      for (int a = 0; a < axes; ++a)
      {
        int const step = (corner >> a) & 1;
        p[a] += step;
        weight *= step ? frac[a] : 1.0 - frac[a];
      }
      // Corners outside the image are skipped without rescaling the remaining weights, which
      // equals reading zero there. At u = 11.25 in a row of 12, the result is 0.75 times texel 11.
      if ((p.array() >= 0).all() && (p.array() < n.array()).all())
        value += weight * image.value(p.x(), p.y(), p.z());
    }
    return value;
  }

  // One pair of grids for the comparison of GPU and CPU warps. The fixed image gets no spacing or
  // pose of its own here, so the moving side carries the whole geometric difference.
  struct WarpCase
  {
    char const* name;
    Eigen::Vector3i fixedSize;
    Eigen::Vector3i movingSize;
    Eigen::Vector3d movingSpacing;
    Eigen::Matrix4d movingMatrix;
  };

  // The rows go from no change through shift, scaling and rotation to a single slice, so a failure
  // named by its row points to the part of the mapping that broke. The 2-D row also takes the
  // one-slice branch of borderSample.
  std::vector<WarpCase> warpCases()
  {
    Eigen::Vector3d const one = Eigen::Vector3d::Ones();
    return {
        {"identity on a volume", {12, 10, 6}, {12, 10, 6}, one, Eigen::Matrix4d::Identity()},
        {"sub-voxel translation on a volume", {12, 10, 6}, {12, 10, 6}, one, poseMatrix(0.0, {0.3, -1.6, 0.45})},
        {"coarser moving volume (scaling)", {12, 10, 6}, {7, 5, 4}, {1.6, 2.1, 1.4}, poseMatrix(0.0, {0.2, 0, 0})},
        {"rotated moving volume", {12, 10, 6}, {11, 12, 6}, one, poseMatrix(17.0, {0.4, 0.2, -0.3})},
        {"rotated and shifted 2-D image", {16, 12, 1}, {14, 15, 1}, one, poseMatrix(-23.0, {1.3, -0.7, 0.0})},
    };
  }

  /// The CPU resample of the moving image onto the fixed grid through the same matrices the GPU uses.
  std::unique_ptr<TypedImage<float>> cpuWarp(SharedImage const& fixed, SharedImage const& moving,
                                             Eigen::Vector3d const& extraShift = Eigen::Vector3d::Zero())
  {
    auto const& d = fixed.descriptor();
    auto result = TypedImage<float>::create(d.width, d.height, d.slices, 1);
    // The transformer's CPU mapping (matrices and the moving deformation) from fixed to moving pixels.
    ImageTransformer const transformer(const_cast<SharedImage*>(&fixed), const_cast<SharedImage*>(&moving));
    Eigen::Vector3d const movingSize = moving.descriptor().size().cast<double>();
    // The cast is unchecked, so callers must pass a moving image with float pixels. The fixed
    // image may have another pixel type, as only its descriptor and geometry are used.
    auto const& movingPixels = static_cast<TypedImage<float> const&>(*moving.mem());
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
        {
          // The extra shift is added in moving pixels, after the mapping, so 0.5 along x is half a
          // moving voxel whatever the spacing or rotation.
          Eigen::Vector3d const p2 = transformer.getMovingCoord(Eigen::Vector3d(x, y, z)) + extraShift;
          // Adding 0.5 turns a pixel index into a texture coordinate measured from the image edge:
          // pixel 0 of 4 becomes 0.125, which borderSample converts back to u = 0.
          Eigen::Vector3d const t2 = (p2 + Eigen::Vector3d::Constant(0.5)).cwiseQuotient(movingSize);
          result->setValue(static_cast<float>(borderSample(movingPixels, t2)), x, y, z);
        }
    return result;
  }

  /// Largest difference between neighbouring voxels: what a filter's sub-texel rounding can move a sample by.
  double largestStep(TypedImage<float> const& image)
  {
    double step = 0.0;
    for (int z = 0; z < image.slices(); ++z)
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x + 1 < image.width(); ++x)
          step = std::max(step, std::abs(double(image.value(x + 1, y, z)) - image.value(x, y, z)));
    return step;
  }

  // The loop bounds come from a, so b must be at least as large along each axis.
  double maxDifference(MemImage const& a, MemImage const& b)
  {
    double worst = 0.0;
    for (int z = 0; z < a.slices(); ++z)
      for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
          worst = std::max(worst, std::abs(a.valueDouble(x, y, z) - b.valueDouble(x, y, z)));
    return worst;
  }
} // namespace

TEST_F(ImageTransformerGL, WithoutTransformerSetsTheOneGridMappingAndDropsTheDeformationInclude)
{
  GL::ImageProgram program("GLTest/UniformProbe.frag");
  GL::AbstractInclude const fakeDeformation("FakeDeformation.glh", "INCLUDE_DEFORMATION", "deform");
  program.addAbstractIncludeDefinition(fakeDeformation);
  // Without this check the last expectation could pass simply because the definition had never
  // been registered.
  ASSERT_TRUE(program.hasAbstractIncludeDefinition("INCLUDE_DEFORMATION"));

  ProbeResult const result = probe(nullptr, program);
  EXPECT_FALSE(result.hasTransformation);
  EXPECT_EQ(result.spacing, Eigen::Vector3f::Zero());
  EXPECT_EQ(result.img1ToImg2, Eigen::Matrix4f::Identity());
  // The vector has different components, so it comes back unchanged only if the matrix neither
  // scales, shifts nor swaps the axes.
  EXPECT_EQ(result.transformed, Eigen::Vector4f(1, 2, 3, 1));
  EXPECT_FALSE(program.hasAbstractIncludeDefinition("INCLUDE_DEFORMATION"));
}

TEST_F(ImageTransformerGL, SetsTheTextureMappingAndTheInverseExtentRoundedDownAtTheSixthDecimal)
{
  struct Case
  {
    char const* name;
    Eigen::Vector3i size;
    Eigen::Vector3d spacing;
    Eigen::Vector3f expectedSpacing;
  };
  // Each expected value is 1 / (size · spacing), cut after the sixth decimal: 4 · 0.5 = 2 gives
  // 0.5, and 2 · 4 = 8 gives 0.125. In the second row z would be 1 / 3 by that rule, but a single
  // slice gives 0 instead.
  std::vector<Case> const cases = {
      {"an extent of 3 gives 0.333333, not 0.333334", {3, 4, 2}, {1.0, 0.5, 4.0}, {0.333333f, 0.5f, 0.125f}},
      {"a fixed image of one slice gives z = 0", {6, 8, 1}, {0.5, 1.0, 3.0}, {0.333333f, 0.125f, 0.0f}},
  };
  // One program serves both cases, so each probe must overwrite the uniforms left by the one
  // before.
  GL::ImageProgram program("GLTest/UniformProbe.frag");
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto fixed = blank(c.size, c.spacing);
    auto moving = blank({5, 5, 5}, Eigen::Vector3d::Ones());
    moving->setMatrix(poseMatrix(10.0, {1.0, 0.0, 2.0}));
    ImageTransformer const transformer(fixed.get(), moving.get());
    ProbeResult const result = probe(&transformer, program);
    EXPECT_TRUE(result.hasTransformation);
    EXPECT_EQ(result.spacing, c.expectedSpacing);
    // Read from right to left: fixed texture to world, then world to moving texture. The product
    // is formed in double and narrowed to float at the end, the precision the probe returns.
    Eigen::Matrix4f const expected = (moving->worldToTextureMatrix() * fixed->textureToWorldMatrix()).cast<float>();
    EXPECT_TRUE(result.img1ToImg2.isApprox(expected, 1e-6f)) << result.img1ToImg2 << "\n" << expected;
  }
}

// The uneven spacing and odd sizes must cancel completely when both grids agree. The comparison is
// approximate because inverting and multiplying the matrices leaves rounding errors.
TEST_F(ImageTransformerGL, IdenticalGridsGiveTheIdentityTextureMapping)
{
  GL::ImageProgram program("GLTest/UniformProbe.frag");
  auto fixed = blank({7, 5, 3}, {0.7, 1.1, 2.0});
  auto moving = blank({7, 5, 3}, {0.7, 1.1, 2.0});
  ImageTransformer const transformer(fixed.get(), moving.get());
  ProbeResult const result = probe(&transformer, program);
  EXPECT_TRUE(result.img1ToImg2.isApprox(Eigen::Matrix4f::Identity(), 1e-6f));
}

TEST_F(ImageTransformerGL, GpuWarpMatchesTheCpuResampleThroughTheTransformer)
{
  for (WarpCase const& c : warpCases())
  {
    SCOPED_TRACE(c.name);
    // The constant 7 and the short type must leave no trace in the result, since the reference
    // takes nothing but the grid from this image.
    auto fixed = makeImage<short>(c.fixedSize.x(), c.fixedSize.y(), c.fixedSize.z(), [](int, int, int) { return 7; });
    auto moving = makeImage<float>(
        c.movingSize.x(), c.movingSize.y(), c.movingSize.z(),
        [](int x, int y, int z) { return 100.0 * smoothPattern(x, y, z); }, c.movingSpacing);
    moving->setMatrix(c.movingMatrix);
    ImageTransformer const transformer(fixed.get(), moving.get());
    std::unique_ptr<SharedImage> warped = transformer.warpMoving();
    ASSERT_TRUE(warped);
    EXPECT_EQ(warped->matrix(), fixed->matrix());
    auto const reference = cpuWarp(*fixed, *moving);
    // GPUs filter with fixed-point sub-texel weights (8 bits on common hardware): a sample may move by up to
    // 1/512 of the largest neighbour step; allow 1/256 of it. A half-voxel error moves samples by about half a step.
    auto const& movingPixels = static_cast<TypedImage<float> const&>(*moving->mem());
    double const tolerance = largestStep(movingPixels) / 256.0;
    double const error = maxDifference(*warped->mem(), *reference);
    EXPECT_LT(error, tolerance);
    // The same comparison against a resample shifted by half a voxel must fail: the tolerance catches such a shader.
    auto const shifted = cpuWarp(*fixed, *moving, Eigen::Vector3d(0.5, 0.0, 0.0));
    EXPECT_GT(maxDifference(*warped->mem(), *shifted), tolerance);
  }
}

// Fixed and moving differ in pixel type, channel count, size, spacing and pose, so the rendered
// image shows which of them each property follows. This checks the actual warp result, where the
// descriptor test checks only the prediction.
TEST_F(ImageTransformerGL, WarpedImageHasTheFixedGridWithTheMovingTypeChannelsAndIntensityScale)
{
  auto fixedPixels = TypedImage<short>::create(9, 7, 3, 3);
  fixedPixels->setSpacing({0.5, 0.75, 2.0}, true);
  SharedImage fixed(std::move(fixedPixels));
  fixed.setMatrix(poseMatrix(5.0, {1.0, 2.0, 3.0}));
  auto moving = makeImage<float>(4, 4, 4, [](int x, int, int) { return x; });
  moving->img()->setShiftAndScale(-10.0, 2.0);
  ImageTransformer const transformer(&fixed, moving.get());
  std::unique_ptr<SharedImage> warped = transformer.warpMoving(0);
  ASSERT_TRUE(warped);
  ImageDescriptor const& d = warped->descriptor();
  EXPECT_EQ(d.pixelType, PixelType::Float);
  EXPECT_EQ(d.channels, 1);
  EXPECT_EQ(d.size(), Eigen::Vector3i(9, 7, 3));
  EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 0.75, 2.0));
  EXPECT_EQ(d.shift, -10.0);
  EXPECT_EQ(d.scale, 2.0);
  EXPECT_EQ(warped->matrix(), fixed.matrix());
}

TEST_F(ImageTransformerGL, ExplicitTargetMaskReceivesWhereTheMovingImageAndItsMaskCoverTheFixedGrid)
{
  // The moving image lies 4.25 voxels to the right; its own mask excludes its upper half.
  auto fixed = makeImage<float>(12, 8, 1, [](int, int, int) { return 0.0; });
  // The value encodes the position, so a sample tells where it was read: target pixel (8, 2) reads
  // x = 3.75 and y = 2, giving 1 + 3.75 + 20 = 24.75.
  auto moving = makeImage<float>(12, 8, 1, [](int x, int y, int) { return 1.0 + x + 10 * y; });
  moving->setMatrix(poseMatrix(0.0, {4.25, 0.0, 0.0}));
  auto movingMask = TypedImage<unsigned char>::create(12, 8, 1, 1);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 12; ++x)
      movingMask->setValue(1, x, y);
  moving->setMask(std::make_shared<ExplicitMask>(std::move(movingMask)));

  // The start value of -1 cannot come out of the warp, whose samples are zero or positive, so a
  // pixel left unwritten would stand out.
  auto target = makeImage<float>(12, 8, 1, [](int, int, int) { return -1.0; });
  auto targetMask = std::make_shared<ExplicitMask>(12, 8, 1);
  target->setMask(targetMask);
  ImageTransformer const transformer(fixed.get(), moving.get());
  transformer.warpMoving(target.get());

  // The warp writes the mask on the GPU, so it has to be brought into main memory before its
  // values are read.
  targetMask->maskImage().syncMem();
  auto const* mask = targetMask->maskImageTyped();
  ASSERT_TRUE(mask);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x)
    {
      // Texture x of the moving image: (x + 0.5 - 4.25) / 12 must lie in [0, 1]; the mask covers rows 0 to 3.
      bool const inside = x + 0.5 - 4.25 >= 0.0 && y < 4;
      EXPECT_EQ(mask->value(x, y), inside ? 1 : 0) << x << "," << y;
    }
  // The target's pixels were replaced by the warp.
  EXPECT_NEAR(target->mem()->valueDouble(8, 2, 0), 1.0 + (8 - 4.25) + 20.0, 1e-3);
}

TEST_F(ImageTransformerGL, TargetWithAnIntensityMaskIsReportedOncePerWarpAndStillRendered)
{
  auto fixed = makeImage<float>(6, 6, 1, [](int, int, int) { return 0.0; });
  auto moving = makeImage<float>(6, 6, 1, [](int x, int, int) { return 3.0 + x; });
  auto target = makeImage<float>(6, 6, 1, [](int, int, int) { return -5.0; });
  target->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
  ImageTransformer const transformer(fixed.get(), moving.get());
  Log::ScopedCapture capture;
  transformer.warpMoving(target.get());
  transformer.warpMoving(target.get());
  auto const records = capture.sink().records();
  // Counting by level and text keeps unrelated log records out of the result. Two warps with one
  // transformer must give two reports, so the error is not suppressed after the first time.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](Log::Record const& r) {
                            return r.level == Log::Error &&
                                   r.message == "Only explicit masks are allowed on resampled image";
                          }),
            2);
  // The value 3 + 4 = 7 in place of the initial -5 shows that the error did not stop the
  // rendering.
  EXPECT_NEAR(target->mem()->valueDouble(4, 3, 0), 7.0, 1e-4);
}

TEST_F(ImageTransformerGL, GpuWarpThroughAFreeFormDeformationMatchesTheCpuResample)
{
  auto fixed = makeImage<float>(10, 9, 6, [](int, int, int) { return 0.0; });
  auto moving = makeImage<float>(10, 9, 6, [](int x, int y, int z) { return smoothPattern(x, y, z); });
  moving->setMatrix(poseMatrix(4.0, {0.5, -0.25, 0.3}));
  auto deformation = std::make_shared<FreeFormDeformation>(*moving);
  // Two control points with different vectors make the displacement vary over the volume, so a
  // plain shift of the samples could not reproduce it.
  deformation->setControlPointDisplacement({2, 2, 2}, {1.5, -0.75, 0.5});
  deformation->setControlPointDisplacement({3, 1, 2}, {-0.5, 1.0, 0.0});
  moving->setDeformation(deformation);

  ImageTransformer const transformer(fixed.get(), moving.get());
  std::unique_ptr<SharedImage> warped = transformer.warpMoving();
  ASSERT_TRUE(warped);
  auto const reference = cpuWarp(*fixed, *moving);
  // As for the rigid warp: sub-texel filter weights bound the error by 1/256 of the largest neighbour step.
  auto const& movingPixels = static_cast<TypedImage<float> const&>(*moving->mem());
  double const tolerance = largestStep(movingPixels) / 256.0;
  EXPECT_LT(maxDifference(*warped->mem(), *reference), tolerance);

  // Without the deformation the result must differ: the include really moves the samples.
  moving->setDeformation(nullptr);
  // cpuWarp builds a new transformer on each call, so this one no longer sees the deformation,
  // while the warped pixels were rendered with it.
  auto const undeformed = cpuWarp(*fixed, *moving);
  EXPECT_GT(maxDifference(*warped->mem(), *undeformed), tolerance);
}

TEST_F(ImageTransformerGL, IdentityDeformationNeedsNoGpuFormAndWarpsLikeNone)
{
  auto fixed = makeImage<float>(6, 5, 3, [](int, int, int) { return 0.0; });
  auto moving = makeImage<float>(6, 5, 3, [](int x, int y, int z) { return smoothPattern(x, y, z); });
  moving->setDeformation(std::make_shared<IdentityDeformation>());
  ImageTransformer const transformer(fixed.get(), moving.get());
  std::unique_ptr<SharedImage> warped = transformer.warpMoving();
  ASSERT_TRUE(warped);
  // On equal grids each sample falls on a voxel centre, where no neighbour has any weight. The
  // result can therefore be compared with the moving image itself, with a far tighter tolerance
  // than the interpolating warps need.
  EXPECT_LT(maxDifference(*warped->mem(), *moving->mem()), 1e-6);
}

TEST_F(ImageTransformerGL, RefusesAWarpTargetOffTheFixedGrid)
{
  auto fixed = makeImage<float>(6, 6, 2, [](int, int, int) { return 0.0; });
  auto moving = makeImage<float>(6, 6, 2, [](int x, int, int) { return x; });
  // One column narrower than the fixed image, and filled with -3 so that the last check can show
  // that the refused warp left the pixels alone.
  auto target = makeImage<float>(5, 6, 2, [](int, int, int) { return -3.0; });
  ImageTransformer const transformer(fixed.get(), moving.get());
  Log::ScopedCapture capture;
  transformer.warpMoving(target.get());
  EXPECT_TRUE(
      capture.sink().contains(Log::Error, "", "ImageTransformer: the warp target must lie on the fixed image's grid"));
  EXPECT_EQ(target->mem()->valueDouble(2, 2, 1), -3.0);
}

TEST_F(ImageTransformerGL, MeasureSamplingLeavesOutTheHalfVoxelBeyondTheOuterVoxelCentres)
{
  // Values far from zero, as raw scanner data: texture filtering blends the half voxel beyond the last voxel centre
  // with the zero border and counts it as covered, an edge of about 1e4 that a measure would compare. The moving
  // image lies 4.25 voxels to the left, so fixed pixel x reads moving position x + 4.25: pixel 7 reads 11.25, a
  // quarter voxel beyond the last centre (11).
  struct Case
  {
    char const* name;
    int slices;
    ImageTransformer::WarpSampling sampling;
    int lastCovered; // the last fixed column the warp covers
  };
  using Sampling = ImageTransformer::WarpSampling;
  // Column 7 reads position 11.25, whose texture coordinate 11.75 / 12 is still inside, while
  // column 8 reads 12.25 and is past the edge. Between voxel centres the limit is position 11, so
  // column 6 at 10.25 is the last one.
  Case const cases[] = {
      {"texture sampling, 2-D", 1, Sampling::Texture, 7},
      {"texture sampling, volume", 4, Sampling::Texture, 7},
      {"between voxel centres, 2-D", 1, Sampling::BetweenVoxelCentres, 6},
      {"between voxel centres, volume", 4, Sampling::BetweenVoxelCentres, 6},
  };
  // The first argument is a double so that the same function fills the voxels and predicts samples
  // between them. It is linear along each axis, so linear interpolation reproduces it.
  auto const movingValue = [](double x, int y, int z) { return 1e4 + x + 10.0 * y + 100.0 * z; };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto fixed = makeImage<float>(12, 8, c.slices, [](int, int, int) { return 0.0; });
    auto moving = makeImage<float>(12, 8, c.slices, movingValue);
    moving->setMatrix(poseMatrix(0.0, {-4.25, 0.0, 0.0}));
    auto target = makeImage<float>(12, 8, c.slices, [](int, int, int) { return -1.0; });
    auto targetMask = std::make_shared<ExplicitMask>(12, 8, c.slices);
    target->setMask(targetMask);
    ImageTransformer transformer(fixed.get(), moving.get());
    // A case whose sampling is already the transformer's own setting runs without the setter, so
    // the initial state is tested as well.
    if (c.sampling != transformer.warpSampling())
      transformer.setWarpSampling(c.sampling);
    transformer.warpMoving(target.get());

    targetMask->maskImage().syncMem();
    auto const* mask = targetMask->maskImageTyped();
    ASSERT_TRUE(mask);
    MemImage const& warped = *target->mem();
    for (int z = 0; z < c.slices; ++z)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x)
        {
          SCOPED_TRACE(fmt::format("pixel {},{},{}", x, y, z));
          EXPECT_EQ(mask->value(x, y, z), x <= c.lastCovered ? 1 : 0);
          double const value = warped.valueDouble(x, y, z);
          // Up to column 6 both neighbours are real voxels. Column 7 with texture sampling keeps
          // 0.75 of the last voxel and takes the rest from the zero border, about 7508 instead of
          // 10011 in the first row. Uncovered pixels must be exactly 0, not the -1 the target
          // started with.
          if (x <= 6)
            EXPECT_NEAR(value, movingValue(x + 4.25, y, z), 0.05);
          else if (x == 7 && c.sampling == Sampling::Texture)
            EXPECT_NEAR(value, 0.75 * movingValue(11.0, y, z), 1e4 / 256.0); // sub-texel weight rounding
          else
            EXPECT_EQ(value, 0.0);
        }
  }
}
