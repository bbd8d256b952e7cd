// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/GlDeformationGrid.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/processing/InvertDeformationAlgorithm.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/GlColormap.h"
#include "TarvonixGL/GlSliceView.h"
#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/Program.h"
#include "TarvonixGL/StateGuard.h"
#include "TarvonixGL/VertexBuffer.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <stdexcept>

namespace Tarvonix
{
  namespace
  {
    // Draws a line grid in slice views that shows the deformation of an image set by means of its
    // inverse. On each draw, forwardDisplacement supplies the inverse's displacement field,
    // lattice lays straight lines over the slice, and drawLines passes both to the shader program.
    // Signals from the images and their deformations mark the grid as changed, and install records
    // which change an inverse belongs to, so an unchanged deformation is not inverted again. An
    // update interval of zero computes the inverse directly in the draw call; a positive one uses
    // a task and spaces the computations out.
    constexpr std::int64_t kLargeImageValues = std::int64_t{1} << 23;
    constexpr int kColormapPreset = 8;
    constexpr int kColormapEntries = 256;

    std::int64_t valueCount(ImageDescriptor const& d)
    {
      // The first factor is widened to 64 bits, so the whole product is formed in 64 bits and
      // large volumes do not overflow an int.
      return std::int64_t{d.width} * d.height * d.slices * d.channels;
    }
  } // namespace

  GlDeformationGrid::GlDeformationGrid(SharedImageSet const* image)
    : m_image(image)
    , m_inverter(std::make_unique<InvertDeformationAlgorithm>(const_cast<SharedImageSet*>(image)))
  {
    // A single-channel volume of 256 x 256 x 128 holds exactly 2^23 values and still gets the full
    // grid; one of 512 x 512 x 100 is above the limit and gets half the resolution and a pause of
    // one second between inversions.
    SharedImage const* focused = image ? image->get() : nullptr;
    if (focused && valueCount(focused->descriptor()) > kLargeImageValues)
    {
      setDownsamplingFactor(2);
      setUpdateInterval(std::chrono::milliseconds(1000));
    }
    else
      setUpdateInterval(std::chrono::milliseconds(0));
    if (!image)
      return;
    // The list must have its size before the loop, because connectToDeformation returns without
    // connecting when the frame lies beyond it.
    m_frameConnections.resize(static_cast<std::size_t>(image->size()));
    for (int i = 0; i < image->size(); ++i)
    {
      // The image's signal leads back to connectToDeformation, which then listens to the
      // deformation the frame holds at that time.
      image->get(i)->signalDeformationChanged.connect(this, [this, i](SharedImage const*) { connectToDeformation(i); });
      connectToDeformation(i);
    }
  }

  GlDeformationGrid::~GlDeformationGrid()
  {
    // The task works with the inverter through a raw pointer, so it has to end before the members
    // are destroyed.
    waitForTask();
    disconnectAll();
    for (SignalConnection& connection : m_frameConnections)
      connection.disconnect();
  }

  void GlDeformationGrid::setNumGridPoints(int lines)
  {
    // The lower limit also keeps the division by lines - 1 in lattice away from zero.
    m_gridPoints = std::clamp(lines, 3, 100);
  }

  void GlDeformationGrid::setDownsamplingFactor(int factor)
  {
    // Zero and negative factors become 1, as forwardDisplacement divides the image size by this
    // value.
    m_downsampling = factor < 2 ? 1 : factor;
  }

  void GlDeformationGrid::waitForTask()
  {
    // The inverse that comes back is discarded here; only the finish time is kept.
    if (m_task.valid())
      collectTask();
  }

  GlDeformationGrid::Inverse GlDeformationGrid::collectTask()
  {
    // Taking the result blocks until the worker is done and leaves the future invalid, which is
    // what allows the next task to start. An exception thrown in the worker comes out here.
    Computed computed = m_task.get();
    m_lastFinish = computed.finished;
    return std::move(computed.inverse);
  }

