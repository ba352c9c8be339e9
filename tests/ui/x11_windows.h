/*
 * Queries and drives the windows of the test's X display over one XCB connection, opened on the
 * display the environment names. Every query sends a request and blocks on its reply; each reply
 * is heap memory that the method frees with std::free before returning. Titles come from
 * _NET_WM_NAME and owners from _NET_WM_PID, with atoms interned afresh on each call. xcb_connect
 * hands back a connection object even when it fails, so callers should check connected() before
 * relying on any query.
 */
#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace orvex::test {

// Top-level windows of the test's X display as another program sees them.
class X11Windows
{
public:
    // A null display name means the DISPLAY variable; the screen number is not asked for, and
    // every method uses the first screen's root.
    X11Windows() : m_connection(xcb_connect(nullptr, nullptr)) {}
    // Copying is deleted so that only one destructor ever disconnects this connection.
    ~X11Windows() { xcb_disconnect(m_connection); }
    X11Windows(const X11Windows &) = delete;
    X11Windows &operator=(const X11Windows &) = delete;

    bool connected() const { return xcb_connection_has_error(m_connection) == 0; }

    // The first top-level window with this title (mapped or not).
    std::optional<xcb_window_t> find(const QString &title)
    {
        // Root of the first screen; only its direct children are searched.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root), nullptr);
        if (tree == nullptr)
            return std::nullopt;
        std::optional<xcb_window_t> found;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        // The loop stops at the first match. A window without a UTF-8 title reads as an empty
        // string, so an empty title matches the first untitled child.
        for (int index = 0; index < xcb_query_tree_children_length(tree) && !found; ++index) {
            if (name(children[index]) == title)
                found = children[index];
        }
        // The children array lives inside the tree reply, so it is freed only after the loop.
        std::free(tree);
        return found;
    }

    // Every window of the display owned by `processId`, top-level or nested, in stacking order.
    std::vector<xcb_window_t> ownedBy(quint32 processId)
    {
        std::vector<xcb_window_t> owned;
        // collectOwned walks depth first, so a window is appended before any of its descendants.
        collectOwned(xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root, processId, owned);
        return owned;
    }

    // The window's rectangle in root coordinates.
    std::optional<QRect> geometry(xcb_window_t window)
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        xcb_get_geometry_reply_t *size =
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
        // The origin is the window's (0,0) translated into root coordinates, which also works for
        // nested windows; the size comes from the geometry reply.
        xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(
            m_connection, xcb_translate_coordinates(m_connection, window, root, 0, 0), nullptr);
        std::optional<QRect> result;
        // Both replies are needed; if either request fails the result is empty (std::free on a
        // null reply does nothing).
        if (size != nullptr && origin != nullptr)
            result = QRect(origin->dst_x, origin->dst_y, size->width, size->height);
        std::free(size);
        std::free(origin);
        return result;
    }

    bool viewable(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t *attributes =
            xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        // Only VIEWABLE counts, meaning mapped with every ancestor mapped; unmapped, unviewable or
        // a failed request all give false.
        const bool result = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return result;
    }

    // The window's title (_NET_WM_NAME).
    QString name(xcb_window_t window)
    {
        // The length argument counts 32-bit units, so at most 1024 bytes of title are read and
        // longer titles are cut. Only the UTF8_STRING type is asked for, so a title set only in
        // another type reads as empty.
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, false, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 256),
            nullptr);
        QString result;
        if (reply != nullptr && xcb_get_property_value_length(reply) > 0)
            result = QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(reply)),
                                       xcb_get_property_value_length(reply));
        std::free(reply);
        return result;
    }

    // The child of the root window that holds `window`: the window itself
    // unless another program has embedded it.
    std::optional<xcb_window_t> topLevelAncestor(xcb_window_t window)
    {
        // Climbs one parent per round trip until the parent is the root; for the root itself the
        // parent is XCB_WINDOW_NONE and the root is returned.
        for (;;) {
            xcb_query_tree_reply_t *tree =
                xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
            if (tree == nullptr)
                return std::nullopt;
            const xcb_window_t parent = tree->parent;
            const xcb_window_t root = tree->root;
            std::free(tree);
            if (parent == root || parent == XCB_WINDOW_NONE)
                return window;
            window = parent;
        }
    }

    // The process that says it owns `window` (_NET_WM_PID).
    std::optional<quint32> processId(xcb_window_t window)
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, false, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
            nullptr);
        std::optional<quint32> result;
        // The value length is in bytes, so exactly 4 means one CARDINAL; a missing or differently
        // sized property gives no process.
        if (reply != nullptr && xcb_get_property_value_length(reply) == 4)
            result = *static_cast<const quint32 *>(xcb_get_property_value(reply));
        std::free(reply);
        return result;
    }

    // What a window manager sends when the user clicks the close button.
    void requestClose(xcb_window_t window)
    {
        // Zero-initialised so unused fields and data words are 0 in the ICCCM client message.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the event goes to the client that created the window. It is
        // flushed at once, but no reply is awaited, so the window may still exist when this
        // returns.
        xcb_send_event(m_connection, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
        xcb_flush(m_connection);
    }

private:
    // One tree query per window plus one property query per child: the cost grows with every
    // window on the display.
    void collectOwned(xcb_window_t parent, quint32 processId, std::vector<xcb_window_t> &owned)
    {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent), nullptr);
        if (tree == nullptr)
            return;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int index = 0; index < xcb_query_tree_children_length(tree); ++index) {
            // A window without _NET_WM_PID gives an empty optional, which never equals a process
            // id.
            if (this->processId(children[index]) == processId)
                owned.push_back(children[index]);
            collectOwned(children[index], processId, owned);
        }
        std::free(tree);
    }

    // only_if_exists is false, so an atom missing from the server is created; a failed request
    // yields XCB_ATOM_NONE.
    xcb_atom_t atom(const char *atomName)
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, false, uint16_t(std::strlen(atomName)), atomName), nullptr);
        const xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }


    xcb_connection_t *m_connection;
};

} // namespace orvex::test
