// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/settings/AlgorithmSettings.h"
#include "App/settings/ParameterHelp.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  class ParsedCommandLine;

  /// An algorithm configured from the command line without input files, for `run ALGORITHM_ID --help` and
  /// `--print-config`: created on the placeholders of `ParameterHelp`, the first list on which it takes its settings
  /// (`--config`, then each `--set`), so that a setting that selects a model shows that model's parameters. A twin
  /// created and configured alike on placeholders of another geometry tells which parameters the algorithm derives
  /// from its inputs (a free-form grid's region, a thin-plate spline's control points): those whose values differ.
  class PlaceholderAlgorithm
  {
  public:
    PlaceholderAlgorithm(AlgorithmFactory::Descriptor const& descriptor, ParsedCommandLine const& line);
    ~PlaceholderAlgorithm();
    PlaceholderAlgorithm(PlaceholderAlgorithm const&) = delete;
    PlaceholderAlgorithm& operator=(PlaceholderAlgorithm const&) = delete;

    /// The configured algorithm; null when no placeholders take it or it refused the settings on all that do.
    Algorithm* algorithm() const { return m_algorithm.get(); }
    /// The refusal of the settings on the first placeholders that take the algorithm when every one refused them;
    /// no message otherwise.
    CommandError const& error() const { return m_error; }
    /// What the settings warned of (see AlgorithmSettings::warnings).
    std::vector<std::string> const& warnings() const { return m_warnings; }
    /// The parameters that the settings set (see AlgorithmSettings::userKeys).
    std::set<std::string> const& userKeys() const { return m_userKeys; }
    /// The number of placeholder inputs the algorithm was created on; 0 for one that takes no inputs.
    int inputCount() const { return m_inputCount; }
    /// The paths of the parameters whose values the algorithm derives from its inputs ("FFD/Deformation/regionExtent").
    std::set<std::string> const& fromInputs() const { return m_fromInputs; }

  private:
    /// The parameters whose values differ between the trees `a` and `b`, or that only one of them has.
    static std::set<std::string> differences(Properties const& a, Properties const& b);

    ParameterHelp const m_placeholders;
    ParameterHelp const m_otherPlaceholders{ParameterHelp::Geometry::Other};
    std::unique_ptr<Algorithm> m_algorithm;
    CommandError m_error;
    std::vector<std::string> m_warnings;
    std::set<std::string> m_userKeys;
    int m_inputCount = 0;
    std::set<std::string> m_fromInputs;
  };
} // namespace Tarvonix::App
