#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>

class QLocalServer;

namespace velmora {

// Name of the channel between copies of the program sharing one settings folder.
QString instance_name(const std::filesystem::path& settings_folder);

// Held by the running copy: a later copy's knock runs `on_knock` on the UI thread.
class InstanceServer : public QObject {
    Q_OBJECT
public:
    InstanceServer(const QString& name, std::function<void()> on_knock, QObject* parent = nullptr);

    // Starts answering knocks. `sole_copy`: this process holds the outbox lock, so a channel
    // left under the name is stale. Without the lock a live channel belongs to a copy that
    // started at the same moment: it has been knocked on, and false says this copy should end.
    bool listen(bool sole_copy);

private:
    QString _name;
    QLocalServer* _server;
    std::function<void()> _on_knock;
};

// Asks the running copy to come to the front; false when none answered.
bool knock_on_running_copy(const QString& name);

}  // namespace velmora
