// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentList.h"

#include "TarvonixCore/Signal.h"

#include <Eigen/Dense>

#include <cstdint>
#include <string>

namespace Tarvonix
{
  /// Base of the data objects the application shows and algorithms work on: image sets, meshes, point clouds.
  ///
  /// A data object has a name, a modality, a pose and a list of components. The pose `matrix()` maps world
  /// coordinates to the object's own coordinates (for images: millimetres with the origin at the image centre);
  /// `matrixToWorld()` is its inverse.
  ///
  /// Data objects have an identity: signals connect to them and lists refer to them by address. They are
  /// therefore not copyable; the derived classes offer `clone()`.
  class TARVONIX_LIB_EXPORT Data : public SignalReceiver
  {
  public:
    /// What a data object is, as `DataList::getImages(kind, modality)` is asked for it. An image set is of kind
    /// 1 to 4 by the dimension of its focused image and its frame count. As a query, 0 accepts every kind.
    enum Kind : int
    {
      AnyKind = 0,
      Image2D = 1,    ///< image set of one 2-D (or 1-D) image
      Image3D = 2,    ///< image set of one 3-D image
      ImageSet2D = 3, ///< image set of several 2-D images (a 2-D sequence)
      ImageSet3D = 4, ///< image set of several 3-D images (a 3-D sequence)
      MeshKind = 10,
      PointCloudKind = 11,
      TensorKind = 12, ///< an N-dimensional array of numbers (`Tensor<N>`), e.g. the result of a model
    };

    /// Imaging modality. The codes are stored in files and compared by algorithms; do not renumber them.
    enum Modality : int
    {
      NoModality = 0,
      OtherModality = 1, ///< known, but none of the below (photographs, microscopy, ...)
      CT = 2,
      MRI = 3,
      Ultrasound = 4,
      LabelMap = 8, ///< the values are labels, not intensities
    };

    Data& operator=(Data const&) = delete;
    ~Data() override;

    virtual Kind kind() const = 0;

    std::string const& name() const { return m_name; }
    void setName(std::string name);

    Modality modality() const { return m_modality; }
    virtual void setModality(Modality modality);

    /// World to data coordinates.
    virtual Eigen::Matrix4d matrix() const { return m_matrix; }
    /// Replaces the pose; emits `signalMatrixChanged` and `signalTransformationChanged` unless it is unchanged.
    virtual void setMatrix(Eigen::Matrix4d const& matrix);
    Eigen::Matrix4d matrixToWorld() const { return matrix().inverse(); }
    void setMatrixToWorld(Eigen::Matrix4d const& matrixToWorld) { setMatrix(matrixToWorld.inverse()); }

    /// Identifies one pose change as pose links pass it from data to data: the data where it started and that
    /// data's count of changes.
    struct PoseChange
    {
      Data const* origin = nullptr;
      std::uint64_t serial = 0;
      bool operator==(PoseChange const&) const = default;
    };
    /// The change that gave the data its current pose, as far as it was reported.
    PoseChange const& lastPoseChange() const { return m_lastPoseChange; }
    /// `setMatrix` on behalf of a pose link passing on `change`: the data's own signal then carries the same
    /// change, so that no link moves a data twice for it, however the links overlap.
    void setMatrixForChange(Eigen::Matrix4d const& matrix, PoseChange const& change);

    DataComponentList& components() { return m_components; }
    DataComponentList const& components() const { return m_components; }

    /// `matrix()` changed; passes the data and its matrix before the change. Pose links listen to it.
    Signal<Data const*, Eigen::Matrix4d const&> signalMatrixChanged;
    /// Some pose of the data changed (for an image set also that of a frame other than the focused one).
    Signal<Data const*> signalTransformationChanged;
    /// The content changed: name, modality, frames, geometry.
    Signal<Data const*> signalChanged;
    /// The data is being destroyed (emitted from the base destructor: only its address may be used). Holders of
    /// non-owning pointers drop them here.
    Signal<Data const*> signalDestroyed;

  protected:
    Data() = default;
    /// For `clone()`: copies name, modality, pose and components; signals and connections stay with the original.
    Data(Data const& other);

    /// Emits both pose signals for a change of `matrix()` away from `oldMatrix`; every change of `matrix()` must
    /// come through here.
    void notifyMatrixChanged(Eigen::Matrix4d const& oldMatrix);

  private:
    std::string m_name;
    Modality m_modality = NoModality;
    Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
    DataComponentList m_components;
    PoseChange m_pendingPoseChange; // set by setMatrixForChange for the duration of the call
    PoseChange m_lastPoseChange;
    std::uint64_t m_poseChangeCount = 0;
  };
} // namespace Tarvonix
