#include "ui/single_instance.hpp"

#include "ui/qt_text.hpp"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

namespace velmora {

QString instance_name(const std::filesystem::path& settings_folder) {
    const QByteArray digest =
        QCryptographicHash::hash(path_qtext(settings_folder).toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("velmora-companion-") + QString::fromLatin1(digest.toHex().left(24));
}

InstanceServer::InstanceServer(const QString& name, std::function<void()> on_knock, QObject* parent)
    : QObject(parent),
      _name(name),
      _server(new QLocalServer(this)),
      _on_knock(std::move(on_knock)) {
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = _server->nextPendingConnection()) {
            socket->close();
            socket->deleteLater();
            if (_on_knock) _on_knock();
        }
    });
}

bool InstanceServer::listen(bool sole_copy) {
    if (!sole_copy) {
        // Asked again right before taking the name: the window since the first knock is small.
        if (knock_on_running_copy(_name)) return false;
    }
    // Nobody answers on it now, so a channel left under the name is stale.
    QLocalServer::removeServer(_name);
    // A copy that cannot listen still runs; later copies then do not find it.
    _server->listen(_name);
    return true;
}

bool knock_on_running_copy(const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(1000)) return false;
    socket.disconnectFromServer();
    return true;
}

}  // namespace velmora
