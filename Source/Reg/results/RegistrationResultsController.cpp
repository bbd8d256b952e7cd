// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResultsController.h"

#include "ui_RegistrationResultsController.h"

#include "Reg/results/RegistrationResultsAlgorithm.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/MessageBoxes.h"
#include "TarvonixLib/gui/QtHelpers.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <iomanip>
#include <sstream>

namespace Tarvonix
{
  namespace
  {
    /// The icon mirrored horizontally, size by size: the import and export arrows point the other way.
    QIcon mirrored(QIcon const& icon)
    {
      // Built only from the sizes the icon reports, so an icon that reports none comes back empty.
      QIcon result;
      for (QSize const& size : icon.availableSizes())
        result.addPixmap(icon.pixmap(size).transformed(QTransform::fromScale(-1, 1), Qt::SmoothTransformation));
      return result;
    }

    /// Whether the world box of the data contains the point; false for data without one.
    bool boxContains(Data const* data, Eigen::Vector3d const& point)
    {
      auto const* set = dynamic_cast<SharedImageSet const*>(data);
      if (!set)
        return false;
      SharedImageSet::WorldBox const box = set->worldBoundingBox();
      // Per axis, the distance from the centre minus half the extent is at most zero inside the
      // box, and the largest of the three decides. With the centre at the origin and an extent of
      // 10, (4, 0, 0) gives -1 and is inside, while (6, 0, 0) gives 1 and is outside. Points on
      // the surface count as inside.
      return ((point - box.centre).cwiseAbs() - box.extent / 2.0).maxCoeff() <= 0.0;
    }
  } // namespace

  // The panel keeps plain pointers to the algorithm and to the results inside it, so the algorithm
  // must outlive the panel. List row i stands for results[i], and the methods below that add,
  // remove or refresh rows have to preserve that match. The constructor only builds the form;
  // init() binds the data, fills the list and connects the signals.
  RegistrationResultsController::RegistrationResultsController(RegistrationResultsAlgorithm* algorithm)
    : QWidget(nullptr)
    , AlgorithmController(algorithm)
    , m_form(std::make_unique<Ui_RegistrationResultsController>())
    , m_algorithm(algorithm)
    , m_results(&algorithm->results())
  {
    m_form->setupUi(this);
  }

  RegistrationResultsController::~RegistrationResultsController() = default;

