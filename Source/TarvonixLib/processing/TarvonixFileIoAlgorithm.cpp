// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/TarvonixFileIoAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/DataSourceComponent.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/io/TarvonixFile.h"

namespace Tarvonix
{
  // Uses one class for both directions of file transfer, and the input list decides which one
  // runs. With an empty list, compute reads the file at location() and keeps the sets in m_output
  // until takeOutput moves them out; otherwise it writes the input images there and produces no
  // output.
  TarvonixFileIoAlgorithm::TarvonixFileIoAlgorithm(DataList const& data)
    : m_input(data)
  {
  }

  TarvonixFileIoAlgorithm::~TarvonixFileIoAlgorithm() = default;

  bool TarvonixFileIoAlgorithm::createCompatible(DataList const& data, Algorithm** out)
  {
    // An empty list passes as 0 == 0, which is the reading case; one item that is not an image
    // makes the counts differ.
    if (static_cast<int>(data.getImages().size()) != data.size())
      return false;
    // With a null out the call is a pure compatibility test and creates nothing.
    if (out)
      *out = new TarvonixFileIoAlgorithm(data);
    return true;
  }

  void TarvonixFileIoAlgorithm::compute()
  {
    // Cleared first, so a failed read cannot hand over sets of an earlier run.
    m_output.clear();
    if (m_input.empty())
    {
      TarvonixFile::ReadResult read = TarvonixFile::read(location());
      if (!read.ok())
      {
        Log::write(Log::Error, "IO.TarvonixFile", "{}", read.error);
        setStatus(Error);
        return;
      }
      Properties settings;
      configuration(&settings);
      int index = 0;
      for (auto& set : read.sets)
      {
        // index++ numbers the records 0, 1, 2 in file order, so each must be added before its set
        // is moved into m_output.
        set->components().getOrCreate<DataSourceComponent>().addSource(
            DataSourceComponent::fromFile(location(), ImageFiles::g_tarvonixFileReaderId, index++, settings));
        m_output.add(std::move(set));
      }
      setStatus(Success);
      return;
    }
    std::vector<SharedImageSet const*> sets;
    for (SharedImageSet* set : m_input.getImages())
      sets.push_back(set);
    if (std::string const error = TarvonixFile::write(sets, location()); !error.empty())
    {
      Log::write(Log::Error, "IO.TarvonixFile", "{}", error);
      setStatus(Error);
      return;
    }
    setStatus(Success);
  }

  OwningDataList TarvonixFileIoAlgorithm::takeOutput()
  {
    return std::move(m_output);
  }
} // namespace Tarvonix
