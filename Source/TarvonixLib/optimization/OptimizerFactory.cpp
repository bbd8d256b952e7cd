// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/OptimizerFactory.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/optimization/OptimizerBFGS.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/optimization/OptimizerXNES.h"

namespace Tarvonix::OptimizerFactory
{
  namespace
  {
    constexpr char const* kOptimizerFactoryCategory = "OptimizerFactory";
  }

  // The own optimisers follow NLopt's numbers directly.
  static_assert(BFGS == 44 && XNES == BFGS + 1);

  bool isValidType(int type)
  {
    // Valid does not mean available: `types` lists only those NLopt algorithms that also pass
    // `isAvailable`.
    return OptimizerNL::isValidAlgorithm(type) || type == BFGS || type == XNES;
  }

  std::vector<int> types()
  {
    std::vector<int> result;
    for (int type = 0; type < OptimizerNL::numberOfAlgorithms(); ++type)
      if (OptimizerNL::isAvailable(type))
        result.push_back(type);
    result.push_back(BFGS);
    result.push_back(XNES);
    return result;
  }

  std::string name(int type)
  {
    // The own types are answered first, so their numbers do not reach the NLopt lookup.
    if (type == BFGS)
      return "BFGS";
    if (type == XNES)
      return "XNES";
    return OptimizerNL::algorithmName(type);
  }

  std::string shortName(int type)
  {
    if (type == BFGS || type == XNES)
      return name(type);
    return OptimizerNL::algorithmIdentifier(type);
  }

  // The caller owns the result. It is null, with a warning logged, for a negative dimension or an
  // unknown type; dimension 0 is accepted.
  std::unique_ptr<Optimizer> create(int type, int dimension)
  {
    if (dimension < 0)
    {
      Log::write(Log::Warning, kOptimizerFactoryCategory, "Cannot create an optimizer of dimension {}", dimension);
      return nullptr;
    }
    if (type == BFGS)
      return std::make_unique<OptimizerBFGS>(dimension);
    if (type == XNES)
      return std::make_unique<OptimizerXNES>(dimension);
    if (OptimizerNL::isValidAlgorithm(type))
      return std::make_unique<OptimizerNL>(dimension, type);
    Log::write(Log::Warning, kOptimizerFactoryCategory, "Unknown optimizer type {}", type);
    return nullptr;
  }

  std::unique_ptr<Optimizer> create(Properties const& configuration)
  {
    // Only a placeholder: a configuration without a type returns before it is used.
    int type = -1;
    if (!configuration.param("type", type))
    {
      Log::write(Log::Warning, kOptimizerFactoryCategory, "The optimizer configuration names no type");
      return nullptr;
    }
    // A missing dimension counts as 0. The optimiser is created first and then reads its remaining
    // settings from the same configuration. A null result needs no further message, since `create`
    // has already logged the reason.
    std::unique_ptr<Optimizer> optimizer = create(type, configuration.paramOr("dimension", 0));
    if (optimizer)
      optimizer->configure(&configuration);
    return optimizer;
  }

  Properties defaultConfiguration(int type, int dimension)
  {
    Properties properties;
    // The defaults come from a temporary optimiser that writes out its untouched settings, so they
    // cannot drift from what `create` builds. If `create` refuses the type or dimension, the
    // properties stay empty.
    if (std::unique_ptr<Optimizer> optimizer = create(type, dimension))
      optimizer->configuration(&properties);
    return properties;
  }
} // namespace Tarvonix::OptimizerFactory
