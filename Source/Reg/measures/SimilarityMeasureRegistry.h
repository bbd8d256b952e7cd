// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Tarvonix
{
  class Properties;
  class SharedImage;
  struct ImageDescriptor;
  class SimilarityMeasureImpl;

  /// Where a similarity measure computes.
  enum class Device : int
  {
    CPU = 0,
    GL = 1,
  };

  /// What a refusal of a measure calls its two images: image 1 is the one whose grid is sampled (a registration's
  /// reference), image 2 the one sampled through the transformer. A registration whose reference is the moving set
  /// swaps them.
  struct MeasuredImageNames
  {
    std::string image1 = "fixed";
    std::string image2 = "moving";
  };

  /// Similarity measures by mode (which measure) and device: each entry has a display name, an acronym, a creator
  /// and the measure's default configuration. Walks visit ascending modes and, within a mode, CPU before GL.
  ///
  /// Rules: a (mode, device) pair is registered once; another mode may not reuse a name or acronym (the devices of
  /// one mode share theirs). Entries are never removed. Not thread-safe: fill it before it is read.
  ///
  /// An entry may depend on what the machine offers (`Entry::available`): it is asked once, on the first read that
  /// needs the answer, and an entry it refuses is as if it had not been added. Asking only then lets a process that
  /// never reads such an entry skip what the answer costs (e.g. creating an OpenGL context).
  class TARVONIX_REG_EXPORT SimilarityMeasureRegistry
  {
  public:
    /// Builds a new measure for (image 1, image 2), owned by the caller, or none.
    using Creator = std::function<std::unique_ptr<SimilarityMeasureImpl>(SharedImage*, SharedImage*)>;
    /// Writes the measure's default parameters into the tree.
    using DefaultConfiguration = std::function<void(Properties*)>;
    /// Why the measure cannot take images of these descriptors (image 1, image 2), in words that call them by the
    /// names given; empty when it can.
    using InputCheck =
        std::function<std::string(ImageDescriptor const&, ImageDescriptor const&, MeasuredImageNames const&)>;
    /// Why the measure cannot run with these settings (its "SimilarityMeasure" block); empty when it can.
    using SettingsCheck = std::function<std::string(Properties const&)>;

    struct Entry
    {
      std::string name;
      std::string acronym;
      Creator creator;
      DefaultConfiguration defaultConfiguration;
      InputCheck inputRefusal;       ///< none: takes any images
      SettingsCheck settingsRefusal; ///< none: runs with any settings
      std::function<bool()> available; ///< none: always there; else asked once, when first needed
    };

    /// Adds an entry. Refused (false, logged at error level) when (mode, device) is taken ("There is already a
    /// SimilarityMeasure registered for this combination of Mode and Device!") or another mode has the name or
    /// acronym ("There is already a SimilarityMeasure registered with this name/acronym"). An entry that is not
    /// available takes nothing: a new one replaces it.
    bool add(int mode, Device device, Entry entry);

    /// The entry of (mode, device), or null.
    Entry const* find(int mode, Device device) const;
    /// The distinct modes, ascending.
    std::vector<int> modes() const;
    /// The devices of a mode, CPU before GL; empty for an unregistered mode.
    std::vector<Device> devices(int mode) const;
    /// Name and acronym of the first entry of a mode; empty for an unregistered mode.
    std::string name(int mode) const;
    std::string acronym(int mode) const;
    /// The number of available entries.
    std::size_t size() const;

  private:
    /// The first available entry of a mode, or null.
    Entry const* firstOf(int mode) const;

    /// An entry and its availability, decided at most once.
    struct Slot
    {
      explicit Slot(Entry e)
        : entry(std::move(e))
      {
      }
      bool isAvailable() const;

      Entry entry;
      mutable std::once_flag decided;
      mutable bool available = true;
    };

    std::map<std::pair<int, int>, Slot> m_entries;
  };
} // namespace Tarvonix
