// SPDX-License-Identifier: Apache-2.0
#include "DenseDisplayTestSupport.h"

#include "Reg/dense/DisplacementVisualizer.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

namespace Tarvonix
{
  namespace
  {
    using Testing::ConstantDeformation;

    class DisplacementVisualizerTest : public Testing::RegGLTest
    {
    };

    /// A view that is not a slice view.
    class PlainView final : public GlView
    {
    };

    // isApprox is relative to the smaller norm of the two colours, so all four channels are judged
    // together, not one by one.
    void expectColour(Eigen::Vector4f const& colour, Eigen::Vector4f const& expected)
    {
      EXPECT_TRUE(colour.isApprox(expected, 1e-6f)) << colour.transpose() << " instead of " << expected.transpose();
    }
  } // namespace

  TEST_F(DisplacementVisualizerTest, ArrowsOfInPlaneAndOfNormalMotion)
  {
    // One displacement in millimetres and the colour expected at the arrow's end. Motion within
    // the slice keeps the start colour up to the tip; motion along the normal fades to a
    // half-transparent grey.
    struct Case
    {
      char const* name;
      Eigen::Vector3d t;
      Eigen::Vector4f colour;
    };
    Case const cases[] = {
        {"in-plane", {3.0, -2.0, 0.0}, {0.8f, 1.0f, 0.0f, 1.0f}},
        {"along the normal", {0.0, 0.0, 4.0}, {0.2f, 0.2f, 0.2f, 0.5f}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto set = Testing::volume(20, 20, 20);
      set->setDeformation(std::make_shared<ConstantDeformation>(c.t));
      DisplacementVisualizer arrows(*set);
      arrows.setVectorDensity(8);
      GlSliceView view(32, 32);
      // At 1 mm per pixel, the density of 8 pixels is also a sample distance of 8 mm, on which the
      // vertex count below rests.
      view.setSlice(Testing::axialSlice(), 1.0);
      view.render({&arrows});
      std::vector<DisplacementVisualizer::Vertex> const& v = arrows.vertices();
      // Samples every 8 px of a 32 px view centred on the 20 mm image: x, y in {-16, -8, 0, 8} mm minus those
      // outside ±10 mm leaves {-8, 0, 8}², six vertices each.
      ASSERT_EQ(v.size(), 9u * 6u);
      // The slice is axial, so projecting onto it drops z: (3, −2, 0) stays whole and (0, 0, 4)
      // becomes a zero vector.
      Eigen::Vector3f const inPlane(static_cast<float>(c.t.x()), static_cast<float>(c.t.y()), 0.0f);
      // Each arrow is three segments of two vertices. The first vertex is the start of the arrow,
      // the odd ones are the segment ends that meet at the tip.
      for (std::size_t a = 0; a < v.size(); a += 6)
      {
        Eigen::Vector3f const start = v[a].position;
        EXPECT_FLOAT_EQ(start.z(), 0.0f);
        expectColour(v[a].colour, {0.8f, 1.0f, 0.0f, 1.0f});
        // Every segment ends at the projected end point.
        for (int k : {1, 3, 5})
        {
          EXPECT_TRUE(v[a + k].position.isApprox(start + inPlane, 1e-5f) ||
                      (inPlane.isZero() && v[a + k].position == start));
          expectColour(v[a + k].colour, c.colour);
        }
        // With no motion in the plane the remaining vertices, 2 and 4, must fall onto the start as
        // well, so no stray head is left beside the point.
        if (inPlane.isZero())
        {
          for (int k = 0; k < 6; ++k)
            EXPECT_TRUE(v[a + k].position.isApprox(start)) << "the arrow shrinks to a point";
        }
      }
    }
  }

  TEST_F(DisplacementVisualizerTest, NoSliceOrAnImageOutsideDrawsNothingAndKeepsTheLastArrows)
  {
    // No deformation is attached here, and the visualizer still builds vertices.
    auto set = Testing::volume(20, 20, 20);
    DisplacementVisualizer arrows(*set);
    arrows.setVectorDensity(8);
    GlSliceView view(32, 32);
    view.setSlice(Testing::axialSlice(), 1.0);
    view.render({&arrows});
    std::size_t const drawn = arrows.vertices().size();
    ASSERT_GT(drawn, 0u);

    PlainView plain;
    arrows.draw(plain);
    // The image reaches only 10 mm from its centre, so a slice at 50 mm misses it.
    view.setSlice(Testing::axialSlice(50.0), 1.0);
    view.render({&arrows});
    for (auto const& p : view.pixels())
      ASSERT_EQ(p[3], 0) << "a slice outside the image draws nothing";
    view.clearSlice();
    view.render({&arrows});
    // None of the three draws without a usable slice may clear or rebuild the vertices of the
    // first render.
    EXPECT_EQ(arrows.vertices().size(), drawn);
    EXPECT_TRUE(arrows.bounds().isEmpty());
  }

  TEST_F(DisplacementVisualizerTest, ReadBackArrowsEndWhereTheFieldMovesTheirStart)
  {
    auto set = Testing::volume(64, 64, 4);
    // At 1 mm per pixel the arrows are 6 pixels long. Starts are 16 pixels apart, so an arrow ends
    // well before the next one begins and the dark pixels checked below belong to no neighbour.
    Eigen::Vector3d const t(6.0, 0.0, 0.0);
    set->setDeformation(std::make_shared<ConstantDeformation>(t));
    DisplacementVisualizer arrows(*set);
    arrows.setVectorDensity(16);
    GlSliceView view(64, 64);
    view.setSlice(Testing::axialSlice(), 1.0);
    view.render({&arrows});
    auto const pixels = view.pixels();
    // Starts at 16, 32 and 48 pixels, leaving out those on the view's border.
    for (int x = 16; x < 64; x += 16)
      for (int y = 16; y < 64; y += 16)
      {
        SCOPED_TRACE(::testing::Message() << "arrow from (" << x << ", " << y << ")");
        EXPECT_TRUE(Testing::lit(view, pixels, x, y));
        // For the arrow from x = 16, which ends at 22, pixel 21 is lit, while 23 past the tip and
        // 14 before the start stay dark.
        EXPECT_TRUE(Testing::lit(view, pixels, x + 5, y));
        EXPECT_FALSE(Testing::lit(view, pixels, x + 7, y));
        EXPECT_FALSE(Testing::lit(view, pixels, x - 2, y));
      }
  }

  TEST_F(DisplacementVisualizerTest, SettingsAndCompatibility)
  {
    auto set = Testing::volume(4, 4, 4);
    DisplacementVisualizer arrows(*set);
    EXPECT_EQ(arrows.vectorDensity(), 64);
    EXPECT_EQ(arrows.vectorThickness(), 2.0);
    // The density is a pixel step and is held at 1 or more, by the setter and by configure alike
    // (−3 also becomes 1).
    arrows.setVectorDensity(0);
    EXPECT_EQ(arrows.vectorDensity(), 1);
    Properties p;
    p.setParam("vectorDensity", -3);
    p.setParam("vectorThickness", 0.5);
    arrows.configure(&p);
    EXPECT_EQ(arrows.vectorDensity(), 1);
    EXPECT_EQ(arrows.vectorThickness(), 0.5);
    arrows.compute();
    EXPECT_EQ(arrows.status(), 0);

    EXPECT_TRUE(DisplacementVisualizer::createCompatible(DataList({set.get()}), nullptr));
    auto other = Testing::volume(4, 4, 4);
    // Exactly one set holding one image is accepted: two sets are refused here, and a single set
    // with two images below.
    EXPECT_FALSE(DisplacementVisualizer::createCompatible(DataList({set.get(), other.get()}), nullptr));
    other->add(std::shared_ptr<SharedImage>(Testing::makeImage<float>(4, 4, 4, [](int, int, int) { return 0.0; })));
    EXPECT_FALSE(DisplacementVisualizer::createCompatible(DataList({other.get()}), nullptr));
  }
} // namespace Tarvonix
