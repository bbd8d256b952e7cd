// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ArrayGlBase.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/ImageMath/GlExprRenderer.h"
#include "TarvonixLib/ImageMath/GlExprSupport.h"
#include "TarvonixLib/ImageMath/GpuOfferObserver.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/Program.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <typeinfo>

namespace Tarvonix::ImageMath::internal
{
  // Turns an image leaf into GLSL: a sampler, a read function and a call to that function, and
  // binds the matching arguments. tagAndAssignNames has to run first, since it sets the name and
  // the ownership flag that the definition lists and setArguments depend on. Only the owner of a
  // name declares and binds it; leaves sharing the name just call its read function. For
  // assignments, the leaf offers the expression to the observer and then to the renderer.
  ArrayGlBase::ArrayGlBase(bool useStoredValues, MagFilter magFilter, Wrap wrap, BorderColor const& borderColor)
    : m_useStoredValues(useStoredValues)
    , m_magFilter(magFilter)
    , m_wrap(wrap)
    , m_borderColor(borderColor)
  {
  }

  // The ownership flag also falls back to false, so a copy declares and binds nothing until a
  // naming pass reaches it.
  ArrayGlBase::ArrayGlBase(ArrayGlBase const& other)
    : GlExprInterface(other)
    , m_useStoredValues(other.m_useStoredValues)
    , m_magFilter(other.m_magFilter)
    , m_wrap(other.m_wrap)
    , m_borderColor(other.m_borderColor)
  {
  }

  ArrayGlBase::~ArrayGlBase() = default;

  bool ArrayGlBase::assignGl(GlExprInterface const& expression)
  {
    GpuOffer offer;
    offer.kind = GpuOffer::Kind::Assignment;
    offer.image = gpuImage();
    offer.expression = &expression;
    offer.hasGlContext = GL::ContextManager::hasCurrentContext();
    offer.thread = std::this_thread::get_id();
    // A claimed offer counts as done before the destination is looked at, so even a leaf without a
    // gpuDestination can succeed here.
    if (reportGpuOffer(offer))
      return true;
    SharedImage* destination = gpuDestination();
    return destination && GlExprRenderer::assign(expression, *destination, m_useStoredValues);
  }

  SharedImage* ArrayGlBase::gpuDestination()
  {
    return nullptr;
  }

  bool ArrayGlBase::isBlockView() const
  {
    Eigen::Vector3i offset;
    Eigen::Vector3i inverse;
    return blockPlacement(offset, inverse);
  }

  // The outputs stay untouched on false, so callers may read them only after true.
  bool ArrayGlBase::blockPlacement(Eigen::Vector3i&, Eigen::Vector3i&) const
  {
    return false;
  }

  int ArrayGlBase::glChannels() const
  {
    SharedImage const* image = gpuImage();
    // GLSL values have one to four components, so a six-channel image is read as four; a leaf
    // without an image counts as one channel.
    return image ? std::clamp(image->descriptor().channels, 1, 4) : 1;
  }

  std::string ArrayGlBase::evalString(bool tag) const
  {
    // Pass true only when this leaf is the root: it starts a naming pass of its own, with an empty
    // prefix.
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    return m_glName + "Read(" + GlExprRenderer::kPosition + ")";
  }

  void ArrayGlBase::tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const
  {
    // Leaves share a name only when they read the same image in the same way.
    void const* const source = gpuImage() ? static_cast<void const*>(gpuImage()) : static_cast<void const*>(this);
    // The flag takes the lowest bit: filter value 1 gives 3 with stored values and 2 without.
    std::size_t settings = std::hash<int>{}(static_cast<int>(m_magFilter) * 2 + (m_useStoredValues ? 1 : 0));
    // Shifting the running value makes the hash depend on order, so that offsets (1,2,0) and
    // (2,1,0) do not simply cancel out to the same key.
    auto const mix = [&settings](std::size_t value) { settings ^= value + 0x9e3779b97f4a7c15ull + (settings << 6); };
    mix(std::hash<int>{}(static_cast<int>(m_wrap)));
    for (int c = 0; c < 4; ++c)
      mix(std::hash<float>{}(m_borderColor[c]));
    Eigen::Vector3i offset;
    Eigen::Vector3i inverse;
    // The placement is written into the read function as literals, so views of different boxes
    // need separate names.
    if (blockPlacement(offset, inverse))
      for (int a = 0; a < 3; ++a)
      {
        mix(std::hash<int>{}(offset[a]));
        mix(std::hash<int>{}(inverse[a]));
      }
    TaggingIndex const key{reinterpret_cast<std::uintptr_t>(source) ^ settings, std::type_index(typeid(*this))};
    m_namedPrefix = prefix;
    if (auto const found = names.find(key); found != names.end())
    {
      // The map holds a pointer to the owner's m_glName, so the owner must stay alive and in place
      // throughout the pass.
      m_glName = *static_cast<std::string const*>(found->second);
      m_ownsName = false;
      return;
    }
    // Counting under ArrayGlBase rather than the dynamic type gives all leaf classes one
    // numbering; separate counters would produce "image0" twice.
    int& counter = counters[std::type_index(typeid(ArrayGlBase))];
    m_glName = prefix + "image" + std::to_string(counter++);
    m_ownsName = true;
    names.emplace(key, &m_glName);
  }