  bool GlDeformationGrid::isComputationDue() const
  {
    // The interval counts from the end of the last task, not its start, so a slow inversion is
    // still followed by a full pause. Before the first task there is no finish time, and the
    // computation is due at once.
    return !m_lastFinish || std::chrono::steady_clock::now() - *m_lastFinish > m_updateInterval;
  }

  void GlDeformationGrid::setUpdateInterval(std::chrono::milliseconds const& interval)
  {
    // A running task still uses the present inverter, which replaceInverter is about to destroy.
    waitForTask();
    m_updateInterval = std::max(interval, std::chrono::milliseconds(0));
    replaceInverter();
  }

  void GlDeformationGrid::replaceInverter()
  {
    auto* input = const_cast<SharedImageSet*>(m_image);
    if (m_updateInterval.count() > 0)
    {
      // The worker computations use the inverter inside the context manager; make it there too.
      GL::ContextManager::get().runWithOpenGL([&]
                                              { m_inverter = std::make_unique<InvertDeformationAlgorithm>(input); });
      if (!m_inverter)
        m_inverter = std::make_unique<InvertDeformationAlgorithm>(input);
    }
    else
      m_inverter = std::make_unique<InvertDeformationAlgorithm>(input);
  }

  void GlDeformationGrid::connectToDeformation(int frame)
  {
    if (!m_image || frame < 0 || frame >= m_image->size() || frame >= static_cast<int>(m_frameConnections.size()))
      return;
    SignalConnection& connection = m_frameConnections[static_cast<std::size_t>(frame)];
    // The old connection goes first, so a deformation that was swapped out can no longer mark the
    // grid as changed. A frame without a deformation keeps an empty connection, and the removal
    // itself still counts as a change.
    connection.disconnect();
    connection = {};
    if (Deformation* deformation = m_image->deformation(frame))
      connection =
          deformation->signalDeformationChanged.connect(this, [this](DeformationEvent const&) { markChanged(); });
    markChanged();
  }

  void GlDeformationGrid::install(Inverse inverse, std::uint64_t changeCount)
  {
    m_inverse = std::move(inverse);
    // A change that arrived while the inverse was computed keeps the flag set.
    m_installedChange = changeCount;
  }

  SharedImage* GlDeformationGrid::forwardDisplacement()
  {
    SharedImage const* focused = m_image ? m_image->get() : nullptr;
    if (!focused || !focused->deformation() || !m_inverter)
    {
      // With nothing to invert, the old inverse is dropped too, so it cannot reappear when a
      // deformation is attached later.
      m_inverse.reset();
      return nullptr;
    }
    if (m_inverse && !isChanged())
      return &m_inverse->displacementField();

    // The inverse's grid: the focused image's, coarser by the downsampling factor (at least one voxel per axis).
    ImageDescriptor const& d = focused->descriptor();
    // With factor 2, an image of 512 x 512 x 1 gives a grid of 256 x 256 x 1: the integer division
    // would make the slice count 0, and the maximum brings it back to 1.
    ImageDescriptor target(d.pixelType, std::max(d.width / m_downsampling, 1), std::max(d.height / m_downsampling, 1),
                           std::max(d.slices / m_downsampling, 1), 1);
    // The spacing grows by the factor by which the voxel count shrinks, so the coarser grid spans
    // about the same region.
    target.setSpacing(d.spacing * m_downsampling, d.isMetric);
    ImageDescriptorWorld const grid{target, m_image->matrix()};

    if (m_updateInterval.count() > 0)
    {
      if (!m_task.valid() && isComputationDue())
      {
        // The count is read before the task starts. A deformation that changes during the
        // computation raises the counter past this value, and the finished inverse is then seen as
        // outdated.
        m_taskChange = m_changeCount.load();
        InvertDeformationAlgorithm* inverter = m_inverter.get();
        m_task = std::async(std::launch::async,
                            [this, inverter, grid]
                            {
                              Log::write(Log::Trace, "", "Starting computation of inverse deformation...");
                              Inverse result;
                              GL::ContextManager::get().runWithOpenGL(
                                  [&]
                                  {
                                    inverter->setTargetGrid(grid);
                                    inverter->compute();
                                    result = inverter->inverse();
                                  });
                              Log::write(Log::Trace, "", "...finished computation of inverse deformation.");
                              return Computed{std::move(result), std::chrono::steady_clock::now()};
                            });
      }
      if (m_task.valid())
      {
        install(collectTask(), m_taskChange);
        return m_inverse ? &m_inverse->displacementField() : nullptr;
      }
      return m_inverse ? &m_inverse->displacementField() : nullptr;
    }

    waitForTask();
    // Read ahead of the computation for the same reason as in the task branch.
    std::uint64_t const change = m_changeCount.load();
    m_inverter->setTargetGrid(grid);
    m_inverter->compute();
    install(m_inverter->inverse(), change);
    return m_inverse ? &m_inverse->displacementField() : nullptr;
  }

