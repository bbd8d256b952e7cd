// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"
#include "TarvonixLib/data/DataSourceComponent.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/processing/HostIoAlgorithmFactory.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Tarvonix;

namespace
{
  /// Accepts lists holding at least one image set; counts its runs.
  class Counting : public Algorithm
  {
  public:
    // Serves two purposes: with a null `out` it only tells whether the data fits, otherwise it
    // also stores a new object that the caller must take over. Unsuitable data returns before
    // anything is allocated.
    static bool createCompatible(DataList const& data, Algorithm** out)
    {
      if (data.getImages().empty())
        return false;
      if (out)
        *out = new Counting;
      return true;
    }
    // Optional for an algorithm class. The factory copies the text into the descriptor's `inputs`,
    // which stays empty for classes without this function.
    static std::string inputDescription() { return "one or more image sets"; }
    void compute() override { setStatus(p_failWith.value()); }

    // The key "failWith" is what the tests set in a Properties tree, and compute turns the value
    // into the status. That makes both configuration and failure visible from outside: 0 is
    // success, 3 comes back as status 3.
    Parameter<int> p_failWith = {"failWith", 0, this};
  };

  class Throwing : public Algorithm
  {
  public:
    // Says yes to the pure compatibility test and throws only when asked to create, so a test can
    // tell whether the factory passed an output pointer.
    static bool createCompatible(DataList const&, Algorithm** out)
    {
      if (out)
        throw std::runtime_error("Unsupported pixel type");
      return true;
    }
    void compute() override {}
  };

  class Reader : public IoAlgorithm
  {
  public:
    static bool createCompatible(DataList const&, Algorithm** out)
    {
      if (out)
        *out = new Reader;
      return true;
    }
    void compute() override {}
    // Leaves a mark so that a test can see that the factory calls this on IO algorithms it
    // creates.
    void configureFromGlobalSettings() override { configuredGlobally = true; }
    bool configuredGlobally = false;
  };

  /// An empty creator: answers yes but creates nothing.
  class Empty : public Algorithm
  {
  public:
    // Leaves the output pointer untouched, so the factory must cope with a yes that comes without
    // an object.
    static bool createCompatible(DataList const&, Algorithm**) { return true; }
    void compute() override {}
  };

  // The order of the four registrations matters, because the tests address descriptors by index.
  // GoogleTest builds a fresh fixture for each test, so further registrations made in one test do
  // not reach another.
  struct Fixture : ::testing::Test
  {
    Fixture()
    {
      factory.registerAlgorithm<Counting>("Counting", "Registration;Count Things");
      factory.registerAlgorithm<Throwing>("Throwing", "Registration;Throw");
      factory.registerAlgorithm<Reader>("ResultsIo", "IO;Registration Results", AlgorithmFactory::Descriptor::Advanced);
      factory.registerAlgorithm<Empty>("Empty", "Empty");
      image.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(2, 2)));
      data.add(&image);
    }

    AlgorithmFactory factory{"Reg"};
    // Declared before `data`, which holds its raw address, and therefore destroyed after it.
    SharedImageSet image;
    DataList data;
  };
} // namespace

TEST_F(Fixture, DescriptorsKeepRegistrationOrderWithPrefixedIdsAndIoMarker)
{
  auto const& d = factory.algorithmDescriptors();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].id, "Reg.Counting");
  EXPECT_EQ(d[1].id, "Reg.Throwing");
  EXPECT_EQ(d[2].id, "Reg.ResultsIo");
  EXPECT_TRUE(d[2].isIo);
  EXPECT_FALSE(d[0].isIo);
  // Only the Advanced attribute was given at registration, and its bit has the value 1.
  EXPECT_EQ(d[2].attributes.bits(), 1u);
  // The lookup goes from the C++ type back to the prefixed id.
  EXPECT_EQ(factory.idOf(typeid(Reader)), "Reg.ResultsIo");
}

