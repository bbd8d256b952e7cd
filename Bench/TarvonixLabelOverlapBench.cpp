// SPDX-License-Identifier: Apache-2.0
// Label overlap of two 8-bit label maps (two offset, irregular balls under a small rigid pose) at 128³ and 256³ on the
// GPU, beside a plain OpenMP loop on the CPU that maps each fixed voxel through the same pose, reads map 2 at the
// nearest voxel and counts the three indicators (see BaselineComparison.h for the counters; value is the Dice of
// each, and the two must agree). The GPU path has no hand-written loop of the same work on the same device, so the
// quotient of the times compares the devices and is named for it: ratioToOpenMpCpuLoop. And one inversion of a 128³
// dense field, the work behind the deformed-grid display, at downsampling factors 1 and 2: the reason large images are
// inverted on the coarser grid by default. The GL renderer is printed in the counters' label (llvmpipe on the build
// machines, so "GPU" times are CPU rasteriser times there).
#include "BaselineComparison.h"
#include "Unavailable.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/dense/LabelOverlapAlgorithm.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/InvertDeformationAlgorithm.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

using namespace Tarvonix;

namespace
{
  /// A ball of radius 0.35 · size with a wavy border, centred `offset` voxels from the middle.
  std::shared_ptr<SharedImage> labelMap(int size, double offset)
  {
    auto image = std::make_shared<TypedImage<std::uint8_t>>(ImageDescriptor(PixelType::UnsignedByte, size, size, size));
    std::uint8_t* p = image->pointer();
    double const c = 0.5 * size + offset;
    for (int z = 0; z < size; ++z)
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
          double const r = std::hypot(x - c, y - c, z - c);
          *p++ = r < size * (0.35 + 0.03 * std::sin(0.2 * x) * std::cos(0.15 * y)) ? 1 : 0;
        }
    return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(image)));
  }

  /// Makes the main context current and serves the plugin's shaders; false (the state skipped) without GL.
  bool openGL(benchmark::State& state, std::unique_ptr<Repository_TarvonixReg>& repository)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return false;
    }
    repository = std::make_unique<Repository_TarvonixReg>();
    Resource::addRepository(repository.get());
    state.SetLabel(reinterpret_cast<char const*>(glGetString(GL_RENDERER)));
    return true;
  }

  /// The baseline: the three counts of the nearest-voxel overlap, written as a plain loop.
  double countedDice(SharedImage& map1, SharedImage& map2)
  {
    ImageDescriptor const& d = map1.descriptor();
    Eigen::Matrix4d const m = map2.worldToPixelMatrix() * map1.pixelToWorldMatrix();
    Bench::AffineMap const map(m);
    auto const* a = static_cast<TypedImage<std::uint8_t> const*>(map1.mem())->pointer();
    auto const* b = static_cast<TypedImage<std::uint8_t> const*>(map2.mem())->pointer();
    int const w = d.width, h = d.height, s = d.slices;
    std::int64_t one = 0, two = 0, both = 0;
#pragma omp parallel for reduction(+ : one, two, both)
    for (int z = 0; z < s; ++z)
      for (int y = 0; y < h; ++y)
      {
        double px = map.m[0][1] * y + map.m[0][2] * z + map.m[0][3];
        double py = map.m[1][1] * y + map.m[1][2] * z + map.m[1][3];
        double pz = map.m[2][1] * y + map.m[2][2] * z + map.m[2][3];
        std::uint8_t const* row = a + (static_cast<std::size_t>(z) * h + y) * w;
        for (int x = 0; x < w; ++x, px += map.m[0][0], py += map.m[1][0], pz += map.m[2][0])
        {
          int const ix = static_cast<int>(std::floor(px + 0.5));
          int const iy = static_cast<int>(std::floor(py + 0.5));
          int const iz = static_cast<int>(std::floor(pz + 0.5));
          bool const in1 = row[x] != 0;
          bool const in2 = ix >= 0 && iy >= 0 && iz >= 0 && ix < w && iy < h && iz < s &&
                           b[(static_cast<std::size_t>(iz) * h + iy) * w + ix] != 0;
          one += in1;
          two += in2;
          both += in1 && in2;
        }
      }
    return one + two > 0 ? 2.0 * static_cast<double>(both) / static_cast<double>(one + two) : 0.0;
  }

  void labelOverlap(benchmark::State& state)
  {
    std::unique_ptr<Repository_TarvonixReg> repository;
    if (!openGL(state, repository))
      return;
    int const size = static_cast<int>(state.range(0));
    SharedImageSet map1(labelMap(size, -2.0));
    SharedImageSet map2(labelMap(size, 3.0));
    map2.setMatrix(
        (Eigen::Translation3d(0.7, -0.4, 0.2) * Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitZ())).matrix().inverse());
    LabelOverlapAlgorithm overlap(map1, map2, false);
    overlap.computeDice(); // builds the program and uploads both maps
    Bench::ThreadCount const threads(0);
    Bench::compareWithBaseline(
        state, std::int64_t{size} * size * size, threads.threads(),
        [&]
        {
          std::vector<double> const values = overlap.computeDice();
          glFinish();
          return values.empty() ? -1.0 : values[0];
        },
        [&] { return countedDice(*map1.get(), *map2.get()); }, Bench::Agreement::within(1e-4), "ratioToOpenMpCpuLoop");
  }

  void inversion(benchmark::State& state)
  {
    std::unique_ptr<Repository_TarvonixReg> repository;
    if (!openGL(state, repository))
      return;
    int const size = 128;
    int const factor = static_cast<int>(state.range(0));
    SharedImageSet set(labelMap(size, 0.0));
    auto field = GlDenseDeformation::onGridOf(*set.get());
    MemImage& values = *field->displacementField().mem();
    for (int z = 0; z < size; ++z)
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
          for (int c = 0; c < 3; ++c)
            values.setValueDouble(2.0 * std::sin(0.05 * (x + 2 * y + 3 * z) + c), x, y, z, c);
    field->displacementField().setDirtyMem();
    set.setDeformation(std::shared_ptr<Deformation>(std::move(field)));
    ImageDescriptor target(PixelType::Float, size / factor, size / factor, size / factor, 1);
    target.setSpacing(Eigen::Vector3d::Constant(factor), true);
    InvertDeformationAlgorithm inverter(&set);
    inverter.setTargetGrid(ImageDescriptorWorld{target, set.matrix()});
    for (auto _ : state)
    {
      inverter.compute();
      benchmark::DoNotOptimize(inverter.inverse());
    }
    state.SetItemsProcessed(state.iterations() * target.width * target.height * target.slices);
  }
} // namespace

BENCHMARK(labelOverlap)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(inversion)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
