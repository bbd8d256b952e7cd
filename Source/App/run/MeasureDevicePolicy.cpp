// SPDX-License-Identifier: Apache-2.0
#include "App/run/MeasureDevicePolicy.h"

#include "App/run/ErrorCollector.h"
#include "App/settings/KeyPaths.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/algorithms/Algorithm.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace Tarvonix::App
{
  namespace
  {
    // Decides for each similarity measure or iteration of an algorithm whether it runs on the CPU
    // or the GPU, and explains the decision in a line of text. `apply` drives it: it reads the
    // configuration into a tree, collects the measures from it, lets `choose` pick a device for
    // each, writes changed devices back and configures the algorithm once. It then reads the
    // configuration again and gathers what the algorithm still refuses. The keys below are the
    // parameters and attributes through which the algorithm describes its measures.
    constexpr char const* kDeviceKey = "device";
    constexpr char const* kDevicesOfMode = "devicesOfMode";
    constexpr char const* kCpuRefusal = "cpuRefusal";
    constexpr char const* kCpuFallback = "cpuFallback";
    constexpr char const* kGpuRefusal = "gpuRefusal";
    constexpr char const* kModeKey = "mode";
    constexpr char const* kRefusal = "refusal";

    // Block "A/B" with key "device" gives "A/B/device"; the root block has an empty path and gives
    // plain "device".
    std::string keyPath(std::string const& block, std::string const& key)
    {
      return block.empty() ? key : block + "/" + key;
    }

    /// What a device line speaks of: the measure by its acronym, or a block without one (the demons iteration) by
    /// its name.
    std::string subjectOf(MeasureDevicePolicy::Measure const& measure)
    {
      if (!measure.mode.empty())
        return measure.mode;
      // Without a mode the last path component serves: "A/B" gives "B", and a path without a slash
      // is used whole.
      std::string::size_type const slash = measure.block.rfind('/');
      return measure.block.empty() ? std::string("the iteration")
                                   : measure.block.substr(slash == std::string::npos ? 0 : slash + 1);
    }

    std::string deviceName(int device)
    {
      return device == MeasureDevicePolicy::CPU ? "CPU" : "GPU";
    }

    // Visits the tree depth first and appends a parent before its children. A block counts as a
    // measure only if its device parameter carries the `devicesOfMode` attribute; other blocks are
    // just passed through.
    void collectMeasures(Properties const& block, std::string const& path, std::set<std::string> const& userKeys,
                         std::set<std::string> const& weightedBlocks,
                         std::vector<MeasureDevicePolicy::Measure>& measures)
    {
      if (std::optional<std::string> const devices = block.paramAttribute(kDeviceKey, kDevicesOfMode))
      {
        MeasureDevicePolicy::Measure measure;
        measure.block = path;
        measure.mode = block.paramText(kModeKey);
        // A device that is not set reads as `GL`.
        measure.device = block.paramOr(kDeviceKey, static_cast<int>(MeasureDevicePolicy::GL));
        // The names are trimmed before the exact comparison, so "GL, CPU" has a CPU twin.
        std::vector<std::string> const names = String::split(*devices, ",", String::Trim);
        measure.hasCpuTwin = std::find(names.begin(), names.end(), "CPU") != names.end();
        measure.setByUser = userKeys.contains(keyPath(path, kDeviceKey));
        measure.weighted = weightedBlocks.contains(path);
        // An absent attribute becomes an empty string, which `choose` and `refusalOf` take as no
        // refusal.
        measure.cpuRefusal = block.paramAttribute(kDeviceKey, kCpuRefusal).value_or("");
        measure.gpuRefusal = block.paramAttribute(kDeviceKey, kGpuRefusal).value_or("");
        measure.refusal = block.paramAttribute(kModeKey, kRefusal).value_or("");
        measure.cpuFallback = block.paramAttribute(kDeviceKey, kCpuFallback).value_or("");
        measures.push_back(std::move(measure));
      }
      for (Properties const* child : block.subProperties())
        collectMeasures(*child, keyPath(path, child->name()), userKeys, weightedBlocks, measures);
    }

    /// The block at `path` ("A/B"), or null.
    Properties* blockAt(Properties& tree, std::string const& path)
    {
      Properties* block = &tree;
      if (path.empty())
        return block;
      // Descends one name at a time and stops at the first that has no block.
      for (std::string const& name : String::split(path, "/"))
        if (block = block->subProperties(name); !block)
          return nullptr;
      return block;
    }
  } // namespace

  bool MeasureDevicePolicy::isSoftwareRenderer(std::string_view renderer)
  {
    // Mesa's CPU drivers (also behind zink or virgl) and the software renderers of other platforms.
    static constexpr std::array<std::string_view, 7> kSoftware = {
        "llvmpipe", "softpipe", "swrast", "software rasterizer", "software renderer", "gdi generic", "lavapipe"};
    std::string const lower = String::toLower(renderer);
    // Matched only at the start, unlike the names above, which may stand anywhere in the renderer
    // string.
    if (lower.starts_with("swr"))
      return true;
    return std::any_of(kSoftware.begin(), kSoftware.end(),
                       [&lower](std::string_view name) { return lower.find(name) != std::string::npos; });
  }

  // The first rule that applies decides, so their order is their priority: the user's setting, a
  // CPU default, weight images, what the images allow, and last the renderer. An empty `renderer`
  // means that there is no OpenGL context. For example, a GL measure with a CPU twin, no refusals
  // and the renderer "llvmpipe" passes all the earlier rules and moves to the CPU.
  MeasureDevicePolicy::Choice MeasureDevicePolicy::choose(Measure const& measure, std::string_view renderer)
  {
    // Must precede the general rule for user settings, which would return the same device without
    // the warning.
    if (measure.setByUser && measure.device == CPU && !measure.cpuFallback.empty())
      return {CPU,
              fmt::format("{}=CPU is set by the user, but the CPU iteration cannot take the images: {}",
                          keyPath(measure.block, kDeviceKey), measure.cpuFallback),
              true};
    if (measure.setByUser)
      return {measure.device, "set by the user"};
    // Past this point the measure is set to the GPU, so returning `measure.device` keeps it there.
    if (measure.device == CPU)
      return {CPU, "the algorithm's default"};
    // Decided before the renderer is looked at, so a weighted measure stays on the GPU even with a
    // software renderer or without a context.
    if (measure.weighted)
      return {measure.device, "weight images are given, and the CPU measures take none"};
    // A GPU measure that cannot take the images (32-bit integers) leaves the measure on its CPU twin when that takes
    // them, on any renderer.
    if (!measure.gpuRefusal.empty() && measure.hasCpuTwin && measure.cpuRefusal.empty())
      return {CPU, fmt::format("the GPU measure cannot take the images: {}; its CPU twin can", measure.gpuRefusal)};
    // A CPU twin that cannot take the images leaves the measure on the GPU when the GPU measure takes them; when
    // neither does, the measure keeps the device it would run on, whose refusal the run then reports.
    // An iteration whose CPU form cannot take the images would run its levels on the GPU all the same.
    if (!measure.cpuFallback.empty() && measure.hasCpuTwin)
    {
      std::string reason = fmt::format("the CPU iteration cannot take the images: {}", measure.cpuFallback);
      // The warning needs a known renderer; without a context the reason is returned alone.
      if (!renderer.empty() && isSoftwareRenderer(renderer))
        return {measure.device,
                reason +
                    fmt::format("; the OpenGL renderer is {}, a software renderer, so the run may be slow", renderer),
                true};
      return {measure.device, reason};
    }
    // If both devices refuse the images, this is skipped and the renderer rules below pick the
    // device.
    if (!measure.cpuRefusal.empty() && measure.hasCpuTwin && measure.gpuRefusal.empty())
    {
      std::string reason = fmt::format("its CPU twin cannot take the images: {}", measure.cpuRefusal);
      if (!renderer.empty() && isSoftwareRenderer(renderer))
        return {measure.device,
                reason + fmt::format("; the OpenGL renderer is {}, a software renderer, so the run may be slow",
                                     renderer),
                true};
      return {measure.device, reason};
    }
    // The hint works because a device set by the user returns near the top, before the renderer is
    // considered.
    std::string const override = fmt::format("set {}=GL to override", keyPath(measure.block, kDeviceKey));
    if (renderer.empty())
    {
      if (measure.hasCpuTwin)
        return {CPU, "there is no OpenGL context; " + override};
      return {measure.device, fmt::format("there is no OpenGL context, but {} has no CPU twin", subjectOf(measure))};
    }
    // From here on there is a context; a hardware renderer keeps the default, and only a software
    // one can move the measure.
    if (!isSoftwareRenderer(renderer))
      return {measure.device, fmt::format("the algorithm's default on the OpenGL renderer {}", renderer)};
    if (measure.hasCpuTwin)
      return {CPU, fmt::format("the OpenGL renderer is {}, a software renderer; {}", renderer, override)};
    return {measure.device, fmt::format("the OpenGL renderer is {}, a software renderer, but {} has no CPU twin",
                                        renderer, subjectOf(measure))};
  }

  // Blocks without a mode are worded as an iteration, the others as a similarity measure with its
  // acronym. The block path in parentheses is left out for the root.
  std::string MeasureDevicePolicy::describe(Measure const& measure, Choice const& choice)
  {
    std::string const where = measure.block.empty() ? std::string() : " (" + measure.block + ")";
    // Where the levels run: an iteration left on the CPU that cannot take the images runs them on the GPU.
    int const runsOn = measure.cpuFallback.empty() ? choice.device : static_cast<int>(GL);
    if (measure.mode.empty())
      return fmt::format("iteration{} on the {}: {}", where, deviceName(runsOn), choice.reason);
    return fmt::format("similarity measure {}{} on the {}: {}", measure.mode, where, deviceName(choice.device),
                       choice.reason);
  }

  std::vector<MeasureDevicePolicy::Measure> MeasureDevicePolicy::measuresOf(Properties const& tree,
                                                                            std::set<std::string> const& userKeys,
                                                                            std::set<std::string> const& weightedBlocks)
  {
    // The walk starts with an empty path, so a measure in the root itself gets an empty `block`.
    std::vector<Measure> measures;
    collectMeasures(tree, std::string(), userKeys, weightedBlocks, measures);
    return measures;
  }

  std::string MeasureDevicePolicy::refusalOf(Measure const& measure)
  {
    // A refusal of the mode holds on either device and is reported first; otherwise only that of
    // the device in use counts. A measure on the GPU with just a `cpuRefusal` therefore yields an
    // empty string.
    std::string reason = measure.refusal;
    if (reason.empty())
      reason = measure.device == CPU ? measure.cpuRefusal : measure.gpuRefusal;
    if (reason.empty())
      return {};
    std::string const where = measure.block.empty() ? std::string() : " (" + measure.block + ")";
    return fmt::format("similarity measure {}{} cannot run: {}", subjectOf(measure), where, reason);
  }

  // Returns one line per measure, in tree order, including those that keep their device. Problems
  // go to `error`, and lines whose choice carries a warning are also copied to `warnings` unless
  // that is null. An `error` that is already filled on entry skips the final check for refusals.
  std::vector<std::string> MeasureDevicePolicy::apply(Algorithm& algorithm, std::set<std::string> const& userKeys,
                                                      std::string_view renderer, std::string& error,
                                                      std::set<std::string> const& weightedBlocks,
                                                      std::vector<std::string>* warnings)
  {
    Properties tree;
    algorithm.configuration(&tree);
    std::vector<std::string> lines;
    bool changed = false;
    // The measures are copies taken before the loop, so setting parameters in `tree` does not
    // disturb the list being walked.
    for (Measure const& measure : measuresOf(tree, userKeys, weightedBlocks))
    {
      Choice const choice = choose(measure, renderer);
      lines.push_back(describe(measure, choice));
      if (choice.warn && warnings)
        warnings->push_back(lines.back());
      // The line is already recorded, so a kept device is still reported; it just needs no write.
      if (choice.device == measure.device)
        continue;
      if (Properties* block = blockAt(tree, measure.block))
      {
        block->setParam(kDeviceKey, choice.device);
        changed = true;
      }
    }
    // The algorithm is configured once with all changes together, and not at all when every device
    // stayed as it was.
    if (changed)
    {
      // Must exist before `configure` runs: it gathers only what is logged during its lifetime,
      // and those error lines are how a refused configuration is noticed here. Warnings lie below
      // its default level and do not count.
      ErrorCollector const errors;
      algorithm.configure(&tree);
      if (std::vector<std::string> const refused = errors.messages(); !refused.empty())
        error = KeyPaths::qualify(String::join(refused, "; "), tree);
    }
    // Judged on the tree as the algorithm reports it now: what it says of a measure depends on the device chosen.
    if (error.empty())
    {
      Properties chosen;
      algorithm.configuration(&chosen);
      std::vector<std::string> refusals;
      for (Measure const& measure : measuresOf(chosen, userKeys, weightedBlocks))
        if (std::string const refusal = refusalOf(measure); !refusal.empty())
          refusals.push_back(KeyPaths::qualify(refusal, chosen, measure.block)); // keys as --set takes them
      // All refusals are joined into one message; with none, `error` stays empty.
      error = String::join(refusals, "; ");
    }
    return lines;
  }
} // namespace Tarvonix::App
