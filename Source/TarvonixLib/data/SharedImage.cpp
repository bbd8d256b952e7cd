// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/DeviceImage.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  namespace
  {
    // Keeps a CPU copy and a device copy of the same pixels in step, transferring them when a
    // reader asks for a copy that is stale. Code that writes pixels must then call `setDirtyMem`
    // or `setDirtyGl`, which marks the opposite copy; `mem()`, `gl()` and their shared variants
    // refresh their copy under m_syncMutex before returning it. Pose and deformation are
    // independent of this and announce their changes by signals.
    constexpr unsigned kSameLayout =
        ImageDescriptor::CompareSize | ImageDescriptor::ComparePixelType | ImageDescriptor::CompareChannels;
  } // namespace

  SharedImage::SharedImage() = default;

  SharedImage::SharedImage(std::shared_ptr<Image> image)
  {
    setRepresentation(std::move(image));
  }

  SharedImage::SharedImage(ImageDescriptor const& descriptor)
    : SharedImage(std::shared_ptr<Image>(MemImage::create(descriptor)))
  {
  }

  SharedImage::~SharedImage()
  {
    signalDestroyed.emitSignal(this);
  }

  // Takes no lock itself: `assign` already holds m_syncMutex, and in the constructor no other
  // thread can know the object yet.
  void SharedImage::setRepresentation(std::shared_ptr<Image> image)
  {
    ++m_revision;
    if (auto mem = std::dynamic_pointer_cast<MemImage>(image))
    {
      m_mem = std::move(mem);
      m_device.reset();
    }
    else if (auto device = std::dynamic_pointer_cast<DeviceImage>(image))
    {
      m_device = std::move(device);
      m_mem.reset();
    }
    else
    {
      Log::write(Log::Warning, "SharedImage", "{}", image ? "Unsupported image representation" : "No image given");
      return;
    }
    m_memStale = false;
    m_deviceStale = false;
  }

  std::unique_ptr<SharedImage> SharedImage::clone() const
  {
    // std::make_unique cannot reach the private default constructor, hence the plain new.
    auto copy = std::unique_ptr<SharedImage>(new SharedImage());
    if (MemImage const* pixels = mem())
      copy->m_mem = pixels->clone();
    else if (hasGl())
      Log::write(Log::Error, "SharedImage", "Failed to download the image for copying");
    // Members are set directly, without signals, since nobody can be connected to the new copy
    // yet.
    copy->m_matrix = m_matrix;
    copy->m_modality = m_modality;
    copy->m_mask = m_mask;
    if (m_deformation)
      copy->m_deformation = m_deformation->clone();
    return copy;
  }

  void SharedImage::assign(std::shared_ptr<Image> image)
  {
    if (!image)
    {
      Log::write(Log::Warning, "SharedImage", "Cannot assign a null image");
      return;
    }
    std::lock_guard lock(m_syncMutex);
    setRepresentation(std::move(image));
  }

  void SharedImage::assign(SharedImage const& other)
  {
    if (&other == this)
      return;
    // Takes and releases the mutex of `other` before this image's own is locked below, so the two
    // are never held together and opposite assignments cannot deadlock.
    MemImage const* pixels = other.mem();
    if (!pixels)
    {
      Log::write(Log::Warning, "SharedImage", "Cannot assign an image without pixels");
      return;
    }
    assign(std::shared_ptr<Image>(pixels->clone()));
  }

  ImageDescriptor const& SharedImage::descriptor() const
  {
    // Static, so that the returned reference stays valid after the call.
    static ImageDescriptor const kNoPixels{};
    Image const* image = img();
    return image ? image->descriptor() : kNoPixels;
  }

  Image* SharedImage::img()
  {
    // Transfers nothing. The CPU copy is preferred and gives way only when it is stale and a
    // device copy exists.
    if (m_mem && (!m_memStale || !m_device))
      return m_mem.get();
    if (m_device)
      return m_device.get();
    return nullptr;
  }

  Image const* SharedImage::img() const
  {
    return const_cast<SharedImage*>(this)->img();
  }

  MemImage* SharedImage::mem()
  {
    syncMem();
    return m_mem.get();
  }

  MemImage const* SharedImage::mem() const
  {
    syncMem();
    return m_mem.get();
  }

  std::shared_ptr<MemImage> SharedImage::sharedMem()
  {
    syncMem();
    return m_mem;
  }

  std::shared_ptr<MemImage const> SharedImage::sharedMem() const
  {
    syncMem();
    return m_mem;
  }

  void SharedImage::setDeviceImage(std::shared_ptr<DeviceImage> device)
  {
    std::lock_guard lock(m_syncMutex);
    m_device = std::move(device);
    m_memStale = false;
    m_deviceStale = false;
  }

  void SharedImage::setDirtyMem()
  {
    ++m_revision;
    // A missing device copy needs no mark, as it would be created from the current CPU pixels.
    if (m_device)
      m_deviceStale = true;
    // The CPU copy is now the newer one; a flag left set would let the next `syncMem` download old
    // pixels over it.
    m_memStale = false;
  }

  void SharedImage::setDirtyGl()
  {
    ++m_revision;
    if (m_mem)
      m_memStale = true;
    m_deviceStale = false;
  }

  void SharedImage::syncMem() const
  {
    // Fast path without locking: nothing to do whenever the CPU copy is current or there is no device copy.
    if (!m_device || (m_mem && !m_memStale))
      return;
    std::lock_guard lock(m_syncMutex);
    // Tested again because another thread may have finished the download while this one waited for
    // the lock.
    if (!m_device || (m_mem && !m_memStale))
      return;
    ImageDescriptor const& d = m_device->descriptor();
    std::shared_ptr<MemImage> target = m_mem;
    // Spacing, shift and scale are not part of kSameLayout, so a difference there is copied over
    // and the buffer reused; pointers obtained from `mem()` then stay valid. Another size, pixel
    // type or channel count needs a new MemImage.
    if (target && target->descriptor().isApprox(d, kSameLayout))
    {
      target->setSpacing(d.spacing, d.isMetric);
      target->setShiftAndScale(d.shift, d.scale);
    }
    else
      target = MemImage::create(d);
    // On failure m_mem is not replaced and the stale flag keeps its value, so the next call tries
    // again.
    if (!target || !m_device->download(*target))
    {
      Log::write(Log::Error, "SharedImage", "Failed to download the image");
      return;
    }
    m_mem = std::move(target);
    m_memStale = false;
  }

  void SharedImage::syncGl() const
  {
    if (m_device && !m_deviceStale)
      return;
    std::lock_guard lock(m_syncMutex);
    // An existing device copy of any class is refreshed through the DeviceImage interface; a
    // GlImage is made only when there is none.
    if (m_device)
      syncGlLocked();
    else
      glLocked();
  }

  void SharedImage::syncGlLocked() const
  {
    // The caller must hold m_syncMutex; locking it here again would be undefined, as std::mutex is
    // not recursive.
    if (!m_device || !m_mem || !m_deviceStale)
      return;
    // The layout is compared first, so pixels of another size or type are never uploaded into this
    // copy. On failure it remains marked stale.
    if (!m_mem->descriptor().isApprox(m_device->descriptor(), kSameLayout) || !m_device->upload(*m_mem))
    {
      Log::write(Log::Error, "SharedImage", "Failed to upload the image");
      return;
    }
    // The device copy carries the descriptor too (spacing, shift and scale may have changed with the pixels).
    ImageDescriptor const& d = m_mem->descriptor();
    m_device->setSpacing(d.spacing, d.isMetric);
    m_device->setShiftAndScale(d.shift, d.scale);
    m_deviceStale = false;
  }

  std::shared_ptr<GlImage> SharedImage::glLocked() const
  {
    if (!m_device)
    {
      if (!m_mem)
      {
        Log::write(Log::Warning, "SharedImage", "An image without pixels has no GPU copy");
        return nullptr;
      }
      auto created = std::make_shared<GlImage>(*m_mem);
      // Checked before m_device is set: a failed creation leaves no device copy behind, and a
      // later call can try again.
      if (!created->isValid())
      {
        Log::write(Log::Error, "SharedImage", "Failed to create the GPU copy of the image");
        return nullptr;
      }
      m_device = created;
      m_memStale = false;
      m_deviceStale = false;
      return created;
    }
    // A device copy of another class is not replaced by a GPU copy; the caller gets null.
    auto glImage = std::dynamic_pointer_cast<GlImage>(m_device);
    if (!glImage)
    {
      Log::write(Log::Error, "SharedImage", "The device copy of the image is not an OpenGL image");
      return nullptr;
    }
    syncGlLocked();
    return glImage;
  }

  GlImage* SharedImage::gl()
  {
    // The temporary shared pointer ends here, and m_device keeps the object alive. Callers that
    // must outlast a replacement of the device copy should hold `sharedGl()`.
    return sharedGl().get();
  }

  GlImage const* SharedImage::gl() const
  {
    return sharedGl().get();
  }

  std::shared_ptr<GlImage> SharedImage::sharedGl()
  {
    std::lock_guard lock(m_syncMutex);
    return glLocked();
  }

  std::shared_ptr<GlImage const> SharedImage::sharedGl() const
  {
    std::lock_guard lock(m_syncMutex);
    return glLocked();
  }

  void SharedImage::setMatrix(Eigen::Matrix4d const& given)
  {
    // Cleaned before the exact comparison, so that a last entry of 1.0000000000000002 instead of 1
    // does not count as a new pose.
    Eigen::Matrix4d const matrix = Pose::withExactAffineRow(given);
    if (matrix == m_matrix)
      return;
    // Copied before the overwrite: receivers get the former pose as argument and already read the
    // new one from `matrix()`.
    Eigen::Matrix4d const old = m_matrix;
    m_matrix = matrix;
    signalMatrixChanged.emitSignal(this, old);
  }

  void SharedImage::setDeformation(std::shared_ptr<Deformation> deformation)
  {
    // Compares pointers, not contents: an equal but separate deformation still replaces the old
    // one and emits the signal.
    if (deformation == m_deformation)
      return;
    m_deformation = std::move(deformation);
    signalDeformationChanged.emitSignal(this);
  }
} // namespace Tarvonix
