// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/geometry/MeshLaplacian.h"

#include "TarvonixLib/data/Mesh.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Tarvonix
{
  // Reduces the faces' sides to distinct undirected edges, then emits four matrix entries per edge
  // and leaves it to Eigen's summation to build the diagonal.
  MeshLaplacian::MeshLaplacian(Mesh const& mesh)
  {
    int const n = mesh.numberOfVertices();
    // Every undirected edge once, however many faces share it.
    std::vector<std::pair<int, int>> edges;
    edges.reserve(static_cast<std::size_t>(mesh.numberOfFaces()) * 3);
    for (Eigen::Vector3i const& face : mesh.faces())
      for (int corner = 0; corner < 3; ++corner)
      {
        int const a = face[corner];
        // With the smaller index first, side 5-2 of one face and 2-5 of its neighbour become the
        // same pair.
        int const b = face[(corner + 1) % 3];
        if (a != b)
          edges.emplace_back(std::min(a, b), std::max(a, b));
      }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(edges.size() * 4);
    for (auto const& [a, b] : edges)
    {
      entries.emplace_back(a, b, 1.0);
      entries.emplace_back(b, a, 1.0);
      entries.emplace_back(a, a, -1.0);
      entries.emplace_back(b, b, -1.0);
    }
    m_laplacian.resize(n, n);
    // Entries at the same position are summed: a vertex with 3 edges collects -1 three times,
    // giving -3.
    m_laplacian.setFromTriplets(entries.begin(), entries.end());
  }
} // namespace Tarvonix
