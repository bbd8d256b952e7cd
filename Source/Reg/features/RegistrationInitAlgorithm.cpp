// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/RegistrationInitAlgorithm.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/PixelType.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <cstdint>
#include <sstream>
#include <type_traits>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Sums over the voxels above a threshold (stored values; voxel indices as positions).
    struct MassSums
    {
      // Kept apart from `weight`: the count divides the sum for the logged average, the weight
      // divides `moment` for the centre. Stored values can be negative, so a nonzero count does
      // not imply a nonzero weight.
      std::uint64_t count = 0;
      double weight = 0.0;
      Eigen::Vector3d moment = Eigen::Vector3d::Zero();
    };

    // Reads the pixels as T without a check, so T must match the image's stored pixel type;
    // `massSums` makes that choice. The indexing expects one value per voxel, which
    // `createCompatible` demands of image 0. Voxels count by their stored value, so brighter ones
    // pull the centre towards them.
    template <class T>
    MassSums centerOfMassTyped(MemImage const& image, double threshold)
    {
      ImageDescriptor const& d = image.descriptor();
      auto const* values = static_cast<T const*>(image.data());
      long const w = d.width, h = d.height;
      // One loop index covers the rows of all slices, so a volume of few slices still splits
      // evenly among the threads.
      long const rows = h * d.slices;
      // Sums per row, added in row order: the centre does not depend on how the rows were shared among the threads.
      std::vector<MassSums> rowSums(static_cast<std::size_t>(rows));
#pragma omp parallel for schedule(static)                                                                              \
    num_threads(ImageSampling::loopThreads(rows* w, RegistrationInitAlgorithm::kCentreWorkPerVoxel))
      for (long row = 0; row < rows; ++row)
      {
        // The row index is taken apart again: with h = 4, row 9 is y = 1 in slice z = 2.
        long const y = row % h;
        long const z = row / h;
        std::uint64_t count = 0;
        double weight = 0.0, sx = 0.0, sy = 0.0, sz = 0.0;
        for (long x = 0; x < w; ++x)
        {
          double const v = static_cast<double>(values[x + row * w]);
          // Written as a negation so that a NaN in a floating-point image is skipped too; with `v
          // <= threshold` it would pass and turn every sum into NaN.
          if (!(v > threshold))
            continue;
          ++count;
          weight += v;
          sx += v * static_cast<double>(x);
          sy += v * static_cast<double>(y);
          sz += v * static_cast<double>(z);
        }
        // Each iteration writes only its own slot, so the threads need no lock. The locals above
        // keep the inner loop off the shared vector.
        rowSums[static_cast<std::size_t>(row)] = {count, weight, {sx, sy, sz}};
      }
      MassSums total;
      for (MassSums const& s : rowSums)
      {
        total.count += s.count;
        total.weight += s.weight;
        total.moment += s.moment;
      }
      return total;
    }

    /// The sums of the pixel types that have a reduction; none for others (half float among them).
    std::optional<MassSums> massSums(MemImage const& image, double threshold)
    {
      // Each case must name the C++ type that matches the pixel type, as the loop casts the raw
      // buffer to it. A type added here becomes usable for mode 1 without further changes.
      switch (image.descriptor().pixelType)
      {
      case PixelType::Byte:
        return centerOfMassTyped<char>(image, threshold);
      case PixelType::UnsignedByte:
        return centerOfMassTyped<unsigned char>(image, threshold);
      case PixelType::Short:
        return centerOfMassTyped<short>(image, threshold);
      case PixelType::UnsignedShort:
        return centerOfMassTyped<unsigned short>(image, threshold);
      case PixelType::Int:
        return centerOfMassTyped<int>(image, threshold);
      case PixelType::UnsignedInt:
        return centerOfMassTyped<unsigned int>(image, threshold);
      case PixelType::Float:
        return centerOfMassTyped<float>(image, threshold);
      case PixelType::Double:
        return centerOfMassTyped<double>(image, threshold);
      default:
        return std::nullopt;
      }
    }

    // The threshold is in stored values, the unit the loop compares, not in original intensities.
    // The voxel test is strict, so a value equal to the threshold does not count.
    double thresholdOf(SharedImage const& image, MemImage const& pixels)
    {
      ImageDescriptor const& d = pixels.descriptor();
      switch (image.modality())
      {
      case Data::MRI:
      {
        auto const [low, high] = pixels.minMax();
        // Relative to the range, since MRI intensities have no fixed scale: stored values from 100
        // to 1100 give 120.
        return low + 0.02 * (high - low);
      }
      case Data::CT:
        // Shift first, then scale, takes Hounsfield units to stored values: with a shift of 1000
        // and a scale of 1 the threshold is 50.
        return (-950.0 + d.shift) * d.scale;
      default:
        // Leaves out a zero background, and negative stored values with it.
        return 0.0;
      }
    }

    struct MassCentre
    {
      Eigen::Vector3d centreMm;
      bool found = false;
    };

    /// The centre of mass in image millimetres, and whether any voxel counted.
    MassCentre massCentre(SharedImage& image)
    {
      MemImage const* pixels = image.mem();
      // Without pixels in main memory there is nothing to sum; the caller sees this as a centre
      // that was not found.
      if (!pixels)
        return {Eigen::Vector3d::Zero(), false};
      ImageDescriptor const& d = pixels->descriptor();
      std::optional<MassSums> const sums = massSums(*pixels, thresholdOf(image, *pixels));
      // An unsupported pixel type becomes empty sums here and so takes the same path as an image
      // in which no voxel counts.
      MassSums const s = sums.value_or(MassSums{});
      // Guards the division; voxel index 0 stands in, and `found` below tells callers not to rely
      // on it.
      Eigen::Vector3d const voxel = s.weight != 0.0 ? Eigen::Vector3d(s.moment / s.weight) : Eigen::Vector3d::Zero();
      // From voxel index to millimetres from the image centre; the half voxel is there because an
      // index names a voxel's centre. With 5 voxels of 2 mm, index 2 gives (2 - 2.5 + 0.5) * 2 = 0
      // and index 0 gives -4 mm.
      Eigen::Vector3d const centre =
          ((voxel.array() - d.size().cast<double>().array() / 2.0 + 0.5) * d.spacing.array()).matrix();
      double const average = s.count != 0 ? s.weight / static_cast<double>(s.count) : 0.0;
      std::ostringstream line;
      line << "Center of mass " << centre.transpose() << " average intensity " << d.storedToOriginal(average);
      Log::write(Log::Info, "", "{}", line.str());
      // Both are needed: counted voxels whose signed values cancel to a zero weight still have no
      // centre.
      return {centre, s.count != 0 && s.weight != 0.0};
    }
  } // namespace

  RegistrationInitAlgorithm::RegistrationInitAlgorithm(SharedImageSet& fixed, SharedImageSet& moving)
    : m_fixed(fixed)
    , m_moving(moving)
  {
    // The codes carry their meaning, for panels and help.
    mode.setAttribute("values", "image centres, intensity centres of mass");
    configureDefaults();
  }

  RegistrationInitAlgorithm::~RegistrationInitAlgorithm() = default;

  bool RegistrationInitAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    // With a null `algorithm` this only answers whether the data fit. Both the item count and the
    // 3-D set count must be two, so a pair of one volume and something else is refused.
    if (data.size() != 2)
      return false;
    std::vector<SharedImageSet*> const sets = data.getImages(Data::Image3D);
    if (sets.size() != 2)
      return false;
    for (SharedImageSet* set : sets)
      if (!set || !set->get(0) || set->get(0)->descriptor().channels != 1)
        return false;
    // The new algorithm keeps references to the two sets, so they must outlive it.
    if (algorithm)
      *algorithm = new RegistrationInitAlgorithm(*sets[0], *sets[1]);
    return true;
  }

  Eigen::Vector3d RegistrationInitAlgorithm::centerOfMass(SharedImage& image)
  {
    return massCentre(image).centreMm;
  }

  void RegistrationInitAlgorithm::compute()
  {
    setStatus(NotFinished);
    if (mode == 1)
    {
      SharedImage* fixedImage = m_fixed.get(-1);
      SharedImage* movingImage = m_moving.get(-1);
      // A set without a focused image gives a default `MassCentre`, whose `found` is false, and
      // ends in the same warning as an empty image. Both centres are computed before either is
      // judged.
      MassCentre const fixedCentre = fixedImage ? massCentre(*fixedImage) : MassCentre{};
      MassCentre const movingCentre = movingImage ? massCentre(*movingImage) : MassCentre{};
      // Without a centre of mass the first voxel's centre would stand in for it and move the image far off.
      if (!fixedCentre.found || !movingCentre.found)
      {
        Log::write(Log::Warning, "",
                   "{} has no voxel above its intensity threshold (or a pixel type without a centre of mass); the "
                   "pose is left unchanged",
                   !fixedCentre.found ? m_fixed.name() : m_moving.name());
        setStatus(Error);
        return;
      }
      shiftCenter(fixedCentre.centreMm, movingCentre.centreMm);
    }
    else if (mode == 0)
      shiftCenter(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    // Also reached for a mode other than 0 and 1, where no pose was touched.
    setStatus(Success);
  }

  void RegistrationInitAlgorithm::shiftCenter(Eigen::Vector3d const& fixedCentre, Eigen::Vector3d const& movingCentre)
  {
    // Both centres are compared in world coordinates, because the two sets have their own poses
    // and their image millimetres are not comparable.
    Eigen::Vector4d const fixedWorld = m_fixed.matrixToWorld() * fixedCentre.homogeneous();
    Eigen::Vector4d const movingWorld = m_moving.matrixToWorld() * movingCentre.homogeneous();
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    // Moving minus fixed, since the shift acts on the world side of a matrix that goes from world
    // to image. Its inverse is what moves the set: with the moving centre at x = 30 and the fixed
    // one at x = 10, the shift is +20 and the set travels by -20.
    shift.block<3, 1>(0, 3) = (movingWorld - fixedWorld).head<3>();
    // Multiplying on the right by a pure translation leaves the rotation part of the pose as it
    // was.
    m_moving.setMatrix(m_moving.matrix() * shift);
  }
} // namespace Tarvonix
