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
    constexpr std::string_view g_category = "VectorFieldFlowAlgorithm";

    // Fields are read as original values (millimetres) and the intermediate fields are float textures in
    // millimetres. Positions go through world coordinates, so fields on different grids combine.
    //
    // Scaling: v0 = u · factor, 0 where the field voxel's world position lies outside the mask (when there is one).
    // Squaring: v(p) + v(p + v(p)), v read linearly between voxels.
    constexpr std::string_view g_flowShader = R"(layout(location = 0) out vec4 flowResult;
uniform SAMPLER flowField;
uniform ivec3 flowFieldSize;
uniform vec2 flowFieldShiftScale;
uniform bool flowSquare;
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
  return flowIs2D ? vec4(v.xy, 0.0, 0.0) : vec4(v.xyz, 0.0);
}
void main()
{
  ivec3 p = passPixel();
  vec4 v = flowDisplacement(passFetch(flowField, p));
  vec3 world = (flowPixelToWorld * vec4(vec3(p), 1.0)).xyz;
  if (flowSquare)
  {
    vec3 moved = (flowWorldToPixel * vec4(world + v.xyz, 1.0)).xyz;
    flowResult = v + flowDisplacement(passLinear(flowField, moved, flowFieldSize));
    return;
  }
  if (flowUseMask)
  {
    vec3 m = (flowWorldToMaskPixel * vec4(world, 1.0)).xyz;
    ivec3 q = ivec3(floor(m + vec3(0.5)));
    bool inside = all(greaterThanEqual(q, ivec3(0))) && all(lessThan(q, flowMaskSize)) &&
                  passFetch(flowMask, clamp(q, ivec3(0), flowMaskSize - ivec3(1))).r > 0.0;
    if (!inside)
      v = vec4(0.0);
  }
  flowResult = v * flowFactor;
}
)";

    // output(q) = v(q) + d(q + v(q)) at the world position of the output voxel q; without the current field d, v.
    constexpr std::string_view g_composeShader = R"(layout(location = 0) out vec4 composeResult;
