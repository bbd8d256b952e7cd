// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gl/GlReduction.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/Program.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>

namespace Tarvonix
{
  namespace
  {
    // Reduces a region of an image to one double per channel. The public overloads end in the one
    // taking a cuboid, which checks operator, image, region and mask and then, inside an OpenGL
    // context, hands over to one of three paths of Impl: gpu, downloaded or cpu. The first two
    // split the elements by the same WorkGroups and combine them in the same order, so a change to
    // the shader's order needs the same change in reduceAsTheShader. All three start from
    // initialValues, fold with combineInto and end in finish, and an empty vector stands for
    // failure.
    constexpr std::string_view g_reductionCategory = "GlReduction";
    // The shader text repeats this number as literals: its local size, the two scratch arrays, the
    // step of its loop and, halved, the start of its tree. A change here has to be made there as
    // well.
    constexpr unsigned g_groupSize = 256;
    // Bounds the number of runs and thereby the size of both result buffers, which hold one entry
    // per work group.
    constexpr unsigned g_maxGroups = 1024;
    // The two binding points must agree with the binding numbers in the shader's buffer layouts.
    constexpr GLuint g_valueBinding = 0;
    constexpr GLuint g_countBinding = 1;

    // Thread t of a group takes element t of the group's run, then each 256th after it. The step
    // is below the extent in x and y, so one subtraction and one carry bring a coordinate back
    // into range. The position advances before the mask test because its continue would otherwise
    // skip the step. The tree then halves the live threads from 128 to 1, with a barrier between
    // levels so that a thread reads only finished partners. Thread 0 writes the group's result and
    // its count of unmasked elements.
    constexpr std::string_view g_reductionShader = R"(layout(local_size_x = 256) in;
uniform SAMPLER image;
#ifdef USE_MASK
uniform MASK_SAMPLER maskImage;
#endif
uniform ivec3 regionOffset;
uniform ivec3 regionSize;
uniform uint elementCount;
uniform uint perGroup;
uniform ivec3 indexStep;
layout(std430, binding = 0) writeonly buffer ReductionValues { ACC reductionValues[]; };
layout(std430, binding = 1) writeonly buffer ReductionCounts { uint reductionCounts[]; };
shared ACC scratch[256];
shared uint scratchCount[256];

ACC combine(ACC a, ACC b)
{
  return COMBINE(a, b);
}

void main()
{
  uint t = gl_LocalInvocationID.x;
  uint first = gl_WorkGroupID.x * perGroup;
  uint last = min(first + perGroup, elementCount);
  uint width = uint(regionSize.x);
  uint sliceSize = width * uint(regionSize.y);
  ACC result = IDENTITY;
  uint count = 0u;
  // The position of the first element by division, of the next ones by adding the step of 256 elements with carries.
  uint start = first + t;
  ivec3 q = ivec3(int((start % sliceSize) % width), int((start % sliceSize) / width), int(start / sliceSize));
  for (uint i = start; i < last; i += 256u)
  {
    ivec3 p = regionOffset + q;
    q.x += indexStep.x;
    if (q.x >= regionSize.x)
    {
      q.x -= regionSize.x;
      ++q.y;
    }
    q.y += indexStep.y;
    if (q.y >= regionSize.y)
    {
      q.y -= regionSize.y;
      ++q.z;
    }
    q.z += indexStep.z;
#ifdef USE_MASK
    if (float(texelFetch(maskImage, COORD(p), 0).r) == 0.0)
      continue;
#endif
    result = combine(result, ACC(texelFetch(image, COORD(p), 0)));
    ++count;
  }
  scratch[t] = result;
  scratchCount[t] = count;
  memoryBarrierShared();
  barrier();
  for (uint s = 128u; s > 0u; s >>= 1)
  {
    if (t < s)
    {
      scratch[t] = combine(scratch[t], scratch[t + s]);
      scratchCount[t] += scratchCount[t + s];
    }
    memoryBarrierShared();
    barrier();
  }
  if (t == 0u)
  {
    reductionValues[gl_WorkGroupID.x] = scratch[0];
    reductionCounts[gl_WorkGroupID.x] = scratchCount[0];
  }
}
)";

