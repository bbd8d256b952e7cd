// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/RegAlgorithmControllerFactory.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ImageSequenceRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/SimulatenousMultiImageDemonsRegistration.h"
#include "Reg/features/PolyRigidDeformationAlgorithm.h"
#include "Reg/features/RegistrationInitAlgorithm.h"
#include "Reg/gui/ImageRegistrationController.h"
#include "Reg/gui/ImageSequenceRegistrationController.h"
#include "Reg/gui/ParametricImageRegistrationController.h"
#include "Reg/gui/RegistrationAssistantAlgorithm.h"
#include "Reg/gui/RegistrationAssistantController.h"
#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"
#include "Reg/measures/SimilarityMeasureTester.h"
#include "Reg/motion/ImageSetAutoCorrelation.h"
#include "Reg/results/RegistrationResultsAlgorithm.h"
#include "Reg/results/RegistrationResultsController.h"
#include "Reg/surfaces/DeformableIcpAlgorithm.h"

#include "TarvonixLib/gui/DefaultAlgorithmController.h"

#include <array>

namespace Tarvonix
{
  namespace
  {
    /// One row of the table: whether an algorithm is of the row's class, and the panel built for it.
    struct Row
    {
      bool (*matches)(Algorithm*);
      AlgorithmController* (*build)(Algorithm*);
    };

    template <class A>
    bool isA(Algorithm* algorithm)
    {
      return dynamic_cast<A*>(algorithm) != nullptr;
    }

    /// The host's default panel with an empty title; `withProgress` is its first flag.
    template <class A, bool withProgress>
    constexpr Row defaultPanel()
    {
      return {&isA<A>, [](Algorithm* a) -> AlgorithmController* {
                return new DefaultAlgorithmController(a, QString(), withProgress, false);
              }};
    }

    // The order decides: the first class an algorithm is wins, so subclasses of a row's class (every parametric
    // model, the demons variants) are answered by that row.
    std::array const g_rows = {
        Row{&isA<ParametricImageRegistration>,
            [](Algorithm* a) -> AlgorithmController*
            { return new ParametricImageRegistrationController(static_cast<ParametricImageRegistration*>(a), false); }},
        Row{&isA<ImageRegistration>,
            [](Algorithm* a) -> AlgorithmController*
            { return new ImageRegistrationController(static_cast<ImageRegistration*>(a)); }},
        Row{&isA<ImageSequenceRegistration>,
            [](Algorithm* a) -> AlgorithmController*
            { return new ImageSequenceRegistrationController(static_cast<ImageSequenceRegistration*>(a)); }},
        defaultPanel<DemonsImageRegistration, true>(),
        defaultPanel<SimulatenousMultiImageDemonsRegistration, true>(),
        defaultPanel<GenerateSimMeasureLearningDataAlgorithm, false>(),
        defaultPanel<PolyRigidDeformationAlgorithm, true>(),
        Row{&isA<RegistrationResultsAlgorithm>,
            [](Algorithm* a) -> AlgorithmController*
            { return new RegistrationResultsController(static_cast<RegistrationResultsAlgorithm*>(a)); }},
        defaultPanel<DeformableIcpAlgorithm, true>(),
        defaultPanel<SimilarityMeasureTester, true>(),
        Row{&isA<RegistrationAssistantAlgorithm>,
            [](Algorithm* a) -> AlgorithmController*
            { return new RegistrationAssistantController(static_cast<RegistrationAssistantAlgorithm*>(a)); }},
        defaultPanel<RegistrationInitAlgorithm, false>(),
        defaultPanel<ImageSetAutoCorrelation, false>(),
    };
  } // namespace

  RegAlgorithmControllerFactory::RegAlgorithmControllerFactory()
    : AlgorithmControllerFactory("Reg")
  {
  }

  RegAlgorithmControllerFactory::~RegAlgorithmControllerFactory() = default;

  AlgorithmController* RegAlgorithmControllerFactory::create(Algorithm* algorithm) const
  {
    if (!algorithm)
      return nullptr;
    for (Row const& row : g_rows)
      if (row.matches(algorithm))
        return row.build(algorithm);
    return nullptr;
  }
} // namespace Tarvonix
