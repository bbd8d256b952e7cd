// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/DefaultAlgorithmController.h"

// moc cannot parse the signal templates; it needs no member types.
#ifndef Q_MOC_RUN
#include "TarvonixCore/Signal.h"
#endif

#include <memory>
#include <string>

namespace Tarvonix
{
  class InteractiveObject;
  class PointCloud;
  class VolumeBasedMeshRegistrationAlgorithm;

  /// The panel of `VolumeBasedMeshRegistrationAlgorithm`: the host parameter panel whose nested demons settings
  /// show only in debug mode, which publishes the algorithm's volumes when debug mode is switched on, reports the
  /// mesh error after a run, and loads landmarks from a file.
  class TARVONIX_REG_EXPORT VolumeBasedMeshRegistrationController : public DefaultAlgorithmController
  {
    Q_OBJECT

  public:
    explicit VolumeBasedMeshRegistrationController(VolumeBasedMeshRegistrationAlgorithm* algorithm);
    ~VolumeBasedMeshRegistrationController() override;

    void init() override;
    void onCompute() override;
    void updatePropertiesWidget() override;

    /// Reads a point cloud from the file and makes it the algorithm's landmarks, shown on the moving mesh; a file
    /// without points leaves the algorithm without landmarks.
    void loadLandmarks(std::string const& path);
    PointCloud const* loadedLandmarks() const { return m_landmarks.get(); }

  private:
    void onDebugModeChanged();
    void publishDebugVolumes();
    /// Detaches the loaded landmarks from the algorithm and the annotation model, then releases them.
    void releaseLandmarks();

    VolumeBasedMeshRegistrationAlgorithm* m_algorithm;
    bool m_debugMode = false;
    std::unique_ptr<PointCloud> m_landmarks;
    InteractiveObject const* m_landmarkAnnotation = nullptr;
    SignalReceiver m_receiver;
  };
} // namespace Tarvonix
