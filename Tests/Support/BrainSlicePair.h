// SPDX-License-Identifier: Apache-2.0
#pragma once

// A real image pair with a known pose: an axial slice of a T1 brain MRI template and the same slice turned and
// shifted, in several storage variants (value scales and offsets, integer types, a T2-like contrast, a tenth of the
// spacing). Tests evaluate measures on it in-process; `tarvonix-make-example-brain-pair` writes it to files.
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace Tarvonix::Testing
{
  /// The templates of the Debian package mricron-data (installed by scripts/setup): a T1 brain MRI of 181 × 217 ×
  /// 181 voxels of 1 mm, and the same with everything but the brain set to 0.
  struct BrainFiles
  {
    std::filesystem::path t1 = "/usr/share/mricron/templates/ch2.nii.gz";
    std::filesystem::path extracted = "/usr/share/mricron/templates/ch2bet.nii.gz";
  };

  /// How the pair's images store their values; v is the T1 value (0 to 171 in the brain's slices; the moving
  /// image's cubic interpolation overshoots that range slightly at sharp edges).
  enum class BrainVariant
  {
    Unit,         ///< float v
    Micro,        ///< float v · 1e-6
    Mega,         ///< float v · 1e6
    Offset,       ///< float v + 1e4: values far from zero, as raw scanner data
    CtLike,       ///< int16 of 4v − 1000
    T2Like,       ///< the fixed image float v, the moving image float `t2LikeValue(v)`
    UnsignedByte, ///< uint8 of v (rounded, clamped to 0 … 255)
    SignedByte,   ///< int8 of v − 128 (rounded, clamped to −128 … 127)
    TenthSpacing, ///< float v, every spacing (and the truth's translation) times 0.1
    ThirdSpacing, ///< float v, every spacing (and the truth's translation) times 0.3
    ThinPixels,   ///< float v, pixels of 0.001 mm (the truth's translation with them) in slices 1 mm thick
    Double,       ///< double v, as many scripts store images by default
    Int32,        ///< int32 of v (rounded)
  };

  struct BrainVariantName
  {
    BrainVariant variant;
    char const* name; ///< as `tarvonix-make-example-brain-pair --variant` takes it
    char const* description;
  };

  inline constexpr BrainVariantName kBrainVariants[] = {
      {BrainVariant::Unit, "x1", "float, the T1 values v (0 to 171)"},
      {BrainVariant::Micro, "x1e-6", "float, v * 1e-6"},
      {BrainVariant::Mega, "x1e6", "float, v * 1e6"},
      {BrainVariant::Offset, "+1e4", "float, v + 1e4"},
      {BrainVariant::CtLike, "int16", "int16, 4v - 1000 (CT-like)"},
      {BrainVariant::T2Like, "t2", "float, the moving image in a T2-like contrast (CSF bright, white matter dark)"},
      {BrainVariant::UnsignedByte, "uint8", "uint8, v"},
      {BrainVariant::SignedByte, "int8", "int8, v - 128"},
      {BrainVariant::TenthSpacing, "spacing0.1", "float, v, every spacing times 0.1 (voxels unchanged)"},
      {BrainVariant::ThirdSpacing, "spacing0.3", "float, v, every spacing times 0.3 (voxels unchanged)"},
      {BrainVariant::ThinPixels, "pixels0.001", "float, v, pixels of 0.001 mm in slices 1 mm thick"},
      {BrainVariant::Double, "float64", "double, v"},
      {BrainVariant::Int32, "int32", "int32, v"},
  };

  inline BrainVariantName const& brainVariantName(BrainVariant variant)
  {
    return *std::find_if(std::begin(kBrainVariants), std::end(kBrainVariants),
                         [&](BrainVariantName const& v) { return v.variant == variant; });
  }

  inline std::optional<BrainVariant> brainVariantNamed(std::string_view name)
  {
    for (BrainVariantName const& v : kBrainVariants)
      if (name == v.name)
        return v.variant;
    return std::nullopt;
  }

  /// The T2-like remap of a T1 value: 255 · (u/35) · exp(1 − u/35) with u = max(v, 0). It rises from 0 (air stays
  /// dark) to its peak of 255 at 35, the cerebrospinal fluid of the T1 (about 25 to 50), then falls: grey matter
  /// (about 80 to 95) becomes about 150, white matter (about 105 to 120) about 85, fat of the scalp (150) about 60.
  /// Smooth, and not monotonic, so that only a measure of statistical dependence (mutual information) relates the
  /// two contrasts.
  inline double t2LikeValue(double t1)
  {
    double const u = std::max(t1, 0.0) / 35.0;
    return 255.0 * u * std::exp(1.0 - u);
  }

  /// Where the pair's pose comes from: the moving image shows the fixed image turned by `kBrainTurnDeg` about z
  /// around the centre of voxel `kBrainTurnVoxel` (the point (90, 108) mm from the corner voxel, which is the centre
  /// of the 181 × 217 slice) and then shifted by `kBrainShiftMm` (the volume pair also by `kBrainVolumeShiftZMm`).
  inline constexpr double kBrainTurnDeg = 8.0;
  inline constexpr std::array<double, 2> kBrainTurnVoxel = {90.0, 108.0};
  inline constexpr std::array<double, 2> kBrainShiftMm = {7.0, -4.0};
  inline constexpr double kBrainVolumeShiftZMm = 3.0;
  /// The axial slice (z index) of the slice pair.
  inline constexpr int kBrainSlice = 90;

  /// The plane a slice pair is cut along: axial slices are the template's xy planes at a z index, coronal ones its
  /// xz planes at a y index, sagittal ones its yz planes at an x index.
  enum class BrainPlane
  {
    Axial,
    Coronal,
    Sagittal,
  };

  inline constexpr std::array<char const*, 3> kBrainPlaneNames = {"axial", "coronal", "sagittal"};

  inline std::optional<BrainPlane> brainPlaneNamed(std::string_view name)
  {
    for (std::size_t i = 0; i < kBrainPlaneNames.size(); ++i)
      if (name == kBrainPlaneNames[i])
        return static_cast<BrainPlane>(i);
    return std::nullopt;
  }

  /// Which slice a slice pair takes and the pose its moving slice is sampled under: a turn of `turnDeg` about the
  /// slice's centre pixel, then a shift of `shiftMm` along the slice's two axes. The defaults are the pair the
  /// tests were written for (axial slice 90, 8°, (7, −4) mm).
  struct BrainSliceGeometry
  {
    BrainPlane plane = BrainPlane::Axial;
    int index = kBrainSlice;
    double turnDeg = kBrainTurnDeg;
    std::array<double, 2> shiftMm = kBrainShiftMm;
  };

  /// The mean distance, over the pixel centres of `mask` (non-zero pixels; positions in world coordinates through
  /// the mask's pose), between where the world-to-image matrices `found` and `truth` put them: the error of a
  /// registration result in millimetres. NaN for an empty mask.
  inline double meanMaskDistanceMm(SharedImage const& mask, Eigen::Matrix4d const& found, Eigen::Matrix4d const& truth)
  {
    MemImage const* pixels = mask.mem();
    if (!pixels)
      return std::numeric_limits<double>::quiet_NaN();
    Eigen::Matrix4d const difference = (found - truth) * mask.pixelToWorldMatrix();
    double sum = 0.0;
    long long count = 0;
    for (int z = 0; z < pixels->slices(); ++z)
      for (int y = 0; y < pixels->height(); ++y)
        for (int x = 0; x < pixels->width(); ++x)
          if (pixels->valueDouble(x, y, z) != 0.0)
          {
            sum += (difference * Eigen::Vector4d(x, y, z, 1.0)).head<3>().norm();
            ++count;
          }
    return count > 0 ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
  }

  /// The two templates as read, or why they cannot be.
  struct BrainVolumes
  {
    std::shared_ptr<MemImage const> t1;
    std::shared_ptr<MemImage const> extracted;
    std::string error; ///< empty when both are read

    static BrainVolumes read(BrainFiles const& files = {})
    {
      BrainVolumes volumes;
      auto const readOne = [&](std::filesystem::path const& file) -> std::shared_ptr<MemImage const>
      {
        if (!volumes.error.empty())
          return nullptr;
        ImageFiles::ReadResult const result = ImageFiles::read(file);
        std::shared_ptr<MemImage> image =
            result.data && !result.data->empty() ? result.data->get(0)->sharedMem() : nullptr;
        if (!image || image->channels() != 1)
        {
          volumes.error = "cannot read the brain template " + file.string() + " (install mricron-data: " +
                          "scripts/setup): " + (result.error.empty() ? "not a one-channel image" : result.error);
          return nullptr;
        }
        return image;
      };
      volumes.t1 = readOne(files.t1);
      volumes.extracted = readOne(files.extracted);
      if (volumes.error.empty() && volumes.t1->descriptor().size() != volumes.extracted->descriptor().size())
        volumes.error =
            "the brain templates " + files.t1.string() + " and " + files.extracted.string() + " differ in size";
      if (volumes.error.empty() && volumes.t1->descriptor().size() != Eigen::Vector3i(181, 217, 181))
        volumes.error = "the brain template " + files.t1.string() + " is not of 181 x 217 x 181 voxels";
      if (!volumes.error.empty())
        volumes.t1 = volumes.extracted = nullptr;
      return volumes;
    }
  };

  /// A registration problem with a known answer: the moving image's header carries the identity pose, so the
  /// registration must find `truth` from the pixels. Empty (null images) with `error` set when the templates are
  /// missing.
  struct BrainPair
  {
    std::shared_ptr<SharedImage> fixed;
    std::shared_ptr<SharedImage> moving;
    /// Non-zero (1) over the brain of the fixed image, unsigned 8-bit on the fixed image's grid and pose.
    std::shared_ptr<SharedImage> mask;
    /// The world-to-image matrix of the moving image that registers it onto the fixed image.
    Eigen::Matrix4d truth = Eigen::Matrix4d::Zero();
    std::string error;

    explicit operator bool() const { return error.empty(); }
    /// See the free function: the mean error of `found` over the brain.
    double meanMaskDistanceMm(Eigen::Matrix4d const& found, Eigen::Matrix4d const& reference) const
    {
      return mask ? Testing::meanMaskDistanceMm(*mask, found, reference) : std::numeric_limits<double>::quiet_NaN();
    }
  };

  namespace BrainPairDetail
  {
    /// Catmull–Rom weights of the four samples around a position at fraction t ∈ [0, 1) past the second one.
    inline std::array<double, 4> catmullRomWeights(double t)
    {
      double const t2 = t * t;
      double const t3 = t2 * t;
      return {0.5 * (-t3 + 2.0 * t2 - t), 0.5 * (3.0 * t3 - 5.0 * t2 + 2.0), 0.5 * (-3.0 * t3 + 4.0 * t2 + t),
              0.5 * (t3 - t2)};
    }

    /// `source` sampled with Catmull–Rom cubic interpolation (interpolating, so a voxel centre gives the voxel's
    /// value) at continuous pixel position p: 0 outside the image's box (half a voxel beyond the outer centres),
    /// inside it the samples beyond the border repeat the border voxels. An image of one slice is sampled in plane.
    inline double cubicSample(TypedImage<float> const& source, Eigen::Vector3d const& p)
    {
      Eigen::Vector3i const size = source.descriptor().size();
      int const axes = size.z() == 1 ? 2 : 3;
      std::array<std::array<int, 4>, 3> index{};
      std::array<std::array<double, 4>, 3> weight{};
      index[2] = {0, 0, 0, 0};
      weight[2] = {1.0, 0.0, 0.0, 0.0};
      for (int a = 0; a < axes; ++a)
      {
        if (!(p[a] >= -0.5 && p[a] <= size[a] - 0.5))
          return 0.0;
        double const base = std::floor(p[a]);
        weight[a] = catmullRomWeights(p[a] - base);
        for (int k = 0; k < 4; ++k)
          index[a][k] = std::clamp(static_cast<int>(base) - 1 + k, 0, size[a] - 1);
      }
      double value = 0.0;
      for (int k = 0; k < 4; ++k)
      {
        if (weight[2][k] == 0.0)
          continue;
        for (int j = 0; j < 4; ++j)
        {
          double row = 0.0;
          for (int i = 0; i < 4; ++i)
            row += weight[0][i] * source.value(index[0][i], index[1][j], index[2][k]);
          value += weight[2][k] * weight[1][j] * row;
        }
      }
      return value;
    }

    /// The world-to-image matrix that turns by `turnDeg` about z around image point `centre` and then shifts by
    /// `shift`: T(centre + shift) · Rz · T(−centre).
    inline Eigen::Matrix4d turnAndShift(Eigen::Vector3d const& centre, Eigen::Vector3d const& shift,
                                        double turnDeg = kBrainTurnDeg)
    {
      Eigen::Affine3d const pose =
          Eigen::Translation3d(centre + shift) *
          Eigen::AngleAxisd(turnDeg * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()) *
          Eigen::Translation3d(-centre);
      return pose.matrix();
    }

    /// A float image of `source`'s grid (1 mm voxels) holding its values, voxels [z0, z0 + slices).
    inline std::unique_ptr<TypedImage<float>> floatSlab(MemImage const& source, int z0, int slices)
    {
      auto image = TypedImage<float>::create(source.width(), source.height(), slices, 1);
      image->setSpacing(Eigen::Vector3d::Ones(), true);
      ImageDescriptor const& d = source.descriptor();
      float* values = image->pointer();
      for (int z = z0; z < z0 + slices; ++z)
        for (int y = 0; y < source.height(); ++y)
          for (int x = 0; x < source.width(); ++x)
            *values++ = static_cast<float>(d.storedToOriginal(source.valueDouble(x, y, z)));
      return image;
    }

    /// Slice `index` of `source` along `plane` as a float image of 1 mm pixels: axial (x, y), coronal (x, z),
    /// sagittal (y, z). Empty when the index lies outside the volume.
    inline std::unique_ptr<TypedImage<float>> floatSlice(MemImage const& source, BrainPlane plane, int index)
    {
      Eigen::Vector3i const size = source.descriptor().size();
      int const normal = plane == BrainPlane::Axial ? 2 : plane == BrainPlane::Coronal ? 1 : 0;
      if (index < 0 || index >= size[normal])
        return nullptr;
      int const u = normal == 0 ? 1 : 0;
      int const v = normal == 2 ? 1 : 2;
      auto image = TypedImage<float>::create(size[u], size[v], 1, 1);
      image->setSpacing(Eigen::Vector3d::Ones(), true);
      ImageDescriptor const& d = source.descriptor();
      float* values = image->pointer();
      Eigen::Vector3i voxel;
      voxel[normal] = index;
      for (voxel[v] = 0; voxel[v] < size[v]; ++voxel[v])
        for (voxel[u] = 0; voxel[u] < size[u]; ++voxel[u])
          *values++ = static_cast<float>(d.storedToOriginal(source.valueDouble(voxel.x(), voxel.y(), voxel.z())));
      return image;
    }

    /// The fixed image's values as they appear to an image whose world-to-image matrix is `truth` (the fixed image
    /// at the identity pose): moving(q) = fixed(truth⁻¹ q) for image points q.
    inline std::unique_ptr<TypedImage<float>> sampledUnder(TypedImage<float> const& fixed, Eigen::Matrix4d const& truth)
    {
      auto moving = TypedImage<float>::create(fixed.width(), fixed.height(), fixed.slices(), 1);
      moving->setSpacing(fixed.spacing(), true);
      ImageDescriptor const& d = fixed.descriptor();
      Eigen::Matrix4d const movingPixelToFixedPixel = d.imageToPixelMatrix() * truth.inverse() * d.pixelToImageMatrix();
      float* values = moving->pointer();
      for (int z = 0; z < fixed.slices(); ++z)
        for (int y = 0; y < fixed.height(); ++y)
          for (int x = 0; x < fixed.width(); ++x)
            *values++ = static_cast<float>(
                cubicSample(fixed, (movingPixelToFixedPixel * Eigen::Vector4d(x, y, z, 1.0)).head<3>()));
      return moving;
    }

    /// A copy of the one-slab image `source` in element type T whose values are `map(value)`, converted as
    /// stored values are (integers rounded and clamped to the type's range), with spacing `spacing`.
    template <class T, class Map>
    std::shared_ptr<SharedImage> mapped(TypedImage<float> const& source, Map const& map, Eigen::Vector3d const& spacing)
    {
      auto image = TypedImage<T>::create(source.width(), source.height(), source.slices(), 1);
      image->setSpacing(spacing, true);
      float const* in = source.pointer();
      T* out = image->pointer();
      std::size_t const count = source.descriptor().numberOfPixels();
      for (std::size_t i = 0; i < count; ++i)
        out[i] = ImageSampling::toStored<T>(map(static_cast<double>(in[i])));
      return std::make_shared<SharedImage>(std::move(image));
    }

    /// Both images in the storage of `variant`.
    inline void store(BrainPair& pair, TypedImage<float> const& fixed, TypedImage<float> const& moving,
                      BrainVariant variant, Eigen::Vector3d const& spacing)
    {
      auto const both = [&]<class T>(auto const& map)
      {
        pair.fixed = mapped<T>(fixed, map, spacing);
        pair.moving = mapped<T>(moving, map, spacing);
      };
      auto const same = [](double v) { return v; };
      switch (variant)
      {
      case BrainVariant::Unit:
      case BrainVariant::TenthSpacing:
      case BrainVariant::ThirdSpacing:
      case BrainVariant::ThinPixels:
        both.template operator()<float>(same);
        break;
      case BrainVariant::Double:
        both.template operator()<double>(same);
        break;
      case BrainVariant::Int32:
        both.template operator()<int>(same);
        break;
      case BrainVariant::Micro:
        both.template operator()<float>([](double v) { return v * 1e-6; });
        break;
      case BrainVariant::Mega:
        both.template operator()<float>([](double v) { return v * 1e6; });
        break;
      case BrainVariant::Offset:
        both.template operator()<float>([](double v) { return v + 1e4; });
        break;
      case BrainVariant::CtLike:
        both.template operator()<short>([](double v) { return 4.0 * v - 1000.0; });
        break;
      case BrainVariant::T2Like:
        pair.fixed = mapped<float>(fixed, same, spacing);
        pair.moving = mapped<float>(moving, t2LikeValue, spacing);
        break;
      case BrainVariant::UnsignedByte:
        both.template operator()<unsigned char>(same);
        break;
      case BrainVariant::SignedByte:
        both.template operator()<char>([](double v) { return v - 128.0; });
        break;
      }
    }

    /// The pair of the fixed image `fixed` and the brain `brain` on its grid, the moving image sampled under a turn
    /// of `turnDeg` about the centre of voxel `centreVoxel` and `shift`.
    inline BrainPair make(TypedImage<float> const& fixed, TypedImage<float> const& brain, BrainVariant variant,
                          Eigen::Vector3d const& centreVoxel, Eigen::Vector3d const& shiftMm, double turnDeg)
    {
      BrainPair pair;
      ImageDescriptor const& d = fixed.descriptor();
      Eigen::Vector3d const centre =
          (d.pixelToImageMatrix() * Eigen::Vector4d(centreVoxel.x(), centreVoxel.y(), centreVoxel.z(), 1.0)).head<3>();
      Eigen::Matrix4d const truth = turnAndShift(centre, shiftMm, turnDeg);
      std::unique_ptr<TypedImage<float>> const moving = sampledUnder(fixed, truth);

      // A smaller spacing shrinks every distance, the truth's translation with them; voxels stay as they are.
      double const spacingFactor = variant == BrainVariant::TenthSpacing ? 0.1
                                   : variant == BrainVariant::ThirdSpacing ? 0.3
                                                                           : 1.0;
      Eigen::Vector3d spacing = Eigen::Vector3d::Constant(spacingFactor);
      if (variant == BrainVariant::ThinPixels)
        spacing = {0.001, 0.001, 1.0};
      store(pair, fixed, *moving, variant, spacing);
      pair.truth = truth;
      pair.truth.topRightCorner<3, 1>() = pair.truth.topRightCorner<3, 1>().cwiseProduct(spacing);
      pair.mask = mapped<unsigned char>(
          brain, [](double v) { return v > 0.0 ? 1.0 : 0.0; }, spacing);
      return pair;
    }

    inline std::string volumesError(BrainVolumes const& volumes)
    {
      if (volumes.error.empty() && volumes.t1 && volumes.extracted)
        return {};
      return volumes.error.empty() ? "the brain templates were not read" : volumes.error;
    }

    /// The pair of the slab [z0, z0 + slices) of the templates, the moving image sampled under the default turn
    /// and `shift`.
    inline BrainPair make(BrainVolumes const& volumes, BrainVariant variant, int z0, int slices,
                          Eigen::Vector3d const& shiftMm)
    {
      if (std::string error = volumesError(volumes); !error.empty())
      {
        BrainPair refused;
        refused.error = std::move(error);
        return refused;
      }
      std::unique_ptr<TypedImage<float>> const fixed = floatSlab(*volumes.t1, z0, slices);
      std::unique_ptr<TypedImage<float>> const brain = floatSlab(*volumes.extracted, z0, slices);
      Eigen::Vector3d const centreVoxel(kBrainTurnVoxel[0], kBrainTurnVoxel[1], 0.5 * (slices - 1));
      return make(*fixed, *brain, variant, centreVoxel, shiftMm, kBrainTurnDeg);
    }
  } // namespace BrainPairDetail

  /// The slice pair: the fixed image is axial slice `kBrainSlice` of the T1 template (181 × 217 pixels of 1 mm,
  /// identity pose), the moving image the same slice turned by 8° about the centre voxel (90, 108) and shifted by
  /// (7, −4) mm, resampled with Catmull–Rom cubic interpolation (0 outside the slice), the mask the brain of the
  /// extracted template. Made in a few milliseconds from volumes already read.
  inline BrainPair brainSlicePair(BrainVolumes const& volumes, BrainVariant variant = BrainVariant::Unit)
  {
    return BrainPairDetail::make(volumes, variant, kBrainSlice, 1, {kBrainShiftMm[0], kBrainShiftMm[1], 0.0});
  }

  /// A slice pair of any plane, slice, turn and shift (see `BrainSliceGeometry`): the fixed image is the slice as a
  /// 2-D image of 1 mm pixels with the identity pose, turned about its centre pixel ((width − 1) / 2,
  /// (height − 1) / 2). The default geometry gives the same pair as the function above.
  inline BrainPair brainSlicePair(BrainVolumes const& volumes, BrainSliceGeometry const& geometry,
                                  BrainVariant variant = BrainVariant::Unit)
  {
    BrainPair pair;
    if (pair.error = BrainPairDetail::volumesError(volumes); !pair.error.empty())
      return pair;
    std::unique_ptr<TypedImage<float>> const fixed =
        BrainPairDetail::floatSlice(*volumes.t1, geometry.plane, geometry.index);
    std::unique_ptr<TypedImage<float>> const brain =
        BrainPairDetail::floatSlice(*volumes.extracted, geometry.plane, geometry.index);
    if (!fixed || !brain)
    {
      pair.error = "the " + std::string(kBrainPlaneNames[static_cast<std::size_t>(geometry.plane)]) + " slice " +
                   std::to_string(geometry.index) + " lies outside the brain template";
      return pair;
    }
    Eigen::Vector3d const centreVoxel(0.5 * (fixed->width() - 1), 0.5 * (fixed->height() - 1), 0.0);
    return BrainPairDetail::make(*fixed, *brain, variant, centreVoxel,
                                 {geometry.shiftMm[0], geometry.shiftMm[1], 0.0}, geometry.turnDeg);
  }

  inline BrainPair brainSlicePair(BrainVariant variant = BrainVariant::Unit, BrainFiles const& files = {})
  {
    return brainSlicePair(BrainVolumes::read(files), variant);
  }

  /// Non-finite voxels that a moving image may hold where a scanner or an earlier step had no value.
  enum class BrainNonFinite
  {
    None,
    InfiniteBackground, ///< +Inf where the T1 value is below 10 (the air around the head)
    NanRows,            ///< not-a-number in rows 100 to 103, across the brain
  };

  /// The moving image of a pair of the x1 variant (float v), its voxels replaced as `kind` says (in place); false
  /// for another pixel type, which holds no non-finite value.
  inline bool putNonFiniteVoxels(BrainPair& pair, BrainNonFinite kind)
  {
    auto* const moving = pair.moving ? dynamic_cast<TypedImage<float>*>(pair.moving->mem()) : nullptr;
    if (!moving)
      return false;
    float* values = moving->pointer();
    for (int z = 0; z < moving->slices(); ++z)
      for (int y = 0; y < moving->height(); ++y)
        for (int x = 0; x < moving->width(); ++x, ++values)
          if (kind == BrainNonFinite::InfiniteBackground && *values < 10.0f)
            *values = std::numeric_limits<float>::infinity();
          else if (kind == BrainNonFinite::NanRows && y >= 100 && y < 104)
            *values = std::numeric_limits<float>::quiet_NaN();
    pair.moving->setDirtyMem();
    return true;
  }

  /// Rician noise of deviation `share` times the image's largest value, as a magnitude scan has it: each voxel of the
  /// float image becomes sqrt((v + n1)² + n2²) with n1, n2 normal draws of a Mersenne twister seeded by `seed`.
  /// False for another pixel type.
  inline bool addRicianNoise(SharedImage& image, double share, std::uint64_t seed)
  {
    auto* const pixels = dynamic_cast<TypedImage<float>*>(image.mem());
    if (!pixels)
      return false;
    float* const values = pixels->pointer();
    std::size_t const count = pixels->descriptor().numberOfPixels();
    double const deviation = share * static_cast<double>(*std::max_element(values, values + count));
    std::mt19937_64 draws(seed);
    std::normal_distribution<double> normal(0.0, deviation);
    for (std::size_t i = 0; i < count; ++i)
    {
      double const real = values[i] + normal(draws);
      double const imaginary = normal(draws);
      values[i] = static_cast<float>(std::hypot(real, imaginary));
    }
    image.setDirtyMem();
    return true;
  }

  /// Both images of a pair of the x1 variant given Rician noise (see above), each with its own draws: the fixed one
  /// seeded by 2 · `seed`, the moving one by 2 · `seed` + 1.
  inline bool addRicianNoise(BrainPair& pair, double share, std::uint64_t seed)
  {
    return pair.fixed && pair.moving && addRicianNoise(*pair.fixed, share, 2 * seed) &&
           addRicianNoise(*pair.moving, share, 2 * seed + 1);
  }

  /// The volume pair, for the few slow checks that need 3-D: the T1 template (by default all its 181 slices, else
  /// the odd number `slices` centred on slice `kBrainSlice`), the moving volume turned about the z axis through the
  /// centre voxel as the slice is and shifted by (7, −4, 3) mm. Making the whole volume takes seconds.
  inline BrainPair brainVolumePair(BrainVolumes const& volumes, BrainVariant variant = BrainVariant::Unit,
                                   int slices = 2 * kBrainSlice + 1)
  {
    Eigen::Vector3d const shiftMm(kBrainShiftMm[0], kBrainShiftMm[1], kBrainVolumeShiftZMm);
    int const available = volumes.t1 ? volumes.t1->slices() : 0;
    if (volumes.error.empty() && (slices < 1 || slices % 2 == 0 || slices > available))
    {
      BrainPair refused;
      refused.error = "the brain volume pair takes an odd number of slices up to " + std::to_string(available);
      return refused;
    }
    return BrainPairDetail::make(volumes, variant, kBrainSlice - slices / 2, slices, shiftMm);
  }
} // namespace Tarvonix::Testing
