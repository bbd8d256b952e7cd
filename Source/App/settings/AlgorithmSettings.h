// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <set>
#include <string>
#include <vector>

namespace Tarvonix
{
  class Algorithm;
  class Properties;
} // namespace Tarvonix

namespace Tarvonix::App
{
  class ParsedCommandLine;

  /// A refusal of the command line: the exit code and the message; no message when all is well.
  struct CommandError
  {
    int code = 0;
    std::string message;
  };

  /// Configures an algorithm from the command line: its own tree with the parameter file (`--config`) merged in,
  /// then every `--set` in the order given. After the file and after each setting the algorithm takes the tree and
  /// its tree is read again, so that a setting may name a block that an earlier one created: `--set Mode=FFD --set
  /// FFD/smoothness=0.1` reaches the free-form model that the first setting selected. Each setting is judged against
  /// the tree as it stands then.
  ///
  /// The parameter file may also be a workspace, such as a registration results file: its algorithm block is used
  /// (see WorkspaceFile).
  ///
  /// Refusals: a value outside a parameter's allowed set or range, a key or block the tree does not have (naming the
  /// nearest keys it has), a model the command line cannot run and a malformed setting (exit code 2); a parameter
  /// file that cannot be read, with the reader's reason (3); an error the algorithm logs while it takes the tree, with
  /// the keys it names written as `--set` takes them (2).
  /// A parameter file is judged as the settings are, against the tree as the algorithm reports it after taking the
  /// file: a key the tree lacks is refused, and so is the tree of another algorithm (named on its root, as
  /// `--print-config` writes it, or told by most of its keys being unknown). Only the block of a model or choice
  /// that the file does not select draws a warning instead: an edited file that switched its model keeps it.
  ///
  /// For a results algorithm (ResultsRecorder), "selected" is the index of the result to apply, judged against the
  /// number of results it holds after the file.
  class AlgorithmSettings
  {
  public:
    AlgorithmSettings(Algorithm& algorithm, std::string algorithmId);

    /// Applies the file and the settings of `line`; the error names what was refused.
    CommandError apply(ParsedCommandLine const& line);
    /// The parameters that `apply` set as the user asked, as paths ("FFD/SimilarityMeasureFactory/device"): every
    /// parameter of the file and every `--set` key.
    std::set<std::string> const& userKeys() const { return m_userKeys; }
    /// What `apply` found in the parameter file and the user should be told, though it took the file: a newer
    /// format, the block of a model the file does not select.
    std::vector<std::string> const& warnings() const { return m_warnings; }

  private:
    /// Sets "block/key=value" in `tree` (the algorithm's current tree); the error text, or empty.
    std::string setInto(Properties& tree, std::string const& assignment);
    /// Judges the values of the parameter file `file` against the algorithm's tree after it took them; refuses the
    /// file's keys that the tree lacks, but warns of those in the block of a model the file does not select.
    CommandError checkFileAgainstAlgorithm(Properties const& file, std::string const& fileName);
    /// The id of the other algorithm whose configuration `file` is, as its root's name says; empty when the name is
    /// this algorithm's or no algorithm's.
    std::string otherAlgorithmOf(Properties const& file) const;
    /// Hands `tree` to the algorithm; the error names the settings it refused.
    CommandError configure(Properties const& tree);

    Algorithm& m_algorithm;
    std::string m_id;
    std::set<std::string> m_userKeys;
    std::vector<std::string> m_warnings;
    /// Whether `apply` was given a --config file (a results algorithm's results come only from one).
    bool m_configGiven = false;
  };
} // namespace Tarvonix::App
