// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/image/ImageDescriptor.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace Tarvonix
{
  class Image;

  /// A deformation given by a dense displacement field: an image with 3 channels (or 2 for 2-D deformations, whose
  /// z displacement is 0) holding the world displacement, in millimetres, at each voxel of its own grid. The field
  /// has its own pose (`transformation()`, world to field image coordinates, as `SharedImage::matrix()`), so it
  /// need not lie on the grid of the image it deforms.
  ///
  /// Between voxel centres the displacement is interpolated trilinearly (bilinearly for one slice); outside the
  /// field it is that of the nearest border voxel. Values are read as the descriptor's original values
  /// (stored / scale − shift); fields made here are float (unless a descriptor says otherwise) with shift 0 and
  /// scale 1.
  ///
  /// The field is a `SharedImage`: algorithms may write its CPU or GPU pixels directly (then `setDirtyMem` or
  /// `setDirtyGl` on it, and `setChanged()` here to tell listeners). `supportingImages()` holds the field, which is
  /// how the field is stored; the configuration has nothing else.
  ///
  /// GLSL: the include samples the field's GPU copy with texelFetch and interpolates in the shader, so that the GPU
  /// gives the CPU's values (hardware filtering has too coarse weights). Uniforms under prefix p: pField (sampler2D
  /// or sampler3D, by the field's slices), pWorldToField (world to field pixel coordinates), pFieldSize (ivec3),
  /// pFieldShift and pFieldScale (original = value read / scale − shift).
  class TARVONIX_LIB_EXPORT GlDenseDeformation final : public Deformation
  {
  public:
    /// A zero field of the descriptor's size, spacing and element type, with shift 0 and scale 1, with the
    /// descriptor's channel count when it is 2 or 3 and 3 channels otherwise; `worldToField` places it.
    explicit GlDenseDeformation(ImageDescriptor const& descriptor,
                                Eigen::Matrix4d const& worldToField = Eigen::Matrix4d::Identity());
    /// Takes `field` (a CPU or GPU image of 2 or 3 channels) as the field, at the identity pose. Another
    /// channel count, or a null image, is reported and gives a zero field of one voxel.
    explicit GlDenseDeformation(std::shared_ptr<Image> field);
    /// Shares `field` with its pose; the same checks as above.
    explicit GlDenseDeformation(std::shared_ptr<SharedImage> field);
    ~GlDenseDeformation() override;

    /// A zero float field of 3 channels on the grid of `image`: its size, spacing and pose.
    static std::unique_ptr<GlDenseDeformation> onGridOf(SharedImage const& image);
    /// A float field of 3 channels filled with the displacements of `other` (see `copyFrom`), on the grid of
    /// `grid` (its pose, and its descriptor unless `descriptor` is given).
    static std::unique_ptr<GlDenseDeformation> createFrom(Deformation const& other, SharedImage const& grid,
                                                          ImageDescriptor const* descriptor = nullptr);

    std::unique_ptr<Deformation> clone() const override;
    std::string id() const override { return "GlDenseDeformation"; }
    bool isIdentity() const override;
    void setIdentity() override;
    Eigen::Vector3d displacement(Eigen::Vector3d const& world) const override;
    int dimension() const override;
    std::shared_ptr<SharedImageSet> supportingImages() const override;

    SharedImage& displacementField() { return *m_field; }
    SharedImage const& displacementField() const { return *m_field; }
    std::shared_ptr<SharedImage> sharedDisplacementField() const { return m_field; }

    /// Places the field: `worldToField` maps world to the field's image coordinates (event type 0).
    void setTransformation(Eigen::Matrix4d const& worldToField);
    Eigen::Matrix4d transformation() const;

    /// Takes the values of `field`, which has the size and channel count of this field (its pose and element
    /// type do not matter); event type 1. False, reported, otherwise.
    bool setDisplacement(SharedImage const& field);
    /// Fills the field with the displacements `other` gives at its voxel centres (event type 1).
    void copyFrom(Deformation const& other);
    /// Tells listeners that the field's pixels were written directly (event type 1).
    void setChanged()
    {
      forgetIdentity();
      notifyChanged(1);
    }

    std::optional<std::string> source() const override;
    int setIncludeArguments(GL::Program& program, SharedImage const* image, std::string const& prefix) const override;

  private:
    GlDenseDeformation(GlDenseDeformation const& other);
    void adoptField(std::shared_ptr<SharedImage> field);
    /// Whether every displacement is 0, looked at where the current pixels are: the CPU copy when it is current,
    /// otherwise a GPU reduction (no download of the field).
    bool findIdentity() const;
    void forgetIdentity() const;

    std::shared_ptr<SharedImage> m_field;
    // The answer of `isIdentity` for the field's pixel revision it was found at: callers such as the image
    // transformer ask once per pass, and a field changes only through announced writes.
    static constexpr std::uint64_t kNoRevision = std::numeric_limits<std::uint64_t>::max();
    mutable std::mutex m_identityMutex;
    mutable std::uint64_t m_identityRevision = kNoRevision;
    mutable bool m_identity = true;
  };
} // namespace Tarvonix
