// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/ModelLocator.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixCore/PropertiesIO.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <dlfcn.h>

namespace fs = std::filesystem;

namespace Tarvonix::ML
{
  namespace
  {
    /// Whether `inner` (canonical) lies inside the folder `outer` (canonical).
    bool isInside(fs::path const& inner, fs::path const& outer)
    {
      // Paths are compared component by component, not as text. With outer "/a/models", inner
      // "/a/models/x.xml" uses up all of outer and still has "x.xml" left, so it is inside, while
      // "/a/models2/x.xml" already differs at the second name. The folder itself is not inside
      // itself, because nothing of inner remains.
      auto const [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
      return o == outer.end() && i != inner.end();
    }

    // Joins the folders for the error texts of `resolve`, giving "none" for an empty list so that
    // the parentheses in the message are never blank.
    std::string folderList(std::vector<fs::path> const& folders)
    {
      std::string text;
      for (fs::path const& folder : folders)
        text += (text.empty() ? "" : ", ") + folder.string();
      return text.empty() ? std::string("none") : text;
    }
  } // namespace

  fs::path ModelLocator::shippedFolder()
  {
    // The address of this very function makes the dynamic loader name the file that holds this
    // code, which is the plugin library when the code was loaded from one, not the host program.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void const*>(&ModelLocator::shippedFolder), &info) == 0 || !info.dli_fname)
      return {};
    std::error_code ec;
    // `canonical` follows symbolic links, so the models are looked for beside the real library
    // file and not beside a link to it. A failure gives an empty path, which `trustedFolders`
    // skips.
    fs::path const library = fs::canonical(info.dli_fname, ec);
    return ec ? fs::path() : library.parent_path() / "TarvonixML" / "models";
  }

  std::vector<fs::path> ModelLocator::trustedFolders()
  {
    std::vector<fs::path> folders;
    std::error_code ec;
    if (fs::path const shipped = shippedFolder(); !shipped.empty() && fs::is_directory(shipped, ec))
      folders.push_back(shipped);
    // An unset or empty variable and a name that is no directory add nothing. The variable is read
    // at each call, so a changed value counts from the next load on.
    if (char const* named = std::getenv(environmentVariable); named && *named && fs::is_directory(named, ec))
      folders.emplace_back(named);
    return folders;
  }

  std::optional<fs::path> ModelLocator::resolve(std::string const& path, std::vector<fs::path> const& folders,
                                                std::string& error)
  {
    if (path.empty())
    {
      error = "No model file is configured";
      return std::nullopt;
    }
    fs::path const given(path);
    std::vector<fs::path> candidates;
    // An absolute path is its own single candidate. A relative one gives a candidate per folder in
    // list order, so a file in an earlier folder hides one of the same name in a later folder.
    if (given.is_absolute())
      candidates.push_back(given);
    else
      for (fs::path const& folder : folders)
        candidates.push_back(folder / given);

    // Selects the error text if no candidate is returned. The start value covers a relative path
    // with no folders to search; after that the last candidate that could be resolved decides.
    bool outside = given.is_absolute() || candidates.empty();
    for (fs::path const& candidate : candidates)
    {
      std::error_code ec;
      // The weak form accepts a path whose end does not exist, so a missing file gets as far as
      // the "was not found" text. For the folder "/m/models", "../x.xml" becomes "/m/x.xml" and
      // fails the test below.
      fs::path const resolved = fs::weakly_canonical(candidate, ec);
      if (ec)
        continue;
      bool inside = false;
      // Each candidate is tested against all the folders, not just the one it was built from, so a
      // link from one listed folder into another is accepted.
      for (fs::path const& folder : folders)
      {
        fs::path const root = fs::weakly_canonical(folder, ec);
        if (!ec && isInside(resolved, root))
          inside = true;
      }
      if (!inside)
      {
        outside = true;
        continue;
      }
      outside = false;
      // A directory or a missing file does not end the search; the next folder is tried. The
      // resolved path is returned, so `load` opens the path that was tested here.
      if (fs::is_regular_file(resolved, ec))
        return resolved;
    }
    if (outside)
      error = fmt::format("Model file '{}' lies outside the trusted model folders ({})", path, folderList(folders));
    else
      error = fmt::format("Model file '{}' was not found in the trusted model folders ({})", path, folderList(folders));
    return std::nullopt;
  }

  std::unique_ptr<Properties> ModelLocator::load(std::string const& path, std::string const& format, std::string& error)
  {
    return load(path, format, trustedFolders(), error);
  }

  std::unique_ptr<Properties> ModelLocator::load(std::string const& path, std::string const& format,
                                                 std::vector<fs::path> const& folders, std::string& error)
  {
    std::optional<fs::path> const file = resolve(path, folders, error);
    if (!file)
      return nullptr;
    std::error_code ec;
    // Exactly `maximumFileBytes` is still accepted. The size is asked before the stream is opened
    // because the whole file is then read into memory.
    if (fs::file_size(*file, ec) > maximumFileBytes || ec)
    {
      error = fmt::format("Model file '{}' is too large to be a model description", path);
      return nullptr;
    }
    std::ifstream stream(*file, std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // Only parameter trees are models here: binary networks and anything executable are refused unread.
    std::size_t const start = text.find_first_not_of(" \t\r\n");
    std::unique_ptr<Properties> model;
    // The first character that is not blank must be '<' and no zero byte may occur anywhere;
    // otherwise the parser is not called and `model` stays null, which the next check reports.
    if (start != std::string::npos && text[start] == '<' && text.find('\0') == std::string::npos)
      model = PropertiesIO::fromXMLString(text, file->string());
    std::string found;
    if (!model || !model->param("format", found))
    {
      error = fmt::format("Model file '{}' is not a model description (a parameter-tree XML file with a "
                          "\"format\" key); binary networks such as .pth files cannot be used",
                          path);
      return nullptr;
    }
    // The formats must match exactly, including case, so a model written for another algorithm is
    // refused before its keys are interpreted.
    if (found != format)
    {
      error = fmt::format("Model file '{}' holds a model of format '{}', not '{}'", path, found, format);
      return nullptr;
    }
    return model;
  }
} // namespace Tarvonix::ML
