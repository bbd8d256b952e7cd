// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/RegAlgorithmControllerFactory.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ImageSequenceRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/dense/DeformationDivergenceAlgorithm.h"
#include "Reg/dense/DeformationVisualizer.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/DisaDemonsRegistration.h"
#include "Reg/dense/DisplacementVisualizer.h"
#include "Reg/dense/LabelOverlapAlgorithm.h"
#include "Reg/dense/SimulatenousMultiImageDemonsRegistration.h"
#include "Reg/features/DescriptorsRegistrationAlgorithm.h"
#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"
#include "Reg/features/FitBoundingBoxAlgorithm.h"
#include "Reg/features/MINDDescriptorAlgorithm.h"
#include "Reg/features/PolyRigidDeformationAlgorithm.h"
#include "Reg/features/RegistrationFromPredictionMapAlgorithm.h"
#include "Reg/features/RegistrationInitAlgorithm.h"
#include "Reg/gui/AnalyzeMotionController.h"
#include "Reg/gui/DeformationDivergenceController.h"
#include "Reg/gui/DeformationVisualizerController.h"
#include "Reg/gui/DescriptorsRegistrationController.h"
#include "Reg/gui/DisplacementVisualizerController.h"
#include "Reg/gui/FeatureMapsRegistrationController.h"
#include "Reg/gui/ImageRegistrationController.h"
#include "Reg/gui/ImageSequenceRegistrationController.h"
#include "Reg/gui/LabelOverlapController.h"
#include "Reg/gui/MeshVolumeRegistrationController.h"
#include "Reg/gui/ParametricImageRegistrationController.h"
#include "Reg/gui/RegistrationAssistantAlgorithm.h"
#include "Reg/gui/RegistrationAssistantController.h"
#include "Reg/gui/VolumeBasedMeshRegistrationController.h"
#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"
#include "Reg/measures/SimilarityMeasureTester.h"
#include "Reg/motion/AnalyzeMotion.h"
#include "Reg/motion/ImageBasedGatingAlgorithm.h"
#include "Reg/motion/ImageSetAutoCorrelation.h"
#include "Reg/motion/LiveImageBasedGatingTestAlgorithm.h"
#include "Reg/results/RegistrationResultsAlgorithm.h"
#include "Reg/results/RegistrationResultsController.h"
#include "Reg/surfaces/DeformableIcpAlgorithm.h"
#include "Reg/surfaces/MeshVolumeRegistrationAlgorithm.h"
#include "Reg/surfaces/VolumeBasedMeshRegistrationAlgorithm.h"

#include "TarvonixLib/gui/DefaultAlgorithmController.h"

#include <array>

namespace Tarvonix
{
  namespace
  {
    /// One row of the table: whether an algorithm is of the row's class, and the panel built for it.
    struct Row
    {
      // Plain function pointers rather than `std::function`, so a row holds no state and can be
      // built by the constexpr helpers below. The test is made at run time on the object's dynamic
      // type.
      bool (*matches)(Algorithm*);
      // To be called only after `matches` returned true for the same algorithm: the builders of
      // the plugin's own panels downcast without checking. Each call creates a new panel.
      AlgorithmController* (*build)(Algorithm*);
    };

    // The dynamic cast accepts A itself and everything derived from it, which is why the order of
    // the rows matters. A null algorithm gives false.
    template <class A>
    bool isA(Algorithm* algorithm)
    {
      return dynamic_cast<A*>(algorithm) != nullptr;
    }

    /// The host's default panel with an empty title; `withProgress` is its first flag.
    template <class A, bool withProgress>
    constexpr Row defaultPanel()
    {
      // `withProgress` is a template argument, not a function parameter, because a lambda that
      // captured it could not convert to the function pointer in `Row`. Each combination of class
      // and flag thus gets its own builder. The last flag is false for all rows made here.
      return {&isA<A>, [](Algorithm* a) -> AlgorithmController* {
                return new DefaultAlgorithmController(a, QString(), withProgress, false);
              }};
    }

    /// The plugin's own panel P of algorithms of class A.
    template <class A, class P>
    constexpr Row ownPanel()
    {
      // The static cast relies on `matches` having confirmed the class. P must have a constructor
      // that takes an A*; a panel that needs more arguments gets a `Row` written out by hand, as
      // the one for `ParametricImageRegistration` does with its extra false.
      return {&isA<A>, [](Algorithm* a) -> AlgorithmController* { return new P(static_cast<A*>(a)); }};
    }

