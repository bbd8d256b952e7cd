// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/FitBoundingBoxAlgorithm.h"

#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/geometry/PointPositionCheck.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/optimization/OptimizerNL.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace Tarvonix
{
  namespace
  {
    // Fits a box to the border points of a volume, mesh or point cloud: either a tight box around
    // them, turned by three angles, or a large box within them, moved and sized along fixed axes.
    // The constructors gather the points, compute runs the optimiser, and the optimiser calls back
    // into evaluate, which picks the cost for the mode. Evaluations also write the box centre and
    // extent into members, which compute reads after the search to build m_boundingTransform, the
    // map from data coordinates to a frame centred on the box.
    constexpr double kZeroExtent = 1e-12;

    /// Appends the border voxels of a one-channel volume: non-zero voxels on the image's own border or with a zero
    /// face neighbour, in slice, row, column order, as image coordinates (millimetres).
    template <typename T>
    void fillPoints(TypedImage<T> const& image, Eigen::Matrix4d const& pixelToImage,
                    std::vector<Eigen::Vector3d>& points)
    {
      Eigen::Vector3i const size = image.descriptor().size();
      int const channels = image.descriptor().channels;
      T const* data = image.pointer();
      // Reads the first channel only and does no bounds check, so callers must stay inside the
      // volume.
      auto const at = [&](int x, int y, int z)
      {
        std::size_t const index = (static_cast<std::size_t>(z) * size.y() + static_cast<std::size_t>(y)) * size.x() +
                                  static_cast<std::size_t>(x);
        return data[index * static_cast<std::size_t>(channels)];
      };
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            if (at(x, y, z) == T(0))
              continue;
            // Has to be known before the neighbours are read: the && chain below stops here for
            // voxels on the rim, whose neighbours would lie outside the buffer.
            bool const onImageBorder =
                x == 0 || y == 0 || z == 0 || x == size.x() - 1 || y == size.y() - 1 || z == size.z() - 1;
            // A solid 3x3x3 block inside a larger volume yields 26 points, since only its centre
            // has six non-zero neighbours. Dropping such voxels cannot change an outer box,
            // because the extremes along a direction lie on the border.
            bool const interior = !onImageBorder && at(x - 1, y, z) != T(0) && at(x + 1, y, z) != T(0) &&
                                  at(x, y - 1, z) != T(0) && at(x, y + 1, z) != T(0) && at(x, y, z - 1) != T(0) &&
                                  at(x, y, z + 1) != T(0);
            if (!interior)
              points.push_back((pixelToImage * Eigen::Vector4d(x, y, z, 1.0)).head<3>());
          }
    }

    std::string rowVector(Eigen::Vector3d const& v)
    {
      std::ostringstream text;
      text << v.transpose();
      return text.str();
    }
  } // namespace

  FitBoundingBoxAlgorithm::FitBoundingBoxAlgorithm()
  {
    configureDefaults();
  }

  // Delegates first so that the defaults are configured before the volume is read. A null image
  // leaves the point list empty, which compute reports as an error.
  FitBoundingBoxAlgorithm::FitBoundingBoxAlgorithm(SharedImage* image)
    : FitBoundingBoxAlgorithm()
  {
    m_image = image;
    initFromVolume();
  }

  // Takes the points as they are, without a border search. The cloud is kept as a raw pointer
  // because compute may set its matrix later, so it has to outlive that call.
  FitBoundingBoxAlgorithm::FitBoundingBoxAlgorithm(PointCloud* cloud)
    : FitBoundingBoxAlgorithm()
  {
    m_geometry = cloud;
    if (cloud)
    {
      m_borderPoints = cloud->points();
      m_boxCentre = cloud->center();
    }
  }

  FitBoundingBoxAlgorithm::FitBoundingBoxAlgorithm(Mesh* mesh)
    : FitBoundingBoxAlgorithm()
  {
    m_geometry = mesh;
    if (mesh)
    {
      m_borderPoints.reserve(static_cast<std::size_t>(mesh->numberOfVertices()));
      for (int i = 0; i < mesh->numberOfVertices(); ++i)
        m_borderPoints.push_back(mesh->vertices()[static_cast<std::size_t>(i)]);
      // The bounding box is asked for only when there are vertices to span it.
      if (!m_borderPoints.empty())
        m_boxCentre = mesh->boundingBox().center();
    }
  }

  FitBoundingBoxAlgorithm::~FitBoundingBoxAlgorithm() = default;

  // Accepts exactly one data item and tries image, then mesh, then point cloud. A null algorithm
  // pointer makes this a pure check; otherwise the caller receives a newly allocated object
  // through it.
  bool FitBoundingBoxAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() != 1)
      return false;
    if (SharedImageSet* set = data.getImage(Data::Image3D, 0); set && set->get(-1))
    {
      if (algorithm)
        *algorithm = new FitBoundingBoxAlgorithm(set->get(-1));
      return true;
    }
    if (std::vector<Mesh*> const meshes = data.getSurfaces(); !meshes.empty())
    {
      if (algorithm)
        *algorithm = new FitBoundingBoxAlgorithm(meshes.front());
      return true;
    }
    if (std::vector<PointCloud*> const clouds = data.getPointClouds(); !clouds.empty())
    {
      if (algorithm)
        *algorithm = new FitBoundingBoxAlgorithm(clouds.front());
      return true;
    }
    return false;
  }

  // Collects border points in image millimetres, not world coordinates; compute supplies the
  // matching transform. An absent or invalid image and a pixel type other than the three handled
  // here leave the list empty.
  void FitBoundingBoxAlgorithm::initFromVolume()
  {
    if (!m_image || !m_image->descriptor().isValid())
      return;
    Eigen::Matrix4d const pixelToImage = m_image->pixelToImageMatrix();
    // A mask takes precedence over the pixel values: its rendered voxels define the shape, and the
    // intensities are not consulted even when rendering gives nothing.
    if (Mask const* mask = m_image->mask())
    {
      std::unique_ptr<ExplicitMask> rendered = mask->createExplicitMask(*m_image, 0);
      if (TypedImage<unsigned char> const* maskImage = rendered ? rendered->maskImageTyped() : nullptr)
        fillPoints(*maskImage, pixelToImage, m_borderPoints);
      return;
    }
    MemImage const* pixels = m_image->mem();
    if (auto const* bytes = dynamic_cast<TypedImage<unsigned char> const*>(pixels))
      fillPoints(*bytes, pixelToImage, m_borderPoints);
    else if (auto const* words = dynamic_cast<TypedImage<unsigned short> const*>(pixels))
      fillPoints(*words, pixelToImage, m_borderPoints);
    else if (auto const* floats = dynamic_cast<TypedImage<float> const*>(pixels))
      fillPoints(*floats, pixelToImage, m_borderPoints);
  }

  // Uses six dimensions in both modes, so one optimiser layout serves three angles or three shifts
  // plus three size changes. BOBYQA needs no derivatives, which matters because evaluate ignores
  // its gradient argument.
  std::shared_ptr<Optimizer> FitBoundingBoxAlgorithm::createDefaultOptimizer() const
  {
    auto optimizer = std::make_shared<OptimizerNL>(6, OptimizerNL::Bobyqa);
    optimizer->setTolerance(0.01);
    optimizer->setMinimize(true);
    // The first moves: a tenth of a right angle, or half a centimetre.
    optimizer->setStepSizes(p_outsideMode ? std::vector<double>{10.0, 10.0, 10.0, 5.0, 5.0, 5.0}
                                          : std::vector<double>(6, 5.0));
    optimizer->setProgress(progress());
    return optimizer;
  }

  // Only meshes and point clouds are checked here; for a volume the result is an empty string,
  // meaning no objection.
  std::string FitBoundingBoxAlgorithm::inputRefusal() const
  {
    return m_geometry ? PointPositionCheck::problem(*m_geometry, "") : std::string();
  }

  // Checks the input, prepares the starting box, runs the optimiser, turns its result into
  // m_boundingTransform and finally applies or resamples. Every early return sets a status first,
  // so NotFinished does not remain after a return.
  void FitBoundingBoxAlgorithm::compute()
  {
    setStatus(NotFinished);
    if (std::string const refusal = inputRefusal(); !refusal.empty())
    {
      Log::write(Log::Error, "", "FitBoundingBox: {}", refusal);
      setStatus(InvalidInput);
      return;
    }
    // Must precede the search: the inner radius would stay infinite without points, and the
    // percentage logged below divides by their number.
    if (m_borderPoints.empty())
    {
      Log::write(Log::Error, "", "FitBoundingBox: the input has no foreground voxels or points to fit a box to");
      setStatus(Error);
      return;
    }
    // Border points of a volume are in image coordinates, so each run starts again from the
    // image's own pose. Meshes and clouds keep the transform already held.
    if (m_image)
      m_boundingTransform = m_image->matrix().inverse();
    Log::write(Log::Info, "", "Using {} border points", m_borderPoints.size());

    if (!p_outsideMode)
    {
      // An extent left by earlier work is reused as the starting size; only one that is zero on
      // all three axes is replaced by the inscribed cube.
      if ((m_boxExtent.array().abs() <= kZeroExtent).all())
        findInnerBox();
      // The optimiser starts at zero and its last three parameters are changes to this extent, so
      // it must be stored before execute.
      m_initialExtent = m_boxExtent;
    }

    if (!optimizer())
      setOptimizer(createDefaultOptimizer());
    std::shared_ptr<Optimizer> const opt = optimizer();
    std::vector<double> x(static_cast<std::size_t>(opt->dimension()), 0.0);
    opt->setCostFunction(this);
    // Both modes are minimisations, whatever optimiser a caller handed in.
    opt->setMinimize(true);
    // Outside mode turns the box only; inside mode moves and sizes it.
    opt->setSelection(p_outsideMode ? std::vector<bool>{true, true, true, false, false, false} : std::vector<bool>{});
    int const code = opt->execute(x);

    if (p_outsideMode)
    {
      // A caller's optimiser may have fewer than three dimensions; angles it does not supply count
      // as zero.
      Eigen::Vector3d const angles(x.size() > 0 ? x[0] : 0.0, x.size() > 1 ? x[1] : 0.0, x.size() > 2 ? x[2] : 0.0);
      // The centre was measured after the rotation, so its negative is the translation that brings
      // the box centre to the origin of the new frame.
      m_boundingTransform = Pose::eulerToMat(-m_boxCentre, angles) * m_boundingTransform;
    }
    else if (code == Optimizer::ForcedStop)
    {
      // A zero extent also makes the next inside run start from findInnerBox again instead of from
      // the runaway size.
      m_boxExtent.setZero();
      Log::write(Log::Info, "", "Inner box optimization bailed out");
      setStatus(Error);
      return;
    }
    else
    {
      Log::write(Log::Info, "", "Extent {}, {}% of boundary pixels within box", rowVector(m_boxExtent),
                 100.0 * m_insideCount / static_cast<double>(m_borderPoints.size()));
      // Only the translation is replaced, as inside mode never turns the box. With the centre
      // taken as x - t in evaluateInside, the new translation is t - x, which puts the box centre
      // at the origin.
      m_boundingTransform.block<3, 1>(0, 3) = -m_boxCentre;
    }
    // Tested before the image or geometry is touched, so a failed optimiser leaves their matrices
    // as they were.
    if (opt->status() == Optimizer::Failed)
    {
      Log::write(Log::Error, "", "FitBoundingBox: the optimiser failed ({})", opt->outcome());
      setStatus(Error);
      return;
    }

    if (m_image)
    {
      bool resampled = true;
      // Has to run before setMatrix below, because resampleVolume reads the image's current
      // matrix. Afterwards m_boundingTransform times that matrix would be the identity, and the
      // output would get a different pose.
      if (p_resampleSpacing > 0.0 && (m_boxExtent.array().abs() > kZeroExtent).any())
        resampled = resampleVolume();
      if (p_applyOnData)
        m_image->setMatrix(m_boundingTransform.inverse());
      setStatus(resampled ? Success : Error);
      return;
    }
    // The box frame becomes the world frame: world = bounding transform · data coordinates.
    if (p_applyOnData && m_geometry)
      m_geometry->setMatrix(m_boundingTransform.inverse());
    setStatus(Success);
  }

  // Both costs are meant to be minimised. The gradient argument is left unwritten, so a
  // gradient-based optimiser cannot be used with this function.
  double FitBoundingBoxAlgorithm::evaluate(int n, double const* x, double*)
  {
    return p_outsideMode ? evaluateOutside(n, x) : evaluateInside(n, x);
  }

  // Costs the axis-aligned box around the points after turning them by x, in degrees of freedom 0
  // to 2 only. With fewer than three values or a null x it measures the current frame unturned,
  // which computeOuterBoundingBox relies on.
  double FitBoundingBoxAlgorithm::evaluateOutside(int n, double const* x)
  {
    Eigen::Matrix4d transform = m_boundingTransform;
    if (n > 2 && x)
      transform = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(x[0], x[1], x[2])) * transform;
    Eigen::Matrix3d const rotation = transform.topLeftCorner<3, 3>();
    Eigen::Vector3d const translation = transform.block<3, 1>(0, 3);
    // Starting from opposite infinities lets the first point set both limits; without points they
    // are reset to zero below so that no infinity reaches the extent.
    Eigen::Vector3d lower = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d upper = -lower;
    for (Eigen::Vector3d const& p : m_borderPoints)
    {
      Eigen::Vector3d const q = rotation * p + translation;
      lower = lower.cwiseMin(q);
      upper = upper.cwiseMax(q);
    }
    if (m_borderPoints.empty())
      lower.setZero(), upper.setZero();
    m_boxCentre = (upper + lower) / 2.0;
    m_boxExtent = upper - lower;
    // Cubic millimetres become millilitres: a box of 100 x 50 x 20 mm costs 100.
    return m_boxExtent.prod() * 0.001;
  }

  // Rewards volume and charges for border points in or near the box, so the minimum is a large box
  // that few of them enter. With other than six parameters it rates the centre and extent already
  // stored.
  double FitBoundingBoxAlgorithm::evaluateInside(int n, double const* x)
  {
    if (n == 6 && x)
    {
      // Subtracting t makes the later rotation * p - centre equal to R p + t - x, so x gives the
      // centre in the frame of m_boundingTransform and zero means its origin.
      m_boxCentre = Eigen::Vector3d(x[0], x[1], x[2]) - m_boundingTransform.block<3, 1>(0, 3);
      // Sizes are offsets from the starting extent, clamped so that a box never turns inside out:
      // from 20 mm, -5 gives 15 and -25 gives 0.
      m_boxExtent = (Eigen::Vector3d(x[3], x[4], x[5]) + m_initialExtent).cwiseMax(0.0);
    }
    Eigen::Matrix3d const rotation = m_boundingTransform.topLeftCorner<3, 3>();
    Eigen::Vector3d const half = m_boxExtent / 2.0;
    double const amplitude = p_penaltyAmp * 1000.0;
    double const sigma = p_penaltyStd;
    m_insideCount = 0;
    double penalty = 0.0;
    for (Eigen::Vector3d const& p : m_borderPoints)
    {
      // Per axis, the distance beyond the face, negative when within it. With half sizes of 10 and
      // an offset of (12, 3, 0) this is (2, -7, -10), so d is 2.
      Eigen::Vector3d const outside = ((rotation * p - m_boxCentre).cwiseAbs() - half);
      double const d = std::max(0.0, outside.maxCoeff());
      // Points on a face count as inside and pay the full amplitude. Beyond it the charge fades
      // with distance: at d equal to sigma it is about 0.61 of the amplitude. A sigma of zero or
      // less charges inside points only.
      if (d == 0.0)
      {
        ++m_insideCount;
        penalty += amplitude;
      }
      else if (sigma > 0.0)
        penalty += amplitude * std::exp(-d * d / (2.0 * sigma * sigma));
    }
    // In millilitres, the same unit as the stop limit below; an image of 100 mm per side therefore
    // allows up to 2000.
    double const volume = m_boxExtent.prod() * 0.001;

    // A box that outgrows the image has left the shape: stop rather than grow without end.
    if (n != 0 && optimizer() && m_image && volume > 2.0 * 0.001 * m_image->descriptor().extent().prod())
      optimizer()->stop();
    // Averaging keeps the balance between penalty and volume independent of how densely the border
    // is sampled.
    double const count = m_borderPoints.empty() ? 1.0 : static_cast<double>(m_borderPoints.size());
    return penalty / count - volume;
  }

  // Takes the distance from the frame's origin to the nearest border point as a sphere radius and
  // inscribes a cube in it, whose edge is 2r divided by the root of 3. A radius of 17.32 mm gives
  // edges of about 20 mm.
  void FitBoundingBoxAlgorithm::findInnerBox()
  {
    double radius = std::numeric_limits<double>::infinity();
    for (Eigen::Vector3d const& p : m_borderPoints)
      radius = std::min(radius, (m_boundingTransform * p.homogeneous()).head<3>().norm());
    m_boxExtent = Eigen::Vector3d::Constant(2.0 * radius / 1.7320508075688772);
    Log::write(Log::Info, "", "Inner radius {} mm", radius);
  }

  // Returns false only for a real failure; a box with fewer than two voxels along some axis
  // returns true without output. The spacing must be positive, which compute checks before
  // calling.
  bool FitBoundingBoxAlgorithm::resampleVolume()
  {
    // Dropped first, so that an early return cannot leave the result of a previous run behind.
    m_output.reset();
    double const spacing = p_resampleSpacing;
    Eigen::Vector3d const voxels = resampledGridSize(m_boxExtent, spacing, p_outsideMode);
    if (voxels.minCoeff() < 2.0)
      return true; // a box too thin for a grid is nothing to resample
    // The product is compared in floating point and the cast to int comes later, so an oversized
    // grid is refused before its sizes could overflow.
    if (voxels.prod() > static_cast<double>(kMaxResampledVoxels))
    {
      Log::write(Log::Error, "",
                 "FitBoundingBox: a box of {} mm at a spacing of {} mm needs {} voxels, more than the limit of {}",
                 rowVector(m_boxExtent), spacing, voxels.prod(), kMaxResampledVoxels);
      return false;
    }
    Eigen::Vector3i const size = voxels.cast<int>();

    // The grid that fills the box: image coordinates of the new image are box-frame coordinates.
    ImageDescriptor grid(PixelType::UnsignedByte, size.x(), size.y(), size.z(), 1);
    grid.setSpacing(Eigen::Vector3d::Constant(spacing), m_image->descriptor().isMetric);
    auto target = std::make_shared<SharedImage>(grid);
    // Chains the image's matrix with the map from image to box frame, so the new grid lies on the
    // box while sharing the image's world.
    target->setMatrix(m_boundingTransform * m_image->matrix());
    std::unique_ptr<SharedImage> warped = ImageTransformer(target.get(), m_image).warpMoving(1);
    if (!warped)
    {
      Log::write(Log::Error, "", "FitBoundingBox: resampling the image onto the box failed");
      return false;
    }
    warped->setModality(m_image->modality());
    m_output = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(warped)));
    m_output->setModality(m_image->modality());
    return true;
  }

  // Rounds up outside so that the grid covers the whole box, and down inside so that it does not
  // reach past it: 101 mm at 2 mm is 50.5, giving 51 or 50 voxels.
  Eigen::Vector3d FitBoundingBoxAlgorithm::resampledGridSize(Eigen::Vector3d const& extentMm, double spacingMm,
                                                             bool outside)
  {
    Eigen::Vector3d const voxels = extentMm.cwiseAbs() / spacingMm;
    if (outside)
      return voxels.array().ceil().matrix();
    return voxels.array().floor().matrix();
  }

  // Hands over ownership, so a second call without a new run returns an empty list.
  OwningDataList FitBoundingBoxAlgorithm::takeOutput()
  {
    OwningDataList output;
    if (m_output)
      output.add(std::move(m_output));
    return output;
  }

  void FitBoundingBoxAlgorithm::boundingTransform(Eigen::Matrix4d& transform, Eigen::Vector3d& extent) const
  {
    transform = m_boundingTransform;
    extent = m_boxExtent;
  }

  // Measures the box along the axes of the given pose without any search, replacing
  // m_boundingTransform and the stored box on the way. The pose returned is just the shift by the
  // negative centre in that frame: points from 10 to 30 mm along x give -20 and an extent of 20.
  void FitBoundingBoxAlgorithm::computeOuterBoundingBox(Eigen::Matrix4d& pose, Eigen::Vector3d& extent)
  {
    m_boundingTransform = pose.inverse();
    evaluateOutside(0, nullptr);
    pose = Pose::eulerToMat(-m_boxCentre, Eigen::Vector3d::Zero());
    extent = m_boxExtent;
  }
} // namespace Tarvonix
