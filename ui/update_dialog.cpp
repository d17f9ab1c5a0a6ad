#include "ui/update_dialog.hpp"

#include "ui/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora {
namespace {

constexpr int BAR_STEPS = 1000;

QPushButton* make_choice(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFont(theme::make_font(theme::FONT));
    button->setAutoDefault(false);
    return button;
}

}  // namespace

UpdateDialog::UpdateDialog(const QString& version, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Velmora Companion"));
    setAttribute(Qt::WA_DeleteOnClose);

    text = new QLabel(QStringLiteral("Velmora Companion %1 is available.").arg(version), this);
    text->setTextFormat(Qt::PlainText);
    text->setFont(theme::make_font(theme::FONT));
    install_btn = make_choice(QStringLiteral("Install now"), this);
    page_btn = make_choice(QStringLiteral("Open download page"), this);
    later_btn = make_choice(QStringLiteral("Not now"), this);
    install_btn->setDefault(true);
    progress = new QProgressBar(this);
    progress->setRange(0, BAR_STEPS);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->hide();
    cancel_btn = make_choice(QStringLiteral("Cancel"), this);
    cancel_btn->hide();

    auto* choices = new QHBoxLayout();
    choices->addWidget(install_btn);
    choices->addWidget(page_btn);
    choices->addWidget(later_btn);
    choices->addWidget(progress, 1);
    choices->addWidget(cancel_btn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addLayout(choices);

    connect(install_btn, &QPushButton::clicked, this, [this] {
        if (on_install) on_install();
    });
    connect(page_btn, &QPushButton::clicked, this, [this] {
        if (on_open_page) on_open_page();
        close();
    });
    connect(later_btn, &QPushButton::clicked, this, [this] { close(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { reject(); });
}

void UpdateDialog::show_downloading() {
    _downloading = true;
    install_btn->hide();
    page_btn->hide();
    later_btn->hide();
    progress->show();
    cancel_btn->show();
    cancel_btn->setFocus();
}

void UpdateDialog::show_progress(std::uint64_t received, std::uint64_t total) {
    if (total == 0) {
        progress->setRange(0, 0);  // busy: the size is not known
        return;
    }
    progress->setRange(0, BAR_STEPS);
    const std::uint64_t part = received >= total ? BAR_STEPS : received * BAR_STEPS / total;
    progress->setValue(static_cast<int>(part));
}

void UpdateDialog::reject() {
    // Escape, the title bar's close button and Cancel all come here.
    if (_downloading) {
        _downloading = false;
        if (on_cancel) on_cancel();
    }
    QDialog::reject();
}

}  // namespace velmora
