// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixGL/GlObject.h"

#include "TarvonixCore/Signal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace Tarvonix
{
  class GlColormap;
  struct GlSlice;
  class GlDenseDeformation;
  class InvertDeformationAlgorithm;
  class SharedImage;
  class SharedImageSet;
  namespace GL
  {
    class Program;
    class VertexBuffer;
  } // namespace GL

  /// Draws the deformation of an image set in slice views as a square grid bent by the forward displacement: a
  /// lattice of N × N straight lines over the set's extent in the slice plane, each cell edge cut into S pieces,
  /// moved in the GL program by the inverse of the set's deformation (the inverse tells where each point of the
  /// undeformed image is taken) and coloured by the size of that motion.
  ///
  /// The inverse is kept until the deformation changes. With an update interval of 0 it is recomputed on the
  /// drawing thread at the next draw; with a positive interval on a worker thread inside the GL context manager,
  /// the first time at once and then at most once per interval, and the previous inverse is shown in between.
  /// Large images (more than 2²³ values) use a grid coarser by 2 and an interval of 1 s by default.
  ///
  /// Drawing, the setters and `forwardDisplacement` run on the thread that owns the view's context; deformation
  /// change events may come from any thread.
  class TARVONIX_REG_EXPORT GlDeformationGrid : public GlObject, public SignalReceiver
  {
  public:
    explicit GlDeformationGrid(SharedImageSet const* image);
    ~GlDeformationGrid() override;
    GlDeformationGrid(GlDeformationGrid const&) = delete;
    GlDeformationGrid& operator=(GlDeformationGrid const&) = delete;

    /// Lines per direction, kept within 3 to 100.
    int numGridPoints() const { return m_gridPoints; }
    void setNumGridPoints(int lines);
    int subdivisions() const { return m_subdivisions; }
    /// Divides the size of the inverse's grid; values below 2 become 1.
    int downsamplingFactor() const { return m_downsampling; }
    void setDownsamplingFactor(int factor);
    std::chrono::milliseconds updateInterval() const { return m_updateInterval; }
    /// Waits for a pending computation, stores the interval (0 when negative) and makes a new inverter.
    void setUpdateInterval(std::chrono::milliseconds const& interval);

    /// Follows the deformation of frame `frame` (ignored when out of range) and marks the inverse as stale.
    void connectToDeformation(int frame);
    /// The displacement field of the current inverse, computed when needed; null when there is nothing to show.
    SharedImage* forwardDisplacement();

    void draw(GlView const& view) override;
    std::string typeName() const override { return "GlDeformationGrid"; }

    /// The lattice vertices of the last draw (world millimetres, two per segment).
    std::vector<Eigen::Vector3d> const& vertices() const { return m_vertices; }

  private:
    using Inverse = std::shared_ptr<GlDenseDeformation>;
    /// What a worker computation hands back: the inverse and when it was done.
    struct Computed
    {
      Inverse inverse;
      std::chrono::steady_clock::time_point finished;
    };

    void markChanged() { ++m_changeCount; }
    void waitForTask();
    /// Waits for the pending worker computation, notes when it finished and returns its inverse.
    Inverse collectTask();
    /// Whether a worker computation may start: none finished yet, or the last one more than an interval ago.
    bool isComputationDue() const;
    void install(Inverse inverse, std::uint64_t changeCount);
    void replaceInverter();
    bool isChanged() const { return m_changeCount.load() != m_installedChange; }
    std::vector<Eigen::Vector3d> lattice(GlSlice const& slice) const;
    void drawLines(GlView const& view, SharedImage& field);

    SharedImageSet const* m_image;
    int m_gridPoints = 8;
    int m_subdivisions = 8;
    int m_downsampling = 1;
    std::chrono::milliseconds m_updateInterval{0};
    std::vector<SignalConnection> m_frameConnections;
    // Every change advances the count; the inverse shows the deformation as of `m_installedChange`.
    std::atomic<std::uint64_t> m_changeCount{1};
    std::uint64_t m_installedChange = 0;
    std::unique_ptr<InvertDeformationAlgorithm> m_inverter;
    Inverse m_inverse;
    // None until a worker computation has finished: the steady clock's zero is no "long ago" (it may be the
    // machine's boot, seconds back).
    std::optional<std::chrono::steady_clock::time_point> m_lastFinish;
    std::future<Computed> m_task;
    std::uint64_t m_taskChange = 0;
    std::vector<Eigen::Vector3d> m_vertices;
    std::unique_ptr<GL::Program> m_program;
    std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
    std::unique_ptr<GlColormap> m_colormap;
  };
} // namespace Tarvonix
