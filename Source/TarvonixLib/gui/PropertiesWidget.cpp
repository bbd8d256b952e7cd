// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/PropertiesWidget.h"

#include "TarvonixCore/String.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Builds a form of editors from a parameter tree and reads the edited tree back.
    // `setProperties` keeps a copy of the tree, and `addEditors` walks it recursively, recording
    // for each editor the block path, the key and a closure that writes the editor's value into a
    // block. `properties` copies the kept tree, finds each block by its path and runs the closures
    // on it; an editor whose path leads to no block is skipped. Edits live in the widgets alone,
    // and the kept copy does not change with them.
    Properties* blockAt(Properties& root, std::vector<std::string> const& path)
    {
      Properties* block = &root;
      for (std::string const& name : path)
        if (block)
          block = block->subProperties(name);
      return block;
    }
  } // namespace

  PropertiesWidget::PropertiesWidget(QWidget* parent)
    : QWidget(parent)
  {
    // Queued connections look up the argument type by the name in the signal's signature, so the
    // type is registered under exactly that name.
    qRegisterMetaType<std::string>("std::string");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
  }

  PropertiesWidget::~PropertiesWidget() = default;

  void PropertiesWidget::clearEditors()
  {
    // The closures hold raw pointers to editors below `m_content`, so they have to go together
    // with it. Deleting `m_content` deletes the editors and groups as its children; before the
    // first tree it is null and the delete does nothing.
    m_editors.clear();
    delete m_content;
    m_content = nullptr;
  }

  void PropertiesWidget::setProperties(Properties const& properties)
  {
    clearEditors();
    m_shown = properties;
    m_content = new QWidget(this);
    auto* form = new QFormLayout(m_content);
    form->setContentsMargins(0, 0, 0, 0);
    layout()->addWidget(m_content);
    addEditors(m_shown, {}, form);
  }

  void PropertiesWidget::addEditors(Properties const& block, std::vector<std::string> const& path, QFormLayout* form)
  {
    using PropertiesDetail::ParamType;
    for (std::string const& key : block.keys())
    {
      // A hidden parameter gets no entry in `m_editors`, so `properties` returns it with the value
      // it had in the shown tree.
      if (block.paramAttribute(key, "hidden").value_or("false") == "true")
        continue;
      QString const label = QString::fromStdString(block.paramAttribute(key, "label").value_or(key));
      ParamType const type = block.paramType(key);
      auto const changed = [this, key] { emit parameterChanged(key); };

      QWidget* editor = nullptr;
      std::function<void(Properties&)> store;
      if (type == ParamType::Bool)
      {
        auto* box = new QCheckBox(m_content);
        // The value is set before the signal is connected, here and in the branches below; the
        // other way round, filling the form would emit `parameterChanged`.
        box->setChecked(block.paramOr(key, false));
        connect(box, &QCheckBox::toggled, this, changed);
        store = [box, key](Properties& p) { p.setParam(key, box->isChecked()); };
        editor = box;
      }
      else if (type == ParamType::Enum || block.paramAttribute(key, "values"))
      {
        auto* combo = new QComboBox(m_content);
        for (std::string const& v :
             String::split(block.paramAttribute(key, "values").value_or(""), ",", String::Trim | String::SkipEmpty))
          combo->addItem(QString::fromStdString(v));
        combo->setCurrentIndex(block.paramOr(key, 0));
        connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, changed);
        // What is stored is the position in the list, not its text: with the values "low, mid,
        // high", choosing "mid" stores "1".
        store = [combo, key](Properties& p) { p.setParamText(key, std::to_string(combo->currentIndex())); };
        editor = combo;
      }
      else if (type == ParamType::Int || type == ParamType::UInt)
      {
        auto* spin = new QSpinBox(m_content);
        // The range has to be set before the value, because a spin box starts with 0 to 99 and
        // clamps what lies outside.
        spin->setRange(type == ParamType::UInt ? 0 : std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        spin->setValue(block.paramOr(key, 0));
        connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, changed);
        store = [spin, key](Properties& p) { p.setParamText(key, std::to_string(spin->value())); };
        editor = spin;
      }
      else if (type == ParamType::Double)
      {
        auto* spin = new QDoubleSpinBox(m_content);
        spin->setDecimals(6);
        spin->setRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
        spin->setValue(block.paramOr(key, 0.0));
        connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, changed);
        store = [spin, key](Properties& p) { p.setParam(key, spin->value()); };
        editor = spin;
      }
      else
      {
        auto* line = new QLineEdit(QString::fromStdString(block.paramText(key)), m_content);
        // `editingFinished` comes on Return or when the focus leaves, so typing does not signal
        // every keystroke. `properties` reads the line's current text even before that.
        connect(line, &QLineEdit::editingFinished, this, changed);
        store = [line, key](Properties& p) { p.setParamText(key, line->text().toStdString()); };
        editor = line;
      }
      editor->setObjectName(QString::fromStdString(key));
      form->addRow(label, editor);
      // The path is kept beside the key because different blocks may use the same key.
      m_editors.push_back({path, key, std::move(store)});
    }
    for (Properties const* sub : block.subProperties())
    {
      auto* group = new QGroupBox(QString::fromStdString(sub->name()), m_content);
      group->setObjectName(QString::fromStdString(sub->name()));
      auto* subForm = new QFormLayout(group);
      form->addRow(group);
      // Each sub-block extends its own copy of the path, so siblings do not see each other's
      // names: "b" inside "a" gets {"a", "b"}, and a following "c" beside "a" gets {"c"}.
      std::vector<std::string> subPath = path;
      subPath.push_back(sub->name());
      addEditors(*sub, subPath, subForm);
    }
  }

  Properties PropertiesWidget::properties() const
  {
    Properties edited = m_shown;
    for (Editor const& e : m_editors)
      if (Properties* block = blockAt(edited, e.blockPath))
        e.store(*block);
    return edited;
  }
} // namespace Tarvonix