    bool isKnownOperator(int op)
    {
      // The numbers have a gap: 3 lies between Sum and Average but is no operator, so a range test
      // would not do.
      return op == GlReduction::Minimum || op == GlReduction::Maximum || op == GlReduction::Sum ||
             op == GlReduction::Average;
    }

    /// Prefix of GLSL sampler and vector types for a format kind: "", "i" or "u".
    std::string typePrefix(GL::TextureFormat::Kind kind)
    {
      switch (kind)
      {
      case GL::TextureFormat::Kind::SignedInteger:
        return "i";
      case GL::TextureFormat::Kind::UnsignedInteger:
        return "u";
      case GL::TextureFormat::Kind::Float:
        break;
      }
      return "";
    }

    /// Whether partial results are integers: minimum and maximum of integer textures.
    bool integerResults(int op, GL::TextureFormat::Kind kind)
    {
      // Sums and averages stay in floating point even for integer textures: as 32-bit integers,
      // two elements of 2^31 would already wrap to 0.
      return (op == GlReduction::Minimum || op == GlReduction::Maximum) && kind != GL::TextureFormat::Kind::Float;
    }

    // Writes the definitions that turn the one shader text into the variant for an operator, image
    // type and mask. They are also the key of the program cache, so whatever changes the shader
    // has to show up here, while region and run sizes are uniforms and need no new program. The
    // maximum of a 2D unsigned image, for instance, gets usampler2D, (p).xy as coordinate, uvec4
    // accumulators, max and the identity uvec4(0u).
    std::string shaderDefines(int op, GlImage const& image, GlImage const* mask)
    {
      auto const kind = image.format().kind;
      // The mask shares this suffix and COORD, hence the demand in reduceSubregion that both
      // images be layered or neither.
      std::string const suffix = image.isLayered() ? "sampler3D" : "sampler2D";
      std::string defines = "#define SAMPLER " + typePrefix(kind) + suffix + "\n";
      defines += image.isLayered() ? "#define COORD(p) (p)\n" : "#define COORD(p) (p).xy\n";
      if (mask)
        defines += "#define USE_MASK\n#define MASK_SAMPLER " + typePrefix(mask->format().kind) + suffix + "\n";
      std::string const acc = integerResults(op, kind) ? typePrefix(kind) + "vec4" : "vec4";
      defines += "#define ACC " + acc + "\n";
      std::string identity;
      if (op == GlReduction::Minimum)
      {
        defines += "#define COMBINE(a, b) min(a, b)\n";
        // The identity is what a thread without elements brings into the tree, so it must not win
        // against a real value: the largest int or uint, or positive infinity, which is built from
        // its bits because GLSL has no literal for it.
        identity = kind == GL::TextureFormat::Kind::SignedInteger     ? "ivec4(0x7FFFFFFF)"
                   : kind == GL::TextureFormat::Kind::UnsignedInteger ? "uvec4(0xFFFFFFFFu)"
                                                                      : "vec4(uintBitsToFloat(0x7F800000u))";
      }
      else if (op == GlReduction::Maximum)
      {
        defines += "#define COMBINE(a, b) max(a, b)\n";
        // Mirrors the minimum: the lowest int, 0 for unsigned values and negative infinity for
        // floats, so that no element is smaller.
        identity = kind == GL::TextureFormat::Kind::SignedInteger     ? "ivec4(int(0x80000000u))"
                   : kind == GL::TextureFormat::Kind::UnsignedInteger ? "uvec4(0u)"
                                                                      : "vec4(uintBitsToFloat(0xFF800000u))";
      }
      else
      {
        defines += "#define COMBINE(a, b) ((a) + (b))\n";
        identity = "vec4(0.0)";
      }
      defines += "#define IDENTITY " + identity + "\n";
      return defines;
    }

