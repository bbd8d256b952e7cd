// SPDX-License-Identifier: Apache-2.0
// `tarvonix run Reg.DeformableIcpAlgorithm` on mesh and point files, as a user runs it.
#include "../TarvonixRun.h"

#include "Support/BrainSurface.h"
#include "Support/RequiredParts.h"
#include "Support/SurfacePhantom.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/io/GeometryFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>

using namespace Tarvonix;
using Testing::PointErrors;
using Testing::SurfacePhantom;

namespace DeformableIcpCommandTestFile
{
  namespace
  {
    // Gives mesh vertices and point cloud points through one call. The reference points into
    // `data`, which must outlive it. Data of another kind makes the reference cast throw
    // std::bad_cast.
    std::vector<Eigen::Vector3d> const& pointsOf(Data const& data)
    {
      if (auto const* mesh = dynamic_cast<Mesh const*>(&data))
        return mesh->vertices();
      return dynamic_cast<PointCloud const&>(data).points();
    }

    struct Case
    {
      // Names both the test and its folder, so two cases must not share it.
      char const* name;
      // Also selects the phantom: ".ply" runs on a closed surface written as meshes, anything else
      // on an open curve written as point clouds.
      char const* extension;
      char const* settings;
    };

    class DeformableIcpCommand : public ::testing::TestWithParam<Case>
    {
    protected:
      // A fixed path per case, the same in each run of the test, so whatever an earlier run left
      // is still there until the test removes it.
      std::filesystem::path folder() const
      {
        return std::filesystem::temp_directory_path() / (std::string("tarvonix_icp_command_") + GetParam().name);
      }
    };
  } // namespace

