// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/DeformationDivergenceController.h"

#include "Reg/core/GlPolyRigidDeformation.h"
#include "Reg/dense/DeformationDivergenceAlgorithm.h"
#include "Reg/expressions/ImageMath.h"

#include "TarvonixLib/data/DisplayOptions2d.h"
#include "TarvonixLib/data/DisplayOptions3d.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"

namespace Tarvonix
{
  namespace
  {
    /// Thresholds at ±thresh around the centre of the range: compression in `colour1` below, expansion in
    /// `colour2` above, nothing in between.
    void setThresholdTissues(TransferFunction& tf, double thresh, Eigen::Vector4d const& colour1,
                             Eigen::Vector4d const& colour2)
    {
      // This runs again for each new threshold, so the earlier tissues must go first or they would
      // pile up.
      tf.removeAllTissues();
      // Window 2 around level 0: divergence -1 to 1 spans the range 0 to 1.
      tf.setWindow(2.0);
      tf.setLevel(0.0);
      int const compression = tf.addTissue();
      tf.addKeyPoint(compression, 0.0, colour1, true);
      // Divergence d sits at 0.5 + 0.5 * d in the range. A threshold of 0.2 therefore colours 0 to
      // 0.4 as compression and 0.6 to 1 as expansion, leaving -0.2 to 0.2 without a tissue.
      tf.addKeyPoint(compression, 0.5 - 0.5 * thresh, colour1, true);
      int const expansion = tf.addTissue();
      tf.addKeyPoint(expansion, 0.5 + 0.5 * thresh, colour2, true);
      tf.addKeyPoint(expansion, 1.0, colour2, true);
    }

    // Builds a new list with the other entries in their old order. The item is compared by address
    // and is not deleted.
    DataList without(DataList const& list, Data const* item)
    {
      DataList kept;
      for (int i = 0; i < list.size(); ++i)
        if (list[i] != item)
          kept.add(list[i]);
      return kept;
    }
  } // namespace

