// SPDX-License-Identifier: Apache-2.0
// Writes example inputs of deformable ICP with known correspondences:
// - mesh_fixed.ply: a closed, asymmetric surface of 3962 vertices (edges of about 1.5 mm);
// - mesh_moving.ply: the same surface bent by a smooth 4 mm bump and moved by a similarity (10°, about 5 mm, scale
//   1.05); vertex i belongs to vertex i of mesh_fixed.ply;
// - curve_fixed.xyz and curve_moving.xyz: the same for an open 3-D curve of 180 points about 1.3 mm apart.
//
//   tarvonix-make-example-mesh-pair FOLDER
//   tarvonix run Reg.DeformableIcpAlgorithm FOLDER/mesh_fixed.ply FOLDER/mesh_moving.ply --output OUT
//   tarvonix run Reg.DeformableIcpAlgorithm FOLDER/curve_fixed.xyz FOLDER/curve_moving.xyz
//       --set pointCloudInterpretation=1 --output OUT
#include "ExampleFolder.h"
#include "Support/SurfacePhantom.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/io/GeometryFiles.h"

#include <cstdio>
#include <filesystem>

using namespace Tarvonix;

namespace
{
  bool write(Data const& data, std::filesystem::path const& file)
  {
    if (std::string const error = GeometryFiles::write(data, file); !error.empty())
    {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    std::printf("wrote %s\n", file.string().c_str());
    return true;
  }
} // namespace

int main(int argc, char** argv)
{
  Examples::FolderArgument const argument =
      Examples::parseFolderArgument(argc, argv,
                                    "Writes example inputs of deformable ICP into FOLDER (created when missing):\n"
                                    "  mesh_fixed.ply, mesh_moving.ply, curve_fixed.xyz, curve_moving.xyz\n");
  if (argument.exitCode)
    return *argument.exitCode;
  std::filesystem::path const& folder = argument.folder;
  if (!Examples::createOutputFolder(folder))
    return 1;

  Testing::SurfacePhantom const surface = Testing::SurfacePhantom::closedSurface();
  Testing::SurfacePhantom const curve = Testing::SurfacePhantom::openCurve(180);
  bool const written =
      write(Mesh(surface.vertices, surface.faces), folder / "mesh_fixed.ply") &&
      write(Mesh(Testing::movedAndBent(surface.vertices, {0.0, 20.0, 0.0}, {0.0, 1.0, 0.0}, 8.0), surface.faces),
            folder / "mesh_moving.ply") &&
      write(PointCloud(curve.vertices), folder / "curve_fixed.xyz") &&
      write(PointCloud(Testing::movedAndBent(curve.vertices, curve.vertices[90], {0.0, 0.0, 1.0}, 5.0)),
            folder / "curve_moving.xyz");
  return written ? 0 : 1;
}
