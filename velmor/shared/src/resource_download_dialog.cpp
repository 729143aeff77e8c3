/*
 * Shows the offer to download a resource and then the progress of that download, drawn by an inner
 * dialog that fills this widget. New fields take one of two paths: when just the progress numbers
 * differ, the body is updated in place and the buttons stay; otherwise the whole inner dialog is
 * built again and the old one is deleted later. The buttons look up their callbacks in the current
 * fields at the moment they are pressed, so replacing a callback needs no new dialog.
 */
#include "velmor/shared/resource_download_dialog.hpp"

#include <algorithm>

#include <QtCore/QEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <velmor/l10n/app_locale.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::shared {
namespace {

using Fields = ProcessingResourceDownloadDialog::Fields;

// A widget without a localized context gets the English texts.
const l10n::AppLocalizations& textsOf(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

QLabel* textLabel(const std::string& text, const ui::TextStyle& style, ui::Argb color, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  // Titles and error texts may contain characters that look like markup; they are shown as
  // written.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(ui::fontOf(style));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(color));
  label->setPalette(palette);
  return label;
}

ui::ResourceDownloadProgress::Config progressOf(const Fields& f) {
  return {.receivedBytes = f.receivedBytes,
          .totalBytes = f.totalBytes,
          .status = {},
          .paused = f.paused,
          .bytesPerSecond = f.bytesPerSecond};
}

// Everything but the byte counts: a difference here builds the dialog anew.
bool sameShape(const Fields& a, const Fields& b) {
  // Callbacks are compared by presence alone, since std::function has no comparison between two
  // functions. Going from none to one, or back, changes what the actions are given and so needs a
  // new dialog.
  return a.title == b.title && a.description == b.description && a.resourceLabel == b.resourceLabel &&
         a.sizeText == b.sizeText && a.downloading == b.downloading && a.paused == b.paused &&
         a.errorText == b.errorText && a.downloadKey == b.downloadKey && a.pauseKey == b.pauseKey &&
         a.backgroundKey == b.backgroundKey && !a.onCancel == !b.onCancel && !a.onDownload == !b.onDownload &&
         !a.onTogglePause == !b.onTogglePause && !a.onBackground == !b.onBackground;
}

}  // namespace

// Before the download the size sentence; during it the resource with its percentage and the
// progress row; an error text below either.
class ProcessingResourceDownloadDialog::Body final : public QWidget {
 public:
  // The percentage and the progress row are made only while downloading; otherwise both pointers
  // stay null, which showProgress() relies on. `texts` is kept by reference and must outlive the
  // body.
  Body(const Fields& f, const l10n::AppLocalizations& texts, QWidget* parent) : QWidget(parent), texts_(texts) {
    const ui::ThemeData& t = ui::AppTheme::of(parent);
    const ui::TextStyle body = t.textTheme.bodyMedium;
    const ui::Argb foreground = body.color.value_or(t.scheme.onSurface);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (f.downloading) {
      auto* row = new QHBoxLayout;
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(12);
      auto* resource = textLabel(f.resourceLabel, body.withWeight(500, 500), foreground, this);
      resource->setObjectName(QStringLiteral("download-resource-label"));
      // The stretch gives the name all the width the percentage leaves, and a long name wraps
      // there.
      row->addWidget(resource, 1);
      percent_ = textLabel({}, body, t.scheme.onSurfaceVariantOr(), this);
      percent_->setObjectName(QStringLiteral("download-percent"));
      percent_->setWordWrap(false);
      row->addWidget(percent_, 0, Qt::AlignTop);
      column->addLayout(row);
      column->addSpacing(8);
      progress_ = new ui::ResourceDownloadProgress(progressOf(f), this);
      column->addWidget(progress_);
      showPercent(f);
    } else {
      auto* size = textLabel(f.sizeText, body, foreground, this);
      size->setObjectName(QStringLiteral("download-size-text"));
      column->addWidget(size);
    }
    if (f.errorText) {
      column->addSpacing(12);
      auto* error = textLabel(*f.errorText, body, t.scheme.error, this);
      error->setObjectName(QStringLiteral("download-error-text"));
      column->addWidget(error);
    }
  }

  // The byte counts of a download of the same shape.
  void showProgress(const Fields& f) {
    // Before the download there are no numbers on screen to update.
    if (percent_ == nullptr) return;
    showPercent(f);
    // The progress row takes its values when it is constructed, so a new one is put in the old
    // one's place in the column.
    auto* next = new ui::ResourceDownloadProgress(progressOf(f), this);
    auto* column = static_cast<QVBoxLayout*>(layout());
    // replaceWidget() hands back the old layout item, which the caller now owns; the old widget is
    // not part of it and is deleted on its own.
    delete column->replaceWidget(progress_, next);
    delete progress_;
    progress_ = next;
    progress_->setVisible(isVisible());
  }

 private:
  void showPercent(const Fields& f) {
    // While paused the word takes the place of the number.
    percent_->setText(f.paused ? texts_.downloadPaused()
                               : QString::number(percent(f.receivedBytes, f.totalBytes)) + QLatin1Char('%'));
  }