uniform SAMPLER composeExponential;
uniform ivec3 composeExponentialSize;
uniform mat4 composeWorldToExponential;
uniform vec2 composeExponentialShiftScale;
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
  vec4 v = composeDisplacement(passLinear(composeExponential, pv, composeExponentialSize), composeExponentialShiftScale);
  if (composeAddCurrent)
  {
    vec3 pd = (composeWorldToCurrent * vec4(world + v.xyz, 1.0)).xyz;
    v += composeDisplacement(passLinear(composeCurrent, pd, composeCurrentSize), composeCurrentShiftScale);
  }
  composeResult = (v + composeOutputShiftScale.x) * composeOutputShiftScale.y;
}
)";

    Eigen::Vector2f shiftScale(GlImage const& image)
    {
      auto const [shift, scale] = GlUtils::shiftScaleOriginalToNormalized(image);
      return {static_cast<float>(shift), static_cast<float>(scale)};
    }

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
      Eigen::Vector2f shiftScale = Eigen::Vector2f(0.0f, 1.0f);
    };

    std::optional<FieldView> viewOf(SharedImage const& field)
    {
      GlImage const* texture = field.gl();
      if (!texture || !texture->isValid())
        return std::nullopt;
      return FieldView{texture, texture->size(), field.worldToPixelMatrix(), shiftScale(*texture)};
    }

    bool isField(SharedImage const& field)
    {
      int const channels = field.descriptor().channels;
      return field.img() && (channels == 2 || channels == 3);
    }
  } // namespace

  /// GL objects: the two programs per dimension and two float textures for the squarings.
  struct VectorFieldFlowAlgorithm::Resources
  {
    std::unique_ptr<GL::ImageProgram> flow[2];
    std::unique_ptr<GL::ImageProgram> compose[2];
    std::optional<GL::Texture> work[2];
    std::optional<GL::Texture> composed;
    std::shared_ptr<SharedImage> exponentialField; ///< exp(update) between the two steps of a composition

    /// A float field on the grid of `field`, on the GPU only, kept between calls.
    SharedImage& exponentialOn(SharedImage const& field)
    {
      ImageDescriptor d = field.descriptor();
      d.pixelType = PixelType::Float;
      d.shift = 0.0;
      d.scale = 1.0;
      if (!exponentialField || !exponentialField->descriptor().isApprox(d, ImageDescriptor::CompareAll))
        exponentialField = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::make_shared<GlImage>(d)));
      exponentialField->setMatrix(field.matrix());
      return *exponentialField;
    }

    GL::ImageProgram* flowProgram(bool is3D)
    {
      auto& program = flow[is3D ? 1 : 0];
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
      if (!slot || !GlPass::isFloatTexture(*slot, size, 4))
        slot = GlPass::floatTexture(size, 4);
      return *slot;
    }
  };

  VectorFieldFlowAlgorithm::VectorFieldFlowAlgorithm(int dimension, SharedImageSet* input)
    : m_dimension(dimension == 2 ? 2 : 3)
    , m_input(input)
  {
  }

  VectorFieldFlowAlgorithm::~VectorFieldFlowAlgorithm()
  {
    if (m_resources && !GL::ContextManager::hasCurrentContext())
      GlUtils::withOpenGL([this] { m_resources.reset(); });
  }

  namespace
  {
    /// The number of squarings for `u`: see the class comment.
    int squaringsFor(GlImage const& u, double minSpacing, int maxSquarings, double maxScaledVoxels)
    {
      maxSquarings = std::max(0, maxSquarings);
      if (!(maxScaledVoxels > 0.0))
        return maxSquarings;
      GlMinReduction* const minimum = GlMinReduction::instance();
      GlMaxReduction* const maximum = GlMaxReduction::instance();
      std::vector<double> const low = minimum ? minimum->reduce(u) : std::vector<double>();
      std::vector<double> const high = maximum ? maximum->reduce(u) : std::vector<double>();
      if (low.size() != high.size() || low.empty())
        return maxSquarings;
      double squared = 0.0;
      for (std::size_t c = 0; c < low.size(); ++c)
      {
        double const a = std::abs(GlUtils::normalizedToOriginal(u, low[c]));
        double const b = std::abs(GlUtils::normalizedToOriginal(u, high[c]));
        squared += std::max(a, b) * std::max(a, b);
      }
      double const ratio = std::sqrt(squared) / (maxScaledVoxels * minSpacing);
      if (!std::isfinite(ratio))
        return maxSquarings;
      if (ratio <= 1.0)
        return 0;
      return std::min(maxSquarings, static_cast<int>(std::ceil(std::log2(ratio))));
    }
  } // namespace

  int VectorFieldFlowAlgorithm::computeExponential(SharedImage const& u, SharedImage& v, SharedImage const* mask)
  {
    if (!GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, g_category, "No GL context is current");
      return -1;
    }
    if (!isField(u) || !isField(v) || u.descriptor().size() != v.descriptor().size())
    {
      Log::write(Log::Error, g_category, "The exponential needs two fields of 2 or 3 channels on one grid");
      return -1;
    }
    if (!m_resources)
      m_resources = std::make_unique<Resources>();
    GlImage const* uTexture = u.gl();
    std::optional<FieldView> const uView = viewOf(u);
    std::unique_ptr<GlImage> maskTexture = mask ? glMaskTexture(*mask) : nullptr;
    bool const is3D = u.descriptor().slices > 1;
    GL::ImageProgram* const program = m_resources->flowProgram(is3D);
    if (!uTexture || !uView || !program)
    {
      Log::write(Log::Error, g_category, "The field has no GPU copy, or the flow program did not build");
      return -1;
    }
    ImageDescriptor const& d = u.descriptor();
    double const minSpacing = is3D ? d.spacing.minCoeff() : d.spacing.head<2>().minCoeff();
    int const squarings = squaringsFor(*uTexture, minSpacing, p_maxSquarings, p_maxScaledDisplacement);

    Eigen::Vector3i const size = d.size();
    GL::Texture* work[2] = {&Resources::texture(m_resources->work[0], size),
                            &Resources::texture(m_resources->work[1], size)};
    if (!work[0]->isValid() || !work[1]->isValid())
      return -1;
    bool const is2D = m_dimension == 2 || d.channels == 2;
    program->setArgument("flowPixelToWorld", toFloat(u.pixelToWorldMatrix()));
    program->setArgument("flowWorldToPixel", toFloat(u.worldToPixelMatrix()));
    program->setArgument("flowFieldSize", size);
    program->setArgument("flowIs2D", is2D);
    program->setArgument("flowUseMask", maskTexture != nullptr);
    program->setArgument("flowMask", static_cast<GL::Texture const*>(maskTexture ? maskTexture.get() : uTexture));
    program->setArgument("flowMaskSize", maskTexture ? maskTexture->size() : size);
    program->setArgument("flowWorldToMaskPixel",
                         toFloat(mask ? mask->worldToPixelMatrix() : Eigen::Matrix4d::Identity()));

    // Scale into work[0], then square back and forth.
    program->setArgument("flowField", static_cast<GL::Texture const*>(uTexture));
    program->setArgument("flowFieldShiftScale", uView->shiftScale);
    program->setArgument("flowSquare", false);
    program->setArgument("flowFactor", static_cast<float>(std::ldexp(1.0, -squarings)));
    if (!GlPass::run(*program, *work[0]))
      return -1;
    program->setArgument("flowSquare", true);
    program->setArgument("flowFieldShiftScale", Eigen::Vector2f(0.0f, 1.0f));
    for (int k = 0; k < squarings; ++k)
    {
      program->setArgument("flowField", static_cast<GL::Texture const*>(work[k % 2]));
      if (!GlPass::run(*program, *work[(k + 1) % 2]))
        return -1;
    }
    GL::Texture const& result = *work[squarings % 2];

    // Store the result in v's own element type and scale.
    GlImage* vTexture = v.gl();
    GL::ImageProgram* const store = m_resources->composeProgram(is3D);
    if (!vTexture || !store)
      return -1;
    store->setArgument("composeExponential", &result);
    store->setArgument("composeExponentialSize", size);
    store->setArgument("composeWorldToExponential", toFloat(u.worldToPixelMatrix()));
    store->setArgument("composeExponentialShiftScale", Eigen::Vector2f(0.0f, 1.0f));
    store->setArgument("composeAddCurrent", false);
    store->setArgument("composeCurrent", &result);
    store->setArgument("composeOutputPixelToWorld", toFloat(u.pixelToWorldMatrix()));
    store->setArgument("composeOutputShiftScale", shiftScale(*vTexture));
    store->setArgument("composeIs2D", is2D);
    if (!GlPass::run(*store, *vTexture))
      return -1;
    v.setDirtyGl();
    return squarings;
  }

  bool VectorFieldFlowAlgorithm::computeForDeformations(GlDenseDeformation const& update, GlDenseDeformation& output,
                                                        GlDenseDeformation* exponential,
                                                        GlDenseDeformation const& current)
  {
    // The mask set refers to an image that may not outlive this call.
    SharedImageSet const* const maskSet = m_maskSet;
    m_maskSet = nullptr;
    SharedImage const* const maskImage = maskSet ? maskSet->get(-1) : nullptr;
    setStatus(Error);

    if (!GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, g_category, "No GL context is current");
      return false;
    }
    if (!m_resources)
      m_resources = std::make_unique<Resources>();
    SharedImage const& u = update.displacementField();
    SharedImage* const v = &m_resources->exponentialOn(u);
    int const squarings = computeExponential(u, *v, maskImage && maskImage->mask() ? maskImage : nullptr);
    if (squarings < 0)
    {
      Log::write(Log::Error, g_category, "The exponential of the update could not be computed");
      return false;
    }
    if (exponential)
    {
      if (!exponential->setDisplacement(*v))
        return false;
    }

    std::optional<FieldView> const vView = viewOf(*v);
    std::optional<FieldView> const dView = viewOf(current.displacementField());
    SharedImage& outField = output.displacementField();
    bool const is3D = outField.descriptor().slices > 1;
    GL::ImageProgram* const program = m_resources->composeProgram(is3D);
    if (!vView || !dView || !program)
      return false;
    Eigen::Vector3i const size = outField.descriptor().size();
    GL::Texture& composed = Resources::texture(m_resources->composed, size);
    if (!composed.isValid())
      return false;
    bool const is2D = m_dimension == 2 || output.dimension() == 2;
    program->setArgument("composeExponential", vView->texture);
    program->setArgument("composeExponentialSize", vView->size);
    program->setArgument("composeWorldToExponential", toFloat(vView->worldToPixel));
    program->setArgument("composeExponentialShiftScale", vView->shiftScale);
    program->setArgument("composeAddCurrent", true);
    program->setArgument("composeCurrent", dView->texture);
    program->setArgument("composeCurrentSize", dView->size);
    program->setArgument("composeWorldToCurrent", toFloat(dView->worldToPixel));
    program->setArgument("composeCurrentShiftScale", dView->shiftScale);
    program->setArgument("composeOutputPixelToWorld", toFloat(outField.pixelToWorldMatrix()));
    program->setArgument("composeOutputShiftScale", Eigen::Vector2f(0.0f, 1.0f));
    program->setArgument("composeIs2D", is2D);
    if (!GlPass::run(*program, composed))
      return false;

    // Copy into the output field last: it may be the update's or the current deformation's field.
    GlImage* outTexture = outField.gl();
    if (!outTexture)
      return false;
    program->setArgument("composeExponential", static_cast<GL::Texture const*>(&composed));
    program->setArgument("composeExponentialSize", size);
    program->setArgument("composeWorldToExponential", toFloat(outField.worldToPixelMatrix()));
    program->setArgument("composeExponentialShiftScale", Eigen::Vector2f(0.0f, 1.0f));
    program->setArgument("composeAddCurrent", false);
    program->setArgument("composeCurrent", static_cast<GL::Texture const*>(&composed));
    program->setArgument("composeOutputShiftScale", shiftScale(*outTexture));
    if (!GlPass::run(*program, *outTexture))
      return false;
    outField.setDirtyGl();
    output.setChanged();
    setStatus(Success);
    return true;
  }

  void VectorFieldFlowAlgorithm::compute()
  {
    setStatus(Error);
    m_output.reset();
    SharedImage const* velocity = m_input ? m_input->get(-1) : nullptr;
    if (!velocity || !isField(*velocity))
    {
      Log::write(Log::Error, g_category, "The input must be a field of 2 or 3 channels");
      return;
    }
    ImageDescriptor d = velocity->descriptor();
    d.pixelType = PixelType::Float;
    d.shift = 0.0;
    d.scale = 1.0;
    auto result = std::make_shared<SharedImage>(d);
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
    if (m_output)
      list.add(std::move(m_output));
    return list;
  }
} // namespace Tarvonix
