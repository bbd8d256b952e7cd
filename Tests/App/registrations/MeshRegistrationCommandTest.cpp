// SPDX-License-Identifier: Apache-2.0
// Mesh registrations of files, as a user runs them: a surface onto the bundled example volume
// (Reg.MeshVolumeRegistration) and a closed mesh with landmarks onto another closed mesh through their volumes
// (Reg.VolumeBasedMeshRegistration).
#include "../TarvonixRun.h"

#include "../../TarvonixLib/MeshTestSupport.h"
#include "Support/SurfacePhantom.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/geometry/MeshProcessing.h"
#include "TarvonixLib/io/GeometryFiles.h"

#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using namespace Tarvonix;
using Testing::PointErrors;
using Testing::quoted;

namespace
{
  class MeshRegistrationCommand : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    void write(Data const& data, std::string const& name) const
    {
      ASSERT_EQ(GeometryFiles::write(data, path(name)), "");
    }

    /// An input file as written.
    std::unique_ptr<Mesh> readBack(std::string const& name) const { return read<Mesh>(path(name)); }
    /// A file the run wrote into the output folder, as its data type.
    template <class T>
    std::unique_ptr<T> output(std::string const& name) const
    {
      return read<T>(path("out/" + name));
    }

  private:
    template <class T>
    static std::unique_ptr<T> read(std::string const& file)
    {
      GeometryFiles::ReadResult result = GeometryFiles::read(file);
      EXPECT_TRUE(result.data) << result.error;
      return std::unique_ptr<T>(dynamic_cast<T*>(result.data.release()));
    }

    Filesystem::TemporaryDirectory m_folder{"tarvonix-mesh-registration"};
  };

  std::vector<double> distancesTo(Mesh const& mesh, Mesh const& surface)
  {
    std::vector<double> distances;
    EXPECT_TRUE(MeshProcessing::Geometry::meshDistance(mesh, surface, distances, true, false));
    return distances;
  }

  double meanDistanceTo(Mesh const& mesh, Mesh const& surface)
  {
    std::vector<double> const distances = distancesTo(mesh, surface);
    return std::accumulate(distances.begin(), distances.end(), 0.0) / static_cast<double>(distances.size());
  }

  std::vector<Eigen::Vector3d> mapped(std::vector<Eigen::Vector3d> const& points,
                                      std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& map)
  {
    std::vector<Eigen::Vector3d> result;
    std::transform(points.begin(), points.end(), std::back_inserter(result), map);
    return result;
  }
} // namespace

