// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/GatedLinear4DImageRegistration.h"
#include "Reg/core/ImageRegistration.h"
#include "Reg/core/LinearImageRegistration.h"
#include "Reg/core/OtherParametricDeformableRegistration.h"
#include "Reg/core/PolyRigidImageRegistration.h"
#include "Reg/core/TPSImageRegistration.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/DisaDemonsRegistration.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace Tarvonix;

namespace
{
  // One float image of 6 x 6 x 6 voxels with one channel. The test gives it no particular content,
  // since it checks only which models are accepted and created.
  std::unique_ptr<SharedImageSet> volume()
  {
    return std::make_unique<SharedImageSet>(
        std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 6, 6, 6, 1))));
  }
} // namespace

TEST(TransformationModelTable, RegistersTheBuiltModelsUnderTheirNumbersAndNames)
{
  {
    // The block ends this capture before the loop opens its own.
    Log::ScopedCapture quiet; // a second registration of a model is refused with a line
    RegAlgorithmFactory::registerTransformationModels();
  }
  using TM = ImageRegistration::TransformationModel;
  struct Row
  {
    TM model;
    char const* name;
    std::type_info const& type;
    bool compatibleWithPlainVolumes;
  };
  // The last column is the expected answer for two plain volumes without a deformation. Gated4D
  // and Parametric refuse them, the other seven accept. For Parametric the end of the test shows
  // what is lacking: a deformation already set on the moving image.
  Row const rows[] = {
      {ImageRegistration::Linear, "Linear", typeid(LinearImageRegistration), true},
      {ImageRegistration::Gated4D, "Gated4D", typeid(GatedLinear4DImageRegistration), false},
      {ImageRegistration::FFD, "FFD", typeid(FFDImageRegistration), true},
      {ImageRegistration::TPS, "TPS", typeid(TPSImageRegistration), true},
      {ImageRegistration::Parametric, "Parametric", typeid(OtherParametricDeformableRegistration), false},
      {ImageRegistration::Demons, "Demons", typeid(DemonsImageRegistration), true},
      {ImageRegistration::GreedyDemons, "Greedy Demons", typeid(GreedyDemonsImageRegistration), true},
      // Built without a label set: on plain volumes it ends with "Missing polyrigid deformation".
      {ImageRegistration::PolyRigid, "Poly Rigid", typeid(PolyRigidImageRegistration), true},
      {ImageRegistration::DisaDemons, "DISA + Demons", typeid(DisaDemonsRegistration), true},
  };
  auto fixed = volume();
  auto moving = volume();
  for (Row const& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ImageRegistration::transformationModelName(row.model), row.name);
    EXPECT_EQ(ImageRegistration::isTransformationModelCompatible(row.model, fixed.get(), moving.get()),
              row.compatibleWithPlainVolumes);
    // Has to come before the registration object is created, because that may set a deformation on
    // the moving image.
    EXPECT_EQ(moving->deformation(-1), nullptr) << "a compatibility test creates nothing";

    Log::ScopedCapture capture;
    ImageRegistration front(fixed.get(), moving.get(), row.model);
    // typeid of a dereferenced null pointer throws, so the pointer is checked first.
    ASSERT_NE(front.registrationObject(), nullptr);
    // Applied to the object and not to the pointer, typeid gives the class created at run time,
    // which shows that the model number led to the right class.
    EXPECT_EQ(typeid(*front.registrationObject()), row.type);
    // Both volumes are shared by all rows. A deformation left behind by one model would break the
    // null check of the next row and could change its compatibility.
    moving->setDeformation(nullptr);
  }

  // A deformation that is already present turns both answers around: Parametric goes from false to
  // true, FFD from true to false.
  moving->setDeformation(std::make_shared<GlTPSDeformation>());
  EXPECT_TRUE(
      ImageRegistration::isTransformationModelCompatible(ImageRegistration::Parametric, fixed.get(), moving.get()));
  EXPECT_FALSE(ImageRegistration::isTransformationModelCompatible(ImageRegistration::FFD, fixed.get(), moving.get()));
}
