// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/GlExprRenderer.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/ImageMath/ArrayGlBase.h"
#include "TarvonixLib/ImageMath/ChannelReductionGl.h"
#include "TarvonixLib/ImageMath/ChannelSwizzleViewGl.h"
#include "TarvonixLib/ImageMath/ExprInterface.h"
#include "TarvonixLib/ImageMath/GlExprSupport.h"
#include "TarvonixLib/ImageMath/ResampleGl.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/InstanceManager.h"
#include "TarvonixGL/Sampler.h"
#include "TarvonixGL/StateGuard.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

namespace Tarvonix::ImageMath::internal
{
  namespace
  {
    constexpr std::string_view g_category = "ImageMath.GlExprRenderer";

    /// What one GL context keeps for expression evaluation: the programs by their full text (a text that failed
    /// to build is kept too, so that it is not compiled again), the sampler objects of linearly filtered
    /// operands and the sum reduction.
    class GlExprContextCache final : public GL::InstanceManager<GlExprContextCache>
    {
    public:
      GL::ImageProgram* program(std::string const& text)
      {
        auto [entry, inserted] = m_programs.try_emplace(text);
        if (inserted)
          entry->second = std::make_unique<GL::ImageProgram>(
              GL::Program::Stage::inlineText(GL_FRAGMENT_SHADER, "ImageMathExpression.frag", text), std::string());
        return entry->second->isValid() ? entry->second.get() : nullptr;
      }

      GL::Sampler const& sampler(MagFilter filter, Wrap wrap, Eigen::Vector4f const& border)
      {
        auto const key = std::make_tuple(static_cast<int>(filter), static_cast<int>(wrap),
                                         std::array<float, 4>{border[0], border[1], border[2], border[3]});
        auto const found = m_samplers.find(key);
        if (found != m_samplers.end())
          return found->second;
        return m_samplers.emplace(key, GL::Sampler(static_cast<GLenum>(wrap), static_cast<GLenum>(filter), border))
            .first->second;
      }

      std::size_t programCount() const { return m_programs.size(); }

      GlReduction& sum()
      {
        if (!m_sum)
          m_sum = std::make_unique<GlReduction>(GlReduction::Sum);
        return *m_sum;
      }

    private:
      std::unordered_map<std::string, std::unique_ptr<GL::ImageProgram>> m_programs;
      std::map<std::tuple<int, int, std::array<float, 4>>, GL::Sampler> m_samplers;
      std::unique_ptr<GlReduction> m_sum;
    };

    /// The image operands of a tree, and whether the GPU can read all of them on the evaluated grid.
    struct Operands
    {
      std::vector<SharedImage const*> images;
      bool readable = true;
    };

    bool sameGrid(ImageDescriptor const& a, ImageDescriptor const& b)
    {
      return a.width == b.width && a.height == b.height && a.slices == b.slices;
    }

    // An operand image is readable when it has pixels of a type and channel count the GPU reads and either no
    // device copy yet (one is made from its CPU copy) or a GPU one. As on the CPU, leaves read directly at the
    // evaluated element must lie on the evaluated grid with its channel count; views, channel sums and
    // resampling nodes address their operands themselves, and block views need enough channels.
    void collectOperands(GlExprInterface const& node, ImageDescriptor const& grid, bool addressed, Operands& operands)
    {
      if (auto const* leaf = dynamic_cast<ArrayGlBase const*>(&node))
      {
        SharedImage const* image = leaf->gpuOperandImage();
        if (!image || !image->img())
        {
          operands.readable = false;
          return;
        }
        ImageDescriptor const& d = image->descriptor();
        bool const gpuType = leafDeviceStrategy(d) != DeviceStrategy::CpuOnly;
        bool const gpuCopy = !image->deviceImage() || dynamic_cast<GlImage const*>(image->deviceImage().get());
        bool layout = true;
        if (leaf->isBlockView())
          layout = addressed || d.channels >= grid.channels;
        else if (!addressed)
          layout = sameGrid(d, grid) && d.channels == grid.channels;
        if (!gpuType || !gpuCopy || !layout)
          operands.readable = false;
        operands.images.push_back(image);
        return;
      }
      bool const below = addressed || dynamic_cast<ResampleGl const*>(&node) != nullptr ||
                         dynamic_cast<ChannelSwizzleViewGl const*>(&node) != nullptr ||
                         dynamic_cast<ChannelReductionGl const*>(&node) != nullptr;
      for (GlExprInterface const* child : node.children())
        collectOperands(*child, grid, below, operands);
    }

    /// The expression's strategy and channel count allow the GPU, and its operands can be read.
    bool evaluable(GlExprInterface const& expression, ImageDescriptor const& grid, Operands& operands)
    {
      ExprInterface const& cpu = expression.exprInterface();
      if (cpu.deviceStrategy() == DeviceStrategy::CpuOnly)
        return false;
      int const channels = cpu.imgDesc().channels;
      if (channels < 1 || channels > 4)
        return false;
      collectOperands(expression, grid, false, operands);
      return operands.readable;
    }

