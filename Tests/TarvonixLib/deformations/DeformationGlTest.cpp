// SPDX-License-Identifier: Apache-2.0
#include "../DeformationTestSupport.h"
#include "../GlTestSupport.h"

#include "TarvonixLib/gl/GlImage.h"

#include "TarvonixGL/ImageProgram.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

// Evaluates deformations in a shader, one sample per texel of a float target, and reads the
// results back to compare them with the CPU. The probe shader is registered in SetUp(), so probe()
// works only after it.
class DeformationGlTest : public LibGLTest
{
protected:
  void SetUp() override
  {
    LibGLTest::SetUp();
    // The base set-up can skip or fail the test and still return here, so the shader is added only
    // when neither has happened.
    if (IsSkipped() || HasFatalFailure())
      return;
    // mode 0: the displacement at the world point of each target texel; mode 1: the deformed texture coordinate of
    // the image the include arguments were set for, taking the texel's texture coordinate as that image's.
    addShaders({{"DeformationProbe.frag", R"(layout(location = 0) out vec4 result;
uniform mat4 sampleToWorld;
uniform int mode;
void main()
{
  result = vec4(-1000.0);
#ifdef INCLUDE_DEFORMATION
  if (mode == 0)
  {
    vec4 world = sampleToWorld * vec4(texCoord, 1.0);
    result = vec4(deformDisplacement(world.xyz / world.w), 1.0);
  }
  else
    result = vec4(deformDeformCoord(texCoord), 1.0);
#endif
}
)"}});
  }

  /// Runs the probe over a target of `size` texels with `deformation` included for `image`; returns the first three
  /// channels of every texel.
  static std::vector<Eigen::Vector3d> probe(Deformation const& deformation, SharedImage const& image,
                                            Eigen::Matrix4d const& sampleToWorld, Eigen::Vector3i const& size, int mode)
  {
    GL::ImageProgram program("GLTest/DeformationProbe.frag", "", size.z() > 1);
    // Without the include the shader keeps its -1000 in each channel, which is far from any
    // displacement expected here.
    program.addAbstractIncludeDefinition(deformation);
    program.enable();
    // The image matters for mode 1, where the texture coordinates are taken as its own.
    EXPECT_GT(deformation.setIncludeArguments(program, &image, Deformation::defaultPrefix()), 0);
    program.setArgument("sampleToWorld", sampleToWorld);
    program.setArgument("mode", mode);
    // A float target keeps negative values and displacements above 1 unclamped. Only the first
    // three of its four channels are used.
    GlImage target(PixelType::Float, size.x(), size.y(), size.z(), 4);
    EXPECT_TRUE(program.compute(target));
    program.disable();
    program.unbindImages(true);
    std::vector<float> const values = target.texture().downloadAs<float>();
    std::vector<Eigen::Vector3d> result;
    for (std::size_t i = 0; i + 3 < values.size(); i += 4)
      result.emplace_back(values[i], values[i + 1], values[i + 2]);
    return result;
  }

  /// Texture coordinate of texel (x, y, z) of a target of `size` texels.
  static Eigen::Vector3d texelCentre(int x, int y, int z, Eigen::Vector3i const& size)
  {
    // Texels are sampled at their centres, as the shader's texCoord is: texel 1 of 4 lies at 1.5 /
    // 4 = 0.375.
    return {(x + 0.5) / size.x(), (y + 0.5) / size.y(), (z + 0.5) / size.z()};
  }
};

// Both sides evaluate the same world points, the shader in single precision and the CPU in double,
// hence the tolerance. Slices and volumes are both covered, as the probe uses a flat target for
// the former.
TEST_F(DeformationGlTest, TheIncludeDisplacesEveryPointAsTheCpuDoesForEveryKind)
{
  for (int slices : {1, 5})
    for (DeformationKind const& kind : deformationKinds())
    {
      SCOPED_TRACE(std::string(kind.name) + (slices == 1 ? ", 2-D image" : ", volume"));
      std::shared_ptr<SharedImage> const image = deformedImage(slices);
      std::unique_ptr<Deformation> const deformation = kind.make(*image);
      // Three different extents, so mixed-up axes would give a mismatch.
      Eigen::Vector3i const size(9, 8, slices == 1 ? 1 : 6);
      Eigen::Matrix4d const sampleToWorld = enlargedBoxToWorld(*image);
      std::vector<Eigen::Vector3d> const gpu = probe(*deformation, *image, sampleToWorld, size, 0);
      ASSERT_EQ(gpu.size(), static_cast<std::size_t>(size.prod()));

      double largest = 0.0, worst = 0.0;
      std::size_t i = 0;
      // Runs x fastest and z slowest, the order of the downloaded texels, so i stays with its
      // position.
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x, ++i)
          {
            Eigen::Vector4d const world = sampleToWorld * texelCentre(x, y, z, size).homogeneous();
            // Divides by the fourth component just as the shader does.
            Eigen::Vector3d const cpu = deformation->displacement(world.head<3>() / world[3]);
            largest = std::max(largest, cpu.norm());
            worst = std::max(worst, (gpu[i] - cpu).cwiseAbs().maxCoeff());
          }
      EXPECT_LT(worst, 1e-4) << "largest difference in millimetres";
      // Two zero fields would agree as well, so kinds other than the identity must also show a
      // displacement above 0.5 mm.
      if (deformation->id() != "IdentityDeformation")
      {
        EXPECT_GT(largest, 0.5) << "the samples see real displacements";
      }
    }
}

TEST_F(DeformationGlTest, DeformCoordMovesATextureCoordinateThroughTheWorldAndBack)
{
  std::shared_ptr<SharedImage> const image = deformedImage(4);
  std::unique_ptr<FreeFormDeformation> const deformation = sampleFreeForm(*image);
  Eigen::Vector3i const size(6, 5, 4);
  // Mode 1 does not read sampleToWorld, so the identity serves as a filler.
  std::vector<Eigen::Vector3d> const gpu = probe(*deformation, *image, Eigen::Matrix4d::Identity(), size, 1);
  ASSERT_EQ(gpu.size(), static_cast<std::size_t>(size.prod()));
  Eigen::Matrix4d const texToWorld = image->textureToWorldMatrix();
  Eigen::Matrix4d const worldToTex = image->worldToTextureMatrix();
  std::size_t i = 0;
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x, ++i)
      {
        Eigen::Vector3d const coord = texelCentre(x, y, z, size);
        Eigen::Vector3d const world = (texToWorld * coord.homogeneous()).head<3>();
        // Repeats the shader's path on the CPU: texture to world, displace there in millimetres,
        // then back to texture coordinates.
        Eigen::Vector3d const expected = (worldToTex * deformation->displacePoint(world).homogeneous()).head<3>();
        EXPECT_LT((gpu[i] - expected).cwiseAbs().maxCoeff(), 1e-5) << "texel " << x << ", " << y << ", " << z;
        // Guards against a shader that returns its input unchanged.
        EXPECT_GT((expected - coord).norm(), 1e-3) << "the coordinate moved";
      }
}

