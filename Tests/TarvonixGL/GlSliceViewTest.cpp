// SPDX-License-Identifier: Apache-2.0
#include "GLTestFixture.h"

#include "TarvonixGL/GlColormap.h"
#include "TarvonixGL/GlLinePipeline.h"
#include "TarvonixGL/GlObject.h"
#include "TarvonixGL/GlSliceView.h"
#include "TarvonixGL/Interactive.h"
#include "TarvonixGL/Texture.h"
#include "TarvonixGL/VertexBuffer.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  // Checks how a slice view maps between window and world, which pixels a drawn line lights, and
  // the colour map and the interactive wrapper used with such views. The fixture makes the main GL
  // context current first, which the buffers and textures need. The rendering test sends a line
  // through the view and the line pipeline and reads the pixels back row by row, so it covers the
  // whole way from world points to the screen.
  class SliceViewTest : public GL::Testing::GLTest
  {
  };

  /// One red segment between two world points.
  class Segment final : public GlObject
  {
  public:
    Segment(Eigen::Vector3f const& a, Eigen::Vector3f const& b, float width)
      : m_a(a)
      , m_b(b)
      , m_width(width)
    {
    }
    void draw(GlView const& view) override
    {
      // Seven floats for each vertex, a position and then an RGBA colour, which is the {3, 4}
      // layout given to setData for two vertices.
      float const values[] = {m_a.x(), m_a.y(), m_a.z(), 1, 0, 0, 1, m_b.x(), m_b.y(), m_b.z(), 1, 0, 0, 1};
      // Lives for one draw call, so the segment holds no GL object and can be built without
      // touching the context.
      GL::VertexBuffer buffer;
      buffer.setData(values, 2, {3, 4});
      GlLinePipeline* lines = GlLinePipeline::instance();
      // The buffer's draw call names no program, so the pipeline has to be enabled around it, with
      // the projection of this view.
      lines->enable(view.state());
      lines->setLineWidth(m_width);
      buffer.draw(GL_LINES);
      lines->disable();
    }
    std::string typeName() const override { return "Segment"; }

  private:
    Eigen::Vector3f m_a, m_b;
    float m_width;
  };

  std::vector<int> litColumnsOfRow(GlSliceView const& view, int y)
  {
    auto const pixels = view.pixels();
    std::vector<int> columns;
    // Rows follow each other in the pixel array, so the pixel is at y * width + x. Only full red
    // counts: a pixel blended at an edge is not lit.
    for (int x = 0; x < view.width(); ++x)
      if (pixels[static_cast<std::size_t>(y * view.width() + x)][0] == 255)
        columns.push_back(x);
    return columns;
  }
} // namespace

TEST_F(SliceViewTest, UnprojectGivesThePlanePointUnderThePixel)
{
  GlSliceView view(40, 20);
  GlSlice slice;
  slice.point = Eigen::Vector3d(1, 2, 3);
  // The length of 2 is deliberate in its effect: the expected points below are those of a unit
  // normal, so the length must not scale anything.
  slice.normal = Eigen::Vector3d(0, 0, 2);
  view.setSlice(slice, 0.5);
  // The centre of the target is the slice point; a pixel is half a millimetre.
  EXPECT_TRUE(view.state().unproject(20, 10, 0).isApprox(Eigen::Vector3d(1, 2, 3)));
  // Pixel (0, 0) is 20 and 10 pixels from the centre, at half a millimetre each: 1 - 10 = -9 and 2
  // - 5 = -3.
  EXPECT_TRUE(view.state().unproject(0, 0, 0).isApprox(Eigen::Vector3d(-9, -3, 3)));
  EXPECT_TRUE(view.state().project(Eigen::Vector3d(2, 2, 3)).head<2>().isApprox(Eigen::Vector2d(22, 10)));

  // A sagittal slice: U along y, V along z.
  slice.normal = Eigen::Vector3d::UnitX();
  slice.axisU = Eigen::Vector3d::UnitY();
  slice.axisV = Eigen::Vector3d::UnitZ();
  view.setSlice(slice, 1.0);
  // Five pixels right of the centre move y from 2 to 7, three along V move z from 3 to 6, and x
  // stays on the plane.
  EXPECT_TRUE(view.state().unproject(25, 13, 0).isApprox(Eigen::Vector3d(1, 7, 6)));
}

TEST_F(SliceViewTest, ALineLandsOnTheExpectedPixels)
{
  GlSliceView view(32, 32);
  view.setSlice(GlSlice{}, 1.0);
  // From world x −10 to 6 at y = 0.5 (window row 16, centred on its pixel), 3 px wide: rows 15 to 17.
  Segment segment({-10.0f, 0.5f, 0.0f}, {6.0f, 0.5f, 0.0f}, 3.0f);
  view.render({&segment});
  std::vector<int> expected;
  // Window x is world x plus 16, so the line runs from 6 to 22. The last pixel whose centre it
  // covers is 21, at 21.5.
  for (int x = 6; x < 22; ++x)
    expected.push_back(x);
  for (int row : {15, 16, 17})
    EXPECT_EQ(litColumnsOfRow(view, row), expected) << row;
  EXPECT_TRUE(litColumnsOfRow(view, 14).empty());
  EXPECT_TRUE(litColumnsOfRow(view, 18).empty());

  view.clearSlice();
  EXPECT_EQ(view.slice(), nullptr);
  EXPECT_TRUE(segment.bounds().isEmpty());
}

TEST_F(SliceViewTest, ColormapRampAndInteractiveWrapper)
{
  GlColormap rainbow(8, 256, 0);
  EXPECT_EQ(rainbow.entries(), 256);
  EXPECT_TRUE(rainbow.colour(0).isApprox(Eigen::Vector4f(0, 0, 1, 1)));
  EXPECT_TRUE(rainbow.colour(255).isApprox(Eigen::Vector4f(1, 0, 0, 1)));
  EXPECT_NEAR(rainbow.colour(128).y(), 1.0f, 0.01f) << "green in the middle";
  auto const texels = rainbow.texture().downloadAs<float>();
  ASSERT_EQ(texels.size(), 256u * 4u);
  // Four floats for each entry: index 2 is the blue of the first entry, index 255 * 4 the red of
  // the last.
  EXPECT_EQ(texels[2], 1.0f);
  EXPECT_EQ(texels[255 * 4], 1.0f);

  Interactive<Segment, Manipulator> interactive(
      std::make_unique<Segment>(Eigen::Vector3f::Zero(), Eigen::Vector3f::Ones(), 1.0f), nullptr, true);
  EXPECT_EQ(interactive.glObject(), interactive.object());
  EXPECT_EQ(interactive.manipulator(), nullptr);
  EXPECT_TRUE(interactive.isSelectable());
}
