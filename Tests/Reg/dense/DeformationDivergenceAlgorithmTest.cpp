// SPDX-License-Identifier: Apache-2.0
#include "../RegTestSupport.h"

#include "Reg/dense/DeformationDivergenceAlgorithm.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

namespace Tarvonix
{
  namespace
  {
    /// Stands for the poly-rigid deformation class, which the compatibility test knows by its id.
    class PolyRigidStandIn final : public Deformation
    {
    public:
      // There is no state to copy, so a new object is a full clone.
      std::unique_ptr<Deformation> clone() const override { return std::make_unique<PolyRigidStandIn>(); }
      std::string id() const override { return "GlPolyRigidDeformation"; }
      bool isIdentity() const override { return true; }
      void setIdentity() override {}
      Eigen::Vector3d displacement(Eigen::Vector3d const&) const override { return Eigen::Vector3d::Zero(); }
    };

    // The voxels are all zero because these tests look only at parameters, status and the attached
    // deformation. The caller must keep the set alive while an algorithm refers to it.
    std::unique_ptr<SharedImageSet> imageSet()
    {
      return std::make_unique<SharedImageSet>(
          std::shared_ptr<SharedImage>(Testing::makeImage<float>(4, 4, 4, [](int, int, int) { return 0.0; })));
    }
  } // namespace

  TEST(DeformationDivergenceAlgorithm, ParametersAndTheirDefaults)
  {
    auto set = imageSet();
    DeformationDivergenceAlgorithm divergence(*set);
    EXPECT_EQ(&divergence.image(), set.get());
    Properties p;
    divergence.configuration(&p);
    // Each fallback differs from the expected default, so a parameter missing from the
    // configuration fails here instead of passing by its fallback.
    EXPECT_TRUE(p.paramOr("showOverlay", false));
    EXPECT_EQ(p.paramOr("thresh", 0.0), 0.5);
    EXPECT_EQ(p.paramOr("color1", Eigen::Vector4d::Zero().eval()), Eigen::Vector4d(1, 0, 0, 1));
    EXPECT_EQ(p.paramOr("color2", Eigen::Vector4d::Zero().eval()), Eigen::Vector4d(0, 0, 1, 1));
    EXPECT_EQ(divergence.p_threshold.attribute("step"), "0.01");
    EXPECT_EQ(divergence.p_threshold.attribute("max"), "1");

    // Runs on a set that was given no deformation, and must still end with status 0.
    divergence.compute();
    EXPECT_EQ(divergence.status(), 0);
  }

  TEST(DeformationDivergenceAlgorithm, CompatibleWithAPolyRigidDeformationOnly)
  {
    auto none = imageSet();
    auto dense = imageSet();
    dense->setDeformation(std::shared_ptr<Deformation>(GlDenseDeformation::onGridOf(*dense->get())));
    auto wavy = imageSet();
    wavy->setDeformation(std::make_shared<Testing::WavyDeformation>());
    auto polyRigid = imageSet();
    polyRigid->setDeformation(std::make_shared<PolyRigidStandIn>());
    Mesh mesh;

    // With a null second argument the call only answers whether the data fit; no algorithm is
    // handed back.
    EXPECT_FALSE(DeformationDivergenceAlgorithm::createCompatible(DataList({none.get()}), nullptr));
    EXPECT_FALSE(DeformationDivergenceAlgorithm::createCompatible(DataList({dense.get()}), nullptr));
    EXPECT_FALSE(DeformationDivergenceAlgorithm::createCompatible(DataList({wavy.get()}), nullptr));
    // A second image set spoils the match even though the first one fits, whereas a mesh beside it
    // is accepted below.
    EXPECT_FALSE(DeformationDivergenceAlgorithm::createCompatible(DataList({polyRigid.get(), none.get()}), nullptr));
    Algorithm* created = nullptr;
    ASSERT_TRUE(DeformationDivergenceAlgorithm::createCompatible(DataList({polyRigid.get(), &mesh}), &created));
    // The caller owns the created algorithm. Declared after the set and the mesh, it is destroyed
    // before them.
    std::unique_ptr<Algorithm> owned(created);
    // The cast to a reference throws if another algorithm type was created, and the address shows
    // that the set itself is used, not a copy.
    EXPECT_EQ(&dynamic_cast<DeformationDivergenceAlgorithm&>(*owned).image(), polyRigid.get());
  }
} // namespace Tarvonix