// Each deformation is probed once at zero, changed and probed again. The first probe puts the old
// state on the GPU, so a change that is not passed on would give zero a second time.
TEST_F(DeformationGlTest, ChangesAfterAFirstUseReachTheGpuAtTheNextArguments)
{
  std::shared_ptr<SharedImage> const image = deformedImage(3);
  FreeFormDeformation ffd(*image);
  GlTPSDeformation tps;
  tps.setDefaultControlPoints(*image);
  std::unique_ptr<GlDenseDeformation> const dense = GlDenseDeformation::onGridOf(*image);
  // Writes 2 to each parameter. For the free-form grid these are equal control displacements,
  // which move a point inside the box by (2, 2, 2), about 3.46 mm.
  auto const setAll = [](ParametricDeformation& d)
  { d.setParameters(std::vector<double>(static_cast<std::size_t>(d.numberOfParameters()), 2.0)); };
  struct Case
  {
    Deformation* deformation;
    std::function<void()> change;
  };
  Case const cases[] = {
      {&ffd, [&] { setAll(ffd); }},
      {&tps, [&] { setAll(tps); }},
      {dense.get(),
       [&]
       {
         // The field is written through a plain pointer, so two announcements follow:
         // setDirtyMem() for the pixels of the image and setChanged() for the deformation.
         MemImage* field = dense->displacementField().mem();
         for (std::size_t i = 0; i < field->descriptor().numberOfElements(); ++i)
           static_cast<float*>(field->data())[i] = 2.0f;
         dense->displacementField().setDirtyMem();
         dense->setChanged();
       }},
  };
  Eigen::Matrix4d const sampleToWorld = enlargedBoxToWorld(*image);
  Eigen::Vector3i const size(4, 4, 3);
  // The texture coordinate is (0.375, 0.625, 0.5), near the middle of the sampled box and away
  // from its border.
  Eigen::Vector4d const world = sampleToWorld * texelCentre(1, 2, 1, size).homogeneous();
  // Linear index of texel (1, 2, 1) in the 4 x 4 x 3 target: 1 + 4 * (2 + 4 * 1) = 25.
  std::size_t const texel = 1 + 4 * (2 + 4 * 1);
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.deformation->id());
    EXPECT_LT(probe(*c.deformation, *image, sampleToWorld, size, 0)[texel].norm(), 1e-6);
    c.change();
    Eigen::Vector3d const moved = probe(*c.deformation, *image, sampleToWorld, size, 0)[texel];
    EXPECT_LT((moved - c.deformation->displacement(world.head<3>())).norm(), 1e-4);
    // The old zero field would fail here, whatever the CPU says.
    EXPECT_GT(moved.norm(), 1.0);
  }
}

