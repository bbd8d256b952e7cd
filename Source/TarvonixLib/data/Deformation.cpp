// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Deformation.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixGL/Program.h"

namespace Tarvonix
{
  namespace
  {
    // Supplies what deformations have in common: GLSL text around a subclass's Displacement
    // function, the matrices that text needs, a default of no displacement, and change events. The
    // text only declares Displacement, because includeCodeSubstitution puts it in front of the
    // subclass's text with the definition. setIncludeArguments fills its uniforms.
    constexpr std::string_view g_commonText = R"(uniform mat4 ${prefix}WorldToTex;
uniform mat4 ${prefix}TexToWorld;
vec3 ${prefix}Displacement(vec3 worldPos);
vec3 ${prefix}DeformedWorld(vec3 worldPos)
{
  return worldPos + ${prefix}Displacement(worldPos);
}
vec3 ${prefix}DeformCoord(vec3 coord)
{
  vec4 world = ${prefix}TexToWorld * vec4(coord, 1.0);
  vec4 moved = ${prefix}WorldToTex * vec4(${prefix}DeformedWorld(world.xyz / world.w), 1.0);
  return moved.xyz / moved.w;
}
)";
  } // namespace

  Deformation::Deformation(std::string label)
    : GL::AbstractInclude(std::move(label), defineName(), defaultPrefix())
  {
  }

  // The signal is not copied: a copy starts without listeners, and with a change count of 0.
  Deformation::Deformation(Deformation const& other)
    : GL::AbstractInclude(other)
    , Configurable(other)
  {
  }

  Deformation::~Deformation() = default;

  std::string const& Deformation::defineName()
  {
    // A function-local static is built on first use, so this also works during the initialisation
    // of other static objects.
    static std::string const name = "INCLUDE_DEFORMATION";
    return name;
  }

  std::string const& Deformation::defaultPrefix()
  {
    static std::string const prefix = "deform";
    return prefix;
  }

  Eigen::Vector3d Deformation::displacement(Eigen::Vector3d const&) const
  {
    return Eigen::Vector3d::Zero();
  }

  Eigen::Vector3d Deformation::displacePoint(Eigen::Vector3d const& world) const
  {
    return world + displacement(world);
  }

  std::shared_ptr<SharedImageSet> Deformation::supportingImages() const
  {
    return nullptr;
  }

  GL::AbstractInclude::Substitution Deformation::includeCodeSubstitution() const
  {
    // The lambda captures nothing of this object, so it may outlive the deformation.
    return [](std::string const& text) { return std::string(g_commonText) + text; };
  }

  int Deformation::setIncludeArguments(GL::Program& program, SharedImage const* image, std::string const& prefix) const
  {
    // Without an image, texture coordinates are taken as world coordinates: (0.5, 0.5, 0) is
    // displaced at world point (0.5, 0.5, 0).
    Eigen::Matrix4d const worldToTex = image ? image->worldToTextureMatrix() : Eigen::Matrix4d::Identity();
    Eigen::Matrix4d const texToWorld = image ? image->textureToWorldMatrix() : Eigen::Matrix4d::Identity();
    program.setArgument(prefix + "WorldToTex", worldToTex);
    program.setArgument(prefix + "TexToWorld", texToWorld);
    // Counts the two matrices; an override adds its own uniforms to this.
    return 2;
  }

  void Deformation::configure(Properties const* properties)
  {
    if (!properties)
      return;
    Configurable::configure(properties);
    // Listeners run inside this call, so an override must read its own values before calling the
    // base, or they see the old ones.
    notifyChanged(0);
  }

  void Deformation::notifyChanged(int type)
  {
    ++m_changeCount;
    signalDeformationChanged.emitSignal(DeformationEvent{this, type});
  }
} // namespace Tarvonix
