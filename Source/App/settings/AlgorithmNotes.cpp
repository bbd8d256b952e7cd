// SPDX-License-Identifier: Apache-2.0
#include "App/settings/AlgorithmNotes.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace Tarvonix::App
{
  namespace
  {
    // Supplies fixed texts and small lookups chosen by algorithm id, and searches or filters the
    // "Mode" parameters of a settings tree. The functions are static and share no state beyond the
    // constants here. One name test decides both which models are refused and which are hidden, so
    // the two agree. `AlgorithmSettings::apply` searches a loaded file before merging it, and
    // filters the algorithm's current tree before each `--set`; `setInto` then asks about a new
    // "Mode" value before it checks the allowed ones.
    constexpr std::string_view g_imageRegistration = "Reg.ImageRegistration";
    constexpr std::string_view g_modeKey = "Mode";

    /// Models that work only on a deformation the moving image already carries, which no input file gives them:
    /// "Poly Rigid" needs one built from a label map of the segments. ("Parametric" also needs one, but a .tvf
    /// written by an earlier free-form or thin-plate run carries it, so the command line keeps it.)
    constexpr std::array<std::string_view, 1> g_unrunnableModels = {"Poly Rigid"};

    // Ends without a full stop because it is embedded twice: `help` adds ".\n" after it, and
    // `unrunnableModel` puts it behind a colon.
    constexpr std::string_view g_howToRunThem =
        "\"Poly Rigid\" registers a poly-rigid deformation that the moving image must already carry, built from a "
        "label map of the segments; no input file gives one, so it runs from C++ or from a plugin that builds it "
        "first (see Tests/App/TestPlugin/ for how to wrap code as an algorithm that `tarvonix run --plugin` loads). "
        "\"Parametric\" continues the free-form or thin-plate deformation that a moving .tvf carries (the STEM.tvf "
        "that --output writes)";

    /// Which image pairs the similarity measures serve, where their names do not tell.
    constexpr std::string_view g_measurePairs =
        "  Similarity measures (.../SimilarityMeasureFactory/mode) and the pairs they serve: SAD, SSD, NCC, LNCC and\n"
        "  SSIM compare images of one modality; MI any two modalities whose intensities depend on each other (a T1\n"
        "  and a T2 MRI); LC2 an ultrasound image against a CT or MRI. MI spreads each moving value over neighbouring\n"
        "  bins of its joint histogram (SimilarityMeasure/image1Bins and image2Bins), so its value follows the pose\n"
        "  smoothly. DP (dot product) compares only feature images whose voxels hold descriptor vectors; two\n"
        "  one-channel images are refused.\n";

    bool isUnrunnable(std::string_view model)
    {
      // Blanks at the ends and letter case are ignored, so " poly rigid " matches "Poly Rigid"; a
      // partial name such as "Poly" does not.
      std::string const lower = String::toLower(String::trim(model));
      return std::any_of(g_unrunnableModels.begin(), g_unrunnableModels.end(),
                         [&lower](std::string_view name) { return String::toLower(name) == lower; });
    }
  } // namespace

  std::string AlgorithmNotes::help(std::string_view algorithmId)
  {
    if (algorithmId == "Reg.DeformableIcpAlgorithm")
      return "  Point-to-point pairs (the default) pair each point with the nearest point of the other side: on smooth\n"
             "  surfaces a rigid fit can stop a vertex spacing or so short of the pose, where the pairs no longer pull\n"
             "  (about 1.5 mm left on a brain surface blurred by 3 mm and its exact rigid copy), and no stopping setting\n"
             "  gets further. To align surfaces rigidly, set pointToPlane=true, which measures the distance to the\n"
             "  other surface (within 0.03 mm there); it needs the fixed surface's faces (a mesh, .ply or .obj) or a\n"
             "  point set with normals against a moving mesh, and is refused for two point sets and for a point set\n"
             "  without normals; see docs/algorithms.md.\n";
    if (algorithmId != g_imageRegistration)
      return {};
    // Only the "Mode" sentence needs its line break added; the text on measure pairs brings its
    // own.
    return "  A third image is not registered: it is the weight image of the fixed image (a fourth one that of the\n"
           "  moving image), whose voxels weight the similarity measure of the Linear model; other models ignore it.\n"
           "  Mode: " +
           std::string(g_howToRunThem) + ".\n" + std::string(g_measurePairs);
  }

  std::string AlgorithmNotes::inputRoles(std::string_view algorithmId, std::vector<std::string> const& imageNames)
  {
    // Two images fill the fixed and moving roles that their order suggests, so there is nothing to
    // say. The size test also guards the indexing of the first three names below.
    if (algorithmId != g_imageRegistration || imageNames.size() < 3)
      return {};
    std::string line = fmt::format("{}: {} is the fixed image, {} the moving one, {} the weight image of the fixed "
                                   "image",
                                   algorithmId, imageNames[0], imageNames[1], imageNames[2]);
    if (imageNames.size() > 3)
      line += fmt::format(" and {} that of the moving image", imageNames[3]);
    return line + " (weights of the Linear model's similarity measure, not registered)";
  }

  std::optional<std::vector<std::size_t>> AlgorithmNotes::changedInputs(std::string_view algorithmId)
  {
    // The image registrations take the fixed image, then the moving one, and move only the latter.
    constexpr std::array<std::string_view, 5> imageRegistrations = {
        g_imageRegistration, "Reg.LinearImageRegistration", "Reg.FFDImageRegistration", "Reg.TPSImageRegistration",
        "Reg.DemonsImageRegistration"};
    // The id must match exactly, case included. Positions count from 0, so 1 is the second input.
    if (std::find(imageRegistrations.begin(), imageRegistrations.end(), algorithmId) != imageRegistrations.end())
      return std::vector<std::size_t>{1};
    // Not the same as an empty list, which would claim that no input changes.
    return std::nullopt;
  }

  std::set<std::string> AlgorithmNotes::weightedMeasures(std::string_view algorithmId, std::size_t imageCount)
  {
    // Uses the same threshold as `inputRoles`; change both together, or the printed roles and the
    // weighted blocks disagree.
    if (algorithmId != g_imageRegistration || imageCount < 3)
      return {};
    return {"Linear/SimilarityMeasureFactory"};
  }

  std::string AlgorithmNotes::unrunnableModel(std::string_view model)
  {
    // An empty result means the model can run, which is what callers test for.
    if (!isUnrunnable(model))
      return {};
    return fmt::format("the model '{}' cannot run from the command line: {}", String::trim(model), g_howToRunThem);
  }

  std::string AlgorithmNotes::findUnrunnableModel(Properties const& tree)
  {
    // The block's own "Mode" is judged before those of its sub-blocks, and the first refusal found
    // ends the whole search.
    if (tree.hasParam(g_modeKey))
      if (std::string refusal = unrunnableModel(tree.paramText(g_modeKey)); !refusal.empty())
        return refusal;
    for (Properties const* block : tree.subProperties())
      if (std::string refusal = findUnrunnableModel(*block); !refusal.empty())
        return refusal;
    return {};
  }

  void AlgorithmNotes::hideUnrunnableModels(Properties& tree)
  {
    // A "Mode" without a list of values is left alone, but the blocks below are still visited.
    if (std::optional<std::string> const values = tree.paramAttribute(g_modeKey, "values"))
    {
      std::vector<std::string> models = String::split(*values, ",", String::Trim | String::SkipEmpty);
      // For example "Linear, Poly Rigid, Parametric" becomes "Linear, Parametric". Only the list
      // changes: a "Mode" currently set to a hidden model keeps its value.
      std::erase_if(models, [](std::string const& model) { return isUnrunnable(model); });
      tree.setParamAttribute(g_modeKey, "values", String::join(models, ", "));
    }
    // `choiceOffering` reads the same lists, so on a filtered tree `setInto` no longer suggests
    // selecting a hidden model to reach its block.
    for (Properties* block : tree.subProperties())
      hideUnrunnableModels(*block);
  }
} // namespace Tarvonix::App
