// SPDX-License-Identifier: Apache-2.0
#include "Unavailable.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/Sampler.h"
#include "TarvonixGL/Texture.h"

#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace Tarvonix;

namespace
{
  /// One full-volume pass of an image program over a 128³ float volume, reading another volume
  /// of the same size: the shape of the registration's per-iteration GPU passes.
  void imageProgramPass128(benchmark::State& state)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return;
    }
    Resource::MemoryRepository shaders("GLBench", {{"Scale.frag", R"(
uniform sampler3D source;
uniform float factor;
layout(location = 0) out vec4 result;
void main()
{
  result = vec4(texture(source, texCoord).r * factor + texCoord.z, 0.0, 0.0, 1.0);
}
)"}});
    // Registers the address of a local, so line order matters: the repository must be in place
    // before the program looks up "GLBench/Scale.frag" and be removed before `shaders` goes out of
    // scope.
    Resource::addRepository(&shaders);
    {
      // The inner scope destroys the textures, sampler and program before the repository is
      // removed.
      constexpr int n = 128;
      std::vector<float> values(static_cast<std::size_t>(n) * n * n);
      // A ramp from 0 to 0.999 that repeats every 1000 voxels: voxel 1234 gets 0.234.
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i % 1000) * 0.001f;
      GL::Texture source(n, n, n, GL_R32F);
      source.upload(values.data());
      GL::Texture target(n, n, n, GL_R32F);
      GL::Sampler sampler(GL_CLAMP_TO_EDGE, GL_LINEAR);
      GL::ImageProgram program("GLBench/Scale.frag", "", true);
      program.enable();
      program.setArgument("source", &source, &sampler);
      program.setArgument("factor", 2.0);
      for (auto _ : state)
      {
        program.compute(target);
        // GL calls may return before the GPU has done the work; waiting here puts the whole pass
        // inside the timed iteration.
        glFinish();
      }
      program.unbindImages();
      program.disable();
      // The 64-bit iteration count comes first, so the product isn't formed in int; each iteration
      // adds 2,097,152 voxels.
      state.SetItemsProcessed(state.iterations() * n * n * n);
    }
    Resource::removeRepository(&shaders);
  }
} // namespace

// Rates use wall-clock time, since CPU time can miss the wait for the GPU.
BENCHMARK(imageProgramPass128)->Unit(benchmark::kMillisecond)->UseRealTime();
