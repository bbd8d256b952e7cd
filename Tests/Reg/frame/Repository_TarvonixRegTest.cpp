// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/resources/EmbeddedResource.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace Repository_TarvonixRegTestFile
{
  namespace
  {
    /// Every resource in the order the repository lists them.
    std::vector<std::string> const ResourceNames = {
        "DeformationGrid.vert",
        "DeformationGrid.geom",
        "DeformationGrid.frag",
        "DemonsReg.frag",
        "DescriptorsRegistrationWeight.frag",
        "GenerateSMLearningData.frag",
        "GradientMagnitude.frag",
        "GreedyDemonsGradient.frag",
        "GreedyDemonsReg.frag",
        "GreedyDemonsLnccForce.frag",
        "ImageTransformations.glh",
        "MINDPatchDistance.frag",
        "Overlap.frag",
        "PatchMoments.glh",
        "PolyRigidDefDistVol.glh",
        "ComputePolyRigidDefDistVol.frag",
        "SimilarityMeasureDotProduct.frag",
        "Similarity2D-LC2.frag",
        "Similarity2D-LNCC-330.frag",
        "Similarity2D-SSIM-330.frag",
        "Similarity-330.frag",
        "Similarity-NGF.frag",
        "Similarity3D-LC2.frag",
        "Similarity3D-LNCC-330.frag",
        "Similarity3D-LNCC-Sums-330.frag",
        "Similarity3D-SSIM-330.frag",
        "SimilarityMeasureMask.glh",
        "Similarity-MI.comp",
        "TransformImage.frag",
        "FeatureMapsRegistration.cl",
        "DescriptorsRegistrationFeatureImportanceWeight.cl",
    };

    constexpr char const* DecryptionCategory = "Core.Resource.Repository";

    // The expectation turns a file that cannot be opened into a test failure; otherwise its empty
    // text could pass as real content. Reading goes on after the failure, so the caller still gets
    // a string.
    std::string sourceFile(std::string const& name)
    {
      std::ifstream file(std::string(TARVONIX_REG_RESOURCE_DIR) + "/" + name, std::ios::binary);
      EXPECT_TRUE(file) << name;
      return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // Turns bytes into text for readable failure messages while keeping "no result" distinct from
    // an empty resource.
    std::optional<std::string> text(std::optional<ByteBuffer> const& bytes)
    {
      return bytes ? std::optional(bytes->toString()) : std::nullopt;
    }

    // The enciphered bytes as built in, not the readable text. An unknown name gives an empty
    // view, so callers check the size before they cut or change anything.
    ByteBufferView storedBytes(std::string_view name)
    {
      for (EmbeddedResource const& resource : embeddedRegResources())
        if (resource.name == name)
          return resource.data;
      return {};
    }

    /// The repository over stored bytes that a test chooses.
    class StoredRepository final : public Repository_TarvonixReg
    {
    public:
      // The chunks are made from views, so each test keeps the bytes behind them alive for as long
      // as it queries the repository.
      explicit StoredRepository(ResourceMap resources)
        : Repository_TarvonixReg(std::move(resources))
      {
      }
    };

    /// The built-in resources, one of them replaced by other stored bytes.
    Repository_TarvonixReg::ResourceMap builtInWith(std::string const& name, Repository_TarvonixReg::Chunks chunks)
    {
      Repository_TarvonixReg::ResourceMap resources;
      for (EmbeddedResource const& resource : embeddedRegResources())
        resources.try_emplace(std::string(resource.name), Repository_TarvonixReg::Chunks{resource.data});
      // Assignment through the index replaces the built-in entry, where try_emplace would keep it.
      // A name that is not built in would be added instead.
      resources[name] = std::move(chunks);
      return resources;
    }

    /// Restores the log gates that a test changes.
    struct ScopedLogGates
    {
      // Only the global level returns to its saved value. The category levels are all cleared, not
      // just those the test has set.
      ~ScopedLogGates()
      {
        Log::g_globalLevel = level;
        Log::clearCategoryLevels();
      }
      // Read when the object is constructed, so the object has to exist before the test changes
      // the level.
      int level = Log::g_globalLevel;
    };
  } // namespace

  TEST(Repository_TarvonixReg, HoldsEveryResourceUnderItsBareNameInBuildOrder)
  {
    std::vector<std::string> built;
    for (EmbeddedResource const& resource : embeddedRegResources())
      built.emplace_back(resource.name);
    // Compares the whole sequence, so a missing, additional or reordered resource fails, not only
    // a renamed one.
    EXPECT_EQ(built, ResourceNames);

    Repository_TarvonixReg const repository;
    EXPECT_EQ(repository.name(), "TarvonixReg");
    for (auto const& name : ResourceNames)
      EXPECT_TRUE(repository.contains(name)) << name;
  }

  TEST(Repository_TarvonixReg, AnswersOnlyExactBareNames)
  {
    Repository_TarvonixReg const repository;
    Log::ScopedCapture capture;
    // Each name misses "DemonsReg.frag" in one way: repository prefix, letter case, missing
    // extension, empty, trailing space, foreign folder. The prefix belongs to the host's lookup;
    // the repository itself does not strip it.
    for (char const* name : {"TarvonixReg/DemonsReg.frag", "demonsreg.frag", "DemonsReg.FRAG", "DemonsReg", "",
                             "DemonsReg.frag ", "Shaders/DemonsReg.frag"})
    {
      SCOPED_TRACE(name);
      EXPECT_FALSE(repository.contains(name));
      EXPECT_FALSE(repository.query(name));
    }
    EXPECT_TRUE(capture.sink().records().empty()) << "unknown names are not errors of the repository";
  }

  TEST(Repository_TarvonixReg, EveryResourceDeciphersToItsSourceFile)
  {
    Repository_TarvonixReg const repository;
    for (auto const& name : ResourceNames)
      EXPECT_EQ(text(repository.query(name)), sourceFile(name)) << name;
  }

  TEST(Repository_TarvonixReg, StoresEveryResourceEncipheredUnderItsOwnNonce)
  {
    std::set<std::string> nonces;
    for (EmbeddedResource const& resource : embeddedRegResources())
    {
      SCOPED_TRACE(resource.name);
      std::string const plain = sourceFile(std::string(resource.name));
      // The stored form is longer than the text by a fixed overhead for nonce and tag, so the
      // enciphered text has the same length as the source.
      ASSERT_EQ(resource.data.size(), plain.size() + Cryptography::MonoCypher::Overhead);
      // Searches for the complete text in the stored bytes. An empty source file would fail here,
      // since an empty string is found at position 0.
      EXPECT_EQ(resource.data.asStringView().find(plain), std::string_view::npos);
      // The nonce is the first part of the stored bytes. The set drops duplicates, so its size
      // reaches the number of resources only if all nonces differ.
      nonces.emplace(resource.data.asStringView().substr(0, Cryptography::MonoCypher::NonceSize));
    }
    EXPECT_EQ(nonces.size(), ResourceNames.size()) << "a nonce used twice under one key reveals both texts";
  }

  TEST(Repository_TarvonixReg, EachQueryGivesItsOwnBuffer)
  {
    Repository_TarvonixReg const repository;
    // Not const, because the test changes its first byte further down.
    auto first = repository.query("DemonsReg.frag");
    auto const second = repository.query("DemonsReg.frag");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_NE(first->data(), second->data());

    (*first)[0] ^= 0xff;
    // The change to the first buffer must show neither in the second one nor in a later query. It
    // would if queries shared one deciphered copy.
    EXPECT_EQ(second->toString(), sourceFile("DemonsReg.frag"));
    EXPECT_EQ(text(repository.query("DemonsReg.frag")), sourceFile("DemonsReg.frag"));
  }

  TEST(Repository_TarvonixReg, JoinsAResourceStoredInSeveralChunksInOrder)
  {
    ByteBufferView const stored = storedBytes("Overlap.frag");
    // Ensures that all three parts hold bytes: 10, 20 and the rest. A stored size of 100 would
    // split into 10, 20 and 70.
    ASSERT_GT(stored.size(), 30u);
    ByteBufferView const head(stored.data(), 10);
    ByteBufferView const middle(stored.data() + 10, 20);
    ByteBufferView const tail(stored.data() + 30, stored.size() - 30);

    StoredRepository const split(builtInWith("Overlap.frag", {head, middle, tail}));
    EXPECT_EQ(text(split.query("Overlap.frag")), sourceFile("Overlap.frag"));

    Log::ScopedCapture capture;
    // The same bytes with the last two parts swapped. The total length is still right, so only the
    // order of joining can make the decryption fail.
    StoredRepository const shuffled(builtInWith("Overlap.frag", {head, tail, middle}));
    EXPECT_FALSE(shuffled.query("Overlap.frag"));
  }

  TEST(Repository_TarvonixReg, DamagedResourceIsReportedWhileTheOthersStillDecipher)
  {
    ByteBufferView const stored = storedBytes("DemonsReg.frag");
    ASSERT_GT(stored.size(), Cryptography::MonoCypher::Overhead);
    // The stored bytes are laid out as nonce, enciphered text and tag. Offset 3 therefore lies in
    // the nonce, cipherStart + 5 is the sixth byte of the text, and the last byte belongs to the
    // tag.
    std::size_t const cipherStart = Cryptography::MonoCypher::NonceSize;

    struct Damage
    {
      char const* what;
      // Owns the damaged bytes. The repository in the loop receives only a view of them, so the
      // list has to outlive it.
      std::vector<std::uint8_t> bytes;
    };
    // Works on a copy and flips the lowest bit, the smallest possible change. The built-in bytes
    // stay intact for the other cases.
    auto flipped = [&](std::size_t at)
    {
      std::vector<std::uint8_t> bytes(stored.begin(), stored.end());
      bytes[at] ^= 0x01;
      return bytes;
    };
    // The first three cases keep the length and damage one region each; the last three damage the
    // length. The 12-byte and empty cases cannot hold a nonce and a tag, so they must be refused
    // without reading past the end.
    std::vector<Damage> const damages = {
        {"a nonce byte changed", flipped(3)},
        {"a text byte changed", flipped(cipherStart + 5)},
        {"a tag byte changed", flipped(stored.size() - 1)},
        {"cut short", std::vector<std::uint8_t>(stored.begin(), stored.end() - 1)},
        {"shorter than nonce and tag", std::vector<std::uint8_t>(stored.begin(), stored.begin() + 12)},
        {"empty", {}},
    };

    for (auto const& damage : damages)
    {
      SCOPED_TRACE(damage.what);
      StoredRepository const repository(
          builtInWith("DemonsReg.frag", {ByteBufferView(damage.bytes.data(), damage.bytes.size())}));
      Log::ScopedCapture capture;
      EXPECT_FALSE(repository.query("DemonsReg.frag"));
      // Stops the case here if nothing was written, since front() on an empty list is undefined.
      ASSERT_EQ(capture.sink().records().size(), 1u);
      Log::Record const line = capture.sink().records().front();
      EXPECT_EQ(line.level, Log::Error);
      EXPECT_EQ(line.category, DecryptionCategory);
      EXPECT_EQ(line.message, "Error during decryption of resource DemonsReg.frag from repository TarvonixReg");
      // The record carries no source position: an empty file name and line -1.
      EXPECT_EQ(line.file, "");
      EXPECT_EQ(line.line, -1);

      // Whether a resource is contained depends on its name alone, so a damaged one is still
      // listed although its query gives nothing.
      EXPECT_TRUE(repository.contains("DemonsReg.frag"));
      EXPECT_EQ(text(repository.query("GreedyDemonsReg.frag")), sourceFile("GreedyDemonsReg.frag"));
      // Still the one record from the damaged resource, so querying the intact one wrote no
      // further error.
      EXPECT_EQ(capture.sink().records().size(), 1u);
    }
  }

  TEST(Repository_TarvonixReg, DecryptionErrorFollowsTheLogGates)
  {
    ByteBufferView const stored = storedBytes("TransformImage.frag");
    std::vector<std::uint8_t> damaged(stored.begin(), stored.end());
    ASSERT_FALSE(damaged.empty());
    // Changes the last byte, which belongs to the tag, so each query below fails and only the log
    // gates decide whether a line appears.
    damaged.back() ^= 0x80;
    StoredRepository const repository(
        builtInWith("TransformImage.frag", {ByteBufferView(damaged.data(), damaged.size())}));

    struct Gate
    {
      char const* what;
      int globalLevel;
      char const* filteredCategory;
      int categoryLevel;
      bool written;
    };
    // Error + 1 sets a gate just above the level of the message. A filter on "Core.Resource" also
    // covers "Core.Resource.Repository" below it, while a filter on "Reg" leaves that category
    // alone and the line is written.
    Gate const gates[] = {
        {"error level and no filter", Log::Error, nullptr, 0, true},
        {"global level above error", Log::Error + 1, nullptr, 0, false},
        {"repository category filtered", Log::Trace, "Core.Resource", Log::Error + 1, false},
        {"other category filtered", Log::Trace, "Reg", Log::Error + 1, true},
    };
    for (Gate const& gate : gates)
    {
      SCOPED_TRACE(gate.what);
      // Constructed before the gates change and destroyed at the end of each pass, so the filter
      // of one row does not act on the next.
      ScopedLogGates const restore;
      Log::g_globalLevel = gate.globalLevel;
      // A null category stands for a row without a filter; its categoryLevel is then unused.
      if (gate.filteredCategory)
        Log::setCategoryLevel(gate.filteredCategory, gate.categoryLevel);
      Log::ScopedCapture capture;
      EXPECT_FALSE(repository.query("TransformImage.frag"));
      // The query fails in each row, so a closed gate silences the message but does not change the
      // result.
      EXPECT_EQ(capture.sink().records().size(), gate.written ? 1u : 0u);
    }
  }

  TEST(Repository_TarvonixReg, HostLookupReachesTheResourcesWhileTheRepositoryIsRegistered)
  {
    {
      // The inner block ends the repository's life before the last checks, which look at the
      // host's list without it.
      Repository_TarvonixReg repository;
      Resource::addRepository(&repository);
      auto const served = Resource::query("TarvonixReg/DemonsReg.frag");
      ASSERT_TRUE(served);
      EXPECT_EQ(served->toString(), sourceFile("DemonsReg.frag"));
      EXPECT_EQ(text(Resource::query("SimilarityMeasureDotProduct.frag")),
                sourceFile("SimilarityMeasureDotProduct.frag"));
      EXPECT_TRUE(Resource::contains("TarvonixReg/Similarity-MI.comp"));
      // The host takes the repository name off once. What remains,
      // "TarvonixReg/Similarity-MI.comp", is not a bare name, and the repository does not know it.
      EXPECT_FALSE(Resource::contains("TarvonixReg/TarvonixReg/Similarity-MI.comp"));
    }
    auto const registered = Resource::repositories();
    EXPECT_EQ(std::count(registered.begin(), registered.end(), "TarvonixReg"), 0)
        << "destroying the repository unregisters it";
    EXPECT_FALSE(Resource::query("TarvonixReg/DemonsReg.frag"));
  }
} // namespace Repository_TarvonixRegTestFile
