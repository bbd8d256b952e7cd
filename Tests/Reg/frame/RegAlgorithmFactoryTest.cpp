// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Tarvonix;

namespace
{
  // Derives from IoAlgorithm, which is what earns it the IO marker in the descriptor list. It
  // accepts any data, even none, and records whether the factory configured it.
  class ResultsReader : public IoAlgorithm
  {
  public:
    static bool createCompatible(DataList const&, Algorithm** out)
    {
      // A null pointer only asks about compatibility. Otherwise the new object is handed over as a
      // raw pointer and the caller has to own it.
      if (out)
        *out = new ResultsReader;
      return true;
    }
    void compute() override {}
    void configureFromGlobalSettings() override { configuredFromGlobalSettings = true; }

    // Set only by configureFromGlobalSettings, so a true value proves that the factory made that
    // call.
    bool configuredFromGlobalSettings = false;
  };

  /// Throws whenever it is asked to create, so a compatibility test that passed an output pointer would throw.
  class FailingRegistration : public Algorithm
  {
  public:
    static bool createCompatible(DataList const&, Algorithm** out)
    {
      // Throws only when creation is asked for; the plain question is answered with yes.
      if (out)
        throw std::runtime_error("LC2 requires a multi-channel image!");
      return true;
    }
    void compute() override {}
  };

  /// Answers yes but stores nothing.
  class CreatesNothing : public Algorithm
  {
  public:
    // Leaves the output untouched although it reports success, so the factory cannot rely on the
    // return value alone.
    static bool createCompatible(DataList const&, Algorithm**) { return true; }
    void compute() override {}
  };

  // Googletest builds a new fixture for each test, so an id added in one test is not seen by
  // another.
  struct RegAlgorithmFactoryTest : ::testing::Test
  {
    RegAlgorithmFactoryTest()
    {
      // Ids are given without a prefix; the factory publishes this one as Reg.FailingRegistration.
      // The text after the semicolon in the menu path is the algorithm's display name.
      factory.registerAlgorithm<FailingRegistration>("FailingRegistration", "Test;Failing Registration");
      factory.registerAlgorithm<ResultsReader>("TestReader", "IO;Test Reader", AlgorithmFactory::Descriptor::Advanced);
      factory.registerAlgorithm<CreatesNothing>("CreatesNothing", "Test;Creates Nothing",
                                                AlgorithmFactory::Descriptor::Streaming);
      // The list refers to the fixture's own set, and a later test compares that address.
      data.add(&images);
    }

    RegAlgorithmFactory factory;
    SharedImageSet images;
    DataList data;
  };
} // namespace

TEST_F(RegAlgorithmFactoryTest, PublishesRegistrationsInOrderUnderTheRegPrefix)
{
  EXPECT_EQ(factory.name(), "Reg");
  struct Expected
  {
    char const* id;
    char const* menuPath;
    // The flags as a number: the fixture's rows show 1 for Advanced and 2 for Streaming, and 0
    // means none.
    std::uint32_t attributes;
    bool isIo;
  };
  // The factory's own registrations come first, then those of the fixture.
  Expected const expected[] = {
      {"Reg.ImageRegistration", "Registration;Image Registration", 0, false},
      {"Reg.ImageSequenceRegistration", "Registration;Image Sequence Registration", 0, false},
      {"Reg.LinearImageRegistration", "Registration;Linear Image Registration", 1, false},
      {"Reg.FFDImageRegistration", "Registration;FFD Image Registration", 1, false},
      {"Reg.TPSImageRegistration", "Registration;TPS Image Registration", 1, false},
      {"Reg.DemonsImageRegistration", "Registration;Demons Image Registration", 1, false},
      {"Reg.SimulatenousMultiImageDemonsImageRegistration",
       "Registration;Simultaneous Multi-Image Demons Image Registration", 0, false},
      {"Reg.VolumeBasedMeshRegistration", "Registration;Volume-based Mesh Registration", 0, false},
      {"Reg.DeformableIcpAlgorithm", "Registration;Deformable ICP", 0, false},
      {"Reg.RegistrationInit", "Registration;Initialize Registration", 1, false},
      {"Reg.FitBoundingBox", "Registration;Fit Bounding Box", 0, false},
      {"Reg.DeformationVisualizer", "Deformation;Visualize Deformation", 1, false},
      {"Reg.MeshVolumeRegistration", "Registration;Mesh Volume Registration", 0, false},
      {"Reg.LabelOverlap", "Registration;Label Overlap", 0, false},
      {"Reg.ImageBasedGating", "Registration;Image-based Gating", 2, false},
      {"Reg.ImageSetAutoCorrelation", "Registration;Image Set Auto-Correlation", 0, false},
      {"Reg.RegistrationResults", "Registration;Registration Results", 0, false},
      {"Reg.RegistrationResultsIo", "IO;Registration Results", 1, true},
      {"Reg.ApplyRegistration", "Registration;Apply Registration", 1, false},
      {"Reg.MINDDescriptor", "Registration;Extract MIND Descriptor", 0, false},
      {"Reg.DescriptorsRegistration", "Registration;Descriptors Registration", 0, false},
      {"Reg.FeatureMapsRegistration", "Registration;Feature Maps Registration", 0, false},
      {"Reg.ResetLinkedPose", "Registration;Reset Linked Pose", 0, false},
      {"Reg.LinearGridRegistration", "Registration;Linear Grid Image Registration", 0, false},
      {"Reg.FailingRegistration", "Test;Failing Registration", 0, false},
      {"Reg.TestReader", "IO;Test Reader", 1, true},
      {"Reg.CreatesNothing", "Test;Creates Nothing", 2, false},
  };
  auto const& descriptors = factory.algorithmDescriptors();
  // Must stop the test on a mismatch, because the loop uses the same index for both lists. The
  // factory brings 24 entries and the fixture 3, which makes 27.
  ASSERT_EQ(descriptors.size(), std::size(expected));
  for (std::size_t i = 0; i < descriptors.size(); ++i)
  {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(descriptors[i].id, expected[i].id);
    EXPECT_EQ(descriptors[i].menuPath, expected[i].menuPath);
    EXPECT_EQ(descriptors[i].attributes.bits(), expected[i].attributes);
    EXPECT_EQ(descriptors[i].isIo, expected[i].isIo) << "only IO algorithm classes carry the IO marker";
  }
  // The lookup by class gives the full id with its prefix, not the bare one used to register.
  EXPECT_EQ(factory.idOf(typeid(ResultsReader)), "Reg.TestReader");
}