    std::string toVec4(std::string const& value, int channels)
    {
      switch (channels)
      {
      case 1:
        return "vec4(float(" + value + "))";
      case 2:
        return "vec4((" + value + "), 0.0, 0.0)";
      case 3:
        return "vec4((" + value + "), 0.0)";
      default:
        return "vec4(" + value + ")";
      }
    }

    std::string copyText(bool layered)
    {
      std::string text = "layout(location = 0) out vec4 imageMathOut;\n";
      text += layered ? "uniform sampler3D imageMathSource;\n" : "uniform sampler2D imageMathSource;\n";
      text += "void main()\n{\n  ivec3 p = ivec3(floor(gl_FragCoord.xy), sliceIndex);\n";
      text += layered ? "  imageMathOut = texelFetch(imageMathSource, p, 0);\n"
                      : "  imageMathOut = texelFetch(imageMathSource, p.xy, 0);\n";
      return text + "}\n";
    }

    /// Runs `program` into `target` with every channel writable and blending off; the caller's state comes back.
    bool renderAllChannels(GL::ImageProgram& program, GL::Texture& target)
    {
      GL::StateGuard const guard(GL::StateGuard::Blending | GL::StateGuard::ColorMask);
      glDisable(GL_BLEND);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      return program.compute(target);
    }
  } // namespace

