// SPDX-License-Identifier: Apache-2.0
// The results-file members of RegistrationResults: writing and reading ".vqr" files and results blocks.
#include "Reg/results/RegistrationResults.h"

#include "Reg/results/ResultPaths.h"
#include "Reg/results/ResultsFileFormat.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixLib/algorithms/WorkspaceConversionRegistry.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/processing/TarvonixFileIoAlgorithm.h"

#include <atomic>
#include <filesystem>
#include <thread>

namespace Tarvonix
{
  namespace
  {
    // Turns registration results into a ".vqr" XML tree and back. Saving writes one block per data
    // source, keyed by hash, then a results block with the poses, while all deformation images go
    // to one separate file that the block names. Loading walks the same tree, collects the sources
    // and passes the results block to configureFrom, which the in-memory route through configure
    // shares. Images carry no index: writer and reader must visit results and their data in the
    // same order. The reading functions return the number of results added, or -1 on failure, and
    // add to what the object already holds.
    constexpr std::string_view kResultsFileCategory = ResultsFileFormat::g_category;

    /// A relative path taken against `base`, normalised.
    Filesystem::Path resolveAgainst(std::string const& path, Filesystem::Directory const& base)
    {
      // With base /a/b, "x.tvf" becomes /a/b/x.tvf and "../x.tvf" becomes /a/x.tvf. Because ".."
      // is resolved here, mayRead can compare the result with the folder. An empty base leaves a
      // relative path relative.
      Filesystem::Path const p(ResultPaths::removeFilePrefix(path));
      return (p.isAbsolute() || base.isEmpty() ? p : base / p).makeNormalized();
    }

    /// Whether a file that a results block names may be read: with `confine`, only inside `base`.
    bool mayRead(Filesystem::Path const& path, Filesystem::Directory const& base, bool confine, std::string_view what)
    {
      // Loading a file confines reads to its folder; configuring from a tree does not, and then
      // every path passes. A refusal is only logged, so the poses can still be read without the
      // images.
      if (!confine || ResultPaths::isInside(path, base))
        return true;
      Log::write(Log::Warning, kResultsFileCategory,
                 "{} '{}' lies outside the folder of the results file; it is not read", what, path.string());
      return false;
    }

    OwningDataList readDataFile(Filesystem::Path const& path)
    {
      TarvonixFileIoAlgorithm reader;
      reader.setLocation(path.string());
      reader.compute();
      return reader.takeOutput();
    }

