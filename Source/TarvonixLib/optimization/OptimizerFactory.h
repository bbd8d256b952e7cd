// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class Optimizer;
  class Properties;

  /// Creates optimisers by number or from a configuration tree.
  ///
  /// Numbers: 0 to 43 are NLopt's algorithms (OptimizerNL, e.g. 34 BOBYQA, 0 DIRECT), 44 is OptimizerBFGS
  /// and 45 OptimizerXNES. A configuration tree is what `Optimizer::configuration` writes: the number
  /// under "type", the dimension under "dimension" and the settings.
  namespace OptimizerFactory
  {
    enum Type : int
    {
      BFGS = 44,
      XNES = 45,
    };

    /// A new optimiser of that number and dimension; none (with a warning) for unknown numbers or a
    /// negative dimension.
    TARVONIX_LIB_EXPORT std::unique_ptr<Optimizer> create(int type, int dimension);
    /// A new optimiser made from a tree: "type" (required) and "dimension" (default 0) choose it, then it
    /// configures itself from the tree. None, with a warning, when the tree names no known type.
    TARVONIX_LIB_EXPORT std::unique_ptr<Optimizer> create(Properties const& configuration);
    /// The configuration of a new optimiser of that number and dimension; empty for unknown numbers.
    TARVONIX_LIB_EXPORT Properties defaultConfiguration(int type, int dimension = 0);

    TARVONIX_LIB_EXPORT bool isValidType(int type);
    /// The numbers of the optimisers that can run, ascending: the valid ones less the NLopt algorithms that its
    /// build leaves out.
    TARVONIX_LIB_EXPORT std::vector<int> types();
    /// Display name of an optimiser kind; empty for unknown numbers.
    TARVONIX_LIB_EXPORT std::string name(int type);
    /// Short name of an optimiser kind, unique among them: NLopt's identifier without its "NLOPT_" ("LN_BOBYQA",
    /// "LD_LBFGS"), "BFGS" and "XNES" for the own ones; empty for unknown numbers.
    TARVONIX_LIB_EXPORT std::string shortName(int type);
  } // namespace OptimizerFactory
} // namespace Tarvonix