  void ArrayGlBase::getUniformDefinitionList(std::string& out, std::vector<int> const&, std::string const&) const
  {
    // A second declaration of a shared name would not compile, so only the owner writes it.
    if (!m_ownsName)
      return;
    SharedImage const* image = gpuImage();
    bool const layered = image && image->descriptor().slices > 1;
    out.append(layered ? "uniform sampler3D " : "uniform sampler2D ").append(m_glName).append(";\n");
    out.append("uniform vec2 ").append(m_glName).append("Map;\n");
    out.append("uniform vec4 ").append(m_glName).append("Border;\n");
  }

  void ArrayGlBase::getVariableDefinitionList(std::string& out, std::vector<int> const&, std::string const&) const
  {
    if (!m_ownsName)
      return;
    SharedImage const* image = gpuImage();
    // This choice must match the sampler type declared in getUniformDefinitionList.
    bool const layered = image && image->descriptor().slices > 1;
    std::string const& n = m_glName;
    std::string const components = glslLeadingComponents(glChannels());
    std::string text = glslValueType(glChannels()) + " " + n + "Read(vec3 p)\n{\n";
    Eigen::Vector3i offset;
    Eigen::Vector3i inverse;
    // With inverse (1,0,2) and offset (10,20,0) the text adds (20,10,0) to (p[1],p[0],p[2]), so
    // view voxel (3,4,0) reads image voxel (24,13,0).
    if (blockPlacement(offset, inverse))
      text += fmt::format("  p = vec3(p[{}], p[{}], p[{}]) + vec3({}, {}, {});\n", inverse[0], inverse[1], inverse[2],
                          offset[inverse[0]], offset[inverse[1]], offset[inverse[2]]);
    text += layered ? "  ivec3 size = textureSize(" + n + ", 0);\n"
                    : "  ivec3 size = ivec3(textureSize(" + n + ", 0), 1);\n";
    if (m_magFilter == MagFilter::Linear)
    {
      // Integer positions are voxel centres, while texture coordinates run from edge to edge:
      // voxel 0 of 4 lies at 0.125.
      text += "  vec3 t = (p + 0.5) / vec3(size);\n";
      text += "  vec4 v = texture(" + n + (layered ? ", t);\n" : ", t.xy);\n");
    }
    else
    {
      text += "  ivec3 q = ivec3(floor(p + 0.5));\n";
      // The border test must precede the clamp, which would hide that q was outside. The border
      // colour is returned as it is, being already in value units.
      if (m_wrap == Wrap::ClampToBorder)
        text += "  if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, size)))\n    return " + n + "Border" +
                (components.empty() ? std::string() : components) + ";\n";
      // texelFetch is undefined outside the texture, so the index is forced into range.
      text += "  q = clamp(q, ivec3(0), size - 1);\n";
      text += "  vec4 v = texelFetch(" + n + (layered ? ", q, 0);\n" : ", q.xy, 0);\n");
    }
    text += "  return (v / " + n + "Map.y - " + n + "Map.x)" + components + ";\n}\n";
    out.append(text);
  }

  bool ArrayGlBase::setArguments(GL::Program& program, std::vector<int> const&, std::string const& prefix) const
  {
    SharedImage const* image = gpuImage();
    GlImage const* gl = m_ownsName && image ? image->gl() : nullptr;
    if (!gl)
      return false;
    std::string const name = glArgumentName(m_glName, m_namedPrefix, prefix);
    // Texture values map to values as value = texture / scale - shift.
    auto const map = m_useStoredValues ? std::make_pair(0.0, GlUtils::storageToNormalizedFactor(*gl))
                                       : GlUtils::shiftScaleOriginalToNormalized(*gl);
    // Nearest reads use texelFetch, which ignores filter and wrap state, so they need no sampler.
    GL::Sampler const* sampler = nullptr;
    if (m_magFilter == MagFilter::Linear)
    {
      // The read function also maps border texels back, so the colour is converted to texture
      // units first: with shift 2 and scale 0.5, -0.5 becomes 0.75, and 0.75 / 0.5 - 2 gives -0.5
      // again.
      Eigen::Vector4f const border =
          ((m_borderColor.cast<double>().array() + map.first) * map.second).matrix().cast<float>();
      sampler = glExprSampler(m_magFilter, m_wrap, border);
    }
    program.setArgument(name, static_cast<GL::Texture const*>(gl), sampler);
    program.setArgument(name + "Map", Eigen::Vector2d(map.first, map.second));
    program.setArgument(name + "Border", m_borderColor.cast<double>().eval());
    return true;
  }

  // The filter enters both the sharing key and the read function's text, so names and text made
  // before a change no longer fit.
  bool ArrayGlBase::setMagFilter(MagFilter filter)
  {
    if (filter == m_magFilter)
      return false;
    m_magFilter = filter;
    return true;
  }

  // As with the filter, a change calls for a new naming pass and new text.
  bool ArrayGlBase::setWrap(Wrap wrap)
  {
    if (wrap == m_wrap)
      return false;
    m_wrap = wrap;
    return true;
  }
} // namespace Tarvonix::ImageMath::internal
