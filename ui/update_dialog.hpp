#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora {

// Offers an update in one click: Install now, Open download page or Not now; while the
// installer downloads, a progress bar and Cancel. It decides nothing itself: the window acts
// on its choices.
class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    UpdateDialog(const QString& version, QWidget* parent);

    std::function<void()> on_install;
    std::function<void()> on_open_page;
    // Cancel, or the dialog closed while the download runs.
    std::function<void()> on_cancel;

    // From the three choices to the progress bar and Cancel.
    void show_downloading();
    // `total` 0: the size is not known yet.
    void show_progress(std::uint64_t received, std::uint64_t total);
    bool downloading() const { return _downloading; }

    QLabel* text = nullptr;
    QPushButton* install_btn = nullptr;
    QPushButton* page_btn = nullptr;
    QPushButton* later_btn = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* cancel_btn = nullptr;

protected:
    void reject() override;

private:
    bool _downloading = false;
};

}  // namespace velmora