  void RegistrationResultsController::init()
  {
    m_form->toolButtonAdd->setIcon(QtHelpers::generateMultiSizeIcon("IconAdd"));
    m_form->toolButtonRemove->setIcon(QtHelpers::generateMultiSizeIcon("IconRemove"));
    m_form->toolButtonReload->setIcon(QtHelpers::generateMultiSizeIcon("ButtonReload"));
    m_form->toolButtonBrowser->setIcon(mirrored(QtHelpers::generateMultiSizeIcon("Open")));
    m_form->toolButtonLoad->setIcon(mirrored(QtHelpers::generateMultiSizeIcon("ButtonImport")));
    m_form->toolButtonSave->setIcon(mirrored(QtHelpers::generateMultiSizeIcon("ButtonExport")));

    QListWidget* list = m_form->listWidget;
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    list->setMouseTracking(true);
    list->setUniformItemSizes(true);
    list->setSpacing(0);
    list->setTextElideMode(Qt::ElideRight);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setItemDelegate(new ListItemDelegate(list));

    MainWindowBase* window = mainWindowBase();
    if (window)
    {
      // Results are bound to the data already loaded before any row is made, so that each row
      // starts with the right data state.
      m_results->resolveData(window->dataModel()->getAll());
      connect(window->dataModel(), &DataModel::dataDeleting, this, &RegistrationResultsController::onDataDeleting);
      connect(window->dataModel(), &DataModel::dataAdded, this,
              [this](Data* data)
              {
                if (data)
                  m_results->resolveData(DataList{data});
              });
    }
    m_results->resultAdded.connect(this, [this](int i) { addListItem(i); });
    m_results->resultChanged.connect(this, [this](int i) { updateListItem(i); });

    // Results that existed before the panel announce themselves through no signal, so their rows
    // are made here. The list's own signals are connected further down, which keeps this filling
    // from applying poses or renaming results.
    for (int i = 0; i < static_cast<int>(m_results->results.size()); ++i)
      addListItem(i);

    // The selected result is shown; when none has its data, the panel offers to read it instead of reading
    // files the user did not ask for.
    int const count = static_cast<int>(m_results->results.size());
    int const selected = m_algorithm->selected();
    // Falls back to the last result when the algorithm has no selection that the list can show:
    // three results and a selection of -1 give 2. An empty list gives -1.
    int const shown = selected >= 0 && selected < list->count() ? selected : count - 1;
    showAndCenterData(m_results->apply(shown));

    connect(m_form->toolButtonAdd, &QToolButton::clicked, this, [this] { onAdd(); });
    connect(m_form->toolButtonRemove, &QToolButton::clicked, this, &RegistrationResultsController::onRemove);
    connect(m_form->toolButtonReload, &QToolButton::clicked, this, &RegistrationResultsController::onReload);
    connect(m_form->toolButtonBrowser, &QToolButton::clicked, this, &RegistrationResultsController::onOpenBrowser);
    connect(m_form->toolButtonLoad, &QToolButton::clicked, this, &RegistrationResultsController::onLoad);
    connect(m_form->toolButtonSave, &QToolButton::clicked, this, &RegistrationResultsController::onExport);
    connect(m_form->loadMissingDataButton, &QPushButton::clicked, this,
            [this]
            {
              int const current = m_form->listWidget->currentRow();
              int const n = static_cast<int>(m_results->results.size());
              // Without a current row the last result is loaded. The index is checked against the
              // results because -1 asks loadMissingData for all of them.
              loadMissingData(current >= 0 && current < n ? current : n - 1);
            });
    // From here on a change of the current row, by the user or by code, applies that result, so
    // code that moves rows about has to block the list's signals.
    connect(list, &QListWidget::currentRowChanged, this, &RegistrationResultsController::onSelect);
    connect(list, &QListWidget::customContextMenuRequested, this, &RegistrationResultsController::showContextMenu);
    connect(list, &QListWidget::itemChanged, this,
            [this](QListWidgetItem* item)
            {
              int const row = m_form->listWidget->row(item);
              // An edit in place renames the result. itemChanged also fires when code changes an
              // item that is in the list, which is why other methods detach the item or block
              // signals first.
              if (row >= 0)
                m_results->setName(row, item->text().toStdString());
            });

    // Comes last because it refreshes the rows with the signals connected: each refresh ends by
    // making the algorithm's selected result the current row.
    updateOriginPaths();
  }

  void RegistrationResultsController::onAdd(QString name)
  {
    DisplayWidgetMulti* widget = display();
    ViewGroup* group = widget ? widget->viewGroup(0) : nullptr;
    if (!group || group->visibleData().empty())
      return;
    // The list is not touched here; the new row comes from the resultAdded signal through
    // addListItem.
    m_results->add(group->visibleData(), name.toStdString(), false, Properties());
  }

  void RegistrationResultsController::onRemove()
  {
    int const r = m_form->listWidget->currentRow();
    if (r >= 0 && r < m_form->listWidget->count() && r < static_cast<int>(m_results->results.size()))
      removeResult(r);
  }

  void RegistrationResultsController::removeResult(int i)
  {
    if (i < 0 || i >= static_cast<int>(m_results->results.size()))
      return;
    m_results->remove(i);
    {
      // Taking out the current row makes a neighbour current. Unblocked, that would run onSelect
      // and move the data to the neighbour's poses just because a result was removed.
      QSignalBlocker const block(m_form->listWidget);
      // takeItem hands the item over to the caller, so it must be deleted here.
      delete m_form->listWidget->takeItem(i);
    }
    updateMissingDataPrompt();
  }

  void RegistrationResultsController::onReload()
  {
    // Called directly because the list emits nothing when its current row is selected again. This
    // puts the stored poses back after the data has been moved.
    onSelect(m_form->listWidget->currentRow());
  }