    /// Combines one partial result (or one element) into the running values.
    void combineInto(std::vector<double>& values, std::array<double, 4> const& partial, int op, int channels)
    {
      // Only the image's own channels are folded in. A shader fetch fills absent ones with 0, and
      // alpha with 1, and these must not turn up as results. There may be at most 4 channels, the
      // length of partial.
      for (int c = 0; c < channels; ++c)
      {
        auto& v = values[static_cast<std::size_t>(c)];
        double const p = partial[static_cast<std::size_t>(c)];
        if (op == GlReduction::Minimum)
          v = std::min(v, p);
        else if (op == GlReduction::Maximum)
          v = std::max(v, p);
        else
          v += p;
      }
    }

    // The start values are neutral for their operator: the first partial result replaces an
    // infinity or is added to 0.
    std::vector<double> initialValues(int op, int channels)
    {
      double const start = op == GlReduction::Minimum   ? std::numeric_limits<double>::infinity()
                           : op == GlReduction::Maximum ? -std::numeric_limits<double>::infinity()
                                                        : 0.0;
      return std::vector<double>(static_cast<std::size_t>(channels), start);
    }

    std::vector<double> finish(std::vector<double> values, int op, std::uint64_t count)
    {
      // This test comes first because without any pixel an average would divide 0 by 0 and a
      // minimum would return its infinite start value.
      if (count == 0)
      {
        Log::write(Log::Warning, g_reductionCategory, "The mask leaves no pixel of the region to reduce");
        return {};
      }
      // Up to here an average was summed like Sum. Dividing by the unmasked pixels only, 10 and 20
      // with a third pixel masked out give 15.
      if (op == GlReduction::Average)
        for (auto& v : values)
          v /= static_cast<double>(count);
      return values;
    }

    /// How the compute shader splits n elements into runs, one per work group.
    struct WorkGroups
    {
      // Length of a run in elements; the last run may be shorter.
      std::uint64_t perGroup = 0;
      // Number of runs, at most g_maxGroups, so that the results fit into the buffers.
      unsigned groups = 0;

      static WorkGroups of(std::uint64_t n)
      {
        // n must be at least 1, since wanted becomes a divisor. 1000 elements want 4 groups, which
        // get 250 each. 262145 elements would want 1025 groups and are held to 1024, so perGroup
        // rounds up to 257.
        std::uint64_t const wanted = std::min<std::uint64_t>(g_maxGroups, (n + g_groupSize - 1) / g_groupSize);
        std::uint64_t const perGroup = (n + wanted - 1) / wanted;
        // Counted again from the rounded length, as fewer runs may now suffice: 262145 elements in
        // runs of 257 need 1021 groups, and with 1024 the last ones would start beyond the end.
        return {perGroup, static_cast<unsigned>((n + perGroup - 1) / perGroup)};
      }
    };

    /// Combines `count` values of `source` into `target`, element by element (vectorised: no reordering).
    template <typename T, typename In>
    void combineRows(int op, T* target, std::size_t count, In const* source)
    {
      using Values = Eigen::Array<T, Eigen::Dynamic, 1>;
      Eigen::Map<Values> to(target, static_cast<Eigen::Index>(count));
      // The cast is evaluated lazily, value by value while combining, so no converted copy of the
      // source is made.
      auto const from = Eigen::Map<Eigen::Array<In, Eigen::Dynamic, 1> const>(source, static_cast<Eigen::Index>(count))
                            .template cast<T>();
      if (op == GlReduction::Minimum)
        to = to.min(from);
      else if (op == GlReduction::Maximum)
        to = to.max(from);
      else
        to += from;
    }

