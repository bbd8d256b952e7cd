// SPDX-License-Identifier: Apache-2.0
#pragma once

// A closed triangle surface of a real brain: the boundary of the brain mask of the extracted T1 template, for tests of
// surface registrations on a shape that no formula makes.
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Tarvonix::Testing
{
  struct BrainSurface
  {
    std::vector<Eigen::Vector3d> vertices; ///< millimetres, centred on their mean
    std::vector<Eigen::Vector3i> faces;    ///< counter-clockwise seen from outside
    std::string error;                     ///< why there is no surface (the template is missing)

    /// The iso-surface at one half of the brain mask's fraction in blocks of `block`³ voxels (block centres as grid
    /// points), by marching tetrahedra: each grid cube is split into six tetrahedra along its main diagonal, the same
    /// way in every cube, so that neighbouring cubes share their faces' triangulation and the surface is closed and
    /// of one piece where the mask is. A vertex sits on the edge between an inside and an outside grid point, where
    /// the fraction interpolates to one half. The default gives about 10000 vertices about 5 mm apart.
    static BrainSurface fromTemplate(int block = 6,
                                     std::filesystem::path const& file = "/usr/share/mricron/templates/ch2bet.nii.gz")
    {
      BrainSurface s;
      ImageFiles::ReadResult const read = ImageFiles::read(file);
      auto const* set = dynamic_cast<SharedImageSet const*>(read.data.get());
      if (!set || set->size() == 0)
      {
        s.error = "cannot read the brain template " + file.string() + ": " + read.error;
        return s;
      }
      MemImage const& image = *set->get(0)->mem();
      Eigen::Vector3i const size = set->get(0)->descriptor().size();
      Eigen::Vector3d const spacing = set->get(0)->descriptor().spacing;
      Eigen::Vector3i const grid = size / block;
      auto const at = [&grid](Eigen::Vector3i const& p) { return (p.z() * grid.y() + p.y()) * grid.x() + p.x(); };
      std::vector<double> fraction(static_cast<std::size_t>(grid.prod()), 0.0);
      for (int z = 0; z < grid.z() * block; ++z)
        for (int y = 0; y < grid.y() * block; ++y)
          for (int x = 0; x < grid.x() * block; ++x)
            if (image.valueDouble(x, y, z) > 0.0)
              fraction[static_cast<std::size_t>(at({x / block, y / block, z / block}))] += 1.0 / (block * block * block);
      auto const value = [&](Eigen::Vector3i const& p) { return fraction[static_cast<std::size_t>(at(p))]; };
      // Just below one half, which no fraction of whole voxels equals: no vertex falls on a grid point.
      double const iso = 0.5 - 0.25 / (block * block * block);
      auto const inside = [&](Eigen::Vector3i const& p) { return value(p) > iso; };

      std::map<std::pair<int, int>, int> edgeVertex;
      auto const vertexOn = [&](Eigen::Vector3i const& in, Eigen::Vector3i const& out)
      {
        std::pair<int, int> const key = std::minmax(at(in), at(out));
        if (auto const found = edgeVertex.find(key); found != edgeVertex.end())
          return found->second;
        double const t = (iso - value(in)) / (value(out) - value(in));
        Eigen::Vector3d const p = in.cast<double>() + t * (out - in).cast<double>();
        s.vertices.push_back((p * block + Eigen::Vector3d::Constant(0.5 * (block - 1))).cwiseProduct(spacing));
        edgeVertex.emplace(key, static_cast<int>(s.vertices.size()) - 1);
        return static_cast<int>(s.vertices.size()) - 1;
      };
      // A face across the edges `edges` (inside corner, outside corner), wound counter-clockwise seen from the
      // outside. The winding is judged on the edges' midpoints: the vertices slide along their edges, which turns
      // no face over, but one can come so near a corner that its own normal is lost in rounding.
      using Edge = std::pair<Eigen::Vector3i, Eigen::Vector3i>;
      auto const addFace = [&](std::array<Edge, 3> const& edges, Eigen::Vector3d const& outward)
      {
        std::array<Eigen::Vector3d, 3> mid;
        std::array<int, 3> f{};
        for (int k = 0; k < 3; ++k)
        {
          mid[k] = 0.5 * (edges[k].first + edges[k].second).cast<double>().cwiseProduct(spacing);
          f[k] = vertexOn(edges[k].first, edges[k].second);
        }
        if ((mid[1] - mid[0]).cross(mid[2] - mid[0]).dot(outward) < 0.0)
          std::swap(f[1], f[2]);
        s.faces.emplace_back(f[0], f[1], f[2]);
      };
      std::array<std::array<int, 3>, 6> const orders = {
          {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
      for (int z = 0; z + 1 < grid.z(); ++z)
        for (int y = 0; y + 1 < grid.y(); ++y)
          for (int x = 0; x + 1 < grid.x(); ++x)
            for (auto const& order : orders)
            {
              // The tetrahedron of the path from the cube's first corner to its last along the axes in this order.
              std::array<Eigen::Vector3i, 4> corners;
              corners[0] = {x, y, z};
              for (int k = 0; k < 3; ++k)
                corners[k + 1] = corners[k] + Eigen::Vector3i::Unit(order[k]);
              std::vector<Eigen::Vector3i> in, out;
              for (Eigen::Vector3i const& c : corners)
                (inside(c) ? in : out).push_back(c);
              if (in.empty() || out.empty())
                continue;
              Eigen::Vector3d centreIn = Eigen::Vector3d::Zero(), centreOut = Eigen::Vector3d::Zero();
              for (Eigen::Vector3i const& c : in)
                centreIn += c.cast<double>() / static_cast<double>(in.size());
              for (Eigen::Vector3i const& c : out)
                centreOut += c.cast<double>() / static_cast<double>(out.size());
              Eigen::Vector3d const outward = (centreOut - centreIn).cwiseProduct(spacing);
              if (in.size() == 1)
                addFace({Edge{in[0], out[0]}, Edge{in[0], out[1]}, Edge{in[0], out[2]}}, outward);
              else if (out.size() == 1)
                addFace({Edge{in[0], out[0]}, Edge{in[1], out[0]}, Edge{in[2], out[0]}}, outward);
              else
              {
                // Two inside, two outside: the quadrilateral across the four edges between them, in two triangles.
                addFace({Edge{in[0], out[0]}, Edge{in[0], out[1]}, Edge{in[1], out[1]}}, outward);
                addFace({Edge{in[0], out[0]}, Edge{in[1], out[1]}, Edge{in[1], out[0]}}, outward);
              }
            }
      Eigen::Vector3d mean = Eigen::Vector3d::Zero();
      for (Eigen::Vector3d const& v : s.vertices)
        mean += v / static_cast<double>(s.vertices.size());
      for (Eigen::Vector3d& v : s.vertices)
        v -= mean;
      return s;
    }
  };
} // namespace Tarvonix::Testing
