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
    : QObject(parent), _server(new QLocalServer(this)), _on_knock(std::move(on_knock)) {
    // Only the holder of the outbox lock gets here, so a leftover channel is stale.
    QLocalServer::removeServer(name);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    _server->listen(name);
    connect(_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = _server->nextPendingConnection()) {
            socket->close();
            socket->deleteLater();
            if (_on_knock) _on_knock();
        }
    });
}

bool knock_on_running_copy(const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(1000)) return false;
    socket.disconnectFromServer();
    return true;
}

}  // namespace velmora