  DeformationDivergenceController::DeformationDivergenceController(DeformationDivergenceAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), true, false)
    , m_algorithm(algorithm)
  {
  }

  DeformationDivergenceController::~DeformationDivergenceController()
  {
    // Set before anything else, so that a notice from the views cannot make updateViews() put the
    // map back. Disconnecting the receiver then stops the parameter and cache signals, whose
    // handlers use the map.
    m_guard = true;
    m_receiver.disconnectAll();
    if (DisplayWidgetMulti* widget = display())
    {
      disconnect(widget, &DisplayWidgetMulti::visibleDataChanged, this, nullptr);
      if (m_map && widget->visibleData().contains(m_map.get()))
        widget->setVisibleData(without(widget->visibleData(), m_map.get()));
    }
    // The visible data refers to the map by plain pointer, so it is released only after it has
    // left the list.
    m_map.reset();
  }

  GlPolyRigidDeformation* DeformationDivergenceController::deformation() const
  {
    // Null without an algorithm, without a deformation, or when the deformation is of another
    // kind. Callers test this one result before they touch m_algorithm or the caches.
    return m_algorithm ? dynamic_cast<GlPolyRigidDeformation*>(m_algorithm->image().deformation()) : nullptr;
  }

  void DeformationDivergenceController::init()
  {
    DefaultAlgorithmController::init();
    hideComputeButton(true);
    GlPolyRigidDeformation* polyRigid = deformation();
    // Leaving here keeps m_map null and connects no signals; the update methods test for that and
    // do nothing.
    if (!polyRigid || !polyRigid->primaryCache)
      return;

    // One half-float channel, one voxel less per axis than the field: voxel x holds the divergence between field
    // voxels x and x + 1.
    SharedImage const& field = polyRigid->primaryCache->displacementField();
    ImageDescriptor descriptor = field.descriptor();
    descriptor.pixelType = PixelType::HalfFloat;
    descriptor.channels = 1;
    // A field of 64 x 64 x 32 voxels gives a map of 63 x 63 x 31; the lower bound of 1 keeps the
    // descriptor from reaching size zero.
    descriptor.width = std::max(descriptor.width - 1, 1);
    descriptor.height = std::max(descriptor.height - 1, 1);
    descriptor.slices = std::max(descriptor.slices - 1, 1);
    auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::make_shared<GlImage>(descriptor)));
    // The map takes over the field's matrix, so that both have the same placement in the world.
    image->setMatrix(field.matrix());
    m_map = std::make_unique<SharedImageSet>();
    m_map->setName("Divergence");
    m_map->add(std::move(image));

    m_algorithm->p_showOverlay.signalValueChanged.connect(&m_receiver, [this](bool) { updateViews(); });
    // A new threshold changes only how values are coloured, so the divergence is not computed
    // again; a repaint is enough.
    m_algorithm->p_threshold.signalValueChanged.connect(&m_receiver,
                                                        [this](double)
                                                        {
                                                          updateTransferFunction();
                                                          if (DisplayWidgetMulti* widget = display())
                                                            widget->update();
                                                        });
    // A changed deformation alters the values themselves, so here the voxels are recomputed while
    // the colours stay.
    polyRigid->cacheUpdated.connect(&m_receiver, [this] { updateDivergentField(); });
    if (DisplayWidgetMulti* widget = display())
      connect(widget, &DisplayWidgetMulti::visibleDataChanged, this, &DeformationDivergenceController::updateViews);

    // Colours and voxels are prepared before updateViews() may show the map for the first time.
    updateTransferFunction();
    updateDivergentField();
    updateViews();
  }

  void DeformationDivergenceController::updateTransferFunction()
  {
    if (!m_map)
      return;
    double const thresh = m_algorithm->p_threshold.value();
    Eigen::Vector4d const colour1 = m_algorithm->p_color1.value();
    Eigen::Vector4d const colour2 = m_algorithm->p_color2.value();
    // The 2D and 3D display options each hold their own transfer function; both get the same
    // tissues so that slices and volume rendering agree.
    setThresholdTissues(m_map->components().getOrCreate<DisplayOptions2d>().transferFunction(), thresh, colour1,
                        colour2);
    setThresholdTissues(m_map->components().getOrCreate<DisplayOptions3d>().transferFunction(), thresh, colour1,
                        colour2);
  }

  void DeformationDivergenceController::updateDivergentField()
  {
    GlPolyRigidDeformation* polyRigid = deformation();
    if (!m_map || !polyRigid || !polyRigid->primaryCache)
      return;
    SharedImage& field = polyRigid->primaryCache->displacementField();
    SharedImage const& target = *m_map->get(0);
    Eigen::Vector3d const spacing = target.descriptor().spacing;
    Eigen::Vector3i const size = target.descriptor().size();

    using namespace ImageMath;
    Array<SharedImage> const leaf(field);
    auto const term = [&](int k)
    {
      Eigen::Vector3i step = Eigen::Vector3i::Zero();
      step[k] = 1;
      // Forward difference of displacement component k along axis k, divided by the voxel spacing:
      // a component rising from 1.0 to 1.5 over a spacing of 2 gives 0.25. Both blocks have the
      // map's size, so for a width of 64 the shifted one covers voxels 1 to 63 and the other 0 to
      // 62.
      return internal::swizzle(leaf.block(step, size) - leaf.block(Eigen::Vector3i::Zero(), size),
                               {static_cast<std::size_t>(k)}) /
             spacing[k];
    };
    // The three derivatives add up to the divergence. Assigning to the wrapped map writes the
    // result into its image.
    Array<SharedImageSet>{* m_map} = (term(0) + term(1)) + term(2);
    // The values come from the primary cache, while the secondary cache is attached to the map as
    // its own deformation.
    m_map->setDeformation(polyRigid->secondaryCache, -1);
  }

  void DeformationDivergenceController::updateViews()
  {
    DisplayWidgetMulti* widget = display();
    if (m_guard || !m_map || !widget)
      return;
    m_guard = true;
    DataList visible = widget->visibleData();
    bool const shown = visible.contains(m_map.get());
    bool const wanted = m_algorithm->p_showOverlay.value();
    // The list is changed only if the map's presence differs from the overlay setting. As this
    // also runs when the visible data changes for other reasons, a map that was dropped while the
    // overlay is on is added again.
    if (shown && !wanted)
      widget->setVisibleData(without(visible, m_map.get()));
    else if (!shown && wanted)
    {
      visible.add(m_map.get());
      widget->setVisibleData(visible);
    }
    m_guard = false;
  }
} // namespace Tarvonix