  std::vector<Eigen::Vector3d> GlDeformationGrid::lattice(GlSlice const& slice) const
  {
    SharedImageSet::WorldBox const box = m_image->worldBoundingBox();
    Eigen::Vector3d n = slice.normal;
    if (n.norm() > 0.0)
      n.normalize();
    Eigen::Vector3d const& origin = slice.point;
    // The set's box corners, projected onto the plane, in the slice's in-plane axes.
    Eigen::AlignedBox2d area;
    // The three low bits of the index choose the signs of a corner: corner 5, binary 101, is (+1,
    // -1, +1).
    for (int corner = 0; corner < 8; ++corner)
    {
      Eigen::Vector3d const sign((corner & 1) ? 1.0 : -1.0, (corner & 2) ? 1.0 : -1.0, (corner & 4) ? 1.0 : -1.0);
      Eigen::Vector3d const p = box.centre + 0.5 * box.extent.cwiseProduct(sign);
      // Removing the part along the normal drops the corner onto the plane, and subtracting the
      // origin makes the dot products below in-plane coordinates.
      Eigen::Vector3d const inPlane = p - n * n.dot(p - origin) - origin;
      area.extend(Eigen::Vector2d(inPlane.dot(slice.axisU), inPlane.dot(slice.axisV)));
    }
    int const lines = m_gridPoints;
    std::vector<Eigen::Vector3d> vertices;
    if (lines < 2)
      return vertices;
    Eigen::Vector2d const size = area.sizes();
    // Cells are square, sized by the shorter side, and the grid is centred along the longer one.
    // For an area of 200 x 100 with 11 lines, h is 10 and the grid starts 50 in from the edge
    // along the first axis and 0 along the second.
    double const h = std::min(size.x(), size.y()) / (lines - 1);
    Eigen::Vector2d const g0 = area.min() + 0.5 * (size - Eigen::Vector2d::Constant((lines - 1) * h));
    auto const point = [&](double a, double b)
    { return Eigen::Vector3d(origin + slice.axisU * (g0.x() + a * h) + slice.axisV * (g0.y() + b * h)); };
    int const s = m_subdivisions;
    // Two directions with two vertices per piece give the factor 4: 3 lines with 4 subdivisions
    // make 4 * 3 * 2 * 4 = 96 vertices. Separate line segments need both their ends, so inner
    // points are stored twice.
    vertices.reserve(static_cast<std::size_t>(4 * lines * (lines - 1) * s));
    for (int row = 0; row < lines; ++row)
      for (int a = 0; a + 1 < lines; ++a)
        for (int k = 0; k < s; ++k)
        {
          vertices.push_back(point(a + double(k) / s, row));
          vertices.push_back(point(a + double(k + 1) / s, row));
        }
    for (int column = 0; column < lines; ++column)
      for (int b = 0; b + 1 < lines; ++b)
        for (int k = 0; k < s; ++k)
        {
          vertices.push_back(point(column, b + double(k) / s));
          vertices.push_back(point(column, b + double(k + 1) / s));
        }
    return vertices;
  }