TEST_F(Fixture, DescriptorsSayWhatTheirClassTakesWhenTheClassTellsIt)
{
  auto const& d = factory.algorithmDescriptors();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].inputs, "one or more image sets");
  EXPECT_EQ(d[1].inputs, "") << "a class without inputDescription leaves it empty";
}

TEST_F(Fixture, SecondRegistrationOfAnIdIsDroppedWithAWarning)
{
  Log::ScopedCapture capture;
  // The clash is decided by the id alone: class and menu path both differ from the first
  // registration, which nevertheless stays in place.
  factory.registerAlgorithm<Empty>("Counting", "Other;Path");
  EXPECT_EQ(factory.algorithmDescriptors().size(), 4u);
  EXPECT_EQ(factory.algorithmDescriptors()[0].menuPath, "Registration;Count Things");
  EXPECT_TRUE(capture.sink().contains(Log::Warning, "AlgorithmFactory", "Algorithm already registered: Reg.Counting"));
}

TEST_F(Fixture, CreatedAlgorithmCarriesItsFactoryInformation)
{
  auto algorithm = factory.instantiateAlgorithm("Reg.Counting", data);
  ASSERT_TRUE(algorithm);
  EXPECT_EQ(algorithm->factoryInfo().id, "Reg.Counting");
  // The display name is the part of the menu path after the ';': "Registration;Count Things" gives
  // "Count Things".
  EXPECT_EQ(algorithm->factoryInfo().name, "Count Things");
  ASSERT_EQ(algorithm->factoryInfo().data.size(), 1);
  // Compares addresses: the information refers to the caller's image set, not to a copy.
  EXPECT_EQ(algorithm->factoryInfo().data[0], &image);

  auto io = factory.instantiateAlgorithm("Reg.ResultsIo", {});
  ASSERT_TRUE(io);
  EXPECT_EQ(io->factoryInfo().name, "Registration Results");
  // The cast is valid because "Reg.ResultsIo" was registered with the class Reader.
  EXPECT_TRUE(static_cast<Reader*>(io.get())->configuredGlobally);
  factory.registerAlgorithm<Reader>("Plain", "Plain");
  auto plain = factory.instantiateAlgorithm("Reg.Plain", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->factoryInfo().name, "Plain") << "a menu path without ';' is the name";
  EXPECT_FALSE(factory.instantiateAlgorithm("Reg.Empty", {})) << "a creator that stores nothing gives none";
}

TEST_F(Fixture, CreationFailuresGiveNoAlgorithm)
{
  Log::ScopedCapture capture;
  EXPECT_FALSE(factory.instantiateAlgorithm("Reg.Counting", {})) << "unsuitable data";
  EXPECT_FALSE(factory.instantiateAlgorithm("Reg.Missing", data));
  // Unsuitable data and an unknown id are ordinary answers and log nothing. Only the exception
  // below produces an error record.
  EXPECT_TRUE(capture.sink().records().empty());

  EXPECT_FALSE(factory.instantiateAlgorithm("Reg.Throwing", data));
  EXPECT_TRUE(
      capture.sink().contains(Log::Error, "", "Cannot create algorithm Registration;Throw: Unsupported pixel type"))
      << "the error names the menu path, not the id";
}

TEST_F(Fixture, CompatibilityTestsNeverCreate)
{
  auto const compatible = factory.compatibleDescriptors(data);
  // Four algorithms are registered and all accept the data. Reader is an IoAlgorithm and appears
  // only in the IO list, which leaves Counting, Throwing and Empty in registration order.
  ASSERT_EQ(compatible.size(), 3u) << "the IO algorithm is listed apart";
  EXPECT_EQ(compatible[1]->id, "Reg.Throwing") << "the compatibility test passes no output pointer, so nothing throws";
  EXPECT_EQ(factory.compatibleIoDescriptors(data).size(), 1u);
}

TEST_F(Fixture, DefaultParameterTreeConfiguresTheCreatedAlgorithm)
{
  Properties defaults;
  defaults.setParam("failWith", 7);
  // Same class as "Counting" but with a preset tree. The status 7 after compute shows that the
  // preset reached the parameter before the object was handed out.
  factory.registerAlgorithm<Counting>("Preset", "Registration;Preset", {}, defaults);
  auto algorithm = factory.instantiateAlgorithm("Reg.Preset", data);
  ASSERT_TRUE(algorithm);
  algorithm->compute();
  EXPECT_EQ(algorithm->status(), 7);
}

