// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/results/RegistrationResults.h"

#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/Signal.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/algorithms/ResultsRecorder.h"

#include <string>

namespace Tarvonix
{
  class DataModel;
  class Optimizer;

  /// Owns a registration-results model, stores it with its parameters (a workspace keeps it so), tracks the selected
  /// result and offers the operations the results panel runs on it. Every newly added result becomes the selected
  /// one.
  ///
  /// A tree with results ("Entry" blocks) replaces the results held; one without keeps them.
  ///
  /// Keys: "deformationStorageDir" (path, only stored), "restoreDeformationsByHashId" (bool, only stored),
  /// "selected" (index of the selected result, written only when one is selected) and the results block of the
  /// model ("Entry" blocks, "deformationFile").
  class TARVONIX_REG_EXPORT RegistrationResultsAlgorithm : public Algorithm,
                                                           public SignalReceiver,
                                                           public ResultsRecorder
  {
  public:
    RegistrationResultsAlgorithm();
    ~RegistrationResultsAlgorithm() override;

    /// Compatible only with an empty data list.
    static bool createCompatible(DataList const& data, Algorithm** out);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription() { return "no inputs: it works on a registration results file"; }

    void configure(Properties const* p) override;
    void configuration(Properties* p) const override;
    void compute() override;

    /// Where `configuration` writes the deformation images: a workspace sets "deformations.tvf" beside itself.
    /// Empty (the default) writes no data file, so that asking for the parameters leaves nothing behind; the tree
    /// then names the deformation file the results were configured from, so that it configures the same results.
    void setDeformationFile(Filesystem::Path file) { m_deformationFile = std::move(file); }

    RegistrationResults& results() { return m_results; }
    RegistrationResults const& results() const { return m_results; }
    int selected() const { return m_selected; }

    DataList setSelected(int index);
    DataList selectedData() const;
    RegistrationResults::DataResult const* getCurrentDataResult(Data const* data) const;
    void copyToClipboard(Data const* data, bool asParameters) const;
    bool setOnOtherData(Data const* data, DataList const& others, bool testOnly);
    int moveOtherResults(Data const* data, bool testOnly);
    bool add(DataList const& data, bool skipIfSameAsSelected, std::string const& name);
    /// Binds the results to the data the host holds; called after a workspace configured the algorithm.
    void resolveDataAfterConfigure(DataList const& allData);

    // ResultsRecorder, for front ends without the results panel
    int loadResultsFile(std::string const& file) override;
    bool recordResult(DataList const& data, std::string const& name) override;
    bool saveResultsFile(std::string const& file) const override;
    bool stageResultsFile(std::string const& file, std::string const& folder) const override;
    int resultCount() const override;

    /// A name for the result of a registration run by `optimizer`; empty when there is nothing to suggest.
    static std::string suggestedName(Optimizer const* optimizer);
    /// The same with the similarity at the start and at the result given: a registration whose optimiser followed
    /// an approximation of its measure reports the measure's own values.
    static std::string suggestedName(Optimizer const* optimizer, double first, double best);

  protected:
    /// The selected result, null when the selected index is out of range.
    RegistrationResults::Result const* selectedResult() const;

  private:
    Parameter<std::string> p_deformationStorageDir = {"deformationStorageDir", "", this};
    Parameter<bool> p_restoreDeformationsByHashId = {"restoreDeformationsByHashId", false, this};
    RegistrationResults m_results;
    int m_selected = -1;
    Filesystem::Path m_deformationFile;
    Filesystem::Path m_configuredDeformationFile; // absolute; where the last configured tree's images came from
  };
} // namespace Tarvonix
