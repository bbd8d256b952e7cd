// SPDX-License-Identifier: Apache-2.0
#pragma once

// Sequences that a user makes from an example by cutting it or changing frames, for the refusals and failures of the
// sequence tools through `tarvonix`.
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace Tarvonix::Testing
{
  /// Writes frames first … last − 1 of the sequence in `source` (copies, with their timestamps) to `target`, after
  /// `edit` has changed the new sequence (frame k of it is frame first + k of the source); the error in words, or
  /// empty.
  inline std::string writeEditedSequence(std::filesystem::path const& source, std::filesystem::path const& target,
                                         int first, int last, std::function<void(SharedImageSet&)> const& edit)
  {
    TarvonixFile::ReadResult read = TarvonixFile::read(source);
    if (!read.ok() || read.sets.empty())
      return "cannot read " + source.string() + ": " + read.error;
    SharedImageSet const& whole = *read.sets.front();
    std::unique_ptr<SharedImageSet> cut = whole.clone(SharedImageSet::CloneWithoutFrames);
    for (int i = first; i < last && i < whole.size(); ++i)
    {
      cut->add(std::shared_ptr<Image>(whole.mem(i)->clone()));
      cut->setTimestamp(whole.timestamp(i), cut->size() - 1);
    }
    if (edit)
      edit(*cut);
    return TarvonixFile::write({cut.get()}, target);
  }
} // namespace Tarvonix::Testing
