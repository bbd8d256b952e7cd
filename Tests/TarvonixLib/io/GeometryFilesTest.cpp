// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/io/GeometryFiles.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Tarvonix;

namespace
{
  // Puts geometry files on disk and checks what the reader makes of them: meshes and point clouds
  // written and read back, hand-built PLY and OBJ contents, and damaged files with the messages
  // they must produce. Success is an empty string from write() and non-null data from read(); the
  // concrete type is then found by a dynamic cast. This helper stores such contents under the
  // temporary directory, replacing a file of the same name, and returns the path for the reader.
  std::filesystem::path writeText(std::string const& name, std::string const& text)
  {
    std::filesystem::path const path = std::filesystem::temp_directory_path() / ("tarvonix_geometry_" + name);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Binary mode keeps line ends and raw bytes as they are.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
} // namespace

TEST(GeometryFiles, MeshAndCloudSurviveARoundTripInWorldCoordinates)
{
  Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
  ASSERT_TRUE(mesh.setVertexLabels({1, 2, 3, 4}));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose(0, 3) = 5.0; // world to mesh: a mesh vertex v lies at v − 5 in x in the world
  mesh.setMatrix(pose);
  std::filesystem::path const meshFile = std::filesystem::temp_directory_path() / "tarvonix_geometry_mesh.ply";
  ASSERT_EQ(GeometryFiles::write(mesh, meshFile), "");
  GeometryFiles::ReadResult read = GeometryFiles::read(meshFile);
  // The pointer refers to an object owned by read, which therefore has to outlive it.
  auto const* back = dynamic_cast<Mesh const*>(read.data.get());
  ASSERT_NE(back, nullptr) << read.error;
  EXPECT_EQ(back->faces(), mesh.faces());
  EXPECT_EQ(back->vertexLabels(), mesh.vertexLabels());
  // Vertex 1 at mesh x = 1 is written at its world position, 1 - 5 = -4.
  EXPECT_TRUE(back->vertices()[1].isApprox(Eigen::Vector3d(-4, 0, 0)));
  // The pose has gone into the vertices on writing, so the mesh read back needs none; applying it
  // again would shift the mesh twice.
  EXPECT_TRUE(back->matrix().isIdentity());

  // Values such as 0.1 and 1e-9 have no exact binary form, so the exact comparisons below hold
  // only if each file format carries full double precision.
  PointCloud cloud({{0.1, 0.2, 0.3}, {1e-9, -2.5, 7}});
  cloud.setNormals({{0, 0, 1}, {1, 0, 0}});
  // A negative label makes sure that labels are kept as signed numbers.
  cloud.setLabels({7, -1});
  for (char const* name : {"tarvonix_geometry_cloud.ply", "tarvonix_geometry_cloud.xyz"})
  {
    std::filesystem::path const file = std::filesystem::temp_directory_path() / name;
    ASSERT_EQ(GeometryFiles::write(cloud, file), "");
    GeometryFiles::ReadResult r = GeometryFiles::read(file);
    auto const* c = dynamic_cast<PointCloud const*>(r.data.get());
    ASSERT_NE(c, nullptr) << r.error;
    EXPECT_EQ(c->points(), cloud.points()) << name;
    EXPECT_EQ(c->normals(), cloud.normals()) << name;
    EXPECT_EQ(c->labels(), cloud.labels()) << name;
  }
}

TEST(GeometryFiles, BinaryPlyPolygonsAndObjAreRead)
{
  // The header fixes the byte layout that follows: three 4-byte floats per vertex, then for the
  // face a 1-byte corner count and 4-byte indices, with no separators between them.
  std::string binary = "ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                       "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
  // Values are appended as they lie in memory, which agrees with the declared little-endian format
  // on a little-endian host.
  for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 0.f})
    binary.append(reinterpret_cast<char const*>(&v), sizeof v);
  // The corner count, a single byte as the header's uchar demands, must come before the four
  // indices.
  binary.push_back(4);
  for (int i : {0, 1, 2, 3})
    binary.append(reinterpret_cast<char const*>(&i), sizeof i);
  GeometryFiles::ReadResult quad = GeometryFiles::read(writeText("quad.ply", binary));
  auto const* mesh = dynamic_cast<Mesh const*>(quad.data.get());
  ASSERT_NE(mesh, nullptr) << quad.error;
  // A polygon with n corners becomes n - 2 triangles, here 4 - 2 = 2.
  EXPECT_EQ(mesh->numberOfFaces(), 2) << "a quad fans into two triangles";
  // A line end after the data, as editors and transfers add, holds nothing.
  GeometryFiles::ReadResult const ended = GeometryFiles::read(writeText("quad-line-end.ply", binary + "\n"));
  auto const* endedMesh = dynamic_cast<Mesh const*>(ended.data.get());
  ASSERT_NE(endedMesh, nullptr) << ended.error;
  EXPECT_EQ(endedMesh->numberOfFaces(), 2);

  // OBJ counts vertices from 1, and a negative number counts back from the last one read. So 1, 2
  // and -1 become the indices 0, 1 and 2; the part after the two slashes refers to a normal.
  GeometryFiles::ReadResult obj =
      GeometryFiles::read(writeText("tri.obj", "# x\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 -1//1\n"));
  auto const* triangle = dynamic_cast<Mesh const*>(obj.data.get());
  ASSERT_NE(triangle, nullptr) << obj.error;
  EXPECT_EQ(triangle->faces().front(), Eigen::Vector3i(0, 1, 2));
}

