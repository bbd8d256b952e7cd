// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/RegAlgorithmControllerFactory.h"

#include "../core/DeformableTestSupport.h"

#include "Support/QtApplication.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ImageSequenceRegistration.h"
#include "Reg/core/LinearImageRegistration.h"
#include "Reg/dense/DeformationDivergenceAlgorithm.h"
#include "Reg/dense/DeformationVisualizer.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/DisaDemonsRegistration.h"
#include "Reg/dense/DisplacementVisualizer.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/dense/LabelOverlapAlgorithm.h"
#include "Reg/dense/SimulatenousMultiImageDemonsRegistration.h"
#include "Reg/features/DescriptorsRegistrationAlgorithm.h"
#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"
#include "Reg/features/FitBoundingBoxAlgorithm.h"
#include "Reg/features/MINDDescriptorAlgorithm.h"
#include "Reg/features/PolyRigidDeformationAlgorithm.h"
#include "Reg/features/RegistrationFromPredictionMapAlgorithm.h"
#include "Reg/features/RegistrationInitAlgorithm.h"
#include "Reg/gui/ImageRegistrationController.h"
#include "Reg/gui/ParametricImageRegistrationController.h"
#include "Reg/gui/RegistrationAssistantAlgorithm.h"
#include "Reg/gui/RegistrationAssistantController.h"
#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"
#include "Reg/measures/SimilarityMeasureTester.h"
#include "Reg/motion/AnalyzeMotion.h"
#include "Reg/motion/ImageBasedGatingAlgorithm.h"
#include "Reg/motion/ImageSetAutoCorrelation.h"
#include "Reg/motion/LiveImageBasedGatingTestAlgorithm.h"
#include "Reg/results/ApplyRegistration.h"
#include "Reg/results/RegistrationResultsAlgorithm.h"
#include "Reg/results/RegistrationResultsController.h"
#include "Reg/results/ResetLinkedPose.h"
#include "Reg/surfaces/DeformableIcpAlgorithm.h"
#include "Reg/surfaces/MeshVolumeRegistrationAlgorithm.h"
#include "Reg/surfaces/VolumeBasedMeshRegistrationAlgorithm.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/gui/DefaultAlgorithmController.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  // A type that no row of the factory names, used to show that an unknown algorithm gets no panel.
  class AnyAlgorithm : public Algorithm
  {
  public:
    void compute() override {}
  };

  /// What a row of the factory gives.
  enum class Panel
  {
    // The factory must return null.
    None,
    // A ParametricImageRegistrationController that is not embedded and has no parent.
    Parametric,
    ImageRegistrationPanel,
    AssistantPanel,
    ResultsPanel,
    // A DefaultAlgorithmController, the same class as for DefaultPlain; the two differ only in
    // what withProgress() answers.
    DefaultWithProgress,
    DefaultPlain,
    Own, ///< the plugin panel whose class `panelClass` names
  };

  // One row of the table: how to build an algorithm and which panel the factory must answer with.
  struct Case
  {
    char const* name;
    // Receives the shared fixed and moving sets in this order. A row takes what its constructor
    // needs and ignores the rest.
    std::function<std::unique_ptr<Algorithm>(SharedImageSet*, SharedImageSet*)> make;
    Panel expected;
    // Read only for Panel::Own, where it must be the full class name with its namespace; the other
    // rows keep the default.
    char const* panelClass = "";
  };
} // namespace

TEST(RegAlgorithmControllerFactory, IsNamedRegAndAnswersNullForNullAndUnknownAlgorithms)
{
  RegAlgorithmControllerFactory const factory;
  EXPECT_EQ(factory.name(), "Reg");
  AnyAlgorithm algorithm;
  // The algorithm is a valid object, so null here means that no row matched, while the next check
  // covers a missing algorithm.
  EXPECT_EQ(factory.create(&algorithm), nullptr);
  EXPECT_EQ(factory.create(nullptr), nullptr);
}

