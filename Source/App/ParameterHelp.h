// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/data/DataList.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  class Data;
  class Properties;
} // namespace Tarvonix

namespace Tarvonix::App
{
  /// The parameters of an algorithm for `run ALGORITHM_ID --help`. An algorithm tells its parameters only once it
  /// exists, and it exists only on inputs it takes; so the help creates it on small blank placeholder inputs of the
  /// kinds the plugins take (volumes, 2-D images, sequences, meshes, point clouds), the first list it accepts.
  /// The placeholders live as long as this object, and so must the algorithm.
  class ParameterHelp
  {
  public:
    ParameterHelp();
    ~ParameterHelp();
    ParameterHelp(ParameterHelp const&) = delete;
    ParameterHelp& operator=(ParameterHelp const&) = delete;

    /// The algorithm created on the first placeholder list that it accepts; null when it takes none of them.
    std::unique_ptr<Algorithm> create(AlgorithmFactory::Descriptor const& descriptor) const;

    /// The tree a run of `algorithm` starts from on this machine: its own, with the measure devices that a run
    /// chooses under the OpenGL renderer `renderer` (empty without a context; see MeasureDevicePolicy) when the
    /// user sets none. `devices` receives one line per measure saying where it runs and why.
    static void startingTree(Algorithm& algorithm, std::string_view renderer, Properties& tree,
                             std::vector<std::string>& devices);

    /// One line per parameter of the tree and its blocks, as `--set` names it: "block/key (type) = value" and the
    /// values it allows when it does not allow every value of its type.
    static std::string describe(Properties const& tree);

  private:
    Data* keep(std::unique_ptr<Data> data);

    std::vector<std::unique_ptr<Data>> m_data;
    std::vector<DataList> m_lists;
  };
} // namespace Tarvonix::App