  void RegistrationResultsController::onSelect(int index)
  {
    int const count = static_cast<int>(m_results->results.size());
    if (index < 0 || index >= m_form->listWidget->count() || index >= count)
      return;

    // Read before setSelected below replaces it, since the message compares the old selection with
    // the new one. Reloading the same result has nothing to compare and skips the message.
    int const previous = m_algorithm->selected();
    if (previous >= 0 && previous < count && previous != index)
    {
      RegistrationResults::Result const& now = m_results->results[static_cast<std::size_t>(index)];
      RegistrationResults::Result const& before = m_results->results[static_cast<std::size_t>(previous)];
      std::ostringstream text;
      // Three significant digits, not three decimals: 12.345 is written as 12.3 and 1234.5 as
      // 1.23e+03.
      text << std::setprecision(3) << "Pose distance from " << before.name << ". ";
      bool first = true;
      for (RegistrationResults::DataResult const& p : now.dataResults)
      {
        if (!p.data)
          continue;
        for (RegistrationResults::DataResult const& q : before.dataResults)
        {
          // Only data held by both results with differing poses is reported. If no pair qualifies,
          // first stays true and no message is shown.
          if (q.data != p.data || q.pose == p.pose)
            continue;
          double translationMm = 0.0;
          double rotationDeg = 0.0;
          Pose::distance(q.pose, p.pose, translationMm, rotationDeg);
          text << (first ? "" : "; ") << p.data->name() << ": trans = " << translationMm << " mm, rot = " << rotationDeg
               << " \u00b0";
          if (!Pose::isRigid(p.pose))
            text << ", affine";
          first = false;
        }
      }
      if (!first)
        if (MainWindowBase* window = mainWindowBase())
          window->showMessage(QString::fromStdString(text.str()));
    }

    showAndCenterData(m_algorithm->setSelected(index));
    refreshDisplay();
  }

  void RegistrationResultsController::showAndCenterData(DataList const& data)
  {
    MainWindowBase* window = mainWindowBase();
    DisplayWidgetMulti* widget = display();
    if (data.empty() || !window || !widget)
      return;
    ViewGroup* group = widget->viewGroup(0);
    DataList const& visible = group->visibleData();
    bool const allVisible = std::all_of(data.begin(), data.end(), [&](Data* d) { return visible.contains(d); });
    // Data that is already visible is left alone, except that a result with two or more data must
    // be shown by itself. With A, B and C visible, a result of A and B selects those two, while a
    // result of A alone changes nothing.
    if (!allVisible || (data.size() >= 2 && visible.size() != data.size()))
      window->selectData(data);

    // The view is centred on a 3D image if there is one, then on a 3D image set, then on whatever
    // comes first. The early return above guarantees that element 0 exists.
    Data* first = data.getImage(Data::Image3D);
    if (!first)
      first = data.getImage(Data::ImageSet3D);
    if (!first)
      first = data[0];
    // The view moves only when its intersection point lies outside the data, so stepping through
    // results keeps the place being looked at. Data without a world box fails the test and is
    // centred each time.
    if (!boxContains(first, group->intersectionCenter()))
      group->centerOnData(first);
  }

  void RegistrationResultsController::onDataDeleting(Data* data)
  {
    for (int i : m_results->dataDeleted(data))
      if (QListWidgetItem* item = m_form->listWidget->item(i))
      {
        // The item stays in the list, so setData would emit itemChanged and run the rename handler
        // for a change that is not a rename.
        QSignalBlocker const block(m_form->listWidget);
        item->setData(HasDataRole, false);
      }
    updateMissingDataPrompt();
  }

  void RegistrationResultsController::addListItem(int i)
  {
    if (i < 0 || i >= static_cast<int>(m_results->results.size()))
      return;
    // Filled in before it joins the list, so that setting its text and roles emits no itemChanged.
    auto* item = new QListWidgetItem();
    bool const hasAllData = updateListItem(item, m_results->results[static_cast<std::size_t>(i)]);
    // Making the row current below must not run onSelect, which would apply the poses of a result
    // that is only being listed.
    QSignalBlocker const block(m_form->listWidget);
    m_form->listWidget->addItem(item);
    // addItem appends, so i is the new row only when results are announced in order, each at the
    // end. An incomplete result gets its row without becoming current.
    if (hasAllData)
      m_form->listWidget->setCurrentRow(i);
    updateMissingDataPrompt();
  }