    /// Reduces downloaded elements (`channels` per pixel, `inside` empty or one flag per pixel) in the compute
    /// shader's order and with its accumulator type `T`: the same runs per work group, the same 256 strided partial
    /// results per run combined in the same tree, then the runs' results in double precision. Both paths thus give
    /// the same values, not merely values within rounding of each other. Thread t of a run takes the run's elements
    /// t, t + 256, ..., so the run is walked in rows of 256 pixels, each added to the 256 partial results at once.
    template <typename T, typename In>
    std::vector<double> reduceAsTheShader(int op, std::vector<In> const& pixels, std::size_t channels,
                                          std::vector<std::uint8_t> const& inside, int resultChannels)
    {
      std::uint64_t const n = channels ? pixels.size() / channels : 0;
      T const identity = op == GlReduction::Minimum   ? std::numeric_limits<T>::infinity()
                         : op == GlReduction::Maximum ? -std::numeric_limits<T>::infinity()
                                                      : T(0);
      std::vector<double> values = initialValues(op, resultChannels);
      std::uint64_t total = 0;
      // Plays the part of the shader's scratch array: thread t owns the values from t * channels
      // on, so all channels of a pixel stay with one thread.
      std::vector<T> partials(g_groupSize * channels);
      std::array<std::uint64_t, g_groupSize> counts{};
      auto const [perGroup, groups] = WorkGroups::of(n);
      for (unsigned g = 0; g < groups; ++g)
      {
        std::uint64_t const first = g * perGroup;
        std::uint64_t const last = std::min(first + perGroup, n);
        // Both arrays are reused by all runs, so each run has to begin with the identity and with
        // counts of 0.
        std::fill(partials.begin(), partials.end(), identity);
        counts.fill(0);
        for (std::uint64_t row = first; row < last; row += g_groupSize)
        {
          // Only the last row of a run can be short. A run of 600 elements is walked as 256, 256
          // and 88, after which threads 0 to 87 have taken 3 elements and the others 2.
          auto const width = static_cast<std::size_t>(std::min<std::uint64_t>(g_groupSize, last - row));
          In const* x = pixels.data() + row * channels;
          // Without a mask a whole row is combined in one call. With one, pixels are combined
          // singly, so that masked ones touch neither values nor counts.
          if (inside.empty())
          {
            combineRows(op, partials.data(), width * channels, x);
            for (std::size_t t = 0; t < width; ++t)
              ++counts[t];
            continue;
          }
          for (std::size_t t = 0; t < width; ++t)
          {
            if (!inside[row + t])
              continue;
            combineRows(op, partials.data() + t * channels, channels, x + t * channels);
            ++counts[t];
          }
        }
        // At s = 128 thread 0 takes in thread 128, thread 1 takes in 129 and so on, down to s = 1,
        // which leaves the run's result in thread 0. Sums in single precision depend on this
        // order. It works in place because the half being read is not written in the same step.
        for (std::size_t s = g_groupSize / 2; s > 0; s >>= 1)
        {
          combineRows(op, partials.data(), s * channels, partials.data() + s * channels);
          for (std::size_t t = 0; t < s; ++t)
            counts[t] += counts[t + s];
        }
        // A run that is masked out completely still holds the identity and adds nothing.
        if (counts[0] == 0)
          continue;
        total += counts[0];
        std::array<double, 4> partial{};
        std::copy_n(partials.begin(), std::min<std::size_t>(channels, 4), partial.begin());
        combineInto(values, partial, op, resultChannels);
      }
      return finish(std::move(values), op, total);
    }