TEST_F(Fixture, ExecuteRunsConfiguredAlgorithmAndReportsStatus)
{
  Properties p;
  p.setParam("failWith", 3);
  Log::ScopedCapture capture;
  // The parameter tree is optional and passed by pointer. Without it, as in the next call,
  // `failWith` keeps its default 0 and the run succeeds.
  EXPECT_EQ(AlgorithmUtils::execute<Counting>(data, &p).status, 3);
  EXPECT_TRUE(
      capture.sink().contains(Log::Error, "AlgorithmUtils", "Execution of algorithm failed, returned status code: 3"));
  EXPECT_EQ(AlgorithmUtils::execute<Counting>(data).status, 0);
  EXPECT_EQ(AlgorithmUtils::execute<Counting>({}).status, Algorithm::InvalidInput);
  EXPECT_TRUE(
      capture.sink().contains(Log::Error, "AlgorithmUtils", "Called execute with incompatible input data list."));
  // Of the three runs, the failed one and the one with incompatible data log one record each; the
  // successful one adds none.
  EXPECT_EQ(capture.sink().records().size(), 2u);
}

TEST(FactoryRegistry, FindsAlgorithmsByIdOrDisplayNameAndDropsAnOwnersFactories)
{
  // Only the address is used, as the key under which the factories are added and later removed.
  // The value does not matter.
  int const owner = 0;
  auto factory = std::make_unique<AlgorithmFactory>("Test");
  factory->registerAlgorithm<Reader>("Thing", "Tools;Apply Imagewise Model");
  FactoryRegistry::get().addFactories(&owner, std::move(factory), nullptr);
  EXPECT_TRUE(FactoryRegistry::get().instantiateAlgorithm("Test.Thing", {}));
  EXPECT_TRUE(FactoryRegistry::get().instantiateAlgorithm("Apply Imagewise Model", {}));
  // The registry is shared by the whole process, so a factory left in it could answer lookups by
  // name in later tests.
  FactoryRegistry::get().removeFactoriesOf(&owner);
  EXPECT_FALSE(FactoryRegistry::get().findDescriptor("Test.Thing"));
}

TEST(HostIoAlgorithms, ReadersAreFoundByIdAndTellTheirFiles)
{
  using namespace Tarvonix;
  HostIoAlgorithmFactory::registerWithHost();
  HostIoAlgorithmFactory::registerWithHost(); // once only
  int registered = 0;
  // Counts the descriptors instead of merely finding one, since a second registration would show
  // up as a duplicate id.
  for (auto const* d : FactoryRegistry::get().algorithmDescriptors())
    registered += d->id == "IO.TarvonixFile" ? 1 : 0;
  EXPECT_EQ(registered, 1);
  std::unique_ptr<IoAlgorithm> tvf = FactoryRegistry::get().instantiateIoAlgorithm("IO.TarvonixFile", DataList());
  std::unique_ptr<IoAlgorithm> image = FactoryRegistry::get().instantiateIoAlgorithm("IO.ImageFile", DataList());
  ASSERT_TRUE(tvf);
  ASSERT_TRUE(image);
  EXPECT_EQ(tvf->ioMode(), IoAlgorithm::Read);
  // The extension is matched without regard to case, but it must be a real extension: a file
  // simply called "tvf" is refused.
  EXPECT_TRUE(tvf->supportsFile("/a/b.TVF"));
  EXPECT_FALSE(tvf->supportsFile("/a/tvf"));
  EXPECT_TRUE(image->supportsFile("x.nii.gz"));
  EXPECT_TRUE(image->supportsFile("x.mhd"));
  // The compressed form is recognised by the double extension ".nii.gz"; ".gz" alone says nothing
  // about the content.
  EXPECT_FALSE(image->supportsFile("x.gz"));
  EXPECT_FALSE(FactoryRegistry::get().instantiateIoAlgorithm("IO.NoSuchReader", DataList()));

  // What a reader reads names the file and the reader, so that it can be read again.
  Filesystem::TemporaryDirectory folder("tarvonix-readers");
  // Kept as one string because the source path recorded by the reader is compared with it
  // character by character.
  std::string const file = folder.directory().string() + "/x.nii.gz";
  SharedImageSet written(TypedImage<float>::create(3, 2, 2));
  ASSERT_EQ(ImageFiles::write(written, file), "");
  image->setLocation(file);
  image->compute();
  OwningDataList read = image->takeOutput();
  ASSERT_EQ(read.size(), 1);
  auto const* source = read.getItem(0)->components().get<DataSourceComponent>();
  ASSERT_TRUE(source);
  ASSERT_EQ(source->sources().size(), 1u);
  EXPECT_EQ(source->sources()[0].path, file);
  EXPECT_EQ(source->sources()[0].readerName, "IO.ImageFile");
  // One call undoes both registrations above, as the failed lookup afterwards shows.
  HostIoAlgorithmFactory::unregisterFromHost();
  EXPECT_FALSE(FactoryRegistry::get().instantiateIoAlgorithm("IO.TarvonixFile", DataList()));
}

