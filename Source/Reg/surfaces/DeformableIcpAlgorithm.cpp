// SPDX-License-Identifier: Apache-2.0
#include "Reg/surfaces/DeformableIcpAlgorithm.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/geometry/MeshLaplacian.h"
#include "TarvonixLib/geometry/PointPositionCheck.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Adapts point clouds and meshes to the DeformableIcp engine, runs it and writes the moved
    // points back into the moving input. The constructor chosen by the kinds of input binds
    // m_register to one of three register methods; compute refuses unusable input, then calls it.
    // That method fills point matrices and hands the engine a Laplacian as regularisation, with
    // normals and region labels if asked, and runEngine does the run. The engine keeps bare
    // pointers to these matrices, so they are locals that live until runEngine returns. The fixed
    // and moving pointers, the saved copy used by the reset actions and m_report are shared
    // between the methods, and a swap of roles must precede the reading of points.
    constexpr char const* kIcpAlgorithmCategory = "Reg.DeformableIcpAlgorithm";
    constexpr char const* kEngineBlock = "Deformable ICP";
    using namespace DeformableIcpUtils;

    /// `IterationInfo::stopReason` in words.
    char const* stopReasonText(int reason)
    {
      // The codes are those of DeformableIcp::IterationInfo; 0, a stage that recorded no reason,
      // falls to the default text.
      switch (reason)
      {
      case 1:
        return "the deformation's stiffness reached its lower limit";
      case 2:
        return "the relative RMS distance fell below its tolerance";
      case 3:
        return "the relative RMS distance stopped changing";
      case 4:
        return "the iteration limit";
      case 5:
        return "it was asked to stop";
      default:
        return "no stop criterion";
      }
    }

    // An IterationInfo starts with infinite RMSE, so a run without a measured distance would
    // otherwise report infinity; NaN marks the value as absent instead.
    double finiteOrNaN(double value)
    {
      return std::isfinite(value) ? value : std::numeric_limits<double>::quiet_NaN();
    }

    /// "fixed mesh 'NAME'", "moving point set 'NAME'": an input by its role, kind and name (the file's stem).
    std::string describedInput(char const* role, Data const* data)
    {
      // A null pointer fails the cast and is described as a point set; the test below then keeps
      // the name from being read through it.
      std::string text = fmt::format("{} {}", role, dynamic_cast<Mesh const*>(data) ? "mesh" : "point set");
      if (data && !data->name().empty())
        text += fmt::format(" '{}'", data->name());
      return text;
    }
  } // namespace

  DeformableIcpAlgorithm::DeformableIcpAlgorithm() = default;

  // The first cloud is fixed and the second moves until chooseMovingInput swaps them. The bound
  // lambda reads the member pointers when it runs, so a later swap takes effect without binding it
  // again.
  DeformableIcpAlgorithm::DeformableIcpAlgorithm(PointCloud& first, PointCloud& second)
    : DeformableIcpAlgorithm()
  {
    m_fixedCloud = &first;
    m_movingCloud = &second;
    // Taken before a run can move the points; resetPointCloud copies it back.
    m_savedCloud = second.clone();
    m_register = [this] { registerPointCloudToPointCloud(); };
    setInputAttributes(first, second);
    p_pointCloudInterpretation.setAttribute("values", "Closed curve,Open curve");
    p_pointToPlane.setAttribute("hidden", "true");
    if (!(first.hasLabels() && second.hasLabels()))
      p_useLabelsAsRegions.setAttribute("hidden", "true");
    registerAction("resetPointCloud", "Reset point cloud", [this] { return resetPointCloud(); });
  }

  // As for two clouds, the second input moves at first and may be swapped. Point-to-plane stays
  // visible here because the fixed side is a surface.
  DeformableIcpAlgorithm::DeformableIcpAlgorithm(Mesh& first, Mesh& second)
    : DeformableIcpAlgorithm()
  {
    m_fixedMesh = &first;
    m_movingMesh = &second;
    m_savedMesh = second.clone();
    m_register = [this] { registerMeshToMesh(); };
    setInputAttributes(first, second);
    p_pointCloudInterpretation.setAttribute("hidden", "true");
    p_pointToPlane.setLabel("Point-to-plane");
    if (!(first.hasVertexLabels() && second.hasVertexLabels()))
      p_useLabelsAsRegions.setAttribute("hidden", "true");
    registerAction("resetMesh", "Reset mesh", [this] { return resetMesh(); });
  }

  // The roles follow from the kinds: the cloud is fixed and the mesh moves, whichever was given
  // first. That is why the choice of the moving input is made read-only.
  DeformableIcpAlgorithm::DeformableIcpAlgorithm(PointCloud& cloud, Mesh& mesh)
    : DeformableIcpAlgorithm()
  {
    m_fixedCloud = &cloud;
    m_movingMesh = &mesh;
    m_savedMesh = mesh.clone();
    m_register = [this] { registerMeshToPointCloud(); };
    setInputAttributes(cloud, mesh);
    p_movingInput.setAttribute("read-only", "true");
    p_pointCloudInterpretation.setAttribute("hidden", "true");
    if (cloud.hasNormals())
      p_pointToPlane.setLabel("Point-to-plane");
    else
      p_pointToPlane.setAttribute("hidden", "true");
    // This only sets visibility from the labels present at construction; the register methods test
    // the labels again at each run.
    if (!(cloud.hasLabels() && mesh.hasVertexLabels()))
      p_useLabelsAsRegions.setAttribute("hidden", "true");
    registerAction("resetMesh", "Reset mesh", [this] { return resetMesh(); });
  }

  DeformableIcpAlgorithm::~DeformableIcpAlgorithm() = default;

  void DeformableIcpAlgorithm::setInputAttributes(Data const& first, Data const& second)
  {
    p_movingInput.setAttribute("values", first.name() + "," + second.name());
  }

  // Accepts exactly two inputs. Each one is cast to both kinds, so one of another kind leaves both
  // of its pointers null and no branch matches. Two of one kind keep their order, while a mesh
  // followed by a cloud is passed on as cloud, mesh.
  bool DeformableIcpAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() != 2)
      return false;
    auto* cloudA = dynamic_cast<PointCloud*>(data[0]);
    auto* cloudB = dynamic_cast<PointCloud*>(data[1]);
    auto* meshA = dynamic_cast<Mesh*>(data[0]);
    auto* meshB = dynamic_cast<Mesh*>(data[1]);
    std::unique_ptr<Algorithm> created;
    if (cloudA && cloudB)
      created = std::make_unique<DeformableIcpAlgorithm>(*cloudA, *cloudB);
    else if (meshA && meshB)
      created = std::make_unique<DeformableIcpAlgorithm>(*meshA, *meshB);
    else if (cloudA && meshB)
      created = std::make_unique<DeformableIcpAlgorithm>(*cloudA, *meshB);
    else if (meshA && cloudB)
      created = std::make_unique<DeformableIcpAlgorithm>(*cloudB, *meshA);
    else
      return false;
    // With a null `algorithm` the call only answers whether the inputs fit, and the object is
    // destroyed on return. Otherwise ownership passes to the caller.
    if (algorithm)
      *algorithm = created.release();
    return true;
  }

  std::string DeformableIcpAlgorithm::inputDescription()
  {
    return "two point clouds, two meshes, or a point cloud and a mesh: fixed, then moving (a mesh always moves onto "
           "a point cloud)";
  }

  void DeformableIcpAlgorithm::configure(Properties const* properties)
  {
    if (!properties)
      return;
    Algorithm::configure(properties);
    // Without this block the engine keeps the settings it has.
    if (Properties const* engine = properties->subProperties(kEngineBlock))
      m_icp.configure(engine);
  }

  void DeformableIcpAlgorithm::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    Algorithm::configuration(properties);
    // The block is removed first and then written afresh, so keys of an earlier write do not
    // linger in it.
    properties->deleteSubProperty(kEngineBlock);
    Properties* engine = properties->addSubProperties(kEngineBlock);
    m_icp.configuration(engine);
    // The algorithm's own keys of these names take their place.
    engine->removeParam("updateWhileIterating");
    engine->removeParam("verbose");
    engine->setAttribute("collapsible", "true");
    // The two per-region tables act only when labels serve as regions, so their visibility follows
    // that switch at each write.
    std::string const hidden = p_useLabelsAsRegions ? "false" : "true";
    engine->setParamAttribute("correspondenceModePerRegion", "hidden", hidden);
    engine->setParamAttribute("weightPerRegion", "hidden", hidden);
  }

  // Returns the reason why the inputs cannot be used, or an empty string. It runs before the
  // register methods and changes no member, so it has to predict the roles the coming run will
  // assign.
  std::string DeformableIcpAlgorithm::inputRefusal() const
  {
    // The two pointer types have no common type of their own, so one is cast to Data and the other
    // converts to match.
    Data const* fixed = m_fixedMesh ? static_cast<Data const*>(m_fixedMesh) : m_fixedCloud;
    Data const* moving = m_movingMesh ? static_cast<Data const*>(m_movingMesh) : m_movingCloud;
    // Inputs of one kind swap at the next run when "movingInput" asks for the other one.
    bool const swaps =
        p_movingInput != m_assignedMovingInput && ((m_fixedMesh && m_movingMesh) || (m_fixedCloud && m_movingCloud));
    // Only the local pointers change places, so that a message names the role each input will have
    // in the run; chooseMovingInput makes the lasting swap.
    if (swaps)
      std::swap(fixed, moving);
    for (auto const& [data, role] : {std::pair{fixed, "fixed"}, std::pair{moving, "moving"}})
      if (data)
        if (std::string problem = PointPositionCheck::problem(*data, role); !problem.empty())
          return problem;
    // Point-to-plane measures the distance to the fixed surface, which a mesh's faces give; two point sets are
    // paired point to point only, and the setting would otherwise be dropped without a word.
    if (p_pointToPlane && m_fixedCloud && m_movingCloud)
      return "pointToPlane=true measures the distance to the fixed surface, which two point sets do not have (they "
             "have no faces): give the surfaces as meshes (.ply, .obj) or leave pointToPlane false";
    // Against a moving mesh the fixed side is the point set; its normals stand for the surface.
    if (p_pointToPlane && m_fixedCloud && !m_fixedCloud->hasNormals())
      return "pointToPlane=true measures the distance along the fixed point set's normals, which it does not have: "
             "give it with normals (a .ply with nx, ny, nz) or leave pointToPlane false";
    return {};
  }

  // The report is cleared first, so a refused, failed or cancelled run leaves no results of an
  // earlier one to be shown.
  void DeformableIcpAlgorithm::compute()
  {
    m_report.reset();
    if (std::string const refusal = inputRefusal(); !refusal.empty())
    {
      Log::write(Log::Error, kIcpAlgorithmCategory, "Deformable ICP: {}", refusal);
      setStatus(InvalidInput);
      return;
    }
    m_register();
    // The register methods store the engine's return code directly as the status; 8 is its code
    // for a cancelled run and is turned into NotFinished here.
    if (m_status == 8)
      setStatus(NotFinished);
  }

  // Gives values only after a successful run, because runEngine fills the report only when the
  // engine returns 0. The two distances come from the first iteration with a finite RMSE and from
  // the engine's last record.
  ResultValues DeformableIcpAlgorithm::resultValues() const
  {
    ResultValues result;
    if (status() != Success || !m_report)
      return result;
    result.values.push_back({"moved points", static_cast<double>(m_report->points)});
    result.values.push_back(
        {"RMS distance to the fixed points, first iteration (mm)", finiteOrNaN(m_report->firstRmse)});
    result.values.push_back(
        {"RMS distance to the fixed points, last iteration (mm)", finiteOrNaN(m_report->last.rmse)});
    return result;
  }

  // For two clouds of which the first moved, with 120 points and stop reason 4, the text reads
  // "Deformed the moving point cloud (the first input, 120 points) onto the fixed point cloud; the
  // last stage stopped: the iteration limit".
  std::string DeformableIcpAlgorithm::resultSummary() const
  {
    if (status() != Success || !m_report)
      return {};
    char const* const moving = m_movingMesh ? "mesh" : "point cloud";
    char const* const fixed = m_fixedMesh ? "mesh" : "point cloud";
    // Of two inputs of one kind either may move; a mesh given with a point cloud always does.
    std::string const which = std::string(moving) != fixed
                                  ? std::string()
                                  : (m_assignedMovingInput == FirstMoves ? "the first input, " : "the second input, ");
    // A run of the pre-alignment alone moves every point by one rigid motion (or similarity): no deformation.
    std::string how = "Deformed";
    // The rigid cases are tested before the centroid step, since a translation is already part of
    // a rigid motion. The centroid setting decides the wording only when no pre-alignment is
    // chosen.
    if (m_icp.p_onlyPreAlignment)
      how = m_icp.p_preAlignment == DeformableIcp::Rigid                       ? "Moved rigidly (no deformation)"
            : m_icp.p_preAlignment == DeformableIcp::RigidThenRigidAndScaling ? "Moved by a rigid motion and a "
                                                                                 "scaling (no deformation)"
            : m_icp.p_firstAlignCentroids ? "Moved by a translation of the centroid (no deformation)"
                                          : "Did not move";
    return fmt::format("{} the moving {} ({}{} points) onto the fixed {}; the last stage stopped: {}", how, moving,
                       which, m_report->points, fixed, stopReasonText(m_report->last.stopReason));
  }

  // Copies the saved content into the existing cloud instead of exchanging the pointer, because
  // the cloud was passed in by reference and is held elsewhere. The saved copy remains, so the
  // reset can be repeated.
  int DeformableIcpAlgorithm::resetPointCloud()
  {
    if (m_movingCloud && m_savedCloud)
      *m_movingCloud = *m_savedCloud;
    Progress::Task const task(m_progress, 0, "");
    return Success;
  }

  int DeformableIcpAlgorithm::resetMesh()
  {
    if (m_movingMesh && m_savedMesh)
      *m_movingMesh = *m_savedMesh;
    Progress::Task const task(m_progress, 0, "");
    return Success;
  }

  // Builds the n x n second-difference matrix of a curve whose points are joined in index order.
  // An open curve of 4 points gives the rows −1 1 0 0, 1 −2 1 0, 0 1 −2 1 and 0 0 1 −1. With n = 0
  // the matrix is empty.
  Eigen::SparseMatrix<double> DeformableIcpAlgorithm::curveLaplacian(int n, PointCloudInterpretation interpretation)
  {
    std::vector<Eigen::Triplet<double>> entries; // entries at one position are summed
    for (int i = 0; i + 1 < n; ++i)
    {
      // Each pass adds both off-diagonal entries of the link from i to i + 1 but only the diagonal
      // of i. The diagonal of the last point is left to the branches below.
      entries.emplace_back(i + 1, i, 1.0);
      entries.emplace_back(i, i, -2.0);
      entries.emplace_back(i, i + 1, 1.0);
    }
    if (n > 0 && interpretation == ClosedCurve)
    {
      // Completes the last diagonal and links the last point to the first. With n = 3 the rows
      // become −2 1 1, 1 −2 1 and 1 1 −2.
      entries.emplace_back(n - 1, n - 1, -2.0);
      entries.emplace_back(n - 1, 0, 1.0);
      entries.emplace_back(0, n - 1, 1.0);
    }
    else if (n > 0)
    {
      // Free ends: −1 at both ends of the diagonal, so the end rows read −1, 1 and 1, −1 and every row sums to 0.
      entries.emplace_back(0, 0, 1.0);
      // The loop never wrote this diagonal, so −1 is its full value, whereas the first one is −2 +
      // 1. For a single point both entries fall on the same position and sum to 0.
      entries.emplace_back(n - 1, n - 1, -1.0);
    }
    Eigen::SparseMatrix<double> laplacian(n, n);
    laplacian.setFromTriplets(entries.begin(), entries.end());
    return laplacian;
  }

  // Exchanges the two roles when the setting differs from the assignment in force, so repeated
  // runs with the same setting swap nothing. It must run before points, labels or normals are
  // read, as these are taken through the role pointers.
  void DeformableIcpAlgorithm::chooseMovingInput()
  {
    if (p_movingInput == m_assignedMovingInput)
      return;
    if (m_movingCloud && m_fixedCloud)
    {
      std::swap(m_fixedCloud, m_movingCloud);
      // The reset must act on the input that moves from now on, so the copy is replaced by one of
      // that input as it stands at the swap.
      m_savedCloud = m_movingCloud->clone();
    }
    else if (m_movingMesh && m_fixedMesh)
    {
      std::swap(m_fixedMesh, m_movingMesh);
      m_savedMesh = m_movingMesh->clone();
    }
    // Recorded after the swap; inputRefusal compares against it to predict the next swap, and
    // resultSummary uses it to say which input moved.
    m_assignedMovingInput = p_movingInput;
  }

  Data const* DeformableIcpAlgorithm::fixedData() const
  {
    return m_fixedMesh ? static_cast<Data const*>(m_fixedMesh) : m_fixedCloud;
  }

  Data const* DeformableIcpAlgorithm::movingData() const
  {
    return m_movingMesh ? static_cast<Data const*>(m_movingMesh) : m_movingCloud;
  }

  // Called when at least one side lacks labels. With both missing, the names are joined and the
  // verb turns plural: "the fixed mesh 'a' and the moving mesh 'b' have no labels".
  void DeformableIcpAlgorithm::warnRegionsIgnored(bool fixedHasLabels, bool movingHasLabels) const
  {
    std::vector<std::string> without;
    if (!fixedHasLabels)
      without.push_back(describedInput("fixed", fixedData()));
    if (!movingHasLabels)
      without.push_back(describedInput("moving", movingData()));
    Log::write(Log::Warning, kIcpAlgorithmCategory,
               "useLabelsAsRegions=true, but the {} {} no labels: the regions are ignored",
               String::join(without, " and the "), without.size() > 1 ? "have" : "has");
  }

  void DeformableIcpAlgorithm::warnIgnoredMovingInput() const
  {
    if (p_movingInput != SecondMoves)
      Log::log(Log::Warning, kIcpAlgorithmCategory,
               "Ignoring non-default value for parameter 'movingInput', as registering a point cloud to a mesh is "
               "currently not supported.");
  }

  // Lambda is set only in the deformation stage, so lines of the earlier stages omit it. The
  // relative RMSE is a fraction of the engine's scale and is printed in percent: 0.0123 becomes
  // 1.2300 %.
  void DeformableIcpAlgorithm::logIterationInfo(DeformableIcp::IterationInfo const& info)
  {
    std::string const lambda = info.lambda ? fmt::format("lambda {:.2e}, ", *info.lambda) : std::string();
    Log::write(Log::Info, kIcpAlgorithmCategory, "Iter {:03}, {}RMSE {:g} mm, rRMSE {:.4f} %", info.iteration, lambda, info.rmse,
               info.relRmse * 100.0);
  }

  // Runs the engine on inputs its caller has already set (regularisation, normals, regions) and
  // returns the engine's code, or InvalidInput when a side fails the span check. `writeBack`
  // copies the matrix into the host's data; `movingPoints` is changed in place.
  int DeformableIcpAlgorithm::runEngine(MatX3 const& fixedPoints, MatX3& movingPoints,
                                        std::function<void(MatX3 const&)> const& writeBack)
  {
    // Points that span no plane leave the alignment undetermined (a turn about their line, or any turn at all),
    // and would pull every moving point onto them. Coordinates that are not finite were refused before; empty sets
    // are the engine's to refuse.
    for (auto const& [points, side] :
         {std::pair{&fixedPoints, fmt::format("points of the {}", describedInput("fixed", fixedData()))},
          std::pair{static_cast<MatX3 const*>(&movingPoints),
                    fmt::format("points of the {}", describedInput("moving", movingData()))}})
      if (std::string const refusal = spanRefusal(*points, side, "deformable ICP"); !refusal.empty())
      {
        Log::write(Log::Error, kIcpAlgorithmCategory, "{} on both sides.", refusal);
        return InvalidInput;
      }
    Progress::Task task(m_progress, 0, "Preparing...");
    // The algorithm's own switches overwrite those of the engine before each run, which is why
    // configuration leaves them out of the engine's block.
    m_icp.p_updateWhileIterating = p_updateWhileIterating.value();
    m_icp.p_verbose = p_verbose.value();
    m_icp.setProgressTask(&task);
    // NaN means that no finite RMSE has been seen yet. The callback replaces it once, so later
    // iterations leave the first distance alone.
    double firstRmse = std::numeric_limits<double>::quiet_NaN();
    // Captures locals by reference, so it must be taken out of the engine before this method
    // returns. The matrix it writes back is the one the engine is moving.
    m_icp.setIterationCallback(
        [&](DeformableIcp::IterationInfo const& info)
        {
          if (std::isnan(firstRmse) && std::isfinite(info.rmse))
            firstRmse = info.rmse;
          if (p_updateWhileIterating)
            writeBack(movingPoints);
          if (p_verbose)
            logIterationInfo(info);
          // Returning false would end the current stage with stop reason 5; this callback only
          // observes.
          return true;
        });
    int const result = m_icp.compute(fixedPoints, movingPoints);
    // Nothing of this run may outlive it inside the engine.
    m_icp.setProgressTask(nullptr);
    m_icp.setIterationCallback({});
    m_icp.setRegularizationMatrix(nullptr);
    m_icp.setNormals(nullptr);
    m_icp.setRegions(nullptr, nullptr);
    // On failure or cancellation the final points are not written back. With updateWhileIterating,
    // however, the data already holds what the last callback wrote.
    if (result == 0)
    {
      writeBack(movingPoints);
      m_report = RunReport{static_cast<int>(movingPoints.rows()), firstRmse, m_icp.lastIterationInfo()};
    }
    return result;
  }

  // Registers one cloud onto the other, treating the moving cloud as a curve through its points in
  // index order; the curve's Laplacian is what resists deformation.
  void DeformableIcpAlgorithm::registerPointCloudToPointCloud()
  {
    chooseMovingInput();
    MatX3 const fixedPoints = pointCloudPointsToMatX3(*m_fixedCloud, true);
    MatX3 movingPoints = pointCloudPointsToMatX3(*m_movingCloud, true);
    auto const interpretation = p_pointCloudInterpretation.value();
    // A closed curve needs three points, because with two the closing link would repeat the only
    // link there is. An open curve needs just one link, hence two points.
    int const minimum = interpretation == ClosedCurve ? 3 : 2;
    if (movingPoints.rows() < minimum)
    {
      Log::write(Log::Error, kIcpAlgorithmCategory, "The {} has {} point{}; its {} curve needs at least {}.",
                 describedInput("moving", m_movingCloud), movingPoints.rows(), movingPoints.rows() == 1 ? "" : "s",
                 interpretation == ClosedCurve ? "closed" : "open", minimum);
      setStatus(InvalidInput);
      return;
    }
    // Has one column per moving point, as the engine requires, and is built from the cloud that
    // moves after a possible swap.
    Eigen::SparseMatrix<double> const laplacian = curveLaplacian(static_cast<int>(movingPoints.rows()), interpretation);
    m_icp.setRegularizationMatrix(&laplacian);

    // Declared outside the block that fills them, since the engine reads them through pointers
    // during runEngine.
    Eigen::VectorXi fixedRegions;
    Eigen::VectorXi movingRegions;
    m_icp.setRegions(nullptr, nullptr);
    if (p_useLabelsAsRegions)
    {
      if (m_fixedCloud->hasLabels() && m_movingCloud->hasLabels())
      {
        fixedRegions = vecIntToVecXi(m_fixedCloud->labels());
        movingRegions = vecIntToVecXi(m_movingCloud->labels());
        m_icp.setRegions(&fixedRegions, &movingRegions);
      }
      else
        warnRegionsIgnored(m_fixedCloud->hasLabels(), m_movingCloud->hasLabels());
    }
    // Two point sets are paired point to point only; inputRefusal has already turned down
    // point-to-plane for them.
    m_icp.setNormals(nullptr);
    PointCloud& moving = *m_movingCloud;
    setStatus(runEngine(fixedPoints, movingPoints,
                        [&moving](MatX3 const& points) { matX3ToPointCloudPoints(points, moving, true); }));
  }

  // Prepares the fixed side from the mesh's vertices and leaves the moving side to
  // registerMeshToPoints. Normals and labels are read only if they are both asked for and present;
  // otherwise a null pointer tells the next method they are unavailable.
  void DeformableIcpAlgorithm::registerMeshToMesh()
  {
    chooseMovingInput();
    MatX3 const fixedPoints = meshVerticesToMatX3(*m_fixedMesh, true);
    MatX3 fixedNormals;
    bool const useNormals = p_pointToPlane && !m_fixedMesh->vertexNormals().empty();
    if (useNormals)
      fixedNormals = meshVertexNormalsToMatX3(*m_fixedMesh, true);
    Eigen::VectorXi fixedRegions;
    bool const useRegions = p_useLabelsAsRegions && m_fixedMesh->hasVertexLabels();
    if (useRegions)
      fixedRegions = meshVertexLabelsToVecXi(*m_fixedMesh);
    registerMeshToPoints(fixedPoints, useNormals ? &fixedNormals : nullptr, useRegions ? &fixedRegions : nullptr);
  }

  // Differs from the mesh-to-mesh case in having no swap: the mesh always moves, so another choice
  // of moving input is only warned about. The cloud supplies the points, normals and labels of the
  // fixed side.
  void DeformableIcpAlgorithm::registerMeshToPointCloud()
  {
    warnIgnoredMovingInput();
    MatX3 const fixedPoints = pointCloudPointsToMatX3(*m_fixedCloud, true);
    MatX3 fixedNormals;
    bool const useNormals = p_pointToPlane && m_fixedCloud->hasNormals();
    if (useNormals)
      fixedNormals = pointCloudNormalsToMatX3(*m_fixedCloud, true);
    Eigen::VectorXi fixedRegions;
    bool const useRegions = p_useLabelsAsRegions && m_fixedCloud->hasLabels();
    if (useRegions)
      fixedRegions = vecIntToVecXi(m_fixedCloud->labels());
    registerMeshToPoints(fixedPoints, useNormals ? &fixedNormals : nullptr, useRegions ? &fixedRegions : nullptr);
  }

  // The half shared by both mesh registrations. The roles must be settled beforehand, because the
  // moving mesh is read here. Null normals or regions mean not asked for or not present, and the
  // warnings below separate the two by testing the setting.
  void DeformableIcpAlgorithm::registerMeshToPoints(MatX3 const& fixedPoints, MatX3 const* fixedNormals,
                                                    Eigen::VectorXi const* fixedRegions)
  {
    MatX3 movingPoints = meshVerticesToMatX3(*m_movingMesh, true);
    Eigen::SparseMatrix<double> const laplacian = MeshLaplacian(*m_movingMesh).getLaplacian();
    m_icp.setRegularizationMatrix(&laplacian);

    // Reached for a fixed mesh without vertex normals; a fixed cloud without normals was already
    // refused by inputRefusal. Null normals make the engine pair point to point.
    if (!fixedNormals && p_pointToPlane)
      Log::write(Log::Warning, kIcpAlgorithmCategory,
                 "pointToPlane=true, but the {} has no normals: it is paired point to point instead",
                 describedInput("fixed", fixedData()));
    m_icp.setNormals(fixedNormals);

    Eigen::VectorXi movingRegions;
    m_icp.setRegions(nullptr, nullptr);
    if (p_useLabelsAsRegions)
    {
      // Both callers pass null regions when the setting is off or the labels are missing. As the
      // setting is on here, null can only mean that the fixed side has no labels.
      if (fixedRegions && m_movingMesh->hasVertexLabels())
      {
        movingRegions = meshVertexLabelsToVecXi(*m_movingMesh);
        m_icp.setRegions(fixedRegions, &movingRegions);
      }
      else
        warnRegionsIgnored(fixedRegions != nullptr, m_movingMesh->hasVertexLabels());
    }
    // A reference to the mesh chosen for this run, which the write-back lambda uses during the
    // iterations and once more after success.
    Mesh& moving = *m_movingMesh;
    setStatus(runEngine(fixedPoints, movingPoints,
                        [&moving](MatX3 const& points) { matX3ToMeshVertices(points, moving, true); }));
  }
} // namespace Tarvonix
