// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/QtHelpers.h"

#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/MessageBoxes.h"

#include <QChildEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLayout>
#include <QPixmap>

namespace Tarvonix::QtHelpers
{
  namespace
  {
    // Supports panels with texts about data items, a question about linked poses, combo box
    // selection, collapsible group boxes and icons. Items that are null or unnamed appear in texts
    // under a fallback name. Collapsing needs two parts: a handler on `toggled` shows or hides the
    // children present at that moment, and an event filter hides widgets that are added while the
    // group is collapsed.
    QString nameOf(Data const* data, QString const& fallback)
    {
      return data && !data->name().empty() ? QString::fromStdString(data->name()) : fallback;
    }

    void setContentVisible(QGroupBox* group, bool visible)
    {
      // Direct children are enough, since hiding a widget hides what is inside it. Deeper widgets
      // keep their own visibility setting for the next expansion.
      for (QWidget* child : group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        child->setVisible(visible);
    }

    /// Keeps widgets added to a collapsed group hidden until the group is expanded.
    class CollapsedContentFilter : public QObject
    {
    public:
      using QObject::QObject;

      bool eventFilter(QObject* watched, QEvent* event) override
      {
        auto* group = qobject_cast<QGroupBox*>(watched);
        if (group && event->type() == QEvent::ChildAdded && !group->isChecked())
          if (auto* widget = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child()))
            widget->hide();
        // False lets the group box handle the event too.
        return false;
      }
    };
  } // namespace

  bool warnIfPoseLinked(Data const* fixed, Data const* moving, MainWindowBase* mainWindow)
  {
    if (!mainWindow || !fixed || !moving)
      return false;
    if (!mainWindow->dataModel()->hasLink<LinkPose>({const_cast<Data*>(fixed), const_cast<Data*>(moving)}))
      return false;
    QString const text =
        QObject::tr("The poses of %1 and %2 are linked, so moving one moves the other. Unlink them while this runs?")
            .arg(nameOf(fixed, QObject::tr("the fixed image")), nameOf(moving, QObject::tr("the moving image")));
    // Only the answer is returned; the link is still in place, and unlinking is up to the caller.
    return mainWindow->messageBoxes().question(mainWindow, QObject::tr("Linked poses"), text);
  }

  QStringList describePair(Data const* first, Data const* second)
  {
    QString a = nameOf(first, QObject::tr("Image 1"));
    QString b = nameOf(second, QObject::tr("Image 2"));
    // The comparison follows the fallback, so it covers two items named "CT", which become "CT
    // (1)" and "CT (2)", and also a first item named "Image 2" beside an unnamed second one.
    if (a == b)
    {
      a += " (1)";
      b += " (2)";
    }
    return {a, b};
  }

  bool setCurrentText(QComboBox* combo, QString const& text)
  {
    int const index = combo ? combo->findText(text) : -1;
    if (index < 0)
      return false;
    combo->setCurrentIndex(index);
    return true;
  }

  void makeExpandable(QGroupBox* group)
  {
    if (!group)
      return;
    group->setCheckable(true);
    // The group owns the filter, so the filter is deleted with it.
    group->installEventFilter(new CollapsedContentFilter(group));
    QObject::connect(group, &QGroupBox::toggled, group, [group](bool on) { setContentVisible(group, on); });
    // `toggled` reports only later changes, so the children already there are matched to the
    // current state here.
    setContentVisible(group, group->isChecked());
  }

  QIcon generateMultiSizeIcon(QString const& imagePath)
  {
    QImage const image(imagePath);
    if (image.isNull())
      return {};
    QIcon icon;
    // Each size is scaled from the full image, not from the previous size, and keeps the aspect
    // ratio: a 200 x 100 image gives 64 x 32 at size 64.
    for (int size : {16, 24, 32, 48, 64})
      icon.addPixmap(QPixmap::fromImage(image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    return icon;
  }
} // namespace Tarvonix::QtHelpers