TEST_F(RegAlgorithmFactoryTest, DuplicateIdKeepsTheFirstRegistrationAndWarns)
{
  Log::ScopedCapture capture;
  // Taken after the fixture's registrations, so the repeated one must leave this count as it is.
  std::size_t const registered = factory.algorithmDescriptors().size();
  // The bare id looks new, but with the prefix it equals one of the factory's own entries.
  factory.registerAlgorithm<CreatesNothing>("DeformationVisualizer", "Other;Menu Entry");
  ASSERT_EQ(factory.algorithmDescriptors().size(), registered);
  ASSERT_NE(factory.algorithmDescriptor("Reg.DeformationVisualizer"), nullptr);
  EXPECT_EQ(factory.algorithmDescriptor("Reg.DeformationVisualizer")->menuPath, "Deformation;Visualize Deformation");
  // CreatesNothing never yields an object, so getting one here shows that the second creator did
  // not replace the first.
  EXPECT_TRUE(factory.instantiateAlgorithm("Reg.DeformationVisualizer", data)) << "the first creator still answers";
  // Exactly one record: the repeated registration warns once and the successful creation adds
  // nothing.
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_TRUE(capture.sink().contains(Log::Warning, "AlgorithmFactory",
                                      "Algorithm already registered: Reg.DeformationVisualizer"));
}

TEST_F(RegAlgorithmFactoryTest, CreatedAlgorithmsCarryTheirIdMenuNameAndData)
{
  auto const visualizer = factory.instantiateAlgorithm("Reg.DeformationVisualizer", data);
  ASSERT_TRUE(visualizer);
  EXPECT_EQ(visualizer->factoryInfo().id, "Reg.DeformationVisualizer");
  EXPECT_EQ(visualizer->factoryInfo().name, "Visualize Deformation");
  // The algorithm carries the data it was created with, by the same address and not as a copy of
  // the set.
  ASSERT_EQ(visualizer->factoryInfo().data.size(), 1);
  EXPECT_EQ(visualizer->factoryInfo().data[0], &images);

  // IO algorithms have their own creation call, and it succeeds here with an empty data list.
  auto const results = factory.instantiateIoAlgorithm("Reg.RegistrationResultsIo", {});
  ASSERT_TRUE(results);
  EXPECT_EQ(results->factoryInfo().name, "Registration Results");
  auto const reader = factory.instantiateIoAlgorithm("Reg.TestReader", {});
  ASSERT_TRUE(reader);
  // The cast is valid because this id was registered for ResultsReader. Nothing in the test
  // configures the reader, so the flag must come from the factory.
  EXPECT_TRUE(static_cast<ResultsReader const&>(*reader).configuredFromGlobalSettings);
}

TEST_F(RegAlgorithmFactoryTest, FailedCreationsGiveNoAlgorithmAndOnlyExceptionsAreLogged)
{
  Log::ScopedCapture capture;
  EXPECT_FALSE(factory.instantiateAlgorithm("Reg.CreatesNothing", data)) << "a creator that stores nothing";
  EXPECT_FALSE(factory.instantiateAlgorithm("Reg.DeformationVisualizer", {})) << "data that do not suit";
  // Neither failure leaves a trace in the log, so the single record counted below belongs to the
  // creator that throws.
  EXPECT_TRUE(capture.sink().records().empty());

  // The exception must not leave the factory; the caller just gets no algorithm.
  EXPECT_FALSE(factory.instantiateAlgorithm("Reg.FailingRegistration", data));
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_TRUE(capture.sink().contains(
      Log::Error, "", "Cannot create algorithm Test;Failing Registration: LC2 requires a multi-channel image!"))
      << "the line names the menu path, not the id";
}

TEST_F(RegAlgorithmFactoryTest, CompatibilityTestsNeverCreate)
{
  Log::ScopedCapture capture;
  auto const* registration = factory.algorithmDescriptor("Reg.FailingRegistration");
  ASSERT_NE(registration, nullptr);
  // A yes shows that the question was passed on with a null output pointer.
  EXPECT_TRUE(registration->compatible(data)) << "a creator asked to create would have thrown";

  std::vector<std::string> compatible;
  for (auto const* descriptor : factory.compatibleDescriptors(data))
    compatible.push_back(descriptor->id);
  // The matches come in registration order. Reg.TestReader accepts any data and is still absent,
  // so IO algorithms are left out of this list. Reg.RegistrationInit is missing because it needs
  // two volumes and the fixture holds one set.
  EXPECT_EQ(compatible, (std::vector<std::string>{"Reg.DeformationVisualizer", "Reg.ApplyRegistration",
                                                  "Reg.FailingRegistration", "Reg.CreatesNothing"}));
  // A creation that threw would have left an error record, as the test before this one shows.
  EXPECT_TRUE(capture.sink().records().empty());
}
