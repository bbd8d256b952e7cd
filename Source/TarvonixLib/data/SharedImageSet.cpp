// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Keeps an ordered list of shared images in step as one data object with a focus, a pose and
    // signals. Calls that take a frame index pass through one resolver, which turns -1 into the
    // focused frame, so an empty set or a bad index ends in a null, a default or no action. Each
    // frame carries a connection to its image's matrix signal, which is how moves made outside the
    // set reach its listeners. While the set writes frame matrices itself, a flag mutes that path
    // and one signal follows at the end. The last pose outlives the frames, so an emptied set can
    // hand it to plain images added later.
    constexpr double kNoTimestamp = std::numeric_limits<double>::quiet_NaN();

    /// Sets a flag for its lifetime, also when the scope is left by an exception.
    class FlagGuard
    {
    public:
      explicit FlagGuard(bool& flag)
        : m_flag(flag)
      {
        m_flag = true;
      }
      ~FlagGuard() { m_flag = false; }
      FlagGuard(FlagGuard const&) = delete;
      FlagGuard& operator=(FlagGuard const&) = delete;

    private:
      bool& m_flag;
    };
  } // namespace

  SharedImageSet::SharedImageSet() = default;

  SharedImageSet::SharedImageSet(std::shared_ptr<Image> image)
  {
    add(std::move(image));
  }

  SharedImageSet::SharedImageSet(std::shared_ptr<SharedImage> image)
  {
    add(std::move(image));
  }

  // The base and properties are copied in every case, and the source's current pose goes into
  // m_emptyMatrix, so a clone without frames still answers matrix() with the pose of the source's
  // focused frame.
  SharedImageSet::SharedImageSet(SharedImageSet const& other, int options)
    : Data(other)
    , m_properties(other.m_properties)
    , m_emptyMatrix(other.matrix())
  {
    if (options & CloneWithoutFrames)
      return;
    // Selection and element-wise components refer to frames by index, so they are copied only
    // together with the frames.
    m_selection = other.m_selection;
    m_elementwiseComponents = other.m_elementwiseComponents;
    m_frames.reserve(other.m_frames.size());
    for (Frame const& frame : other.m_frames)
    {
      // Going through makeFrame connects each cloned image to this set; a copied connection would
      // still call the source set. The timestamp has to follow separately because makeFrame resets
      // it.
      m_frames.push_back(makeFrame(std::shared_ptr<SharedImage>(frame.image->clone())));
      m_frames.back().timestamp = frame.timestamp;
    }
  }

  SharedImageSet::~SharedImageSet()
  {
    // The images may live on in other owners, and the connected lambda holds a raw pointer to this
    // set, so each connection must end before the set is gone.
    for (Frame& frame : m_frames)
      frame.connection.disconnect();
  }

  std::unique_ptr<SharedImageSet> SharedImageSet::clone(int options) const
  {
    return std::unique_ptr<SharedImageSet>(new SharedImageSet(*this, options));
  }

  Data::Kind SharedImageSet::kind() const
  {
    SharedImage const* focused = get(-1);
    if (!focused)
      return AnyKind;
    bool const volume = focused->descriptor().dimension() == 3;
    if (size() == 1)
      return volume ? Image3D : Image2D;
    return volume ? ImageSet3D : ImageSet2D;
  }

  // An empty set asked for -1 gives -1 silently, since having no focused frame is a normal state;
  // other indices outside 0 to size() - 1 are logged. Callers need only test for a negative
  // result.
  int SharedImageSet::resolve(int i) const
  {
    if (i == -1)
      return m_frames.empty() ? -1 : focus();
    if (i < 0 || i >= size())
    {
      Log::write(Log::Warning, "SharedImageSet", "No frame {} in a set of {}", i, size());
      return -1;
    }
    return i;
  }

  SharedImage* SharedImageSet::get(int i) const
  {
    int const index = resolve(i);
    return index < 0 ? nullptr : m_frames[static_cast<std::size_t>(index)].image.get();
  }

  std::shared_ptr<SharedImage> SharedImageSet::getShared(int i) const
  {
    int const index = resolve(i);
    return index < 0 ? nullptr : m_frames[static_cast<std::size_t>(index)].image;
  }

  MemImage* SharedImageSet::mem(int i) const
  {
    SharedImage* image = get(i);
    return image ? image->mem() : nullptr;
  }

  GlImage* SharedImageSet::gl(int i) const
  {
    SharedImage* image = get(i);
    return image ? image->gl() : nullptr;
  }

  Image* SharedImageSet::img(int i) const
  {
    SharedImage* image = get(i);
    return image ? image->img() : nullptr;
  }

  // The lambda captures `this`, so a Frame belongs to the set that made it and must not be handed
  // to another. The connection is made before the image pointer is moved into the frame.
  SharedImageSet::Frame SharedImageSet::makeFrame(std::shared_ptr<SharedImage> image)
  {
    SignalConnection connection = image->signalMatrixChanged.connect(
        this, [this](SharedImage const* changed, Eigen::Matrix4d const& old) { onFrameMatrixChanged(changed, old); });
    return Frame{std::move(image), std::move(connection), kNoTimestamp};
  }

  void SharedImageSet::add(std::shared_ptr<SharedImage> image)
  {
    if (!image)
    {
      Log::write(Log::Warning, "SharedImageSet", "Cannot add a null image");
      return;
    }
    // The modality is written onto the shared image itself, so its other owners see it too; an
    // image that already has one keeps it.
    if (image->modality() == NoModality)
      image->setModality(modality());
    m_frames.push_back(makeFrame(std::move(image)));
    signalChanged.emitSignal(this);
  }

  void SharedImageSet::add(std::shared_ptr<Image> image)
  {
    if (!image)
    {
      Log::write(Log::Warning, "SharedImageSet", "Cannot add a null image");
      return;
    }
    auto frame = std::make_shared<SharedImage>(std::move(image));
    // The pose is read and set before the frame joins the list. In an empty set matrix() still
    // gives m_emptyMatrix here, and no handler of this set is connected yet to react to the
    // change.
    frame->setMatrix(matrix());
    add(std::move(frame));
  }

  bool SharedImageSet::replace(int i, std::shared_ptr<SharedImage> image)
  {
    int const index = resolve(i);
    if (index < 0 || !image)
    {
      Log::write(Log::Warning, "SharedImageSet", "Cannot replace frame {}", i);
      return false;
    }
    Frame& frame = m_frames[static_cast<std::size_t>(index)];
    // The old image may stay alive elsewhere and would go on reporting its moves to this set.
    frame.connection.disconnect();
    // Saved first because makeFrame returns a frame without a timestamp.
    double const timestamp = frame.timestamp;
    frame = makeFrame(std::move(image));
    frame.timestamp = timestamp;
    signalChanged.emitSignal(this);
    return true;
  }

  bool SharedImageSet::remove(int i)
  {
    int const index = resolve(i);
    if (index < 0)
      return false;
    // Must run before the erase: matrix() reads the last frame, whose pose the empty set then
    // keeps.
    if (size() == 1)
      m_emptyMatrix = matrix();
    m_frames[static_cast<std::size_t>(index)].connection.disconnect();
    m_frames.erase(m_frames.begin() + index);
    // Erasing the same index keeps the component lists aligned with the frames. With focus 3,
    // removing frame 1 lowers the focus to 2; removing frame 3 itself leaves the index at 3, which
    // is then the following frame or, through the clamp in focus(), the last one.
    m_elementwiseComponents.erase(index);
    // Keep the focus on the same frame when an earlier one goes.
    if (m_selection.focus() > index)
      m_selection.setFocus(m_selection.focus() - 1);
    signalChanged.emitSignal(this);
    return true;
  }

  void SharedImageSet::clear()
  {
    if (m_frames.empty())
      return;
    m_emptyMatrix = matrix();
    for (Frame& frame : m_frames)
      frame.connection.disconnect();
    m_frames.clear();
    m_elementwiseComponents.clear();
    signalChanged.emitSignal(this);
  }

  int SharedImageSet::focus() const
  {
    if (m_frames.empty())
      return 0;
    // The stored focus can lie past the end after frames went away: a stored 4 in a set of 3
    // frames reads as 2.
    return std::clamp(m_selection.focus(), 0, size() - 1);
  }

  void SharedImageSet::setFocus(int i)
  {
    if (i < 0 || i >= size())
    {
      Log::write(Log::Warning, "SharedImageSet", "Cannot focus frame {} of a set of {}", i, size());
      return;
    }
    if (i == m_selection.focus())
      return;
    m_selection.setFocus(i);
    signalChanged.emitSignal(this);
    signalSelectionChanged.emitSignal();
  }

  void SharedImageSet::setSelection(Selection selection)
  {
    if (selection == m_selection)
      return;
    m_selection = std::move(selection);
    signalChanged.emitSignal(this);
    signalSelectionChanged.emitSignal();
  }

  std::vector<int> SharedImageSet::selectedIndices(Selection::NonePolicy policy) const
  {
    return m_selection.selectedIndices(size(), policy);
  }

  std::vector<SharedImage*> SharedImageSet::selectedImages(Selection::NonePolicy policy) const
  {
    std::vector<SharedImage*> result;
    // Indexes the frames directly, so it relies on the selection returning only indices below the
    // size passed to it.
    for (int i : selectedIndices(policy))
      result.push_back(m_frames[static_cast<std::size_t>(i)].image.get());
    return result;
  }

  Mask* SharedImageSet::mask(int i) const
  {
    SharedImage* image = get(i);
    return image ? image->mask() : nullptr;
  }

  std::shared_ptr<Mask> SharedImageSet::sharedMask(int i) const
  {
    SharedImage* image = get(i);
    return image ? image->sharedMask() : nullptr;
  }

  void SharedImageSet::setMask(std::shared_ptr<Mask> mask, int i)
  {
    if (SharedImage* image = get(i))
      image->setMask(std::move(mask));
  }

  Deformation* SharedImageSet::deformation(int i) const
  {
    SharedImage* image = get(i);
    return image ? image->deformation() : nullptr;
  }

  std::shared_ptr<Deformation> SharedImageSet::sharedDeformation(int i) const
  {
    SharedImage* image = get(i);
    return image ? image->sharedDeformation() : nullptr;
  }

  void SharedImageSet::setDeformation(std::shared_ptr<Deformation> deformation, int i)
  {
    if (SharedImage* image = get(i))
      image->setDeformation(std::move(deformation));
  }

  bool SharedImageSet::hasTimestamps() const
  {
    // A timestamp counts as present only when finite, so one frame still at NaN makes the whole
    // set count as untimed.
    return !m_frames.empty() &&
           std::all_of(m_frames.begin(), m_frames.end(), [](Frame const& f) { return std::isfinite(f.timestamp); });
  }

  double SharedImageSet::timestamp(int i) const
  {
    int const index = resolve(i);
    if (index < 0)
      return 0.0;
    double const t = m_frames[static_cast<std::size_t>(index)].timestamp;
    // A missing timestamp and a real time of zero both read as 0; hasTimestamps tells them apart
    // for the set as a whole.
    return std::isfinite(t) ? t : 0.0;
  }

  void SharedImageSet::setTimestamp(double seconds, int i)
  {
    int const index = resolve(i);
    if (index >= 0)
      m_frames[static_cast<std::size_t>(index)].timestamp = seconds;
  }

  void SharedImageSet::setModality(Modality modality)
  {
    for (Frame& frame : m_frames)
      frame.image->setModality(modality);
    Data::setModality(modality);
  }

  Eigen::Matrix4d SharedImageSet::matrix() const
  {
    if (m_frames.empty())
      return m_emptyMatrix;
    return m_frames[static_cast<std::size_t>(focus())].image->matrix();
  }

  void SharedImageSet::setMatrix(Eigen::Matrix4d const& matrix)
  {
    setMatrix(matrix, -1, true);
  }

  Eigen::Matrix4d SharedImageSet::matrix(int i) const
  {
    // Handled apart so that an empty set answers with its own pose; a bad index gives the identity
    // instead.
    if (i == -1)
      return matrix();
    SharedImage const* image = get(i);
    return image ? image->matrix() : Eigen::Matrix4d::Identity();
  }

  Eigen::Matrix4d SharedImageSet::matrixToWorld(int i) const
  {
    return matrix(i).inverse();
  }

  // Works in three steps: remember the focused pose, write the frames with their handlers muted,
  // then emit one signal chosen by whether the focused pose changed. Moving an unfocused frame
  // alone therefore emits only signalTransformationChanged.
  void SharedImageSet::setMatrix(Eigen::Matrix4d const& matrix, int i, bool moveAllFrames)
  {
    if (m_frames.empty())
    {
      if (i != -1)
        Log::write(Log::Warning, "SharedImageSet", "No frame {} in an empty set", i);
      else if (matrix != m_emptyMatrix)
      {
        Eigen::Matrix4d const old = m_emptyMatrix;
        m_emptyMatrix = matrix;
        notifyMatrixChanged(old);
      }
      return;
    }
    int const index = resolve(i);
    if (index < 0)
      return;
    SharedImage& target = *m_frames[static_cast<std::size_t>(index)].image;
    // An exact comparison, so setting the pose a frame already has moves nothing and emits
    // nothing.
    if (target.matrix() == matrix)
      return;

    Eigen::Matrix4d const oldFocus = this->matrix();
    {
      FlagGuard guard(m_movingFrames);
      if (moveAllFrames && m_frames.size() > 1)
      {
        // One product per frame; the registrations write a candidate pose for every cost evaluation.
        Eigen::Matrix4d const delta = target.matrix().inverse() * matrix;
        for (Frame const& frame : m_frames)
          if (frame.image.get() != &target)
            frame.image->setMatrix(frame.image->matrix() * delta);
      }
      // The target gets the given matrix itself rather than a product, so no rounding creeps into
      // it.
      target.setMatrix(matrix);
    }
    // Runs after the guard's scope has closed, so a listener that moves a frame in response is
    // heard again.
    if (this->matrix() != oldFocus)
      notifyMatrixChanged(oldFocus);
    else
      signalTransformationChanged.emitSignal(this);
  }

  void SharedImageSet::setMatrixToWorld(Eigen::Matrix4d const& matrixToWorld, int i, bool moveAllFrames)
  {
    setMatrix(matrixToWorld.inverse(), i, moveAllFrames);
  }

  // Reached when an image is moved directly or through another set that shares it. Moves made by
  // setMatrix are skipped here because it reports them itself.
  void SharedImageSet::onFrameMatrixChanged(SharedImage const* image, Eigen::Matrix4d const& oldMatrix)
  {
    if (m_movingFrames)
      return;
    if (image == get(-1))
      notifyMatrixChanged(oldMatrix);
    else
      signalTransformationChanged.emitSignal(this);
  }

  SharedImageSet::WorldBox SharedImageSet::worldBoundingBox() const
  {
    Eigen::AlignedBox3d box;
    for (int i = 0; i < size(); ++i)
    {
      SharedImage const* image = get(i);
      if (!image)
        continue;
      // Image coordinates are centred on the image: its corners lie at ±extent/2 along each axis.
      Eigen::Vector3d const half = 0.5 * image->descriptor().extent();
      // A rotated frame can have its extremes at any corner, so all eight are transformed. The
      // three bits of the counter pick the signs: corner 5 (binary 101) is +x, -y, +z.
      Eigen::Matrix4d const toWorld = matrixToWorld(i);
      for (int corner = 0; corner < 8; ++corner)
      {
        Eigen::Vector3d const p((corner & 1) ? half.x() : -half.x(), (corner & 2) ? half.y() : -half.y(),
                                (corner & 4) ? half.z() : -half.z());
        box.extend((toWorld * p.homogeneous()).head<3>());
      }
    }
    // The box starts out empty and grows with each point, so it is still empty only if no corner
    // was added; its centre and sizes would then be meaningless.
    if (box.isEmpty())
      return {};
    return {box.center(), box.sizes()};
  }
} // namespace Tarvonix
