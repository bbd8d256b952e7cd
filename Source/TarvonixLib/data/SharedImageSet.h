// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/data/ElementwiseDataComponentList.h"
#include "TarvonixLib/data/Selection.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Properties.h"

#include <concepts>
#include <memory>
#include <vector>

namespace Tarvonix
{
  class Deformation;
  class GlImage;
  class Mask;
  class SharedImage;

  /// An ordered set of images (frames): a single image, a sequence over time, the channels of one acquisition.
  ///
  /// Frame index -1 means the focused frame everywhere. Frames are shared: one SharedImage may belong to
  /// several sets, and whatever is written onto it (pose, deformation) is seen through all of them.
  ///
  /// Pose: every frame has its own matrix; the set's `matrix()` is that of the focused frame. `setMatrix(m)`
  /// moves all frames together: the focused frame gets exactly `m` and every other frame keeps its pose relative
  /// to it, frame_new = frame_old · focus_old⁻¹ · m. The per-frame setters choose between that and moving one
  /// frame alone. `signalMatrixChanged` is emitted once per change of the focused frame's matrix, by whatever
  /// route it changed (also when a frame is moved directly through its SharedImage);
  /// `signalTransformationChanged` after any frame moved. Changing the focus moves nothing and emits neither.
  /// An empty set keeps a matrix of its own, which images added as plain images take over.
  class TARVONIX_LIB_EXPORT SharedImageSet : public Data
  {
  public:
    /// Bits of `clone`'s options.
    enum CloneOptions : int
    {
      CloneAll = 0,
      CloneWithoutFrames = 1, ///< name, modality, pose, properties and components only
    };

    SharedImageSet();
    /// A set of one frame holding `image`, which takes the set's (identity) pose.
    explicit SharedImageSet(std::shared_ptr<Image> image);
    template <typename T>
    requires std::derived_from<T, MemImage>
    explicit SharedImageSet(std::unique_ptr<T> image)
      : SharedImageSet(std::shared_ptr<Image>(std::move(image)))
    {
    }
    /// A set of one frame sharing `image` (with its pose).
    explicit SharedImageSet(std::shared_ptr<SharedImage> image);
    SharedImageSet(SharedImageSet const&) = delete;
    ~SharedImageSet() override;

    /// A deep copy: frames (pixels, matrices, cloned deformations, shared masks), timestamps, selection,
    /// name, modality, properties, components and the frames' element-wise components. See CloneOptions.
    std::unique_ptr<SharedImageSet> clone(int options = CloneAll) const;

    /// Image2D/Image3D for one frame, ImageSet2D/ImageSet3D for several, by the focused image's dimension;
    /// AnyKind for an empty set.
    Kind kind() const override;

    int size() const { return static_cast<int>(m_frames.size()); }
    bool empty() const { return m_frames.empty(); }

    /// Frame i, -1 for the focused one; null for an empty set, and null with a log line for an index out of range.
    SharedImage* get(int i = -1) const;
    std::shared_ptr<SharedImage> getShared(int i = -1) const;
    /// The CPU copy of frame i (see SharedImage::mem), null when there is none.
    MemImage* mem(int i = -1) const;
    /// The GPU copy of frame i (see SharedImage::gl), null when there is none.
    GlImage* gl(int i = -1) const;
    /// The most current representation of frame i.
    Image* img(int i = -1) const;

    /// Appends a frame shared with its other owners; it keeps its pose, and takes the set's modality when it
    /// has none. A null frame is reported and ignored.
    void add(std::shared_ptr<SharedImage> image);
    /// Appends a frame made of a plain image; it takes the set's current pose and modality.
    void add(std::shared_ptr<Image> image);
    template <typename T>
    requires std::derived_from<T, MemImage>
    void add(std::unique_ptr<T> image) { add(std::shared_ptr<Image>(std::move(image))); }
    /// Replaces frame i (-1: the focused one), keeping its timestamp; false for a bad index or a null frame.
    bool replace(int i, std::shared_ptr<SharedImage> image);
    /// Removes frame i (-1: the focused one); false for a bad index.
    bool remove(int i);
    /// Removes all frames; the set keeps the pose it had.
    void clear();

