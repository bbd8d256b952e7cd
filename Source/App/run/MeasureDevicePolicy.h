// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  class Algorithm;
  class Properties;
} // namespace Tarvonix

namespace Tarvonix::App
{
  /// Where the command line runs the similarity measures of an algorithm.
  ///
  /// The registrations' default device is the GPU. On a software OpenGL renderer (Mesa's llvmpipe or softpipe, and
  /// the like) the "GPU" is the CPU emulating a graphics pipeline, several times slower than a measure's CPU twin. So
  /// there, every measure whose device the user did not set (by `--set` or in the `--config` file) and that has a CPU
  /// twin runs on the CPU; the others keep their device, and so does a measure given weight images, which only the
  /// GPU measures take, and a measure whose CPU twin cannot take the images the algorithm will hand it (another
  /// dimension, channel count or pixel type, as the algorithm says in the attribute "cpuRefusal") while the GPU
  /// measure can, which the run then says as a warning. A measure that neither device takes keeps the device it
  /// would run on, so that its refusal names that device. On a hardware renderer nothing changes, but for a measure
  /// whose GPU form cannot take the images (32-bit integers) while its CPU twin can: that one runs on the CPU there
  /// too.
  ///
  /// Measures are the tree's blocks with a "device" parameter that names the devices of the selected mode in its
  /// attribute "devicesOfMode" (as `SimilarityMeasureFactory` writes it), at any depth. The demons registration's
  /// block has one too, for its iteration: a block without "mode" is such an iteration, named by the block. An
  /// iteration whose CPU form cannot take the images runs its levels on the GPU whatever its device: it is left on
  /// the GPU, and one the user set to the CPU is said to run on the GPU all the same.
  class MeasureDevicePolicy
  {
  public:
    /// The codes of "device".
    enum Device : int
    {
      CPU = 0,
      GL = 1,
    };

    /// One measure block of an algorithm's tree.
    struct Measure
    {
      std::string block; ///< its path in the tree, "FFD/SimilarityMeasureFactory"
      std::string mode;  ///< the measure's acronym, "NCC"
      int device = GL;
      bool hasCpuTwin = false;
      bool setByUser = false;
      /// Whether the algorithm hands the measure weight images, which the CPU twins do not take.
      bool weighted = false;
      /// Why the CPU twin cannot take the images the measure will compare (attribute "cpuRefusal" of "device");
      /// empty when it can or the algorithm does not say.
      std::string cpuRefusal;
      /// The same for the GPU measure (attribute "gpuRefusal").
      std::string gpuRefusal;
      /// Why the selected measure cannot run at all (attribute "refusal" of "mode": no measure on the device, a
      /// learned measure without a model); empty when it can.
      std::string refusal;
      /// Why an iteration's CPU form cannot take the images, so that its levels run on the GPU whatever the device
      /// (attribute "cpuFallback" of "device", as the demons registrations write it); empty when it can.
      std::string cpuFallback;
    };

    /// Where one measure runs, and why in words.
    struct Choice
    {
      int device = GL;
      std::string reason;
      /// Whether the user hears of the choice without --verbose: the measure stays on a software renderer's GPU
      /// because its CPU twin cannot take the images, or the CPU the user set is overridden.
      bool warn = false;
    };

    /// Whether GL_RENDERER names a renderer that draws on the CPU.
    static bool isSoftwareRenderer(std::string_view renderer);
    /// The device of `measure` under the OpenGL renderer `renderer` (empty without a context).
    static Choice choose(Measure const& measure, std::string_view renderer);
    /// "similarity measure NCC (SimilarityMeasureFactory) on the CPU: <reason>", or for an iteration
    /// "iteration (Demons) on the CPU: <reason>".
    static std::string describe(Measure const& measure, Choice const& choice);

    /// The measure blocks of `tree`; `userKeys` are the parameter paths ("FFD/SimilarityMeasureFactory/device")
    /// that the user set, `weightedBlocks` the blocks ("Linear/SimilarityMeasureFactory") given weight images.
    static std::vector<Measure> measuresOf(Properties const& tree, std::set<std::string> const& userKeys,
                                           std::set<std::string> const& weightedBlocks = {});

    /// Why `measure`, on the device it has, cannot run; empty when it can.
    static std::string refusalOf(Measure const& measure);

    /// Chooses the device of every measure of `algorithm` and hands the changed tree to it. Returns one line per
    /// measure saying where it runs and why (`describe`); an error the algorithm logs while it takes the tree, or
    /// the `refusalOf` a measure on the device it then has, comes back in `error`, the keys it names written as
    /// `--set` takes them (see KeyPaths::qualify). The lines of the choices that `warn` are added to
    /// `warnings` as well.
    static std::vector<std::string> apply(Algorithm& algorithm, std::set<std::string> const& userKeys,
                                          std::string_view renderer, std::string& error,
                                          std::set<std::string> const& weightedBlocks = {},
                                          std::vector<std::string>* warnings = nullptr);
  };
} // namespace Tarvonix::App