  void RegistrationResultsController::refreshRow(int i)
  {
    QListWidget* list = m_form->listWidget;
    if (i < 0 || i >= list->count() || i >= static_cast<int>(m_results->results.size()))
      return;
    // The row to restore comes from the algorithm, because taking the item out lets the list make
    // a neighbour current. Refreshing the selected row therefore changes the current row back at
    // the end, which runs onSelect for it again; the index equals the previous one, so no distance
    // message appears.
    int const selected = m_algorithm->selected();
    QListWidgetItem* item = nullptr;
    {
      QSignalBlocker const block(list);
      item = list->takeItem(i);
    }
    // The item is detached at this point, so the new text and roles do not reach the rename
    // handler.
    updateListItem(item, m_results->results[static_cast<std::size_t>(i)]);
    {
      QSignalBlocker const block(list);
      list->insertItem(i, item);
    }
    // With signals: selecting another row than the list showed applies that result.
    list->setCurrentRow(selected);
  }

  void RegistrationResultsController::updateListItem(int i)
  {
    refreshRow(i);
    updateMissingDataPrompt();
  }

  bool RegistrationResultsController::updateListItem(QListWidgetItem* item,
                                                     RegistrationResults::Result const& result) const
  {
    if (!item)
      return false;
    bool const hasAllData = result.hasAllData();
    QString const name = QString::fromStdString(result.name);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled);
    item->setText(name);
    item->setToolTip(name);
    item->setData(GroundTruthRole, result.isGroundTruth);
    item->setData(HasDataRole, hasAllData);
    // Index into m_originPaths, or -1 for no badge. Numbers are given only when the results come
    // from at least two files: with files a and b, a result from b gets 1, which the delegate
    // shows as 2. The paths are compared as strings and are as current as the last
    // updateOriginPaths.
    int origin = -1;
    if (m_originPaths.size() >= 2 && !result.sourcePath.isEmpty())
    {
      auto const it = std::find(m_originPaths.begin(), m_originPaths.end(), result.sourcePath.string());
      if (it != m_originPaths.end())
        origin = static_cast<int>(it - m_originPaths.begin());
    }
    item->setData(OriginRole, origin);
    return hasAllData;
  }

  RegistrationResults::OutsideReadApproval RegistrationResultsController::outsideReadApproval()
  {
    // The callback captures the panel and must not be kept beyond it. Without a main window nobody
    // can be asked, so the answer is no.
    return [this](std::string const& path)
    {
      MainWindowBase* window = mainWindowBase();
      return window && window->messageBoxes().question(
                           this, tr("Load data"),
                           tr("The results refer to data outside the folder of their results file:\n%1\nRead it?")
                               .arg(QString::fromStdString(path)));
    };
  }

  // An index loads the data of one result, and -1, as passed by the context menu, asks for all
  // missing data. The loaded data enters the data model before the row is made current, so that
  // onSelect finds it there.
  void RegistrationResultsController::loadMissingData(int i)
  {
    MainWindowBase* window = mainWindowBase();
    OwningDataList loaded = m_results->loadMissingData(i, window ? window->progress() : nullptr, outsideReadApproval());
    // Has to be noted before the list is moved into the data model, after which its content can no
    // longer be relied on.
    bool const readSomething = !loaded.empty();
    if (window)
      window->dataModel()->add(std::move(loaded), "", -1);
    if (i >= 0 && readSomething)
      m_form->listWidget->setCurrentRow(i);
    updateMissingDataPrompt();
  }

  void RegistrationResultsController::updateOriginPaths()
  {
    m_originPaths.clear();
    for (RegistrationResults::Result const& result : m_results->results)
    {
      std::string const path = result.sourcePath.string();
      // Paths are kept in order of first appearance. Sources b, a, b give the list b, a, so b is
      // number 1 and a is number 2.
      if (!path.empty() && std::find(m_originPaths.begin(), m_originPaths.end(), path) == m_originPaths.end())
        m_originPaths.push_back(path);
    }
    // The rows look their number up in m_originPaths, so they can be refreshed only once that list
    // is complete.
    for (int i = 0; i < m_form->listWidget->count(); ++i)
      refreshRow(i);

    QLabel* label = m_form->sourceFilesLabel;
    label->setVisible(!m_originPaths.empty());
    // A single source needs no numbers and is shown by its base name. Several are listed as
    // number=name, with the same numbers as the badges on the rows.
    if (m_originPaths.size() == 1)
      label->setText(tr("Source: ") + QString::fromStdString(Filesystem::Path(m_originPaths.front()).baseName()));
    else if (m_originPaths.size() > 1)
    {
      QStringList entries;
      for (std::size_t i = 0; i < m_originPaths.size(); ++i)
        entries << QString("%1=%2").arg(i + 1).arg(
            QString::fromStdString(Filesystem::Path(m_originPaths[i]).baseName()));
      label->setText(tr("Sources: ") + entries.join(", "));
    }
    updateMissingDataPrompt();
  }

  void RegistrationResultsController::removeResultsWithoutData()
  {
    for (int i = 0; i < static_cast<int>(m_results->results.size());)
    {
      // The index advances only past a result that stays, because a removal shifts the next one
      // into its place. With the middle one of three incomplete, index 1 is visited twice: once to
      // remove it and once for the former third.
      if (m_results->results[static_cast<std::size_t>(i)].hasAllData())
        ++i;
      else
        removeResult(i);
    }
  }

  void RegistrationResultsController::updateMissingDataPrompt()
  {
    auto const& results = m_results->results;
    bool const noneComplete =
        std::none_of(results.begin(), results.end(), [](auto const& r) { return r.hasAllData(); });
    // The button is for the case where nothing can be shown, so one complete result hides it. The
    // check for an empty list is needed because none_of is true when there are no results.
    m_form->loadMissingDataButton->setVisible(!results.empty() && noneComplete);
  }

  void RegistrationResultsController::showContextMenu(QPoint pos)
  {
    QListWidgetItem* item = m_form->listWidget->itemAt(pos);
    std::unique_ptr<QMenu> menu = buildContextMenu(item ? m_form->listWidget->row(item) : -1);
    menu->exec(m_form->listWidget->mapToGlobal(pos));
  }

  // Built apart from showContextMenu, which runs it. The entries reflect the state at the time of
  // building: the row, the ground truth flag and the selected data are captured by value. A row of
  // -1 stands for the empty area of the list and gives only the entries that concern all results.
  std::unique_ptr<QMenu> RegistrationResultsController::buildContextMenu(int r)
  {
    auto menu = std::make_unique<QMenu>(this);
    int const count = static_cast<int>(m_results->results.size());
    if (r >= count)
      r = -1;
    if (r >= 0)
    {
      RegistrationResults::Result const& result = m_results->results[static_cast<std::size_t>(r)];
      if (result.hasAllData())
      {
        bool const gt = result.isGroundTruth;
        menu->addAction(gt ? tr("Unmark as ground truth") : tr("Mark as ground truth"), this,
                        [this, r, gt] { m_results->setGroundTruth(r, !gt); });
      }
      else
        menu->addAction(tr("Load missing data"), this, [this, r] { loadMissingData(r); });

      // A single data item gets its actions directly in the menu; several get a submenu each,
      // titled with their names.
      DataList const data = result.getData();
      for (Data* d : data)
      {
        if (data.size() == 1)
          addDataActions(*menu, d);
        else
          addDataActions(*menu->addMenu(QString::fromStdString(d->name())), d);
      }
      if (result.hasAllData())
        addPointSetActions(*menu, r);
    }
    bool const missing = m_results->someDataMissing();
    // Left out when the menu belongs to the only result, whose own entry for loading missing data
    // already covers it.
    if ((r == -1 || count > 1) && missing)
      menu->addAction(tr("Load all missing data"), this, [this] { loadMissingData(-1); });
    if (missing)
      menu->addAction(tr("Remove results without data"), this, [this] { removeResultsWithoutData(); });
    if (count >= 1)
      menu->addAction(tr("Clear results"), this,
                      [this]
                      {
                        m_results->clear();
                        QSignalBlocker const block(m_form->listWidget);
                        m_form->listWidget->clear();
                        // With no results left this empties the source paths and hides both the
                        // source label and the prompt for missing data.
                        updateOriginPaths();
                      });
    return menu;
  }

  void RegistrationResultsController::addDataActions(QMenu& menu, Data* data)
  {
    menu.addAction(tr("Copy matrix"), this, [this, data] { m_algorithm->copyToClipboard(data, false); });
    menu.addAction(tr("Copy parameters"), this, [this, data] { m_algorithm->copyToClipboard(data, true); });
    MainWindowBase* window = mainWindowBase();
    DataList const selected = window ? window->selectedData() : DataList{};
    // The call with testOnly set asks whether the action would apply, and the entry is offered
    // only then. The action later works on the same captured selection that was tested here.
    if (m_algorithm->setOnOtherData(data, selected, true))
      menu.addAction(tr("Set on selected data"), this,
                     [this, data, selected]
                     {
                       m_algorithm->setOnOtherData(data, selected, false);
                       refreshDisplay();
                     });
    if (m_algorithm->moveOtherResults(data, true) > 0)
      menu.addAction(tr("Move other results"), this,
                     [this, data]
                     {
                       m_algorithm->moveOtherResults(data, false);
                       refreshDisplay();
                     });
  }

  void RegistrationResultsController::addPointSetActions(QMenu& menu, int r)
  {
    std::vector<std::string> const names = m_results->results[static_cast<std::size_t>(r)].pointSetNames();
    if (names.empty())
      return;
    QMenu* restore = menu.addMenu(tr("Restore Point Correspondences"));
    // Looks the result up again when an entry is triggered. A pointer taken now could dangle if
    // the vector of results grew or shrank in the meantime, and an index past the end gives null.
    auto const resultAt = [this, r]() -> RegistrationResults::Result const*
    {
      return r < static_cast<int>(m_results->results.size()) ? &m_results->results[static_cast<std::size_t>(r)]
                                                             : nullptr;
    };
    if (names.size() > 1)
    {
      restore->addAction(tr("All"), this,
                         [this, names, resultAt]
                         {
                           RegistrationResults::Result const* result = resultAt();
                           int restored = 0;
                           // Counts the point sets that were really restored: if one of three
                           // fails, the message says 2. A result that is gone counts as 0 for each
                           // name, and no message appears.
                           for (std::string const& name : names)
                             restored += result && result->restorePointSet(name) ? 1 : 0;
                           if (restored > 0)
                             if (MainWindowBase* window = mainWindowBase())
                               window->showMessage(tr("Restored %1 point set(s).").arg(restored));
                         });
      restore->addSeparator();
    }
    for (std::string const& name : names)
      restore->addAction(QString::fromStdString(name), this,
                         [this, name, resultAt]
                         {
                           RegistrationResults::Result const* result = resultAt();
                           if (result && result->restorePointSet(name))
                             if (MainWindowBase* window = mainWindowBase())
                               window->showMessage(tr("Restored point set '%1'.").arg(QString::fromStdString(name)));
                         });
  }

  void RegistrationResultsController::refreshDisplay()
  {
    if (DisplayWidgetMulti* widget = display())
      widget->update();
  }

  QSize RegistrationResultsController::ListItemDelegate::sizeHint(QStyleOptionViewItem const& option,
                                                                  QModelIndex const& index) const
  {
    // The width of 0 keeps long names from asking for a wider list, as paint elides them. A base
    // height of 18 gives 26 pixels and one of 30 gives 32.
    return {0, std::max(QStyledItemDelegate::sizeHint(option, index).height(), 24) + 2};
  }

  void RegistrationResultsController::ListItemDelegate::paint(QPainter* painter, QStyleOptionViewItem const& option,
                                                              QModelIndex const& index) const
  {
    painter->save();
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    // The text is taken out of the option and drawn last, because the badges decide how much width
    // is left for it.
    QString const text = item.text;
    item.text.clear();
    item.icon = QIcon();

    bool const groundTruth = index.data(GroundTruthRole).toBool();
    bool const hasData = index.data(HasDataRole).toBool();
    QVariant const originValue = index.data(OriginRole);
    // Lists that never set this role, such as those of the browser dialog, yield an invalid value.
    // Its toInt would be 0 and draw a badge for the first source, so it is mapped to -1 here.
    int const origin = originValue.isValid() ? originValue.toInt() : -1;
    bool const selected = item.state & QStyle::State_Selected;

    QStyle* style = item.widget ? item.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &item, painter, item.widget);

    QPalette const& palette = item.palette;
    QColor const textColour = palette.color(hasData ? QPalette::Active : QPalette::Disabled,
                                            selected ? QPalette::HighlightedText : QPalette::Text);
    QColor const background = palette.color(QPalette::Current, selected ? QPalette::Highlight : QPalette::Base);
    QColor const mid = palette.color(QPalette::Current, QPalette::Mid);
    // Share of the Mid colour in the badge fill, the rest being the row's background. Unselected,
    // a Mid channel of 160 on a background of 255 gives 88 + 114.75, cut to 202.
    double const w = selected ? 0.35 : 0.55;
    auto const mix = [w](int a, int b) { return static_cast<int>(a * w + b * (1.0 - w)); };
    QColor const badgeFill(mix(mid.red(), background.red()), mix(mid.green(), background.green()),
                           mix(mid.blue(), background.blue()));
    QColor const badgeText =
        palette.color(QPalette::Current, selected ? QPalette::HighlightedText : QPalette::BrightText);

    QRect textRect = item.rect.adjusted(8, 0, -8, 0);
    int right = textRect.right();
    painter->setRenderHint(QPainter::Antialiasing, true);

    // Badges are laid out from the right edge leftwards; the text ends 3 pixels before the last one.
    auto const badge = [&](QString const& label, bool bold)
    {
      // Restored at the end of the lambda. Otherwise a second badge would shrink an already
      // reduced font, to 0.85 * 0.85 of the normal size, and the name would be drawn in the badge
      // font.
      QFont const saved = painter->font();
      QFont font = saved;
      font.setPointSizeF(font.pointSizeF() * 0.85);
      font.setWeight(bold ? 75 : 50);
      painter->setFont(font);
      QFontMetrics const metrics(font);
      int const advance = metrics.horizontalAdvance(label);
      int const height = metrics.height();
      int const top = (item.rect.top() + item.rect.bottom()) / 2 - (height + 2) / 2;
      QRect const box(QPoint(right - advance - 8, top), QPoint(right - 1, top + height + 1));
      painter->setPen(Qt::NoPen);
      painter->setBrush(bold ? palette.brush(QPalette::Current, QPalette::Highlight) : QBrush(badgeFill));
      painter->drawRoundedRect(QRect(box.left(), box.top(), advance + 8, height + 2), 3, 3, Qt::AbsoluteSize);
      painter->setPen(bold ? palette.color(QPalette::Current, QPalette::HighlightedText) : badgeText);
      painter->drawText(box, Qt::AlignCenter, label);
      painter->setFont(saved);
      // Takes off the badge's 8 pixels of padding and a gap of 3. With right at 191 and a label 10
      // wide, the box spans 173 to 190 and right becomes 170, where the name or the next badge has
      // to end.
      right -= advance + 11;
      textRect.setRight(right);
    };
    // Drawn first and so placed rightmost, with the ground truth badge to its left. The index
    // counts from 0 and the badge from 1, matching the label with the sources.
    if (origin >= 0)
      badge(QString::number(origin + 1), false);
    if (groundTruth)
      badge("GT", true);

    painter->setPen(textColour);
    int const width = textRect.width();
    // Badges in a narrow list can use up the whole row, leaving a width of zero or less; the name
    // is then not drawn at all.
    if (width > 0)
      painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                        painter->fontMetrics().elidedText(text, Qt::ElideRight, std::max(width, 0)));
    painter->restore();
  }
} // namespace Tarvonix
