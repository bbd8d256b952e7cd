// SPDX-License-Identifier: Apache-2.0
#include "App/output/StagedOutputFolder.h"

#include "App/output/CommitRecovery.h"
#include "App/output/EscapedText.h"
#include "App/output/FileOperations.h"

#include "TarvonixLib/io/MetaImageCodec.h"

#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    /// Staging folders of this command are named so, with the process id; the next run into the folder recovers those
    /// of runs that were killed.
    constexpr char const* g_folderStagingPrefix = ".tarvonix.partial-";

    /// Why files cannot be created in the existing `folder`, or empty. access() also sees a read-only file system,
    /// which the permission bits do not show.
    std::string whyNotWritable(std::filesystem::path const& folder)
    {
      if (::access(folder.c_str(), W_OK | X_OK) == 0)
        return {};
      return std::strerror(errno);
    }

    bool sameFile(std::filesystem::path const& a, std::filesystem::path const& b)
    {
      std::error_code error;
      return std::filesystem::equivalent(a, b, error) && !error;
    }

    /// A file that a run reads: an input as given, or the separate data file that an input names (a MetaImage
    /// header's), with that input.
    struct InputFile
    {
      std::filesystem::path path;
      std::filesystem::path input; ///< the input it is the data of; empty for the input itself
    };

    std::vector<InputFile> inputFilesOf(std::vector<std::filesystem::path> const& inputs)
    {
      std::vector<InputFile> files;
      for (std::filesystem::path const& input : inputs)
      {
        files.push_back({input, {}});
        if (std::optional<std::filesystem::path> const data = MetaImageCodec::dataFileRead(input))
          files.push_back({*data, input});
      }
      return files;
    }

    /// Why the entry `name` of `folder` cannot be replaced by this user even with leave (in a folder with the sticky
    /// bit only a file's owner, the folder's owner and root may rename over it), or empty.
    std::string whyNotReplaceable(std::filesystem::path const& folder, std::string const& name)
    {
      struct stat place = {}, file = {};
      uid_t const user = ::geteuid();
      if (::lstat(folder.c_str(), &place) != 0 || ::lstat((folder / name).c_str(), &file) != 0 ||
          (place.st_mode & S_ISVTX) == 0 || user == 0 || place.st_uid == user || file.st_uid == user)
        return {};
      return fmt::format("belongs to another user (uid {}), and in this folder only a file's owner or the folder's "
                         "owner may replace it",
                         file.st_uid);
    }

    /// What a listed file's name says of a list that proves nothing ("summary.txt belongs to another user (uid
    /// 4242)", "summary.txt does not show …").
    std::string whyUnproven(RunFileList const& list)
    {
      return list.untrusted.empty()
                 ? fmt::format("{} does not show that an earlier run wrote it", RunFileList::g_summaryName)
                 : fmt::format("{} {}, so it does not show that an earlier run wrote it", RunFileList::g_summaryName,
                               list.untrusted);
    }

    /// A file name as a message shows it: a line break in it does not break the message.
    std::string shown(std::string const& name)
    {
      return EscapedText::escaped(name);
    }

    /// "the run of 2026-12-14 20:07:10 UTC", or where the list does not say when, "the earlier run".
    std::string runOf(RunFileList const& list)
    {
      return list.written.empty() ? std::string("the earlier run") : "the run of " + list.written;
    }
    /// The earlier run, where its list is intact and it ran on other inputs than `inputs`, named with its inputs
    /// ("the run of 2026-12-14 20:07:10 UTC for fixed.nii and moving.nii"); empty where it ran on the same ones.
    std::string otherInputsRun(RunFileList const& list, std::vector<std::filesystem::path> const& inputs)
    {
      if (!list.intact || list.isOfInputs(inputs))
        return {};
      if (!list.inputs)
        return runOf(list) + ", whose inputs its summary does not name";
      if (list.inputs->empty())
        return runOf(list) + " without inputs";
      // An earlier input named like another file among this run's inputs differs by where it is: its folder is what
      // the user must see.
      auto const nameOf = [&inputs](std::string const& earlier)
      {
        std::filesystem::path const path(earlier);
        bool const namesAnother =
            std::any_of(inputs.begin(), inputs.end(), [&path](std::filesystem::path const& input)
                        { return input.filename() == path.filename() && !sameFile(input, path); });
        return shown(namesAnother ? path.string() : path.filename().string());
      };
      std::string names;
      for (std::size_t i = 0; i < list.inputs->size(); ++i)
        names += (i == 0                         ? ""
                  : i + 1 == list.inputs->size() ? " and "
                                                 : ", ") +
                 nameOf((*list.inputs)[i]);
      return fmt::format("{} for {}", runOf(list), names);
    }

    /// Whether a folder that holds an input of the run is `folder`: the user's data folder, not a run's output
    /// folder. An input is where its links lead, as for the check against replacing it.
    bool holdsAnInput(std::filesystem::path const& folder, std::vector<std::filesystem::path> const& inputs)
    {
      return std::any_of(inputs.begin(), inputs.end(),
                         [&folder](std::filesystem::path const& input)
                         {
                           std::error_code error;
                           std::filesystem::path data = std::filesystem::canonical(input, error);
                           if (error)
                             data = std::filesystem::absolute(input, error);
                           return sameFile(data.parent_path(), folder);
                         });
    }
  } // namespace

  StagedOutputFolder::StagedOutputFolder(std::filesystem::path folder)
    : m_folder(std::move(folder))
    , m_resolved(resolve(m_folder))
    , m_shownFolder(m_resolved)
    , m_staging(m_resolved / fmt::format("{}{}", g_folderStagingPrefix, ::getpid()))
  {
  }

  StagedOutputFolder::~StagedOutputFolder()
  {
    if (!m_prepared)
      return;
    std::error_code ignored;
    // Only the staging folder this run made: a name in the way is someone else's.
    if (m_stagingMade && !m_keepStaging)
      std::filesystem::remove_all(m_staging, ignored);
    if (m_committed)
      return;
    // Innermost first; a folder that meanwhile holds something (another run's output) stays.
    for (auto created = m_createdFolders.rbegin(); created != m_createdFolders.rend(); ++created)
      std::filesystem::remove(*created, ignored);
  }

  std::filesystem::path StagedOutputFolder::resolve(std::filesystem::path const& folder)
  {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, error), error);
    if (error)
      resolved = std::filesystem::absolute(folder, error).lexically_normal();
    // Without a trailing separator, so that the folder has a name and a parent.
    if (resolved.filename().empty() && resolved.has_parent_path() && resolved.parent_path() != resolved)
      resolved = resolved.parent_path();
    return resolved;
  }

  StagingPlace StagedOutputFolder::stagingPlace() const
  {
    return {m_resolved, g_folderStagingPrefix};
  }

  std::string StagedOutputFolder::prepare(std::vector<StagingPlace> const& partners, Settlement settle)
  {
    std::error_code error;
    if (std::filesystem::exists(m_resolved, error))
    {
      if (!std::filesystem::is_directory(m_resolved, error))
        return fmt::format("cannot write into {}: it is a file, not a folder", m_folder.string());
      if (std::string const why = whyNotWritable(m_resolved); !why.empty())
      {
        // What a killed run left there waits for a run that can write: the user learns what it is.
        std::string error = fmt::format("cannot write into output folder {}: {}", m_folder.string(), why);
        for (std::string const& left : CommitRecovery::describeAbandoned(m_resolved, g_folderStagingPrefix))
          error += fmt::format("; it holds {}, which a run that can write into the folder puts right", left);
        return error;
      }
    }
    else
    {
      // The nearest folder that exists must take the missing ones.
      std::filesystem::path existing = m_resolved;
      std::vector<std::filesystem::path> missing;
      while (!std::filesystem::exists(existing, error) && existing.has_parent_path() &&
             existing.parent_path() != existing)
      {
        missing.push_back(existing);
        existing = existing.parent_path();
      }
      if (!std::filesystem::is_directory(existing, error))
        return fmt::format("cannot create output folder {}: {} is a file, not a folder", m_folder.string(),
                           existing.string());
      if (std::string const why = whyNotWritable(existing); !why.empty())
        return fmt::format("cannot create output folder {}: {}: {}", m_folder.string(), existing.string(), why);
      for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder)
      {
        if (!std::filesystem::create_directory(*folder, error) && error)
          break;
        m_createdFolders.push_back(*folder);
      }
      m_prepared = true; // from here the destructor removes what was made
      if (error)
        return fmt::format("cannot create output folder {}: {}", m_folder.string(), error.message());
    }
    m_prepared = true;

    if (std::string const locked = m_lock.acquire(m_resolved, m_folder.string()); !locked.empty())
    {
      // The folder is another run's now: what this one created for it stays.
      m_createdFolders.clear();
      m_prepared = false;
      return locked;
    }
    bool const folderLocked = m_lock.unlockedReason().empty();
    if (!folderLocked)
      m_warning = fmt::format("output folder {} cannot be locked ({}); a second run into it at the same time would "
                              "not be refused",
                              m_folder.string(), m_lock.unlockedReason());

    // A staging folder of this process's number can only be one that a killed run of the same number left.
    m_notices = CommitRecovery::recoverAbandoned(m_resolved, g_folderStagingPrefix, {}, folderLocked, {}, partners,
                                                 {false, settle, {}});
    // A commit that only its results file's half can decide leaves its files standing here: a run that did not
    // decide it (it records into no results file, or not into that one) must not write over them.
    if (std::vector<std::string> const pending = CommitRecovery::pendingFollowers(m_resolved, g_folderStagingPrefix);
        !pending.empty())
      // Still pending under --settle-killed keep, that word was refused (said above): it is not offered again.
      return fmt::format("cannot write into output folder {}: it holds {}, of a run killed while marking its files as "
                         "in place, which stand in the folder until a run into it that records into that run's "
                         "results file (--record-results) decides whether they stay; run so first, or, where that "
                         "results file or its folder is lost, decide yourself: {}",
                         m_folder.string(), String::join(pending, ", "),
                         settle == Settlement::Keep
                             ? "--settle-killed keep cannot keep them here (the line above says why); --settle-killed "
                               "put-back puts back the earlier ones"
                             : "--settle-killed keep keeps the files as they stand, --settle-killed put-back puts back "
                               "the earlier ones");
    // A name in the way (kept above, or another user's in a shared folder) is not this run's: it takes another.
    std::string const created =
        CommitRecovery::createStaging(m_resolved, g_folderStagingPrefix, m_stagingLock, m_staging);
    if (created.empty())
    {
      m_stagingMade = true;
      return {};
    }
    return fmt::format("cannot write into output folder {}: {}", m_folder.string(), created);
  }

  std::filesystem::path StagedOutputFolder::finalPath(std::filesystem::path const& staged) const
  {
    return m_shownFolder / staged.filename();
  }

  std::vector<StagedOutputFolder::Replacement>
  StagedOutputFolder::replacements(std::vector<std::string> const& names,
                                   std::vector<std::filesystem::path> const& inputs) const
  {
    RunFileList const earlier = RunFileList::readOwn(m_resolved);
    std::vector<InputFile> const inputFiles = inputFilesOf(inputs);
    std::vector<Replacement> found;
    for (std::string const& name : names)
    {
      std::filesystem::path const file = m_resolved / name;
      if (!FileOperations::existsAsEntry(file))
        continue;
      auto const input = std::find_if(inputFiles.begin(), inputFiles.end(),
                                      [&file](InputFile const& given) { return sameFile(file, given.path); });
      std::string blocked = whyNotReplaceable(m_resolved, name);
      if (input != inputFiles.end() && input->input.empty())
      {
        found.push_back({name, input->path, {}, std::move(blocked), {}, false});
        continue;
      }
      if (input != inputFiles.end())
      {
        found.push_back({name,
                         {},
                         fmt::format("holds the data of the input {}", shown(input->input.string())),
                         std::move(blocked),
                         {},
                         false});
        continue;
      }
      // An intact summary of the user's own proves itself, and each file it lists that still stands as written.
      RunFileList::Entry const* listed = earlier.intact ? earlier.find(name) : nullptr;
      bool const proven = earlier.intact && (name == RunFileList::g_summaryName ||
                                             (listed && listed->written && listed->written->matches(file)));
      std::string why = name == RunFileList::g_summaryName && !earlier.untrusted.empty() ? earlier.untrusted : "";
      // A result of other inputs is the user's as much as their own files are: it goes only with leave. Every run
      // writes its own summary, which names its own files.
      std::string otherRun = proven && name != RunFileList::g_summaryName ? otherInputsRun(earlier, inputs) : "";
      if (!proven || !blocked.empty() || !otherRun.empty())
        found.push_back({name, {}, std::move(why), std::move(blocked), std::move(otherRun), false});
    }
    return found;
  }

  std::vector<StagedOutputFolder::Replacement>
  StagedOutputFolder::removalsOfOtherInputs(std::vector<std::string> const& names,
                                            std::vector<std::filesystem::path> const& inputs) const
  {
    RunFileList const earlier = RunFileList::readOwn(m_resolved);
    std::string const otherRun = otherInputsRun(earlier, inputs);
    std::vector<Replacement> found;
    if (otherRun.empty())
      return found;
    for (auto const& [entry, reason] : leftOver(earlier, names, inputs))
      if (reason.empty())
        found.push_back({entry->name, {}, {}, {}, otherRun, true});
    return found;
  }

  std::string StagedOutputFolder::refusal(std::vector<Replacement> const& replacements, bool overwrite) const
  {
    auto const joined = [](std::vector<std::string> const& names)
    {
      std::string text;
      for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
      return text;
    };
    // What the run cannot replace at all is refused whatever the user allows, and --overwrite would not help.
    std::vector<std::string> blocked;
    for (Replacement const& replacement : replacements)
      if (!replacement.blocked.empty())
        blocked.push_back(fmt::format("{} {}", shown(replacement.name), replacement.blocked));
    if (!blocked.empty())
      return fmt::format("--output {} cannot take the run's files: {}; choose another folder", m_folder.string(),
                         joined(blocked));
    if (overwrite || replacements.empty())
      return {};
    std::vector<std::string> inputs, files, explained, otherReplaced, otherRemoved;
    std::string otherRun;
    for (Replacement const& replacement : replacements)
    {
      if (!replacement.input.empty())
        inputs.push_back(shown(replacement.input.string()));
      else if (!replacement.ofOtherInputs.empty())
      {
        (replacement.removed ? otherRemoved : otherReplaced).push_back(shown(replacement.name));
        otherRun = replacement.ofOtherInputs;
      }
      else if (!replacement.why.empty())
        explained.push_back(fmt::format("{}, which {}", shown(replacement.name), replacement.why));
      else
        files.push_back(shown(replacement.name));
    }
    std::string what;
    if (!inputs.empty())
      what = fmt::format("the input{} {}", inputs.size() == 1 ? "" : "s", joined(inputs));
    if (!files.empty())
      what += fmt::format("{}{}, which no earlier run into it wrote as {} now", what.empty() ? "" : ", and ",
                          joined(files), files.size() == 1 ? "it is" : "they are");
    for (std::string const& file : explained)
      what += (what.empty() ? "" : ", and ") + file;
    // The results of an earlier run of other inputs, named once with that run.
    std::string const wroteThem = fmt::format(", which {} wrote", otherRun);
    if (!otherReplaced.empty())
      what += (what.empty() ? "" : ", and ") + joined(otherReplaced) + (otherRemoved.empty() ? wroteThem : "");
    std::string const removing = otherRemoved.empty() ? "" : joined(otherRemoved) + wroteThem;
    std::string const them = replacements.size() == 1 ? "it" : "them";
    if (what.empty())
      return fmt::format("--output {} would remove {}; choose another folder, or add --overwrite to remove {}",
                         m_folder.string(), removing, them);
    if (removing.empty())
      return fmt::format("--output {} would replace {}; choose another folder, or add --overwrite to replace {}",
                         m_folder.string(), what, them);
    return fmt::format("--output {} would replace {} and remove {}; choose another folder, or add --overwrite to "
                       "replace and remove them",
                       m_folder.string(), what, removing);
  }

  StagedOutputFolder::Plan StagedOutputFolder::plan(std::vector<std::filesystem::path> const& staged,
                                                    std::vector<std::filesystem::path> const& inputs,
                                                    std::map<std::string, std::string> const& partOf) const
  {
    Plan plan;
    RunFileList const earlier = RunFileList::readOwn(m_resolved);
    // An entry of the earlier list that still stands as that run wrote it; null for anything else.
    auto const unchanged = [&](std::string const& name) -> RunFileList::Entry const*
    {
      RunFileList::Entry const* entry = earlier.intact ? earlier.find(name) : nullptr;
      return entry && entry->written && entry->written->matches(m_resolved / name) ? entry : nullptr;
    };

    // Where the earlier run ran on other inputs, its files go only with leave, and each is said with that run.
    std::string const otherRun = otherInputsRun(earlier, inputs);
    std::vector<std::string> names;
    for (std::filesystem::path const& file : staged)
    {
      std::string const name = file.filename().string();
      names.push_back(name);
      auto const belongsWith = partOf.find(name);
      RunFileList::Entry entry{name, FileIdentity::of(file, true), false,
                               belongsWith == partOf.end() ? std::string() : belongsWith->second};
      if (FileOperations::existsAsEntry(m_resolved / name))
      {
        // A file of the earlier run passes on whether it took another's place; anything else is taken now.
        // Said as every replacement is, also where the earlier run had these inputs: its settings may have differed,
        // and its result is gone.
        if (RunFileList::Entry const* own = unchanged(name))
        {
          entry.replacedAFile = own->replacedAFile;
          plan.report.push_back(
              fmt::format("replaced {}, written by {}", shown(name), otherRun.empty() ? runOf(earlier) : otherRun));
        }
        else
        {
          entry.replacedAFile = true;
          RunFileList::Entry const* listed = earlier.intact ? earlier.find(name) : nullptr;
          plan.report.push_back(listed
                                    ? fmt::format("replaced {}, changed since {} wrote it", shown(name), runOf(earlier))
                                    : fmt::format("replaced {}, which an earlier run did not write", shown(name)));
        }
      }
      plan.entries.push_back(std::move(entry));
    }
    std::filesystem::path const summary = m_resolved / RunFileList::g_summaryName;
    if (FileOperations::existsAsEntry(summary) && !earlier.intact)
      plan.report.push_back(
          fmt::format("replaced {}, which {}", RunFileList::g_summaryName,
                      earlier.untrusted.empty() ? "an earlier run did not write" : earlier.untrusted));
    else if (FileOperations::existsAsEntry(summary))
      plan.report.push_back(fmt::format("replaced {}, written by {}", RunFileList::g_summaryName,
                                        otherRun.empty() ? runOf(earlier) : otherRun));
    names.push_back(RunFileList::g_summaryName);
    plan.replacements = replacements(names, inputs);
    for (Replacement& removal : removalsOfOtherInputs(names, inputs))
      plan.replacements.push_back(std::move(removal));
    for (std::filesystem::path const& input : inputs)
      plan.inputs.push_back(RunFileList::inputKey(input));

    for (auto const& [entry, reason] : leftOver(earlier, names, inputs))
    {
      if (!reason.empty())
      {
        plan.report.push_back(fmt::format("kept {}: {}", shown(entry->name), reason));
        continue;
      }
      plan.removals.push_back(m_resolved / entry->name);
      plan.report.push_back(
          fmt::format("removed {}, written by {}", shown(entry->name), otherRun.empty() ? runOf(earlier) : otherRun));
    }
    return plan;
  }

  std::vector<std::pair<RunFileList::Entry const*, std::string>>
  StagedOutputFolder::leftOver(RunFileList const& earlier, std::vector<std::string> const& names,
                               std::vector<std::filesystem::path> const& inputs) const
  {
    // A folder that holds an input of the run is the user's data folder, not a run's output folder: a run there
    // removes nothing.
    bool const holdsInputs = holdsAnInput(m_resolved, inputs);
    std::vector<InputFile> const inputFiles = inputFilesOf(inputs);
    std::vector<std::pair<RunFileList::Entry const*, std::string>> left;
    for (RunFileList::Entry const& entry : earlier.entries)
    {
      std::filesystem::path const file = m_resolved / entry.name;
      if (std::find(names.begin(), names.end(), entry.name) != names.end() || !FileOperations::existsAsEntry(file))
        continue;
      std::string& reason = left.emplace_back(&entry, std::string()).second;
      if (!earlier.intact)
        reason = whyUnproven(earlier);
      else if (std::any_of(inputFiles.begin(), inputFiles.end(),
                           [&file](InputFile const& input) { return sameFile(file, input.path); }))
        reason = "an input of this run";
      else if (holdsInputs)
        reason = "a run into the folder of its inputs removes nothing";
      else if (!entry.written || !entry.written->matches(file))
        reason = fmt::format("changed since {} wrote it", runOf(earlier));
      else if (entry.replacedAFile)
        reason = fmt::format("{} wrote it in place of a file that was there before", runOf(earlier));
    }
    // Files that belong together (a header and its data file) stay together: one kept keeps the others.
    auto const groupOf = [](RunFileList::Entry const& entry)
    { return entry.partOf.empty() ? entry.name : entry.partOf; };
    std::map<std::string, std::string> keptOfGroup;
    for (auto const& [entry, reason] : left)
      if (!reason.empty())
        keptOfGroup.try_emplace(groupOf(*entry), entry->name);
    for (auto& [entry, reason] : left)
      if (auto const kept = keptOfGroup.find(groupOf(*entry)); reason.empty() && kept != keptOfGroup.end())
        reason = fmt::format("it belongs with {}, which is kept", shown(kept->second));
    return left;
  }

  void StagedOutputFolder::planCommit(FileCommit& commit, Plan const& plan,
                                      std::vector<std::filesystem::path> const& staged) const
  {
    for (std::filesystem::path const& file : staged)
      commit.move(file, m_resolved / file.filename());
    for (std::filesystem::path const& file : plan.removals)
      commit.remove(file, m_staging);
  }

  std::string StagedOutputFolder::commit(FileCommit& commit)
  {
    std::string const error = commit.run();
    m_committed = error.empty();
    m_keepStaging = m_keepStaging || commit.keptCopies();
    // Done with at once: whatever ends the process from here leaves nothing to recover.
    std::error_code ignored;
    if (m_committed)
      std::filesystem::remove_all(m_staging, ignored);
    // "out/new/.." leads nowhere once "new" is not made; the resolved folder is where the files are.
    std::error_code canonicalError;
    m_shownFolder =
        std::filesystem::canonical(m_folder, canonicalError) == m_resolved && !canonicalError ? m_folder : m_resolved;
    return error;
  }
} // namespace Tarvonix::App