TEST_F(MeshRegistrationCommand, MeshVolumeRegistrationPutsTheExamplePhantomsSurfaceBackOntoItsEdge)
{
  // The outer surface of the bundled example phantom (Examples/README.md): its body ellipsoid, scaled to the field of
  // view of 64 x 64 x 48 voxels of 2.5 x 2.5 x 3 mm, where its blurred edge is steepest.
  Eigen::Vector3d const radii = Eigen::Vector3d(0.36, 0.31, 0.34).cwiseProduct(Eigen::Vector3d(160.0, 160.0, 144.0));
  std::unique_ptr<Mesh> const unit = Testing::makeSphere(1.0, 24, 36);
  Mesh const truth(
      mapped(unit->vertices(), [&](Eigen::Vector3d const& v) { return Eigen::Vector3d(v.cwiseProduct(radii)); }),
      unit->faces());
  write(Mesh(mapped(truth.vertices(),
                    [](Eigen::Vector3d const& v) {
                      return Testing::similarityMap(v, 3.0, {0.2, 0.5, 1.0}, 1.0, {2.0, -1.5, 1.5});
                    }),
             unit->faces()),
        "surface.ply");

  // The run keeps the default edge smoothing (half kernel size 10).
  Testing::CommandRun const run = Testing::tarvonix("run Reg.MeshVolumeRegistration " + quoted(path("surface.ply")) +
                                                    " " + quoted(std::string(TARVONIX_EXAMPLES_DIR) + "/fixed.nii.gz") +
                                                    " --output " + quoted(path("out")));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::unique_ptr<Mesh> const registered = output<Mesh>("surface.ply");
  ASSERT_TRUE(registered);
  // The body is nearly round about its x axis, so a turn about it hardly moves the surface and cannot be told from
  // the image: what must be right is where the surface lies, within half of the finest voxel (2.5 mm) on average.
  double const before = meanDistanceTo(*readBack("surface.ply"), truth);
  double const after = meanDistanceTo(*registered, truth);
  EXPECT_GT(before, 1.25);
  EXPECT_LT(after, 1.25);
  EXPECT_LT(after, before / 3.0);

  // The summary gives the mesh's new pose and how much stronger the edge at its vertices became.
  EXPECT_NE(run.output.find("Result of Reg.MeshVolumeRegistration:\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("mesh pose: translation (mm) "), std::string::npos) << run.output;
  double const first = Testing::summaryValue(run.output, "mean edge strength at the vertices, first");
  double const final = Testing::summaryValue(run.output, "mean edge strength at the vertices, final");
  EXPECT_GT(final, first) << run.output;
}

TEST_F(MeshRegistrationCommand, VolumeBasedMeshRegistrationDeformsTheMovingMeshAndItsLandmarksOntoTheFixedMesh)
{
  // The fixed mesh, three fifths of the registration tests' surface (36 x 24 x 17 mm, which keeps the volumes small),
  // and as the moving one its copy scaled by 0.85, turned by 8°, shifted by 6 mm and given a smooth 3 mm bump; the
  // landmarks go along.
  Testing::SurfacePhantom fixed = Testing::SurfacePhantom::closedSurface(30, 60);
  for (Eigen::Vector3d& v : fixed.vertices)
    v *= 0.6;
  Eigen::Vector3d const bumpCentre = fixed.vertices[700];
  auto const toMoving = [&](Eigen::Vector3d const& v)
  {
    Eigen::Vector3d const bent = v + Testing::bump(v, bumpCentre, bumpCentre.normalized(), 3.0 / 0.85, 6.0);
    return Testing::similarityMap(bent, 8.0, {0.4, -0.3, 1.0}, 0.85, Eigen::Vector3d(4.0, -3.5, 3.0));
  };
  std::vector<Eigen::Vector3d> const landmarks{fixed.vertices[100], fixed.vertices[700], fixed.vertices[1300],
                                               fixed.vertices[1600], Eigen::Vector3d(3.0, 2.0, 1.0)};
  write(Mesh(fixed.vertices, fixed.faces), "fixed.ply");
  write(Mesh(mapped(fixed.vertices, toMoving), fixed.faces), "moving.ply");
  write(PointCloud(mapped(landmarks, toMoving)), "landmarks.xyz");

  Testing::CommandRun const run = Testing::tarvonix("run Reg.VolumeBasedMeshRegistration " + quoted(path("fixed.ply")) +
                                                    " " + quoted(path("moving.ply")) + " " +
                                                    quoted(path("landmarks.xyz")) + " --output " + quoted(path("out")));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::unique_ptr<Mesh> const registered = output<Mesh>("moving.ply");
  std::unique_ptr<PointCloud> const movedLandmarks = output<PointCloud>("landmarks.xyz");
  ASSERT_TRUE(registered && movedLandmarks);

  Mesh const fixedMesh(fixed.vertices, fixed.faces);
  std::vector<double> const before = distancesTo(*readBack("moving.ply"), fixedMesh);
  EXPECT_GT(*std::max_element(before.begin(), before.end()), 5.0);
  std::vector<double> const distances = distancesTo(*registered, fixedMesh);
  EXPECT_LE(*std::max_element(distances.begin(), distances.end()), 1.5);
  EXPECT_LE(meanDistanceTo(*registered, fixedMesh), 0.5);
  EXPECT_LE(PointErrors::between(movedLandmarks->points(), landmarks).max, 1.5);
}
