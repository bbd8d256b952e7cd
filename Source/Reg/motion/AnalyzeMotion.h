// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/Table.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class DataList;
  class ImageSetAutoCorrelation;
  class MemImage;
  class SharedImageSet;
  template <typename T>
  class TypedImage;

  /// Measures frame by frame how much a 2-D image sequence changes and writes the measurements into a motion table
  /// (one column per quantity), optionally into a ";"-separated file, and optionally makes images that show the
  /// motion.
  ///
  /// Float sequences always get per-channel statistics and, for two-channel frames (motion fields), their motion
  /// estimates; pixels with a value that is not finite are left out of both. Unsigned 8-bit sequences are measured by
  /// "mode": 0 Statistics (mean absolute difference of consecutive frames, timestamp differences), 1 Auto-Correlation
  /// (the NCC band or matrix of the owned ImageSetAutoCorrelation, configured through the sub-block
  /// "Auto-Correlation"), 2 Optical Flow (the statistics, then dense Farneback flow of every frame pair reduced by the
  /// estimators chosen by "estimatorMode": 0 mean, 1 median, 2 mode, 3 all), 3 Linear Registration (a 2-D registration
  /// of every frame pair with the pose type "poseType": 0 translation, 1 rigid, 2 rigid and scale, 3 affine; a tracked
  /// input set gets the motion as a new tracking sequence). "createData" switches the difference, mean-difference, flow
  /// and similarity images; "csvOutputFile" names the table file (see MotionTableFile for which names are written). The
  /// status is 0, except in mode 3 when the registration of a frame pair failed: 1, with an error naming the pairs (the
  /// table keeps the pairs that registered).
  class TARVONIX_REG_EXPORT AnalyzeMotion : public Algorithm
  {
  public:
    enum Mode : int
    {
      Statistics = 0,
      AutoCorrelation = 1,
      OpticalFlow = 2,
      LinearRegistration = 3,
    };

    explicit AnalyzeMotion(SharedImageSet& images);
    ~AnalyzeMotion() override;

    /// Exactly one 2-D sequence whose focused frame is unsigned 8-bit or float.
    static bool createCompatible(DataList const& data, Algorithm** out);
    static std::string inputDescription();

    void configure(Properties const* properties) override;
    /// "mode", "createData", "csvOutputFile", then "estimatorMode" in mode 2, "poseType" in mode 3 and the
    /// sub-block "Auto-Correlation" in mode 1.
    void configuration(Properties* properties) const override;
    void compute() override;
    OwningDataList takeOutput() override;
    /// Frames of different sizes where the mode compares unsigned 8-bit frames pixel by pixel (statistics,
    /// auto-correlation, optical flow), naming them; empty otherwise.
    std::string inputRefusal() const override;

    void setOutput(bool createData) { m_createData = createData; }
    /// The table of the last run.
    Table const& motionTable() const { return m_table; }
    ImageSetAutoCorrelation& autoCorrelation() { return *m_autoCorrelation; }

    /// Appends the motion estimates of a float motion field (see MotionEstimator); nothing for null or another image.
    void computeEstimation(MemImage const* field);
    static Eigen::Vector2d estimateMean(TypedImage<float> const& field);
    static Eigen::Vector2d estimateMedian(TypedImage<float> const& field);
    static Eigen::Vector2d estimateMode(TypedImage<float> const& field);

    /// One value per consecutive frame pair from the set's frame matrices: the translation between the frames in
    /// pixels of frame 0, component 0 as −x, 1 as −y, 2 as |z|, larger numbers the length.
    std::vector<double> matrixMotion(int component) const;

  private:
    /// Status 1 and an error naming the pairs when the registration of frame i onto i − 1 failed for these i.
    void failRegisteredPairs(std::vector<int> const& failedFrames);
    void computeFloatStatistics();
    void computeDifferences();
    void computeAutoCorrelation();
    void writeTableFile() const;

    SharedImageSet& m_images;
    OwningDataList m_outputs;
    std::unique_ptr<ImageSetAutoCorrelation> m_autoCorrelation;
    int m_mode = OpticalFlow;
    int m_estimatorMode = 0;
    int m_poseType = 3;
    bool m_createData = true;
    std::string m_csvOutputFile;
    Table m_table{false, true};
  };
} // namespace Tarvonix
