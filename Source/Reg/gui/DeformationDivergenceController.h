// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/DefaultAlgorithmController.h"

// moc cannot parse the signal templates; it needs no member types.
#ifndef Q_MOC_RUN
#include "TarvonixCore/Signal.h"
#endif

#include <memory>

namespace Tarvonix
{
  class DeformationDivergenceAlgorithm;
  class GlPolyRigidDeformation;
  class SharedImageSet;

  /// The panel of `DeformationDivergenceAlgorithm`: computes the divergence of the image set's poly-rigid
  /// deformation on the GPU (a forward difference of its cached displacement field), keeps it current when the
  /// deformation changes, and overlays it in the views with a two-sided threshold: compression in the first
  /// colour, expansion in the second.
  class TARVONIX_REG_EXPORT DeformationDivergenceController : public DefaultAlgorithmController
  {
    Q_OBJECT

  public:
    explicit DeformationDivergenceController(DeformationDivergenceAlgorithm* algorithm);
    /// Takes the map out of the views before anything of the panel goes.
    ~DeformationDivergenceController() override;

    void init() override;

    void updateTransferFunction();
    void updateDivergentField();
    void updateViews();

    /// The divergence map; null before `init`.
    SharedImageSet* divergenceMap() const { return m_map.get(); }

  private:
    GlPolyRigidDeformation* deformation() const;

    std::unique_ptr<SharedImageSet> m_map;
    DeformationDivergenceAlgorithm* m_algorithm;
    /// Set while the views are updated (their notice must not recurse) and from the start of destruction on.
    bool m_guard = false;
    SignalReceiver m_receiver;
  };
} // namespace Tarvonix
