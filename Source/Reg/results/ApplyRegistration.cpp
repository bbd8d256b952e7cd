// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/ApplyRegistration.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace Tarvonix
{
  namespace
  {
    /// The hashes the result looks for, as the results file stores them.
    std::string recordedHashes(RegistrationResults::Result const& result)
    {
      std::vector<std::string> hashes;
      for (auto const& r : result.dataResults)
        hashes.push_back(r.hash != 0 ? std::to_string(r.hash) : "none (\"" + r.name + "\")");
      return String::join(hashes, ", ");
    }

    /// The inputs' hashes, computed as a result records them; data that are no image set have none.
    std::string inputHashes(std::vector<Data*> const& data)
    {
      std::vector<std::string> hashes;
      for (Data const* item : data)
      {
        auto const* set = dynamic_cast<SharedImageSet const*>(item);
        std::string const hash = set ? std::to_string(DataHashAlgorithm::compute(*set)) : "none (not an image)";
        hashes.push_back(fmt::format("{} ({})", hash, item ? item->name() : ""));
      }
      return String::join(hashes, ", ");
    }
  } // namespace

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
    {
      Log::write(Log::Error, "", "The registration results hold no result to apply");
      return;
    }

    // An input that no image of the result matches would stay where it is while the run reports the result
    // applied: the run fails before it moves anything, naming the inputs that match none.
    std::vector<Data*> unmatched;
    for (Data* item : m_data)
      if (item && std::none_of(chosen->dataResults.begin(), chosen->dataResults.end(),
                               [item](RegistrationResults::DataResult const& r) { return r.data == item; }))
        unmatched.push_back(item);
    if (!unmatched.empty() && unmatched.size() < m_data.size())
    {
      Log::write(Log::Error, "",
                 "{} of registration result \"{}\" (images are recognised by a hash of their pixels and geometry): "
                 "the result records the hashes {}; {} {}",
                 unmatched.size() == 1 ? "An input matches no image" : "Inputs match no image", chosen->name,
                 recordedHashes(*chosen),
                 unmatched.size() == 1 ? "that input has the hash" : "those inputs have the hashes",
                 inputHashes(unmatched));
      setStatus(InvalidInput);
      return;
    }

    DataList const applied = chosen->apply();
    if (applied.empty())
    {
      // Nothing applied is a failure, not a run that leaves the inputs as they were and reports success.
      Log::write(Log::Error, "",
                 "No input matches an image of registration result \"{}\" (images are recognised by a hash of their "
                 "pixels and geometry): the result records the hashes {}; the inputs have the hashes {}",
                 chosen->name, recordedHashes(*chosen), inputHashes(m_data));
      setStatus(InvalidInput);
      return;
    }
    std::vector<std::string> names;
    for (Data* data : applied)
      names.push_back(data->name());
    Log::write(Log::Info, "", "Applied registration \"{}\" on data {}", chosen->name, String::join(names, "; "));
    setStatus(Success);
  }
} // namespace Tarvonix
