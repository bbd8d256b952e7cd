// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixGL/AbstractInclude.h"

#include "TarvonixCore/Configurable.h"
#include "TarvonixCore/Signal.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

namespace Tarvonix
{
  namespace GL
  {
    class Program;
  }
  class Deformation;
  class SharedImage;
  class SharedImageSet;

  /// Sent on `Deformation::signalDeformationChanged`. The meaning of `type` belongs to the deformation class;
  /// the convention is 0 when the configuration (and with it possibly the number or meaning of the parameters)
  /// changed and 1 when only parameter values changed.
  struct DeformationEvent
  {
    Deformation* deformation = nullptr;
    int type = 0;
  };

  /// A non-linear displacement of an image, on top of its pose. A deformation belongs to the moving image and is
  /// shared (by `std::shared_ptr`) with the image's preprocessed copies, so that all of them deform together.
  ///
  /// Frame: displacements live in world coordinates (millimetres). `displacement(p)` is the displacement d at the
  /// world point p, and the deformed image shows at p what the undeformed image shows at p + d(p). A registration
  /// therefore maps a fixed-image pixel to the moving image as: w = fixed pixel to world, w' = w + d(w) with the
  /// moving image's deformation, moving pixel = w' to moving pixel. The geometry of a deformation (fields, grids,
  /// control points) is placed in world coordinates when it is set up; it does not follow later changes of the
  /// image's pose.
  ///
  /// GPU side: a deformation is a `GL::AbstractInclude` whose guard, for every kind, is `defineName()`
  /// ("INCLUDE_DEFORMATION"), so a program holds at most one deformation and can drop it without knowing its kind.
  /// GLSL contract, for the prefix p the include is emitted under ("deform" when added directly):
  ///   vec3 pDisplacement(vec3 worldPos);    // d(worldPos) in world millimetres, as `displacement` computes it
  ///   vec3 pDeformedWorld(vec3 worldPos);   // worldPos + pDisplacement(worldPos)
  ///   vec3 pDeformCoord(vec3 coord);        // a texture coordinate of the image given to setIncludeArguments,
  ///                                         // moved to where that image is sampled when deformed:
  ///                                         // WorldToTex · pDeformedWorld(TexToWorld · coord)
  ///   uniform mat4 pWorldToTex, pTexToWorld; // of that image (identities without one)
  /// A shader that maps a fixed texture coordinate c1 to the moving image's one as c2 = img1ToImg2 · c1 gets the
  /// deformed position as pDeformCoord(c2), the include's arguments being set for the moving image. Names the
  /// include declares all start with p; none is called `texCoord` (image programs define it as a macro).
  ///
  /// Writing a deformation: its text (`source()`) defines `vec3 ${prefix}Displacement(vec3 worldPos)` and may
  /// declare uniforms and samplers of its own; this class puts the common part in front (`includeCodeSubstitution`).
  /// `setIncludeArguments` of the subclass calls the base (which sets the two matrices) and then sets its own.
  ///
  /// Configuration: `configure`/`configuration` (from `Configurable`) store everything that defines the deformation
  /// except the images that `supportingImages` returns, so that `DeformationFactory` can rebuild it from its `id()`,
  /// the tree and those images. `configure` sends an event of type 0.
  ///
  /// Change count: every event on `signalDeformationChanged` (sent by `notifyChanged`, which every change of a
  /// deformation goes through) advances `changeCount()` first. A caller that keeps the deformation's address and
  /// its count can tell afterwards whether the same object was changed in place, without listening to the signal.
  ///
  /// Threads: CPU queries are const and may run in parallel; changes and everything that touches GL (on the GL
  /// thread) are not thread-safe.
  class TARVONIX_LIB_EXPORT Deformation : public GL::AbstractInclude, public Configurable
  {
  public:
    ~Deformation() override;
    Deformation& operator=(Deformation const&) = delete;

    /// The guard of every deformation include: "INCLUDE_DEFORMATION".
    static std::string const& defineName();
    /// The prefix of a deformation include added to a program directly: "deform".
    static std::string const& defaultPrefix();

    /// An independent copy of the same type (without the signal's connections and GPU resources).
    virtual std::unique_ptr<Deformation> clone() const = 0;
    /// Identifier of the deformation type, as `DeformationFactory` knows it.
    virtual std::string id() const = 0;

    virtual bool isIdentity() const = 0;
    /// Resets the deformation to no displacement anywhere (event type 1).
    virtual void setIdentity() = 0;
    /// The displacement at a world point, in world millimetres.
    virtual Eigen::Vector3d displacement(Eigen::Vector3d const& world) const;
    /// The world point displaced: world + displacement(world).
    virtual Eigen::Vector3d displacePoint(Eigen::Vector3d const& world) const;
    /// 2 for deformations of 2-D images (no displacement across the image plane is modelled), else 3.
    virtual int dimension() const { return 3; }
    /// Images that hold part of the deformation's state (a dense field) and are stored beside its configuration;
    /// none by default.
    virtual std::shared_ptr<SharedImageSet> supportingImages() const;

    /// Prepends the common part of the GLSL contract to the deformation's text.
    Substitution includeCodeSubstitution() const override;
    /// Sets the uniforms of the text emitted under `prefix` for sampling `image` (the image that carries the
    /// deformation; may be null); returns how many it set. Needs a current GL context.
    virtual int setIncludeArguments(GL::Program& program, SharedImage const* image, std::string const& prefix) const;

    /// Sends an event of type 0 after the derived class read the tree.
    void configure(Properties const* properties) override;

    /// How many change events this object has sent; a copy starts at 0.
    std::uint64_t changeCount() const { return m_changeCount; }

    Signal<DeformationEvent const&> signalDeformationChanged;

  protected:
    /// `label`: names the include's text in messages (the text comes from `source()`).
    explicit Deformation(std::string label = {});
    Deformation(Deformation const&);

    /// Advances the change count and emits `signalDeformationChanged` for this deformation.
    void notifyChanged(int type);

  private:
    std::uint64_t m_changeCount = 0;
  };
} // namespace Tarvonix