    /// A name beside `file` that no other writer uses, for writing first and renaming after.
    std::filesystem::path temporaryBeside(std::filesystem::path const& file)
    {
      // Shared by all threads, so two saves of the same file in one process get different names
      // even on one thread. For "run.vqr" and counter 4 the name is ".run.vqr.part<thread
      // hash>-4". Staying in the same folder keeps the later rename within one file system.
      static std::atomic<unsigned> counter{0};
      std::string const suffix = ".part" + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())) +
                                 "-" + std::to_string(counter.fetch_add(1));
      return file.parent_path() / ("." + file.filename().string() + suffix);
    }

    // None and Failed are kept apart because having no images is fine, while failing to write them
    // makes save give up.
    enum class DeformationImages
    {
      None,
      Written,
      Failed, ///< the writer logged why
    };

    /// Writes the deformation images of all results, in result and data-result order, to `file`.
    DeformationImages writeDeformationImages(std::vector<RegistrationResults::Result> const& results,
                                             Filesystem::Path const& file)
    {
      // The order is the only link between an image and its data result. If A has images for its
      // first and third data and B for its first, the file holds A1, A3, B1, and configureFrom
      // takes them out again in that order.
      DataList images;
      for (auto const& result : results)
        for (auto const& dataResult : result.dataResults)
          if (dataResult.deformationImage)
            images.add(dataResult.deformationImage.get());
      // No file is written in this case, and the results block then names none, so a file left by
      // an earlier save is not read.
      if (images.empty())
        return DeformationImages::None;
      TarvonixFileIoAlgorithm writer(images);
      writer.setLocation(file.string());
      writer.compute();
      return writer.status() == Algorithm::Success ? DeformationImages::Written : DeformationImages::Failed;
    }

    /// Fills a results block; deformation images go to `writtenFile`, and the block names them `storedName`. False
    /// when the deformation images could not be written (logged): a results file without them loses its
    /// deformations.
    bool writeResults(std::vector<RegistrationResults::Result> const& results, Properties& tree,
                      std::string const& storedName, Filesystem::Path const& writtenFile)
    {
      for (auto const& result : results)
      {
        Properties* entry = tree.addSubProperties("Entry");
        entry->setParam("name", result.name);
        entry->setParam("isGroundTruth", result.isGroundTruth);
        for (auto const& dataResult : result.dataResults)
          ResultsFileFormat::writeDataResult(*entry->addSubProperties("Data"), dataResult);
      }
      // An empty path means that the caller wants no images stored; this counts as None and not as
      // a failure.
      DeformationImages const images =
          writtenFile.isEmpty() ? DeformationImages::None : writeDeformationImages(results, writtenFile);
      if (images == DeformationImages::Written)
        ResultsFileFormat::setPathParam(tree, "deformationFile", storedName);
      return images != DeformationImages::Failed;
    }
  } // namespace

  std::string RegistrationResults::makePathRelative(std::string const& path, std::optional<Filesystem::Directory> base)
  {
    // Without a base the text is returned untouched, prefix included. With base /data/run,
    // /data/run/ct/a.tvf becomes ct/a.tvf; a path that is already relative only loses its prefix.
    if (!base)
      return path;
    Filesystem::Path const local(ResultPaths::removeFilePrefix(path));
    return local.isAbsolute() ? local.makeRelativeTo(*base).string() : local.string();
  }

  std::string RegistrationResults::makePathAbsolute(std::string const& path, std::optional<Filesystem::Directory> base)
  {
    // The counterpart of makePathRelative: ct/a.tvf with base /data/run gives /data/run/ct/a.tvf.
    // Without a base a relative path stays relative and is only normalised.
    Filesystem::Path local(ResultPaths::removeFilePrefix(path));
    if (!local.isAbsolute() && base)
      local = *base / local;
    return local.makeNormalized().string();
  }

  std::optional<Filesystem::Path> RegistrationResults::sourcePath() const
  {
    // Both parts are needed. load sets both, whereas save sets only the directory.
    if (!directory || !fileName)
      return std::nullopt;
    return *directory / Filesystem::Path(*fileName);
  }

  bool RegistrationResults::save(Filesystem::Path const& file, bool saveDataNames,
                                 std::optional<Filesystem::Directory> const& writeInto) const
  {
    // The place is where the file belongs, and writeInto is where it is physically written. For
    // /data/run/a.vqr written into /tmp/x, the files are /tmp/x/a.vqr and /tmp/x/a.vqr.tvf, but
    // source paths are relative to /data/run, so the pair works once moved there.
    Filesystem::Path const place = file.makeAbsolute();
    std::string const deformationName = place.filename() + ".tvf";
    // Changed although the method is const, and before the source loop, which makes its paths
    // relative to it.
    directory = place.parentPath();
    Filesystem::Directory const writtenFolder = writeInto ? Filesystem::Directory(writeInto->makeAbsolute()) : *directory;
    Filesystem::Path const target = writtenFolder / Filesystem::Path(place.filename());

    Properties tree;
    tree.setParam("workspaceVersion", ResultsFileFormat::g_version);
    Properties* algorithms = tree.addSubProperties("Algorithms");
    for (auto const& [hash, source] : dataSources)
    {
      Properties* block = algorithms->addSubProperties(source.info.readerName, source.info.readerConfiguration);
      // Readers keep their path under one of two keys; the one already in the configuration is
      // reused so that the reader finds it. load accepts both.
      std::string const key = block->hasParam("filename") ? "filename" : "location";
      block->setParam(key, makePathRelative(source.info.path, directory));
      // Runs before the entries below are set, so it cannot strip the hash and index that load
      // insists on.
      block->removeDefaultParams();
      block->setParam("registrationResultsHash", hash);
      block->setParam("registrationResultsIndex", source.info.indexInFile);
      // The name of the open data is preferred, as it may have changed since loading; the stored
      // name serves for data that are not present.
      if (saveDataNames)
        block->setParam("registrationResultsName", source.data ? source.data->name() : source.name);
      block->setParam("inputUids", std::string());
      block->setParam("execute", 1);
    }
    // Must follow all source blocks: load stops at the results block and does not look at anything
    // after it.
    Properties* resultsBlock = algorithms->addSubProperties(std::string(ResultsFileFormat::g_resultsBlock));
    // The images are written before the XML, so a failure here returns while the former results
    // file is still untouched. Only the bare name is stored, which load resolves against the
    // results file's folder.
    if (!writeResults(results, *resultsBlock, deformationName, writtenFolder / Filesystem::Path(deformationName)))
      return false;
    resultsBlock->setParam("inputUids", std::string());

    // Written beside the file and renamed over it, so that a failed write leaves the former file as it was.
    std::filesystem::path const temporary = temporaryBeside(target.stdPath());
    if (!PropertiesIO::saveToXML(tree, temporary, PropertiesIO::Indented, ResultsFileFormat::g_header))
    {
      // The overload with an error code keeps a failed clean-up from throwing; the save has failed
      // already.
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, target.stdPath(), error);
    if (error)
    {
      // Logged before the clean-up, because remove reuses the same error code and would overwrite
      // the reason.
      Log::write(Log::Warning, kResultsFileCategory, "Cannot write '{}': {}", target.string(), error.message());
      std::filesystem::remove(temporary, error);
      return false;
    }
    return true;
  }

  void RegistrationResults::configuration(Properties& tree, Filesystem::Path const& deformationFile) const
  {
    // A block that names no deformation file is still a valid block; the writer logged why the images are missing.
    static_cast<void>(writeResults(results, tree, deformationFile.string(), deformationFile));
    tree.setParam("inputUids", std::string());
  }

  int RegistrationResults::load(Filesystem::Path const& file)
  {
    // A file reached through a link names its deformation file and its data relative to where it really is.
    Filesystem::Path source = file.makeAbsolute();
    // For a link /home/a.vqr to /data/run/b.vqr, the folder becomes /data/run and the file name
    // b.vqr. If the link cannot be resolved, the path is used as given.
    std::error_code linkError;
    if (std::filesystem::is_symlink(source.stdPath(), linkError))
      if (std::filesystem::path const real = std::filesystem::canonical(source.stdPath(), linkError); !linkError)
        source = Filesystem::Path(real.string());
    Filesystem::Directory const folder = source.parentPath();
    directory = folder;
    fileName = source.filename();

    std::unique_ptr<Properties> tree = PropertiesIO::loadFromXML(source.stdPath());
    if (!tree)
    {
      Log::write(Log::Warning, kResultsFileCategory, "Registration Results file doesn't have the correct format");
      return -1;
    }
    // A file without a version counts as version 0 and is converted from there. A newer file is
    // read as it is, after a warning.
    int const version = tree->paramOr("workspaceVersion", 0);
    if (version <= ResultsFileFormat::g_version)
      WorkspaceConversionRegistry::instance().convertWorkspace(*tree, version, ResultsFileFormat::g_version,
                                                               source.string());
    else
      Log::write(Log::Warning, kResultsFileCategory,
                 "The registration results file has a newer version than the version supported by this instance of "
                 "the TarvonixLib. Data loading may be incomplete.");

    Properties const* resultsBlock = nullptr;
    if (Properties const* algorithms = tree->subProperties("Algorithms"))
    {
      for (Properties const* block : algorithms->subProperties())
      {
        if (block->name() == ResultsFileFormat::g_resultsBlock)
        {
          resultsBlock = block;
          break;
        }
        std::uint64_t hash = 0;
        int index = 0;
        // The hash is what data results use to name their data, so a block without one could not
        // be matched to anything and is skipped; the rest of the file is still read.
        if (!block->param("registrationResultsHash", hash))
        {
          Log::write(Log::Warning, kResultsFileCategory,
                     "Source information doesn't contain 'registrationResultsHash', skipping this data source.");
          continue;
        }
        if (!block->param("registrationResultsIndex", index))
        {
          Log::write(Log::Warning, kResultsFileCategory,
                     "Source information doesn't contain 'registrationResultsIndex', skipping this data source.");
          continue;
        }
        DataSource dataSource;
        dataSource.info.readerName = block->name();
        // The whole block is kept, including settings that this class does not know, so that save
        // can write them back for the same reader.
        dataSource.info.readerConfiguration.copyFrom(*block);
        std::string location;
        if (!block->param("location", location))
          block->param("filename", location);
        // Stored absolute in memory, whatever the file says; save makes it relative again to the
        // folder it writes for.
        dataSource.info.path = makePathAbsolute(location, folder);
        dataSource.info.indexInFile = index;
        dataSource.name = block->paramOr<std::string>("registrationResultsName", "");
        dataSources.emplace(hash, std::move(dataSource));
      }
    }
    if (!resultsBlock)
    {
      Log::write(Log::Warning, kResultsFileCategory,
                 "Registration Results file '{}' doesn't contain Registration Results", source.string());
      return -1;
    }
    // Paths in the block are taken against the file's real folder, and files outside it are not
    // read.
    return configureFrom(*resultsBlock, source, folder, true);
  }

  int RegistrationResults::configure(Properties const& tree, std::optional<Filesystem::Path> source)
  {
    // A tree on its own has no folder, so relative paths are taken against the current one. The
    // source, if given, only marks where the results came from.
    return configureFrom(tree, source, Filesystem::Directory::current(), false);
  }

  int RegistrationResults::configureFrom(Properties const& tree, std::optional<Filesystem::Path> const& source,
                                         Filesystem::Directory const& base, bool confine)
  {
    OwningDataList deformationImages;
    std::string deformationFileText;
    if (tree.param("deformationFile", deformationFileText) && !deformationFileText.empty())
    {
      Filesystem::Path const path = resolveAgainst(deformationFileText, base);
      if (mayRead(path, base, confine, "Deformation file"))
      {
        // A missing file does not stop the load: the poses are still read, and each data result
        // that expects an image loses its deformation below.
        if (Filesystem::File(path).exists())
          deformationImages = readDataFile(path);
        else
          Log::write(Log::Error, kResultsFileCategory,
                     "Deformation file '{}' doesn't exist. Will not restore all the deformations.", path.string());
      }
    }

    // Older trees keep one data file per result in a folder.
    std::vector<Filesystem::Path> olderDeformationFiles;
    std::string storageDirText;
    if (tree.param("deformationStorageDir", storageDirText) && !storageDirText.empty())
    {
      Filesystem::Directory const folder(resolveAgainst(storageDirText, base));
      // Existence is tested first, so a folder that is simply not there causes no warning about
      // lying outside.
      if (folder.exists() && mayRead(folder, base, confine, "Deformation folder"))
        for (Filesystem::Path const& f : folder.scan(Filesystem::Directory::SortByName))
          if (f.extension() == "tvf")
            olderDeformationFiles.push_back(f);
    }

    // Every entry is read before any is added: a results file with a pose that is no pose (an edited or damaged
    // file) is refused whole rather than applied, or written back, without it.
    std::vector<Result> read;
    for (Properties const* entry : tree.subPropertiesAll("Entry"))
    {
      Result result;
      result.name = entry->paramOr<std::string>("name", "");
      result.isGroundTruth = entry->paramOr("isGroundTruth", false);
      for (Properties const* block : entry->subPropertiesAll("Data"))
      {
        bool hasImage = false;
        bool older = false;
        std::string poseProblem;
        DataResult dataResult = ResultsFileFormat::readDataResult(*block, hasImage, older, poseProblem);
        // Returning here discards the local list, so none of the entries read so far reach the
        // object. Counts in the message start at 1: for the first data of the third entry, the
        // sizes 0 and 2 are reported as 1 and 3.
        if (!poseProblem.empty())
        {
          Log::write(
              Log::Error, kResultsFileCategory,
              "The pose of data {} (hash {}) of registration result {} \"{}\" {}; the registration results {}are "
              "not read",
              result.dataResults.size() + 1, dataResult.hash, read.size() + 1, result.name, poseProblem,
              source ? "of " + source->string() + " " : std::string());
          return -1;
        }
        // Each data block flagged this way takes exactly one image off the front of the list,
        // leaving the next block's image first. Skipping one without taking its image would give
        // every later block the wrong deformation.
        if (hasImage)
        {
          if (std::unique_ptr<SharedImageSet> image = deformationImages.extractFirstImage(0, 0))
            dataResult.deformationImage = std::move(image);
          else
          {
            Log::write(Log::Error, kResultsFileCategory,
                       "Deformation file '{}' doesn't contain all the requires images", deformationFileText);
            // Without its image the deformation cannot be restored, so its ID is cleared and the
            // pose alone remains.
            dataResult.deformationID.clear();
          }
        }
        if (older)
        {
          // Files of this older layout are found by the result's name and not by order: a result
          // named "A/B" is looked up as A_B.tvf. The ID is set first and cleared again when no
          // file matches.
          dataResult.deformationID = "GlDenseDeformation";
          std::string const portable = Filesystem::makePortableFilename(result.name, '_');
          auto const match = std::find_if(olderDeformationFiles.begin(), olderDeformationFiles.end(),
                                          [&](Filesystem::Path const& f) { return f.fullBaseName() == portable; });
          if (match == olderDeformationFiles.end())
          {
            Log::write(Log::Error, kResultsFileCategory, "Cannot find deformation file for '{}'", dataResult.name);
            dataResult.deformationID.clear();
          }
          else
            dataResult.deformationImage = readDataFile(*match).extractFirstImage(0, 0);
        }
        result.dataResults.push_back(std::move(dataResult));
      }
      if (source)
        result.sourcePath = *source;
      read.push_back(std::move(result));
    }
    // The results are moved out, but the list keeps its length, so its size is still the right
    // count to return. An empty block gives 0, which is not an error; callers should test for a
    // negative value.
    for (Result& result : read)
      add(std::move(result));
    directory = base;
    return static_cast<int>(read.size());
  }
} // namespace Tarvonix
