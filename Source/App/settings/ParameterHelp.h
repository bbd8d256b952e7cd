// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/data/DataList.h"

#include <functional>
#include <memory>
#include <set>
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
  /// Placeholder inputs, on which an algorithm is created without input files: for `run ALGORITHM_ID --help` and
  /// `--print-config` without inputs. An algorithm tells its parameters only once it exists, and it exists only on
  /// inputs it takes; so it is created on small blank placeholder inputs of the kinds the plugins take (volumes,
  /// 2-D images, sequences, meshes, point clouds), the first list it accepts. Placeholders of another geometry
  /// (`Geometry::Other`) give the same algorithm the values it derives from the geometry of its inputs, so that a
  /// comparison tells which those are. The placeholders live as long as this object, and so must the algorithm.
  class ParameterHelp
  {
  public:
    /// The placeholders' geometry: 8³ (or 8² when planar) voxels of 1 mm at the origin, meshes and point clouds of
    /// 10 mm; or other sizes, spacings, positions and scales throughout.
    enum class Geometry
    {
      Plain,
      Other,
    };

    /// Whether an algorithm created on a placeholder list takes what else it is given (its settings).
    using Accept = std::function<bool(Algorithm&)>;

    /// An algorithm created on placeholders, and the list it was created on.
    struct Created
    {
      std::unique_ptr<Algorithm> algorithm; ///< null when it takes none of the lists
      std::size_t list = 0;                 ///< the list's place among the lists, the same in either geometry
      int inputCount = 0;                   ///< the number of placeholders in it
    };

    explicit ParameterHelp(Geometry geometry = Geometry::Plain);
    ~ParameterHelp();
    ParameterHelp(ParameterHelp const&) = delete;
    ParameterHelp& operator=(ParameterHelp const&) = delete;

    /// The algorithm created on the first placeholder list that it accepts and, when given, `accept` accepts it on
    /// (the next lists are tried when it does not). What the algorithm logs about the placeholders while it is
    /// created is not shown; what `accept` makes it log is.
    Created create(AlgorithmFactory::Descriptor const& descriptor, Accept const& accept = {}) const;

    /// One line per parameter of the tree and its blocks, as `--set` names it: "block/key (type) = value" and the
    /// values it allows when it does not allow every value of its type. The parameters of `fromInputs` show that
    /// their value comes from the inputs instead of the placeholders' value.
    static std::string describe(Properties const& tree, std::set<std::string> const& fromInputs = {});

  private:
    Data* keep(std::unique_ptr<Data> data);

    std::vector<std::unique_ptr<Data>> m_data;
    std::vector<DataList> m_lists;
  };
} // namespace Tarvonix::App
