// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/DataSourceReader.h"

#include "Reg/results/ResultPaths.h"
#include "Reg/results/ResultsFileFormat.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/algorithms/IoAlgorithm.h"
#include "TarvonixLib/data/Data.h"

namespace Tarvonix
{
  namespace
  {
    // Turns a recorded data source into a loaded item through a chain of checks that each end in a
    // logged warning and a null result. The path is first made absolute, then the named reader is
    // created and questioned, and only then is the location compared with the results folder. The
    // reader opens the file in the last step, so a refused source costs no reading.
    constexpr std::string_view kDataSourceReaderCategory = ResultsFileFormat::g_category;
  } // namespace

  DataSourceReader::DataSourceReader(std::optional<Filesystem::Directory> resultsFolder,
                                     RegistrationResults::OutsideReadApproval approveOutside)
    : m_resultsFolder(std::move(resultsFolder))
    , m_approveOutside(std::move(approveOutside))
  {
  }

  std::unique_ptr<Data> DataSourceReader::read(RegistrationResults::DataSource const& source, Progress* progress) const
  {
    std::string const& text = source.info.path;
    if (ResultPaths::hasForeignScheme(text))
    {
      Log::write(Log::Warning, kDataSourceReaderCategory, "Not reading '{}': only local files are read", text);
      return nullptr;
    }
    Filesystem::Path path = Filesystem::Path(ResultPaths::removeFilePrefix(text)).makeNormalized();
    // A relative path counts from the results folder, so a results file moved together with its
    // data still finds them.
    if (!path.isAbsolute() && m_resultsFolder)
      path = *m_resultsFolder / path;
    path = path.makeAbsolute();

    std::string const& readerName = source.info.readerName;
    std::unique_ptr<IoAlgorithm> reader = FactoryRegistry::get().instantiateIoAlgorithm(readerName, DataList());
    if (!reader)
    {
      Log::write(Log::Warning, kDataSourceReaderCategory, "Cannot instantiate IO Algorithm {}", readerName);
      return nullptr;
    }
    if (reader->ioMode() != IoAlgorithm::Read)
    {
      Log::write(Log::Warning, kDataSourceReaderCategory, "Not reading '{}': {} does not read files", path.string(),
                 readerName);
      return nullptr;
    }
    if (!reader->supportsFile(path.string()))
    {
      Log::write(Log::Warning, kDataSourceReaderCategory, "Not reading '{}': {} does not read files of this type",
                 path.string(), readerName);
      return nullptr;
    }
    // Approval is asked for last, so nobody is asked about a file that the earlier checks refuse
    // anyway. An empty callback counts as a refusal, and without a results folder the location is
    // not checked at all.
    if (m_resultsFolder && !ResultPaths::isInside(path, *m_resultsFolder) &&
        !(m_approveOutside && m_approveOutside(path.string())))
    {
      Log::write(Log::Warning, kDataSourceReaderCategory,
                 "Not reading '{}': it lies outside the folder of the results file and reading it was not approved",
                 path.string());
      return nullptr;
    }

    reader->setProgress(progress);
    reader->setLocation(path.string());
    reader->compute();
    reader->setProgress(nullptr);
    OwningDataList output = reader->takeOutput();
    // Only the item at the recorded index leaves the list; the others the reader produced go with
    // `output`.
    return output.extractItem(source.info.indexInFile);
  }
} // namespace Tarvonix