  std::string GlExprRenderer::fragmentText(GlExprInterface const& expression)
  {
    std::string const value = expression.evalString(true);
    std::string uniforms;
    std::string variables;
    expression.getUniformDefinitionList(uniforms, {}, std::string());
    expression.getVariableDefinitionList(variables, {}, std::string());
    int const channels = expression.exprInterface().imgDesc().channels;
    std::string text = "layout(location = 0) out vec4 imageMathOut;\n"
                       "uniform vec3 imageMathOutMap;\n"
                       "uniform ivec2 imageMathOutBits;\n";
    text += uniforms;
    text += variables;
    // Values become stored values as on the CPU: (value + shift) * scale; for 8- and 16-bit elements rounded
    // half away from zero and cut to their low bits (NaN gives 0); then normalised for the texture.
    text += R"(vec4 imageMathStore(vec4 value)
{
  vec4 w = (value + imageMathOutMap.x) * imageMathOutMap.y;
  if (imageMathOutBits.x > 0)
  {
    w = mix(w, vec4(0.0), isnan(w));
    w = sign(w) * floor(abs(w) + 0.5);
    float m = float(1 << imageMathOutBits.x);
    w = w - m * floor(w / m);
    if (imageMathOutBits.y != 0)
      w -= m * vec4(greaterThanEqual(w, vec4(0.5 * m)));
  }
  return w * imageMathOutMap.z;
}
)";
    text += "void main()\n{\n  vec3 ";
    text += kPosition;
    text += " = vec3(floor(gl_FragCoord.xy), float(sliceIndex));\n";
    text += "  imageMathOut = imageMathStore(" + toVec4(value, channels) + ");\n}\n";
    return text;
  }

  bool GlExprRenderer::assign(GlExprInterface const& expression, SharedImage& destination, bool useStoredValues)
  {
    if (!GL::ContextManager::hasCurrentContext() || !destination.img())
      return false;
    ImageDescriptor const d = destination.descriptor();
    if (leafDeviceStrategy(d) == DeviceStrategy::CpuOnly)
      return false;
    if (destination.deviceImage() && !dynamic_cast<GlImage*>(destination.deviceImage().get()))
      return false;
    ExprInterface const& cpu = expression.exprInterface();
    DeviceStrategy const strategy = cpu.deviceStrategy();
    if (strategy == DeviceStrategy::GpuIfDestinationOnGpu && !destination.hasGl())
      return false;
    // As on the CPU: one channel fills every channel, otherwise channel c goes to channel c.
    ImageDescriptor const result = cpu.imgDesc();
    if (result.channels != 1 && result.channels < d.channels)
      return false;
    bool const constant = result.width == 1 && result.height == 1 && result.slices == 1;
    if (!constant && !sameGrid(result, d))
      return false;
    Operands operands;
    if (!evaluable(expression, d, operands))
      return false;

    GlExprContextCache* const cache = GlExprContextCache::instance();
    GlImage* const target = cache ? destination.gl() : nullptr;
    GL::ImageProgram* const program = target ? cache->program(fragmentText(expression)) : nullptr;
    if (!program)
      return false;
    // Stored values of 8- and 16-bit elements reach the shader normalised (f != 1): their bits are known.
    double const normalising = GlUtils::storageToNormalizedFactor(*target);
    Eigen::Vector2i bits = Eigen::Vector2i::Zero();
    if (normalising != 1.0)
    {
      bool const wide = d.pixelType == PixelType::Short || d.pixelType == PixelType::UnsignedShort;
      bool const isSigned = d.pixelType == PixelType::Byte || d.pixelType == PixelType::Short;
      bits = Eigen::Vector2i(wide ? 16 : 8, isSigned ? 1 : 0);
    }
    Eigen::Vector3d const map =
        useStoredValues ? Eigen::Vector3d(0.0, 1.0, normalising) : Eigen::Vector3d(d.shift, d.scale, normalising);
    expression.setArguments(*program, {}, std::string());
    program->setArgument("imageMathOutMap", map);
    program->setArgument("imageMathOutBits", bits);

    bool done = false;
    bool const readsDestination =
        std::find(operands.images.begin(), operands.images.end(), &destination) != operands.images.end();
    if (readsDestination)
    {
      // A texture cannot be read while it is rendered into: the values go to a scratch texture first, which a
      // second pass copies under the caller's colour mask.
      GlImage scratch(d, static_cast<int>(target->internalFormat()));
      done = renderAllChannels(*program, scratch);
      program->unbindImages();
      GL::ImageProgram* const copy = done ? cache->program(copyText(target->isLayered())) : nullptr;
      if (copy)
      {
        copy->setArgument("imageMathSource", static_cast<GL::Texture const*>(&scratch));
        GL::StateGuard const guard(GL::StateGuard::Blending);
        glDisable(GL_BLEND);
        done = copy->compute(*target);
        copy->unbindImages();
      }
      else
        done = false;
    }
    else
    {
      GL::StateGuard const guard(GL::StateGuard::Blending);
      glDisable(GL_BLEND);
      done = program->compute(*target);
      program->unbindImages();
    }
    if (!done)
    {
      Log::write(Log::Warning, g_category, "The GPU could not evaluate an expression; the CPU evaluates it");
      return false;
    }
    destination.setDirtyGl();
    return true;
  }

  bool GlExprRenderer::reduce(GlExprInterface const& expression, Eigen::VectorXd& result)
  {
    if (!GL::ContextManager::hasCurrentContext())
      return false;
    ExprInterface const& cpu = expression.exprInterface();
    ImageDescriptor const grid = cpu.imgDesc();
    if (grid.width < 1 || grid.height < 1 || grid.slices < 1)
      return false;
    Operands operands;
    if (!evaluable(expression, grid, operands))
      return false;
    // "GPU when the data is there already": the first image operand decides, as a destination would. Without
    // image operands (coordinates and constants only) no data is on the GPU, and the CPU sums in double.
    if (cpu.deviceStrategy() == DeviceStrategy::GpuIfDestinationOnGpu &&
        (operands.images.empty() || !operands.images.front()->hasGl()))
      return false;

    GlExprContextCache* const cache = GlExprContextCache::instance();
    GL::ImageProgram* const program = cache ? cache->program(fragmentText(expression)) : nullptr;
    if (!program)
      return false;
    int const channels = grid.channels;
    GlImage values(PixelType::Float, grid.width, grid.height, grid.slices, channels);
    if (!values.isValid())
      return false;
    expression.setArguments(*program, {}, std::string());
    program->setArgument("imageMathOutMap", Eigen::Vector3d(0.0, 1.0, 1.0));
    program->setArgument("imageMathOutBits", Eigen::Vector2i(0, 0));
    bool const done = renderAllChannels(*program, values);
    program->unbindImages();
    std::vector<double> const sums = done ? cache->sum().reduce(values) : std::vector<double>();
    if (sums.size() != static_cast<std::size_t>(channels))
    {
      Log::write(Log::Warning, g_category, "The GPU could not sum an expression; the CPU sums it");
      return false;
    }
    result = Eigen::Map<Eigen::VectorXd const>(sums.data(), channels);
    return true;
  }

  std::size_t GlExprRenderer::cachedProgramCount()
  {
    if (!GL::ContextManager::hasCurrentContext())
      return 0;
    GlExprContextCache const* cache = GlExprContextCache::instance();
    return cache ? cache->programCount() : 0;
  }

  GL::Sampler const* glExprSampler(MagFilter filter, Wrap wrap, Eigen::Vector4f const& border)
  {
    GlExprContextCache* const cache = GlExprContextCache::instance();
    return cache ? &cache->sampler(filter, wrap, border) : nullptr;
  }

  std::string glArgumentName(std::string const& name, std::string const& namedPrefix, std::string const& prefix)
  {
    if (namedPrefix.empty())
      return prefix + name;
    return String::replaceAllCopy(name, namedPrefix, prefix);
  }

  std::string glslValueType(int channels)
  {
    return channels == 1 ? std::string("float") : "vec" + std::to_string(channels);
  }

  std::string glslLeadingComponents(int channels)
  {
    switch (channels)
    {
    case 1:
      return ".x";
    case 2:
      return ".xy";
    case 3:
      return ".xyz";
    default:
      return std::string();
    }
  }
} // namespace Tarvonix::ImageMath::internal