  // Builds a shape whose true positions are known, writes it as the fixed input and a displaced
  // copy as the moving one, then measures how far the command's output file lies from the truth.
  // The errors are judged relative to the shape's mean edge length, not in fixed millimetres.
  TEST_P(DeformableIcpCommand, WritesTheMovingInputOntoItsTruePositions)
  {
    Case const& c = GetParam();
    bool const mesh = std::string(c.extension) == ".ply";
    SurfacePhantom const truth = mesh ? SurfacePhantom::closedSurface() : SurfacePhantom::openCurve(180);
    std::vector<Eigen::Vector3d> const moved =
        mesh ? Testing::movedAndBent(truth.vertices, {0.0, 20.0, 0.0}, {0.0, 1.0, 0.0}, 8.0)
             : Testing::movedAndBent(truth.vertices, truth.vertices[90], {0.0, 0.0, 1.0}, 5.0);
    // Results of an earlier run must go first: an old moving file in "out" could pass for this
    // run's result, and an old fixed file there would fail the check that none is written.
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    std::filesystem::path const fixedFile = folder() / (std::string("fixed") + c.extension);
    std::filesystem::path const movingFile = folder() / (std::string("moving") + c.extension);
    if (mesh)
    {
      ASSERT_EQ(GeometryFiles::write(Mesh(truth.vertices, truth.faces), fixedFile), "");
      // The displaced vertices reuse the faces of the truth, which holds only as long as their
      // number and order are kept.
      ASSERT_EQ(GeometryFiles::write(Mesh(moved, truth.faces), movingFile), "");
    }
    else
    {
      ASSERT_EQ(GeometryFiles::write(PointCloud(truth.vertices), fixedFile), "");
      ASSERT_EQ(GeometryFiles::write(PointCloud(moved), movingFile), "");
    }

    std::filesystem::path const out = folder() / "out";
    // The order of the inputs matters: the fixed file comes first, the moving one second, and the
    // summary checked below speaks of "the second input".
    Testing::CommandRun const run =
        Testing::tarvonix("run Reg.DeformableIcpAlgorithm " + Testing::quoted(fixedFile) + " " +
                          Testing::quoted(movingFile) + " " + c.settings + " --output " + Testing::quoted(out));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(std::filesystem::exists(out / fixedFile.filename())) << "the fixed input did not change";
    // The result carries the file name of the moving input, inside the output folder.
    GeometryFiles::ReadResult const result = GeometryFiles::read(out / movingFile.filename());
    ASSERT_TRUE(result.data) << result.error;
    double const spacing = truth.meanEdgeLength();
    PointErrors const before = PointErrors::between(moved, truth.vertices);
    PointErrors const after = PointErrors::between(pointsOf(*result.data), truth.vertices);
    // Makes sure that the start is well off the truth; without it, a small error afterwards would
    // prove little.
    EXPECT_GT(before.mean, 3.0);
    // With a mean edge of 3 mm, for example, the mean error would have to stay below 1 mm.
    EXPECT_LT(after.mean, spacing / 3.0);
    // Points along a curve may slide by up to about one spacing at its bend (see the algorithm's tests).
    EXPECT_LT(after.max, (mesh ? 1.0 : 1.1) * spacing);

    // The summary names what moved and how close it came.
    std::string const kind = mesh ? "mesh" : "point cloud";
    EXPECT_NE(run.output.find("Result of Reg.DeformableIcpAlgorithm:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Deformed the moving " + kind + " (the second input, " + std::to_string(moved.size()) +
                              " points) onto the fixed " + kind + "; the last stage stopped: "),
              std::string::npos)
        << run.output;
    // The count is compared as a double because summaryValue reads each figure of the summary as a
    // number. Every point of the moving input has to be counted.
    EXPECT_EQ(Testing::summaryValue(run.output, "moved points"), static_cast<double>(moved.size())) << run.output;
    double const first = Testing::summaryValue(run.output, "RMS distance to the fixed points, first iteration (mm)");
    double const last = Testing::summaryValue(run.output, "RMS distance to the fixed points, last iteration (mm)");
    // The distance must shrink to less than a quarter: from 4 mm in the first iteration, say, to
    // below 1 mm in the last. The next check bounds it by the point spacing as well, so a bad
    // start cannot make a poor end acceptable.
    EXPECT_LT(last, first / 4.0) << run.output;
    EXPECT_LT(last, spacing) << run.output;
    // The summary must also be kept as a file in the output folder, not only printed.
    std::ifstream summary(out / "summary.txt");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(summary), {}).find("moved points: "), std::string::npos);
  }

  INSTANTIATE_TEST_SUITE_P(Formats, DeformableIcpCommand,
                           ::testing::Values(Case{"MeshFiles", ".ply", ""},
                                             Case{"OpenCurvePointLists", ".xyz", "--set pointCloudInterpretation=1"}),
                           [](auto const& info) { return std::string(info.param.name); });

  TEST(DeformableIcpCommandInput, ADamagedMeshFileIsAnInputError)
  {
    std::filesystem::path const folder = std::filesystem::temp_directory_path() / "tarvonix_icp_command_damaged";
    std::filesystem::create_directories(folder);
    std::filesystem::path const broken = folder / "broken.ply";
    {
      // The header announces 3 vertices but a single value follows, so the data ends early. The
      // temporary stream closes with the statement, before the command opens the file.
      std::ofstream(broken) << "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nend_header\n1\n";
    }
    // The same broken file stands for both inputs, so the outcome does not depend on which one is
    // read first.
    Testing::CommandRun const run =
        Testing::tarvonix("run Reg.DeformableIcpAlgorithm " + Testing::quoted(broken) + " " + Testing::quoted(broken));
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("broken.ply"), std::string::npos) << run.output;
  }

  TEST(DeformableIcpCommandInput, TheHelpSaysWherePointToPointStopsAndWhatAlignsSurfacesRigidly)
  {
    Testing::CommandRun const help = Testing::tarvonix("help Reg.DeformableIcpAlgorithm");
    ASSERT_EQ(help.exitCode, 0) << help.output;
    // The first text spans a line break and the indent of the next line, so it depends on how the
    // help is wrapped: rewording the lines before it can break this check without changing the
    // advice.
    for (char const* said :
         {"on smooth\n  surfaces a rigid fit can stop", "set pointToPlane=true", "is refused for two point sets"})
      EXPECT_NE(help.output.find(said), std::string::npos) << said << "\n" << help.output;
  }

  // Point-to-plane without a fixed surface (two point sets, or a fixed point set without normals) is refused before
  // the run, not dropped.
  TEST(DeformableIcpCommandInput, PointToPlaneWithoutAFixedSurfaceIsRefusedNamingWhatIsMissing)
  {
    std::filesystem::path const folder = std::filesystem::temp_directory_path() / "tarvonix_icp_command_point_sets";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::path const fixed = folder / "fixed.xyz";
    std::filesystem::path const moving = folder / "moving.xyz";
    {
      // Both streams live in this block so that they are flushed and closed before the command
      // reads the files.
      std::ofstream f(fixed), m(moving);
      // 40 points on a helix of radius 20 that climbs 0.5 per point; t ends at 0.2 * 39 = 7.8, a
      // little over one turn. The moving points are the same ones shifted by (1, -0.5, 0.3): the
      // first is (20, 0, 0) in one file and (21, -0.5, 0.3) in the other. Each line holds
      // coordinates only, so neither set has normals.
      for (int i = 0; i < 40; ++i)
      {
        double const t = 0.2 * i;
        f << std::cos(t) * 20 << " " << std::sin(t) * 20 << " " << 0.5 * i << "\n";
        m << std::cos(t) * 20 + 1.0 << " " << std::sin(t) * 20 - 0.5 << " " << 0.5 * i + 0.3 << "\n";
      }
    }
    Testing::CommandRun const run =
        Testing::tarvonix("run Reg.DeformableIcpAlgorithm " + Testing::quoted(fixed) + " " + Testing::quoted(moving) +
                          " --set pointToPlane=true --output " + Testing::quoted(folder / "out"));
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("two point sets do not have (they have no faces)"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(folder / "out" / "moving.xyz"));

    // Against a moving mesh the fixed point set stands for the surface through its normals; without them the run is
    // refused as well rather than paired point to point.
    std::filesystem::path const mesh = folder / "mesh.ply";
    {
      std::ofstream m(mesh);
      // A tetrahedron with legs of 20 along the axes, its four triangles wound so that their
      // normals point outwards. For instance, 0 2 1 lies in the plane z = 0 and faces down, away
      // from vertex 3.
      m << "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
           "element face 4\nproperty list uchar int vertex_indices\nend_header\n"
           "0 0 0\n20 0 0\n0 20 0\n0 0 20\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n";
    }
    // Here the moving input has faces, so the refusal has to name the fixed set's lacking normals
    // instead of the lacking faces.
    Testing::CommandRun const withMesh = Testing::tarvonix("run Reg.DeformableIcpAlgorithm " + Testing::quoted(fixed) +
                                                           " " + Testing::quoted(mesh) + " --set pointToPlane=true");
    EXPECT_EQ(withMesh.exitCode, 3) << withMesh.output;
    EXPECT_NE(withMesh.output.find("the fixed point set's normals, which it does not have"), std::string::npos)
        << withMesh.output;
    // Reached even when a check above fails, since this test uses EXPECT throughout and never
    // returns early.
    std::filesystem::remove_all(folder);
  }

  // The pre-alignment alone on a brain's surface and its exact copy turned by (5, -4, 6) degrees and shifted by
  // (4, -3, 5) mm reaches the copy: point-to-point pairs every vertex with its own copy in the end, point-to-plane
  // stops within a few hundredths of a millimetre (its steps shrink below the stopping rule's change first). Both
  // are said to be rigid, not a deformation.
  TEST(DeformableIcpCommandBrain, TheRigidPreAlignmentOfABrainSurfaceReachesItsRigidCopy)
  {
    Testing::BrainSurface const brain = Testing::BrainSurface::fromTemplate();
    // Without the template there is no surface to test on; the reason is reported and the test
    // ends here.
    if (!brain.error.empty())
      return Testing::reportMissingPart(brain.error);
    Mesh const fixed(brain.vertices, brain.faces);
    ASSERT_TRUE(fixed.isWatertight(true)) << "a closed surface, wound alike";
    // The rightmost factor acts first: 5 degrees about x, then -4 about y, then 6 about z, all
    // about the origin.
    Eigen::Matrix3d const turn = (Eigen::AngleAxisd(6.0 * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()) *
                                  Eigen::AngleAxisd(-4.0 * std::numbers::pi / 180.0, Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(5.0 * std::numbers::pi / 180.0, Eigen::Vector3d::UnitX()))
                                     .toRotationMatrix();
    std::vector<Eigen::Vector3d> moved;
    // Keeps the order of the vertices, so the faces still fit and the true position of moved[i] is
    // brain.vertices[i].
    for (Eigen::Vector3d const& v : brain.vertices)
      moved.push_back(turn * v + Eigen::Vector3d(4.0, -3.0, 5.0));
    std::filesystem::path const folder = std::filesystem::temp_directory_path() / "tarvonix_icp_command_brain";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(GeometryFiles::write(fixed, folder / "fixed.ply"), "");
    ASSERT_EQ(GeometryFiles::write(Mesh(moved, brain.faces), folder / "moving.ply"), "");

    struct Case
    {
      char const* name;
      // Appended directly to the command line, so a text that is not empty must begin with a
      // blank.
      char const* settings;
      double meanErrorBelow; ///< mm, against the vertices' true positions
    };
    Case const cases[] = {{"point-to-point", "", 1e-3}, {"point-to-plane", " --set pointToPlane=true", 0.05}};
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // One output folder per case keeps the second run from overwriting or reusing the first
      // one's result.
      std::filesystem::path const out = folder / c.name;
      Testing::CommandRun const run =
          Testing::tarvonix("run Reg.DeformableIcpAlgorithm " + Testing::quoted(folder / "fixed.ply") + " " +
                            Testing::quoted(folder / "moving.ply") +
                            " --set \"Deformable ICP/onlyPreAlignment=true\" --set \"Deformable ICP/preAlignment=1\"" +
                            c.settings + " --output " + Testing::quoted(out));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      GeometryFiles::ReadResult const result = GeometryFiles::read(out / "moving.ply");
      ASSERT_TRUE(result.data) << result.error;
      PointErrors const before = PointErrors::between(moved, brain.vertices);
      PointErrors const after = PointErrors::between(pointsOf(*result.data), brain.vertices);
      // The shift alone is sqrt(16 + 9 + 25), about 7.1 mm long; the turn adds to it at some
      // vertices and takes from it at others, hence a bound somewhat below.
      EXPECT_GT(before.mean, 6.0);
      EXPECT_LT(after.mean, c.meanErrorBelow) << run.output;
      EXPECT_NE(run.output.find("Moved rigidly (no deformation) the moving mesh (the second input, " +
                                std::to_string(moved.size()) + " points) onto the fixed mesh"),
                std::string::npos)
          << run.output;
      // The search is case-sensitive and for the whole word, so neither "Deformable" in the
      // algorithm's name nor "(no deformation)" in the expected line trips it.
      EXPECT_EQ(run.output.find("Deformed"), std::string::npos) << run.output;
    }
  }
} // namespace DeformableIcpCommandTestFile
