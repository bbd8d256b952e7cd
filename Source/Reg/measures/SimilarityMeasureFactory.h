// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureRegistry.h"

#include "TarvonixCore/Configurable.h"
#include "TarvonixCore/NotCopyable.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/image/ImageDescriptor.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Tarvonix
{
  class SharedImage;
  class SimilarityMeasureImpl;

  /// Creates similarity measures by mode and device.
  ///
  /// Two halves: the process-wide registry (`registry()`), filled once while the plugin starts and open to other
  /// modules through `registerSimilarityMeasure`; and this selector, holding the current mode and device, the
  /// settings of the selected measure (a parameter block "SimilarityMeasure" that only grows: selecting another
  /// measure adds its missing default keys) and optional weight images. `generate` turns the selection into a new,
  /// configured measure.
  ///
  /// Parameters written by `configuration`: "mode" (the acronym, a choice among the registered acronyms), "device"
  /// (0 CPU, 1 GL, named by its attribute "values"; its attribute "devicesOfMode" names the devices the selected mode
  /// has, e.g. "CPU, GL") and the sub-block "SimilarityMeasure". One thread at a time;
  /// `generate` runs on the thread that will use the measure (a GL measure needs its context there).
  class TARVONIX_REG_EXPORT SimilarityMeasureFactory : public Configurable, private Utils::NotCopyable
  {
  public:
    /// The measure kinds (6 is not used).
    enum Mode : int
    {
      SAD = 0,
      SSD = 1,
      NCC = 2,
      LNCC = 3,
      LC2 = 4,
      MI = 5,
      ML = 7,
      NGF = 8,
      SSIM = 9,
      DP = 10,
    };
    using Factory = SimilarityMeasureRegistry::Entry;
    using Creator = SimilarityMeasureRegistry::Creator;

    /// The registry shared by the process: empty until the plugin registers its measures; never emptied.
    static SimilarityMeasureRegistry& registry();

    /// Adds the measure class T under (mode, device). An empty creator constructs T from (image 1, image 2);
    /// the default configuration is always `T::defaultConfiguration`, the checks `T::inputRefusal` and
    /// `T::settingsRefusal` where T has them. False (logged) for a taken pair or a name or
    /// acronym of another mode. `available`, where given, says once, when first needed, whether the machine offers
    /// the measure (see `SimilarityMeasureRegistry::Entry::available`).
    template <class T>
    static bool registerSimilarityMeasure(Mode mode, Device device, std::string const& name, std::string const& acronym,
                                          Creator creator = {}, std::function<bool()> available = {})
    {
      if (!creator)
        creator = [](SharedImage* image1, SharedImage* image2) -> std::unique_ptr<SimilarityMeasureImpl>
        { return std::make_unique<T>(image1, image2); };
      Factory entry;
      entry.name = name;
      entry.acronym = acronym;
      entry.creator = std::move(creator);
      entry.available = std::move(available);
      entry.defaultConfiguration = [](Properties* properties) { T::defaultConfiguration(properties); };
      if constexpr (requires(ImageDescriptor const& d, MeasuredImageNames const& names) {
                      T::inputRefusal(d, d, names);
                    })
        entry.inputRefusal = &T::inputRefusal;
      if constexpr (requires(Properties const& p) { T::settingsRefusal(p); })
        entry.settingsRefusal = &T::settingsRefusal;
      return registry().add(mode, device, std::move(entry));
    }

    /// The registered modes, ascending.
    static std::vector<Mode> availableModes();
    /// The devices of a mode, CPU before GL; empty when the mode has none.
    static std::vector<Device> availableDevices(Mode mode);
    /// Display name and acronym of a mode's first entry; empty for an unregistered mode.
    static std::string name(Mode mode);
    static std::string acronym(Mode mode);

    /// Stores mode and device unchecked and fills the settings with the entry's defaults when there is one.
    SimilarityMeasureFactory(Mode mode, Device device);
    ~SimilarityMeasureFactory() override;

    Mode mode() const { return m_mode; }
    Device device() const { return m_device; }
    /// Selects a mode; keeps the device when the mode has it, else takes the mode's first device; then adds the
    /// measure's missing default keys to the settings. An unregistered mode keeps the device.
    void setMode(Mode mode);
    /// Selects a device of the current mode and adds its measure's missing default keys. A device the mode does
    /// not have is refused (false; "The current mode does not support the requested device" at debug level).
    bool setDevice(Device device);

    /// Reads "mode" (an acronym; unknown texts select nothing and are logged as an error), "device" (stored as it
    /// is; a number that names no device is logged as an error) and the sub-block "SimilarityMeasure" (merged into
    /// the settings, types and attributes taken from the defaults).
    void configure(Properties const* properties) override;
    /// Writes "mode", "device" and a copy of the settings as the sub-block "SimilarityMeasure"; a selection that
    /// cannot run puts its `selectionRefusal` into the attribute "refusal" of "mode".
    void configuration(Properties* properties) const override;

    /// The settings, merged into `properties`; with `onlyMeasureKeys` the keys that the selected measure's
    /// defaults do not define are removed from it.
    void similarityMeasureConfiguration(Properties* properties, bool onlyMeasureKeys) const;
    /// Merges `properties` into the settings; nothing for null.
    void configureSimilarityMeasure(Properties const* properties);
    Properties const& settings() const { return m_settings; }

    /// Why the measure of the current mode on `device` cannot take images like `image1` and `image2` (`weighted`:
    /// with weight images, which no CPU measure takes), calling them by `names`; empty when it can or the pair has
    /// no entry. A refusal of the pixel types names the measures that take them (`measuresTaking`): "NCC on the CPU
    /// cannot take a moving image of int32; it takes int8, uint8, int16, uint16 or float; MI on the CPU takes such
    /// images".
    std::string inputRefusal(Device device, ImageDescriptor const& image1, ImageDescriptor const& image2,
                             bool weighted, MeasuredImageNames const& names = {}) const;
    /// The descriptors of the images (image 1, image 2) that a measure of a mode would compare, as the caller
    /// prepares them for it (a registration filters the reference image for LC2).
    using MeasuredImages = std::function<std::pair<ImageDescriptor, ImageDescriptor>(int mode)>;
    /// `inputRefusal` for the images prepared for this mode, naming as alternatives the measures that take the
    /// images prepared for their own modes.
    std::string inputRefusal(Device device, MeasuredImages const& measured, bool weighted,
                             MeasuredImageNames const& names = {}) const;
    /// The registered measures that take images like these and run with their defaults, in words ("MI on
    /// the CPU takes such images", "SAD on the CPU and MI on the CPU take such images"); empty when none does.
    static std::string measuresTaking(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                      MeasuredImageNames const& names);
    /// The same with each measure judged on the images prepared for its mode.
    static std::string measuresTaking(MeasuredImages const& measured, MeasuredImageNames const& names);
    /// Why the selection cannot run whatever the images: no entry for the device, or settings the measure
    /// refuses (a learned measure without a model); empty when it can.
    std::string selectionRefusal() const;

    /// Weight images handed to every measure `generate` builds while either is set (not owned).
    virtual void setWeights(SharedImage const* weights1, SharedImage const* weights2);

    /// A new measure of the selection, configured with the settings (and given the weights), owned by the
    /// caller; none (logged: "No SimilarityMeasure registered for this Mode/Device combination") when the
    /// selection has no entry or its creator gives none. Exceptions of a measure's constructor pass through.
    std::unique_ptr<SimilarityMeasureImpl> generate(SharedImage* image1, SharedImage* image2) const;

  private:
    void updateSettings();
    SimilarityMeasureRegistry::Entry const* selectedEntry() const;

    Mode m_mode;
    Device m_device;
    Properties m_settings{"SimilarityMeasure"};
    SharedImage const* m_weights1 = nullptr;
    SharedImage const* m_weights2 = nullptr;
  };
} // namespace Tarvonix
