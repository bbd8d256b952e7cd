// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/deformations/GlDenseDeformation.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixGL/Program.h"

#include "TarvonixCore/Log.h"

#include <cstring>

namespace Tarvonix
{
  namespace
  {
    constexpr std::string_view g_denseCategory = "GlDenseDeformation";

    // FETCH is replaced by the 2-D or 3-D texel fetch; the z displacement of 2-channel fields is zeroed in ZERO_Z.
    constexpr std::string_view g_denseText = R"(uniform SAMPLER ${prefix}Field;
uniform mat4 ${prefix}WorldToField;
uniform ivec3 ${prefix}FieldSize;
uniform float ${prefix}FieldShift;
uniform float ${prefix}FieldScale;
vec3 ${prefix}FieldAt(ivec3 p)
{
  return FETCH;
}
vec3 ${prefix}Displacement(vec3 worldPos)
{
  vec4 h = ${prefix}WorldToField * vec4(worldPos, 1.0);
  ivec3 last = ${prefix}FieldSize - ivec3(1);
  vec3 p = clamp(h.xyz / h.w, vec3(0.0), vec3(last));
  ivec3 lo = ivec3(floor(p));
  ivec3 hi = min(lo + ivec3(1), last);
  vec3 f = p - vec3(lo);
  vec3 c00 = mix(${prefix}FieldAt(ivec3(lo.x, lo.y, lo.z)), ${prefix}FieldAt(ivec3(hi.x, lo.y, lo.z)), f.x);
  vec3 c10 = mix(${prefix}FieldAt(ivec3(lo.x, hi.y, lo.z)), ${prefix}FieldAt(ivec3(hi.x, hi.y, lo.z)), f.x);
  vec3 c01 = mix(${prefix}FieldAt(ivec3(lo.x, lo.y, hi.z)), ${prefix}FieldAt(ivec3(hi.x, lo.y, hi.z)), f.x);
  vec3 c11 = mix(${prefix}FieldAt(ivec3(lo.x, hi.y, hi.z)), ${prefix}FieldAt(ivec3(hi.x, hi.y, hi.z)), f.x);
  vec3 v = mix(mix(c00, c10, f.y), mix(c01, c11, f.y), f.z);
  v = v / ${prefix}FieldScale - vec3(${prefix}FieldShift);
  ZERO_Z
  return v;
}
)";

    // Only the first occurrence of `what` is replaced, which is enough because each placeholder
    // stands once in the shader text. A placeholder that isn't found leaves the text as it was.
    std::string replaced(std::string text, std::string_view what, std::string_view with)
    {
      auto const pos = text.find(what);
      if (pos != std::string::npos)
        text.replace(pos, what.size(), with);
      return text;
    }

    // Shift 0 and scale 1 make stored and original values equal, so a pixel of 0 means no
    // displacement. Channel counts of 2 and 3 are kept and others become 3; size and element type
    // pass through.
    ImageDescriptor fieldDescriptor(ImageDescriptor descriptor)
    {
      if (descriptor.channels != 2 && descriptor.channels != 3)
        descriptor.channels = 3;
      descriptor.shift = 0.0;
      descriptor.scale = 1.0;
      return descriptor;
    }

