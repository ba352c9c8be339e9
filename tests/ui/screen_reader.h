#pragma once

// A screen reader attached to this process over AT-SPI: the client program
// (atspi_client) runs beside the test, reads the window's accessible tree
// from the accessibility bus and invokes actions there, as Orca would. While
// it asks, the test's event loop runs, since the window answers from it.

#include "support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex::test {

using AccessibleNode = nlohmann::json;

class ScreenReader
{
public:
    ScreenReader()
    {
        m_client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_client.start(QStringLiteral(ORVEX_ATSPI_CLIENT), {QString::number(QCoreApplication::applicationPid())});
        // The client finds the application once its bridge has registered.
        const nlohmann::json hello = readReply(std::chrono::seconds(20));
        if (!hello.value("ready", false))
            throw std::runtime_error("the screen reader could not attach to the window");
    }

    ~ScreenReader()
    {
        m_client.closeWriteChannel();
        // The window keeps answering while the client lets go.
        if (!waitUntil([this] { return m_client.state() == QProcess::NotRunning; }, std::chrono::seconds(5))) {
            m_client.kill();
            m_client.waitForFinished();
        }
    }

    AccessibleNode tree() { return ask({{"op", "tree"}}).at("tree"); }

    // Invokes the named action of the one showing node of this role and name.
    bool act(const std::string &role, const std::string &name, const std::string &action)
    {
        const nlohmann::json reply = ask({{"op", "act"}, {"role", role}, {"name", name}, {"action", action}});
        return reply.value("found", 0) == 1 && reply.value("done", false);
    }

    // The events since the last call: {type, detail1, role, name}.
    std::vector<nlohmann::json> events()
    {
        const nlohmann::json reply = ask({{"op", "events"}});
        return reply.at("events").get<std::vector<nlohmann::json>>();
    }

private:
    nlohmann::json ask(const nlohmann::json &request)
    {
        m_client.write(QByteArray::fromStdString(request.dump() + "\n"));
        return readReply(std::chrono::seconds(20));
    }

    nlohmann::json readReply(std::chrono::milliseconds limit)
    {
        if (!waitUntil([this] { return m_client.canReadLine() || m_client.state() == QProcess::NotRunning; }, limit)
            || !m_client.canReadLine())
            throw std::runtime_error("the screen reader did not answer");
        const nlohmann::json reply = nlohmann::json::parse(m_client.readLine().toStdString(), nullptr, false);
        if (reply.is_discarded())
            throw std::runtime_error("the screen reader answered something else than JSON");
        return reply;
    }

    QProcess m_client;
};

// Checks `condition` between short turns of the event loop until it holds
// (true) or `limit` passes (false). Unlike waitUntil, the condition may ask
// the screen reader, whose answer is awaited in an event loop of its own.
inline bool pollUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(limit.count()))
            return false;
        drainEvents(std::chrono::milliseconds(10));
    }
    return true;
}

// Every node of the tree, depth first, for which `matches` holds.
inline void collectNodes(const AccessibleNode &node, const std::function<bool(const AccessibleNode &)> &matches,
                         std::vector<const AccessibleNode *> &found)
{
    if (matches(node))
        found.push_back(&node);
    for (const AccessibleNode &child : node.at("children"))
        collectNodes(child, matches, found);
}

inline std::vector<const AccessibleNode *> nodesWhere(const AccessibleNode &tree,
                                                     const std::function<bool(const AccessibleNode &)> &matches)
{
    std::vector<const AccessibleNode *> found;
    collectNodes(tree, matches, found);
    return found;
}

inline bool hasState(const AccessibleNode &node, const std::string &state)
{
    for (const auto &entry : node.at("states")) {
        if (entry.get<std::string>() == state)
            return true;
    }
    return false;
}

inline QString describeNode(const AccessibleNode &node)
{
    return QString::fromStdString(node.value("role", "") + " \"" + node.value("name", "") + "\"");
}

} // namespace orvex::test
