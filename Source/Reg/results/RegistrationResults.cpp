// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResults.h"

#include "Reg/results/DataSourceReader.h"
#include "Reg/results/ResultPaths.h"
#include "Reg/results/ResultsFileFormat.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/PointsStorageComponent.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/DeformationFactory.h"
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace Tarvonix
{
  namespace
  {
    // Records poses, deformations and point sets of data as results, and puts them back later.
    // Records refer to their data by content hash; `resolveData` or `loadMissingData` turns the
    // hash into a raw pointer, and applying a result skips the records that have none. The data
    // sources, keyed by the same hash, tell where missing data can be read from. The pointers are
    // not owned, so `dataDeleted` has to be called before an item goes away. Signals carry the
    // index of the result that was added or changed.
    constexpr std::string_view kResultsCategory = ResultsFileFormat::g_category;

    /// The pose a result records and restores: that of the image set's first frame (moving all frames along), or
    /// the data's matrix.
    Eigen::Matrix4d poseOf(Data const& data)
    {
      // An empty image set has no frame 0 to ask, so it falls through to the matrix of the data
      // itself. `setPoseOf` makes the same distinction, so that a pose is written back to where it
      // was read.
      if (auto const* set = dynamic_cast<SharedImageSet const*>(&data); set && !set->empty())
        return set->matrix(0);
      return data.matrix();
    }

    void setPoseOf(Data& data, Eigen::Matrix4d const& pose)
    {
      if (auto* set = dynamic_cast<SharedImageSet*>(&data); set && !set->empty())
        set->setMatrix(pose, 0, true);
      else
        data.setMatrix(pose);
    }

    // Computes the hash from the present content, whereas `dataHash` logs a missing identity and
    // prefers a hash already recorded for the same object.
    std::uint64_t freshHash(Data const& data)
    {
      return DataHashAlgorithm::compute(data);
    }

    /// Puts the stored point set `name` on the image set; without `overwrite` only where the set has none of
    /// that name or an empty one.
    bool restoreStoredPointSet(RegistrationResults::DataResult const& dataResult, SharedImageSet& set,
                               std::string const& name, bool overwrite)
    {
      // The recorded configuration is loaded into a temporary component first, so that the named
      // set can be checked for points before the image set is touched. A missing or empty recorded
      // set returns false and creates no component on the image.
      PointsStorageComponent stored;
      stored.configure(dataResult.pointSets);
      std::shared_ptr<PointsOnImage> const points = stored.pointsOnImage(&set, name);
      if (!points || points->empty())
        return false;
      auto& own = set.components().getOrCreate<PointsStorageComponent>();
      if (!overwrite)
        if (PointsStorageComponent::Points const* existing = own.points(name); existing && !existing->empty())
          return false;
      // Copies the configuration of this one list only; lists of other names on the image stay as
      // they are.
      own.configureList(name, stored.getConfiguration(name));
      return true;
    }
  } // namespace

  // ---- DataResult ----

  bool RegistrationResults::DataResult::apply() const
  {
    // An unbound record is skipped and reported as false, which is how `Result::apply` leaves it
    // out of its list. True means that the record had data, even where `applyOnData` refused the
    // pose.
    if (!data)
      return false;
    applyOnData(*data);
    return true;
  }

  // Works in the order pose, deformation, point sets; the last two concern image sets only. The
  // target need not be the bound `data`.
  void RegistrationResults::DataResult::applyOnData(Data& target) const
  {
    // A refused pose is only logged: the deformation and the point sets are still put on the
    // target.
    if (std::string const problem = ResultsFileFormat::poseProblem(pose); problem.empty())
      setPoseOf(target, pose);
    else
      Log::write(Log::Warning, kResultsCategory,
                 "Not applying the pose to '{}': it is not finite or not invertible (the pose {})", target.name(),
                 problem);

    auto* set = dynamic_cast<SharedImageSet*>(&target);
    if (!set)
      return;
    // An empty ID means that the data had no deformation when recorded, so the else branch removes
    // the one the image set has now. This restores the recorded state instead of leaving a later
    // deformation in place.
    if (!deformationID.empty())
    {
      Deformation* current = set->deformation(-1);
      // A deformation of the same kind is reconfigured in place. With a recorded deformation image
      // this is not enough, since the parameters alone do not carry that image, so a new
      // deformation is created from it.
      if (current && current->id() == deformationID && !deformationImage)
        current->configure(&deformation);
      else
      {
        std::unique_ptr<SharedImageSet> clone = deformationImage ? deformationImage->clone() : nullptr;
        std::shared_ptr<Deformation> created =
            DeformationFactory::get().createDeformation(deformationID, clone.get(), &deformation);
        // When the factory cannot create the recorded deformation, the image set keeps the one it
        // has.
        if (created)
          set->setDeformation(std::move(created), -1);
      }
    }
    else
      set->setDeformation(nullptr, -1);

    // Point sets are restored without overwriting, so points the image already holds under a
    // recorded name survive applying a result. `restorePointSet` is the call that replaces them.
    PointsStorageComponent stored;
    stored.configure(pointSets);
    for (std::string const& name : stored.names())
      restoreStoredPointSet(*this, *set, name, false);
  }

  // Compares the cheap fields first and hashes the deformation images last. Name, modality, point
  // sets and the bound pointer take no part, so two records can be equal while one of them is
  // unbound.
  bool RegistrationResults::DataResult::operator==(DataResult const& other) const
  {
    if (hash != other.hash || deformationID != other.deformationID)
      return false;
    // The tolerance is absolute and holds for each of the 16 matrix elements: a difference of
    // 5e-10 passes, one of 2e-9 does not.
    for (Eigen::Index i = 0; i < 16; ++i)
      if (!(std::abs(pose.data()[i] - other.pose.data()[i]) <= 1e-9)) // a NaN difference counts as unequal
        return false;
    if (!deformation.compareWith(other.deformation))
      return false;
    // With an image on one side only the records differ; with none on either side they are equal,
    // since the rest has been compared already.
    if (!deformationImage || !other.deformationImage)
      return !deformationImage && !other.deformationImage;
    return DataHashAlgorithm::compute(*deformationImage) == DataHashAlgorithm::compute(*other.deformationImage);
  }

  // An empty `name` picks the first stored set. The record must be bound to an image set, because
  // the points are built for that image; otherwise the call logs an error and returns null.
  std::shared_ptr<PointsOnImage> RegistrationResults::DataResult::points(std::string name) const
  {
    auto* set = dynamic_cast<SharedImageSet*>(data);
    if (!set)
    {
      Log::write(Log::Error, kResultsCategory, "Cannot restore points without resolving data first");
      return nullptr;
    }
    PointsStorageComponent stored;
    stored.configure(pointSets);
    std::vector<std::string> const names = stored.names();
    if (names.empty())
    {
      Log::write(Log::Error, kResultsCategory, "No points available in the data result");
      return nullptr;
    }
    return stored.pointsOnImage(set, name.empty() ? names.front() : name);
  }

  // ---- Result ----

  RegistrationResults::Result::Result(DataList const& data, std::string name,
                                      std::function<std::uint64_t(Data const&)> const& hash, Properties properties)
    : name(std::move(name))
    , properties(std::move(properties))
  {
    // Takes a snapshot of each item in list order, leaving out null entries. The hash function is
    // passed in because `add` wants the recorded hash kept (`dataHash`) while `isTheSame` wants
    // the present content (`freshHash`).
    for (Data* item : data)
    {
      if (!item)
        continue;
      DataResult dataResult;
      dataResult.data = item;
      dataResult.name = item->name(); // tells apart inputs of equal content
      dataResult.pose = getRegistrationMatrix(item);
      dataResult.hash = hash(*item);
      dataResult.modality = item->modality();
      if (auto const* set = dynamic_cast<SharedImageSet const*>(item))
      {
        // Without a deformation the ID stays empty, which `applyOnData` later reads as an order to
        // remove the deformation.
        if (Deformation const* deformation = set->deformation(-1))
        {
          dataResult.deformationID = deformation->id();
          deformation->configuration(&dataResult.deformation);
          dataResult.deformationImage = deformation->supportingImages();
        }
      }
      if (auto const* points = item->components().get<PointsStorageComponent>())
        points->configuration(dataResult.pointSets);
      dataResults.push_back(std::move(dataResult));
    }
  }

  bool RegistrationResults::Result::operator==(Result const& other) const
  {
    // The name takes part, so the same poses can be stored twice under different names. The
    // properties do not, so results differing only in them count as duplicates.
    return isGroundTruth == other.isGroundTruth && name == other.name && dataResults == other.dataResults;
  }

  // Tells whether the data are now in the state this result records, by taking an unnamed snapshot
  // of them and comparing record by record. The order of the data matters: the same two images
  // given the other way round do not match.
  bool RegistrationResults::Result::isTheSame(DataList const& data) const
  {
    // Checked first because the snapshot hashes the content of each item.
    if (static_cast<int>(dataResults.size()) != data.size())
      return false;
    Result const current(data, {}, freshHash, Properties());
    return current.dataResults == dataResults;
  }

  bool RegistrationResults::Result::hasAllData() const
  {
    // Also true for a result without any records.
    return std::all_of(dataResults.begin(), dataResults.end(), [](DataResult const& r) { return r.data != nullptr; });
  }

  DataList RegistrationResults::Result::getData() const
  {
    DataList list;
    for (DataResult const& r : dataResults)
      list.add(r.data);
    return list;
  }

  // Returns the data of the bound records only. An empty list therefore means that nothing was
  // applied, which `ApplyRegistration` reports as a failure.
  DataList RegistrationResults::Result::apply() const
  {
    DataList applied;
    for (DataResult const& r : dataResults)
      if (r.apply())
        applied.add(r.data);
    return applied;
  }

  RegistrationResults::DataResult const* RegistrationResults::Result::getDataResult(Data const* data) const
  {
    // The null test keeps a null argument from matching an unbound record.
    for (DataResult const& r : dataResults)
      if (r.data && r.data == data)
        return &r;
    return nullptr;
  }

  // Unbinds the record but keeps its hash, pose and name, so that the same content can be bound
  // again by `resolveData` or read again by `loadMissingData`. Returns whether a record was found,
  // which decides if a change is signalled.
  bool RegistrationResults::Result::dataDeleted(Data* data)
  {
    for (DataResult& r : dataResults)
    {
      if (r.data && r.data == data)
      {
        r.data = nullptr;
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> RegistrationResults::Result::pointSetNames() const
  {
    // The set merges names that several records share and gives them back in alphabetical order.
    std::set<std::string> names;
    for (DataResult const& r : dataResults)
    {
      PointsStorageComponent stored;
      stored.configure(r.pointSets);
      for (std::string const& n : stored.names())
        if (stored.points(n) && !stored.points(n)->empty())
          names.insert(n);
    }
    return {names.begin(), names.end()};
  }

  bool RegistrationResults::Result::restorePointSet(std::string const& name) const
  {
    bool restored = false;
    // The call stands to the left of `||` so that it runs for each image set; the other way round,
    // the first success would skip the images after it.
    for (DataResult const& r : dataResults)
      if (auto* set = dynamic_cast<SharedImageSet*>(r.data))
        restored = restoreStoredPointSet(r, *set, name, true) || restored;
    return restored;
  }

  // ---- RegistrationResults: value semantics ----

  RegistrationResults::RegistrationResults() = default;

  // Copies the values only: listeners stay with the object they connected to. The copied records
  // point to the same data objects as the originals.
  RegistrationResults::RegistrationResults(RegistrationResults const& other)
  {
    copyValues(other);
  }

  RegistrationResults::RegistrationResults(RegistrationResults&& other) noexcept
  {
    moveValues(std::move(other));
  }

  RegistrationResults& RegistrationResults::operator=(RegistrationResults const& other)
  {
    if (this != &other)
    {
      // Listeners connected before the assignment know the old results by index, so they are cut
      // off rather than left with indices into another list. The assignment itself emits no
      // signal; whoever wants further changes has to connect again.
      resultAdded.disconnectAll();
      resultChanged.disconnectAll();
      copyValues(other);
    }
    return *this;
  }

  RegistrationResults& RegistrationResults::operator=(RegistrationResults&& other) noexcept
  {
    if (this != &other)
    {
      resultAdded.disconnectAll();
      resultChanged.disconnectAll();
      moveValues(std::move(other));
    }
    return *this;
  }

  RegistrationResults::~RegistrationResults() = default;

  void RegistrationResults::copyValues(RegistrationResults const& other)
  {
    results = other.results;
    dataSources = other.dataSources;
    directory = other.directory;
    fileName = other.fileName;
  }

  void RegistrationResults::moveValues(RegistrationResults&& other)
  {
    results = std::move(other.results);
    dataSources = std::move(other.dataSources);
    directory = std::move(other.directory);
    fileName = std::move(other.fileName);
  }

  // ---- Results ----

  void RegistrationResults::add(DataList const& data, std::string name, bool isGroundTruth, Properties properties)
  {
    // Hashing goes through `dataHash`, so an object already bound in an earlier result is recorded
    // under the same hash here, even if its content has changed since.
    Result result(
        data, name, [this](Data const& item) { return dataHash(&item); }, std::move(properties));
    result.isGroundTruth = isGroundTruth;
    if (result.name.empty())
    {
      // The default name counts results; a repeated recording takes the name of the result it repeats, so that it
      // is recognised as the duplicate it is.
      auto const same =
          std::find_if(results.begin(), results.end(),
                       [&](Result const& r)
                       { return r.isGroundTruth == result.isGroundTruth && r.dataResults == result.dataResults; });
      // Without a borrowed name the default would differ by its number, for example "2: CT - MR"
      // against "1: CT - MR", and the comparison in the other `add` would let the repeat through.
      if (same != results.end())
        result.name = same->name;
    }
    if (result.name.empty())
    {
      std::vector<std::string> names;
      for (Data* item : data)
        if (item)
          names.push_back(item->name());
      // The number is the position the result will have, counted from one: with two results
      // stored, inputs CT and MR give "3: CT - MR".
      result.name = std::to_string(results.size() + 1) + ": " + String::join(names, " - ");
    }
    // Sources are registered before the result is added, so that listeners of `resultAdded`
    // already find them.
    for (DataResult const& r : result.dataResults)
      registerDataSource(r.data, r.hash, true);
    add(std::move(result));
  }

  // Drops a result equal to a stored one with a warning and without a signal. Otherwise it is
  // appended, and the signal carries its index: 2 when it is the third.
  void RegistrationResults::add(Result&& result)
  {
    for (Result const& existing : results)
    {
      if (existing == result)
      {
        Log::write(Log::Warning, kResultsCategory, "Not adding '{}' because it is already present", result.name);
        return;
      }
    }
    results.push_back(std::move(result));
    resultAdded.emitSignal(static_cast<int>(results.size()) - 1);
  }

  // Results behind the removed one move down by one, so indices and pointers to them that were
  // kept outside no longer fit. No signal is emitted, and the data sources stay, since other
  // results may use the same hashes.
  bool RegistrationResults::remove(int index)
  {
    if (index < 0 || index >= static_cast<int>(results.size()))
      return false;
    results.erase(results.begin() + index);
    return true;
  }

  // Empties results and sources without a signal; `directory` and `fileName` keep their values.
  void RegistrationResults::clear()
  {
    results.clear();
    dataSources.clear();
  }

  std::string RegistrationResults::name(int index) const
  {
    if (index < 0 || index >= static_cast<int>(results.size()))
    {
      Log::write(Log::Error, kResultsCategory, "Index out of range");
      return {};
    }
    return results[static_cast<std::size_t>(index)].name;
  }

  // Changes the name without emitting `resultChanged`, unlike `setGroundTruth`, and does not check
  // whether another result has the same name.
  void RegistrationResults::setName(int index, std::string name)
  {
    if (index < 0 || index >= static_cast<int>(results.size()))
    {
      Log::write(Log::Error, kResultsCategory, "Index out of range");
      return;
    }
    results[static_cast<std::size_t>(index)].name = std::move(name);
  }

  void RegistrationResults::setGroundTruth(int index, bool value)
  {
    if (index < 0 || index >= static_cast<int>(results.size()))
      return;
    Result& result = results[static_cast<std::size_t>(index)];
    // Setting the value it already has emits nothing, so a listener that writes the value back
    // does not set off an endless round of signals.
    if (result.isGroundTruth == value)
      return;
    result.isGroundTruth = value;
    resultChanged.emitSignal(index);
  }

  bool RegistrationResults::hasGroundTruth() const
  {
    return std::any_of(results.begin(), results.end(), [](Result const& r) { return r.isGroundTruth; });
  }

  bool RegistrationResults::someDataMissing() const
  {
    return std::any_of(results.begin(), results.end(), [](Result const& r) { return !r.hasAllData(); });
  }

  // Returns the first match, or -1. Each result with the right number of records takes a new
  // snapshot and hashes the data again, so the call is costly for large images.
  int RegistrationResults::findResult(DataList const& data) const
  {
    for (std::size_t i = 0; i < results.size(); ++i)
      if (results[i].isTheSame(data))
        return static_cast<int>(i);
    return -1;
  }

  DataList RegistrationResults::apply(int index)
  {
    if (index < 0 || index >= static_cast<int>(results.size()))
      return {};
    return results[static_cast<std::size_t>(index)].apply();
  }

  // Clears the pointer in the results and in the sources, and returns the indices of the results
  // affected. It compares addresses only and never reads through `data`.
  std::vector<int> RegistrationResults::dataDeleted(Data* data)
  {
    std::vector<int> changed;
    for (std::size_t i = 0; i < results.size(); ++i)
    {
      if (results[i].dataDeleted(data))
      {
        changed.push_back(static_cast<int>(i));
        resultChanged.emitSignal(static_cast<int>(i));
      }
    }
    // Saving with data names reads the sources' items: forget the deleted one, so that its stored name is used.
    for (auto& [hash, source] : dataSources)
      if (source.data == data)
        source.data = nullptr;
    return changed;
  }

  Eigen::Matrix4d RegistrationResults::getRegistrationMatrix(Data const* data)
  {
    return data ? poseOf(*data) : Eigen::Matrix4d::Identity();
  }

  // Finds the longest run of leading path components that the sources share. Whole components are
  // compared, so /data/ab/x and /data/ac/y share /data and not /data/a. A single source gives its
  // full path, file name included; no sources give an empty path.
  Filesystem::Path RegistrationResults::commonPath() const
  {
    std::optional<std::vector<std::string>> common;
    for (auto const& [hash, source] : dataSources)
    {
      std::string const path =
          Filesystem::Path(ResultPaths::removeFilePrefix(source.info.path)).makeNormalized().makeAbsolute().string();
      std::vector<std::string> const parts = String::split(path, "/");
      if (!common)
      {
        common = parts;
        continue;
      }
      std::size_t n = 0;
      while (n < common->size() && n < parts.size() && (*common)[n] == parts[n])
        ++n;
      common->resize(n);
    }
    if (!common)
      return {};
    return Filesystem::Path(String::join(*common, "/"));
  }

  // ---- Data sources and binding ----

  std::uint64_t RegistrationResults::dataHash(Data const* data)
  {
    std::uint64_t hash = data ? DataHashAlgorithm::compute(*data) : 0;
    if (hash == 0)
    {
      Log::write(Log::Error, kResultsCategory,
                 "Data '{}' have no identity of their content (only images, meshes and point sets do): a result "
                 "cannot be put back on them",
                 data ? data->name() : std::string());
      return 0;
    }
    // An object bound in a result keeps the hash recorded there, so that its records in old and
    // new results still name the same data. The `break` leaves the inner loop only: later results
    // are compared with the hash just adopted.
    for (Result const& result : results)
    {
      for (DataResult const& r : result.dataResults)
      {
        if (r.data == data && r.hash != hash)
        {
          Log::write(Log::Warning, kResultsCategory, "Data hash changed between results. Ignoring the new hash.");
          hash = r.hash;
          break;
        }
      }
    }
    return hash;
  }

  void RegistrationResults::registerDataSource(Data const* data, std::uint64_t hash, bool sayIfMissing)
  {
    // The first source registered for a hash stays; items of equal content share it.
    if (!data || dataSources.contains(hash))
      return;
    auto const* component = data->components().get<DataSourceComponent>();
    if (!component)
    {
      if (sayIfMissing)
        Log::write(Log::Warning, kResultsCategory, "Data '{}' doesn't contain source information", data->name());
      return;
    }
    if (component->sources().empty())
      return;
    DataSource source;
    // Of several recorded sources the last one is taken. Its path is stored absolute, so that
    // reading it later does not depend on the folder of the results file.
    source.info = component->sources().back();
    source.info.path =
        Filesystem::Path(ResultPaths::removeFilePrefix(source.info.path)).makeNormalized().makeAbsolute().string();
    source.data = const_cast<Data*>(data); // the model binds data it never changes through this pointer
    dataSources.emplace(hash, std::move(source));
  }

  // Binds the given data to free records in all results, by hash and name. With `warnings` given,
  // the texts are collected with the index of their result, so that the caller can pick those that
  // matter; without it they are logged at once.
  void RegistrationResults::resolveData(DataList const& data, std::vector<BindingWarning>* warnings)
  {
    auto const warn = [warnings](std::size_t result, std::string text)
    {
      if (warnings)
        warnings->push_back({result, std::move(text)});
      else
        Log::write(Log::Warning, kResultsCategory, "{}", text);
    };
    // Inputs of equal content (an image and a copy of its pixels in another format) have one hash: each takes one
    // record of a result, the one recorded under its name where there is one, else the inputs in their order the free
    // matching records in theirs. A record bound to data is
    // not taken again (closing data frees its records, see dataDeleted), and an input keeps the one it holds.
    // First every input takes a free record of its name, then the inputs left take free records in their order, so
    // that an input given before another of equal content never takes the other's record.
    for (bool const byNameOnly : {true, false})
    for (Data* entry : data)
    {
      // Example: inputs "copy" and "fixed" have equal content, and a result records "fixed" and
      // "moving" with that hash. In the first pass "copy" finds no record of its name and "fixed"
      // takes its own; in the second "copy" takes "moving". In a single pass "copy" would have
      // taken "fixed".
      if (!entry)
        continue;
      std::uint64_t const hash = freshHash(*entry);
      // An input may be bound in several results, but takes at most one record in each.
      for (std::size_t i = 0; i < results.size(); ++i)
      {
        Result& result = results[i];
        auto const own = std::find_if(result.dataResults.begin(), result.dataResults.end(),
                                      [entry](DataResult const& r) { return r.data == entry; });
        // This also keeps the second pass from giving an input another record after the first pass
        // has bound it.
        if (own != result.dataResults.end())
          continue;
        // Data without an identity match nothing by it; a record without one (from an older file) matches an
        // input of its recorded name, and says so, since the name is no proof of the content.
        auto const matches = [&](DataResult const& r) {
          bool const byName = r.hash == 0 && hash != 0 && !r.name.empty() && r.name == entry->name();
          return (hash != 0 && r.hash == hash) || byName;
        };
        // Of the free records it matches, the one recorded under its own name first: equal content recorded under
        // several names (an image and its copy, an image re-based on its copy) goes to the input of each name.
        auto record = std::find_if(result.dataResults.begin(), result.dataResults.end(), [&](DataResult const& r)
                                   { return !r.data && matches(r) && !r.name.empty() && r.name == entry->name(); });
        if (record == result.dataResults.end() && !byNameOnly)
        {
          record = std::find_if(result.dataResults.begin(), result.dataResults.end(),
                                [&](DataResult const& r) { return !r.data && matches(r); });
          // Content recorded under several names that the input bears none of: the order alone chose, which the
          // user should know (a copy of the moving image takes the fixed image's record when that came first).
          std::string alike;
          int alikeCount = 0;
          // Lists the candidates while they are still free, since binding the chosen record would
          // remove it from the list. Two candidates A and B give 'A', 'B'.
          for (DataResult const& r : result.dataResults)
            if (!r.data && matches(r))
              alike += (alikeCount++ > 0 ? ", '" : "'") + r.name + "'";
          if (alikeCount > 1 && record != result.dataResults.end())
            warn(i, fmt::format("Registration result '{}': '{}' matches {} of its records by its content ({}) and none "
                                "by its name; it takes the first, '{}': give the input the name of the one it stands "
                                "for to take another",
                                result.name, entry->name(), alikeCount, alike, record->name));
        }
        if (record == result.dataResults.end())
          continue;
        DataResult& r = *record;
        if (r.hash == 0)
          warn(i, fmt::format("Registration result '{}' records '{}' without an identity of its content (an older "
                              "results file): matched by its name only",
                              result.name, r.name));
        // For a record matched by its name only, this fills in the missing hash, so from now on it
        // is found by content. It must come before the source is registered under that hash.
        r.data = entry;
        r.hash = hash;
        r.modality = entry->modality();
        registerDataSource(entry, hash, false);
        // Parameters without an ID would be lost on applying, because `applyOnData` takes an empty
        // ID as no deformation. The ID is therefore taken from the deformation the image set has
        // now.
        if (r.deformationID.empty() && !r.deformation.isEmpty())
        {
          auto const* set = dynamic_cast<SharedImageSet const*>(entry);
          if (Deformation const* deformation = set ? set->deformation(-1) : nullptr)
            r.deformationID = deformation->id();
          else
            warn(i, fmt::format("Result '{}' contains deformation parameters for data '{}', but data doesn't have a "
                                "deformation",
                                result.name, entry->name()));
        }
        resultChanged.emitSignal(static_cast<int>(i));
      }
    }
  }

  // Reads the data of unbound records, for one result or, with index -1, for all of them. The
  // returned list owns the items while the records only point to them, so the caller must keep
  // them alive or report their end through `dataDeleted`.
  OwningDataList RegistrationResults::loadMissingData(int index, Progress* progress,
                                                      OutsideReadApproval const& approveOutside)
  {
    OwningDataList loaded;
    int const count = static_cast<int>(results.size());
    if (index < -1 || index >= count)
      return loaded;
    int const first = index == -1 ? 0 : index;
    // The range is half open: index 2 visits result 2 alone, and -1 visits 0 up to `count`.
    int const last = index == -1 ? count : index + 1;

    int steps = 0;
    for (int i = first; i < last; ++i)
      for (DataResult const& r : results[static_cast<std::size_t>(i)].dataResults)
        steps += r.data ? 0 : 1;
    Progress::Task task(progress, steps, "Loading data...");

    DataSourceReader const reader(directory, approveOutside);
    std::map<std::uint64_t, Data*> readNow; // each hash is read at most once per call
    for (int i = first; i < last; ++i)
    {
      bool hadMissing = false;
      for (DataResult& r : results[static_cast<std::size_t>(i)].dataResults)
      {
        if (r.data)
          continue;
        hadMissing = true;
        // Records of equal hash share the one object read in this call, also across results.
        if (auto const it = readNow.find(r.hash); it != readNow.end())
        {
          r.data = it->second;
          continue;
        }
        auto const source = dataSources.find(r.hash);
        if (source == dataSources.end())
        {
          Log::write(Log::Error, kResultsCategory,
                     "Registration results {} refers to data hash {} but there no information to load the "
                     "corresponding data",
                     i, r.hash);
          continue;
        }
        std::unique_ptr<Data> item = reader.read(source->second, progress);
        task.incrementStep();
        if (!item)
        {
          Log::write(Log::Warning, kResultsCategory, "Failed to load data from '{}'", source->second.info.path);
          continue;
        }
        // The raw pointer is taken before `item` is moved into the list; afterwards `item` is
        // null.
        r.data = item.get();
        readNow[r.hash] = item.get();
        source->second.data = item.get();
        // Gives the item its recorded name back. This has to happen before `resolveData` runs,
        // which prefers records of the same name.
        if (!source->second.name.empty())
          item->setName(source->second.name);
        Log::write(Log::Info, kResultsCategory, "Loaded");
        loaded.add(std::move(item));
      }
      // Signalled once per result after its records have been tried, even when none of them could
      // be loaded.
      if (hadMissing)
        resultChanged.emitSignal(i);
    }
    // Also binds the loaded items in results outside the requested range: an image read for result
    // 0 fills a free record of the same hash in result 2. Results that already hold the item are
    // passed over.
    resolveData(loaded.dataListView());
    return loaded;
  }
} // namespace Tarvonix
