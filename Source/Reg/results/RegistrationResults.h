// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/Signal.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/DataSourceComponent.h"
#include "TarvonixLib/data/OwningDataList.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  class Data;
  class PointsOnImage;
  class Progress;
  class SharedImageSet;

  namespace Threading
  {
    class StoppableThread;
  }

  /// Named results of registrations. A result records, for every data item that took part, its pose (and
  /// deformation and point sets) together with a 64-bit content hash of the item, so that the result can be found
  /// and put back on the same data later, also after the data were closed and read again.
  ///
  /// Results files ("vqr") are untrusted input: reading, resolving, applying and scanning never open a data file.
  /// Only `loadMissingData`, a user's action, reads data, and only through registered reader IO algorithms that
  /// handle the file's extension, from local paths, and from outside the results file's folder only with the
  /// caller's approval. Relative paths are resolved against the results file's folder explicitly; the process'
  /// working directory is never changed.
  ///
  /// A value class: copies share nothing but the deformation images; the signals of a copy start unconnected, and
  /// assigning disconnects the target's.
  class TARVONIX_REG_EXPORT RegistrationResults
  {
  public:
    /// The recorded state of one data item.
    struct TARVONIX_REG_EXPORT DataResult
    {
      Data* data = nullptr;   ///< not owned; null while the item is not loaded or not matched
      std::uint64_t hash = 0; ///< content hash; 0 for an item that is not an image set
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
      std::string name; ///< only from older files: matches items without hash
      int modality = 0;
      std::string deformationID; ///< `DeformationFactory` id; empty: no deformation
      Properties deformation;
      std::shared_ptr<SharedImageSet> deformationImage; ///< shared between copies of the result
      Properties pointSets;                             ///< `PointsStorageComponent` configuration

      /// `applyOnData(*data)`; false without data.
      bool apply() const;
      /// Puts pose, deformation and point sets on `target`.
      void applyOnData(Data& target) const;
      /// Same hash, deformation id, pose within 1e-9, deformation tree and deformation image content.
      bool operator==(DataResult const& other) const;
      /// The stored point set `name` (the first one for an empty name) bound to the data's image set.
      std::shared_ptr<PointsOnImage> points(std::string name) const;
    };

    struct TARVONIX_REG_EXPORT Result
    {
      std::string name;
      bool isGroundTruth = false;
      std::vector<DataResult> dataResults;
      Properties properties;       ///< kept in memory only
      Filesystem::Path sourcePath; ///< the results file it was read from

      Result() = default;
      /// Records the state of the data (null entries skipped), hashing each with `hash`.
      Result(DataList const& data, std::string name, std::function<std::uint64_t(Data const&)> const& hash,
             Properties properties);

      bool operator==(Result const& other) const;
      /// Whether the result records exactly these data as they are now (hashes computed afresh).
      bool isTheSame(DataList const& data) const;
      bool hasAllData() const;
      DataList getData() const;
      DataList apply() const;
      DataResult const* getDataResult(Data const* data) const;
      bool dataDeleted(Data* data);
      /// Names of the stored point sets that hold points, sorted, without duplicates.
      std::vector<std::string> pointSetNames() const;
      bool restorePointSet(std::string const& name) const;
    };

    struct DataSource
    {
      DataSourceComponent::DataSourceInfo info;
      Data* data = nullptr; ///< not owned
      std::string name;     ///< name to give the item when it is read
    };

    /// Asked before data are read from a file outside the results file's folder; true allows it.
    using OutsideReadApproval = std::function<bool(std::string const& path)>;

    RegistrationResults();
    RegistrationResults(RegistrationResults const& other);
    RegistrationResults(RegistrationResults&& other) noexcept;
    RegistrationResults& operator=(RegistrationResults const& other);
    RegistrationResults& operator=(RegistrationResults&& other) noexcept;
    ~RegistrationResults();

    // Results

    void add(DataList const& data, std::string name, bool isGroundTruth, Properties properties);
    void add(Result&& result);
    bool remove(int index);
    void clear();
    std::string name(int index) const;
    void setName(int index, std::string name);
    void setGroundTruth(int index, bool value);
    bool hasGroundTruth() const;
    bool someDataMissing() const;
    int findResult(DataList const& data) const;
    DataList apply(int index);
    std::vector<int> dataDeleted(Data* data);
    static Eigen::Matrix4d getRegistrationMatrix(Data const* data);
    Filesystem::Path commonPath() const;

    // Data sources and binding

    std::uint64_t dataHash(Data const* data);
    /// Records where `data` was loaded from, so that a saved file can load it again. `sayIfMissing` warns about data
    /// without that record: a new result saved so cannot be loaded with its data, while data bound to a result
    /// already read is found again by its content.
    void registerDataSource(Data const* data, std::uint64_t hash, bool sayIfMissing);
    /// A warning about how data took the records of result `result` (an order that chose between records of equal
    /// content, a match by name alone, a deformation the data lack).
    struct BindingWarning
    {
      std::size_t result = 0;
      std::string text;
    };
    /// Binds the records of every result to `data` by content hash (by name for records of older files without
    /// one). Each item takes at most one record of a result, the first free one it matches, the items in their
    /// order: two items of equal content take two records. A record bound to data is not taken by other data. The
    /// warnings on the binding are logged, or with `warnings` put there, for a caller that tells those of the result
    /// it uses alone.
    void resolveData(DataList const& data, std::vector<BindingWarning>* warnings = nullptr);
    /// Reads the data of the data results that have none, in result `index` or (-1) in all. Sources outside the
    /// results file's folder are read only when `approveOutside` allows it. The list owns what was read.
    OwningDataList loadMissingData(int index, Progress* progress, OutsideReadApproval const& approveOutside = {});

    // Files

    /// Writes the model to a results file (beside it first, then renamed) and its deformation images to the
    /// companion "<file name>.tvf". With `writeInto`, both are written into that folder under the same names
    /// instead, as the file would hold them at its own place (paths relative to its folder), for the caller to move
    /// them there.
    bool save(Filesystem::Path const& file, bool saveDataNames,
              std::optional<Filesystem::Directory> const& writeInto = std::nullopt) const;
    /// Writes the results block; the deformation images to `deformationFile` when it is not empty (a relative
    /// path is taken against the working directory).
    void configuration(Properties& tree, Filesystem::Path const& deformationFile) const;
    /// Reads a results file; -1 when it cannot be read or holds no results, else the number of entries in it.
    int load(Filesystem::Path const& file);
    /// Adds the results of a results block; returns the number of "Entry" blocks. Without `source`, relative paths
    /// are taken against the working directory.
    int configure(Properties const& tree, std::optional<Filesystem::Path> source);
    static std::string makePathRelative(std::string const& path, std::optional<Filesystem::Directory> base);
    static std::string makePathAbsolute(std::string const& path, std::optional<Filesystem::Directory> base);
    std::optional<Filesystem::Path> sourcePath() const;

    // Folder scan

    static std::vector<RegistrationResults> scanFolder(Filesystem::Directory const& folder);
    static std::unique_ptr<Threading::StoppableThread>
    scanFolderAsync(Filesystem::Directory const& folder,
                    std::function<void(std::vector<RegistrationResults>)> callback);

    Signal<int> resultAdded;
    Signal<int> resultChanged;
    std::vector<Result> results;
    /// At most one source per hash; the first one registered stays. Ordered, so files list them stably.
    std::map<std::uint64_t, DataSource> dataSources;
    mutable std::optional<Filesystem::Directory> directory;
    std::optional<std::string> fileName;

  private:
    /// `configure` with relative paths taken against `base` and deformation files confined to it when `confine`.
    int configureFrom(Properties const& tree, std::optional<Filesystem::Path> const& source,
                      Filesystem::Directory const& base, bool confine);
    void copyValues(RegistrationResults const& other);
    void moveValues(RegistrationResults&& other);
  };
} // namespace Tarvonix
