// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gl/GlSeparableConvolutionFilter.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlPass.h"
#include "TarvonixLib/gl/GlUtils.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <map>
#include <optional>
#include <string>

namespace Tarvonix
{
  namespace
  {
    // Convolves a texture with one kernel per axis, one fragment shader pass after the other.
    // setKernel stores the weights, and compute turns the axes that have an effect into a list of
    // passes, each reading what the one before wrote: the first reads the input, the last writes
    // the output, and those between use the two float textures in Resources. Values are taken to
    // the original scale in the first pass and to the output's scale in the last. Kernels persist
    // between calls of compute, and GL objects are created when first needed.
    constexpr std::string_view g_convolutionCategory = "GlSeparableConvolutionFilter";

    // One axis of the convolution, for a kernel radius fixed when the program is built (RADIUS), so that the
    // compiler can unroll the loop. Samples are converted to original values before weighting, so that the
    // weights act on physical values whatever the input's scale; intermediate passes use shift 0 and scale 1.
    constexpr std::string_view g_convolutionShader = R"(layout(location = 0) out vec4 convolutionResult;
uniform SAMPLER convolutionInput;
uniform float convolutionWeights[2 * RADIUS + 1];
uniform ivec3 convolutionAxis;
uniform vec2 convolutionInputShiftScale;
uniform vec2 convolutionOutputShiftScale;
void main()
{
  ivec3 p = passPixel();
  ivec3 last = targetSize - ivec3(1);
  vec4 sum = vec4(0.0);
  for (int k = -RADIUS; k <= RADIUS; ++k)
  {
    vec4 v = passFetch(convolutionInput, clamp(p + k * convolutionAxis, ivec3(0), last));
    sum += convolutionWeights[k + RADIUS] * (v / convolutionInputShiftScale.y - convolutionInputShiftScale.x);
  }
  convolutionResult = (sum + convolutionOutputShiftScale.x) * convolutionOutputShiftScale.y;
}
)";

    bool isIdentity(std::vector<float> const& kernel)
    {
      // A single weight other than 1 is not skipped: {0.5} still needs a pass, which halves the
      // values.
      return kernel.empty() || (kernel.size() == 1 && kernel.front() == 1.0f);
    }

