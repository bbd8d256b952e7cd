// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/NotCopyable.h"
#include "TarvonixCore/Signal.h"

#include <Eigen/Dense>

#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>

namespace Tarvonix
{
  class DeviceImage;
  class Deformation;
  class GlImage;
  class Mask;

  /// One image with its representations (a CPU copy, a device copy such as a GPU texture, or both), its pose,
  /// mask and deformation.
  ///
  /// Representations: each copy may be stale. Writing one copy makes the other stale (`setDirtyMem` after
  /// writing the CPU pixels, `setDirtyGl` after writing the device pixels); the accessors bring the copy they
  /// return up to date first. Pixels move only through the `DeviceImage` interface. The GPU copy is a `GlImage`,
  /// made on demand by `gl()` and `syncGl()`; other device images can be attached with `setDeviceImage`. Without a
  /// device copy the image lives in main memory only, and nothing touches the GPU until a GPU copy is asked for.
  ///
  /// Pose: `matrix()` maps world coordinates to image coordinates (millimetres, origin at the image centre).
  ///
  /// A shared image has an identity (sets, masks and signals refer to it), so it is not copyable; `clone()`
  /// makes an independent copy and `assign` replaces the pixels.
  class TARVONIX_LIB_EXPORT SharedImage : private Utils::NotCopyable
  {
  public:
    /// An image whose only representation is `image`: a `MemImage` becomes the CPU copy, a `DeviceImage` the
    /// device copy. A null image or one of another class is reported and gives an image without pixels.
    explicit SharedImage(std::shared_ptr<Image> image);
    /// A CPU image (any `MemImage`, e.g. a `TypedImage<T>`).
    template <typename T>
    requires std::derived_from<T, MemImage>
    explicit SharedImage(std::unique_ptr<T> image)
      : SharedImage(std::shared_ptr<Image>(std::move(image)))
    {
    }
    /// A zero-filled CPU image of this descriptor.
    explicit SharedImage(ImageDescriptor const& descriptor);
    virtual ~SharedImage();

    /// An independent copy: the pixels (as a CPU copy, downloaded first when needed), pose, modality and a clone
    /// of the deformation, so that changing the copy's pose or deformation leaves this image alone. The mask is
    /// shared: masks are not changed once attached.
    virtual std::unique_ptr<SharedImage> clone() const;

    /// Replaces the pixels by `image`, which becomes the only representation; pose, mask and deformation stay.
    /// A null image or one of another class is reported and changes nothing.
    void assign(std::shared_ptr<Image> image);
    template <typename T>
    requires std::derived_from<T, MemImage>
    void assign(std::unique_ptr<T> image) { assign(std::shared_ptr<Image>(std::move(image))); }
    /// Replaces the pixels by a deep copy of those of `other` (as a CPU copy).
    void assign(SharedImage const& other);

    /// Descriptor of the most current representation; an empty descriptor when there are no pixels.
    ImageDescriptor const& descriptor() const;
    /// The most current representation, null when there are no pixels.
    Image* img();
    Image const* img() const;

    /// The CPU copy, downloaded first when only the device copy is current; null when there is none.
    MemImage* mem();
    MemImage const* mem() const;
    std::shared_ptr<MemImage> sharedMem();
    std::shared_ptr<MemImage const> sharedMem() const;
    /// Whether a CPU copy exists (it may be stale until `mem()` or `syncMem()`).
    bool hasMem() const { return static_cast<bool>(m_mem); }
    /// Whether a device copy exists (it may be stale until `syncGl()`).
    bool hasGl() const { return static_cast<bool>(m_device); }
    /// The GPU copy, made from the CPU copy when there is none and uploaded first when it is stale. Null (logged)
    /// when the image has no pixels, the device copy is not a `GlImage`, or no GL context can be had (see
    /// `GlImage` for how contexts are found).
    GlImage* gl();
    GlImage const* gl() const;
    std::shared_ptr<GlImage> sharedGl();
    std::shared_ptr<GlImage const> sharedGl() const;
    std::shared_ptr<DeviceImage> deviceImage() const { return m_device; }
    /// Attaches the device copy made by the GPU layer, as current as the CPU copy (call `setDirtyGl` when it is
    /// newer); null drops the device copy.
    void setDeviceImage(std::shared_ptr<DeviceImage> device);

