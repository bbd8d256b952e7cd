// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>

#include <algorithm>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* g_noEntry = "No SimilarityMeasure registered for this Mode/Device combination";

    std::string deviceName(Device device)
    {
      // This is the wording for messages; configuration() writes GL for the same device. Any value
      // other than CPU reads as GPU, including an unknown number that configure() has stored.
      return device == Device::CPU ? "CPU" : "GPU";
    }
  } // namespace

  SimilarityMeasureRegistry& SimilarityMeasureFactory::registry()
  {
    // Created empty on first use; lives until the library is unloaded, past any factory.
    static SimilarityMeasureRegistry registry;
    return registry;
  }

  std::vector<SimilarityMeasureFactory::Mode> SimilarityMeasureFactory::availableModes()
  {
    std::vector<Mode> modes;
    for (int mode : registry().modes())
      modes.push_back(static_cast<Mode>(mode));
    return modes;
  }

  std::vector<Device> SimilarityMeasureFactory::availableDevices(Mode mode)
  {
    return registry().devices(mode);
  }

  std::string SimilarityMeasureFactory::name(Mode mode)
  {
    return registry().name(mode);
  }

  std::string SimilarityMeasureFactory::acronym(Mode mode)
  {
    return registry().acronym(mode);
  }

  SimilarityMeasureFactory::SimilarityMeasureFactory(Mode mode, Device device)
    : m_mode(mode)
    , m_device(device)
  {
    // An unregistered combination leaves the settings empty and is no error yet:
    // selectionRefusal() words it, and generate() returns null for it.
    if (auto const* entry = selectedEntry())
      entry->defaultConfiguration(&m_settings);
  }

  SimilarityMeasureFactory::~SimilarityMeasureFactory() = default;

  SimilarityMeasureRegistry::Entry const* SimilarityMeasureFactory::selectedEntry() const
  {
    return registry().find(m_mode, m_device);
  }

  void SimilarityMeasureFactory::updateSettings()
  {
    // Fills in what the selected measure needs and removes nothing. Keys of a measure selected
    // earlier stay behind, which is why similarityMeasureConfiguration() can filter them.
    auto const* entry = selectedEntry();
    if (!entry)
      return;
    Properties defaults;
    entry->defaultConfiguration(&defaults);
    for (auto const& parameter : defaults.entries())
    {
      // A key that reads as a number is kept with its value (bools read as 0 or 1).
      int present = 0;
      if (m_settings.param(parameter.key, present))
        continue;
      // The default is stored as text, so its type and attributes have to be set separately
      // afterwards.
      m_settings.setParam(parameter.key, PropertiesDetail::toText(parameter.value));
      m_settings.setParamType(parameter.key, parameter.type);
      m_settings.setParamAttributes(parameter.key, parameter.attributes);
    }
  }

  void SimilarityMeasureFactory::setMode(Mode mode)
  {
    // The mode has to be stored first, because setDevice() checks the device against m_mode.
    m_mode = mode;
    std::vector<Device> const devices = availableDevices(mode);
    // The present device is kept if the new mode supports it; otherwise the mode's first device
    // takes over. A mode without devices leaves the device alone.
    if (!devices.empty() && std::find(devices.begin(), devices.end(), m_device) == devices.end())
      setDevice(devices.front());
    // Needed for the case where the device stays, as setDevice() has then not run and the new
    // mode's defaults are still missing.
    updateSettings();
  }

  bool SimilarityMeasureFactory::setDevice(Device device)
  {
    // A refused device leaves both the selection and the settings as they were.
    std::vector<Device> const devices = availableDevices(m_mode);
    if (std::find(devices.begin(), devices.end(), device) == devices.end())
    {
      Log::write(Log::Debug, "", "The current mode does not support the requested device");
      return false;
    }
    m_device = device;
    updateSettings();
    return true;
  }

  void SimilarityMeasureFactory::configure(Properties const* properties)
  {
    if (!properties)
      return;
    std::string modeText;
    // The mode is read before the device because setMode() may switch the device, and a device
    // given explicitly has to have the last word.
    if (properties->param("mode", modeText))
    {
      std::vector<Mode> const modes = availableModes();
      auto const match = std::find_if(modes.begin(), modes.end(), [&](Mode mode) { return acronym(mode) == modeText; });
      // An unknown acronym is logged and skipped; the device and the settings block are still
      // read.
      if (match != modes.end())
        setMode(*match);
      else
        Log::write(Log::Error, "", "Unknown similarity measure '{}'; keeping {}", modeText, acronym(m_mode));
    }
    int device = 0;
    if (properties->param("device", device))
    {
      // Assigned directly, unlike in setDevice(), so a combination without a measure is kept and
      // not dropped. If the mode runs on the GPU alone and 0 is given, the CPU stays selected and
      // selectionRefusal() can name the conflict.
      m_device = static_cast<Device>(device);
      // An unknown number is logged but stays stored.
      if (m_device != Device::CPU && m_device != Device::GL)
        Log::write(Log::Error, "", "Unknown device {} for the similarity measure (0 CPU, 1 GL)", device);
    }
    // The block is looked up under the name that configuration() writes it with. It comes last
    // because the entry used below depends on the mode and device just read.
    if (Properties const* block = properties->subProperties(m_settings.name()))
    {
      m_settings.copyFrom(*block, Properties::Merge);
      if (auto const* entry = selectedEntry())
      {
        Properties defaults;
        entry->defaultConfiguration(&defaults);
        // Type and attributes come from the measure's defaults, whatever the block brought along.
        // Keys the measure does not know are left as they are.
        for (std::string const& key : m_settings.keys())
        {
          if (!defaults.hasParam(key))
            continue;
          m_settings.setParamType(key, defaults.paramType(key));
          m_settings.setParamAttributes(key, defaults.paramAttributes(key));
        }
      }
    }
  }

  void SimilarityMeasureFactory::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    // Stored as the acronym, the form configure() compares with, so a written configuration can be
    // read back.
    properties->setParam("mode", acronym(m_mode));
    properties->setParamType("mode", PropertiesDetail::Choice);
    std::vector<Mode> const modes = availableModes();
    if (!modes.empty())
    {
      std::string values;
      // The separator goes in front of all but the first name, giving for instance 'NCC,SSD'.
      for (Mode mode : modes)
        values += (values.empty() ? "" : ",") + acronym(mode);
      properties->setParamAttributes("mode", "values: '" + values + "'");
    }
    properties->setParam("device", static_cast<int>(m_device));
    properties->setParamAttribute("device", "values", "CPU, GL");
    // Users say GPU for what the device names after its interface.
    properties->setParamAttribute("device", "aliases", "GPU=GL");
    // Front ends that choose the device for the user need to know which devices the selected measure has.
    std::string devices;
    // Written with the same names as the "values" attribute above, CPU and GL, so that a reader
    // can match the two lists.
    for (Device device : availableDevices(m_mode))
      devices += std::string(devices.empty() ? "" : ", ") + (device == Device::CPU ? "CPU" : "GL");
    properties->setParamAttribute("device", "devicesOfMode", devices);
    properties->addSubProperties(m_settings.name(), m_settings);
    // The attribute is set only when there is a refusal, so its presence alone tells that the
    // selection cannot run.
    if (std::string const refusal = selectionRefusal(); !refusal.empty())
      properties->setParamAttribute("mode", "refusal", refusal);
  }

  std::string SimilarityMeasureFactory::inputRefusal(Device device, ImageDescriptor const& image1,
                                                     ImageDescriptor const& image2, bool weighted,
                                                     MeasuredImageNames const& names) const
  {
    // The descriptors are the same for whatever mode is asked about, so the callback ignores its
    // argument.
    return inputRefusal(device, [&](int) { return std::pair{image1, image2}; }, weighted, names);
  }

  std::string SimilarityMeasureFactory::inputRefusal(Device device, MeasuredImages const& measured, bool weighted,
                                                     MeasuredImageNames const& names) const
  {
    // The descriptors are asked for by mode, as the images a measure gets to see may differ from
    // one mode to another.
    auto const [image1, image2] = measured(m_mode);
    auto const* entry = registry().find(m_mode, device);
    // A combination without an entry is not a matter of the images; for the selected device,
    // selectionRefusal() reports it.
    if (!entry)
      return {};
    // Checked before the entry's own test, so it also holds for measures that bring no
    // inputRefusal.
    if (weighted && device == Device::CPU)
      return fmt::format("{} on the CPU takes no weight images", acronym(m_mode));
    if (!entry->inputRefusal)
      return {};
    std::string refusal = entry->inputRefusal(image1, image2, names);
    if (refusal.empty())
      return refusal;
    // Refused for the pixel types alone: say which measures take images of these types.
    ImageDescriptor asFloat1 = image1;
    ImageDescriptor asFloat2 = image2;
    asFloat1.pixelType = PixelType::Float;
    asFloat2.pixelType = PixelType::Float;
    // Asking again with both types set to Float isolates the cause: if the refusal disappears, the
    // types alone were to blame and naming other measures helps. DP's refusal of two one-channel
    // images would remain, and no list is added.
    if (entry->inputRefusal(asFloat1, asFloat2, names).empty())
      if (std::string const takers = measuresTaking(measured, names); !takers.empty())
        refusal += "; " + takers;
    return refusal;
  }

  std::string SimilarityMeasureFactory::measuresTaking(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                                       MeasuredImageNames const& names)
  {
    return measuresTaking([&](int) { return std::pair{image1, image2}; }, names);
  }

  std::string SimilarityMeasureFactory::measuresTaking(MeasuredImages const& measured, MeasuredImageNames const& names)
  {
    std::vector<std::string> takers;
    for (int const mode : registry().modes())
      for (Device device : registry().devices(mode))
      {
        // The search covers all registered modes and devices, not just the selected ones, so the
        // list can name the same measure on another device.
        auto const* entry = registry().find(mode, device);
        // Without defaults there is nothing to judge the settings by, so such an entry is passed
        // over.
        if (!entry || !entry->defaultConfiguration)
          continue;
        auto const [image1, image2] = measured(mode);
        if (entry->inputRefusal && !entry->inputRefusal(image1, image2, names).empty())
          continue;
        // A measure that cannot run with its defaults (a learned measure without a model) is no alternative.
        Properties defaults;
        entry->defaultConfiguration(&defaults);
        if (entry->settingsRefusal && !entry->settingsRefusal(defaults).empty())
          continue;
        takers.push_back(fmt::format("{} on the {}", entry->acronym, deviceName(device)));
      }
    if (takers.empty())
      return {};
    std::string list = takers.front();
    // Three entries read "A, B and C", two read "A and B"; the last one gets "and" in place of the
    // comma.
    for (std::size_t i = 1; i < takers.size(); ++i)
      list += (i + 1 == takers.size() ? " and " : ", ") + takers[i];
    // The verb follows the number: one entry "takes", several "take" such images.
    return fmt::format("{} {} such images", list, takers.size() == 1 ? "takes" : "take");
  }

  std::string SimilarityMeasureFactory::selectionRefusal() const
  {
    auto const* entry = selectedEntry();
    // Without an entry, the message lists the devices the mode does have, or "no device" for a
    // mode that is not registered at all.
    if (!entry)
    {
      std::string devices;
      for (Device device : availableDevices(m_mode))
        devices += (devices.empty() ? "" : ", ") + deviceName(device);
      return fmt::format("{} has no measure on the {} (it runs on: {})", acronym(m_mode), deviceName(m_device),
                         devices.empty() ? std::string("no device") : devices);
    }
    // Judged by the current settings, whereas measuresTaking() judges other measures by their
    // defaults. An entry without this test has nothing to object to.
    return entry->settingsRefusal ? entry->settingsRefusal(m_settings) : std::string();
  }

  void SimilarityMeasureFactory::similarityMeasureConfiguration(Properties* properties, bool onlyMeasureKeys) const
  {
    if (!properties)
      return;
    properties->copyFrom(m_settings, Properties::Merge);
    auto const* entry = selectedEntry();
    // Without an entry there is no list of the measure's own keys, so nothing is filtered.
    if (!onlyMeasureKeys || !entry)
      return;
    Properties defaults;
    entry->defaultConfiguration(&defaults);
    std::vector<std::string> foreign;
    // The foreign keys are collected first and removed afterwards, so none disappears while the
    // keys are being walked.
    for (std::string const& key : properties->keys())
    {
      int number = 0;
      std::string text;
      // Whether a key belongs to the measure is tried both as a number and as text, because a text
      // default such as a file name does not read as an int.
      if (!defaults.param(key, number) && !defaults.param(key, text))
        foreign.push_back(key);
    }
    // This also removes foreign keys that `properties` held before the call, not just those merged
    // in from the settings.
    for (std::string const& key : foreign)
      properties->removeParam(key);
  }

  void SimilarityMeasureFactory::configureSimilarityMeasure(Properties const* properties)
  {
    // Merged without checking keys or values; they reach the measure when generate() configures
    // it.
    if (properties)
      m_settings.copyFrom(*properties, Properties::Merge);
  }

  void SimilarityMeasureFactory::setWeights(SharedImage const* weights1, SharedImage const* weights2)
  {
    // The bare pointers are kept, not copies, so the weight images have to outlive the generate()
    // calls that use them.
    m_weights1 = weights1;
    m_weights2 = weights2;
  }

  std::unique_ptr<SimilarityMeasureImpl> SimilarityMeasureFactory::generate(SharedImage* image1,
                                                                            SharedImage* image2) const
  {
    auto const* entry = selectedEntry();
    std::unique_ptr<SimilarityMeasureImpl> measure;
    // A missing entry, an entry without a creator and a creator that returns null all end in the
    // same message and a null result.
    if (entry && entry->creator)
      measure = entry->creator(image1, image2);
    if (!measure)
    {
      Log::write(Log::Error, "", "{}", g_noEntry);
      return nullptr;
    }
    // The measure gets all the settings, including keys left over from measures selected earlier.
    measure->configure(&m_settings);
    // One weight image is enough for the call, and the other is then passed as null. With neither,
    // the measure keeps the state it was constructed with, for DP a normaliser of 1.
    if (m_weights1 || m_weights2)
      measure->setWeights(m_weights1, m_weights2);
    return measure;
  }
} // namespace Tarvonix
