// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixGL/GlObject.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;
  namespace GL
  {
    class VertexBuffer;
  } // namespace GL

  /// Draws, in slice views, a screen-space lattice of arrows that show how far each point of an image set has
  /// moved: the change of the set's pose since a recorded reference pose plus the displacement of its
  /// deformation, projected into the slice plane. Arrows whose motion stays in the plane are yellow-green; the
  /// larger the share of motion along the normal, the darker and more transparent the arrow.
  ///
  /// An algorithm without computation and a GL object at once; drawn on the thread that owns the view's context.
  class TARVONIX_REG_EXPORT DisplacementVisualizer : public Algorithm, public GlObject
  {
  public:
    /// One vertex of the arrows of the last draw.
    struct Vertex
    {
      Eigen::Vector3f position;
      Eigen::Vector4f colour;
    };

    explicit DisplacementVisualizer(SharedImageSet const& image);
    ~DisplacementVisualizer() override;

    /// Exactly one item, an image set holding exactly one image.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    SharedImageSet const& image() const { return m_image; }
    /// Records the set's current pose as the reference the arrows start from.
    void updateOriginalMatrix();

    double vectorThickness() const { return m_vectorThickness; }
    void setVectorThickness(double pixels) { m_vectorThickness = pixels; }
    int vectorDensity() const { return m_vectorDensity; }
    /// Distance between arrows in pixels; values below 1 become 1 (the sampling could not advance).
    void setVectorDensity(int pixels);

    /// Does nothing, not even set the status.
    void compute() override {}
    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;

    void draw(GlView const& view) override;
    std::string typeName() const override { return "DisplacementVisualizer"; }

    /// The arrows of the last draw that made any: three segments (six vertices) per arrow.
    std::vector<Vertex> const& vertices() const { return m_vertices; }

  private:
    SharedImageSet const& m_image;
    Eigen::Matrix4d m_referenceToWorld;
    Eigen::Matrix4d m_referenceFromWorld;
    double m_vectorThickness = 2.0;
    int m_vectorDensity = 64;
    std::vector<Vertex> m_vertices;
    std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
  };
} // namespace Tarvonix