    /// The CPU pixels changed: the device copy is stale.
    void setDirtyMem();
    /// The device pixels changed: the CPU copy is stale.
    void setDirtyGl();
    /// Counts the changes of the pixels announced so far (new representation, `setDirtyMem`, `setDirtyGl`), so
    /// that results derived from the pixels can tell whether they are stale.
    std::uint64_t revision() const { return m_revision.load(); }
    bool isMemCurrent() const { return m_mem && !m_memStale.load(); }
    bool isGlCurrent() const { return m_device && !m_deviceStale.load(); }
    /// Brings the CPU copy up to date (creating it when there is none); nothing without a device copy.
    void syncMem() const;
    /// Brings the device copy up to date: uploads a stale one, and makes a GPU copy (`gl()`) when there is none.
    void syncGl() const;

    Eigen::Matrix4d const& matrix() const { return m_matrix; }
    /// Replaces the pose; emits `signalMatrixChanged` unless it is unchanged.
    void setMatrix(Eigen::Matrix4d const& matrix);
    Eigen::Matrix4d matrixToWorld() const { return m_matrix.inverse(); }
    void setMatrixToWorld(Eigen::Matrix4d const& matrixToWorld) { setMatrix(matrixToWorld.inverse()); }
    /// Descriptor and pose together.
    ImageDescriptorWorld descriptorWorld() const { return {descriptor(), m_matrix}; }
    Eigen::Matrix4d pixelToImageMatrix() const { return descriptor().pixelToImageMatrix(); }
    Eigen::Matrix4d pixelToWorldMatrix() const { return descriptorWorld().pixelToWorldMatrix(); }
    Eigen::Matrix4d worldToPixelMatrix() const { return descriptorWorld().worldToPixelMatrix(); }
    Eigen::Matrix4d textureToWorldMatrix() const { return descriptorWorld().textureToWorldMatrix(); }
    Eigen::Matrix4d worldToTextureMatrix() const { return descriptorWorld().worldToTextureMatrix(); }
    Eigen::Vector3d pixelToWorld(Eigen::Vector3d const& pixel) const { return descriptorWorld().pixelToWorld(pixel); }
    Eigen::Vector3d worldToPixel(Eigen::Vector3d const& world) const { return descriptorWorld().worldToPixel(world); }

    Data::Modality modality() const { return m_modality; }
    void setModality(Data::Modality modality) { m_modality = modality; }

    Mask* mask() const { return m_mask.get(); }
    std::shared_ptr<Mask> sharedMask() const { return m_mask; }
    void setMask(std::shared_ptr<Mask> mask) { m_mask = std::move(mask); }

    Deformation* deformation() const { return m_deformation.get(); }
    std::shared_ptr<Deformation> sharedDeformation() const { return m_deformation; }
    /// Attaches (or with null removes) the deformation; emits `signalDeformationChanged` when it is another one.
    void setDeformation(std::shared_ptr<Deformation> deformation);

    /// The pose changed; passes the image and its matrix before the change.
    Signal<SharedImage const*, Eigen::Matrix4d const&> signalMatrixChanged;
    /// Another deformation was attached or the deformation was removed (changes inside a deformation come on
    /// the deformation's own signal).
    Signal<SharedImage const*> signalDeformationChanged;
    /// The image is being destroyed: only its address may be used. Holders of non-owning pointers drop them here.
    Signal<SharedImage const*> signalDestroyed;

  private:
    SharedImage();
    void setRepresentation(std::shared_ptr<Image> image);
    /// `syncGl` with m_syncMutex held.
    void syncGlLocked() const;
    std::shared_ptr<GlImage> glLocked() const;

    // Either copy may be created or refreshed by const accessors; m_syncMutex serialises that.
    mutable std::shared_ptr<MemImage> m_mem;
    mutable std::shared_ptr<DeviceImage> m_device;
    mutable std::atomic<bool> m_memStale{false};
    mutable std::atomic<bool> m_deviceStale{false};
    std::atomic<std::uint64_t> m_revision{0};
    mutable std::mutex m_syncMutex;

    Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
    Data::Modality m_modality = Data::NoModality;
    std::shared_ptr<Mask> m_mask;
    std::shared_ptr<Deformation> m_deformation;
  };
} // namespace Tarvonix