TEST_F(DeformationGlTest, ADenseFieldIsTheIdentityExactlyWhileItsLatestPixelsAreAllZero)
{
  // A field written on the GPU is judged there, without bringing its pixels back; every other write is seen too.
  std::shared_ptr<SharedImage> const image = deformedImage(3);
  std::unique_ptr<GlDenseDeformation> const dense = GlDenseDeformation::onGridOf(*image);
  // The reference is used again after setDisplacement() and copyFrom(), so both must keep this
  // image object and change only its contents.
  SharedImage& field = dense->displacementField();
  std::size_t const last = field.descriptor().numberOfElements() - 1;
  // Goes through mem(), which first fetches the latest pixels if the GPU has them, so the other
  // elements keep their values.
  auto const writeMem = [&](std::size_t element, float value, bool announce)
  {
    static_cast<float*>(field.mem()->data())[element] = value;
    if (announce)
      field.setDirtyMem();
  };
  // One element on the CPU, then handed to the GPU as the newer copy.
  auto const writeGl = [&](std::size_t element, float value)
  {
    // The order matters: the CPU write is announced, uploaded, and only then is the GPU copy
    // declared newer. Without the last step both copies would be current and a download could not
    // be noticed.
    writeMem(element, value, true);
    field.syncGl();
    field.setDirtyGl();
  };
  std::unique_ptr<GlDenseDeformation> const ramp = GlDenseDeformation::onGridOf(*image);
  // Fills each element with the same 0.5.
  std::fill_n(static_cast<float*>(ramp->displacementField().mem()->data()), last + 1, 0.5f);
  ramp->displacementField().setDirtyMem();
  // Never written, so it serves as the all-zero source for copyFrom().
  std::unique_ptr<GlDenseDeformation> const zero = GlDenseDeformation::onGridOf(*image);

  struct Case
  {
    char const* what;
    std::function<void()> write;
    // The expected answer of isIdentity().
    bool identity;
    bool onGpu; ///< the latest pixels are the GPU's and must stay there
  };
  // The cases run in this order on one field, and each starts from what the last one left: the
  // zero written to element 1 undoes the -0.25 before it. The last element catches a scan that
  // ends too early, the negative one a test for positive values only.
  Case const cases[] = {
      {"a new field", [] {}, true, false},
      {"the last element on the CPU", [&] { writeMem(last, 1.0f, true); }, false, false},
      {"back to zero on the CPU", [&] { writeMem(last, 0.0f, true); }, true, false},
      {"a negative element on the GPU", [&] { writeGl(1, -0.25f); }, false, true},
      {"back to zero on the GPU", [&] { writeGl(1, 0.0f); }, true, true},
      {"the last element on the GPU", [&] { writeGl(last, 3.0f); }, false, true},
      {"setIdentity", [&] { dense->setIdentity(); }, true, false},
      {"setDisplacement", [&] { dense->setDisplacement(ramp->displacementField()); }, false, false},
      {"copyFrom", [&] { dense->copyFrom(*zero); }, true, false},
      {"in place, announced by setChanged only", [&]
       {
         // Skips setDirtyMem(), so setChanged() alone has to make the next isIdentity() look at
         // the pixels again.
         writeMem(0, 2.0f, false);
         dense->setChanged();
       }, false,
       false},
  };
  for (Case const& c : cases)
  {
    c.write();
    EXPECT_EQ(dense->isIdentity(), c.identity) << c.what;
    // Asked twice so that an answer remembered from the first call is checked as well.
    EXPECT_EQ(dense->isIdentity(), c.identity) << c.what << ", asked again";
    if (c.onGpu)
    {
      // Reading the pixels through mem() would have made the CPU copy current.
      EXPECT_FALSE(field.isMemCurrent()) << c.what << ": the field was downloaded";
    }
  }
}
