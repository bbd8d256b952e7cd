// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/DisplacementVisualizer.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixGL/GlLinePipeline.h"
#include "TarvonixGL/GlSliceView.h"
#include "TarvonixGL/VertexBuffer.h"

#include "TarvonixCore/Properties.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    // Draws arrows from where points of an image lay in a recorded reference pose to where the
    // current pose and the deformation put them now. For each sample pixel, draw goes from the
    // view to world, through the reference pose into image coordinates, and back out through the
    // current pose and the deformation. The end point is flattened onto the slice, and the part
    // lost by this sets the colour. The reference pose is taken at construction and again by
    // updateOriginalMatrix.
    constexpr char const* kThickness = "vectorThickness";
    constexpr char const* kDensity = "vectorDensity";
    constexpr double kDefaultThickness = 2.0;
    constexpr int kDefaultDensity = 64;

    Eigen::Vector3d transformPoint(Eigen::Matrix4d const& m, Eigen::Vector3d const& p)
    {
      // The fourth coordinate is dropped without a division, so the matrix has to be affine.
      return (m * p.homogeneous()).head<3>();
    }
  } // namespace

  DisplacementVisualizer::DisplacementVisualizer(SharedImageSet const& image)
    : m_image(image)
    , m_referenceToWorld(image.matrixToWorld())
    , m_referenceFromWorld(image.matrix())
  {
  }

  DisplacementVisualizer::~DisplacementVisualizer() = default;

  bool DisplacementVisualizer::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    SharedImageSet* set = data.size() == 1 ? data.getImage() : nullptr;
    if (!set || set->size() != 1)
      return false;
    // A null output pointer turns the call into a pure compatibility test that creates nothing.
    if (algorithm)
      *algorithm = new DisplacementVisualizer(*set);
    return true;
  }

  void DisplacementVisualizer::updateOriginalMatrix()
  {
    // Straight after this call start and now coincide in draw, so the arrows show the deformation
    // alone.
    m_referenceFromWorld = m_image.matrix();
    m_referenceToWorld = m_image.matrixToWorld();
  }

  void DisplacementVisualizer::setVectorDensity(int pixels)
  {
    m_vectorDensity = std::max(pixels, 1);
  }

  void DisplacementVisualizer::configure(Properties const* properties)
  {
    if (!properties)
      return;
    properties->param(kThickness, m_vectorThickness);
    // The value is read into a local so that it passes the lower limit in setVectorDensity; a step
    // of 0 would keep the loops in draw from ending.
    int density = m_vectorDensity;
    if (properties->param(kDensity, density))
      setVectorDensity(density);
  }

  void DisplacementVisualizer::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    properties->setParam(kThickness, m_vectorThickness, kDefaultThickness);
    properties->setParam(kDensity, m_vectorDensity, kDefaultDensity);
  }

  void DisplacementVisualizer::draw(GlView const& view)
  {
    auto const* sliceView = dynamic_cast<GlSliceView const*>(&view);
    GlSlice const* slice = sliceView ? sliceView->slice() : nullptr;
    SharedImage const* image = m_image.get();
    if (!slice || !image)
      return;
    // The projection below takes n * n.dot(v) as the normal part of v, which holds only for a
    // normal of length one.
    Eigen::Vector3d n = slice->normal;
    if (n.squaredNorm() > 0.0)
      n.normalize();
    Eigen::Vector3d const& origin = slice->point;
    Deformation const* deformation = m_image.deformation();
    Eigen::Vector3d const extent = image->descriptor().extent();
    bool const is3D = image->descriptor().slices > 1;
    GlViewState const& state = view.state();

    std::vector<Vertex> vertices;
    vertices.reserve(200);
    Eigen::Vector4f const startColour(0.8f, 1.0f, 0.0f, 1.0f);
    // A view of 800 x 600 pixels at density 64 gives 13 x 10 = 130 samples, fewer where they miss
    // the image.
    for (int x = 0; x < view.width(); x += m_vectorDensity)
      for (int y = 0; y < view.height(); y += m_vectorDensity)
      {
        Eigen::Vector3d const start = state.unproject(state.viewportOrigin.x() + x, state.viewportOrigin.y() + y, 0.0);
        Eigen::Vector3d const p = transformPoint(m_referenceFromWorld, start);
        // Image coordinates have their origin at the centre, hence the half extents. A
        // single-slice image skips the z test, so its thickness does not limit where arrows
        // appear.
        if (std::abs(p.x()) > extent.x() / 2 || std::abs(p.y()) > extent.y() / 2 ||
            (is3D && std::abs(p.z()) > extent.z() / 2))
          continue;
        // Where the point of the reference pose is now, then where the deformation moves it.
        Eigen::Vector3d const now = transformPoint(m_image.matrixToWorld(), p);
        Eigen::Vector3d const end = deformation ? deformation->displacePoint(now) : now;
        Eigen::Vector3d const endInPlane = end - n * n.dot(end - origin);
        double const motion = (start - end).norm();
        // The share of motion along the normal: a move of (3, 0, 4) with normal z has length 5 and
        // leaves the plane by 4, so u is 0.8 and the opacity 0.6. Without motion u is 1, which
        // avoids dividing by zero.
        double const u = motion > 0.0 ? std::min((end - endInPlane).norm() / motion, 1.0) : 1.0;
        Eigen::Vector4f const colour(static_cast<float>(0.8 - 0.6 * u), static_cast<float>(1.0 - 0.8 * u),
                                     static_cast<float>(0.2 * u), static_cast<float>(1.0 - 0.5 * u));
        // From the tip back to the start. The head begins 15% of the length behind the tip and
        // reaches 10% to either side, so an arrow of length 100 has barbs 15 back and 10 out.
        Eigen::Vector3d const d = start - endInPlane;
        Eigen::Vector3d const base = endInPlane + 0.15 * d;
        Eigen::Vector3d const side = 0.1 * n.cross(d);
        for (auto const& [from, fromColour] :
             {std::pair{start, startColour}, std::pair{Eigen::Vector3d(base + side), colour},
              std::pair{Eigen::Vector3d(base - side), colour}})
        {
          vertices.push_back({from.cast<float>(), fromColour});
          vertices.push_back({endInPlane.cast<float>(), colour});
        }
      }
    if (vertices.empty())
      return;
    m_vertices = std::move(vertices);

    if (!m_vertexBuffer)
      m_vertexBuffer = std::make_unique<GL::VertexBuffer>(GL::VertexBuffer::Usage::StaticDraw);
    std::vector<float> interleaved;
    // Seven floats per vertex, three for position and four for colour, matching the {3, 4} layout
    // given to the buffer.
    interleaved.reserve(m_vertices.size() * 7);
    for (Vertex const& v : m_vertices)
    {
      interleaved.insert(interleaved.end(), v.position.data(), v.position.data() + 3);
      interleaved.insert(interleaved.end(), v.colour.data(), v.colour.data() + 4);
    }
    GlLinePipeline* lines = GlLinePipeline::instance();
    if (!lines)
      return;
    glEnable(GL_BLEND);
    m_vertexBuffer->setData(interleaved.data(), m_vertices.size(), {3, 4});
    lines->enable(state);
    lines->setLineWidth(static_cast<float>(m_vectorThickness));
    m_vertexBuffer->draw(GL_LINES);
    lines->disable();
    glDisable(GL_BLEND);
  }
} // namespace Tarvonix
