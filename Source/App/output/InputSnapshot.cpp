// SPDX-License-Identifier: Apache-2.0
#include "App/output/InputSnapshot.h"

#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <fmt/format.h>

#include <typeinfo>

namespace Tarvonix::App
{
  // Captures the state of a set as values that the defaulted comparison can check one by one. `of`
  // walks the frames in index order, then reads the set itself, and sends both levels of
  // components through `componentTexts`, which gives one text per component in list order. Null
  // components are skipped and leave no trace.
  std::vector<std::string> InputSnapshot::componentTexts(DataComponentList const& components)
  {
    std::vector<std::string> texts;
    for (int i = 0; i < components.size(); ++i)
    {
      DataComponentBase const* component = components.at(i);
      if (!component)
        continue;
      if (std::string const id = component->id(); !id.empty())
      {
        Properties description;
        component->configuration(description);
        texts.push_back(id + "\n" + PropertiesIO::toXMLString(description, PropertiesIO::Compact));
      }
      else
        texts.push_back(fmt::format("{} at {}", typeid(*component).name(), static_cast<void const*>(component)));
    }
    return texts;
  }

  InputSnapshot InputSnapshot::of(SharedImageSet const& set)
  {
    InputSnapshot snapshot;
    for (int i = 0; i < set.size(); ++i)
    {
      SharedImage const* frame = set.get(i);
      Deformation const* deformation = frame->deformation();
      // The pointer is kept beside the count because 0 is stored both for no deformation and for
      // one whose count is 0.
      snapshot.m_frames.push_back({frame->matrix(), deformation, deformation ? deformation->changeCount() : 0,
                                   componentTexts(set.elementwiseComponents().element(i))});
    }
    snapshot.m_selection = set.selection();
    snapshot.m_properties = set.properties();
    snapshot.m_components = componentTexts(set.components());
    return snapshot;
  }
} // namespace Tarvonix::App
