#include "ui/program_close.hpp"

#include "ui/app.hpp"

#include <QCoreApplication>

namespace velmora {

ProgramClose::ProgramClose(App& window, const QString& event_name)
    : _window(&window),
      _requests(
          [this] {
              // Through the window's close, as its close button does, so that its close event
              // runs whether or not it is shown.
              if (_window) _window->close();
          },
          event_name) {
    _on_finished = QObject::connect(&window, &App::finished, QCoreApplication::instance(), [this] {
        if (!_loop_ended) QCoreApplication::quit();
    });
    // A loop that ends first (the end of the session on Windows emits this) still closes.
    _on_about_to_quit = QObject::connect(QCoreApplication::instance(),
                                         &QCoreApplication::aboutToQuit, &window, [this] {
                                             _loop_ended = true;
                                             if (_window) _window->_on_close();
                                         });
}

ProgramClose::~ProgramClose() {
    QObject::disconnect(_on_finished);
    QObject::disconnect(_on_about_to_quit);
}

}  // namespace velmora
