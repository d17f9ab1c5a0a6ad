#include "ui/close_requests.hpp"

#include <QWinEventNotifier>

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace velmora {
namespace {

constexpr const wchar_t* WINDOW_CLASS = L"VelmoraCompanionSession";

// Runs the close; nothing may unwind through the window procedure or Qt's notifier.
struct Closer {
    std::function<void()> close;
    void run() noexcept {
        try {
            close();
        } catch (...) {
        }
    }
};

LRESULT CALLBACK session_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* closer = reinterpret_cast<Closer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (closer == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            // The session ends once every window has answered: close before answering.
            if (wparam != FALSE) closer->run();
            return 0;
        case WM_CLOSE:
            // taskkill without /f and the like; the window itself goes with this object.
            closer->run();
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

ATOM register_window_class() {
    static const ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = session_window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = WINDOW_CLASS;
        return RegisterClassExW(&wc);
    }();
    return atom;
}

std::wstring wide(const QString& text) {
    return text.toStdWString();
}

}  // namespace

struct CloseRequests::Impl {
    Closer closer;
    HWND window = nullptr;
    HANDLE event = nullptr;
    std::unique_ptr<QWinEventNotifier> notifier;
};

CloseRequests::CloseRequests(std::function<void()> close, const QString& event_name)
    : _impl(std::make_unique<Impl>()) {
    _impl->closer.close = std::move(close);
    Impl* impl = _impl.get();

    // A real top-level window, never shown: the end-of-session messages go to every top-level
    // window, shown or not, but never to message-only ones. Qt makes none for a window that
    // was never shown, so without this one a program started in the tray would just be ended.
    if (register_window_class() != 0) {
        impl->window =
            CreateWindowExW(0, WINDOW_CLASS, L"Velmora Companion", WS_OVERLAPPED, 0, 0, 0, 0,
                            nullptr, nullptr, GetModuleHandleW(nullptr), &impl->closer);
    }

    if (event_name.isEmpty()) return;
    // Auto-reset: the wait takes the request, so a copy started while this one ends does not
    // find it still set. A request made before the wait began stays set until then.
    impl->event = CreateEventW(nullptr, FALSE, FALSE, wide(event_name).c_str());
    if (impl->event == nullptr) return;  // the installer falls back to WM_CLOSE
    impl->notifier = std::make_unique<QWinEventNotifier>(impl->event);
    QObject::connect(impl->notifier.get(), &QWinEventNotifier::activated,
                     [impl](HANDLE) { impl->closer.run(); });
}

CloseRequests::~CloseRequests() {
    _impl->notifier.reset();
    if (_impl->event != nullptr) CloseHandle(_impl->event);
    if (_impl->window != nullptr) DestroyWindow(_impl->window);
}

void* CloseRequests::session_window() const {
    return _impl->window;
}

QString CloseRequests::close_event_name() {
    // Per user within the session ("Local\"): another user's copy is another program.
    wchar_t user[256 + 1] = {};
    DWORD size = sizeof user / sizeof user[0];
    const QString name = GetUserNameW(user, &size) ? QString::fromWCharArray(user) : QString();
    return QStringLiteral("Local\\VelmoraCompanion-Close-") + name;
}

}  // namespace velmora
