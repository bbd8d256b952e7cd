// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/ApplyRegistration.h"

#include "Reg/results/ResultsFileFormat.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"
#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/geometry/PointPositionCheck.h"
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// The hashes the result looks for, as the results file stores them; a record without one (from an older file)
    /// is looked for by its name, if it has one.
    std::string recordedHashes(RegistrationResults::Result const& result)
    {
      std::vector<std::string> hashes;
      for (auto const& r : result.dataResults)
        if (r.hash != 0)
          hashes.push_back(std::to_string(r.hash));
        else if (!r.name.empty())
          hashes.push_back("none (matched by its name \"" + r.name + "\" only)");
        else
          hashes.push_back("none (recorded without an identity or a name, it matches no input)");
      return String::join(hashes, ", ");
    }

    /// The inputs' hashes, computed as a result records them; data other than images, meshes and point sets have
    /// none.
    std::string inputHashes(std::vector<Data*> const& data)
    {
      std::vector<std::string> hashes;
      for (Data const* item : data)
      {
        std::uint64_t const hash = item ? DataHashAlgorithm::compute(*item) : 0;
        hashes.push_back(fmt::format("{} ({})", hash != 0 ? std::to_string(hash) : "none", item ? item->name() : ""));
      }
      return String::join(hashes, ", ");
    }

    /// Whether `result` records every one of `data`.
    bool recordsAll(RegistrationResults::Result const& result, std::vector<Data*> const& data)
    {
      return std::all_of(data.begin(), data.end(),
                         [&result](Data const* item) { return !item || result.getDataResult(item) != nullptr; });
    }

    constexpr char const* kHowRecognised =
        "an image is recognised by its pixels and its grid (a hash of its voxel values, pixel type, size and spacing, "
        "whatever pose its header gives), a mesh or point set by its vertices, faces and labels";
  } // namespace

  ApplyRegistration::ApplyRegistration(std::vector<Data*> const& data)
    : m_data(data)
  {
  }

  ApplyRegistration::~ApplyRegistration() = default;

  bool ApplyRegistration::createCompatible(DataList const& data, Algorithm** out)
  {
    if (data.empty())
      return false;
    if (out)
      *out = new ApplyRegistration(data.getAll());
    return true;
  }

  void ApplyRegistration::compute()
  {
    setStatus(IncompleteInput);
    RegistrationResults& model = results();
    // Every result takes the inputs, but only the warnings on the one applied concern this run.
    std::vector<RegistrationResults::BindingWarning> bindingWarnings;
    model.resolveData(DataList(m_data), &bindingWarnings);

    m_summary.clear();
    RegistrationResults::Result const* chosen = selectedResult();
    if (!chosen)
      chosen = chooseResult();
    if (!chosen)
    {
      Log::write(Log::Error, "", "The registration results hold no result to apply");
      return;
    }
    for (RegistrationResults::BindingWarning const& warning : bindingWarnings)
      if (&model.results[warning.result] == chosen)
        Log::write(Log::Warning, ResultsFileFormat::g_category, "{}", warning.text);

    // An input that nothing the result records matches would stay where it is while the run reports the result
    // applied: the run fails before it moves anything, naming the inputs that match none.
    std::vector<Data*> unmatched;
    for (Data* item : m_data)
      if (item && std::none_of(chosen->dataResults.begin(), chosen->dataResults.end(),
                               [item](RegistrationResults::DataResult const& r) { return r.data == item; }))
        unmatched.push_back(item);
    if (!unmatched.empty() && unmatched.size() < m_data.size())
    {
      Log::write(Log::Error, "", "{} of registration result \"{}\" ({}): the result records the hashes {}; {} {}",
                 unmatched.size() == 1 ? "An input matches no data" : "Inputs match no data", chosen->name,
                 kHowRecognised, recordedHashes(*chosen),
                 unmatched.size() == 1 ? "that input has the hash" : "those inputs have the hashes",
                 inputHashes(unmatched));
      setStatus(InvalidInput);
      return;
    }

    // A pose that keeps to the limits of a results file can still throw a mesh's far vertices beyond the coordinates
    // any tool takes: the run then fails, naming the vertex, and the meshes and point sets go back where they were.
    // Vertices that were unusable before (a NaN the file holds) are not the pose's doing.
    std::vector<std::pair<Data*, Eigen::Matrix4d>> geometryBefore;
    std::vector<Data*> usableBefore;
    for (auto const& r : chosen->dataResults)
      if (r.data && !dynamic_cast<SharedImageSet*>(r.data))
      {
        geometryBefore.emplace_back(r.data, r.data->matrix());
        if (PointPositionCheck::problem(*r.data, "").empty())
          usableBefore.push_back(r.data);
      }
    std::vector<Eigen::Matrix4d> before;
    for (Data const* item : m_data)
      before.push_back(item ? item->matrix() : Eigen::Matrix4d::Identity());
    DataList const applied = chosen->apply();
    for (Data* data : usableBefore)
      if (std::string const problem = PointPositionCheck::problem(*data, ""); !problem.empty())
      {
        for (auto const& [geometry, matrix] : geometryBefore)
          geometry->setMatrix(matrix);
        Log::write(Log::Error, "", "Registration result \"{}\" is not applied: with its pose, {}", chosen->name,
                   problem);
        setStatus(InvalidInput);
        return;
      }
    if (applied.empty())
    {
      // Nothing applied is a failure, not a run that leaves the inputs as they were and reports success.
      Log::write(Log::Error, "",
                 "No input matches the data of registration result \"{}\" ({}): the result records the hashes {}; "
                 "the inputs have the hashes {}",
                 chosen->name, kHowRecognised, recordedHashes(*chosen), inputHashes(m_data));
      setStatus(InvalidInput);
      return;
    }
    std::vector<std::string> names;
    for (Data* data : applied)
      names.push_back(data->name());
    Log::write(Log::Info, "", "Applied registration \"{}\" on data {}", chosen->name, String::join(names, "; "));

    // Which result, when its name alone does not tell, and what it did to each input.
    auto const index = static_cast<std::size_t>(chosen - model.results.data());
    std::size_t const namesakes = static_cast<std::size_t>(
        std::count_if(model.results.begin(), model.results.end(),
                      [chosen](RegistrationResults::Result const& r) { return r.name == chosen->name; }));
    m_summary = fmt::format("Applied registration result \"{}\" (selected={} of {}", chosen->name, index,
                            String::counted(model.results.size(), "result"));
    if (namesakes > 1)
      m_summary += fmt::format("; {} results are named so, this one {}", namesakes,
                               selectedResult() ? "selected" : "recording the inputs");
    m_summary += "):";
    for (std::size_t i = 0; i < m_data.size(); ++i)
      if (RegistrationResults::DataResult const* r = m_data[i] ? chosen->getDataResult(m_data[i]) : nullptr)
        m_summary += fmt::format("\n  {}: {}", m_data[i]->name(), changeOf(*m_data[i], before[i], *r));
    setStatus(Success);
  }

  std::string ApplyRegistration::resultSummary() const
  {
    return status() == Success ? m_summary : std::string();
  }

  RegistrationResults::Result const* ApplyRegistration::chooseResult() const
  {
    RegistrationResults::Result const* fitting = nullptr;
    RegistrationResults::Result const* largest = nullptr;
    // The most data results; the earliest one on ties.
    for (auto const& result : results().results)
    {
      if (result.dataResults.empty())
        continue;
      if (!largest || result.dataResults.size() > largest->dataResults.size())
        largest = &result;
      if (recordsAll(result, m_data) && (!fitting || result.dataResults.size() > fitting->dataResults.size()))
        fitting = &result;
    }
    return fitting ? fitting : largest;
  }

  std::string ApplyRegistration::changeOf(Data const& data, Eigen::Matrix4d const& before,
                                          RegistrationResults::DataResult const& result)
  {
    Eigen::Matrix4d const after = data.matrix();
    std::string const deformation = result.deformationID.empty() ? "" : ", with its recorded deformation";
    if (after == before)
      return "its pose was the recorded one already" + deformation;
    // The change of the world-to-data pose, as the result summary shows it for images.
    Eigen::Matrix4d const change = after * before.inverse();
    Eigen::Matrix3d const part = change.topLeftCorner<3, 3>();
    bool const mesh = dynamic_cast<Mesh const*>(&data) != nullptr;
    if (part.determinant() < 0.0)
    {
      // Written out, a mirrored mesh turns its faces too (see MeshProcessing::Geometry::transformGeometry).
      char const* const faces =
          mesh ? "; its faces are written reversed and its normals mirrored, so that its outside stays out" : "";
      return fmt::format("given its recorded pose, a reflection (the change's 3 x 3 part has the determinant "
                         "{:.4f}){}{}",
                         part.determinant(), faces, deformation);
    }
    double millimetres = 0.0;
    double degrees = 0.0;
    Pose::distance(before, after, millimetres, degrees);
    if (!Pose::isRigid(change))
      return fmt::format("given its recorded pose, which scales or shears it ({:.4g} mm){}", millimetres,
                         deformation);
    return fmt::format("given its recorded pose, a rigid motion ({:.4g} mm and {:.4g} deg){}", millimetres, degrees,
                       deformation);
  }
} // namespace Tarvonix