// Algorithms that derive from another registered one matter most here: the greedy and the
// simultaneous demons have to be caught by the row of their demons base, and applying results by
// the row of its results base.
TEST(RegAlgorithmControllerFactory, TheFirstMatchingRowDecidesThePanel)
{
  // Qt needs its application object before the first widget is constructed, and the panels are
  // widgets.
  qtApplication();
  registerMeasuresQuietly();
  {
    // The braces end this capture right after the registration, so it does not reach into the rest
    // of the test.
    Log::ScopedCapture quiet;
    RegAlgorithmFactory::registerTransformationModels();
  }
  // Both sets serve every row and are declared before the loop, so they outlive each algorithm
  // built on them.
  auto fixed = patternSet({8, 8, 6}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 6}, 1.0, "moving");
  // Only the deformable ICP row uses the clouds, and its lambda captures them by reference. They
  // therefore have to stay in scope as long as the table is used. The second cloud is the first
  // one moved by 1 along z.
  PointCloud firstCloud({{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}});
  PointCloud secondCloud({{0.0, 0.0, 1.0}, {1.0, 0.0, 1.0}, {0.0, 1.0, 1.0}});
  // The table stores functions instead of finished algorithms, so each algorithm is built only
  // when the loop reaches its row and is gone before the next. The returned pointers to derived
  // classes convert to std::unique_ptr<Algorithm>. Note that the prediction map row passes the
  // moving set first.
  Case const cases[] = {
      {"a linear registration", [](auto* f, auto* m) { return std::make_unique<LinearImageRegistration>(f, m); },
       Panel::Parametric},
      {"a free-form registration", [](auto* f, auto* m) { return std::make_unique<FFDImageRegistration>(f, m); },
       Panel::Parametric},
      {"the image registration front end", [](auto* f, auto* m) { return std::make_unique<ImageRegistration>(f, m); },
       Panel::ImageRegistrationPanel},
      {"demons", [](auto* f, auto* m) { return std::make_unique<DemonsImageRegistration>(f, m, false); },
       Panel::DefaultWithProgress},
      {"greedy demons, by its demons base",
       [](auto* f, auto* m) { return std::make_unique<GreedyDemonsImageRegistration>(f, m); },
       Panel::DefaultWithProgress},
      {"simultaneous multi-image demons, by its demons base",
       [](auto* f, auto* m) { return std::make_unique<SimulatenousMultiImageDemonsRegistration>(f, m); },
       Panel::DefaultWithProgress},
      {"the learning-data generator",
       [](auto*, auto*) { return std::make_unique<GenerateSimMeasureLearningDataAlgorithm>(); }, Panel::DefaultPlain},
      {"the measure tester", [](auto* f, auto* m) { return std::make_unique<SimilarityMeasureTester>(f, m); },
       Panel::DefaultWithProgress},
      {"the registration initialisation",
       [](auto* f, auto* m) { return std::make_unique<RegistrationInitAlgorithm>(*f, *m); }, Panel::DefaultPlain},
      {"the image-set auto-correlation",
       [](auto* f, auto*) { return std::make_unique<ImageSetAutoCorrelation>(*f, nullptr); }, Panel::DefaultPlain},
      {"the results algorithm", [](auto*, auto*) { return std::make_unique<RegistrationResultsAlgorithm>(); },
       Panel::ResultsPanel},
      {"applying results, by its results base",
       [](auto* f, auto*) { return std::make_unique<ApplyRegistration>(std::vector<Data*>{f}); }, Panel::ResultsPanel},
      {"the registration assistant", [](auto* f, auto*) { return std::make_unique<RegistrationAssistantAlgorithm>(f); },
       Panel::AssistantPanel},
      {"the motion analysis", [](auto* f, auto*) { return std::make_unique<AnalyzeMotion>(*f); }, Panel::Own,
       "Tarvonix::AnalyzeMotionController"},
      {"the bounding-box fit", [](auto* f, auto*) { return std::make_unique<FitBoundingBoxAlgorithm>(f->get(0)); },
       Panel::DefaultPlain},
      {"the displacement arrows", [](auto* f, auto*) { return std::make_unique<DisplacementVisualizer>(*f); },
       Panel::Own, "Tarvonix::DisplacementVisualizerController"},
      {"the deformation grid", [](auto* f, auto*) { return std::make_unique<DeformationVisualizer>(f); }, Panel::Own,
       "Tarvonix::DeformationVisualizerController"},
      {"the mesh-to-volume registration",
       [](auto* f, auto*) { return std::make_unique<MeshVolumeRegistrationAlgorithm>(nullptr, f); }, Panel::Own,
       "Tarvonix::MeshVolumeRegistrationController"},
      {"the label overlap", [](auto* f, auto* m) { return std::make_unique<LabelOverlapAlgorithm>(*f, *m, false); },
       Panel::Own, "Tarvonix::LabelOverlapController"},
      {"the feature-map registration",
       [](auto* f, auto* m) { return std::make_unique<FeatureMapsRegistrationAlgorithm>(*f, *m, nullptr); }, Panel::Own,
       "Tarvonix::FeatureMapsRegistrationController"},
      {"the divergence display", [](auto* f, auto*) { return std::make_unique<DeformationDivergenceAlgorithm>(*f); },
       Panel::Own, "Tarvonix::DeformationDivergenceController"},
      {"the volume-based mesh registration",
       [](auto*, auto*) { return std::make_unique<VolumeBasedMeshRegistrationAlgorithm>(); }, Panel::Own,
       "Tarvonix::VolumeBasedMeshRegistrationController"},
      {"the image-based gating", [](auto* f, auto*) { return std::make_unique<ImageBasedGatingAlgorithm>(f); },
       Panel::DefaultPlain},
      {"the live gating test", [](auto* f, auto*) { return std::make_unique<LiveImageBasedGatingTestAlgorithm>(f); },
       Panel::DefaultPlain},
      {"the MIND descriptors", [](auto* f, auto*) { return std::make_unique<MINDDescriptorAlgorithm>(f); },
       Panel::DefaultPlain},
      {"the descriptor registration",
       [](auto* f, auto* m) { return std::make_unique<DescriptorsRegistrationAlgorithm>(*f, *m); }, Panel::Own,
       "Tarvonix::DescriptorsRegistrationController"},
      {"DISA + Demons", [](auto* f, auto* m) { return std::make_unique<DisaDemonsRegistration>(f, m); },
       Panel::DefaultPlain},
      {"the image sequence registration", [](auto* f, auto*) { return std::make_unique<ImageSequenceRegistration>(f); },
       Panel::Own, "Tarvonix::ImageSequenceRegistrationController"},
      {"the registration from prediction maps",
       [](auto* f, auto* m) { return std::make_unique<RegistrationFromPredictionMapAlgorithm>(m, f); },
       Panel::DefaultPlain},
      {"the poly-rigid deformation",
       [](auto* f, auto* m) { return std::make_unique<PolyRigidDeformationAlgorithm>(*f, *m, nullptr); },
       Panel::DefaultWithProgress},
      {"the deformable ICP",
       [&](auto*, auto*) { return std::make_unique<DeformableIcpAlgorithm>(firstCloud, secondCloud); },
       Panel::DefaultWithProgress},
      {"a reset of linked poses, which no row names",
       [](auto* f, auto* m) {
         // The vector type is spelled out because std::make_unique cannot deduce it from a bare
         // braced list.
         return std::make_unique<ResetLinkedPose>(std::vector<SharedImageSet*>{f, m});
       },
       Panel::None},
  };

  // One factory answers for all rows, and being const it cannot be changed by a call to create.
  RegAlgorithmControllerFactory const factory;
  for (Case const& c : cases)
  {
    // Adds the row's name to any failure below; otherwise all rows would report the same lines.
    SCOPED_TRACE(c.name);
    // Declared inside the loop, before the algorithm, so it takes in what is logged while the
    // algorithm and the panel are built, used and destroyed.
    Log::ScopedCapture quiet;
    std::unique_ptr<Algorithm> algorithm = c.make(fixed.get(), moving.get());
    // The panel keeps a pointer to the algorithm. Declared after it, the panel is destroyed first,
    // while that pointer is still valid.
    std::unique_ptr<AlgorithmController> panel(factory.create(algorithm.get()));
    switch (c.expected)
    {
    case Panel::None:
      EXPECT_EQ(panel, nullptr);
      break;
    case Panel::Parametric:
    {
      // dynamic_cast turns a null panel into null, so the next check catches both a missing panel
      // and one of the wrong class. A failing ASSERT leaves the whole test, and the remaining rows
      // are then not run.
      auto* parametric = dynamic_cast<ParametricImageRegistrationController*>(panel.get());
      ASSERT_NE(parametric, nullptr);
      EXPECT_FALSE(parametric->isEmbedded());
      // Without a Qt parent, the unique_ptr is the only owner of the widget.
      EXPECT_EQ(parametric->parentWidget(), nullptr);
      // Compares addresses: the panel has to work on the very object it was created for.
      EXPECT_EQ(parametric->algorithm(), algorithm.get());
      break;
    }
    case Panel::ImageRegistrationPanel:
    {
      auto* front = dynamic_cast<ImageRegistrationController*>(panel.get());
      ASSERT_NE(front, nullptr);
      EXPECT_EQ(front->parentWidget(), nullptr);
      // This panel is asked through registration(), not algorithm() as in the other branches.
      EXPECT_EQ(front->registration(), algorithm.get());
      break;
    }
    case Panel::AssistantPanel:
    {
      auto* assistant = dynamic_cast<RegistrationAssistantController*>(panel.get());
      ASSERT_NE(assistant, nullptr);
      EXPECT_EQ(assistant->algorithm(), algorithm.get());
      break;
    }
    case Panel::ResultsPanel:
    {
      // Reached by the results algorithm and by ApplyRegistration, which must both end up with the
      // same panel class.
      auto* results = dynamic_cast<RegistrationResultsController*>(panel.get());
      ASSERT_NE(results, nullptr);
      EXPECT_EQ(results->algorithm(), algorithm.get());
      break;
    }
    case Panel::Own:
    {
      // A cast across the hierarchy, from the controller interface to the widget side of the same
      // object. It lets the row name the panel class as text, so this test needs no header for
      // each of these controllers.
      auto* widget = dynamic_cast<QWidget*>(panel.get());
      ASSERT_NE(widget, nullptr);
      // metaObject() is virtual, so it gives the name of the actual class, namespace included. The
      // strings are compared by content, not by address.
      EXPECT_STREQ(widget->metaObject()->className(), c.panelClass);
      // Asked through panel, because a QWidget knows nothing of algorithms.
      EXPECT_EQ(panel->algorithm(), algorithm.get());
      break;
    }
    case Panel::DefaultWithProgress:
    case Panel::DefaultPlain:
    {
      auto* plain = dynamic_cast<DefaultAlgorithmController*>(panel.get());
      ASSERT_NE(plain, nullptr);
      // An empty title is accepted as well as the algorithm's own name, but no other text.
      EXPECT_TRUE(plain->title().isEmpty() || plain->title() == QString::fromStdString(algorithm->factoryInfo().name));
      // The one check that tells the two default kinds apart: DemonsImageRegistration must give
      // true, RegistrationInitAlgorithm false.
      EXPECT_EQ(plain->withProgress(), c.expected == Panel::DefaultWithProgress);
      // Holds for both default kinds, with or without progress.
      EXPECT_FALSE(plain->computeOnChange());
      break;
    }
    }
  }
}
