// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/VolumeBasedMeshRegistrationController.h"

#include "Reg/surfaces/VolumeBasedMeshRegistrationAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixGL/Interactive.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/AnnotationModel.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/GlPointCloud.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/PropertiesWidget.h"
#include "TarvonixLib/processing/PointCloudIoAlgorithm.h"

#include <exception>

namespace Tarvonix
{
  namespace
  {
    /// Takes the first point cloud out of the list; null when there is none.
    std::unique_ptr<PointCloud> extractFirstPointCloud(OwningDataList& list)
    {
      // The type is tested while the list still owns the item, so everything that is not a point
      // cloud stays in the list for the caller. Only a match is extracted, and its ownership
      // passes straight to the returned pointer.
      for (int i = 0; i < list.size(); ++i)
        if (dynamic_cast<PointCloud*>(list.getItem(i)))
          return std::unique_ptr<PointCloud>(static_cast<PointCloud*>(list.extractItem(i).release()));
      return nullptr;
    }
  } // namespace

  VolumeBasedMeshRegistrationController::VolumeBasedMeshRegistrationController(
      VolumeBasedMeshRegistrationAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), true, false)
    , m_algorithm(algorithm)
  {
  }

  VolumeBasedMeshRegistrationController::~VolumeBasedMeshRegistrationController()
  {
    // With landmarks loaded this calls into the algorithm, so the algorithm must still exist when
    // the panel is destroyed.
    releaseLandmarks();
  }

  void VolumeBasedMeshRegistrationController::init()
  {
    if (m_algorithm)
    {
      // The connection covers later switches. Debug mode may already be on at this point, so its
      // volumes are also published once here.
      m_algorithm->p_debugMode.signalValueChanged.connect(&m_receiver, [this](bool) { onDebugModeChanged(); });
      if (m_algorithm->p_debugMode.value())
        publishDebugVolumes();
      // Set before the base class initialises, so that properties filled in from then on match the
      // current mode.
      m_debugMode = m_algorithm->p_debugMode.value();
    }
    DefaultAlgorithmController::init();
  }

  void VolumeBasedMeshRegistrationController::onDebugModeChanged()
  {
    // Switching debug mode off publishes nothing and only hides the nested settings again.
    if (m_algorithm->p_debugMode.value())
      publishDebugVolumes();
    // Must come before the refresh, because updatePropertiesWidget reads m_debugMode and not the
    // algorithm's parameter.
    m_debugMode = m_algorithm->p_debugMode.value();
    updatePropertiesWidget();
  }

  void VolumeBasedMeshRegistrationController::publishDebugVolumes()
  {
    // The algorithm forgets each volume when its new owner deletes it.
    OwningDataList volumes = m_algorithm->takeDebugVolumes();
    // The volumes have already left the algorithm. Without a main window they stay in the local
    // list and are deleted with it.
    if (MainWindowBase* window = mainWindowBase())
      window->dataModel()->add(std::move(volumes), "", -1);
  }

  void VolumeBasedMeshRegistrationController::updatePropertiesWidget()
  {
    if (!propertiesWidget() || !m_algorithm)
      return;
    // The nested settings are removed from this copy only, so hiding them does not change the
    // algorithm's configuration.
    Properties shown;
    m_algorithm->configuration(&shown);
    if (!m_debugMode)
      shown.deleteSubProperty("NestedDemonsRegistration");
    propertiesWidget()->setProperties(shown);
    if (DisplayWidgetMulti* widget = display())
      widget->update();
  }

  void VolumeBasedMeshRegistrationController::onCompute()
  {
    if (!m_algorithm)
      return;
    // The values in the panel go to the algorithm first, so the run uses what the user sees.
    Properties const edited = editedConfiguration();
    m_algorithm->configure(&edited);
    try
    {
      m_algorithm->compute();
    }
    catch (std::exception const& e)
    {
      // A failed run ends here: the error is logged, no output is taken and computed is not
      // emitted.
      Log::write(Log::Error, "", "{}", e.what());
      closeAlgorithm();
      return;
    }

    // The first point cloud and the first two image sets are published; the rest of the output is dropped.
    OwningDataList output = m_algorithm->takeOutput();
    if (MainWindowBase* window = mainWindowBase())
    {
      if (std::unique_ptr<PointCloud> cloud = extractFirstPointCloud(output))
        window->dataModel()->add(std::move(cloud));
      // Each call takes an image set out of the list, so the second pass gets the next one. With
      // fewer than two the pointer is null and nothing is added.
      for (int i = 0; i < 2; ++i)
        if (std::unique_ptr<SharedImageSet> image = output.extractFirstImage())
          window->dataModel()->add(std::move(image));
      window->showMessage(tr("Mesh error %1").arg(m_algorithm->meshError(), 0, 'g'));
    }
    // Emitted without a main window too, where the output is dropped unpublished.
    emit computed(m_algorithm->status());
  }

  void VolumeBasedMeshRegistrationController::loadLandmarks(std::string const& path)
  {
    PointCloudIoAlgorithm reader;
    reader.setLocation(path);
    reader.compute();
    OwningDataList output = reader.takeOutput();
    // The old cloud must be detached before m_landmarks is overwritten, since the assignment
    // deletes it while the algorithm and the annotation may still refer to it. Reading comes
    // first, so if it throws, the old landmarks stay in use.
    releaseLandmarks();
    m_landmarks = extractFirstPointCloud(output);
    if (!m_algorithm)
      return;
    // The algorithm gets a plain pointer and the panel keeps ownership. The pointer is null when
    // the file held no point cloud.
    m_algorithm->setLandmarks(m_landmarks.get());

    MainWindowBase* window = mainWindowBase();
    if (!m_landmarks || !window)
      return;
    auto shown = std::make_unique<GlPointCloud>(*m_landmarks, "Moving Points init");
    shown->setPointSize(20);
    auto annotation = std::make_unique<Interactive<GlPointCloud>>(std::move(shown), nullptr, true);
    // The returned pointer is kept so that releaseLandmarks can remove this annotation again.
    m_landmarkAnnotation = window->annotationModel()->add(std::move(annotation), m_algorithm->moving());
  }

  // The algorithm is detached only if it still points to this cloud, so landmarks set on it from
  // elsewhere are left alone. A second call does nothing.
  void VolumeBasedMeshRegistrationController::releaseLandmarks()
  {
    // An annotation is only ever created for loaded landmarks, so without landmarks there is none
    // to remove either.
    if (!m_landmarks)
      return;
    // Neither the algorithm nor the annotation may use the landmarks once they are gone.
    if (m_algorithm && m_algorithm->landmarks() == m_landmarks.get())
      m_algorithm->setLandmarks(nullptr);
    if (MainWindowBase* window = mainWindowBase(); window && m_landmarkAnnotation)
      window->annotationModel()->remove(m_landmarkAnnotation);
    m_landmarkAnnotation = nullptr;
    m_landmarks.reset();
  }
} // namespace Tarvonix
