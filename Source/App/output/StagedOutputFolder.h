// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/output/CommitRecovery.h"
#include "App/output/FileCommit.h"
#include "App/output/FolderLock.h"
#include "App/output/RunFileList.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The output folder of one run, filled in two steps so that it never holds a partial result. The folder is taken
  /// where it really is (links and ".." resolved) and locked for the whole run. Files are written into a staging folder
  /// inside it (".tarvonix.partial-<process id>", so on its file system, locked too while the run lives) and put in
  /// place by `commit` once all are written, each by one rename, together with the removal of the files that the
  /// earlier run into the folder wrote there and that are still as it wrote them (by the list in its "summary.txt",
  /// see `RunFileList`), unless the folder holds an input of the run. Every other file stays: a user's file is never
  /// removed, and the command replaces one only when the user allows it (`replacements`).
  ///
  /// The destructor removes the staging folder, and the folders that `prepare` created when nothing was committed, so
  /// that a run that fails or is interrupted leaves the place as it found it; a commit that could not put back what it
  /// replaced keeps the staging folder with the copies. A process killed outright leaves its staging folder, which the
  /// next run into the folder recovers (`CommitRecovery`) before anything else.
  class StagedOutputFolder
  {
  public:
    explicit StagedOutputFolder(std::filesystem::path folder);
    ~StagedOutputFolder();
    StagedOutputFolder(StagedOutputFolder const&) = delete;
    StagedOutputFolder& operator=(StagedOutputFolder const&) = delete;

    /// Where the files of a folder given as `folder` land: an absolute path with links and ".." resolved as the
    /// file system resolves them, for the part that exists, and lexically for the part that does not.
    static std::filesystem::path resolve(std::filesystem::path const& folder);

    /// Checks that the output folder can take files (an existing folder that may be written, or a place where one
    /// can be made), creates it with its missing parents, locks it, recovers the staging folders of killed runs and
    /// creates its own; the error in words, or empty. Meant to run before the work whose files it will hold, so that a
    /// bad place fails at once. `partners` are the other places the run writes to (the staging place beside its
    /// results file), where the recovery of a commit that spanned both may look for its other half.
    std::string prepare(std::vector<StagingPlace> const& partners = {}, Settlement settle = Settlement::None);
    /// A warning for the user that `prepare` found (the folder's file system cannot lock it), or empty.
    std::string const& warning() const { return m_warning; }
    /// What `prepare` did about the staging folders of killed runs (files put back, folders removed or kept).
    std::vector<std::string> const& notices() const { return m_notices; }
    /// Where this folder's staging folders are made (for the recovery of a results file recorded into with it).
    StagingPlace stagingPlace() const;

    /// Where the files are to be written until `commit`.
    std::filesystem::path const& staging() const { return m_staging; }
    /// The folder as the user named it.
    std::filesystem::path const& folder() const { return m_folder; }
    /// Where a file written into the staging folder ends up, after `commit`: as the user's path names it where that
    /// still leads there.
    std::filesystem::path finalPath(std::filesystem::path const& staged) const;

    /// A file that a run would write over although no earlier run into the folder is proven to have written it as it
    /// stands: an input of the run, or a file that no intact run list of the folder shows unchanged (a user's own, one
    /// edited since, any file where the summary is not intact).
    struct Replacement
    {
      std::string name;            ///< its name in the folder
      std::filesystem::path input; ///< the input of the run that it is, as given; empty for any other file
      /// Why the file is not proven a run's where that is not plain (the summary "belongs to another user (uid
      /// 4242)"); empty otherwise.
      std::string why;
      /// Why the run cannot replace the file even where the user allows it (another user's file in a folder where
      /// only a file's owner or the folder's owner may replace it); empty where it can.
      std::string blocked;
      /// For a file that an earlier run of other inputs wrote and that still stands as written, that run ("the run of
      /// 2026-12-14 20:07:10 UTC for fixed.nii and moving.nii"); empty for any other file.
      std::string ofOtherInputs;
      /// The run would remove the file (it does not write it again) rather than write over it.
      bool removed = false;
    };
    /// The files among `names` (file names in the folder) that a run with `inputs` would so replace. Meant for after
    /// `prepare`, which puts right what killed runs left.
    std::vector<Replacement> replacements(std::vector<std::string> const& names,
                                          std::vector<std::filesystem::path> const& inputs) const;
    /// The files of an earlier run of other inputs than `inputs` that a run writing `names` would remove: they go only
    /// where the user allows it, as replacements do (the same inputs run again remove their own earlier files).
    std::vector<Replacement> removalsOfOtherInputs(std::vector<std::string> const& names,
                                                   std::vector<std::filesystem::path> const& inputs) const;
    /// Why a run that would make `replacements` is refused, naming them and `--overwrite`: those `blocked` alone
    /// where there are such (`overwrite` lets the others through), all otherwise. Empty where nothing is refused.
    std::string refusal(std::vector<Replacement> const& replacements, bool overwrite = false) const;

    /// What a commit of staged files does to the folder besides putting them in place, decided before the summary
    /// that lists them is written.
    struct Plan
    {
      /// The staged files, each with what identifies it as written and whether it takes the place of a file that is
      /// not an unchanged file of the earlier run (or that itself took such a place).
      std::vector<RunFileList::Entry> entries;
      /// The earlier run's files that go: listed, still as written, not replacing anything, not an input.
      std::vector<std::filesystem::path> removals;
      /// For the user once the commit is through: every removal, every listed file kept and why, every file replaced
      /// that an earlier run did not write.
      std::vector<std::string> report;
      /// The files that the commit would replace without proof that an earlier run wrote them as they stand (the
      /// summary among them), or that an earlier run of other inputs wrote and it would replace or remove, which a
      /// run does only when the user allows it.
      std::vector<Replacement> replacements;
      /// The run's inputs as its list records them (`RunFileList::inputKey`).
      std::vector<std::string> inputs;
    };
    /// Plans the commit of the `staged` files (all but the summary, which is written from the plan) with `inputs`,
    /// the input files of this run, which are never removed. A folder that holds an input is the user's data folder:
    /// the plan removes nothing there. `partOf` names, for a staged file that belongs with another (a MetaImage data
    /// file), the name of that file: the list records it, and the earlier run's files of one such group are removed
    /// together or kept together.
    Plan plan(std::vector<std::filesystem::path> const& staged, std::vector<std::filesystem::path> const& inputs,
              std::map<std::string, std::string> const& partOf = {}) const;
    /// Adds to `commit` the moves of the `staged` files (the summary among them) into the folder and the removals of
    /// `plan`.
    void planCommit(FileCommit& commit, Plan const& plan, std::vector<std::filesystem::path> const& staged) const;
    /// Carries out `commit` (planned with `planCommit`, maybe with other files of the run); the error, or empty.
    std::string commit(FileCommit& commit);
    /// Keeps the staging folder after the run: a commit could not put back what it replaced, and the copies are there.
    void keepStaging() { m_keepStaging = true; }

  private:
    /// The files of the `earlier` list that a run writing `names` with `inputs` does not write again and that still
    /// stand, each with why it is kept (empty: it goes).
    std::vector<std::pair<RunFileList::Entry const*, std::string>>
    leftOver(RunFileList const& earlier, std::vector<std::string> const& names,
             std::vector<std::filesystem::path> const& inputs) const;

    std::filesystem::path m_folder;
    std::filesystem::path m_resolved;
    std::filesystem::path m_shownFolder; ///< the folder as `finalPath` names it, known at commit
    std::filesystem::path m_staging;
    FolderLock m_lock;
    FolderLock m_stagingLock;
    std::string m_warning;
    std::vector<std::string> m_notices;
    /// The folders that `prepare` made, outermost first; removed again, when still empty, by a run that does not
    /// commit.
    std::vector<std::filesystem::path> m_createdFolders;
    bool m_prepared = false;
    bool m_committed = false;
    bool m_keepStaging = false;
    bool m_stagingMade = false; ///< the staging folder is this run's (made by `prepare`)
  };
} // namespace Tarvonix::App
