// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/ApplyRegistration.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/data/Data.h"

namespace Tarvonix
{
  ApplyRegistration::ApplyRegistration(std::vector<Data*> const& data)
    : m_data(data)
  {
  }

  ApplyRegistration::~ApplyRegistration() = default;

  bool ApplyRegistration::createCompatible(DataList const& data, Algorithm** out)
  {
    if (data.empty())
      return false;
    if (out)
      *out = new ApplyRegistration(data.getAll());
    return true;
  }

  void ApplyRegistration::compute()
  {
    setStatus(IncompleteInput);
    RegistrationResults& model = results();
    model.resolveData(DataList(m_data));

    RegistrationResults::Result const* chosen = selectedResult();
    if (!chosen)
    {
      // The result with the most data results; the earliest one on ties.
      for (auto const& result : model.results)
        if (!result.dataResults.empty() && (!chosen || result.dataResults.size() > chosen->dataResults.size()))
          chosen = &result;
    }
    if (!chosen)
      return;

    DataList const applied = chosen->apply();
    if (applied.empty())
      Log::write(Log::Warning, "", "No registration could be applied");
    else
    {
      std::vector<std::string> names;
      for (Data* data : applied)
        names.push_back(data->name());
      Log::write(Log::Info, "", "Applied registration \"{}\" on data {}", chosen->name, String::join(names, "; "));
    }
    setStatus(Success);
  }
} // namespace Tarvonix