    // The order decides: the first class an algorithm is wins, so subclasses of a row's class (every parametric
    // model, the demons variants, the registration application of the results) are answered by that row.
    std::array const g_rows = {
        ownPanel<AnalyzeMotion, AnalyzeMotionController>(),
        Row{&isA<ParametricImageRegistration>,
            [](Algorithm* a) -> AlgorithmController*
            { return new ParametricImageRegistrationController(static_cast<ParametricImageRegistration*>(a), false); }},
        ownPanel<ImageRegistration, ImageRegistrationController>(),
        ownPanel<ImageSequenceRegistration, ImageSequenceRegistrationController>(),
        defaultPanel<DemonsImageRegistration, true>(),
        defaultPanel<SimulatenousMultiImageDemonsRegistration, true>(),
        defaultPanel<RegistrationFromPredictionMapAlgorithm, false>(),
        defaultPanel<GenerateSimMeasureLearningDataAlgorithm, false>(),
        defaultPanel<FitBoundingBoxAlgorithm, false>(),
        ownPanel<DisplacementVisualizer, DisplacementVisualizerController>(),
        ownPanel<DeformationVisualizer, DeformationVisualizerController>(),
        ownPanel<MeshVolumeRegistrationAlgorithm, MeshVolumeRegistrationController>(),
        ownPanel<LabelOverlapAlgorithm, LabelOverlapController>(),
        defaultPanel<ImageBasedGatingAlgorithm, false>(),
        defaultPanel<PolyRigidDeformationAlgorithm, true>(),
        ownPanel<RegistrationResultsAlgorithm, RegistrationResultsController>(),
        defaultPanel<LiveImageBasedGatingTestAlgorithm, false>(),
        ownPanel<DeformationDivergenceAlgorithm, DeformationDivergenceController>(),
        ownPanel<VolumeBasedMeshRegistrationAlgorithm, VolumeBasedMeshRegistrationController>(),
        defaultPanel<DeformableIcpAlgorithm, true>(),
        defaultPanel<MINDDescriptorAlgorithm, false>(),
        ownPanel<DescriptorsRegistrationAlgorithm, DescriptorsRegistrationController>(),
        defaultPanel<DisaDemonsRegistration, false>(),
        ownPanel<FeatureMapsRegistrationAlgorithm, FeatureMapsRegistrationController>(),
        defaultPanel<SimilarityMeasureTester, true>(),
        ownPanel<RegistrationAssistantAlgorithm, RegistrationAssistantController>(),
        defaultPanel<RegistrationInitAlgorithm, false>(),
        defaultPanel<ImageSetAutoCorrelation, false>(),
    };
  } // namespace

  // Only hands the name to the base class. The panels come from the constant table above, so the
  // factory has no state of its own and supporting another algorithm means adding a row, not
  // changing this class.
  RegAlgorithmControllerFactory::RegAlgorithmControllerFactory()
    : AlgorithmControllerFactory("Reg")
  {
  }

  RegAlgorithmControllerFactory::~RegAlgorithmControllerFactory() = default;

  // Walks the table from the top and builds the panel of the first row that matches. The result is
  // a raw pointer to a new object on every call, also when the same algorithm is passed twice, so
  // a caller that drops it leaks a panel.
  AlgorithmController* RegAlgorithmControllerFactory::create(Algorithm* algorithm) const
  {
    // Answers null early; no row would match it anyway, since a dynamic cast of null gives null.
    if (!algorithm)
      return nullptr;
    // A row placed after the row of one of its base classes would never be reached, so the more
    // derived class has to come first. A plain `RegistrationInitAlgorithm`, for example, passes
    // the tests of the rows before its own, near the end, without a match and gets the default
    // panel without progress. The array deduces its size, so a new row needs no count adjusted.
    for (Row const& row : g_rows)
      if (row.matches(algorithm))
        return row.build(algorithm);
    // An algorithm without a row is no error here and is not logged; null is the agreed answer for
    // one this factory does not know.
    return nullptr;
  }
} // namespace Tarvonix