  const l10n::AppLocalizations& texts_;
  QLabel* percent_ = nullptr;
  ui::ResourceDownloadProgress* progress_ = nullptr;
};

ProcessingResourceDownloadDialog::ProcessingResourceDownloadDialog(Fields fields, QWidget* parent)
    : QWidget(parent), fields_(std::move(fields)) {
  setObjectName(QStringLiteral("processing-resource-download-dialog"));
  rebuild();
}

ProcessingResourceDownloadDialog::~ProcessingResourceDownloadDialog() = default;

int ProcessingResourceDownloadDialog::percent(std::int64_t receivedBytes, std::int64_t totalBytes) noexcept {
  // Keeps the division below from a zero divisor; a total that is not positive shows as 0%.
  if (totalBytes <= 0) return 0;
  // In 128 bits: received × 100 does not fit 64 bits for the largest counts.
  const __int128 scaled = static_cast<__int128>(receivedBytes) * 100 / totalBytes;
  // The division drops the fraction, so 999 of 1000 bytes is 99% and 100% appears only when the
  // whole total has arrived. More bytes than the total still give 100.
  return static_cast<int>(std::clamp<__int128>(scaled, 0, 100));
}

void ProcessingResourceDownloadDialog::setFields(Fields fields) {
  // Compared before the move, while `fields_` still holds what is on screen.
  const bool rebuildNeeded = !sameShape(fields, fields_);
  fields_ = std::move(fields);
  if (rebuildNeeded || body_ == nullptr) {
    rebuild();
  } else {
    body_->showProgress(fields_);
  }
}

// The pointer holds until the next rebuild, which puts another dialog in its place.
ui::AppDialog* ProcessingResourceDownloadDialog::dialog() const noexcept { return dialog_.data(); }

// Reads `fields_`, so the new values must be stored before the call. It runs for the first fields,
// for a change of shape and for a change of language.
void ProcessingResourceDownloadDialog::rebuild() {
  const l10n::AppLocalizations& texts = textsOf(this);
  const Fields& f = fields_;
  // The buttons call the callbacks of the fields in force when pressed, copied first: a callback
  // may hand this dialog new fields.
  auto call = [this](std::function<void()> Fields::* member) {
    return [this, member] {
      auto callback = fields_.*member;
      if (callback) callback();
    };
  };
  // A missing callback is passed on as an empty function, not as a wrapper that does nothing, so
  // the action can tell the two apart.
  auto enabled = [&](std::function<void()> Fields::* member) {
    return f.*member ? std::function<void()>(call(member)) : std::function<void()>();
  };
  ui::AppDialog::Config config;
  config.title = f.title;
  config.description = f.description;
  config.width = kWidth;
  config.content = [this, &f, &texts](QWidget* parent) -> QWidget* {
    body_ = new Body(f, texts, parent);
    return body_;
  };
  using Action = ui::AppDialogAction;
  // The label of the middle action depends on `paused`, which is why sameShape() compares that
  // field too.
  if (f.downloading) {
    config.closeTooltip = texts.downloadInBackground().toStdString();
    config.actions = {
        Action{texts.cancelDownload().toStdString(), enabled(&Fields::onCancel), Action::Kind::text, false, {}},
        Action{(f.paused ? texts.resumeDownload() : texts.pauseDownload()).toStdString(),
               enabled(&Fields::onTogglePause), Action::Kind::text, false, f.pauseKey},
        Action{texts.downloadInBackground().toStdString(), enabled(&Fields::onBackground), Action::Kind::filled, false,
               f.backgroundKey},
    };
  } else {
    config.actions = {
        Action{texts.cancel().toStdString(), enabled(&Fields::onCancel), Action::Kind::text, false, {}},
        Action{texts.downloadModelAction().toStdString(), enabled(&Fields::onDownload), Action::Kind::filled, false,
               f.downloadKey},
    };
  }

  // The control that has the focus keeps it when it is built again under the same key.
  QString focusKey;
  if (dialog_) {
    QWidget* focused = QApplication::focusWidget();
    // The key is the object name. Focus outside the old dialog, or on a control without a name,
    // leaves it empty and the focus is not moved.
    if (focused != nullptr && dialog_->isAncestorOf(focused)) focusKey = focused->objectName();
    // Hidden now and deleted later: a button of it may be running the callback that got here.
    dialog_->hide();
    dialog_->deleteLater();
  }
  // Cleared before the new dialog is made, not after, because the content function of that dialog
  // sets it.
  body_ = nullptr;
  dialog_ = new ui::AppDialog(std::move(config), this);
  dialog_->setGeometry(rect());
  dialog_->show();
  if (!focusKey.isEmpty()) {
    // Searched in the new dialog and not in this widget, where the old control of the same name
    // still exists until the deferred deletion.
    if (auto* again = dialog_->findChild<QWidget*>(focusKey)) again->setFocus(Qt::OtherFocusReason);
  }
  // Another shape may need another height, so the layout around this widget has to ask again.
  updateGeometry();
}

int ProcessingResourceDownloadDialog::heightForWidth(int width) const {
  return dialog_ ? dialog_->heightForWidth(width) : 0;
}

QSize ProcessingResourceDownloadDialog::sizeHint() const {
  const int w = static_cast<int>(kWidth);
  return {w, heightForWidth(w)};
}

void ProcessingResourceDownloadDialog::changeEvent(QEvent* event) {
  // The texts were copied into the dialog when it was built, and sameShape() does not see a
  // language change.
  if (event->type() == QEvent::LanguageChange) rebuild();
  QWidget::changeEvent(event);
}

void ProcessingResourceDownloadDialog::resizeEvent(QResizeEvent*) {
  if (dialog_) dialog_->setGeometry(rect());
}

}  // namespace velmor::shared
