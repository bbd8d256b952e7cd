// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"

#include <Eigen/Dense>

#include <memory>
#include <optional>

namespace Tarvonix
{
  class Deformation;
  class SharedImage;
  namespace GL
  {
    class ImageProgram;
    class Program;
    class Sampler;
  } // namespace GL

  /// How a pixel of the fixed image (image 1) corresponds to a position in the moving image (image 2): through
  /// both images' world matrices and the moving image's deformation. A deformation on the fixed image is never
  /// applied (a warning says so when one is set).
  ///
  /// Pixel coordinates have voxel centres at integer positions; texture coordinates run over [0, 1] with voxel i
  /// centred at (i + 0.5) / n (see `ImageDescriptor`).
  ///
  /// CPU side: `getMovingCoord`, or `mapping()` for loops (the same arithmetic with the matrices taken once).
  /// GPU side: `initShaderInclude` sets the mapping into a program whose shader includes
  /// "TarvonixReg/ImageTransformations.glh"; `warpMoving` resamples the moving image onto the fixed grid.
  ///
  /// Nothing is cached but the warp's GL program and sampler, so the images' poses, pixels and deformations may
  /// change between calls. `getMovingCoord` and `mapping` may be called from several threads at once; the warp and
  /// `initShaderInclude` run on the GL thread.
  class TARVONIX_REG_EXPORT ImageTransformer
  {
  public:
    /// The pixel mapping of the two images at the time it was taken: pixel → world of image 1, the moving
    /// deformation (kept alive), world → pixel of image 2. Cheap to call from parallel loops.
    class TARVONIX_REG_EXPORT Mapping
    {
    public:
      /// The identity: both images on one grid.
      Mapping() = default;
      Mapping(Eigen::Matrix4d const& pixelToWorld1, Eigen::Matrix4d const& worldToPixel2,
              std::shared_ptr<Deformation const> deformation);

      /// The moving pixel position of fixed pixel `pixel`.
      Eigen::Vector3d operator()(Eigen::Vector3d const& pixel) const;

      /// The whole mapping as one fixed pixel → moving pixel matrix (image 2's world → pixel times image 1's
      /// pixel → world), when it is one: no deformation and both matrices affine (last row 0 0 0 1). Loops over
      /// the fixed grid then map a row's start once and add the first column per pixel; the result may differ
      /// from `operator()` in the last bit of a double. Nothing when the mapping is not affine.
      std::optional<Eigen::Matrix4d> affine() const;

    private:
      Eigen::Matrix4d m_pixelToWorld1 = Eigen::Matrix4d::Identity();
      Eigen::Matrix4d m_worldToPixel2 = Eigen::Matrix4d::Identity();
      std::shared_ptr<Deformation const> m_deformation;
      bool m_identity = true;
    };

    /// Stores both images (not owned). A null fixed image is reported; the mapping is then the identity.
    ImageTransformer(SharedImage* image1, SharedImage* image2);
    virtual ~ImageTransformer();
    ImageTransformer(ImageTransformer const&) = delete;
    ImageTransformer& operator=(ImageTransformer const&) = delete;

    /// Replaces the fixed image, with the same warning as the constructor when it carries a deformation.
    void setImage1(SharedImage* image);
    SharedImage* image1() const { return m_image1; }
    /// Replaces the moving image.
    void setImage2(SharedImage* image);
    SharedImage* image2() const { return m_image2; }

    /// How the warp reads the moving image.
    enum class WarpSampling
    {
      /// Linear filtering with the clamp-to-border sampler: the half voxel beyond the outer voxel centres is
      /// blended with 0 and still counts as covered.
      Texture,
      /// As the GPU measures read the moving image: interpolated between voxel centres only, never blended with
      /// a border; a pixel beyond the outer voxel centres gets 0 and counts as not covered. For the warps that
      /// CPU measures compare with the fixed image, so that they see what their GPU twins see.
      BetweenVoxelCentres,
    };
    /// The sampling of later warps (`Texture` until set).
    void setWarpSampling(WarpSampling sampling) { m_warpSampling = sampling; }
    WarpSampling warpSampling() const { return m_warpSampling; }

    /// The moving pixel position of fixed pixel `pixel`: image 1's pixel → world, plus image 2's deformation
    /// displacement at that world point, then world → image 2's pixel. `pixel` itself when an image is missing.
    Eigen::Vector3d getMovingCoord(Eigen::Vector3d const& pixel) const;
    /// The mapping of `getMovingCoord`, taken now.
    Mapping mapping() const;

    /// Sets the mapping into a program that includes "TarvonixReg/ImageTransformations.glh" (see there for the
    /// GLSL side). A null transformer means both images share one grid: "hasTransformation" false, identity
    /// matrices, zero "normalizedPixelSpacing". Otherwise "hasTransformation" true, "img1ToImg2" (image 1 texture
    /// → image 2 texture, double precision), "normalizedPixelSpacing" (1 / image 1's extent, rounded down at the
    /// sixth decimal, z = 0 for one slice) and the moving deformation's include.
    /// Returns false when the program cannot hold the mapping: a null program, a missing image, or a moving
    /// deformation that has no GPU form (the caller then must not run the program for this pair).
    static bool initShaderInclude(ImageTransformer const* transformer, GL::Program* program);

    /// The grid that holds image 2's values on image 1's pixels: image 1's descriptor with image 2's pixel type (float
    /// for a type the CPU kernels do not read), channels and intensity shift and scale (the values are image 2's, so
    /// they keep its meaning). The descriptor of every warp target; an invalid one when an image is missing.
    ImageDescriptor warpDescriptor() const;

    /// Renders image 2, resampled through the mapping (as `warpSampling` says), into `target`, which lies on
    /// image 1's grid; then marks the target's GPU copy as changed. When the target carries an `ExplicitMask`, its
    /// mask image receives 1 where the moving image (and its mask) covers the pixel, 0 elsewhere. Failures are
    /// logged; nothing is thrown. The integer is not used.
    void warpMoving(SharedImage* target, int unused = 0) const;
    /// A new image on image 1's grid and pose, with image 2's pixel type, channels and intensity shift and
    /// scale, holding the warp as above (a GPU image); null when it cannot be made.
    std::unique_ptr<SharedImage> warpMoving(int unused = 0) const;

  private:
    void warnAboutFixedDeformation() const;
    bool renderWarp(SharedImage& target) const;
    bool ensureWarpResources() const;

    SharedImage* m_image1 = nullptr;
    SharedImage* m_image2 = nullptr;
    WarpSampling m_warpSampling = WarpSampling::Texture;
    // Made by the first warp and kept for later ones.
    mutable std::unique_ptr<GL::ImageProgram> m_warpProgram;
    mutable std::unique_ptr<GL::Sampler> m_warpSampler;
  };
} // namespace Tarvonix