// Each damaged text must yield no data and an error that contains both the file's path and a
// phrase specific to the defect, so that one kind of damage cannot pass for another.
TEST(GeometryFiles, DamagedFilesNameTheFileAndTheDefect)
{
  struct Case
  {
    // Doubles as the file name, so its extension has to suit the format the text imitates.
    char const* name;
    // A std::string and not a plain pointer, because contents may hold zero bytes, at which a C
    // string would end.
    std::string text;
    // A part of the expected message; the rest of its wording is free.
    char const* defect;
  };
  std::vector<Case> const cases = {
      {"not-ply.ply", "plx\n", "not a PLY file"},
      {"huge-count.ply",
       "ply\nformat ascii 1.0\nelement vertex 4000000000\nproperty float x\nproperty float y\n"
       "property float z\nend_header\n1 2 3\n",
       "more than its"},
      {"truncated.ply",
       "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty double x\nproperty double y\n"
       "property double z\nend_header\n" +
           std::string(40, '\0'),
       "more than its 40 bytes"},
      {"truncated-ascii.ply",
       "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
       "property float z\nend_header\n1 2 3\n4 5\n",
       "ends early"},
      {"bad-index.ply",
       "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
       "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n",
       "refers to vertex 7"},
      {"vertex-line-with-a-value-more.ply",
       "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
       "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0 5\n0 1 0\n3 0 1 2\n",
       "line 11 holds 4 values where a vertex has 3: the line of vertex 1 (counting from 0) is malformed"},
      {"no-header-end.ply", "ply\nformat ascii 1.0\n", "end_header"},
      {"columns.xyz", "1 2 3\n4 5\n", "line 2"},
      {"five-columns.xyz", "1 2 3 4 5\n", "5 columns"},
      {"word.xyz", "1 2 x\n", "not a number"},
      {"face-first.obj", "f 1 2 3\n", "refers to vertex 1"},
      // Words quoted from the file show control bytes and bytes that are no UTF-8 escaped, never raw.
      {"control-byte.ply",
       "ply\nformat bi\x11"
       "ary_little_endian 1.0\nend_header\n",
       "unknown format 'bi\\x11ary_little_endian'"},
      {"no-utf8-keyword.ply",
       "ply\nformat ascii 1.0\n\xfe\xff"
       "element vertex 1\nend_header\n",
       "header line 3: unknown keyword '\\xfe\\xffelement'"},
      {"escape-sequence.ply",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nend_header\n"
       "1 2 \x1b[31m\n",
       "is not a number ('\\x1b[31m')"},
      {"backslash-and-delete.obj", "v 1 2 3\\\x7f\n", "line 1: '3\\\\\\x7f' is not a number"},
      // A field that must be an integer says why it must.
      {"fractional-label.txt", "1 2 3 4.5\n",
       "line 1: '4.5' is not an integer: the last of 4 columns (x y z label) is a point's label"},
      {"fractional-label.xyz", "1 2 3 0 0 1 2.5\n",
       "line 1: '2.5' is not an integer: the last of 7 columns (x y z nx ny nz label) is a point's label"},
      {"fractional-face.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 2.5\n",
       "line 4: '2.5' is not an integer: a face names its vertices by number"},
  };
  for (Case const& c : cases)
  {
    std::filesystem::path const file = writeText(c.name, c.text);
    GeometryFiles::ReadResult const read = GeometryFiles::read(file);
    // A defect found late, such as a bad face after good vertices, must not leave a partly read
    // object behind either.
    EXPECT_EQ(read.data, nullptr) << c.name;
    EXPECT_NE(read.error.find(file.string()), std::string::npos) << read.error;
    EXPECT_NE(read.error.find(c.defect), std::string::npos) << c.name << ": " << read.error;
  }
}
