// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResultsAlgorithm.h"

#include "Reg/results/ResultsFileFormat.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/PoseIO.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include <fmt/format.h>

namespace Tarvonix
{
  // Keeps a list of stored registration results behind an algorithm that takes no input data, with
  // one result selected at a time. Adding a result moves the selection to it through a signal, and
  // the query, clipboard and transfer methods all start from the selected result. The compute step
  // does no work; poses change when a result is selected or transferred. Records read from a
  // property tree or a file must first be bound to loaded data, so resolving comes after
  // configuring or loading and before selecting.
  RegistrationResultsAlgorithm::RegistrationResultsAlgorithm()
  {
    m_results.resultAdded.connect(this, [this](int index) { m_selected = index; });
  }

  RegistrationResultsAlgorithm::~RegistrationResultsAlgorithm() = default;

  bool RegistrationResultsAlgorithm::createCompatible(DataList const& data, Algorithm** out)
  {
    // Only an empty data list is accepted; with a null `out` the call just answers whether it
    // would be.
    if (!data.empty())
      return false;
    if (out)
      *out = new RegistrationResultsAlgorithm();
    return true;
  }

  void RegistrationResultsAlgorithm::configure(Properties const* p)
  {
    if (!p)
      return;
    Algorithm::configure(p);
    // Read after the results: adding them selects each in turn, which must not override the stored selection (nor,
    // without one, the current selection).
    int selected = m_selected;
    p->param("selected", selected);
    std::string deformationFile;
    // Made absolute at once, so a later change of working directory can't make the stored path
    // mean another file.
    if (p->param("deformationFile", deformationFile) && !deformationFile.empty())
      m_configuredDeformationFile = Filesystem::Path(deformationFile).makeAbsolute();
    // A tree with results holds all of them, as `configuration` writes them: taking such a tree again (a front end
    // changing one setting) must replace them, not add each a second time.
    if (!p->subPropertiesAll("Entry").empty())
      m_results.clear();
    m_results.configure(*p, std::nullopt);
    // Undoes the selection changes made by the signal while results were added. The index is not
    // checked here; `selectedResult` does that on use.
    m_selected = selected;
  }

  void RegistrationResultsAlgorithm::configuration(Properties* p) const
  {
    if (!p)
      return;
    Algorithm::configuration(p);
    // A negative selection is left out, so a reader of the tree keeps the selection it already
    // has.
    if (m_selected >= 0)
      p->setParam("selected", m_selected);
    m_results.configuration(*p, m_deformationFile);
    // Without an output file of its own, the configured path is handed back, so reading and
    // writing a tree keeps its reference to the deformation images.
    if (m_deformationFile.isEmpty() && !m_configuredDeformationFile.isEmpty())
      ResultsFileFormat::setPathParam(*p, "deformationFile", m_configuredDeformationFile.string());
  }

  void RegistrationResultsAlgorithm::compute()
  {
    setStatus(Success);
  }

  RegistrationResults::Result const* RegistrationResultsAlgorithm::selectedResult() const
  {
    // `m_selected` can hold any integer, since `configure` and `setSelected` store it unchecked.
    // With two results, -1 and 2 both give null here.
    if (m_selected < 0 || m_selected >= static_cast<int>(m_results.results.size()))
      return nullptr;
    // Points into the vector, so it must not be kept across adding, removing or clearing results.
    return &m_results.results[static_cast<std::size_t>(m_selected)];
  }

  DataList RegistrationResultsAlgorithm::setSelected(int index)
  {
    m_selected = index;
    return m_results.apply(index);
  }

  DataList RegistrationResultsAlgorithm::selectedData() const
  {
    RegistrationResults::Result const* result = selectedResult();
    return result ? result->getData() : DataList();
  }

  RegistrationResults::DataResult const* RegistrationResultsAlgorithm::getCurrentDataResult(Data const* data) const
  {
    RegistrationResults::Result const* result = selectedResult();
    return result ? result->getDataResult(data) : nullptr;
  }

  void RegistrationResultsAlgorithm::copyToClipboard(Data const* data, bool asParameters) const
  {
    RegistrationResults::DataResult const* dataResult = getCurrentDataResult(data);
    if (!dataResult)
      return;
    if (!asParameters)
    {
      PoseIO::poseToClipboard(dataResult->pose);
      return;
    }
    // Elements 0 to 11 are read below, in four groups of three.
    std::vector<double> const p = Pose::matToAffine(dataResult->pose, false);
    PoseIO::affineToClipboard({p[0], p[1], p[2]}, {p[3], p[4], p[5]}, {p[6], p[7], p[8]}, {p[9], p[10], p[11]});
  }

  bool RegistrationResultsAlgorithm::setOnOtherData(Data const* data, DataList const& others, bool testOnly)
  {
    RegistrationResults::DataResult const* dataResult = getCurrentDataResult(data);
    if (!dataResult || others.empty())
      return false;
    for (Data* other : others)
    {
      // One item of another modality or kind, or `data` itself, ends the call with false. A
      // `testOnly` call checks the list without changing any item; otherwise checking and applying
      // go item by item.
      if (other == data || other->modality() != data->modality() || other->kind() != data->kind())
        return false;
      if (!testOnly)
        dataResult->applyOnData(*other);
    }
    return true;
  }

