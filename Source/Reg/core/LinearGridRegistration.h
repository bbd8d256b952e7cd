// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ParametricImageRegistration.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class DataList;
  class SimilarityMeasureImpl;

  /// The neighbours of the tiles of a mosaic scanned row by row: 5 columns for the 70 tiles of a 5 x 14 grid, else
  /// the integer square root of the tile count.
  class TARVONIX_REG_EXPORT GridLayout
  {
  public:
    explicit GridLayout(int tiles);

    int tiles() const { return m_tiles; }
    int columns() const { return m_columns; }
    /// The tile left of `tile`, or -1 at the start of a row (and for tile 0).
    int leftNeighbour(int tile) const;
    /// The tile above `tile`, or -1 in the first row.
    int upperNeighbour(int tile) const;

  private:
    int m_tiles;
    int m_columns;
  };

  namespace LinearGridDetail
  {
    /// The two internal sets of a grid registration (tiles 0 and 1, shared; empty sets for missing tiles), made
    /// before its registration base, which reads them.
    struct TARVONIX_REG_EXPORT TileSets
    {
      explicit TileSets(SharedImageSet* grid);
      ~TileSets();
      TileSets(TileSets const&) = delete;
      TileSets& operator=(TileSets const&) = delete;

      std::unique_ptr<SharedImageSet> first;
      std::unique_ptr<SharedImageSet> second;
    };
  } // namespace LinearGridDetail

  /// Aligns the frames of one image set that are the tiles of a regular mosaic (row-major): every tile after the
  /// first is registered rigidly to its already aligned left and upper neighbours, tile by tile, so that the whole
  /// mosaic becomes consistent. Each tile starts from its neighbours' motion during the run (the left neighbour's
  /// rotation, the mean of the two translations) and is left at the optimiser's last evaluation.
  ///
  /// With the GPU NCC the neighbours are weighted by their content: on each tile's first evaluation a neighbour
  /// whose overlap with the tile has a standard deviation below the content threshold (0.025, 0.0005 for the 70
  /// tiles of a 5 x 14 grid; a deviation that is not a number counts as none) is dropped for that tile, and two
  /// remaining ones are weighted by their deviations. Other measures weigh both neighbours 0.5. A tile whose
  /// neighbours are both dropped keeps its initial pose.
  ///
  /// Reuses the optimiser, measure factory and linear parameters of `ParametricImageRegistration` (rigid: 3
  /// parameters for 2-D tiles, 6 for 3-D ones), with its own run. Status 1 until a run completes or is cancelled
  /// (then 0, the cancellation logged with the last registered tile); a tile whose optimisation fails ends the run
  /// with status 1 and moves nothing. The grid set is not owned; the registration keeps two internal sets holding
  /// tiles 0 and 1, which decide the linear parameter count.
  class TARVONIX_REG_EXPORT LinearGridRegistration : private LinearGridDetail::TileSets,
                                                     public ParametricImageRegistration
  {
  public:
    /// `grid` needs at least two frames.
    explicit LinearGridRegistration(SharedImageSet* grid);
    ~LinearGridRegistration() override;

    /// One image set (2-D or 3-D frames) of 70 tiles or of a perfect square of at least 4 tiles.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription();

    void compute() override;
    /// Nothing to prepare: the tiles only move.
    void initializeTransformationModel() override {}
    /// Gives every tile the matrix it had when this object was constructed.
    void reset() override;
    bool isDeformable() const override { return false; }
    /// Moves the current tile to the pose of x and returns its weighted similarity to its neighbours.
    double evaluate(int n, double const* x, double* gradient) override;
    int numberOfParameters() const override { return numberOfLinearParameters(); }

    SharedImageSet* grid() const { return m_grid; }
    /// The standard deviation below which a neighbour counts as blank (NCC on the GPU only).
    double contentThreshold() const { return m_contentThreshold; }
    /// The weight of the left neighbour in the current tile (0.5 unless the content weighting set it).
    double neighbourWeight() const { return m_neighbourWeight; }

  private:
    /// Gives the tile the pose its neighbours moved by during this run (`start` holds the matrices at its start).
    void applyNeighbourMotion(int tile, GridLayout const& layout, std::vector<Eigen::Matrix4d> const& start) const;
    /// Points transformers and measure at `tile`; false when no measure can be made.
    bool prepareTile(int tile, GridLayout const& layout);
    /// Runs the optimiser on the current tile; false (logged) when it threw.
    bool optimizeTile(int tile);
    /// The smaller standard deviation of the last GPU NCC evaluation, 0 when either is not a number.
    double lastContent() const;
    /// Drops neighbours with too little content and weighs the remaining two (first evaluation of a tile).
    void weighNeighbours(double leftContent, double upperContent);

    SharedImageSet* m_grid;
    std::vector<Eigen::Matrix4d> m_constructionMatrices;
    std::unique_ptr<ImageTransformer> m_leftTransformer;
    std::unique_ptr<ImageTransformer> m_upperTransformer;
    std::unique_ptr<SimilarityMeasureImpl> m_measure;
    bool m_firstEvaluation = false;
    double m_neighbourWeight = 0.5;
    double m_contentThreshold = 0.025;
  };
} // namespace Tarvonix
