// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Data.h"

#include "TarvonixLib/data/Pose.h"

namespace Tarvonix
{
  // Keeps the name, modality, pose and components of a data object and reports changes through
  // signals. Setters compare first and stay silent when the value is equal. A pose change runs
  // from setMatrix to notifyMatrixChanged, which records its origin before listeners run: the
  // change passed to setMatrixForChange, or else a new one of this object.
  Data::Data(Data const& other)
    : SignalReceiver()
    , m_name(other.m_name)
    , m_modality(other.m_modality)
    , m_matrix(other.m_matrix)
    , m_components(other.m_components)
  {
  }

  Data::~Data()
  {
    signalDestroyed.emitSignal(this);
  }

  void Data::setName(std::string name)
  {
    if (name == m_name)
      return;
    m_name = std::move(name);
    signalChanged.emitSignal(this);
  }

  void Data::setModality(Modality modality)
  {
    if (modality == m_modality)
      return;
    m_modality = modality;
    signalChanged.emitSignal(this);
  }

  void Data::setMatrix(Eigen::Matrix4d const& given)
  {
    Eigen::Matrix4d const matrix = Pose::withExactAffineRow(given);
    if (matrix == m_matrix)
      return;
    Eigen::Matrix4d const old = m_matrix;
    m_matrix = matrix;
    notifyMatrixChanged(old);
  }

  void Data::setMatrixForChange(Eigen::Matrix4d const& matrix, PoseChange const& change)
  {
    // Saved rather than cleared, because a listener may call in here again for the same data while
    // the signals are emitted; both exits restore it.
    PoseChange const previous = m_pendingPoseChange;
    m_pendingPoseChange = change;
    try
    {
      setMatrix(matrix);
    }
    catch (...)
    {
      m_pendingPoseChange = previous;
      throw;
    }
    m_pendingPoseChange = previous;
    // Recorded even when setMatrix returned early on an equal pose and so notified nobody.
    m_lastPoseChange = change;
  }

  void Data::notifyMatrixChanged(Eigen::Matrix4d const& oldMatrix)
  {
    // Without a pending origin the count advances, so the first change started here gets serial 1.
    m_lastPoseChange = m_pendingPoseChange.origin ? m_pendingPoseChange : PoseChange{this, ++m_poseChangeCount};
    signalMatrixChanged.emitSignal(this, oldMatrix);
    signalTransformationChanged.emitSignal(this);
  }
} // namespace Tarvonix
