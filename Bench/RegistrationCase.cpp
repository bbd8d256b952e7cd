// SPDX-License-Identifier: Apache-2.0
#include "RegistrationCase.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <fmt/format.h>

#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace Tarvonix::Benchmarks
{
  namespace
  {
    /// The four cubic B-spline weights of the control points i−1 .. i+2 at fraction t of the interval [i, i+1].
    std::array<double, 4> cubicWeights(double t)
    {
      // The weights are not negative and sum to 1, so a constant set of control values is
      // reproduced exactly. At t = 0 they are 1/6, 4/6, 1/6, 0; at t = 0.5 they are 1/48, 23/48,
      // 23/48, 1/48.
      double const s = 1.0 - t;
      return {s * s * s / 6.0, (3.0 * t * t * t - 6.0 * t * t + 4.0) / 6.0,
              (-3.0 * t * t * t + 3.0 * t * t + 3.0 * t + 1.0) / 6.0, t * t * t / 6.0};
    }

    /// Trilinear value of a float volume at a continuous voxel position; 0 outside the box of its voxel centres.
    float trilinear(float const* values, ImageDescriptor const& d, Eigen::Vector3d const& pixel)
    {
      Eigen::Vector3i const size = d.size();
      // The box is closed: along an axis of 256 voxels, positions 0 and 255 still count as inside.
      if ((pixel.array() < 0.0).any() || (pixel.array() > (size.array() - 1).cast<double>()).any())
        return 0.0f;
      // The cell's low corner, kept one below the last centre so that its high corner exists.
      Eigen::Vector3i const low =
          pixel.array().floor().cast<int>().min((size.array() - 2).max(0)).matrix();
      // At the last centre of 256 voxels the low corner is 254 and the fraction 1, so the whole
      // weight falls on voxel 255.
      Eigen::Vector3d const f = pixel - low.cast<double>();
      auto const at = [&](int x, int y, int z)
      {
        x = std::min(x, size.x() - 1);
        y = std::min(y, size.y() - 1);
        z = std::min(z, size.z() - 1);
        return static_cast<double>(
            values[(static_cast<std::size_t>(z) * static_cast<std::size_t>(size.y()) + static_cast<std::size_t>(y)) *
                       static_cast<std::size_t>(size.x()) +
                   static_cast<std::size_t>(x)]);
      };
      double value = 0.0;
      for (int dz = 0; dz < 2; ++dz)
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx)
          {
            double const w = (dx ? f.x() : 1.0 - f.x()) * (dy ? f.y() : 1.0 - f.y()) * (dz ? f.z() : 1.0 - f.z());
            // Skipping corners of zero weight also keeps a NaN there out of the sum, since 0 times
            // NaN would be NaN.
            if (w != 0.0)
              value += w * at(low.x() + dx, low.y() + dy, low.z() + dz);
          }
      return static_cast<float>(value);
    }

    /// Cubic B-spline interpolation of a float volume (Unser's prefilter, mirrored borders): unlike trilinear
    /// interpolation it does not blur, so a volume warped through it shows the anatomy as sharp as the source does.
    class CubicBSplineVolume
    {
    public:
      // Copies the samples and turns them into coefficients in place, so the caller's array is not
      // needed afterwards. The filtering is done once here; each later evaluation then combines 4
      // × 4 × 4 coefficients.
      CubicBSplineVolume(float const* values, Eigen::Vector3i const& size)
        : m_size(size)
        , m_coefficients(values, values + static_cast<std::size_t>(size.prod()))
      {
        // The filter is separable: each pass works on the output of the one before, and evaluation
        // is right only after all three.
        for (int axis = 0; axis < 3; ++axis)
          prefilterAlong(axis);
      }

      /// The value at a continuous voxel position; 0 outside the box of the voxel centres.
      float operator()(Eigen::Vector3d const& pixel) const
      {
        if ((pixel.array() < 0.0).any() || (pixel.array() > (m_size.array() - 1).cast<double>()).any())
          return 0.0f;
        // No clamp is needed at the upper border. With 5 voxels and position 4 the cell is 4, and
        // the neighbours 3, 4, 5, 6 are folded back to 3, 4, 3, 2.
        Eigen::Vector3i const cell = pixel.array().floor().cast<int>();
        std::array<std::array<double, 4>, 3> weights;
        std::array<std::array<std::size_t, 4>, 3> indices;
        for (int a = 0; a < 3; ++a)
        {
          weights[static_cast<std::size_t>(a)] = cubicWeights(pixel[a] - cell[a]);
          for (int k = 0; k < 4; ++k)
            indices[static_cast<std::size_t>(a)][static_cast<std::size_t>(k)] =
                static_cast<std::size_t>(mirrored(cell[a] - 1 + k, m_size[a]));
        }
        auto const width = static_cast<std::size_t>(m_size.x());
        auto const height = static_cast<std::size_t>(m_size.y());
        double value = 0.0;
        for (std::size_t k = 0; k < 4; ++k)
          for (std::size_t j = 0; j < 4; ++j)
          {
            // Points at the start of a line along x; the x indices are folded individually, so the
            // four values read need not be adjacent.
            float const* row = m_coefficients.data() + (indices[2][k] * height + indices[1][j]) * width;
            double const wjk = weights[2][k] * weights[1][j];
            for (std::size_t i = 0; i < 4; ++i)
              value += wjk * weights[0][i] * row[indices[0][i]];
          }
        return static_cast<float>(value);
      }

    private:
      static int mirrored(int i, int n)
      {
        // A single voxel would give a period of 0 and a division by zero below.
        if (n == 1)
          return 0;
        // The reflection does not repeat the end voxels: for n = 5 the period is 8, so −1 becomes
        // 1 and 5 becomes 3. prefilterAlong() assumes the same reflection; changing only one of
        // them would make the curve miss the samples near the borders.
        int const period = 2 * n - 2;
        // The remainder of a negative number is negative in C++, hence the added period and the
        // second remainder.
        i = ((i % period) + period) % period;
        return i < n ? i : period - i;
      }

      /// Turns samples into B-spline coefficients along one axis: a causal and an anticausal recursive pass.
      void prefilterAlong(int axis)
      {
        int const n = m_size[axis];
        // One sample needs no filtering: all four indices fold to 0 and the weights sum to 1, so
        // evaluation returns the sample itself.
        if (n < 2)
          return;
        // Distance in memory between neighbours along the axis: 1 for x, the width for y, width
        // times height for z.
        std::size_t stride = 1;
        for (int a = 0; a < axis; ++a)
          stride *= static_cast<std::size_t>(m_size[a]);
        std::size_t const lines = static_cast<std::size_t>(m_size.prod()) / static_cast<std::size_t>(n);
        // The pole is about −0.268 and the gain comes to 6, which offsets the sixths in
        // cubicWeights().
        double const pole = std::sqrt(3.0) - 2.0;
        double const gain = (1.0 - pole) * (1.0 - 1.0 / pole);
        // Enough terms of the causal start that what is left is below float precision.
        int const horizon = std::min(n, static_cast<int>(std::ceil(std::log(1e-9) / std::log(std::abs(pole)))));
#pragma omp parallel for schedule(static)
        // Each line touches its own voxels only, so the threads can write to the shared
        // coefficients without locking.
        for (std::ptrdiff_t line = 0; line < static_cast<std::ptrdiff_t>(lines); ++line)
        {
          auto const l = static_cast<std::size_t>(line);
          std::size_t const start = (l / stride) * stride * static_cast<std::size_t>(n) + l % stride;
          // The recursion runs in double on a copy of the line and is rounded to float once, when
          // it is written back.
          std::vector<double> c(static_cast<std::size_t>(n));
          for (int i = 0; i < n; ++i)
            c[static_cast<std::size_t>(i)] = gain * m_coefficients[start + static_cast<std::size_t>(i) * stride];
          // Start value of the causal pass: the samples weighted by rising powers of the pole. The
          // horizon is 16 for longer lines, as 0.268 to the 16th is about 7e-10.
          double sum = c[0];
          double power = pole;
          for (int i = 1; i < horizon; ++i, power *= pole)
            sum += power * c[static_cast<std::size_t>(i)];
          c[0] = sum;
          // Each value needs its already filtered predecessor, so this pass must run upwards and
          // cannot be split within a line.
          for (int i = 1; i < n; ++i)
            c[static_cast<std::size_t>(i)] += pole * c[static_cast<std::size_t>(i - 1)];
          auto const last = static_cast<std::size_t>(n - 1);
          // Start of the way back, from the mirrored border; it reads the last two causal values
          // and so has to come before the loop below overwrites them. On a long line of ones the
          // values go from 6 after the gain to about 4.73 after the causal pass and to 1 here, as
          // a constant should.
          c[last] = pole / (pole * pole - 1.0) * (pole * c[last - 1] + c[last]);
          for (int i = n - 2; i >= 0; --i)
            c[static_cast<std::size_t>(i)] = pole * (c[static_cast<std::size_t>(i + 1)] - c[static_cast<std::size_t>(i)]);
          for (int i = 0; i < n; ++i)
            m_coefficients[start + static_cast<std::size_t>(i) * stride] = static_cast<float>(c[static_cast<std::size_t>(i)]);
        }
      }

      Eigen::Vector3i m_size;
      std::vector<float> m_coefficients; ///< x fastest
    };

    /// A number uniform in [−1, 1) from the generator's raw 64 bits (53 of them), the same on every library.
    double symmetricUnit(std::mt19937_64& generator)
    {
      // Dropping 11 bits leaves an integer below 2^53, which a double holds exactly. Scaling by
      // 2^-52 gives [0, 2): 0 ends up as −1 and 2^52 as 0.
      return static_cast<double>(generator() >> 11) * 0x1.0p-52 - 1.0;
    }
  } // namespace

  // Failure is reported through `error` with `set` left null. On success the set is the one that
  // was read, with its pixels replaced by floats in original units, so code that casts the pixel
  // data to float can use it directly.
  FloatVolume FloatVolume::read(std::filesystem::path const& file)
  {
    FloatVolume result;
    ImageFiles::ReadResult read = ImageFiles::read(file);
    if (!read.data)
    {
      result.error = read.error;
      return result;
    }
    SharedImage* frame = read.data->get(0);
    MemImage const* stored = frame ? frame->mem() : nullptr;
    // A flat image is refused as well: at least two slices are needed.
    if (read.data->size() != 1 || !stored || stored->descriptor().slices < 2 || stored->descriptor().channels != 1)
    {
      result.error = fmt::format("{} is not a single volume of one channel", file.string());
      return result;
    }
    // The stored scaling is applied to the values below. Left in the new descriptor, it would be
    // applied a second time by a later storedToOriginal().
    ImageDescriptor descriptor = stored->descriptor();
    descriptor.shift = 0.0;
    descriptor.scale = 1.0;
    auto values = std::make_shared<TypedImage<float>>(descriptor);
    float* out = values->pointer();
    for (std::size_t i = 0; i < descriptor.numberOfElements(); ++i)
      out[i] = static_cast<float>(stored->descriptor().storedToOriginal(stored->valueDouble(i)));
    // Comes after the loop, which still reads from the image replaced here.
    frame->assign(std::shared_ptr<Image>(std::move(values)));
    result.set = std::move(read.data);
    return result;
  }

  // Control point 1 lies at `lower` on each axis, as the origin is one spacing further down. A box
  // of 100 mm with a spacing of 30 mm gets floor(3.33) + 4 = 7 points per axis, from −30 to 150 mm
  // relative to `lower`. The spacing must be greater than 0.
  RandomBSplineField::RandomBSplineField(Eigen::Vector3d const& lower, Eigen::Vector3d const& upper, double spacingMm,
                                         double amplitudeMm, std::uint64_t seed)
    : m_origin(lower - Eigen::Vector3d::Constant(spacingMm))
    , m_spacing(spacingMm)
  {
    // Control points from one spacing below `lower` to two above `upper`: every position in the box has its four
    // per axis.
    for (int a = 0; a < 3; ++a)
      m_count[a] = static_cast<int>(std::floor((upper[a] - lower[a]) / spacingMm)) + 4;
    // Numbers are drawn point by point in storage order, x, y, z for each. The same box, spacing
    // and seed repeat the field, while another loop order would give a different one.
    std::mt19937_64 generator(seed);
    m_displacements.resize(static_cast<std::size_t>(m_count.prod()));
    for (Eigen::Vector3d& d : m_displacements)
      for (int a = 0; a < 3; ++a)
        d[a] = amplitudeMm * symmetricUnit(generator);
  }

  Eigen::Vector3d RandomBSplineField::operator()(Eigen::Vector3d const& position) const
  {
    // Position in units of control points, 1 at the lower corner of the box.
    Eigen::Vector3d const u = (position - m_origin) / m_spacing;
    Eigen::Vector3i cell;
    std::array<std::array<double, 4>, 3> weights;
    for (int a = 0; a < 3; ++a)
    {
      // Outside the covered box the field continues from the border cells.
      double const clamped = std::clamp(u[a], 1.0, static_cast<double>(m_count[a] - 3) + 1.0 - 1e-9);
      // The clamp bounds the cell to 1 .. count − 3, so the indices cell − 1 to cell + 2 exist.
      // With 7 points the position is cut just below 5, the cell is at most 4 and the last index
      // read is 6. Beyond the box the field thus keeps its border value instead of being
      // extrapolated.
      cell[a] = static_cast<int>(std::floor(clamped));
      weights[static_cast<std::size_t>(a)] = cubicWeights(clamped - cell[a]);
    }
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 4; ++j)
      {
        double const wjk = weights[1][static_cast<std::size_t>(j)] * weights[2][static_cast<std::size_t>(k)];
        std::size_t const row =
            (static_cast<std::size_t>(cell.z() - 1 + k) * static_cast<std::size_t>(m_count.y()) +
             static_cast<std::size_t>(cell.y() - 1 + j)) *
            static_cast<std::size_t>(m_count.x());
        for (int i = 0; i < 4; ++i)
          sum += wjk * weights[0][static_cast<std::size_t>(i)] *
                 m_displacements[row + static_cast<std::size_t>(cell.x() - 1 + i)];
      }
    // As the weights sum to 1 and are not negative, no component exceeds the amplitude given to
    // the constructor, up to rounding.
    return sum;
  }

  double RandomBSplineField::smallestJacobianDeterminant(Eigen::Vector3d const& lower, Eigen::Vector3d const& upper,
                                                         double stepMm) const
  {
    constexpr double h = 0.5; // mm; the field is a cubic polynomial per cell, far smoother than that
    // The upper end is sampled only if it falls on a step: 100 mm in steps of 30 mm gives 4
    // samples, at 0, 30, 60 and 90 mm.
    Eigen::Array3i const steps = ((upper - lower) / stepMm).array().floor().cast<int>() + 1;
    double smallest = std::numeric_limits<double>::infinity();
#pragma omp parallel for schedule(static) reduction(min : smallest)
    for (int k = 0; k < steps.z(); ++k)
      for (int j = 0; j < steps.y(); ++j)
        for (int i = 0; i < steps.x(); ++i)
        {
          Eigen::Vector3d const p = lower + stepMm * Eigen::Vector3d(i, j, k);
          // The map examined is position plus displacement, so its derivative is the identity plus
          // the field's. A result of 0 or less means that the map folds or collapses at a sampled
          // point; what happens between samples is not seen.
          Eigen::Matrix3d jacobian = Eigen::Matrix3d::Identity();
          for (int a = 0; a < 3; ++a)
          {
            Eigen::Vector3d const offset = h * Eigen::Vector3d::Unit(a);
            // Central difference along axis a, which fills the column of derivatives with respect
            // to that axis.
            jacobian.col(a) += ((*this)(p + offset) - (*this)(p - offset)) / (2.0 * h);
          }
          smallest = std::min(smallest, jacobian.determinant());
        }
    return smallest;
  }

  std::unique_ptr<SharedImageSet> warpedCopy(SharedImageSet const& source,
                                             std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& imageToSource)
  {
    // The set needs a first frame with float pixels, as FloatVolume::read() provides; the cast
    // below does not check it.
    SharedImage const& frame = *source.get(0);
    MemImage const& pixels = *frame.mem();
    ImageDescriptor const& d = pixels.descriptor();
    auto const* values = static_cast<float const*>(pixels.data());
    auto warped = std::make_shared<TypedImage<float>>(d);
    float* out = warped->pointer();
    Eigen::Matrix4d const pixelToImage = d.pixelToImageMatrix();
    Eigen::Matrix4d const imageToPixel = d.imageToPixelMatrix();
    CubicBSplineVolume const sharp(values, d.size());
#pragma omp parallel for schedule(dynamic, 1)
    // Threads share `imageToSource` and the spline, so the function passed in must allow
    // simultaneous calls.
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
        {
          Eigen::Vector3d const p = (pixelToImage * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
          // Maps backwards: each output voxel asks where in the source its value comes from, so
          // the output has no holes. Positions given to and returned by `imageToSource` are in the
          // image's own frame, not in world coordinates.
          Eigen::Vector3d const q = (imageToPixel * imageToSource(p).homogeneous()).head<3>();
          out[(static_cast<std::size_t>(z) * static_cast<std::size_t>(d.height) + static_cast<std::size_t>(y)) *
                  static_cast<std::size_t>(d.width) +
              static_cast<std::size_t>(x)] = sharp(q);
        }
    auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(warped)));
    // With the source's matrix and descriptor, the copy occupies the same place in the world; only
    // its content has moved.
    image->setMatrix(frame.matrix());
    image->setModality(frame.modality());
    auto set = std::make_unique<SharedImageSet>(std::move(image));
    set->setModality(source.modality());
    set->setName(source.name() + "_warped");
    return set;
  }

  std::vector<float> unwarpedValues(SharedImageSet const& warped,
                                    std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& imageToSource,
                                    Eigen::Matrix3d const& inverseLinear, std::vector<bool>& shown,
                                    Sampling sampling)
  {
    // Undoes warpedCopy() with the known map: the warped image at p shows the source at
    // imageToSource(p), so the value belonging to a target position is found at the p that maps
    // onto it.
    MemImage const& pixels = *warped.get(0)->mem();
    ImageDescriptor const& d = pixels.descriptor();
    auto const* values = static_cast<float const*>(pixels.data());
    std::vector<float> out(d.numberOfPixels());
    std::vector<char> inside(d.numberOfPixels(), 0); // not vector<bool>: written by several threads
    Eigen::Array3d const last(d.width - 1, d.height - 1, d.slices - 1);
    Eigen::Matrix4d const pixelToImage = d.pixelToImageMatrix();
    Eigen::Matrix4d const imageToPixel = d.imageToPixelMatrix();
    constexpr int kSteps = 20; // a smooth field of a few millimetres converges far below a voxel in fewer
    // Built only on request, since it copies and filters the whole volume.
    std::optional<CubicBSplineVolume> const sharp =
        sampling == Sampling::CubicBSpline ? std::optional<CubicBSplineVolume>(std::in_place, values, d.size())
                                           : std::nullopt;
#pragma omp parallel for schedule(dynamic, 1)
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
        {
          Eigen::Vector3d const target = (pixelToImage * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
          // Solves imageToSource(p) = target by repeated correction. If the map is purely linear,
          // one step is enough: for 2p with inverse 0.5 and target 10, p goes from 10 to 10 + 0.5
          // · (10 − 20) = 5. The bending part needs the further steps, and they converge only
          // while it changes slowly with position. There is no test for convergence.
          Eigen::Vector3d p = target;
          for (int step = 0; step < kSteps; ++step)
            p += inverseLinear * (target - imageToSource(p));
          Eigen::Vector3d const q = (imageToPixel * p.homogeneous()).head<3>();
          std::size_t const i =
              (static_cast<std::size_t>(z) * static_cast<std::size_t>(d.height) + static_cast<std::size_t>(y)) *
                  static_cast<std::size_t>(d.width) +
              static_cast<std::size_t>(x);
          out[i] = sharp ? (*sharp)(q) : trilinear(values, d, q);
          // Uses the same closed box as both interpolators, so a caller can tell a true 0 from the
          // 0 returned outside.
          inside[i] = (q.array() >= 0.0).all() && (q.array() <= last).all() ? 1 : 0;
        }
    shown.assign(inside.begin(), inside.end());
    return out;
  }

  std::vector<bool> voxelsAbove(SharedImageSet const& volume, double threshold)
  {
    MemImage const& pixels = *volume.get(0)->mem();
    auto const* values = static_cast<float const*>(pixels.data());
    std::vector<bool> above(pixels.descriptor().numberOfPixels());
    // The comparison is strict: a voxel equal to the threshold is left out. The order is that of
    // the pixels in memory, as HeadCorrelation expects of a region.
    for (std::size_t i = 0; i < above.size(); ++i)
      above[i] = values[i] > threshold;
    return above;
  }

  HeadCorrelation::HeadCorrelation(SharedImageSet const& fixed, double thresholdFraction,
                                   std::vector<bool> const& shown)
    : m_grid(fixed.get(0)->descriptorWorld())
  {
    MemImage const& pixels = *fixed.get(0)->mem();
    // Relative to the brightest fixed voxel: a fraction of 0.1 with a maximum of 1000 keeps voxels
    // above 100.
    double const threshold = thresholdFraction * pixels.minMax(0).second;
    auto const* values = static_cast<float const*>(pixels.data());
    std::size_t const n = m_grid.descriptor.numberOfPixels();
    std::vector<std::size_t> head;
    // An empty `shown` means no restriction; otherwise it must have an entry for each voxel of the
    // grid, since its length is not checked.
    for (std::size_t i = 0; i < n; ++i)
      if (values[i] > threshold && (shown.empty() || shown[i]))
        head.push_back(i);
    keep(values, std::move(head));
  }

  HeadCorrelation::HeadCorrelation(SharedImageSet const& fixed, std::vector<bool> const& region,
                                   std::vector<bool> const& shown)
    : m_grid(fixed.get(0)->descriptorWorld())
  {
    auto const* values = static_cast<float const*>(fixed.get(0)->mem()->data());
    // Voxels beyond the end of a shorter region count as outside it. This bound does not cover
    // `shown`, which must reach as far when it is not empty.
    std::size_t const n = std::min(m_grid.descriptor.numberOfPixels(), region.size());
    std::vector<std::size_t> voxels;
    for (std::size_t i = 0; i < n; ++i)
      if (region[i] && (shown.empty() || shown[i]))
        voxels.push_back(i);
    keep(values, std::move(voxels));
  }

  void HeadCorrelation::keep(float const* fixedValues, std::vector<std::size_t> voxels)
  {
    // Both constructors end here. Entry k of the fixed values belongs to voxel m_head[k], and
    // ofValues() relies on the two lists staying in step.
    m_head = std::move(voxels);
    double mean = 0.0;
    for (std::size_t i : m_head)
      mean += fixedValues[i];
    // The lower limit of 1 avoids 0 / 0 when no voxel was selected.
    mean /= static_cast<double>(std::max<std::size_t>(1, m_head.size()));
    m_fixedValues.reserve(m_head.size());
    for (std::size_t i : m_head)
      m_fixedValues.push_back(fixedValues[i] - mean);
  }

  double HeadCorrelation::of(SharedImageSet const& moving) const
  {
    ImageSampling::Options options; // trilinear, 0 outside
    std::unique_ptr<SharedImage> const onGrid = ImageSampling::resampleImage(*moving.get(0), m_grid, options, true);
    // A failed resampling, or an image with several channels, gives NaN, which cannot be mistaken
    // for a correlation.
    MemImage const* pixels = onGrid ? onGrid->mem() : nullptr;
    if (!pixels || pixels->descriptor().channels != 1)
      return std::numeric_limits<double>::quiet_NaN();
    std::vector<float> values(m_grid.descriptor.numberOfPixels());
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<float>(pixels->descriptor().storedToOriginal(pixels->valueDouble(i)));
    return ofValues(values);
  }

  double HeadCorrelation::of(SharedImageSet const& moving, Sampling sampling) const
  {
    if (sampling == Sampling::Trilinear)
      return of(moving);
    SharedImage const& frame = *moving.get(0);
    MemImage const* pixels = frame.mem();
    if (!pixels || pixels->descriptor().channels != 1)
      return std::numeric_limits<double>::quiet_NaN();
    ImageDescriptor const& source = pixels->descriptor();
    std::vector<float> original(source.numberOfPixels());
    for (std::size_t i = 0; i < original.size(); ++i)
      original[i] = static_cast<float>(source.storedToOriginal(pixels->valueDouble(i)));
    CubicBSplineVolume const sharp(original.data(), source.size());
    // Fixed voxel -> world -> (through the deformation, as the sampler applies it) -> moving voxel.
    Eigen::Matrix4d const toWorld = m_grid.pixelToWorldMatrix();
    Eigen::Matrix4d const toSource = frame.worldToPixelMatrix();
    Deformation const* const deformation = frame.deformation();
    ImageDescriptor const& d = m_grid.descriptor;
    auto const width = static_cast<std::size_t>(d.width);
    auto const height = static_cast<std::size_t>(d.height);
    // Only the selected voxels are computed. The rest stay 0, which does no harm because
    // ofValues() reads the selected ones alone.
    std::vector<float> values(d.numberOfPixels(), 0.0f);
    auto const count = static_cast<std::int64_t>(m_head.size());
#pragma omp parallel for schedule(static)
    // The list names each voxel once, so no two threads write the same element.
    for (std::int64_t k = 0; k < count; ++k)
    {
      std::size_t const i = m_head[static_cast<std::size_t>(k)];
      // Splits the index into x, y and z: with width 4 and height 3, index 17 is x = 1, y = 4 % 3
      // = 1, z = 17 / 12 = 1.
      Eigen::Vector4d const pixel(static_cast<double>(i % width), static_cast<double>((i / width) % height),
                                  static_cast<double>(i / (width * height)), 1.0);
      Eigen::Vector3d world = (toWorld * pixel).head<3>();
      if (deformation)
        world = deformation->displacePoint(world);
      values[i] = sharp((toSource * world.homogeneous()).head<3>());
    }
    return ofValues(values);
  }

  double HeadCorrelation::ofValues(std::vector<float> const& values) const
  {
    // The values must cover the whole fixed grid, not just the selected voxels, as they are looked
    // up by grid index.
    if (values.size() != m_grid.descriptor.numberOfPixels() || m_head.empty())
      return std::numeric_limits<double>::quiet_NaN();
    double mean = 0.0;
    for (std::size_t i : m_head)
      mean += values[i];
    mean /= static_cast<double>(m_head.size());
    // The fixed values are already centred. With −2, 0, 2 against 10, 20, 30 the cross sum is 40
    // and the squares are 8 and 200, so the result is 40 / √1600 = 1: a change of brightness or of
    // positive contrast does not matter.
    double cross = 0.0, fixedSquares = 0.0, movingSquares = 0.0;
    for (std::size_t k = 0; k < m_head.size(); ++k)
    {
      double const m = values[m_head[k]] - mean;
      cross += m_fixedValues[k] * m;
      fixedSquares += m_fixedValues[k] * m_fixedValues[k];
      movingSquares += m * m;
    }
    double const denominator = std::sqrt(fixedSquares * movingSquares);
    // If either image is constant over the selected voxels, the denominator is 0 and the
    // correlation undefined, hence NaN.
    return denominator > 0.0 ? cross / denominator : std::numeric_limits<double>::quiet_NaN();
  }

  std::pair<double, double> HeadCorrelation::meanAndMaxOver(
      std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& field) const
  {
    ImageDescriptor const& d = m_grid.descriptor;
    Eigen::Matrix4d const pixelToImage = d.pixelToImageMatrix();
    double sum = 0.0, largest = 0.0;
    // Runs on one thread, so `field` is not called concurrently here.
    for (std::size_t i : m_head)
    {
      auto const x = static_cast<double>(i % static_cast<std::size_t>(d.width));
      auto const y = static_cast<double>((i / static_cast<std::size_t>(d.width)) % static_cast<std::size_t>(d.height));
      auto const z = static_cast<double>(i / (static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height)));
      // The field is given positions in the image's frame, like the maps passed to warpedCopy(),
      // and only the length of the vector it returns is used.
      double const length = field((pixelToImage * Eigen::Vector4d(x, y, z, 1.0)).head<3>()).norm();
      sum += length;
      largest = std::max(largest, length);
    }
    // With no voxels selected, both numbers are 0.
    return {m_head.empty() ? 0.0 : sum / static_cast<double>(m_head.size()), largest};
  }
} // namespace Tarvonix::Benchmarks