    bool isFloatFormat(GL::Texture const& texture)
    {
      return texture.format().kind == GL::TextureFormat::Kind::Float;
    }
  } // namespace

  /// GL objects: a program per dimension and kernel radius, and two intermediate textures, remade when the image
  /// layout changes.
  struct GlSeparableConvolutionFilter::Resources
  {
    // The key is whether the image is 3D and the kernel radius. Weights are uniforms, so new ones
    // of the same radius build no new program.
    std::map<std::pair<bool, int>, std::unique_ptr<GL::ImageProgram>> programs;
    std::optional<GL::Texture> intermediate[2];

    GL::ImageProgram* program(bool is3D, int radius)
    {
      // A reference into the map, so the assignment below fills the cache. A null program is tried
      // again by the next call.
      auto& program = programs[{is3D, radius}];
      if (!program)
        program = GlPass::makeProgram(
            "GlSeparableConvolutionFilter.frag",
            "#define RADIUS " + std::to_string(radius) + "\n" + std::string(g_convolutionShader), is3D);
      return program.get();
    }

    GL::Texture& intermediateTexture(int i, Eigen::Vector3i const& size, int channels)
    {
      // Replacing a texture ends the life of the old one. compute alternates i from pass to pass,
      // so the texture it is reading from is not the one replaced.
      if (!intermediate[i] || !GlPass::isFloatTexture(*intermediate[i], size, channels))
        intermediate[i] = GlPass::floatTexture(size, channels);
      return *intermediate[i];
    }
  };

  // The framebuffer is kept as a plain pointer and not deleted here, so it has to stay alive while
  // compute uses it.
  GlSeparableConvolutionFilter::GlSeparableConvolutionFilter(GL::Framebuffer* framebuffer)
    : m_framebuffer(framebuffer)
  {
  }

  GlSeparableConvolutionFilter::~GlSeparableConvolutionFilter()
  {
    // The programs and textures are GL objects: release them with a context of the share group.
    if (m_resources && !GL::ContextManager::hasCurrentContext())
      GlUtils::withOpenGL([this] { m_resources.reset(); });
  }

  // The checks precede the assignment, so a refused kernel leaves the axis's old one in place.
  // Empty weights are accepted and switch the axis off.
  bool GlSeparableConvolutionFilter::setKernel(int axis, std::vector<float> weights)
  {
    if (axis < 0 || axis > 2)
    {
      Log::write(Log::Error, g_convolutionCategory, "There is no axis {}", axis);
      return false;
    }
    // An odd number has a middle weight, which belongs to the pixel itself.
    if (weights.size() % 2 == 0 && !weights.empty())
    {
      Log::write(Log::Error, g_convolutionCategory, "A kernel needs an odd number of weights, not {}", weights.size());
      return false;
    }
    std::size_t const longest = 2 * kMaxRadius + 1;
    if (weights.size() > longest)
    {
      Log::write(Log::Warning, g_convolutionCategory, "A kernel of {} weights is cut to {}", weights.size(), longest);
      // Both lengths are odd, so their difference is even and the middle weight stays in the
      // middle: 4 weights too many drop 2 at either end.
      std::size_t const drop = (weights.size() - longest) / 2;
      weights = std::vector<float>(weights.begin() + static_cast<std::ptrdiff_t>(drop),
                                   weights.begin() + static_cast<std::ptrdiff_t>(drop + longest));
    }
    m_kernels[static_cast<std::size_t>(axis)] = std::move(weights);
    return true;
  }

  bool GlSeparableConvolutionFilter::setKernels(std::vector<float> const& weights)
  {
    // Acceptance depends on the number of weights alone, so a refusal comes at axis 0, before any
    // kernel has changed.
    for (int axis = 0; axis < 3; ++axis)
      if (!setKernel(axis, weights))
        return false;
    return true;
  }

  std::vector<float> const& GlSeparableConvolutionFilter::kernel(int axis) const
  {
    static std::vector<float> const none;
    return axis >= 0 && axis < 3 ? m_kernels[static_cast<std::size_t>(axis)] : none;
  }

  bool GlSeparableConvolutionFilter::compute(GlImage const& input, GlImage& output)
  {
    if (!GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, g_convolutionCategory, "No GL context is current");
      return false;
    }
    if (!input.isValid() || !output.isValid() || input.size() != output.size() ||
        input.channels() != output.channels() || input.isLayered() != output.isLayered())
    {
      Log::write(Log::Error, g_convolutionCategory,
                 "Input and output must be valid textures of the same size and channels");
      return false;
    }
    if (!isFloatFormat(input) || !isFloatFormat(output))
    {
      Log::write(Log::Error, g_convolutionCategory, "Integer textures cannot be filtered");
      return false;
    }
    bool const is3D = input.isLayered();
    std::vector<int> axes;
    // A 2D image has no third axis, so a kernel set for axis 2 is ignored.
    for (int axis = 0; axis < (is3D ? 3 : 2); ++axis)
      if (!isIdentity(m_kernels[static_cast<std::size_t>(axis)]))
        axes.push_back(axis);
    bool const inPlace = &input == &output;
    if (axes.empty() && inPlace)
      return true;
    // The last pass writes the output from an intermediate texture, so an image filtered in place is never read
    // and written by one pass; a copy pass (axis -1) closes a single-axis or empty list.
    if (axes.empty() || (axes.size() == 1 && inPlace))
      axes.push_back(-1);

    if (!m_resources)
      m_resources = std::make_unique<Resources>();

    // The shader computes v / scale - shift on input and (x + shift) * scale on output. With shift
    // 100 and scale 0.01, a sampled 0.6 becomes -40 and, if unchanged, returns to 0.6.
    auto const [inShift, inScale] = GlUtils::shiftScaleOriginalToNormalized(input);
    auto const [outShift, outScale] = GlUtils::shiftScaleOriginalToNormalized(output);
    static std::vector<float> const copy = {1.0f};
    GL::Texture const* source = &input;
    for (std::size_t pass = 0; pass < axes.size(); ++pass)
    {
      // A lone pass is both first and last and then does both conversions.
      bool const first = pass == 0;
      bool const last = pass + 1 == axes.size();
      int const axis = axes[pass];
      std::vector<float> const& weights = axis < 0 ? copy : m_kernels[static_cast<std::size_t>(axis)];
      // 5 weights give radius 2, matching the shader's array of 2 * 2 + 1 entries.
      int const radius = static_cast<int>(weights.size() / 2);
      GL::ImageProgram* const program = m_resources->program(is3D, radius);
      if (!program)
      {
        Log::write(Log::Error, g_convolutionCategory, "The convolution program did not build");
        return false;
      }
      program->setFBO(m_framebuffer);
      // Three axes write intermediate 0, intermediate 1 and the output; a single axis in place
      // writes intermediate 0, and the copy pass the output. The cast gives both branches one
      // type, so that target refers to the texture itself.
      GL::Texture& target =
          last ? static_cast<GL::Texture&>(output)
               : m_resources->intermediateTexture(static_cast<int>(pass % 2), input.size(), input.channels());
      if (!target.isValid())
        return false;
      program->setArgument("convolutionInput", source);
      program->setArgument("convolutionWeights", weights);
      // Axis -1 gives a zero vector, so the copy pass stays on its pixel.
      program->setArgument("convolutionAxis", Eigen::Vector3i(axis == 0 ? 1 : 0, axis == 1 ? 1 : 0, axis == 2 ? 1 : 0));
      program->setArgument("convolutionInputShiftScale",
                           first ? Eigen::Vector2f(static_cast<float>(inShift), static_cast<float>(inScale))
                                 : Eigen::Vector2f(0.0f, 1.0f));
      program->setArgument("convolutionOutputShiftScale",
                           last ? Eigen::Vector2f(static_cast<float>(outShift), static_cast<float>(outScale))
                                : Eigen::Vector2f(0.0f, 1.0f));
      // Only the last pass targets the output, so a failure in an earlier one leaves it as it was.
      if (!GlPass::run(*program, target))
      {
        Log::write(Log::Error, g_convolutionCategory, "A convolution pass failed");
        return false;
      }
      source = &target;
    }
    return true;
  }
} // namespace Tarvonix
