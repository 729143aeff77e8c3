/*
 * Builds three widgets that show the same properties content and differ only in how the category
 * is chosen: compact tabs, a row of text buttons or a dropdown. Each constructor passes its header
 * builder to fill(), which hands it to PropertiesContent. The content supplies the categories, the
 * selected one and a callback; a builder returns a widget that reports a choice through that
 * callback and keeps no selection logic of its own.
 */
#include <velmor/features/properties/properties_panel.hpp>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>

#include "property_texts.hpp"
#include <velmor/features/properties/properties_content.hpp>
#include <velmor/features/properties/properties_editor_page.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::properties {

namespace {

using Select = std::function<void(PropertyCategory)>;

// Built from name() and not from the translated label, so the key stays the same in every
// language: audio gives property-tab-audio.
std::string tabKey(PropertyCategory category) { return "property-tab-" + std::string(name(category)); }

QWidget* compactTabs(QWidget* parent, const std::vector<PropertyCategory>& categories, PropertyCategory selected,
                     Select select) {
  ui::CompactPanelTabs<PropertyCategory>::Config c;
  c.items = categories;
  c.selected = selected;
  c.labelOf = [parent](const PropertyCategory& item) { return detail::utf8(label(item, parent)); };
  c.onSelected = [select = std::move(select)](const PropertyCategory& item) { select(item); };
  c.keyOf = [](const PropertyCategory& item) { return tabKey(item); };
  // Made under the panel, so its tabs take the inspector theme from the start.
  return new ui::CompactPanelTabs<PropertyCategory>(std::move(c), parent);
}

QWidget* textButtonRow(QWidget* parent, const std::vector<PropertyCategory>& categories, PropertyCategory selected,
                       const Select& select) {
  const ui::ThemeData& t = ui::AppTheme::of(parent);
  // Row and scroll area start without a parent. setWidget() gives the row to the scroll area, and
  // the caller receives the scroll area to place.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 0, 8, 0);
  layout->setSpacing(4);
  for (const PropertyCategory category : categories) {
    ui::AppStyledButton::Config b;
    // The style is copied for each button, so the primary colour set on the next line reaches the
    // selected one alone. The toolbar style steps in when the theme has no text button style.
    b.style = t.textButton.value_or(ui::AppTheme::toolbarButtonStyle(t));
    if (category == selected) b.style.foreground = ui::StateValue<ui::Argb>(t.scheme.primary);
    b.text = detail::utf8(label(category, parent));
    b.key = tabKey(category);
    b.selected = category == selected;
    // Both are captured by value: the callback outlives this function, where select is only a
    // reference.
    b.onPressed = [select, category] { select(category); };
    layout->addWidget(new ui::AppStyledButton(std::move(b)));
  }
  layout->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // With both bars off the header keeps its height when the buttons are wider than the panel. A
  // bar would take space from the row.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The row grows to the width of the viewport, which gives the trailing stretch room and keeps
  // the buttons at the left. It is not squeezed below its minimum size.
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  row->setAutoFillBackground(false);
  scroll->setWidget(row);
  return scroll;
}

// Options keep the order of the categories and carry the category itself as their value, so a
// choice needs no lookup by label.
QWidget* dropdown(QWidget* parent, const std::vector<PropertyCategory>& categories, PropertyCategory selected,
                  Select select) {
  ui::AppSelect<PropertyCategory>::Config c;
  c.value = selected;
  for (const PropertyCategory category : categories)
    c.options.emplace_back(category, detail::utf8(label(category, parent)));
  // A choice of nothing is no choice.
  c.onChanged = [select = std::move(select)](const PropertyCategory& chosen) { select(chosen); };
  c.emptyLabel = detail::utf8(detail::textsOf(parent).noMatchingOptions());
  auto* picker = new ui::AppSelect<PropertyCategory>(std::move(c), parent);
  picker->setObjectName(QStringLiteral("property-category-picker"));
  auto* holder = new QWidget;
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(8, 0, 8, 0);
  // The layout moves the picker from parent to holder, so the returned widget owns it.
  layout->addWidget(picker);
  layout->addStretch(1);
  return holder;
}

// Makes the content a child of form and lets it fill the form without margins. The returned
// pointer is not an owning one; form deletes the content.
PropertiesContent* fill(QWidget* form, providers::ProviderContainer& container, const workspace::TimelineKey& key,
                        PropertiesContent::HeaderBuilder header, double height) {
  auto* content = new PropertiesContent(container, {key.projectId, key.timelineId, std::move(header), height}, form);
  auto* layout = new QVBoxLayout(form);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  return content;
}

}  // namespace

// The QWidget base is ready before content_ is initialised, so fill() may already use this as
// parent and install the layout on it.
EditorPropertiesPanel::EditorPropertiesPanel(providers::ProviderContainer& container, const workspace::TimelineKey& key,
                                             QWidget* parent)
    : QWidget(parent), content_(fill(this, container, key, compactTabs, kHeaderHeight)) {
  setObjectName(QStringLiteral("editor-properties-panel"));
}

PropertiesToolPanel::PropertiesToolPanel(providers::ProviderContainer& container, const workspace::TimelineKey& key,
                                         QWidget* parent)
    : QWidget(parent), content_(fill(this, container, key, textButtonRow, kHeaderHeight)) {
  setObjectName(QStringLiteral("properties-tool-panel"));
}

PropertiesEditorPage::PropertiesEditorPage(providers::ProviderContainer& container, const workspace::TimelineKey& key,
                                           QWidget* parent)
    : QWidget(parent), content_(fill(this, container, key, dropdown, kHeaderHeight)) {
  setObjectName(QStringLiteral("properties-editor-page"));
}

}  // namespace velmor::features::properties