    /// One flag per pixel of the region: whether the mask's channel 0 reads as a value other than 0.
    std::vector<std::uint8_t> insideFlags(GL::Texture const& mask, GL::Cuboid const& r)
    {
      // One generic lambda serves the three element types. The mask may have several channels, so
      // it steps from pixel to pixel by their number, and it converts to float before the test, as
      // the shader does.
      auto const flags = [&](auto const& values)
      {
        auto const channels = static_cast<std::size_t>(mask.channels());
        std::vector<std::uint8_t> inside(values.size() / channels);
        for (std::size_t i = 0; i < inside.size(); ++i)
          inside[i] = static_cast<float>(values[i * channels]) != 0.0f;
        return inside;
      };
      switch (mask.format().kind)
      {
      case GL::TextureFormat::Kind::SignedInteger:
        return flags(mask.downloadAs<std::int32_t>(r));
      case GL::TextureFormat::Kind::UnsignedInteger:
        return flags(mask.downloadAs<std::uint32_t>(r));
      case GL::TextureFormat::Kind::Float:
        break;
      }
      return flags(mask.downloadAs<float>(r));
    }

    /// Downloads the region as the shader reads it (`In`: float for float and normalised formats, the integer type
    /// of integer ones) and reduces it as the shader would, in accumulator type `T`.
    template <typename T, typename In>
    std::vector<double> downloadAndReduce(int op, GlImage const& image, GL::Cuboid const& r, GlImage const* mask)
    {
      std::vector<In> const pixels = image.texture().template downloadAs<In>(r);
      // An empty vector tells reduceAsTheShader that there is no mask, so an empty result of a
      // mask download must not get through to it.
      std::vector<std::uint8_t> const inside = mask ? insideFlags(mask->texture(), r) : std::vector<std::uint8_t>();
      auto const n = static_cast<std::size_t>(r.size.prod());
      auto const channels = static_cast<std::size_t>(image.texture().channels());
      // reduceAsTheShader computes pointers from these lengths without further tests, so a
      // download of another length ends here with an empty result.
      if (pixels.size() != n * channels || (mask && inside.size() != n))
        return {};
      return reduceAsTheShader<T>(op, pixels, channels, inside, image.channels());
    }
  } // namespace

  struct GlReduction::Impl
  {
    std::map<std::string, std::unique_ptr<GL::Program>> programs; // by their definitions
    // 0 until the first reduction by compute shader. The two buffers are made and deleted
    // together, so tests look at this one alone.
    GLuint valueBuffer = 0;
    GLuint countBuffer = 0;

    ~Impl()
    {
      // An object that never reached the compute path owns nothing in OpenGL and needs no context
      // to go away.
      if (programs.empty() && !valueBuffer)
        return;
      // Programs and buffers belong to the share group: any context of it may delete them.
      if (!GlUtils::withOpenGL([this] { release(); }))
        Log::write(Log::Warning, g_reductionCategory, "GPU reduction objects leaked: no OpenGL context at destruction");
    }

    // Needs a current context of the share group, which the destructor gets through withOpenGL.
    void release()
    {
      programs.clear();
      GLuint const buffers[] = {valueBuffer, countBuffer};
      if (valueBuffer)
        glDeleteBuffers(2, buffers);
      valueBuffer = 0;
      countBuffer = 0;
    }

    GL::Program* program(std::string const& defines)
    {
      // The lookup inserts an empty entry for new definitions. A program that turns out invalid
      // stays in the map, so later calls with the same definitions get nullptr without
      // constructing it again.
      auto& entry = programs[defines];
      if (!entry)
        entry =
            std::make_unique<GL::Program>(std::vector<GL::Program::Stage>{GL::Program::Stage::inlineText(
                                              GL_COMPUTE_SHADER, "GlReduction.comp", std::string(g_reductionShader))},
                                          defines);
      return entry->isValid() ? entry.get() : nullptr;
    }

    bool ensureBuffers()
    {
      if (valueBuffer)
        return true;
      GLuint buffers[2] = {0, 0};
      glCreateBuffers(2, buffers);
      // 16 bytes hold a vec4, ivec4 or uvec4 alike, so one buffer serves all shader variants: 1024
      // * 16 = 16384 bytes for the values and 1024 * 4 = 4096 for the counts. Immutable storage
      // cannot grow, so it is sized for the largest number of groups.
      glNamedBufferStorage(buffers[0], g_maxGroups * 16, nullptr, GL_DYNAMIC_STORAGE_BIT);
      glNamedBufferStorage(buffers[1], g_maxGroups * 4, nullptr, GL_DYNAMIC_STORAGE_BIT);
      valueBuffer = buffers[0];
      countBuffer = buffers[1];
      return !GL::checkError("creating the reduction buffers");
    }

    std::vector<double> gpu(int op, GlImage const& image, GL::Cuboid const& r, GlImage const* mask)
    {
      GL::Program* shader = program(shaderDefines(op, image, mask));
      if (!shader || !ensureBuffers())
        return {};
      std::uint64_t const n = static_cast<std::uint64_t>(r.size.x()) * static_cast<std::uint64_t>(r.size.y()) *
                              static_cast<std::uint64_t>(r.size.z());
      auto const [perGroup, groups] = WorkGroups::of(n);

      shader->setArgument("image", &image.texture());
      // The uniform exists only in variants built with USE_MASK.
      if (mask)
        shader->setArgument("maskImage", &mask->texture());
      shader->setArgument("regionOffset", r.offset);
      shader->setArgument("regionSize", r.size);
      // Fits because reduceSubregion refuses regions of more than 2^32 - 1 pixels.
      shader->setArgument("elementCount", static_cast<unsigned>(n));
      shader->setArgument("perGroup", static_cast<unsigned>(perGroup));
      // 256 elements further on, as whole slices, rows and pixels, each below its extent.
      int const rows = static_cast<int>(g_groupSize) / r.size.x();
      // In a region of 100 x 2 x 5 pixels, 256 elements are 2 rows and 56 pixels, and 2 rows are 1
      // slice and 0 rows. The step is thus (56, 0, 1), and 56 + 0 * 100 + 1 * 200 = 256.
      shader->setArgument("indexStep", Eigen::Vector3i(static_cast<int>(g_groupSize) % r.size.x(), rows % r.size.y(),
                                                       rows / r.size.y()));
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, g_valueBinding, valueBuffer);
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, g_countBinding, countBuffer);
      // The outcome is kept until the bindings are undone, so that a failed dispatch leaves no
      // result buffer bound either.
      bool const dispatched = shader->dispatchCompute(groups);
      shader->unbindImages(true);
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, g_valueBinding, 0);
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, g_countBinding, 0);
      if (!dispatched)
        return {};
      // Shader writes to storage buffers are incoherent: without this barrier the reads by
      // glGetNamedBufferSubData might return old contents.
      GL::memoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);

      // Taken as plain 32-bit words first, because the shader variant decides whether they are
      // int, uint or float.
      std::vector<std::array<std::uint32_t, 4>> raw(groups);
      std::vector<std::uint32_t> counts(groups);
      // Entries beyond this call's groups may be left over from an earlier, larger reduction, so
      // they are not read.
      glGetNamedBufferSubData(valueBuffer, 0, static_cast<GLsizeiptr>(groups * 16), raw.data());
      glGetNamedBufferSubData(countBuffer, 0, static_cast<GLsizeiptr>(groups * 4), counts.data());
      if (GL::checkError("reading the reduction results"))
        return {};

      auto const kind = image.format().kind;
      bool const integers = integerResults(op, kind);
      std::vector<double> values = initialValues(op, image.channels());
      std::uint64_t total = 0;
      for (unsigned g = 0; g < groups; ++g)
      {
        // A count of 0 means that the mask removed the whole run, whose value is merely the
        // identity.
        if (counts[g] == 0)
          continue;
        total += counts[g];
        std::array<double, 4> partial{};
        for (std::size_t c = 0; c < 4; ++c)
        {
          // The same bits mean different numbers: 0xFFFFFFFF is -1 as int and 4294967295 as uint.
          // Both are exact in a double.
          std::uint32_t const bits = raw[g][c];
          if (integers && kind == GL::TextureFormat::Kind::SignedInteger)
            partial[c] = static_cast<double>(static_cast<std::int32_t>(bits));
          else if (integers)
            partial[c] = static_cast<double>(bits);
          else
          {
            float f = 0.0f;
            // Copying the bytes reinterprets the bits, whereas a cast from the integer would
            // convert its number.
            std::memcpy(&f, &bits, sizeof f);
            partial[c] = static_cast<double>(f);
          }
        }
        combineInto(values, partial, op, image.channels());
      }
      return finish(std::move(values), op, total);
    }

    /// Reads the region back and reduces it on the CPU as the compute shader would.
    static std::vector<double> downloaded(int op, GlImage const& image, GL::Cuboid const& r, GlImage const* mask)
    {
      // The shader sums in single precision and compares integer textures as integers (exact in doubles).
      bool const integers = integerResults(op, image.format().kind);
      // Doubles hold all 32-bit integers exactly, while float would turn 16777217 into 16777216
      // and spoil a minimum or maximum. Sums use float to round as the shader does.
      switch (image.format().kind)
      {
      case GL::TextureFormat::Kind::SignedInteger:
        return integers ? downloadAndReduce<double, std::int32_t>(op, image, r, mask)
                        : downloadAndReduce<float, std::int32_t>(op, image, r, mask);
      case GL::TextureFormat::Kind::UnsignedInteger:
        return integers ? downloadAndReduce<double, std::uint32_t>(op, image, r, mask)
                        : downloadAndReduce<float, std::uint32_t>(op, image, r, mask);
      case GL::TextureFormat::Kind::Float:
        break;
      }
      return downloadAndReduce<float, float>(op, image, r, mask);
    }

    // Serves contexts without OpenGL 4.3. Elements are folded one by one in double precision, row
    // after row, so sums may round differently from the other two paths.
    static std::vector<double> cpu(int op, GlImage const& image, GL::Cuboid const& r, GlImage const* mask)
    {
      // The pixels are addressed by image coordinates, so the loops below start at the region's
      // offset and not at 0.
      auto const pixels = image.toMemImage();
      auto const maskPixels = mask ? mask->toMemImage() : nullptr;
      if (!pixels || (mask && !maskPixels))
        return {};
      double const factor = GlUtils::storageToNormalizedFactor(image);
      int const channels = image.channels();
      std::vector<double> values = initialValues(op, channels);
      std::uint64_t count = 0;
      for (int z = r.offset.z(); z < r.offset.z() + r.size.z(); ++z)
        for (int y = r.offset.y(); y < r.offset.y() + r.size.y(); ++y)
          for (int x = r.offset.x(); x < r.offset.x() + r.size.x(); ++x)
          {
            // The mask's value is tested unscaled, since a factor would not change whether it is
            // 0.
            if (maskPixels && maskPixels->valueDouble(x, y, z, 0) == 0.0)
              continue;
            std::array<double, 4> element{};
            for (int c = 0; c < channels; ++c)
            {
              // With a factor of 1 values pass unclamped, so a float of -5 stays -5.
              double const v = pixels->valueDouble(x, y, z, c) * factor;
              // As shaders read signed normalised values: the lowest value of the type reads as -1.
              element[static_cast<std::size_t>(c)] = factor == 1.0 ? v : std::max(v, -1.0);
            }
            combineInto(values, element, op, channels);
            ++count;
          }
      return finish(std::move(values), op, count);
    }
  };

  GlReduction::GlReduction(int reductionOperator)
    : m_operator(reductionOperator)
    , m_impl(std::make_unique<Impl>())
  {
    // An unknown number is only logged: the object exists all the same, and reduceSubregion
    // refuses to work with it.
    if (!isKnownOperator(reductionOperator))
      Log::write(Log::Error, g_reductionCategory, "Unknown reduction operator {}", reductionOperator);
  }

  GlReduction::~GlReduction() = default;

  std::vector<double> GlReduction::reduce(GlImage const& image, GlImage const* mask)
  {
    // The default cuboid is empty, which is later resolved to the whole image.
    return reduceSubregion(image, GL::Cuboid(), mask);
  }

  std::vector<double> GlReduction::reduceSubregion(GlImage const& image, Eigen::Vector3i const& size,
                                                   GlImage const* mask)
  {
    return reduceSubregion(image, GL::Cuboid(Eigen::Vector3i::Zero(), size), mask);
  }

  std::vector<double> GlReduction::reduceSubregion(GlImage const& image, Eigen::Vector3i const& offset,
                                                   Eigen::Vector3i const& size, GlImage const* mask)
  {
    return reduceSubregion(image, GL::Cuboid(offset, size), mask);
  }

  std::vector<double> GlReduction::reduceSubregion(GlImage const& image, GL::Cuboid const& region, GlImage const* mask)
  {
    // The checks come before a path is chosen, so gpu, downloaded and cpu rely on them and test
    // only what can fail later.
    if (!isKnownOperator(m_operator))
    {
      Log::write(Log::Error, g_reductionCategory, "Cannot reduce with the unknown operator {}", m_operator);
      return {};
    }
    Eigen::Vector3i const size(image.width(), image.height(), image.slices());
    if (!image.isValid())
    {
      Log::write(Log::Error, g_reductionCategory, "Cannot reduce an invalid image");
      return {};
    }
    if (!region.fitsInto(size))
    {
      Log::write(Log::Error, g_reductionCategory,
                 "The region at ({}, {}, {}) of {} x {} x {} pixels is outside the {} x {} x {} "
                 "image",
                 region.offset.x(), region.offset.y(), region.offset.z(), region.size.x(), region.size.y(),
                 region.size.z(), size.x(), size.y(), size.z());
      return {};
    }
    // Image and mask are read at the same coordinates, so the mask has to match the whole image
    // and not the region.
    if (mask && (!mask->isValid() || Eigen::Vector3i(mask->width(), mask->height(), mask->slices()) != size ||
                 mask->isLayered() != image.isLayered()))
    {
      Log::write(Log::Error, g_reductionCategory, "The mask must be a valid image of the reduced image's size");
      return {};
    }
    // From here on r has explicit extents, which gpu divides by, even if the caller passed an
    // empty cuboid.
    GL::Cuboid const r = region.resolved(size);
    // Widened to 64 bits before multiplying: 2048 x 2048 x 1024 pixels are 2^32, which neither an
    // int nor the shader's uint counters could hold.
    std::uint64_t const pixels = static_cast<std::uint64_t>(r.size.x()) * static_cast<std::uint64_t>(r.size.y()) *
                                 static_cast<std::uint64_t>(r.size.z());
    if (pixels > std::numeric_limits<std::uint32_t>::max())
    {
      Log::write(Log::Error, g_reductionCategory, "Cannot reduce more than 2^32 - 1 pixels at once");
      return {};
    }

    std::vector<double> result;
    bool const ran = GlUtils::withOpenGL(
        [&]
        {
          // Without OpenGL 4.3 the limit does not matter. With the default of 65536, a region of
          // 256 x 256 pixels is still read back, while one of 257 x 256 goes to the compute
          // shader.
          if (!GL::ContextManager::get().hasGL43())
            result = Impl::cpu(m_operator, image, r, mask);
          else if (pixels <= m_downloadLimit)
            result = Impl::downloaded(m_operator, image, r, mask);
          else
            result = m_impl->gpu(m_operator, image, r, mask);
        });
    if (!ran)
      Log::write(Log::Error, g_reductionCategory, "Cannot reduce without an OpenGL context");
    return result;
  }

  GlMinReduction::GlMinReduction()
    : GlReduction(Minimum)
  {
  }

  GlMinReduction::~GlMinReduction() = default;

  GlMaxReduction::GlMaxReduction()
    : GlReduction(Maximum)
  {
  }

  GlMaxReduction::~GlMaxReduction() = default;
} // namespace Tarvonix
