#pragma once

#include <QLabel>

#include <functional>

namespace velmora {

// A label that shows its text as plain text (never as markup: much of what labels show
// comes from outside) and may carry a left-click action.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickLabel(const QString& text = {}, QWidget* parent = nullptr);

    // Replaces any earlier action.
    void set_click(std::function<void()> action);
    void clear_click();
    bool has_click() const { return static_cast<bool>(_action); }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::function<void()> _action;
};

}  // namespace velmora