  // Brings `data` to its selected pose in the other results while keeping each result's relative
  // placement. For pure shifts along one axis: if the selected result has `data` at 10 and another
  // has it at 4 with a second item at 6, that result ends with 10 and 12. Returns the number of
  // results concerned.
  int RegistrationResultsAlgorithm::moveOtherResults(Data const* data, bool testOnly)
  {
    RegistrationResults::DataResult const* selectedDataResult = getCurrentDataResult(data);
    if (!selectedDataResult || m_results.results.size() < 2)
      return 0;
    // The selected data result is copied: moving the other results must not read it through a stale pointer.
    RegistrationResults::DataResult const selected = *selectedDataResult;
    int count = 0;
    for (std::size_t i = 0; i < m_results.results.size(); ++i)
    {
      if (static_cast<int>(i) == m_selected)
        continue;
      RegistrationResults::Result& other = m_results.results[i];
      std::vector<Data*> present;
      bool qualifies = false;
      for (auto const& r : other.dataResults)
      {
        if (r.data)
          present.push_back(r.data);
        // The poses are compared exactly, so even a rounding difference makes a result qualify.
        if (r.data == data && r.pose != selected.pose)
          qualifies = true;
      }
      if (!qualifies)
        continue;
      // Counted before the `testOnly` exit, so a test reports how many results a real run would
      // move.
      ++count;
      if (testOnly)
        continue;
      // Puts the items at this result's own poses first; linking them from wherever they stood
      // would carry over the wrong relative placement.
      other.apply();
      {
        // The block limits the link to this one result. A link still alive in the next round would
        // drag items along while that result's poses are applied.
        LinkPose const link(present);
        selected.applyOnData(*const_cast<Data*>(data)); // the linked data follow
        // Reads the moved poses back into the records; until then only the data have changed, not
        // the stored result.
        for (auto& r : other.dataResults)
          if (r.data)
            r.pose = RegistrationResults::getRegistrationMatrix(r.data);
      }
    }
    // The loop leaves the data at the poses of the last result it moved, so the selected result is
    // put back on them.
    if (!testOnly && count > 0)
      m_results.apply(m_selected);
    return count;
  }

  bool RegistrationResultsAlgorithm::add(DataList const& data, bool skipIfSameAsSelected, std::string const& name)
  {
    // The comparison uses the data's present state, so an item moved since the selected result was
    // recorded leads to a new entry.
    if (skipIfSameAsSelected)
      if (RegistrationResults::Result const* result = selectedResult(); result && result->isTheSame(data))
        return false;
    m_results.add(data, name, false, Properties());
    return true;
  }

  void RegistrationResultsAlgorithm::resolveDataAfterConfigure(DataList const& allData)
  {
    m_results.resolveData(allData);
  }

  int RegistrationResultsAlgorithm::loadResultsFile(std::string const& file)
  {
    return m_results.load(file);
  }

  bool RegistrationResultsAlgorithm::recordResult(DataList const& data, std::string const& name)
  {
    // `add` returns true even when the container takes nothing, so success is judged by the growth
    // of the list.
    std::size_t const before = m_results.results.size();
    add(data, false, name);
    if (m_results.results.size() == before)
      return false;
    // A second result under one name is kept (it records other data or another state), but a user who reuses a name
    // should know that applying it chooses between them.
    std::string const& recorded = m_results.results.back().name;
    std::vector<std::string> earlier;
    // Stops before the last entry, which is the new one. With names A, B, A, `earlier` holds "0"
    // and the warning gives selected=2 for the new result.
    for (std::size_t i = 0; i + 1 < m_results.results.size(); ++i)
      if (m_results.results[i].name == recorded)
        earlier.push_back(std::to_string(i));
    if (!earlier.empty())
      Log::write(Log::Warning, "",
                 "The results file holds a result named \"{}\" already (selected={}); the new one is selected={}. "
                 "Applying the file chooses the result that records the inputs (the first of them when several do); "
                 "--set selected=K chooses one",
                 recorded, String::join(earlier, ", "), m_results.results.size() - 1);
    return true;
  }

  bool RegistrationResultsAlgorithm::saveResultsFile(std::string const& file) const
  {
    return m_results.save(file, true);
  }

  bool RegistrationResultsAlgorithm::stageResultsFile(std::string const& file, std::string const& folder) const
  {
    return m_results.save(file, true, Filesystem::Directory(folder));
  }

  int RegistrationResultsAlgorithm::resultCount() const
  {
    return static_cast<int>(m_results.results.size());
  }

  std::string RegistrationResultsAlgorithm::suggestedName(Optimizer const* optimizer)
  {
    // Checked here as well as in the overload, because the optimizer is read to form the
    // arguments.
    if (!optimizer)
      return {};
    return suggestedName(optimizer, optimizer->firstValue(), optimizer->bestValue());
  }

  std::string RegistrationResultsAlgorithm::suggestedName(Optimizer const* optimizer, double first, double best)
  {
    // A status of 2 or more gives an empty name, the same as no optimizer.
    if (!optimizer || optimizer->status() >= 2)
      return {};
    double const error = optimizer->error(0);
    // An error of exactly zero is left out of the name. Values 0.5 and 0.75 give "Similarity 0.5 >
    // 0.75", where the sign separates first from best and compares nothing; an error of 1.2345
    // would put "Error 1.23" in front.
    if (error == 0.0)
      return fmt::format("Similarity {0:.5} > {1:.5}", first, best);
    return fmt::format("Error {0:.3}, similarity {1:.5} > {2:.5}", error, first, best);
  }
} // namespace Tarvonix