    // One voxel is enough as a fallback: positions are clamped to the field, so its value holds at
    // every world point.
    std::shared_ptr<SharedImage> zeroField()
    {
      ImageDescriptor d(PixelType::Float, 1, 1, 1, 3);
      return std::make_shared<SharedImage>(d);
    }
  } // namespace

  GlDenseDeformation::GlDenseDeformation(ImageDescriptor const& descriptor, Eigen::Matrix4d const& worldToField)
    : Deformation("GlDenseDeformation")
  {
    ImageDescriptor const d = fieldDescriptor(descriptor);
    if (!d.isValid())
    {
      Log::write(Log::Error, g_denseCategory, "Invalid field size {}x{}x{}; using a zero field of one voxel", d.width,
                 d.height, d.slices);
      m_field = zeroField();
    }
    else
      adoptField(std::make_shared<SharedImage>(d));
    // Set after both branches, so the fallback field takes the requested pose too.
    m_field->setMatrix(worldToField);
  }

  GlDenseDeformation::GlDenseDeformation(std::shared_ptr<Image> field)
    : Deformation("GlDenseDeformation")
  {
    // A null image is handed on as a null field, so that `adoptField` reports it and supplies the
    // fallback.
    adoptField(field ? std::make_shared<SharedImage>(std::move(field)) : nullptr);
  }

  GlDenseDeformation::GlDenseDeformation(std::shared_ptr<SharedImage> field)
    : Deformation("GlDenseDeformation")
  {
    adoptField(std::move(field));
  }

  // The copy gets its own clone of the field instead of sharing it. The identity cache is left at
  // its defaults, so the copy looks at its pixels on its first `isIdentity` call.
  GlDenseDeformation::GlDenseDeformation(GlDenseDeformation const& other)
    : Deformation(other)
    , m_field(other.m_field->clone())
  {
  }

  GlDenseDeformation::~GlDenseDeformation() = default;

  // Leaves m_field non-null on every path, which the other methods rely on when they dereference
  // it unchecked. It also limits the field to 2 or 3 channels, the bound that lets `copyFrom`
  // index a three-component vector by channel.
  void GlDenseDeformation::adoptField(std::shared_ptr<SharedImage> field)
  {
    if (!field || !field->img())
      Log::write(Log::Error, g_denseCategory, "No displacement field given; using a zero field of one voxel");
    else if (int const c = field->descriptor().channels; c != 2 && c != 3)
      Log::write(Log::Error, g_denseCategory, "A displacement field needs 2 or 3 channels, not {}; using a zero field",
                 c);
    else
    {
      m_field = std::move(field);
      return;
    }
    m_field = zeroField();
  }

  // Only the grid of the image matters here. Its shift and scale are dropped by the constructor,
  // so the intensity mapping of the image does not leak into the displacements.
  std::unique_ptr<GlDenseDeformation> GlDenseDeformation::onGridOf(SharedImage const& image)
  {
    ImageDescriptor d = image.descriptor();
    d.pixelType = PixelType::Float;
    d.channels = 3;
    return std::make_unique<GlDenseDeformation>(d, image.matrix());
  }

  // A given descriptor replaces the size and spacing, but the pose still comes from `grid`.
  // Element type and channel count are overridden in both cases.
  std::unique_ptr<GlDenseDeformation> GlDenseDeformation::createFrom(Deformation const& other, SharedImage const& grid,
                                                                     ImageDescriptor const* descriptor)
  {
    ImageDescriptor d = descriptor ? *descriptor : grid.descriptor();
    d.pixelType = PixelType::Float;
    d.channels = 3;
    auto dense = std::make_unique<GlDenseDeformation>(d, grid.matrix());
    dense->copyFrom(other);
    return dense;
  }

  std::unique_ptr<Deformation> GlDenseDeformation::clone() const
  {
    return std::unique_ptr<Deformation>(new GlDenseDeformation(*this));
  }

  bool GlDenseDeformation::isIdentity() const
  {
    // Read before the pixels are examined: if the field is written meanwhile, the answer is filed
    // under the older revision and the next call looks again.
    std::uint64_t const revision = m_field->revision();
    {
      std::lock_guard const lock(m_identityMutex);
      if (m_identityRevision == revision)
        return m_identity;
    }
    // Runs without the lock, since it may scan the whole field or wait for OpenGL. Two threads may
    // therefore both do the search, and each then stores its result under the lock.
    bool const identity = findIdentity();
    std::lock_guard const lock(m_identityMutex);
    m_identityRevision = revision;
    m_identity = identity;
    return identity;
  }

  // Needed besides the revision check so that an announced change forces a new search even if the
  // revision is the same.
  void GlDenseDeformation::forgetIdentity() const
  {
    std::lock_guard const lock(m_identityMutex);
    m_identityRevision = kNoRevision;
  }

  bool GlDenseDeformation::findIdentity() const
  {
    ImageDescriptor const& d = m_field->descriptor();
    // Float pixels read on the GPU as stored; the minimum and maximum per channel are exact.
    if (!m_field->isMemCurrent() && m_field->isGlCurrent() && d.pixelType == PixelType::Float)
    {
      std::vector<double> minima;
      std::vector<double> maxima;
      bool const ran = GlUtils::withOpenGL(
          [&]
          {
            if (GlImage const* gl = m_field->gl())
            {
              minima = GlReduction(GlReduction::Minimum).reduce(*gl);
              maxima = GlReduction(GlReduction::Maximum).reduce(*gl);
            }
          });
      // When OpenGL could not run or there was no GPU image, the lists are empty and the CPU scan
      // below decides.
      if (ran && !minima.empty() && minima.size() == maxima.size())
      {
        // Rounded to float because the pixels are floats. With shift 0.1 and scale 1, zero
        // displacement is stored as the float nearest 0.1, which differs from the double 0.1 and
        // would never compare equal.
        auto const zero = static_cast<double>(static_cast<float>(d.originalToStored(0.0)));
        // If both the minimum and the maximum of a channel equal the stored zero, so does every
        // value between them.
        for (std::size_t c = 0; c < minima.size() && c < static_cast<std::size_t>(d.channels); ++c)
          if (minima[c] != zero || maxima[c] != zero)
            return false;
        return true;
      }
    }
    MemImage const* field = m_field->mem();
    // Without a CPU copy `displacement` returns zero everywhere, so identity is the matching
    // answer.
    if (!field)
      return true;
    double const zero = field->descriptor().originalToStored(0.0);
    std::size_t const n = field->descriptor().numberOfElements();
    for (std::size_t i = 0; i < n; ++i)
      if (field->valueDouble(i) != zero)
        return false;
    return true;
  }

  void GlDenseDeformation::setIdentity()
  {
    if (MemImage* field = m_field->mem())
    {
      ImageDescriptor const& d = field->descriptor();
      // The stored value that stands for zero displacement, which need not be 0: with shift 5 and
      // scale 2 it is (0 + 5)·2 = 10.
      double const zero = d.originalToStored(0.0);
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
            for (int c = 0; c < d.channels; ++c)
              field->setValueDouble(zero, x, y, z, c);
      m_field->setDirtyMem();
    }
    forgetIdentity();
    notifyChanged(1);
  }

  Eigen::Vector3d GlDenseDeformation::displacement(Eigen::Vector3d const& world) const
  {
    MemImage const* field = m_field->mem();
    if (!field)
      return Eigen::Vector3d::Zero();
    ImageDescriptor const& d = field->descriptor();
    Eigen::Vector3d const pixel = ImageDescriptorWorld{d, m_field->matrix()}.worldToPixel(world);
    // Starts at zero so that z stays 0 for a field of 2 channels.
    Eigen::Vector3d result = Eigen::Vector3d::Zero();
    // Interpolating stored values and converting afterwards gives the same result as the reverse
    // order, because the conversion is linear plus a constant.
    for (int c = 0; c < std::min(d.channels, 3); ++c)
      result[c] = d.storedToOriginal(field->interpolatedValue(pixel, c));
    return result;
  }

  int GlDenseDeformation::dimension() const
  {
    ImageDescriptor const& d = m_field->descriptor();
    // A single slice counts as 2-D even with 3 channels, although `displacement` can still return
    // a z component for it.
    return d.channels == 2 || d.slices == 1 ? 2 : 3;
  }

  std::shared_ptr<SharedImageSet> GlDenseDeformation::supportingImages() const
  {
    return std::make_shared<SharedImageSet>(m_field);
  }

  void GlDenseDeformation::setTransformation(Eigen::Matrix4d const& worldToField)
  {
    m_field->setMatrix(worldToField);
    // Moving the field leaves its values alone, so the identity answer is not dropped here.
    notifyChanged(0);
  }

  Eigen::Matrix4d GlDenseDeformation::transformation() const
  {
    return m_field->matrix();
  }

  bool GlDenseDeformation::setDisplacement(SharedImage const& field)
  {
    // The caller passed this object's own field, so there is nothing to copy and only the
    // announcement remains.
    if (&field == m_field.get())
    {
      forgetIdentity();
      notifyChanged(1);
      return true;
    }
    MemImage const* source = field.mem();
    MemImage* target = m_field->mem();
    if (!source || !target || source->descriptor().size() != target->descriptor().size() ||
        source->channels() != target->channels())
    {
      Log::write(Log::Error, g_denseCategory, "The displacement to set does not match the field's size and channels");
      return false;
    }
    ImageDescriptor const& s = source->descriptor();
    ImageDescriptor const& t = target->descriptor();
    // With equal element type, shift and scale the bytes mean the same and can be copied whole.
    // Otherwise each value goes through its original value: stored 30 at scale 10 and shift 0 is
    // 3, which a target with scale 1 and shift 0 stores as 3.
    if (s.pixelType == t.pixelType && s.shift == t.shift && s.scale == t.scale)
      std::memcpy(target->data(), source->data(), t.byteSize());
    else
      for (int z = 0; z < t.slices; ++z)
        for (int y = 0; y < t.height; ++y)
          for (int x = 0; x < t.width; ++x)
            for (int c = 0; c < t.channels; ++c)
              target->setValueDouble(t.originalToStored(s.storedToOriginal(source->valueDouble(x, y, z, c))), x, y, z,
                                     c);
    m_field->setDirtyMem();
    forgetIdentity();
    notifyChanged(1);
    return true;
  }

  void GlDenseDeformation::copyFrom(Deformation const& other)
  {
    // Copying a field onto itself would read voxels while overwriting them.
    if (&other == this)
      return;
    MemImage* field = m_field->mem();
    if (!field)
      return;
    ImageDescriptor const d = field->descriptor();
    Eigen::Matrix4d const pixelToWorld = m_field->pixelToWorldMatrix();
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
        {
          Eigen::Vector4d const h = pixelToWorld * Eigen::Vector4d(x, y, z, 1.0);
          // Divides by the homogeneous coordinate to get the world position of the voxel centre,
          // where `other` is evaluated.
          Eigen::Vector3d const u = other.displacement(h.head<3>() / h[3]);
          // A field of 2 channels takes x and y and drops the z displacement.
          for (int c = 0; c < d.channels; ++c)
            field->setValueDouble(d.originalToStored(u[c]), x, y, z, c);
        }
    m_field->setDirtyMem();
    forgetIdentity();
    notifyChanged(1);
  }

  std::optional<std::string> GlDenseDeformation::source() const
  {
    // Sampler type and fetch must change together, since texelFetch takes ivec3 coordinates for a
    // sampler3D and ivec2 for a sampler2D. With one slice, `last.z` is 0, so both z neighbours are
    // slice 0 and the blend along z has no effect.
    bool const is3D = m_field->descriptor().slices > 1;
    std::string text = replaced(std::string(g_denseText), "SAMPLER", is3D ? "sampler3D" : "sampler2D");
    text = replaced(std::move(text), "FETCH",
                    is3D ? "texelFetch(${prefix}Field, p, 0).xyz" : "texelFetch(${prefix}Field, p.xy, 0).xyz");
    // The absent third channel reads as 0, which the shift would turn into a displacement: a shift
    // of 0.5 would give −0.5. Hence z is cleared after the conversion.
    return replaced(std::move(text), "ZERO_Z", m_field->descriptor().channels == 2 ? "v.z = 0.0;" : "");
  }

  int GlDenseDeformation::setIncludeArguments(GL::Program& program, SharedImage const* image,
                                              std::string const& prefix) const
  {
    // The return value counts the arguments set: those of the base class, plus the five below when
    // the GPU copy exists.
    int count = Deformation::setIncludeArguments(program, image, prefix);
    GlImage const* field = m_field->gl();
    if (!field)
    {
      Log::write(Log::Error, g_denseCategory, "The displacement field has no GPU copy");
      return count;
    }
    // These are for the values as the sampler returns them, which the shader turns back into
    // displacements by v / scale − shift.
    auto const [shift, scale] = GlUtils::shiftScaleOriginalToNormalized(*field);
    program.setArgument(prefix + "Field", static_cast<GL::Texture const*>(&field->texture()));
    // Maps to pixel coordinates, not to the image coordinates of `transformation()`, because the
    // shader uses the result as texel indices.
    program.setArgument(prefix + "WorldToField", m_field->worldToPixelMatrix());
    program.setArgument(prefix + "FieldSize", Eigen::Vector3i(field->width(), field->height(), field->slices()));
    program.setArgument(prefix + "FieldShift", shift);
    program.setArgument(prefix + "FieldScale", scale);
    return count + 5;
  }
} // namespace Tarvonix