  void GlDeformationGrid::draw(GlView const& view)
  {
    auto const* sliceView = dynamic_cast<GlSliceView const*>(&view);
    if (!m_image || !sliceView || !m_image->get())
      return;
    SharedImage* field = forwardDisplacement();
    GlSlice const* slice = sliceView->slice();
    if (!field || !slice)
      return;
    m_vertices = lattice(*slice);
    try
    {
      // A runtime error from drawLines ends only the drawing of this grid with a warning; other
      // exception types pass through to the caller.
      drawLines(view, *field);
    }
    catch (std::runtime_error const& e)
    {
      Log::write(Log::Warning, "", "DeformationGrid rendering failed: {}", e.what());
    }
  }

  void GlDeformationGrid::drawLines(GlView const& view, SharedImage& field)
  {
    GL::StateGuard const guard(GL::StateGuard::Blending);
    int const dimension = field.descriptor().dimension();
    // The program is built at the first draw, and the field's dimension then decides whether it
    // samples a 2-D or a 3-D texture.
    if (!m_program)
    {
      if (dimension != 2 && dimension != 3)
        throw std::runtime_error("Unsupported image dimensions: " + std::to_string(dimension));
      m_program = GL::Program::createVertexGeometryFragment(
          "TarvonixReg/DeformationGrid.vert", "TarvonixReg/DeformationGrid.geom", "TarvonixReg/DeformationGrid.frag",
          GL::ImageProgram::genericSamplerDefine(dimension == 3), GL::Program::Compilation::Now);
    }
    if (!m_vertexBuffer)
      m_vertexBuffer = std::make_unique<GL::VertexBuffer>(GL::VertexBuffer::Usage::StaticDraw);
    if (!m_colormap)
      m_colormap = std::make_unique<GlColormap>(kColormapPreset, kColormapEntries, 0);
    GlImage const* texture = field.gl();
    if (!texture || !m_program->isValid())
      throw std::runtime_error("The grid program or the displacement field is not available");

    GlViewState const& state = view.state();
    Eigen::Vector3d const extent = m_image->get()->descriptor().extent();
    // The cast needs no check, because draw has already established the view's type and that it
    // has a slice.
    auto const* sliceView = static_cast<GlSliceView const*>(&view);
    m_program->enable();
    m_program->setArgument("u_projectionMatrix", Eigen::Matrix4f(state.projection.cast<float>()));
    m_program->setArgument("u_viewMatrix", Eigen::Matrix4f(state.view.cast<float>()));
    // The matrix comes from the field, not from the image, since the field has its own, possibly
    // coarser grid.
    m_program->setArgument("u_worldToTexture", Eigen::Matrix4f(field.worldToTextureMatrix().cast<float>()));
    m_program->setArgument("u_displacement", &texture->texture());
    m_program->setArgument("u_colormap", &m_colormap->texture());
    // The limit grows with the image: for an extent of 200 x 200 x 100 it is 30.
    m_program->setArgument("u_colormapMax", 0.15 * extent.maxCoeff());
    m_program->setArgument("u_sliceNormal", sliceView->slice()->normal);
    m_program->setArgument("u_lineWidth", 2.0f);
    m_program->setArgument("u_windowSize", Eigen::Vector2f(state.viewportSize.cast<float>()));

    glEnable(GL_BLEND);
    m_vertexBuffer->bind();
    m_vertexBuffer->setData(m_vertices);
    m_vertexBuffer->draw(GL_LINES);
    GL::VertexBuffer::unbind();
    glDisable(GL_BLEND);
    m_program->unbindImages();
    m_program->disable();
  }
} // namespace Tarvonix