namespace
{
  /// Accepts any data.
  class Plain : public Algorithm
  {
  public:
    static bool createCompatible(DataList const&, Algorithm** out)
    {
      if (out)
        *out = new Plain;
      return true;
    }
    void compute() override {}
  };

  /// A plugin that hands over one factory holding an algorithm under `id` and "Tools;Apply Imagewise Model".
  class FactoryPlugin final : public TarvonixLibPlugin
  {
  public:
    explicit FactoryPlugin(std::string factoryName)
      : m_factoryName(std::move(factoryName))
    {
    }
    std::string author() const override { return "test"; }
    std::string description() const override { return "test"; }
    int init() override
    {
      auto factory = std::make_unique<AlgorithmFactory>(m_factoryName);
      factory->registerAlgorithm<Plain>("Model", "Tools;Apply Imagewise Model");
      // The factory is moved into the registry under this plugin, which is what lets a lookup be
      // limited to one plugin. The other two arguments stay null because the plugin offers nothing
      // else.
      registerFactories(std::move(factory), nullptr, nullptr);
      return 0;
    }

  private:
    std::string m_factoryName;
  };
} // namespace

TEST(FactoryRegistry, InstantiationForAPluginLooksOnlyAtThatPluginsFactories)
{
  FactoryPlugin first("First");
  FactoryPlugin second("Second");
  // Both plugins use the same algorithm id and menu path, so only the factory prefix tells
  // "First.Model" from "Second.Model".
  ASSERT_EQ(second.init(), 0); // registered first: a search by name over all factories finds its algorithm
  ASSERT_EQ(first.init(), 0);
  auto const fromFirst = FactoryRegistry::get().instantiateAlgorithm(&first, "Apply Imagewise Model", {});
  ASSERT_TRUE(fromFirst);
  EXPECT_EQ(fromFirst->factoryInfo().id, "First.Model");
  EXPECT_TRUE(FactoryRegistry::get().instantiateAlgorithm(&first, "First.Model", {}));
  // The id exists in the registry but belongs to the other plugin, so a lookup limited to `first`
  // must not find it.
  EXPECT_FALSE(FactoryRegistry::get().instantiateAlgorithm(&first, "Second.Model", {}));
  // A null plugin matches no factory; it does not widen the search to all of them.
  EXPECT_FALSE(FactoryRegistry::get().instantiateAlgorithm(nullptr, "First.Model", {}));
  // Without a plugin the name is ambiguous and the factory registered first wins, here that of
  // `second`. This shows that the result for `first` above came from the restriction and not from
  // the order.
  EXPECT_EQ(FactoryRegistry::get().instantiateAlgorithm("Apply Imagewise Model", {})->factoryInfo().id, "Second.Model");
}