    /// Index of the focused frame (0 for an empty set).
    int focus() const;
    /// Focuses frame i; an index out of range is reported and ignored.
    void setFocus(int i);
    /// Selected frames. The focus is part of the selection: setting a selection also sets the focus.
    Selection const& selection() const { return m_selection; }
    void setSelection(Selection selection);
    /// Emitted after the focus or the selection changed.
    Signal<> signalSelectionChanged;
    std::vector<int> selectedIndices(Selection::NonePolicy policy) const;
    std::vector<SharedImage*> selectedImages(Selection::NonePolicy policy) const;

    Mask* mask(int i = -1) const;
    std::shared_ptr<Mask> sharedMask(int i = -1) const;
    void setMask(std::shared_ptr<Mask> mask, int i = -1);
    Deformation* deformation(int i = -1) const;
    std::shared_ptr<Deformation> sharedDeformation(int i = -1) const;
    void setDeformation(std::shared_ptr<Deformation> deformation, int i = -1);

    /// Whether every frame has a timestamp (false for an empty set).
    bool hasTimestamps() const;
    /// Timestamp of frame i in seconds; 0 when it has none or the index is bad.
    double timestamp(int i = -1) const;
    void setTimestamp(double seconds, int i = -1);

    /// Free-form settings that algorithms store on the set for later ones (a list of "peaks", ...); kept in the
    /// set's data file and cloned with it.
    Properties& properties() { return m_properties; }
    Properties const& properties() const { return m_properties; }

    /// The components of each frame (frame i's list is `elementwiseComponents().element(i)`); removing a frame
    /// removes its list.
    ElementwiseDataComponentList& elementwiseComponents() { return m_elementwiseComponents; }
    ElementwiseDataComponentList const& elementwiseComponents() const { return m_elementwiseComponents; }

    /// Sets the modality of the set and of all its frames.
    void setModality(Modality modality) override;

    /// Matrix of the focused frame (or of the empty set).
    Eigen::Matrix4d matrix() const override;
    /// Moves all frames together so that the focused frame gets `matrix`.
    void setMatrix(Eigen::Matrix4d const& matrix) override;
    Eigen::Matrix4d matrix(int i) const;
    Eigen::Matrix4d matrixToWorld(int i) const;

    /// An axis-aligned box in world millimetres, by its centre and its extent along each axis.
    struct WorldBox
    {
      Eigen::Vector3d centre = Eigen::Vector3d::Zero();
      Eigen::Vector3d extent = Eigen::Vector3d::Zero();
    };
    /// The world box around the physical extent of every frame in its pose (zero without frames).
    WorldBox worldBoundingBox() const;
    /// Gives frame i (-1: the focused one) `matrix`; with `moveAllFrames` the other frames keep their pose
    /// relative to it, otherwise they stay where they are.
    void setMatrix(Eigen::Matrix4d const& matrix, int i, bool moveAllFrames);
    void setMatrixToWorld(Eigen::Matrix4d const& matrixToWorld, int i, bool moveAllFrames);
    using Data::matrixToWorld;
    using Data::setMatrixToWorld;

  private:
    struct Frame
    {
      std::shared_ptr<SharedImage> image;
      SignalConnection connection;
      double timestamp;
    };

    SharedImageSet(SharedImageSet const& other, int options);

    /// Index of frame i (-1: the focused one), or -1 when there is no such frame; an index out of range is
    /// reported.
    int resolve(int i) const;
    Frame makeFrame(std::shared_ptr<SharedImage> image);
    void onFrameMatrixChanged(SharedImage const* image, Eigen::Matrix4d const& oldMatrix);

    std::vector<Frame> m_frames;
    Selection m_selection;
    Properties m_properties;
    ElementwiseDataComponentList m_elementwiseComponents;
    Eigen::Matrix4d m_emptyMatrix = Eigen::Matrix4d::Identity(); // the pose while there are no frames
    bool m_movingFrames = false; // set while the set writes frame matrices itself, which it reports once
  };
} // namespace Tarvonix
