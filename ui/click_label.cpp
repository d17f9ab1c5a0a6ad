#include "ui/click_label.hpp"

#include <QMouseEvent>

namespace velmora {

ClickLabel::ClickLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
}

void ClickLabel::set_click(std::function<void()> action) {
    _action = std::move(action);
}

void ClickLabel::clear_click() {
    _action = nullptr;
}

void ClickLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && _action) {
        // The action may replace itself; run a copy.
        const auto action = _action;
        action();
        return;
    }
    QLabel::mousePressEvent(event);
}

}  // namespace velmora
