// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/VectorFieldFlowAlgorithm.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlPass.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/processing/GlMaskTexture.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace Tarvonix
{
  namespace
  {
    // Computes the exponential of a velocity field on the GPU and composes it with another
    // deformation. computeExponential prepares a masked float copy, picks the number of squarings
    // from its largest displacement and squares back and forth between two work images until the
    // last pass writes the result. compute applies this to the input set's image, while
    // computeForDeformations applies it to an update and then adds the current field, read at the
    // displaced positions. Programs and textures sit in Resources, which is created on first use
    // and kept between calls.
    constexpr std::string_view g_vectorFieldFlowCategory = "VectorFieldFlowAlgorithm";

    // Fields are read as original values (millimetres) times `flowFactor`; intermediate fields are float textures in
    // millimetres. Steps:
    // 0 prepare: u, 0 where the field voxel's world position lies outside the mask (when there is one), with |u| in w
    //   for the reduction that picks the number of squarings;
    // 1 square: v(p) + v(p + v(p)), v read linearly between voxels; the first squaring reads with the factor 2^-n,
    //   which is the scaling;
    // 2 copy: v, for n = 0.
    constexpr std::string_view g_flowShader = R"(layout(location = 0) out vec4 flowResult;
uniform SAMPLER flowField;
uniform ivec3 flowFieldSize;
uniform vec2 flowFieldShiftScale;
uniform vec2 flowOutputShiftScale;
uniform int flowStep;
uniform float flowFactor;
uniform mat4 flowPixelToWorld;
uniform mat4 flowWorldToPixel;
uniform bool flowUseMask;
uniform SAMPLER flowMask;
uniform ivec3 flowMaskSize;
uniform mat4 flowWorldToMaskPixel;
uniform bool flowIs2D;
vec4 flowDisplacement(vec4 v)
{
  v = v / flowFieldShiftScale.y - flowFieldShiftScale.x;
  return flowFactor * (flowIs2D ? vec4(v.xy, 0.0, 0.0) : vec4(v.xyz, 0.0));
}
void main()
{
  ivec3 p = passPixel();
  vec4 v = flowDisplacement(passFetch(flowField, p));
  vec3 world = (flowPixelToWorld * vec4(vec3(p), 1.0)).xyz;
  if (flowStep == 1)
  {
    vec3 moved = (flowWorldToPixel * vec4(world + v.xyz, 1.0)).xyz;
    v += flowDisplacement(passLinear(flowField, moved, flowFieldSize));
  }
  else if (flowStep == 0)
  {
    if (flowUseMask)
    {
      vec3 m = (flowWorldToMaskPixel * vec4(world, 1.0)).xyz;
      ivec3 q = ivec3(floor(m + vec3(0.5)));
      bool inside = all(greaterThanEqual(q, ivec3(0))) && all(lessThan(q, flowMaskSize)) &&
                    passFetch(flowMask, clamp(q, ivec3(0), flowMaskSize - ivec3(1))).r > 0.0;
      if (!inside)
        v = vec4(0.0);
    }
    v.w = length(v.xyz);
  }
  flowResult = (v + flowOutputShiftScale.x) * flowOutputShiftScale.y;
}
)";

    // output(q) = v(q) + d(q + v(q)) at the world position of the output voxel q; without the current field d, v.
    constexpr std::string_view g_composeShader = R"(layout(location = 0) out vec4 composeResult;
uniform SAMPLER composeExponential;
uniform ivec3 composeExponentialSize;
uniform mat4 composeWorldToExponential;
uniform vec2 composeExponentialShiftScale;
uniform bool composeSameGrid;
uniform bool composeAddCurrent;
uniform SAMPLER composeCurrent;
uniform ivec3 composeCurrentSize;
uniform mat4 composeWorldToCurrent;
uniform vec2 composeCurrentShiftScale;
uniform mat4 composeOutputPixelToWorld;
uniform vec2 composeOutputShiftScale;
uniform bool composeIs2D;
vec4 composeDisplacement(vec4 v, vec2 shiftScale)
{
  v = v / shiftScale.y - shiftScale.x;
  return composeIs2D ? vec4(v.xy, 0.0, 0.0) : vec4(v.xyz, 0.0);
}
void main()
{
  vec3 world = (composeOutputPixelToWorld * vec4(vec3(passPixel()), 1.0)).xyz;
  vec3 pv = (composeWorldToExponential * vec4(world, 1.0)).xyz;
  vec4 e = composeSameGrid ? passFetch(composeExponential, passPixel())
                           : passLinear(composeExponential, pv, composeExponentialSize);
  vec4 v = composeDisplacement(e, composeExponentialShiftScale);
  if (composeAddCurrent)
  {
    vec3 pd = (composeWorldToCurrent * vec4(world + v.xyz, 1.0)).xyz;
    v += composeDisplacement(passLinear(composeCurrent, pd, composeCurrentSize), composeCurrentShiftScale);
  }
  composeResult = (v + composeOutputShiftScale.x) * composeOutputShiftScale.y;
}
)";

    // Returned as (shift, scale) with stored = (original + shift) * scale. The shaders read with v
    // / scale - shift and write with the inverse. With shift 10 and scale 0.05, an original value
    // of -10 is stored as 0 and 10 as 1.
    Eigen::Vector2f shiftScale(GlImage const& image)
    {
      auto const [shift, scale] = GlUtils::shiftScaleOriginalToNormalized(image);
      return {static_cast<float>(shift), static_cast<float>(scale)};
    }

    // Matrices are composed and inverted in double and narrowed only here, for the shader
    // uniforms.
    Eigen::Matrix4f toFloat(Eigen::Matrix4d const& m)
    {
      return m.cast<float>();
    }

    /// A field's GPU texture with where it lies and how its values read.
    struct FieldView
    {
      GL::Texture const* texture = nullptr;
      Eigen::Vector3i size = Eigen::Vector3i::Ones();
      Eigen::Matrix4d worldToPixel = Eigen::Matrix4d::Identity();
      // The pair (0, 1) leaves values unchanged, as in float textures that hold millimetres
      // directly.
      Eigen::Vector2f shiftScale = Eigen::Vector2f(0.0f, 1.0f);
    };

    // Gives nothing when the field has no valid GPU texture, so callers must test the result. The
    // view keeps a plain pointer into the field's texture and must not outlive it.
    std::optional<FieldView> viewOf(SharedImage const& field)
    {
      GlImage const* texture = field.gl();
      if (!texture || !texture->isValid())
        return std::nullopt;
      return FieldView{texture, texture->size(), field.worldToPixelMatrix(), shiftScale(*texture)};
    }

    // Two channels are accepted besides three because a plane field needs no z component; the
    // shaders then force z to 0.
    bool isField(SharedImage const& field)
    {
      int const channels = field.descriptor().channels;
      return field.img() && (channels == 2 || channels == 3);
    }
  } // namespace

  /// GL objects: the two programs per dimension and two float textures for the squarings.
  struct VectorFieldFlowAlgorithm::Resources
  {
    // In both program arrays, index 0 is for single-slice fields and index 1 for fields with
    // several slices. Each program is built when first asked for.
    std::unique_ptr<GL::ImageProgram> flow[2];
    std::unique_ptr<GL::ImageProgram> compose[2];
    // A pair, because a pass must not read the texture it writes; the squarings alternate between
    // them.
    std::unique_ptr<GlImage> work[2];
    // Holds the composition when the output field is also one of its inputs.
    std::optional<GL::Texture> composed;
    std::shared_ptr<SharedImage> exponentialField; ///< exp(update) between the two steps of a composition

    /// A float field on the grid of `field`, on the GPU only, kept between calls.
    SharedImage& exponentialOn(SharedImage const& field)
    {
      // The copy keeps the size, spacing and channel count of the field but stores plain float
      // values, so that small displacements are not rounded to the steps of an integer type.
      ImageDescriptor d = field.descriptor();
      d.pixelType = PixelType::Float;
      d.shift = 0.0;
      d.scale = 1.0;
      if (!exponentialField || !exponentialField->descriptor().isApprox(d, ImageDescriptor::CompareAll))
        exponentialField = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::make_shared<GlImage>(d)));
      // Set on every call, since a reused image may still carry the matrix of an earlier field
      // with an equal descriptor.
      exponentialField->setMatrix(field.matrix());
      return *exponentialField;
    }

    GL::ImageProgram* flowProgram(bool is3D)
    {
      auto& program = flow[is3D ? 1 : 0];
      // A build that gave no program leaves the slot empty, so the next call tries again; callers
      // have to check for null.
      if (!program)
        program = GlPass::makeProgram("VectorFieldFlow.frag", std::string(g_flowShader), is3D);
      return program.get();
    }

    GL::ImageProgram* composeProgram(bool is3D)
    {
      auto& program = compose[is3D ? 1 : 0];
      if (!program)
        program = GlPass::makeProgram("VectorFieldCompose.frag", std::string(g_composeShader), is3D);
      return program.get();
    }

    static GL::Texture& texture(std::optional<GL::Texture>& slot, Eigen::Vector3i const& size)
    {
      // Reallocates only when the size or format no longer fits, so repeated compositions on one
      // grid share a texture.
      if (!slot || !GlPass::isFloatTexture(*slot, size, 4))
        slot = GlPass::floatTexture(size, 4);
      return *slot;
    }

    /// Work image i, a 4-channel float image of `size` (a `GlImage`, so that it can be reduced).
    GlImage& workImage(int i, Eigen::Vector3i const& size)
    {
      auto& slot = work[i];
      // The texture kind must match as well as the size, because one slice uses a plain texture
      // and several slices a layered one. Replacing the image invalidates references handed out
      // earlier for the same slot.
      if (!slot || slot->size() != size || slot->isLayered() != (size.z() > 1))
        slot = std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, size.x(), size.y(), size.z(), 4));
      return *slot;
    }
  };

  // Every dimension other than 2 is taken as 3.
  VectorFieldFlowAlgorithm::VectorFieldFlowAlgorithm(int dimension, SharedImageSet* input)
    : m_dimension(dimension == 2 ? 2 : 3)
    , m_input(input)
  {
  }

  VectorFieldFlowAlgorithm::~VectorFieldFlowAlgorithm()
  {
    // GL objects have to be released with a context current. Without one they are released inside
    // withOpenGL; otherwise the member's own destructor frees them. An instance that never
    // computed has no resources and needs no GL here.
    if (m_resources && !GL::ContextManager::hasCurrentContext())
      GlUtils::withOpenGL([this] { m_resources.reset(); });
  }

  namespace
  {
    /// The number of squarings for a prepared field whose w channel holds |u| (see the class comment).
    int squaringsFor(GlImage const& prepared, double minSpacing, int maxSquarings, double maxScaledVoxels)
    {
      // A negative limit counts as 0, which means that the field is copied without squaring.
      maxSquarings = std::max(0, maxSquarings);
      // Written as a negation so that NaN also takes this branch.
      if (!(maxScaledVoxels > 0.0))
        return maxSquarings;
      GlMaxReduction* const maximum = GlMaxReduction::instance();
      std::vector<double> const largest = maximum ? maximum->reduce(prepared) : std::vector<double>();
      // Without four channel maxima there is no measured displacement, and the limit is used as
      // the most cautious count.
      if (largest.size() != 4)
        return maxSquarings;
      // Channel 3 holds |u| in millimetres, so the ratio says how many times too long the largest
      // step is. With |u| = 8, a spacing of 2 and a limit of 0.1 voxels it is 8 / 0.2 = 40.
      double const ratio = largest[3] / (maxScaledVoxels * minSpacing);
      // Must come before the conversion to int below, which is undefined for infinity or NaN. A
      // zero spacing, for instance, leads here.
      if (!std::isfinite(ratio))
        return maxSquarings;
      // The field is already small enough. This also keeps a zero field away from log2(0).
      if (ratio <= 1.0)
        return 0;
      // Rounded up so that the limit is met: a ratio of 40 gives log2 = 5.32 and thus 6 squarings,
      // and 8 mm / 64 = 0.125 mm is 0.0625 voxels of 2 mm. The cap wins when it is smaller, and
      // the scaled step may then exceed the limit.
      return std::min(maxSquarings, static_cast<int>(std::ceil(std::log2(ratio))));
    }
  } // namespace

  // Works in three stages: a prepare pass into work image 0, a reduction that chooses the count,
  // and the squaring passes. u is read only by the prepare pass and v is written only by the last
  // one, which is why both may be the same image.
  int VectorFieldFlowAlgorithm::computeExponential(SharedImage const& u, SharedImage& v, SharedImage const* mask)
  {
    if (!GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, g_vectorFieldFlowCategory, "No GL context is current");
      return -1;
    }
    // Only the sizes are compared. World positions come from the matrices of u alone, so v must
    // already lie where u does.
    if (!isField(u) || !isField(v) || u.descriptor().size() != v.descriptor().size())
    {
      Log::write(Log::Error, g_vectorFieldFlowCategory,
                 "The exponential needs two fields of 2 or 3 channels on one grid");
      return -1;
    }
    if (!m_resources)
      m_resources = std::make_unique<Resources>();
    GlImage const* uTexture = u.gl();
    // Owned by this call; it has to stay alive until the prepare pass has run, since the program
    // is given a plain pointer to it.
    std::unique_ptr<GlImage> maskTexture = mask ? glMaskTexture(*mask) : nullptr;
    bool const is3D = u.descriptor().slices > 1;
    GL::ImageProgram* const program = m_resources->flowProgram(is3D);
    if (!uTexture || !program)
    {
      Log::write(Log::Error, g_vectorFieldFlowCategory, "The field has no GPU copy, or the flow program did not build");
      return -1;
    }
    ImageDescriptor const& d = u.descriptor();
    Eigen::Vector3i const size = d.size();
    // Both are fetched before the passes start, and the pointers stay valid because neither slot
    // is requested again in this call.
    GlImage* work[2] = {&m_resources->workImage(0, size), &m_resources->workImage(1, size)};
    if (!work[0]->isValid() || !work[1]->isValid())
      return -1;
    // A field with two channels has no z displacement, so it is treated as planar even when the
    // algorithm was made for three dimensions.
    bool const is2D = m_dimension == 2 || d.channels == 2;
    Eigen::Vector2f const plain(0.0f, 1.0f);
    program->setArgument("flowPixelToWorld", toFloat(u.pixelToWorldMatrix()));
    program->setArgument("flowWorldToPixel", toFloat(u.worldToPixelMatrix()));
    program->setArgument("flowFieldSize", size);
    program->setArgument("flowIs2D", is2D);
    program->setArgument("flowUseMask", maskTexture != nullptr);
    // Without a mask the sampler is still bound, to the field's own texture, so that it refers to
    // a texture of the matching kind; flowUseMask keeps the shader from reading it.
    program->setArgument("flowMask", static_cast<GL::Texture const*>(maskTexture ? maskTexture.get() : uTexture));
    program->setArgument("flowMaskSize", maskTexture ? maskTexture->size() : size);
    program->setArgument("flowWorldToMaskPixel",
                         toFloat(mask ? mask->worldToPixelMatrix() : Eigen::Matrix4d::Identity()));

    program->setArgument("flowField", static_cast<GL::Texture const*>(uTexture));
    // Only this first pass reads in the value scale of u; its output is in millimetres, which the
    // later passes rely on.
    program->setArgument("flowFieldShiftScale", shiftScale(*uTexture));
    program->setArgument("flowOutputShiftScale", plain);
    program->setArgument("flowStep", 0);
    program->setArgument("flowFactor", 1.0f);
    if (!GlPass::run(*program, *work[0]))
      return -1;

    // For a single slice the z spacing is left out, as a thin or thick slice says nothing about
    // steps within the plane.
    double const minSpacing = is3D ? d.spacing.minCoeff() : d.spacing.head<2>().minCoeff();
    int const squarings = squaringsFor(*work[0], minSpacing, p_maxSquarings, p_maxScaledDisplacement);
    GlImage* vTexture = v.gl();
    if (!vTexture)
      return -1;
    // The last pass writes v in its own element type and scale.
    program->setArgument("flowFieldShiftScale", plain);
    // Step 2 matches no branch in the shader, so the pass just converts and stores the field.
    program->setArgument("flowStep", squarings > 0 ? 1 : 2);
    // Runs at least once, because v must be written even when no squaring is needed. For 3
    // squarings the passes go from work 0 to work 1, from work 1 to work 0, and from work 0 to v.
    for (int k = 0; k < std::max(squarings, 1); ++k)
    {
      bool const last = k + 1 >= squarings;
      GL::Texture& target = last ? static_cast<GL::Texture&>(*vTexture) : *work[(k + 1) % 2];
      program->setArgument("flowField", static_cast<GL::Texture const*>(work[k % 2]));
      // The first pass scales by 2^-n, for example 1/8 for 3 squarings. The factor applies to both
      // reads, so this pass scales and squares at once; later passes must use 1 or the field would
      // shrink again.
      program->setArgument("flowFactor", static_cast<float>(k == 0 ? std::ldexp(1.0, -squarings) : 1.0));
      program->setArgument("flowOutputShiftScale", last ? shiftScale(*vTexture) : plain);
      if (!GlPass::run(*program, target))
        return -1;
    }
    v.setDirtyGl();
    return squarings;
  }

  bool VectorFieldFlowAlgorithm::computeForDeformations(GlDenseDeformation const& update, GlDenseDeformation& output,
                                                        GlDenseDeformation* exponential,
                                                        GlDenseDeformation const& current)
  {
    // The mask set refers to an image that may not outlive this call.
    SharedImageSet const* const maskSet = m_maskSet;
    // Cleared before the first possible return, so that no exit leaves the pointer behind for a
    // later call.
    m_maskSet = nullptr;
    SharedImage const* const maskImage = maskSet ? maskSet->get(-1) : nullptr;
    // Set in advance so that each early return reports failure; only the end of the method changes
    // it to Success.
    setStatus(Error);

    if (!GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, g_vectorFieldFlowCategory, "No GL context is current");
      return false;
    }
    if (!m_resources)
      m_resources = std::make_unique<Resources>();
    SharedImage const& u = update.displacementField();
    // Lives in the resources rather than in the caller's objects, so the exponential can be
    // computed before any output field is touched.
    SharedImage* const v = &m_resources->exponentialOn(u);
    // The image is passed on only if it carries a mask; otherwise the update is used whole.
    int const squarings = computeExponential(u, *v, maskImage && maskImage->mask() ? maskImage : nullptr);
    if (squarings < 0)
    {
      Log::write(Log::Error, g_vectorFieldFlowCategory, "The exponential of the update could not be computed");
      return false;
    }
    if (exponential)
    {
      if (!exponential->setDisplacement(*v))
        return false;
    }

    // Taken after the exponential is finished, since it is the input of the next pass.
    std::optional<FieldView> const vView = viewOf(*v);
    std::optional<FieldView> const dView = viewOf(current.displacementField());
    SharedImage& outField = output.displacementField();
    bool const is3D = outField.descriptor().slices > 1;
    GL::ImageProgram* const program = m_resources->composeProgram(is3D);
    if (!vView || !dView || !program)
      return false;
    Eigen::Vector3i const size = outField.descriptor().size();
    GlImage* outTexture = outField.gl();
    if (!outTexture)
      return false;
    // An output that is also an input is written through an intermediate texture, so no pass reads what it writes.
    bool const aliased = &outField == &u || &outField == &current.displacementField();
    GL::Texture& composed = aliased ? Resources::texture(m_resources->composed, size) : *outTexture;
    if (!composed.isValid())
      return false;
    bool const is2D = m_dimension == 2 || output.dimension() == 2;
    // On equal grids the shader fetches the voxel itself, which avoids the blur and cost of
    // interpolation. Different size or placement makes it read v linearly at the world position of
    // the output voxel.
    bool const sameGrid = vView->size == size && vView->worldToPixel.isApprox(outField.worldToPixelMatrix(), 1e-12);
    program->setArgument("composeExponential", vView->texture);
    program->setArgument("composeExponentialSize", vView->size);
    program->setArgument("composeWorldToExponential", toFloat(vView->worldToPixel));
    program->setArgument("composeExponentialShiftScale", vView->shiftScale);
    program->setArgument("composeSameGrid", sameGrid);
    program->setArgument("composeAddCurrent", true);
    program->setArgument("composeCurrent", dView->texture);
    program->setArgument("composeCurrentSize", dView->size);
    program->setArgument("composeWorldToCurrent", toFloat(dView->worldToPixel));
    program->setArgument("composeCurrentShiftScale", dView->shiftScale);
    program->setArgument("composeOutputPixelToWorld", toFloat(outField.pixelToWorldMatrix()));
    // The intermediate texture holds plain millimetres; the element type and scale of the output
    // are applied when it is copied back.
    program->setArgument("composeOutputShiftScale", aliased ? Eigen::Vector2f(0.0f, 1.0f) : shiftScale(*outTexture));
    program->setArgument("composeIs2D", is2D);
    if (!GlPass::run(*program, composed))
      return false;

    // The second pass copies the intermediate result into the output. With composeSameGrid on and
    // composeAddCurrent off, the shader fetches each voxel and only converts it to the output's
    // shift and scale.
    if (aliased)
    {
      program->setArgument("composeExponential", static_cast<GL::Texture const*>(&composed));
      program->setArgument("composeExponentialSize", size);
      program->setArgument("composeWorldToExponential", toFloat(outField.worldToPixelMatrix()));
      program->setArgument("composeExponentialShiftScale", Eigen::Vector2f(0.0f, 1.0f));
      program->setArgument("composeSameGrid", true);
      program->setArgument("composeAddCurrent", false);
      // Rebound although it is not sampled now: it may still refer to the output's texture, which
      // this pass writes.
      program->setArgument("composeCurrent", static_cast<GL::Texture const*>(&composed));
      program->setArgument("composeOutputShiftScale", shiftScale(*outTexture));
      if (!GlPass::run(*program, *outTexture))
        return false;
    }
    // The field is marked before the deformation announces its change, so that whoever reacts sees
    // the GPU copy as the newest one.
    outField.setDirtyGl();
    output.setChanged();
    setStatus(Success);
    return true;
  }

  void VectorFieldFlowAlgorithm::compute()
  {
    setStatus(Error);
    // A failed run therefore leaves no result of an earlier one.
    m_output.reset();
    SharedImage const* velocity = m_input ? m_input->get(-1) : nullptr;
    if (!velocity || !isField(*velocity))
    {
      Log::write(Log::Error, g_vectorFieldFlowCategory, "The input must be a field of 2 or 3 channels");
      return;
    }
    ImageDescriptor d = velocity->descriptor();
    // Float with shift 0 and scale 1 stores displacements directly in millimetres; size, spacing
    // and channel count stay those of the input.
    d.pixelType = PixelType::Float;
    d.shift = 0.0;
    d.scale = 1.0;
    auto result = std::make_shared<SharedImage>(d);
    // Needed before the call, as computeExponential does not place the result in the world.
    result->setMatrix(velocity->matrix());
    if (computeExponential(*velocity, *result) < 0)
      return;
    m_output = std::make_unique<SharedImageSet>(result);
    m_output->setName(m_input->name() + " exponential");
    setStatus(Success);
  }

  OwningDataList VectorFieldFlowAlgorithm::takeOutput()
  {
    OwningDataList list;
    // The list stays empty when the last compute failed.
    if (m_output)
      list.add(std::move(m_output));
    return list;
  }
} // namespace Tarvonix
